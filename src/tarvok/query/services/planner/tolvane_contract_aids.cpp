// Clarification aids: concrete options for the user instead of an open
// question — candidate dataset cards and did-you-mean field suggestions.
#include <algorithm>
#include <vector>

#include "tolvane_contract.hpp"

namespace tolvane::contract {

namespace {

using namespace nb::literals;

const char* const kCandidateReasonLabels[][2] = {
    {"default_instant_comprehensive", "未指定数据集时的兼容优先推荐"},
    {"explicit_alias", "技术标识精确命中"},
    {"explicit_name", "数据集英文名精确命中"},
    {"explicit_chinese_description", "中文名称命中"},
    {"domain:", "业务域相关"},
    {"filter:", "筛选条件相关"},
};

// At most this many labels are suggested for one requested name.
constexpr size_t kMaxSuggestions = 3;

nb::object reason_zh(nb::object reasons) {
    nb::object labels = mod_attr(TARVOK_ID("CANDIDATE_REASON_LABELS"));
    for (nb::handle reason : reasons) {
        nb::object t = str_of(reason);
        for (nb::handle entry : labels) {
            // The first reason that matches any entry decides.
            if (truthy(attr(t, TARVOK_ID("startswith"))(entry[0]))) return entry[1];
        }
    }
    return nb::borrow(TARVOK_ID("语义相关"));
}

nb::object candidate_cards_zh(nb::object selection, nb::object dataset_names_zh,
                              nb::object dataset_summaries_zh) {
    require_exact_dict(selection, "selection");
    require_exact_dict(dataset_names_zh, "dataset_names_zh");
    require_exact_dict(dataset_summaries_zh, "dataset_summaries_zh");
    nb::object reason = mod_attr(TARVOK_ID("_reason_zh"));
    nb::list cards;
    // The cut comes first: a skipped candidate does not make room for a later one.
    nb::object candidates = head(get_or_list(selection, TARVOK_ID("dataset_candidates")),
                                 mod_attr(TARVOK_ID("MAX_CANDIDATE_CARDS")));
    for (nb::handle candidate : candidates) {
        nb::object alias = str_of_or_empty(candidate, TARVOK_ID("dataset_alias"));
        nb::object name = dict_get(dataset_names_zh, alias);
        if (!truthy(name)) continue;
        nb::dict card;
        put(card, TARVOK_ID("name_zh"), name);
        put(card, TARVOK_ID("reason_zh"), reason(get_or_list(candidate, TARVOK_ID("reasons"))));
        nb::object summary = dict_get(dataset_summaries_zh, alias);
        if (truthy(summary)) put(card, TARVOK_ID("summary_zh"), summary);
        cards.append(card);
    }
    return cards;
}

nb::object bigrams(nb::handle text_value) {
    require_exact_str(text_value, "text");
    nb::object normalized = ModuleFunction(Own::normalize, &normalize)(text_value);
    Py_ssize_t n = length(normalized);
    nb::object out = new_set();
    if (n < 2) {
        if (n == 1) set_add(out, normalized);
        return out;
    }
    // A replaced _normalize may return any sequence: slice it as the host would.
    bool exact = PyUnicode_CheckExact(normalized.ptr());
    for (Py_ssize_t i = 0; i + 1 < n; ++i) {
        set_add(out, checked(exact ? PyUnicode_Substring(normalized.ptr(), i, i + 2)
                                   : PySequence_GetSlice(normalized.ptr(), i, i + 2)));
    }
    return out;
}

// Orders two scored labels as the sort key (-score, label) does.
bool ranks_before(const std::pair<Py_ssize_t, nb::object>& a, const std::pair<Py_ssize_t, nb::object>& b) {
    if (a.first != b.first) return a.first > b.first;
    if (equal(a.second, b.second)) return false;
    return compare(a.second, b.second, Py_LT);
}

nb::object field_suggestions(nb::object unknown_fields, nb::object authorized_field_labels) {
    require_exact_dict(authorized_field_labels, "authorized_field_labels");
    nb::list spelled;
    for (PyObject* field_type : {TARVOK_ID("dimensions"), TARVOK_ID("metrics")}) {
        for (nb::handle f : get_or_list(authorized_field_labels, field_type)) {
            if (PyDict_Check(f.ptr())) append(spelled, str_of_or_empty(f, TARVOK_ID("verbose_name")));
        }
    }
    nb::object labels = ModuleFunction(Own::deduplicate, &deduplicate)(spelled);
    ModuleFunction bigrams_of(Own::bigrams, &bigrams);

    // Each label's bigrams, made once and only when some name needs them; a
    // label is reused only when the same object comes again at its place.
    std::vector<std::pair<nb::object, nb::object>> label_bigrams;

    nb::list suggestions;
    for (nb::handle name : unknown_fields) {
        nb::object requested = str_of(name);
        nb::object target = bigrams_of(requested);
        if (!truthy(target)) continue;
        // The first three by (-score, label) among the labels that share a
        // pair, in label order among equals: what a stable sort cut to three
        // gives, without handing a comparison of user objects to std::sort.
        std::vector<std::pair<Py_ssize_t, nb::object>> best;
        size_t i = 0;
        for (nb::handle label : labels) {
            if (i == label_bigrams.size() || !label_bigrams[i].first.is(label)) {
                nb::object pairs = bigrams_of(label);
                if (i == label_bigrams.size())
                    label_bigrams.emplace_back(nb::borrow(label), pairs);
                else
                    label_bigrams[i] = {nb::borrow(label), pairs};
            }
            nb::object label_pairs = label_bigrams[i].second;
            ++i;
            // A plain count of shared pairs, not scaled by length.
            nb::object shared = checked(PyNumber_And(target.ptr(), label_pairs.ptr()));
            Py_ssize_t score = length(shared);
            if (score <= 0) continue;
            std::pair<Py_ssize_t, nb::object> entry{score, nb::borrow(label)};
            size_t at = best.size();
            while (at > 0 && ranks_before(entry, best[at - 1])) --at;
            if (at < kMaxSuggestions) {
                best.insert(best.begin() + static_cast<std::ptrdiff_t>(at), std::move(entry));
                if (best.size() > kMaxSuggestions) best.pop_back();
            }
        }
        nb::list candidates;
        for (auto& entry : best) append(candidates, entry.second);
        nb::dict suggestion;
        put(suggestion, TARVOK_ID("requested"), requested);
        put(suggestion, TARVOK_ID("candidates_zh"), candidates);
        append(suggestions, suggestion);
    }
    return suggestions;
}

}  // namespace

nb::list candidate_reason_labels() {
    nb::list l;
    for (const auto& row : kCandidateReasonLabels) l.append(nb::make_tuple(nb::str(row[0]), nb::str(row[1])));
    return l;
}

void bind_aids(nb::module_& m) {
    m.def("_reason_zh", bound(&reason_zh), "reasons"_a.none());
    m.def("_candidate_cards_zh", bound(&candidate_cards_zh), "selection"_a.none(),
          "dataset_names_zh"_a.none(), "dataset_summaries_zh"_a.none());
    m.def("_bigrams", bound(&bigrams), "text"_a.none());
    m.def("_field_suggestions", bound(&field_suggestions), "unknown_fields"_a.none(),
          "authorized_field_labels"_a.none());
}

}  // namespace tolvane::contract

// Field selection: which guidance fields the user really named, which are only
// offered as recommendations, which labels are ambiguous, and the execution
// references of the chosen fields.
#include <algorithm>
#include <vector>

#include "tolvane_contract.hpp"

namespace tolvane::contract {

namespace {

using namespace nb::literals;

bool is_explicit(nb::handle field) {
    return equal_text(dict_get(field, TARVOK_ID("selection_source")), TARVOK_ID("explicit"));
}

// The comparison label of a field: the normalised verbose_name.
nb::object label_of(const ModuleFunction& normalize, nb::handle field) {
    return normalize(dict_get(field, TARVOK_ID("verbose_name")));
}

bool found_in(nb::handle normalized_query, nb::handle label) {
    return truthy(label) && contains(normalized_query, label);
}

// A copy of the field with selection_source set to `source` (in place when
// present, else as the last key); nested values are shared.
nb::object marked_copy(nb::handle field, PyObject* source) {
    nb::object copy = copy_record(field);
    set_item(copy, TARVOK_ID("selection_source"), source);
    return copy;
}

nb::list sorted_by_offset(const ModuleFunction& normalize, nb::handle normalized_query, nb::handle fields) {
    std::vector<std::pair<Py_ssize_t, nb::object>> keyed;
    for (nb::handle f : fields) {
        keyed.emplace_back(find(normalized_query, label_of(normalize, f)), nb::borrow(f));
    }
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    nb::list out;
    for (auto& k : keyed) out.append(k.second);
    return out;
}

// Copies, marked "authorized_query_label", of the authorized fields whose
// label occurs in the request.
nb::list authorized_in_request(const ModuleFunction& normalize, nb::handle normalized_query,
                               nb::handle fields) {
    nb::list out;
    for (nb::handle f : fields) {
        if (found_in(normalized_query, label_of(normalize, f)))
            out.append(marked_copy(f, TARVOK_ID("authorized_query_label")));
    }
    return out;
}

nb::list recommended_from(nb::handle field_guidance, PyObject* field_type) {
    nb::list out;
    nb::object first =
        head(get_or_list(field_guidance, field_type), mod_attr(TARVOK_ID("MAX_RECOMMENDED_FIELDS")));
    for (nb::handle f : first) {
        if (PyDict_Check(f.ptr())) out.append(marked_copy(f, TARVOK_ID("recommended")));
    }
    return out;
}

// Whether `label` lies inside one of `labels`: an equal label counts when
// `with_equal`, else only proper containment.
bool inside_any(nb::handle label, nb::handle labels, bool with_equal) {
    for (nb::handle other : labels) {
        if (contains(other, label) && (with_equal || !equal(label, other))) return true;
    }
    return false;
}

// Drops the non-explicit fields whose label lies inside one of `labels`.
nb::list absorbed(const ModuleFunction& normalize, nb::handle fields, nb::handle labels, bool with_equal) {
    nb::list out;
    for (nb::handle f : fields) {
        if (is_explicit(f) || !inside_any(label_of(normalize, f), labels, with_equal)) out.append(f);
    }
    return out;
}

nb::object requested_fields(nb::object guidance, nb::object field_type, nb::object query) {
    require_exact_dict(guidance, "guidance");
    require_exact_str(field_type, "field_type");
    require_exact_str(query, "query");
    ModuleFunction normalize(Own::normalize, &tolvane::normalize);
    nb::object entries = get_or_list(get_or_dict(guidance, TARVOK_ID("field_guidance")), field_type);
    nb::object nq = normalize(query);
    Py_ssize_t unfound = length(nq);

    // Found labels sort by their first offset; the rest go after all of them.
    std::vector<std::pair<Py_ssize_t, nb::object>> kept;
    for (nb::handle e : entries) {
        if (!PyDict_Check(e.ptr())) continue;
        nb::object label = label_of(normalize, e);
        bool found = found_in(nq, label);
        nb::object source = dict_get(e, TARVOK_ID("selection_source"));
        if (!found && !equal_text(source, TARVOK_ID("explicit")) &&
            !equal_text(source, TARVOK_ID("semantic_alias")))
            continue;
        kept.emplace_back(found ? find(nq, label) : unfound, nb::borrow(e));
    }
    std::stable_sort(kept.begin(), kept.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    nb::list out;
    for (auto& k : kept) out.append(k.second);
    return out;
}

// _requested_fields as the module holds it now: this import's own runs
// directly, a replacement is called.
nb::object requested(nb::handle guidance, nb::handle field_type, nb::handle query) {
    if (state().holds(Own::requested_fields))
        return requested_fields(nb::borrow(guidance), nb::borrow(field_type), nb::borrow(query));
    return attr_now(Own::requested_fields)(guidance, field_type, query);
}

nb::object ambiguous_natural_field_labels(nb::object guidance, nb::object query) {
    require_exact_dict(guidance, "guidance");
    require_exact_str(query, "query");
    ModuleFunction normalize(Own::normalize, &tolvane::normalize);

    // label -> (set of field names, first display name), in first-seen order.
    // The group made for a label is the one used: a label is any object the
    // replaceable _normalize returned, so it is not looked up a second time.
    nb::dict groups;
    nb::list order;
    for (PyObject* field_type : {TARVOK_ID("dimensions"), TARVOK_ID("metrics")}) {
        for (nb::handle f : requested(guidance, field_type, query)) {
            if (is_explicit(f)) continue;
            nb::object label = label_of(normalize, f);
            nb::object name = text_or(f, TARVOK_ID("field_name"), TARVOK_ID(""));
            if (!truthy(label) || !truthy(name)) continue;
            nb::object names;
            PyObject* found = PyDict_GetItemWithError(groups.ptr(), label.ptr());
            if (found) {
                names = nb::borrow(PyTuple_GET_ITEM(found, 0));
            } else {
                if (PyErr_Occurred()) throw nb::python_error();
                names = new_set();
                nb::object group =
                    nb::make_tuple(names, text_or(f, TARVOK_ID("verbose_name"), TARVOK_ID("")));
                if (PyDict_SetItem(groups.ptr(), label.ptr(), group.ptr()) != 0) throw nb::python_error();
                append(order, group);
            }
            set_add(names, name);
        }
    }
    nb::list out;
    for (nb::handle group : nb::handle(order)) {
        if (length(group[0]) >= 2) append(out, group[1]);
    }
    return out;
}

nb::object longest_unique_labels(nb::object fields) {
    ModuleFunction normalize(Own::normalize, &tolvane::normalize);
    struct Kept {
        nb::object field, label;
        bool is_explicit;
    };
    std::vector<Kept> kept;
    nb::object seen = new_set();
    nb::list labels;
    for (nb::handle f : fields) {
        bool expl = is_explicit(f);
        nb::object label = label_of(normalize, f);
        if (!truthy(label)) continue;
        // An explicit field is known by its name, any other by its label; the
        // tags keep the two kinds apart.
        nb::object identity = expl ? nb::make_tuple(nb::handle(TARVOK_ID("name")),
                                                    text_or(f, TARVOK_ID("field_name"), TARVOK_ID("")))
                                   : nb::make_tuple(nb::handle(TARVOK_ID("label")), label);
        if (contains(seen, identity)) continue;
        set_add(seen, identity);
        kept.push_back({nb::borrow(f), label, expl});
        labels.append(label);
    }
    nb::list out;
    for (const Kept& k : kept) {
        if (k.is_explicit || !inside_any(k.label, labels, false)) out.append(k.field);
    }
    return out;
}

nb::object selected_fields(nb::object guidance, nb::object query, nb::object authorized_field_labels) {
    require_exact_dict(guidance, "guidance");
    require_exact_str(query, "query");
    require_exact_dict(authorized_field_labels, "authorized_field_labels");
    ModuleFunction normalize(Own::normalize, &tolvane::normalize);
    nb::object dims = requested(guidance, TARVOK_ID("dimensions"), query);
    nb::object mets = requested(guidance, TARVOK_ID("metrics"), query);
    nb::object nq = normalize(query);

    // A side the guidance yields nothing named for falls back to the
    // authorized labels found in the request (the guidance may be cut short).
    if (!truthy(dims))
        dims = authorized_in_request(normalize, nq,
                                     get_or_list(authorized_field_labels, TARVOK_ID("dimensions")));
    if (!truthy(mets))
        mets =
            authorized_in_request(normalize, nq, get_or_list(authorized_field_labels, TARVOK_ID("metrics")));

    nb::list rec_dims, rec_mets;
    if (!truthy(dims) && !truthy(mets)) {
        nb::object field_guidance = get_or_dict(guidance, TARVOK_ID("field_guidance"));
        rec_dims = recommended_from(field_guidance, TARVOK_ID("dimensions"));
        rec_mets = recommended_from(field_guidance, TARVOK_ID("metrics"));
    }

    ModuleFunction longest(
        Own::longest_unique_labels,
        +[](nb::handle fields) { return longest_unique_labels(nb::borrow(fields)); });
    dims = sorted_by_offset(normalize, nq, longest(dims));
    mets = sorted_by_offset(normalize, nq, longest(mets));

    // One label is not both: dimensions give way to metrics first (equal
    // labels included), then metrics to the longer remaining dimensions.
    nb::list metric_labels;
    for (nb::handle m : mets) {
        if (!is_explicit(m)) metric_labels.append(label_of(normalize, m));
    }
    dims = absorbed(normalize, dims, metric_labels, true);
    nb::list dimension_labels;
    for (nb::handle d : dims) dimension_labels.append(label_of(normalize, d));
    mets = absorbed(normalize, mets, dimension_labels, false);

    return nb::make_tuple(dims, mets, rec_dims, rec_mets);
}

nb::object field_names(nb::object fields) {
    nb::list names;
    for (nb::handle f : fields) names.append(text_or(f, TARVOK_ID("verbose_name"), TARVOK_ID("")));
    return ModuleFunction(Own::deduplicate, &deduplicate)(names);
}

nb::object execution_fields(nb::object fields) {
    nb::object seen = new_set();
    nb::list out;
    for (nb::handle f : fields) {
        nb::object name = text_or(f, TARVOK_ID("field_name"), TARVOK_ID(""));
        if (!truthy(name) || contains(seen, name)) continue;
        set_add(seen, name);
        bool formula = truthy(dict_get(f, TARVOK_ID("is_formula")));
        bool snapshot = truthy(dict_get(f, TARVOK_ID("is_snapshot")));
        nb::dict ref;
        put(ref, TARVOK_ID("field_name"), name);
        put(ref, TARVOK_ID("label_zh"), text_or(f, TARVOK_ID("verbose_name"), TARVOK_ID("")));
        put(ref, TARVOK_ID("is_formula"), nb::bool_(formula));
        put(ref, TARVOK_ID("is_snapshot"), nb::bool_(snapshot));
        // The query step must not aggregate these a second time or across periods.
        if (formula || snapshot)
            put(ref, TARVOK_ID("aggregation_policy"), dict_get(f, TARVOK_ID("aggregation_policy")));
        out.append(ref);
    }
    return out;
}

}  // namespace

void bind_fields(nb::module_& m) {
    m.def("_requested_fields", bound(&requested_fields), "guidance"_a.none(), "field_type"_a.none(),
          "query"_a.none());
    m.def("_ambiguous_natural_field_labels", bound(&ambiguous_natural_field_labels), "guidance"_a.none(),
          "query"_a.none());
    m.def("_longest_unique_labels", bound(&longest_unique_labels), "fields"_a.none());
    m.def("_selected_fields", bound(&selected_fields), "guidance"_a.none(), "query"_a.none(),
          "authorized_field_labels"_a.none());
    m.def("_field_names", bound(&field_names), "fields"_a.none());
    m.def("_execution_fields", bound(&execution_fields), "fields"_a.none());
}

nb::object field_names_of(nb::handle fields) {
    return field_names(nb::borrow(fields));
}

nb::object execution_fields_of(nb::handle fields) {
    return execution_fields(nb::borrow(fields));
}

}  // namespace tolvane::contract

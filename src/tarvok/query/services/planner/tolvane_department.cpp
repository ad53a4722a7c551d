// The department filter: a department named in the request may only become a
// query filter through a value the account's permission enumeration returned
// and that equals it after normalisation; otherwise the contract is blocked or
// sent to clarification, never widened to the whole scope.
#include "tolvane_common.hpp"

namespace tolvane {

namespace {

nb::object fullmatch(PyObject* pattern, nb::handle text) {
    return attr(mod_attr(TARVOK_ID("re")), TARVOK_ID("fullmatch"))(nb::handle(pattern), text);
}

// The module's own department patterns, searched on the request's characters:
// each character test is the compiled pattern's (\d is a decimal digit, \s
// the host's white space; no case folding).
template <typename T>
class DepartmentText {
  public:
    DepartmentText(PyObject* text, const T* units, Py_ssize_t n) : text_(text), u_(units), n_(n) {}

    // (?:项目)?[零〇一二三四五六七八九十百\d]+部: the whole first match.
    bool number(Py_ssize_t& begin, Py_ssize_t& end) const {
        // Start positions are tried left to right and the first that yields a match is returned,
        // as re.search takes the leftmost match. Example: in 看项目12部的数据 the start at the prefix
        // skips its two characters, reads the run 12, meets 部 and returns the span from the prefix
        // through 部. In 看12部 the prefix try is skipped and the match starts at 1.
        for (Py_ssize_t at = 0; at < n_; ++at) {
            // The numeral run must end right at 部, which is no numeral: a
            // shorter run never ends there, so the longest is the only try.
            for (Py_ssize_t from : {pair_at(at, 0x9879, 0x76EE) ? at + 2 : Py_ssize_t(-1), at}) {
                // -1 marks the prefix try as impossible at this start, leaving only the bare
                // numeral try.
                if (from < 0) continue;
                Py_ssize_t run = from;
                while (run < n_ && numeral(char_at(run))) ++run;
                // At least one numeral is required. A run that reaches the end of the text meets
                // the sentinel instead of 部, so it fails.
                if (run > from && char_at(run) == 0x90E8) {
                    begin = at;
                    end = run + 1;
                    return true;
                }
            }
        }
        return false;
    }

    // 部门\s*(?:为|是|=|：|:)?\s*([\u4e00-\u9fffA-Za-z0-9_-]{2,30}): group 1 of
    // the first match. The separator is tried taken, then left out (为 and 是
    // are also name characters).
    bool label(Py_ssize_t& begin, Py_ssize_t& end) const {
        // Every 部门 pair is a candidate start; the first pair whose name run reaches two characters
        // wins, even when an earlier pair failed.
        for (Py_ssize_t at = 0; at + 1 < n_; ++at) {
            if (!pair_at(at, 0x90E8, 0x95E8)) continue;
            // The white space after the pair is skipped once. A name character is never white
            // space, so shorter space runs could not give another match.
            Py_ssize_t sep_at = spaces(at + 2);
            Py_UCS4 s = char_at(sep_at);
            bool sep = s == 0x4E3A || s == 0x662F || s == '=' || s == 0xFF1A || s == ':';
            // Example: for 部门为A, taking 为 leaves the name A, one character and too short. The
            // second try starts at 为 itself, a name character, and returns 为A, as the regex does
            // by backtracking past its optional separator. 部门为研发 returns 研发 on the first try.
            for (Py_ssize_t sep_len : {Py_ssize_t(sep ? 1 : 0), Py_ssize_t(0)}) {
                Py_ssize_t from = spaces(sep_at + sep_len);
                // Greedy like {2,30}: the run stops at 30 characters even when more name
                // characters follow, and nothing after it is checked.
                Py_ssize_t run = from;
                while (run < n_ && run - from < 30 && name_char(char_at(run))) ++run;
                if (run - from >= 2) {
                    begin = from;
                    end = run;
                    return true;
                }
                if (!sep) break;
            }
        }
        return false;
    }

    // (?:分析|查询|获取|查看)\s*([\u4e00-\u9fffA-Za-z0-9_-]{2,30}?)的(?:数据|情况):
    // group 1 of the first match, the shortest name that the ending follows.
    bool analysis(Py_ssize_t& begin, Py_ssize_t& end) const {
        // Only the four verb pairs open a candidate; a failed candidate moves on to the next start
        // rather than ending the search.
        for (Py_ssize_t at = 0; at + 1 < n_; ++at) {
            if (!pair_at(at, 0x5206, 0x6790) && !pair_at(at, 0x67E5, 0x8BE2) &&
                !pair_at(at, 0x83B7, 0x53D6) && !pair_at(at, 0x67E5, 0x770B))
                continue;
            Py_ssize_t from = spaces(at + 2);
            // Lengths grow from 1, so the first length that passes the ending test is the
            // shortest, as the lazy {2,30}? takes. The loop stops at a non-name character, at 30
            // or at the end. Example: 查询研发部的数据 tries 研发 (followed by 部, rejected), then 研发部,
            // followed by 的数据, which is returned. 的 is itself a name character.
            for (Py_ssize_t len = 1; len <= 30 && from + len <= n_ && name_char(char_at(from + len - 1));
                 ++len) {
                Py_ssize_t after = from + len;
                if (len >= 2 && char_at(after) == 0x7684 &&
                    (pair_at(after + 1, 0x6570, 0x636E) || pair_at(after + 1, 0x60C5, 0x51B5))) {
                    begin = from;
                    end = after;
                    return true;
                }
            }
        }
        return false;
    }

    // Cuts the span from the same str the units came from; begin and end are code point indexes.
    nb::object substring(Py_ssize_t begin, Py_ssize_t end) const {
        return checked(PyUnicode_Substring(text_, begin, end));
    }

  private:
    // An index at or past the end reads 0xFFFFFFFF, which no character test accepts, so lookahead
    // such as pair_at at n-1 never reads outside the buffer.
    Py_UCS4 char_at(Py_ssize_t i) const { return i < n_ ? u_[i] : 0xFFFFFFFF; }
    bool pair_at(Py_ssize_t i, Py_UCS4 a, Py_UCS4 b) const { return char_at(i) == a && char_at(i + 1) == b; }
    Py_ssize_t spaces(Py_ssize_t at) const { return tarvok_native::skip_spaces(u_, at, n_); }
    // The listed code points are the numeral characters of the pattern's class. Anything else
    // counts only as a Unicode decimal digit, which is what \d means in a str pattern; the
    // sentinel is excluded before the macro sees it.
    static bool numeral(Py_UCS4 c) {
        switch (c) {
            case 0x96F6:
            case 0x3007:
            case 0x4E00:
            case 0x4E8C:
            case 0x4E09:
            case 0x56DB:
            case 0x4E94:
            case 0x516D:
            case 0x4E03:
            case 0x516B:
            case 0x4E5D:
            case 0x5341:
            case 0x767E:
                return true;
            default:
                return c != 0xFFFFFFFF && Py_UNICODE_ISDECIMAL(c);
        }
    }
    // For ASCII, c - '0' < 10u relies on unsigned wrap-around to test both bounds at once, and c |
    // 0x20 folds upper-case letters onto lower-case before the same test.
    static bool name_char(Py_UCS4 c) {
        return (c >= 0x4E00 && c <= 0x9FFF) || (c < 0x80 && (c - '0' < 10u || (c | 0x20) - 'a' < 26u)) ||
               c == '_' || c == '-';
    }

    PyObject* text_;
    const T* u_;
    Py_ssize_t n_;
};

// pattern.search(query).group(group) of the department pattern `which`, or
// nothing when it does not match: the module's own is searched here, any
// other through its search(). The number pattern's match is its whole text.
std::optional<nb::object> department_search(Own which, nb::handle query) {
    // When the module attribute is still this module's own pattern, the scanner above reproduces
    // its search. A replaced attribute is searched through its own search(), so patched patterns
    // take effect.
    if (state().holds(which)) {
        return tarvok_native::visit(
            query.ptr(), [&](const auto* units, Py_ssize_t n) -> std::optional<nb::object> {
                DepartmentText chars(query.ptr(), units, n);
                Py_ssize_t begin, end;
                // The number and label patterns pick their scanners; every other value goes to the
                // analysis scanner.
                bool found = which == Own::department_number_pattern  ? chars.number(begin, end)
                             : which == Own::department_label_pattern ? chars.label(begin, end)
                                                                      : chars.analysis(begin, end);
                if (!found) return std::nullopt;
                return chars.substring(begin, end);
            });
    }
    nb::object match = attr(attr_now(which), TARVOK_ID("search"))(query);
    if (match.is_none()) return std::nullopt;
    // The number pattern has no group, so its whole match is group 0; the other two report their
    // first capture group.
    return attr(match, TARVOK_ID("group"))(which == Own::department_number_pattern ? 0 : 1);
}

// Order decides overlaps: the number pattern is tried first, so 分析项目3部的数据 yields 项目3部, not the
// analysis capture. The result is the empty str when no pattern matches or when the analysis
// capture is only a period.
nb::object extract_requested_department_value(nb::handle query) {
    require_exact_str(query, "query");
    auto found = department_search(Own::department_number_pattern, query);
    if (found) return *found;
    found = department_search(Own::department_label_pattern, query);
    if (found) return *found;
    found = department_search(Own::department_analysis_pattern, query);
    if (found) {
        // Example: 查看近7天的情况 captures 近7天, which fully matches the period pattern, so the result is
        // empty as well.
        nb::object candidate = *found;
        // "分析本月的数据" names a period, not a department.
        if (!fullmatch(TARVOK_ID("(?:本|上|下)?(?:月|周|季度|年)|近\\d+(?:天|日)"), candidate).is_none())
            return nb::borrow<nb::str>(TARVOK_ID(""));
        return candidate;
    }
    return nb::borrow<nb::str>(TARVOK_ID(""));
}

// After normalize_enum, only a value that is entirely an optional 项目 prefix, a numeral run and 部
// is rewritten, and only one- and two-character Chinese forms: 三部 becomes 3部, 十部 10部, 十二部 12部, 二十部
// 20部, 项目五部 项目5部. 二十三部, 百部 and 12部 keep their numerals. Any other value returns as normalize_enum
// left it.
nb::object normalize_department_value(nb::handle value) {
    require_exact_str(value, "value");
    nb::object normalized = normalize_enum(value);
    nb::object match = fullmatch(TARVOK_ID("(项目)?([零〇一二三四五六七八九十百\\d]+)部"), normalized);
    if (match.is_none()) return normalized;
    nb::object prefix = attr(match, TARVOK_ID("group"))(1);
    // The prefix group is None when absent; the empty str keeps the concatenation below a str.
    if (prefix.is_none()) prefix = nb::borrow<nb::str>(TARVOK_ID(""));
    nb::object numeral = attr(match, TARVOK_ID("group"))(2);
    nb::object digits = mod_attr(TARVOK_ID("_CHINESE_DIGITS"));
    Py_ssize_t size = length(numeral);
    // The + in the pattern guarantees at least one character, so indexes 0 and -1 are in range.
    nb::object first = numeral[0];
    nb::object last = numeral[nb::int_(-1)];
    if (size == 1 && contains(digits, numeral)) {
        numeral = digits[numeral];
    } else if (equal_text(numeral, TARVOK_ID("十"))) {
        numeral = nb::borrow<nb::str>(TARVOK_ID("10"));
    } else if (size == 2 && equal_text(first, TARVOK_ID("十")) && contains(digits, last)) {
        numeral = nb::borrow<nb::str>(TARVOK_ID("1")) + digits[last];
    } else if (size == 2 && equal_text(last, TARVOK_ID("十")) && contains(digits, first)) {
        numeral = digits[first] + nb::borrow<nb::str>(TARVOK_ID("0"));
    }
    return prefix + numeral + nb::borrow<nb::str>(TARVOK_ID("部"));
}

// str(value), or `fallback` when that raises an ordinary exception: the
// summary of a failed enum_fn call must never fail in turn.
nb::object printable(nb::handle value, nb::handle fallback) {
    PyObject* text = PyObject_Str(value.ptr());
    if (text) return nb::steal(text);
    // Only Exception subclasses fall back; KeyboardInterrupt, SystemExit and other BaseException
    // errors are rethrown from the error still set.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
    PyErr_Clear();
    return nb::borrow(fallback);
}

// "TypeName: message", cut to 200 characters, of the exception in flight.
// A name or text that cannot be printed is replaced by the class's own C
// name or "<unprintable>".
nb::object enum_error_summary(nb::python_error& error) {
    // tp_name comes from the C type and needs no Python call, so it is the fallback that cannot
    // fail.
    nb::object class_name = nb::str(Py_TYPE(error.value().ptr())->tp_name);
    PyObject* type_name = PyObject_GetAttr(error.type().ptr(), TARVOK_ID("__name__"));
    nb::object name;
    if (type_name) {
        name = printable(nb::steal(type_name), class_name);
    } else {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
        PyErr_Clear();
        name = class_name;
    }
    nb::object message = printable(error.value(), TARVOK_ID("<unprintable>"));
    nb::object summary = cat({str_itself_or_str_of(name), TARVOK_ID(": "), str_itself_or_str_of(message)});
    return head(summary, nb::int_(200));
}

// Returns [] without calling enum_fn when it is None, the table id is None or empty, or the field
// name is empty. Otherwise enum_fn(table_id, field_name, limit=500) is called once and its result
// goes through enum_result_values. An ordinary exception also gives [], after its summary is
// appended to errors when a list was passed.
nb::object auto_enum_component_values(nb::handle enum_fn, nb::handle component_table_id,
                                      nb::handle field_name, nb::handle errors) {
    require_exact_str(field_name, "field_name");
    if (!errors.is_none()) require_exact_list(errors, "errors");
    if (enum_fn.is_none() || component_table_id.is_none() || equal_text(component_table_id, TARVOK_ID("")) ||
        length(field_name) == 0)
        return nb::list();
    nb::object values;
    try {
        values = nb::borrow(enum_fn)(component_table_id, field_name, "limit"_a = 500);
    } catch (nb::python_error& error) {
        if (!error.matches(PyExc_Exception)) throw;
        // The errors list is how a caller tells a failed enumeration from an empty one;
        // resolve_department_filter uses it to pick its message.
        if (!errors.is_none()) nb::borrow<nb::list>(errors).append(enum_error_summary(error));
        return nb::list();
    }
    return enum_result_values(values);
}

// The contract's model view, looked up at each write.
void write_view(nb::handle contract, PyObject* key, nb::handle value) {
    set_item(item(contract, TARVOK_ID("model_view")), key, value);
}

void append_message(nb::handle contract, nb::handle message) {
    attr(item(item(contract, TARVOK_ID("model_view")), TARVOK_ID("clarification_messages_zh")),
         TARVOK_ID("append"))(message);
}

// Joins message pieces, each through the host's format(piece, "") as an
// f-string inserts it (a str goes in unchanged).
nb::object formatted_cat(std::initializer_list<nb::handle> parts) {
    nb::list pieces;
    // Example: an int 3 becomes 3, and a str piece passes through unchanged.
    for (nb::handle part : parts) append(pieces, checked(PyObject_Format(part.ptr(), TARVOK_ID(""))));
    return joined(TARVOK_ID(""), pieces);
}

// Changes contract in place and returns the same dict. It is left untouched when the request names
// no department, the status is not planned, execution_ref is not a dict, or no dept_name component
// exists. Otherwise an empty enumeration blocks the contract, zero or several normalised matches
// send it to clarification, and exactly one match appends an equality filter on the enumerated
// value.
nb::object resolve_department_filter(nb::handle contract, nb::handle query, nb::handle enum_fn,
                                     nb::handle auto_enum) {
    require_exact_dict(contract, "contract");
    require_exact_str(query, "query");
    nb::object result = nb::borrow(contract);
    // Called through the module attribute, so a replaced extractor decides the requested value.
    nb::object requested = mod_attr(TARVOK_ID("_extract_requested_department_value"))(query);
    if (!truthy(requested)) return result;
    if (!equal_text(dict_get(contract, TARVOK_ID("status")), TARVOK_ID("planned"))) return result;
    nb::object execution = dict_get(contract, TARVOK_ID("execution_ref"));
    if (!PyDict_Check(execution.ptr())) return result;

    nb::object component;
    nb::object components = dict_get(execution, TARVOK_ID("filter_components"));
    if (truthy(components)) {
        // The first dict entry with field_name dept_name is used; other entries, non-dicts
        // included, are skipped.
        for (nb::handle entry : components) {
            if (PyDict_Check(entry.ptr()) &&
                equal_text(dict_get(entry, TARVOK_ID("field_name")), TARVOK_ID("dept_name"))) {
                component = nb::borrow(entry);
                break;
            }
        }
    }
    if (!component.is_valid() || !truthy(component)) return result;

    nb::list enum_errors;
    nb::object values = nb::list();
    // With auto_enum false nothing is enumerated and values stays empty, so the contract is
    // blocked below: enumerated values are the only source of a filter value.
    if (truthy(auto_enum))
        values = mod_attr(TARVOK_ID("_auto_enum_component_values"))(
            enum_fn, dict_get(component, TARVOK_ID("component_table_id")), nb::handle(TARVOK_ID("dept_name")),
            enum_errors);

    // No values means no permitted filter. The query template is popped with a default, so an
    // absent key is fine, and the contract is left with no runnable query.
    if (!truthy(values)) {
        put(contract, TARVOK_ID("status"), TARVOK_ID("blocked"));
        attr(execution, TARVOK_ID("pop"))(nb::handle(TARVOK_ID("query_template")), nb::none());
        // A non-empty errors list means enum_fn raised rather than returned nothing, which selects
        // the defect report over the retry advice.
        if (length(enum_errors) > 0) {
            write_view(contract, TARVOK_ID("component_filter_state"), TARVOK_ID("enum_failed"));
            write_view(contract, TARVOK_ID("next_action"), TARVOK_ID("report_component_enum_defect"));
            // Read now: the list went to a replaceable function, which may
            // have kept it and changed it since.
            nb::object first_error = checked(PySequence_GetItem(enum_errors.ptr(), 0));
            append_message(
                contract,
                formatted_cat({nb::borrow<nb::str>(TARVOK_ID("部门“")), requested,
                               nb::borrow<nb::str>(TARVOK_ID("”的授权枚举调用失败（")), first_error,
                               nb::borrow<nb::str>(TARVOK_ID(
                                   "），重试无效——通常是该筛选组件的元数据配置异常，请提交反馈由平台侧核查；"
                                   "已阻止扩大为全范围查询。"))}));
        } else {
            write_view(contract, TARVOK_ID("component_filter_state"), TARVOK_ID("enum_unavailable"));
            write_view(contract, TARVOK_ID("next_action"), TARVOK_ID("retry_component_permission_enum"));
            append_message(contract,
                           formatted_cat({nb::borrow<nb::str>(TARVOK_ID("当前未能枚举部门“")), requested,
                                          nb::borrow<nb::str>(TARVOK_ID(
                                              "”的授权原值，已阻止扩大为全范围查询；请原样重试一次。"))}));
        }
        return result;
    }

    // Both sides pass through the same normaliser: a requested 三部 and an enumerated 3部 both become
    // 3部 and match. The filter then uses 3部, the enumerated original, and never the request's own
    // text.
    nb::object normalize_value = mod_attr(TARVOK_ID("_normalize_department_value"));
    nb::object target = normalize_value(requested);
    nb::list matched;
    for (nb::handle value : values) {
        nb::object key = normalize_value(value);
        if (key.equal(target)) matched.append(value);
    }
    // Zero matches and duplicates are treated alike: if the enumeration holds both 3部 and 三部, a
    // request for 3部 matches two and goes to clarification.
    if (matched.size() != 1) {
        put(contract, TARVOK_ID("status"), TARVOK_ID("clarify_required"));
        write_view(contract, TARVOK_ID("component_filter_state"), TARVOK_ID("clarify_required"));
        write_view(contract, TARVOK_ID("next_action"), TARVOK_ID("ask_user_for_component_filter"));
        append_message(
            contract,
            formatted_cat({nb::borrow<nb::str>(TARVOK_ID("部门“")), requested,
                           nb::borrow<nb::str>(TARVOK_ID(
                               "”没有唯一完整等值的授权成员，请指定当前账号可见的准确部门名称。"))}));
        attr(execution, TARVOK_ID("pop"))(nb::handle(TARVOK_ID("query_template")), nb::none());
        return result;
    }

    nb::object template_ = dict_get(execution, TARVOK_ID("query_template"));
    // A unique match with no dict template returns the contract still planned, with no filter and
    // no resolved state written.
    if (!PyDict_Check(template_.ptr())) return result;
    nb::object member = matched[0];
    nb::dict filter;
    put(filter, TARVOK_ID("field"), TARVOK_ID("dept_name"));
    put(filter, TARVOK_ID("operator"), TARVOK_ID("="));
    put(filter, TARVOK_ID("value"), member);
    // setdefault keeps an existing filters list and adds to it; a template without one gets a new
    // list.
    attr(attr(template_, TARVOK_ID("setdefault"))(nb::handle(TARVOK_ID("filters")), nb::list()),
         TARVOK_ID("append"))(filter);

    nb::dict resolved;
    put(resolved, TARVOK_ID("field_name"), TARVOK_ID("dept_name"));
    put(resolved, TARVOK_ID("label_zh"), TARVOK_ID("部门"));
    put(resolved, TARVOK_ID("requested_value"), requested);
    put(resolved, TARVOK_ID("resolved_value"), member);
    put(resolved, TARVOK_ID("match_strategy"), TARVOK_ID("exact_normalized"));
    nb::list resolved_filters;
    resolved_filters.append(resolved);
    // resolved_component_filters is replaced, not extended, with this single entry.
    put(execution, TARVOK_ID("resolved_component_filters"), resolved_filters);
    write_view(contract, TARVOK_ID("component_filter_state"), TARVOK_ID("resolved"));
    nb::list disclosures;
    disclosures.append(formatted_cat({nb::borrow<nb::str>(TARVOK_ID("部门按当前账号授权枚举完整等值匹配为“")),
                                      member, nb::borrow<nb::str>(TARVOK_ID("”。"))}));
    write_view(contract, TARVOK_ID("component_filter_disclosures_zh"), disclosures);
    return result;
}

// Both zero forms map to 0. 十 and 百 have no entry: normalize_department_value handles 十 in its own
// branches and leaves 百 as it is.
const char* const kChineseDigits[][2] = {{"零", "0"}, {"〇", "0"}, {"一", "1"}, {"二", "2"},
                                         {"三", "3"}, {"四", "4"}, {"五", "5"}, {"六", "6"},
                                         {"七", "7"}, {"八", "8"}, {"九", "9"}};

}  // namespace

// The pattern texts are the ones the DepartmentText scanners reproduce. _CHINESE_DIGITS is read
// back from the module by normalize_department_value at each call.
void bind_department_tables(nb::module_& m) {
    nb::object compile = attr(mod_attr(TARVOK_ID("re")), TARVOK_ID("compile"));
    m.attr("_DEPARTMENT_NUMBER_RE") = compile("(?:项目)?[零〇一二三四五六七八九十百\\d]+部");
    m.attr("_DEPARTMENT_LABEL_RE") =
        compile("部门\\s*(?:为|是|=|：|:)?\\s*([\\u4e00-\\u9fffA-Za-z0-9_-]{2,30})");
    m.attr("_DEPARTMENT_ANALYSIS_RE") =
        compile("(?:分析|查询|获取|查看)\\s*([\\u4e00-\\u9fffA-Za-z0-9_-]{2,30}?)的(?:数据|情况)");
    m.attr("_CHINESE_DIGITS") = text_table(kChineseDigits);
}

void bind_department_text(nb::module_& m) {
    m.def("_normalize_department_value", bound(&normalize_department_value), "value"_a.none(),
          "Comparison form of a department value: enum normalisation, Chinese numerals as digits.");
    m.def("_extract_requested_department_value", bound(&extract_requested_department_value), "query"_a.none(),
          "The department the request names, or \"\".");
}

nb::object department_filter(nb::handle contract, nb::handle query, nb::handle enum_fn,
                             nb::handle auto_enum) {
    return resolve_department_filter(contract, query, enum_fn, auto_enum);
}

// errors defaults to None, in which case a failed enumeration leaves no summary; auto_enum is
// keyword-only on the resolver.
void bind_department(nb::module_& m) {
    m.def("_auto_enum_component_values", bound(&auto_enum_component_values), "enum_fn"_a.none(),
          "component_table_id"_a.none(), "field_name"_a.none(), "errors"_a.none() = nb::none(),
          "The values of one filter component field the account may see, through enum_fn (limit 500).");
    m.def("_resolve_department_filter", bound(&resolve_department_filter), "contract"_a.none(),
          "query"_a.none(), "enum_fn"_a.none(), nb::kw_only(), "auto_enum"_a.none(),
          "Resolves the requested department into the contract (changed in place and returned).");
}

}  // namespace tolvane

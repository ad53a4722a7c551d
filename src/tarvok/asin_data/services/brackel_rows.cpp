// Reading the Top rows: the platform names the same field in Chinese or in
// English, so every field is taken from the first present candidate key.
#include "brackel.hpp"

namespace brackel {

using namespace nb::literals;

namespace {

// The first value of the candidate keys that is neither None nor "", as is;
// "" when there is none.
template <typename Keys>
nb::object first_present_of(nb::handle row, const Keys& keys) {
    // The fallback is the empty str itself, so a row where every candidate is None or "" reads the
    // same as a row that has none of the keys.
    PyObject* empty = TARVOK_ID("");
    // Keys are tried in the order given, so the first filled key wins; for example {"ASIN": "",
    // "asin": "x1"} gives "x1".
    for (nb::handle key : keys) {
        nb::object value = dict_get(row, key);
        if (!value.is_none() && !equal(value, empty)) return value;
    }
    return nb::borrow(empty);
}

// The keys are constant strings (TARVOK_ID).
nb::object first_present(nb::handle row, std::initializer_list<PyObject*> keys) {
    return first_present_of(row, keys);
}

// Positional form for callers: a row, then the candidate keys.
nb::object first_present_args(nb::handle row, nb::args keys) {
    // Reached from Python as _first_present(row, *keys); the keys arrive as a tuple and go through
    // the same loop as the constant key lists.
    return first_present_of(row, keys);
}

nb::object row_asin(nb::handle m, nb::handle row) {
    nb::object raw = first_present(
        row, {TARVOK_ID("ASIN"), TARVOK_ID("asin"), TARVOK_ID("f_asin"), TARVOK_ID("amazon_asin")});
    // The raw value may be of any type or be ""; normalize_asin decides what it becomes, and only
    // a str result is accepted.
    nb::object asin = mod(m, TARVOK_ID("normalize_asin"))(raw);
    if (!PyUnicode_Check(asin.ptr())) raise_type_error("normalize_asin()", "str", asin);
    return asin;
}

// Reads each row through the module's _row_asin, then hands the whole list, empty values included,
// to normalize_asins, whose result must be a list.
nb::object top_asins(nb::handle m, nb::handle rows) {
    nb::object read = mod(m, TARVOK_ID("_row_asin"));
    nb::list asins;
    for (nb::handle row : rows) append(asins, read(row));
    nb::object unique = mod(m, TARVOK_ID("normalize_asins"))(asins);
    if (!is_list(unique)) raise_type_error("normalize_asins()", "list", unique);
    return unique;
}

nb::str channel_text(nb::handle row) {
    nb::object channel =
        first_present(row, {TARVOK_ID("渠道"), TARVOK_ID("channel"), TARVOK_ID("channel_name")});
    // A present but falsy value, such as 0 or an empty list, gives ""; any other value is turned
    // into text with str_of.
    return truthy(channel) ? str_of(channel) : nb::str("");
}

// An explicit site field wins; otherwise the part after the last "-" of the stripped channel is
// used, so "Amazon-US" gives "US"; otherwise default_site is returned without normalizing.
nb::object infer_site(nb::handle m, nb::handle row, nb::handle default_site) {
    require_exact_str(default_site, "default_site");
    nb::object explicit_site = first_present(
        row, {TARVOK_ID("站点"), TARVOK_ID("site"), TARVOK_ID("site_code"), TARVOK_ID("country_iso_code")});
    if (truthy(explicit_site)) return mod(m, TARVOK_ID("_normalize_site"))(str_of(explicit_site));
    nb::str channel = strip(channel_text(row));
    if (contains(channel, TARVOK_ID("-"))) {
        nb::object suffix = channel.attr(TARVOK_ID("rsplit"))("-", 1)[1];
        // A channel ending in "-", such as "Amazon-", has an empty suffix and falls through to the
        // default.
        if (truthy(suffix)) return mod(m, TARVOK_ID("_normalize_site"))(suffix);
    }
    return nb::borrow(default_site);
}

nb::object site_by_asin(nb::handle m, nb::handle rows, nb::handle default_site) {
    require_exact_str(default_site, "default_site");
    nb::object read = mod(m, TARVOK_ID("_row_asin"));
    nb::object infer = mod(m, TARVOK_ID("_infer_site"));
    nb::dict sites;
    for (nb::handle row : rows) {
        nb::object asin = read(row);
        // Rows whose ASIN comes out empty are left out; for a repeated ASIN, the later row's site
        // replaces the earlier one.
        if (!truthy(asin)) continue;
        sites[asin] = infer(row, "default_site"_a = default_site);
    }
    return std::move(sites);
}

nb::object listing_account_type_by_asin(nb::handle m, nb::handle rows) {
    nb::object read = mod(m, TARVOK_ID("_row_asin"));
    nb::dict types;
    for (nb::handle row : rows) {
        nb::object asin = read(row);
        if (!truthy(asin)) continue;
        nb::object upper = channel_text(row).attr(TARVOK_ID("upper"))();
        // Only channels that contain "VC" in any letter case get an entry; every other ASIN is
        // absent from the map rather than mapped to a value.
        if (contains(upper, TARVOK_ID("VC"))) types[asin] = 2;
    }
    return std::move(types);
}

}  // namespace

void register_row_functions(nb::module_& m) {
    m.def("_first_present", held_by(m, &first_present_args), "row"_a.none(), "keys"_a.none(),
          nb::sig("def _first_present(row: Mapping[str, Any], *keys: str) -> Any"));
    m.def("_row_asin", in_module(m, &row_asin), "row"_a.none());
    m.def("_top_asins", in_module(m, &top_asins), "rows"_a.none());
    m.def("_site_by_asin", in_module(m, &site_by_asin), "rows"_a.none(), nb::kw_only(),
          "default_site"_a.none());
    m.def("_listing_account_type_by_asin", in_module(m, &listing_account_type_by_asin), "rows"_a.none());
    m.def("_infer_site", in_module(m, &infer_site), "row"_a.none(), nb::kw_only(), "default_site"_a.none());
}

}  // namespace brackel

// Placeholder bodies until the free-text report is built: each returns an
// empty value of its declared result type, so format_data of a result with
// answers but no structured report gives "".
#include "lustrane_inference.hpp"

namespace lustrane {

namespace {

nb::object empty_str() { return nb::str(""); }
nb::object empty_list() { return nb::list(); }
nb::object empty_dict() { return nb::dict(); }

}  // namespace

nb::object format_official_report(nb::handle, nb::handle, nb::handle, nb::handle) { return empty_str(); }
nb::object format_diagnosis_answer(nb::handle, nb::handle, nb::handle) { return empty_list(); }
nb::object answer_text(nb::handle, nb::handle, nb::handle) { return empty_str(); }
nb::object normalize_answer_markdown(nb::handle, nb::handle) { return empty_str(); }
nb::object split_numbered_sections(nb::handle, nb::handle) { return nb::make_tuple(nb::list(), nb::dict()); }
nb::object infer_diagnosis_sections(nb::handle, nb::handle, nb::handle) { return empty_dict(); }
nb::object infer_title_sections(nb::handle, nb::handle) { return empty_dict(); }
nb::object infer_bullet_sections(nb::handle, nb::handle) { return empty_dict(); }
nb::object infer_image_sections(nb::handle, nb::handle) { return empty_dict(); }
nb::object infer_aplus_sections(nb::handle, nb::handle) { return empty_dict(); }
nb::object infer_review_sections(nb::handle, nb::handle) { return empty_dict(); }
nb::object infer_competitor_sections(nb::handle, nb::handle) { return empty_dict(); }
nb::object infer_overall_sections(nb::handle, nb::handle) { return empty_dict(); }
nb::object collect_marker_groups(nb::handle, nb::handle, nb::handle) { return empty_list(); }
nb::object find_line(nb::handle, nb::handle, nb::handle, nb::handle) { return nb::int_(-1); }
nb::object extract_after_marker(nb::handle, nb::handle, nb::handle, nb::handle, nb::handle) { return empty_list(); }
nb::object guess_title_lines(nb::handle, nb::handle) { return empty_list(); }
nb::object strip_marker_lines(nb::handle, nb::handle, nb::handle) { return empty_list(); }
nb::object strip_bullets(nb::handle, nb::handle) { return empty_list(); }
nb::object to_pair_lines(nb::handle, nb::handle, nb::handle) { return empty_list(); }
nb::object chunk_value(nb::handle, nb::handle, nb::handle) { return empty_str(); }
nb::object table_key_values(nb::handle, nb::handle) { return empty_dict(); }
nb::object summary_from_suggestions(nb::handle, nb::handle) { return empty_list(); }
nb::object short_value(nb::handle, nb::handle, nb::handle) { return empty_str(); }
nb::object normalize_content_lines(nb::handle, nb::handle) { return empty_list(); }

}  // namespace lustrane

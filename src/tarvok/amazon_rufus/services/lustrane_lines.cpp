// Line renderers of the subsections that are not tables, and the two
// blank-line operations the whole formatter relies on.
#include <type_traits>
#include <vector>

#include "lustrane.hpp"
#include "lustrane_ops.hpp"

namespace lustrane {

namespace {

// The single line 无, returned by each render_ function here for an empty list and by trim_blank
// when no line has text.
nb::list placeholder() {
    nb::list out;
    out.append(S(ID("无")));
    return out;
}

// False on an empty list; otherwise compares the text of the last line with `text`.
bool last_is(const nb::list& lines, PyObject* text) {
    return size(lines) > 0 && equal_text(item(lines, size(lines) - 1), text);
}

}  // namespace

// Lines matching char_count become bold, with the listed brackets stripped from both ends; the
// first other line becomes a quote line; the rest follow after one blank line. Example: [A, B]
// with no match gives ["> A", "", "B"]; if every line matches, the result opens with a blank line.
nb::object render_title_content(nb::handle, nb::handle lines) {
    if (size(lines) == 0) return placeholder();
    nb::list title, rest;
    for (Py_ssize_t i = 0; i < size(lines); ++i) {
        nb::object line = item(lines, i);
        if (!re_search(Pattern::char_count, line).is_none()) {
            rest.append(concat(ID("**"), str_method(line, ID("strip"), S(ID("（）()"))), ID("**")));
        } else if (size(title) == 0) {
            title.append(concat(ID("> "), line));
        } else {
            rest.append(line);
        }
    }
    if (size(rest) == 0) return title;
    title.append(S(ID("")));
    for (nb::handle line : rest) title.append(line);
    return title;
}

// The first line becomes a bold quote; any later lines go under a 优化对比说明 heading as
// render_plain_lines renders them.
nb::object render_optimized_title(nb::handle self, nb::handle lines) {
    if (size(lines) == 0) return placeholder();
    nb::list out;
    out.append(concat(ID("> **"), item(lines, 0), ID("**")));
    if (size(lines) > 1) {
        out.append(S(ID("")));
        out.append(S(ID("#### 优化对比说明")));
        nb::list rendered =
            list_result(call_op(self, Op::render_plain_lines, slice(lines, 1, PY_SSIZE_T_MAX)));
        for (nb::handle line : rendered) out.append(line);
    }
    return out;
}

// A number line followed by another line merges with it into one heading and both are consumed; a
// bullet line gives a heading from its own number and text; up to eight label lines are numbered
// by label_counter; other lines stay. trim_blank clears blank lines at the ends.
nb::object render_bullet_content(nb::handle self, nb::handle lines) {
    if (size(lines) == 0) return placeholder();
    nb::list out;
    Py_ssize_t label_counter = 1;
    Py_ssize_t i = 0;
    // Plain str lines run no Python code here, so the patterns are looked at
    // once; the first other line (whose comparison may run code) ends that.
    bool native = patterns_are_own({Pattern::number_line, Pattern::bullet_line, Pattern::label_line});
    while (i < size(lines)) {
        nb::object line = item(lines, i);
        if (!PyUnicode_CheckExact(line.ptr())) native = false;
        if (native) {
            Py_ssize_t digits = match_number_line(line.ptr());
            // The number is the first `digits` characters; a number line with no line after it
            // falls through to the other tests.
            if (digits && i + 1 < size(lines)) {
                nb::object number = checked(PyUnicode_Substring(line.ptr(), 0, digits));
                out.append(concat(ID("#### Bullet "), number, ID("："), item(lines, i + 1)));
                i += 2;
                continue;
            }
            BulletLine bullet;
            if (match_bullet_line(line.ptr(), &bullet)) {
                nb::object number =
                    checked(PyUnicode_Substring(line.ptr(), bullet.number_lo, bullet.number_hi));
                Span text = strip_span(line.ptr(), {bullet.text_lo, bullet.text_hi});
                // When the text is empty after stripping, the heading has no colon.
                out.append(text.hi > text.lo
                               ? concat(ID("#### Bullet "), number, ID("："),
                                        checked(PyUnicode_Substring(line.ptr(), text.lo, text.hi)))
                               : concat(ID("#### Bullet "), number));
                i += 1;
                continue;
            }
        } else {
            nb::object number = re_match(Pattern::number_line, line);
            if (!number.is_none() && i + 1 < size(lines)) {
                out.append(concat(ID("#### Bullet "), group(number, 1), ID("："), item(lines, i + 1)));
                i += 2;
                continue;
            }
            nb::object bullet = re_match(Pattern::bullet_line, line);
            if (!bullet.is_none()) {
                nb::str text = strip(group(bullet, ID("text")));
                out.append(length(text) ? concat(ID("#### Bullet "), group(bullet, 1), ID("："), text)
                                        : concat(ID("#### Bullet "), group(bullet, 1)));
                i += 1;
                continue;
            }
        }
        // label_counter counts label headings only, so a ninth label line stays plain text.
        if (label_counter <= 8 &&
            (native ? match_label_line(line.ptr()) : !re_match(Pattern::label_line, line).is_none())) {
            out.append(concat(ID("#### Bullet "), decimal(label_counter), ID("："), line));
            label_counter += 1;
        } else {
            out.append(line);
        }
        i += 1;
        // Only label and plain lines get a blank line after them, never a doubled one and never
        // after the last input line; headings from the branches above get none.
        if (i < size(lines) && !last_is(out, ID(""))) out.append(S(ID("")));
    }
    return call_op(self, Op::trim_blank, out);
}

nb::object looks_like_summary_heading(nb::handle, nb::handle line) {
    nb::str text = strip(line);
    // Empty text, or text over 28 characters, is no heading; neither is text ending in any listed
    // punctuation.
    if (length(text) == 0 || length(text) > 28) return nb::bool_(false);
    for (PyObject* ending : {ID("。"), ID("."), ID("；"), ID(";"), ID("，"), ID(",")})
        if (ends_with(text, ending)) return nb::bool_(false);
    return nb::bool_(true);
}

// Lines starting with "- " stay; heading-like lines become numbered bold bullets; any other line
// joins the previous line with a space when that starts with "- **". Example: ["Size", "Fits most
// desks."] gives ["- **1** Size Fits most desks."].
nb::object render_summary_bullets(nb::handle self, nb::handle lines) {
    if (size(lines) == 0) return placeholder();
    nb::list out;
    Py_ssize_t number = 1;
    for (Py_ssize_t i = 0; i < size(lines); ++i) {
        nb::object line = item(lines, i);
        if (starts_with(line, ID("- "))) {
            out.append(line);
        } else if (truthy(call_op(self, Op::looks_like_summary_heading, line))) {
            out.append(concat(ID("- **"), decimal(number), ID("** "), line));
            number += 1;
        } else if (size(out) > 0 && starts_with(item(out, size(out) - 1), ID("- **"))) {
            Py_ssize_t last = size(out) - 1;
            out[last] = concat(item(out, last), ID(" "), line);
        } else {
            out.append(line);
        }
    }
    return out;
}

nb::object render_plain_lines(nb::handle self, nb::handle lines) {
    if (size(lines) == 0) return placeholder();
    nb::list out;
    // As above: only a line that is not a plain str can run Python code.
    bool native = pattern_is_own(Pattern::step_line);
    for (Py_ssize_t i = 0; i < size(lines); ++i) {
        nb::object line = item(lines, i);
        if (!PyUnicode_CheckExact(line.ptr())) native = false;
        // A step line gets a blank line before it and a "#### " prefix; trim_blank drops that
        // blank when the step is the first line.
        if (native ? match_step_line(line.ptr()) : !re_match(Pattern::step_line, line).is_none()) {
            out.append(S(ID("")));
            out.append(concat(ID("#### "), line));
        } else {
            out.append(line);
        }
    }
    return call_op(self, Op::trim_blank, out);
}

nb::object trim_blank(nb::handle, nb::handle lines) {
    // str() may change the list; item() then raises IndexError as the host's
    // indexing would, instead of reading past its end.
    Py_ssize_t start = 0, end = size(lines);
    while (start < end && is_blank(str_of(item(lines, start)))) ++start;
    while (end > start && is_blank(str_of(item(lines, end - 1)))) --end;
    // Covers both an empty list and one holding only blank lines.
    if (start == end) return placeholder();
    return slice(lines, start, end);
}

nb::object collapse_blank_lines(nb::handle, nb::handle text) {
    // One pass over the host's lines: each is right-stripped, a run of blank
    // lines becomes one, trailing blank lines go, and the kept lines are
    // joined with "\n". The units are copied into a buffer of the text's own
    // kind; the host then gives the result its narrowest kind.
    return visit(text.ptr(), [&](const auto* u, Py_ssize_t n) -> nb::object {
        using Unit = std::remove_const_t<std::remove_pointer_t<decltype(u)>>;
        std::vector<Unit> out;
        out.reserve(static_cast<std::size_t>(n));
        bool emitted = false, in_blank_run = false, pending_blank = false;
        Py_ssize_t i = 0;
        while (i < n) {
            Py_ssize_t start = i;
            i = find_line_break(u, i, n);
            Py_ssize_t end = i;
            if (i < n) i = after_line_break(u, i, n);
            while (end > start && is_space(u[end - 1])) --end;
            if (end == start) {
                // Only the first blank line of a run marks a pending blank.
                if (!in_blank_run) pending_blank = true;
                in_blank_run = true;
                continue;
            }
            // A pending blank before the first kept line adds nothing, so leading blank lines
            // vanish; later it adds one extra newline. Example: "a\n\n\n b " gives "a\n\n b".
            if (pending_blank) {
                if (emitted) out.push_back('\n');
                emitted = true;
                pending_blank = false;
            }
            if (emitted) out.push_back('\n');
            out.insert(out.end(), u + start, u + end);
            emitted = true;
            in_blank_run = false;
        }
        return checked(
            PyUnicode_FromKindAndData(sizeof(Unit), out.data(), static_cast<Py_ssize_t>(out.size())));
    });
}

}  // namespace lustrane

// Text scanning on a str's own data. The host stores a str in one of three
// widths; visit() is the one place that picks the width, and everything else
// here is a template over the code unit, as the host's own string library
// is. Each test keeps the host's semantics exactly: white space is what
// str.strip() removes (Py_UNICODE_ISSPACE), line boundaries are what
// str.splitlines() splits at, digits are Unicode decimals as re's \d.
#pragma once

#include <nanobind/nanobind.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace tarvok_native {

namespace nb = nanobind;

// Calls fn(units, length) with the str's code units typed by its width
// (Py_UCS1, Py_UCS2 or Py_UCS4). `s` must be a str (a subclass included).
template <typename Fn>
decltype(auto) visit(PyObject* s, Fn&& fn) {
    if (PyUnicode_READY(s) < 0) throw nb::python_error();
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    switch (PyUnicode_KIND(s)) {
        case PyUnicode_1BYTE_KIND:
            return fn(PyUnicode_1BYTE_DATA(s), n);
        case PyUnicode_2BYTE_KIND:
            return fn(PyUnicode_2BYTE_DATA(s), n);
        default:
            return fn(PyUnicode_4BYTE_DATA(s), n);
    }
}

// Two plain strs with the same characters (what == says of exact strs).
inline bool same_text(PyObject* a, PyObject* b) {
    if (a == b) return true;
    Py_ssize_t n = PyUnicode_GET_LENGTH(a);
    if (n != PyUnicode_GET_LENGTH(b) || PyUnicode_KIND(a) != PyUnicode_KIND(b)) return false;
    return std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), static_cast<std::size_t>(n) * PyUnicode_KIND(a)) ==
           0;
}

// The host's line boundaries: one table read for the first 256 code points,
// one compare above them (text is mostly of one range, so the branch is
// predicted).
inline constexpr std::array<bool, 256> kLowLineBreaks = [] {
    std::array<bool, 256> t{};
    for (unsigned c : {0x0au, 0x0bu, 0x0cu, 0x0du, 0x1cu, 0x1du, 0x1eu, 0x85u}) t[c] = true;
    return t;
}();
__attribute__((always_inline)) inline bool is_line_break(Py_UCS4 c) {
    if (c < 256) return kLowLineBreaks[c];
    return (c | 1) == 0x2029;  // U+2028, U+2029
}

// The first line boundary at or after `i` in u[0, n), or n. Sixteen bytes of
// code units are tested at a time (the compiler's portable vector types), so
// a long line costs a few instructions per block, not per character.
template <typename T>
Py_ssize_t find_line_break(const T* u, Py_ssize_t i, Py_ssize_t n) {
    if constexpr (sizeof(T) <= 2) {
        typedef T Block __attribute__((vector_size(16)));
        constexpr Py_ssize_t kLanes = 16 / sizeof(T);
        for (; i + kLanes <= n; i += kLanes) {
            Block v;
            std::memcpy(&v, u + i, sizeof v);
            auto hit = (v - T(0x0a) < T(4)) | (v - T(0x1c) < T(3)) | (v == T(0x85));
            if constexpr (sizeof(T) == 2) hit |= (v | T(1)) == T(0x2029);
            std::uint64_t words[2];
            std::memcpy(words, &hit, sizeof words);
            if (words[0] | words[1]) break;
        }
    }
    while (i < n && !is_line_break(u[i])) ++i;
    return i;
}

// The end of the line boundary at `i` (a "\r\n" pair is one boundary).
template <typename T>
Py_ssize_t after_line_break(const T* u, Py_ssize_t i, Py_ssize_t n) {
    if (i + 1 < n && u[i] == '\r' && u[i + 1] == '\n') return i + 2;
    return i + 1;
}

__attribute__((always_inline)) inline bool is_space(Py_UCS4 c) {
    return Py_UNICODE_ISSPACE(c);
}

// The end of a run of white space (`\s*`) or of decimals (`\d*`) from i.
template <typename T>
Py_ssize_t skip_spaces(const T* u, Py_ssize_t i, Py_ssize_t n) {
    while (i < n && is_space(u[i])) ++i;
    return i;
}
template <typename T>
Py_ssize_t skip_decimals(const T* u, Py_ssize_t i, Py_ssize_t n) {
    while (i < n && Py_UNICODE_ISDECIMAL(u[i])) ++i;
    return i;
}

// `$` at position i of a text of length n (without MULTILINE).
template <typename T>
bool at_end(const T* u, Py_ssize_t i, Py_ssize_t n) {
    return i == n || (i == n - 1 && u[i] == '\n');
}

// A range [lo, hi) of a str's code points.
struct Span {
    Py_ssize_t lo, hi;
};

// [lo, hi) without the host's white space at its end (and its start, when
// `left`): str.strip() / str.rstrip() of that range.
template <typename T>
Span strip_span(const T* u, Span span, bool left = true) {
    Py_ssize_t lo = span.lo, hi = span.hi;
    if (left)
        while (lo < hi && is_space(u[lo])) ++lo;
    while (hi > lo && is_space(u[hi - 1])) --hi;
    return {lo, hi};
}
inline Span strip_span(PyObject* s, bool left = true) {
    return visit(s, [&](const auto* u, Py_ssize_t n) { return strip_span(u, Span{0, n}, left); });
}

// True when `needle` (m code points) stands in u at `at`; every read is
// bounded by n, so a needle running past the end never matches.
template <typename T, typename N>
bool matches_at(const T* u, Py_ssize_t n, Py_ssize_t at, const N* needle, Py_ssize_t m) {
    if (at < 0 || m > n - at) return false;
    for (Py_ssize_t k = 0; k < m; ++k)
        if (static_cast<Py_UCS4>(u[at + k]) != static_cast<Py_UCS4>(needle[k])) return false;
    return true;
}

// The first place at or after `from` where `needle` stands, or -1; with
// `anchored` only `from` itself is tried (a pattern's "^").
template <typename T, typename N>
Py_ssize_t find_literal(const T* u, Py_ssize_t n, Py_ssize_t from, const N* needle, Py_ssize_t m,
                        bool anchored = false) {
    if (anchored) return matches_at(u, n, from, needle, m) ? from : -1;
    if (m == 0) return from <= n ? from : -1;
    Py_UCS4 first = static_cast<Py_UCS4>(needle[0]);
    for (Py_ssize_t at = from; at <= n - m; ++at)
        if (static_cast<Py_UCS4>(u[at]) == first && matches_at(u, n, at, needle, m)) return at;
    return -1;
}

// ASCII letters compared without case, every other code point exactly: how
// a text is matched against an ASCII keyword that ignores case.
inline Py_UCS4 ascii_lower(Py_UCS4 c) {
    return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
}
template <typename T>
bool ascii_iequal_at(const T* u, Py_ssize_t n, Py_ssize_t at, const char* word) {
    for (Py_ssize_t k = 0; word[k]; ++k) {
        if (at + k >= n) return false;
        if (ascii_lower(u[at + k]) != ascii_lower(static_cast<unsigned char>(word[k]))) return false;
    }
    return true;
}

// The largest code point in u[lo, hi).
template <typename T>
Py_UCS4 max_char(const T* u, Py_ssize_t lo, Py_ssize_t hi) {
    T m = 0;
    for (Py_ssize_t i = lo; i < hi; ++i)
        if (u[i] > m) m = u[i];
    return m;
}
// The same of a str's range; for an ASCII str 0x7f, the bound of its width,
// which is all a caller choosing the width of a result needs.
inline Py_UCS4 max_char(PyObject* s, Py_ssize_t lo, Py_ssize_t hi) {
    if (PyUnicode_KIND(s) == PyUnicode_1BYTE_KIND && PyUnicode_IS_ASCII(s)) return 0x7f;
    return visit(s, [&](const auto* u, Py_ssize_t) { return max_char(u, lo, hi); });
}

// A new str of code points, of the narrowest width that holds them.
inline PyObject* new_text(const Py_UCS4* data, std::size_t size, Py_UCS4 widest) {
    PyObject* out = PyUnicode_New(static_cast<Py_ssize_t>(size), widest);
    if (!out) throw nb::python_error();
    int kind = PyUnicode_KIND(out);
    void* d = PyUnicode_DATA(out);
    if (kind == PyUnicode_4BYTE_KIND) {
        if (size) std::memcpy(d, data, size * sizeof(Py_UCS4));
    } else if (kind == PyUnicode_2BYTE_KIND) {
        for (std::size_t i = 0; i < size; ++i) static_cast<Py_UCS2*>(d)[i] = static_cast<Py_UCS2>(data[i]);
    } else {
        for (std::size_t i = 0; i < size; ++i) static_cast<Py_UCS1*>(d)[i] = static_cast<Py_UCS1>(data[i]);
    }
    return out;
}

// Builds one str from code points put one by one (lone surrogates
// included), copied once at its final size into the narrowest width.
class TextBuilder {
  public:
    TextBuilder() = default;
    TextBuilder(const TextBuilder&) = delete;
    TextBuilder& operator=(const TextBuilder&) = delete;
    void clear() {
        size_ = 0;
        max_ = 0;
    }
    void reserve(std::size_t n) {
        if (n > cap_) grow(n);
    }
    void put(Py_UCS4 c) {
        if (size_ == cap_) grow(size_ + 1);
        data_[size_++] = c;
        if (c > max_) max_ = c;
    }
    void put_ascii(const char* text) {
        while (*text) put(static_cast<unsigned char>(*text++));
    }
    // Code points [lo, hi) of a str.
    void put_range(PyObject* s, Py_ssize_t lo, Py_ssize_t hi) {
        if (hi <= lo) return;
        reserve(size_ + static_cast<std::size_t>(hi - lo));
        visit(s, [&](const auto* u, Py_ssize_t) {
            for (Py_ssize_t i = lo; i < hi; ++i) {
                Py_UCS4 c = u[i];
                data_[size_++] = c;
                if (c > max_) max_ = c;
            }
        });
    }
    void put_str(PyObject* s) { put_range(s, 0, PyUnicode_GET_LENGTH(s)); }
    std::size_t size() const { return size_; }
    nb::str finish() const { return nb::steal<nb::str>(new_text(data_, size_, max_)); }

  private:
    void grow(std::size_t need) {
        std::size_t cap = cap_ * 2 > need ? cap_ * 2 : need;
        if (data_ == inline_) heap_.assign(inline_, inline_ + size_);
        heap_.resize(cap);
        data_ = heap_.data();
        cap_ = cap;
    }
    // Short texts (most cells and lines) never touch the heap.
    Py_UCS4 inline_[256];
    std::vector<Py_UCS4> heap_;
    Py_UCS4* data_ = inline_;
    std::size_t size_ = 0, cap_ = 256;
    Py_UCS4 max_ = 0;
};

// Builds one str from ranges of other strs (which must outlive it), copied
// once into a result of the narrowest width that holds them.
class RangeBuilder {
  public:
    void add(PyObject* s, Py_ssize_t lo, Py_ssize_t hi) {
        if (hi <= lo) return;
        if (!pieces_.empty() && pieces_.back().s == s && pieces_.back().hi == lo) {
            pieces_.back().hi = hi;
        } else {
            pieces_.push_back({s, lo, hi});
        }
        total_ += hi - lo;
    }
    void add(PyObject* s) { add(s, 0, PyUnicode_GET_LENGTH(s)); }
    Py_ssize_t length() const { return total_; }
    nb::str finish() const {
        Py_UCS4 widest = 0;
        for (const Piece& p : pieces_) {
            if (PyUnicode_MAX_CHAR_VALUE(p.s) <= widest) continue;
            Py_UCS4 m = max_char(p.s, p.lo, p.hi);
            if (m > widest) widest = m;
        }
        nb::str out = nb::steal<nb::str>(PyUnicode_New(total_, widest));
        if (!out.is_valid()) throw nb::python_error();
        // Copied here rather than by PyUnicode_CopyCharacters, whose check of
        // Latin-1 text going into an ASCII result reads the source from its
        // start instead of the range, and so refuses an ASCII range of "é abc".
        Py_ssize_t at = 0;
        visit(out.ptr(), [&](auto* to, Py_ssize_t) {
            for (const Piece& p : pieces_) {
                visit(p.s, [&](const auto* from, Py_ssize_t) { std::copy(from + p.lo, from + p.hi, to + at); });
                at += p.hi - p.lo;
            }
        });
        return out;
    }

  private:
    struct Piece {
        PyObject* s;
        Py_ssize_t lo, hi;
    };
    std::vector<Piece> pieces_;
    Py_ssize_t total_ = 0;
};

// The concatenation of `count` plain strs, built once at its size.
inline nb::str concat_strs(PyObject* const* parts, std::size_t count) {
    RangeBuilder out;
    for (std::size_t i = 0; i < count; ++i) out.add(parts[i]);
    return out.finish();
}

}  // namespace tarvok_native

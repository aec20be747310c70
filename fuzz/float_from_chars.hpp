// Floating-point std::from_chars for a libc++ that lacks it (libc++ 19 has only the integral
// forms). The core reads decimal text with it; the fuzz build links libc++, so without this the
// core does not compile there. Force-included into the core's sources only when the standard
// library is missing the overloads (see CMakeLists.txt), so it retires itself with a newer libc++.
//
// Matches the <charconv> contract the core relies on: no leading blanks and no "+", the longest
// prefix in the general format (decimal digits, one point, an exponent only when digits follow
// it; "inf", "infinity", "nan" and "nan(...)" in any case), `ptr` past that prefix,
// invalid_argument when nothing matches, result_out_of_range (value untouched) when the number
// does not fit.
#pragma once

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <string>
#include <system_error>

namespace quillet::fuzz::compat {

inline bool ieq_prefix(const char* first, const char* last, const char* word) {
    for (; *word; ++word, ++first) {
        if (first == last || std::tolower(static_cast<unsigned char>(*first)) != *word)
            return false;
    }
    return true;
}

inline const char* digits_end(const char* p, const char* last) {
    while (p != last && *p >= '0' && *p <= '9') ++p;
    return p;
}

// The end of the general-format number at `first`, or `first` when there is none.
inline const char* general_end(const char* first, const char* last) {
    const char* p = first;
    if (p != last && *p == '-') ++p;
    if (ieq_prefix(p, last, "infinity")) return p + 8;
    if (ieq_prefix(p, last, "inf")) return p + 3;
    if (ieq_prefix(p, last, "nan")) {
        const char* q = p + 3;
        if (q != last && *q == '(') {
            const char* r = q + 1;
            while (r != last && (std::isalnum(static_cast<unsigned char>(*r)) || *r == '_')) ++r;
            if (r != last && *r == ')') return r + 1;
        }
        return q;
    }
    const char* int_end = digits_end(p, last);
    const char* q = int_end;
    bool any = int_end != p;
    if (q != last && *q == '.') {
        const char* frac_end = digits_end(q + 1, last);
        any = any || frac_end != q + 1;
        q = frac_end;
    }
    if (!any) return first;
    if (q != last && (*q == 'e' || *q == 'E')) {
        const char* e = q + 1;
        if (e != last && (*e == '+' || *e == '-')) ++e;
        const char* exp_end = digits_end(e, last);
        if (exp_end != e) q = exp_end;
    }
    return q;
}

template <class F, F (*Parse)(const char*, char**)>
std::from_chars_result parse_float(const char* first, const char* last, F& value) {
    const char* end = general_end(first, last);
    if (end == first) return {first, std::errc::invalid_argument};
    const std::string text(first, end);
    errno = 0;
    const F v = Parse(text.c_str(), nullptr);
    // strtod also flags underflow; only a result that does not fit at all counts as out of range.
    if (errno == ERANGE && (v == HUGE_VAL || v == -HUGE_VAL || v == 0)) {
        return {end, std::errc::result_out_of_range};
    }
    value = v;
    return {end, std::errc()};
}

}  // namespace quillet::fuzz::compat

namespace std {

inline from_chars_result from_chars(const char* first, const char* last, double& value,
                                    chars_format = chars_format::general) {
    return quillet::fuzz::compat::parse_float<double, std::strtod>(first, last, value);
}

inline from_chars_result from_chars(const char* first, const char* last, float& value,
                                    chars_format = chars_format::general) {
    return quillet::fuzz::compat::parse_float<float, std::strtof>(first, last, value);
}

}  // namespace std

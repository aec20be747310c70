#include "bson.hpp"

#include <cmath>
#include <cstdint>

namespace quillet::bson {

namespace {

// Whether the double is the integer exactly: integral, and inside the integer's range, where
// the conversion is exact.
bool double_is(double d, std::int64_t i) {
    if (!(d >= -0x1p63 && d < 0x1p63) || std::trunc(d) != d) return false;
    return static_cast<std::int64_t>(d) == i;
}

bool double_is(double d, std::uint64_t u) {
    if (!(d >= 0.0 && d < 0x1p64) || std::trunc(d) != d) return false;
    return static_cast<std::uint64_t>(d) == u;
}

bool same_number(const Json& a, const Json& b) {
    if (a.is_number_float() && b.is_number_float()) {
        const double x = a.get<double>();
        const double y = b.get<double>();
        return x == y || (std::isnan(x) && std::isnan(y));
    }
    if (a.is_number_float() || b.is_number_float()) {
        const Json& d = a.is_number_float() ? a : b;
        const Json& i = a.is_number_float() ? b : a;
        const double x = d.get<double>();
        return i.is_number_unsigned() ? double_is(x, i.get<std::uint64_t>())
                                      : double_is(x, i.get<std::int64_t>());
    }
    // Two integers: signed and unsigned compare by value.
    return a == b;
}

}  // namespace

std::string id_key(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_object()) {
        auto it = v.find("$oid");
        if (it != v.end() && it->is_string()) return it->get<std::string>();
    }
    return compact(v);
}

bool same_value(const Json& a, const Json& b) {
    if (a.is_number() && b.is_number()) return same_number(a, b);
    if (a.is_array() && b.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!same_value(a[i], b[i])) return false;
        }
        return true;
    }
    if (a.is_object() && b.is_object()) {
        if (a.size() != b.size()) return false;
        for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
            if (ia.key() != ib.key() || !same_value(ia.value(), ib.value())) return false;
        }
        return true;
    }
    // Scalars of other kinds: a number equals no boolean, a text no number.
    return a.type() == b.type() && a == b;
}

}  // namespace quillet::bson

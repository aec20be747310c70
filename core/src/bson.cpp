#include "bson.hpp"

namespace quillet::bson {

std::string id_key(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_object()) {
        auto it = v.find("$oid");
        if (it != v.end() && it->is_string()) return it->get<std::string>();
    }
    return compact(v);
}

}  // namespace quillet::bson

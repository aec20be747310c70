#include "dialect/overlay.hpp"

#include <map>
#include <set>
#include <string>

namespace quillet::dialect::overlay {

namespace {

const Json& empty_array() {
    static const Json kEmpty = Json::array();
    return kEmpty;
}

const Json& as_array(const Json& v) { return v.is_array() ? v : empty_array(); }

// The string "name" of a definition, if it has one: only such a name matches or shadows.
const std::string* string_name(const Json& entry) {
    if (!entry.is_object()) return nullptr;
    auto it = entry.find("name");
    if (it == entry.end() || !it->is_string()) return nullptr;
    return &it->get_ref<const std::string&>();
}

// A definition without a string "name" goes by the empty text.
std::string name_of(const Json& entry) {
    const std::string* name = string_name(entry);
    return name ? *name : std::string();
}

// Entry-wise overlay of one member map ("fields" or "relations"). The base keeps the members it
// did not declare: an overlay cannot add a whole map the base never had.
void merge_map(Json& result, const Json& overlay_entry, const std::string& key) {
    Json merged = Json::object();
    auto base_it = result.find(key);
    if (base_it != result.end() && base_it->is_object()) merged = *base_it;
    auto over_it = overlay_entry.find(key);
    if (over_it != overlay_entry.end() && over_it->is_object()) {
        for (auto it = over_it->begin(); it != over_it->end(); ++it) merged[it.key()] = it.value();
    }
    if (base_it != result.end()) *base_it = std::move(merged);
}

}  // namespace

Json merge_one(const Json& base_entry, const Json& overlay_entry) {
    Json result = base_entry;
    if (!result.is_object() || !overlay_entry.is_object()) return result;
    merge_map(result, overlay_entry, "fields");
    merge_map(result, overlay_entry, "relations");
    for (const char* key : {"read", "write", "idPrefix", "collection", "computes", "indexes"}) {
        auto it = overlay_entry.find(key);
        if (it != overlay_entry.end()) result[key] = *it;
    }
    return result;
}

Json merge_schema(const Json& base, const Json& overlay) {
    const Json& bases = as_array(base);
    const Json& overlays = as_array(overlay);
    // Indexed by name so that long definition lists stay linear-logarithmic.
    std::map<std::string, const Json*> first_overlay;
    for (const Json& over : overlays) {
        if (const std::string* name = string_name(over)) first_overlay.emplace(*name, &over);
    }
    std::set<std::string> base_names;
    for (const Json& entry : bases) {
        if (const std::string* name = string_name(entry)) base_names.insert(*name);
    }
    Json out = Json::array();
    for (const Json& entry : bases) {
        auto match = first_overlay.find(name_of(entry));
        out.push_back(match != first_overlay.end() ? merge_one(entry, *match->second) : entry);
    }
    // Overlay entries of a base name were merged above, or shadowed by an earlier one.
    for (const Json& over : overlays) {
        if (!base_names.contains(name_of(over))) out.push_back(over);
    }
    return out;
}

}  // namespace quillet::dialect::overlay

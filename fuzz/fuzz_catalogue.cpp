// The schema tools as the host calls them: catalogue rows turned into definitions, and overlays
// merged onto definitions. The input is {"rows": catalogue rows, "base", "overlay": definition
// lists, "entry", "patch": one definition and one overlay entry}; every part may be any value.
//
// The derivation never fails and gives definitions in the documented form, sorted by name, one per
// listed table at most; definitions derived from plain identifiers register. The overlay is held
// against a plain rendering of its member rules, on the host's lists and on the derived ones.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <set>
#include <string>
#include <string_view>

#include "dialect/catalogue.hpp"
#include "dialect/overlay.hpp"
#include "input.hpp"
#include "schema/registry.hpp"

using namespace quillet;

namespace {

// An entry without a string name yields "", which reference_merge then compares like a real name.
std::string name_of(const Json& entry) {
    const Json& name = fuzz::member(entry, "name");
    return name.is_string() ? name.get<std::string>() : std::string();
}

// Works on a copy of the base, so members outside the two lists below, such as "name", come
// through whatever the overlay says. If either side is no object, the base is returned unchanged.
Json reference_merge_one(const Json& base, const Json& overlay) {
    Json out = base;
    if (!base.is_object() || !overlay.is_object()) return out;
    for (const char* member : {"fields", "relations"}) {
        // A base member that is no object counts as empty. The contains test comes first because
        // the JSON library does not allow indexing a const object by an absent key.
        Json merged =
            base.contains(member) && base[member].is_object() ? base[member] : Json::object();
        if (overlay.contains(member) && overlay[member].is_object()) {
            for (auto it = overlay[member].begin(); it != overlay[member].end(); ++it) {
                // Values are replaced whole, not merged deeper: {"a": 1, "b": 2} with {"b": 3,
                // "c": 4} gives {"a": 1, "b": 3, "c": 4}.
                merged[it.key()] = *it;
            }
        }
        // Written back only if the base has the member, so an overlay cannot add "fields" to a
        // definition that lacks them.
        if (out.contains(member)) out[member] = std::move(merged);
    }
    for (const char* member : {"read", "write", "idPrefix", "collection", "computes", "indexes"}) {
        // Unlike the two members above, these are copied as they are, null included, and added
        // even when the base lacks them.
        if (overlay.contains(member)) out[member] = overlay[member];
    }
    return out;
}

// Base entries keep their places and unmatched overlay entries follow in overlay order: base [A,
// B] with overlay [C, B] gives [A, B merged, C]. A side that is no array counts as an empty list.
Json reference_merge(const Json& base, const Json& overlay) {
    static const Json empty = Json::array();
    const Json& b = base.is_array() ? base : empty;
    const Json& o = overlay.is_array() ? overlay : empty;
    Json out = Json::array();
    for (const Json& entry : b) {
        const std::string name = name_of(entry);
        const Json* match = nullptr;
        for (const Json& candidate : o) {
            const Json& n = fuzz::member(candidate, "name");
            if (n.is_string() && n.get_ref<const std::string&>() == name) {
                match = &candidate;
                // The first overlay entry of a name wins; later ones are ignored here and are not
                // appended below either, since the base name shadows them.
                break;
            }
        }
        out.push_back(match ? reference_merge_one(entry, *match) : entry);
    }
    for (const Json& entry : o) {
        const std::string name = name_of(entry);
        bool shadowed = false;
        for (const Json& candidate : b) {
            const Json& n = fuzz::member(candidate, "name");
            // The comparison is with the base, not with the output so far, so two overlay entries
            // sharing a new name are both appended.
            shadowed = shadowed || (n.is_string() && n.get_ref<const std::string&>() == name);
        }
        if (!shadowed) out.push_back(entry);
    }
    return out;
}

void check_overlay(const Json& base, const Json& overlay) {
    const Json merged = dialect::overlay::merge_schema(base, overlay);
    if (merged != reference_merge(base, overlay)) {
        fuzz::report_fault("merge_schema differs from its rules: " + compact(merged));
    }
}

bool plain_identifier(std::string_view s) {
    // The casts are needed because the character functions are undefined for negative char values.
    // A leading letter is required: "a_1" passes, "_a" and "1a" do not.
    if (s.empty() || !(std::isalpha(static_cast<unsigned char>(s.front())))) return false;
    for (char c : s) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
    }
    return true;
}

// Every name the rows hand to a definition, as a table, column or key, is a plain identifier.
bool plain_rows(const Json& rows) {
    auto plain_members = [](const Json& list, std::initializer_list<const char*> keys) {
        if (!list.is_array()) return true;
        for (const Json& item : list) {
            for (const char* key : keys) {
                const Json& v = fuzz::member(item, key);
                // Only strings are held to the rule; a member of another type, like a list that is
                // no array, does not make the rows count as odd.
                if (v.is_string() && !plain_identifier(v.get_ref<const std::string&>())) {
                    return false;
                }
            }
        }
        return true;
    };
    const Json& ns = fuzz::member(rows, "namespace");
    return plain_members(fuzz::member(rows, "tables"), {"name"}) &&
           plain_members(fuzz::member(rows, "columns"), {"table", "name"}) &&
           plain_members(fuzz::member(rows, "fks"), {"table", "column", "refTable", "refColumn"}) &&
           (!ns.is_string() || ns.get_ref<const std::string&>().empty() ||
            plain_identifier(ns.get_ref<const std::string&>()));
}

void check_definitions(const Json& rows, const Json& defs) {
    auto fault = [&](const std::string& why) {
        fuzz::report_fault("derived definitions: " + why + ": " + compact(defs));
    };
    if (!defs.is_array()) fault("no array");
    const Json& tables = fuzz::member(rows, "tables");
    if (defs.size() > (tables.is_array() ? tables.size() : 0))
        fault("more definitions than tables");
    const Json& ns = fuzz::member(rows, "namespace");
    const bool has_ns = ns.is_string() && !ns.get_ref<const std::string&>().empty();
    std::string last;
    for (const Json& def : defs) {
        const std::string name = name_of(def);
        // Strict order also rules out duplicates: "a", "b", "b" fails at the third. The empty test
        // on last merely skips the comparison for the first definition.
        if (name.empty() || (!last.empty() && name <= last)) fault("names not strictly sorted");
        last = name;
        if (fuzz::member(def, "collection") != name || fuzz::member(def, "idPrefix") != "" ||
            fuzz::member(def, "timestamps") != false) {
            fault("fixed members");
        }
        // Without a namespace in the rows the key must be absent altogether; a null under it is a
        // fault too.
        if (has_ns ? fuzz::member(def, "namespace") != ns : def.contains("namespace")) {
            fault("namespace");
        }
        const Json& fields = fuzz::member(def, "fields");
        if (!fields.is_object()) fault("fields");
        for (const Json& field : fields) {
            static const std::set<std::string> words = {"object",  "array", "number",
                                                        "boolean", "date",  "string"};
            const Json& type = fuzz::member(field, "type");
            if (!type.is_string() || !words.contains(type.get<std::string>()) ||
                !fuzz::member(field, "required").is_boolean()) {
                fault("field definition");
            }
        }
        const Json& relations = fuzz::member(def, "relations");
        if (!relations.is_object()) fault("relations");
        for (auto it = relations.begin(); it != relations.end(); ++it) {
            const Json& rel = *it;
            // A relation to an archive table names the twin model registered for it.
            const bool to_twin =
                it.key().ends_with("_deleted") &&
                fuzz::member(rel, "model") ==
                    it.key().substr(0, it.key().size() - std::string_view("_deleted").size()) +
                        "Deleted";
            // For the key "orders_deleted" both "orders_deleted" and "ordersDeleted" are accepted
            // as the model.
            const bool named_model = fuzz::member(rel, "model") == it.key() || to_twin;
            if (it.key().starts_with("__rev_") || !named_model ||
                fuzz::member(rel, "type") != "one" ||
                !fuzz::member(rel, "localField").is_string() ||
                fuzz::member(rel, "localField") == "" ||
                !fuzz::member(rel, "foreignField").is_string()) {
                fault("relation definition");
            }
        }
    }
    // With odd names a refusal by the registry is legitimate, so registration is only demanded
    // past this point.
    if (!plain_rows(rows)) return;
    // A new registry for each input keeps models of earlier inputs from influencing the result.
    schema::registry::Registry reg;
    for (const Json& def : defs) {
        if (auto st = reg.register_schema(def); !st) {
            fuzz::report_fault("derived definition refused by register: " + st.error() + ": " +
                               compact(def));
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto in = fuzz::decode_json(data, size);
    if (!in) return fuzz::kReject;
    using fuzz::member;
    // Input without "rows" is taken as the rows themselves, so a bare rows value works as well.
    const Json& rows = in->is_object() && in->contains("rows") ? (*in)["rows"] : *in;

    const Json defs = dialect::catalogue::schema_def_from_rows(rows);
    if (dialect::catalogue::schema_def_from_rows(rows) != defs) {
        fuzz::report_fault("definitions from catalogue rows are not deterministic");
    }
    check_definitions(rows, defs);

    check_overlay(member(*in, "base"), member(*in, "overlay"));
    // Derived definitions have the proper form, so here the overlay meets real fields and
    // relations even when the input's "base" is nonsense.
    check_overlay(defs, member(*in, "overlay"));
    // Called directly, merge_one also meets pairs whose names differ, which the matching by name
    // in a list merge would not bring together.
    const Json one = dialect::overlay::merge_one(member(*in, "entry"), member(*in, "patch"));
    if (one != reference_merge_one(member(*in, "entry"), member(*in, "patch"))) {
        fuzz::report_fault("merge_one differs from its rules: " + compact(one));
    }
    return 0;
}

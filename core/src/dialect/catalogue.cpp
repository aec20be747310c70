#include "dialect/catalogue.hpp"

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace quillet::dialect::catalogue {

namespace {

constexpr std::string_view kArchiveTable = "_deleted";

const Json& member(const Json& obj, const char* key) {
    static const Json kNull;
    if (!obj.is_object()) return kNull;
    auto it = obj.find(key);
    return it == obj.end() ? kNull : *it;
}

const Json& array_member(const Json& obj, const char* key) {
    static const Json kEmpty = Json::array();
    const Json& v = member(obj, key);
    return v.is_array() ? v : kEmpty;
}

const std::string* string_member(const Json& obj, const char* key) {
    const Json& v = member(obj, key);
    return v.is_string() ? &v.get_ref<const std::string&>() : nullptr;
}

std::string string_or_empty(const Json& obj, const char* key) {
    const std::string* s = string_member(obj, key);
    return s ? *s : std::string();
}

// Catalogues write flags as 0/1 integers; only an integer other than 0 sets one, so true, 1.0 or
// "1" do not. Unsigned values above the signed range are outside what a flag can be.
bool flag_set(const Json& obj, const char* key) {
    const Json& v = member(obj, key);
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        return u != 0 && u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    }
    if (v.is_number_integer()) return v.get<std::int64_t>() != 0;
    return false;
}

std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

bool ends_with(std::string_view s, std::string_view tail) { return s.ends_with(tail); }

bool has_any(std::string_view type, std::initializer_list<std::string_view> words) {
    for (std::string_view w : words) {
        if (type.find(w) != std::string_view::npos) return true;
    }
    return false;
}

// The first rule that matches decides; the name endings let a plain TEXT column declare that it
// holds JSON. Substring tests are deliberate: TINYINT(1) is a number, TIMESTAMPTZ a date.
std::string_view type_word(std::string_view column, std::string_view upper_type) {
    if (ends_with(column, "_object") || has_any(upper_type, {"JSON", "OBJECT"})) return "object";
    if (ends_with(column, "_list") || has_any(upper_type, {"ARRAY"})) return "array";
    if (has_any(upper_type, {"INT", "NUMERIC", "DECIMAL", "REAL", "FLOAT", "DOUBLE"})) {
        return "number";
    }
    if (has_any(upper_type, {"BOOL"})) return "boolean";
    if (has_any(upper_type, {"DATE", "TIME", "TIMESTAMP"})) return "date";
    return "string";
}

using RowsByTable = std::map<std::string, std::vector<const Json*>>;

// Rows grouped by the string under "table", each group in array order; grouping once keeps long
// catalogues linear-logarithmic instead of tables times columns.
RowsByTable by_table(const Json& rows) {
    RowsByTable out;
    for (const Json& row : rows) {
        if (const std::string* owner = string_member(row, "table")) out[*owner].push_back(&row);
    }
    return out;
}

const std::vector<const Json*>& rows_of(const RowsByTable& index, const std::string& table) {
    static const std::vector<const Json*> kNone;
    auto it = index.find(table);
    return it == index.end() ? kNone : it->second;
}

Json field_def(std::string_view type, bool required) {
    Json def = Json::object();
    def["type"] = type;
    def["required"] = required;
    return def;
}

Json fields_of(const std::vector<const Json*>& columns) {
    Json fields = Json::object();
    for (const Json* c : columns) {
        const Json& col = *c;
        // Every primary-key column is the document id, whatever its SQL type or name.
        if (flag_set(col, "pk")) {
            fields["_id"] = field_def("string", true);
            continue;
        }
        const std::string name = string_or_empty(col, "name");
        // The present-keys column of tables this system writes is its own bookkeeping: as a
        // declared field it would be written twice by every insert.
        if (name == "__present") continue;
        const std::string type = ascii_upper(string_or_empty(col, "type"));
        fields[name] = field_def(type_word(name, type), flag_set(col, "notnull"));
    }
    return fields;
}

Json relations_of(const std::vector<const Json*>& fks) {
    Json relations = Json::object();
    for (const Json* f : fks) {
        const Json& fk = *f;
        const std::string column = string_or_empty(fk, "column");
        const std::string ref_table = string_or_empty(fk, "refTable");
        if (column.empty() || ref_table.empty()) continue;
        // Tables named "__rev_…" are reverse-link bookkeeping, not models a relation may target.
        if (ref_table.starts_with("__rev_")) continue;
        const std::string* ref_column = string_member(fk, "refColumn");
        Json rel = Json::object();
        rel["model"] = ref_table;
        rel["type"] = "one";
        rel["localField"] = column;
        rel["foreignField"] = ref_column ? *ref_column : std::string("_id");
        relations[ref_table] = std::move(rel);
    }
    return relations;
}

}  // namespace

Json schema_def_from_rows(const Json& rows) {
    const Json& tables = array_member(rows, "tables");
    const RowsByTable columns = by_table(array_member(rows, "columns"));
    const RowsByTable fks = by_table(array_member(rows, "fks"));
    const std::string* ns = string_member(rows, "namespace");
    const bool with_namespace = ns && !ns->empty();

    // By table name: the output order, and a later table of the same name wins.
    std::map<std::string, Json> defs;
    for (const Json& table : tables) {
        const std::string name = string_or_empty(table, "name");
        if (name.empty()) continue;
        Json def = Json::object();
        def["name"] = name;
        def["collection"] = name;
        def["idPrefix"] = "";
        def["timestamps"] = false;
        def["fields"] = fields_of(rows_of(columns, name));
        def["relations"] = relations_of(rows_of(fks, name));
        if (with_namespace) def["namespace"] = *ns;
        defs[name] = std::move(def);
    }
    // Registering a model also registers its archive twin "<name>Deleted" over the table
    // "<name>_deleted", so a database written by this system holds both tables. The second is the
    // first one's twin, not a model of its own: as one it would claim the twin's table a second
    // time and fail to register. The map is in name order, so a base comes before its
    // "_deleted" table and "a_deleted_deleted" is a model again once "a_deleted" is a twin.
    std::map<std::string, std::string> twins;  // archive table → the twin's model name
    for (const auto& [name, def] : defs) {
        if (!name.ends_with(kArchiveTable)) continue;
        const std::string base = name.substr(0, name.size() - kArchiveTable.size());
        // A model whose name ends in "Deleted" is an archive itself and brings no twin.
        if (defs.contains(base) && !twins.contains(base) && !base.ends_with("Deleted")) {
            twins.emplace(name, base + "Deleted");
        }
    }
    Json out = Json::array();
    for (auto& [name, def] : defs) {
        if (twins.contains(name)) continue;
        // A foreign key into an archive table points at the twin model.
        for (auto& rel : def["relations"]) {
            auto twin = twins.find(rel["model"].get_ref<const std::string&>());
            if (twin != twins.end()) rel["model"] = twin->second;
        }
        out.push_back(std::move(def));
    }
    return out;
}

}  // namespace quillet::dialect::catalogue

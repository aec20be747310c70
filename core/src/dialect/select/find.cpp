#include "dialect/select/find.hpp"

#include <algorithm>

#include "dialect/column.hpp"
#include "dialect/filter/filter.hpp"
#include "dialect/select/own_only.hpp"
#include "dialect/select/select.hpp"

namespace quillet::dialect::select::find {

namespace {

// `_id` leads unless the projection turns it off with false or the integer 0 (a float 0.0 does
// not count, as it selects nothing elsewhere either).
bool id_excluded(const Json* projection) {
    if (!projection || !projection->is_object()) return false;
    auto it = projection->find("_id");
    if (it == projection->end()) return false;
    if (it->is_boolean()) return !it->get<bool>();
    return it->is_number_integer() && it->get<std::int64_t>() == 0;
}

std::string replace_points(std::string text) {
    std::replace(text.begin(), text.end(), '.', '_');
    return text;
}

std::vector<std::string> split_points(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        const auto dot = text.find('.', start);
        out.push_back(
            text.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) return out;
        start = dot + 1;
    }
}

}  // namespace

Result<std::vector<SqlStmt>> translate_find(Backend backend, const schema::Schema& schema,
                                            const Json& filter, const Json* projection,
                                            std::vector<std::string>& warnings,
                                            bool first_only) {
    std::size_t counter = 0;
    const filter::Ctx ctx{"t", col_fn(schema), counter, nullptr, &warnings, backend};
    auto where = ctx.root(filter);
    if (!where) return fail(where.error());

    // Members fetched on the caller's own documents only, as the planner's aggregations hold them:
    // the rest of the projection selects the other fields (`_id` alone when it names none).
    own_only::Gates gates;
    if (projection) {
        auto read = own_only::read_gates(*projection);
        if (!read) return fail(read.error());
        gates = std::move(*read);
    }
    std::vector<std::string> fields;
    if (gates.empty()) {
        fields = projection_fields(schema, projection);
    } else {
        Json rest = *projection;
        for (const auto& [key, user] : gates) rest.erase(key);
        rest["_id"] = 1;  // never empty: an empty projection would select every field
        fields = projection_fields(schema, &rest);
        if (id_excluded(projection)) std::erase(fields, std::string("_id"));
        for (const auto& [key, user] : gates) fields.push_back(key);
        std::sort(fields.begin(), fields.end());
    }
    if (!id_excluded(projection) &&
        std::find(fields.begin(), fields.end(), "_id") == fields.end()) {
        fields.insert(fields.begin(), "_id");
    }

    std::vector<std::string> items;
    RowShape shape;
    shape.present = "__present";
    AliasSet aliases;
    aliases.reserve("__present");
    // A column keeps its own name as row key unless that name is taken or too long.
    auto column_item = [&](const std::string& column, const std::string& field) {
        std::string alias = aliases.take(column);
        const bool gated = gates.contains(field);
        std::string item =
            own_only::gated_value(backend, gates, field, "t", "t." + backend.quote_ident(column));
        if (alias != column || gated) item += " AS " + backend.quote_ident(alias);
        items.push_back(std::move(item));
        return alias;
    };
    for (const std::string& f : fields) {
        // Computed columns have no column of their own: the host computes them afterwards.
        if (schema.compute(f)) continue;
        // The table holds `_id`, the declared fields and the creator stamp where it is written:
        // another name (a synchronous column's undeclared dependency, say) is missing in every
        // row, so the document leaves it out.
        if (reads_as_missing(schema, f)) continue;
        const ColumnRef ref = field_column_ref(schema, f);
        if (const auto* plain = ref.plain()) {
            RowCol col = RowCol::scalar(column_item(plain->column, f), {f});
            col.is_bool = field_is_bool(schema, f);
            shape.columns.push_back(std::move(col));
        } else if (const auto* whole = ref.json_column()) {
            RowCol col = RowCol::scalar(column_item(whole->column, f), {f});
            col.is_json = true;
            shape.columns.push_back(std::move(col));
        } else if (const auto* path = ref.json_path()) {
            if (auto refusal = backend.json_path_refusal(path->path)) return fail(*refusal);
            std::string alias = aliases.take(replace_points(f));
            // JSON text, so numbers and booleans come back as such.
            items.push_back(own_only::gated_value(backend, gates, f, "t",
                                                  backend.json_extract_json(
                                                      "t." + backend.quote_ident(path->column),
                                                      path->path)) +
                            " AS " + backend.quote_ident(alias));
            RowCol col = RowCol::scalar(std::move(alias), split_points(f));
            col.is_json = true;
            shape.columns.push_back(std::move(col));
        }
    }
    items.push_back(own_only::gated_present(backend, gates, "t", "t.__present") + " AS __present");

    std::string list;
    for (const std::string& item : items) {
        if (!list.empty()) list += ", ";
        list += item;
    }
    SqlStmt stmt;
    stmt.text = "SELECT " + list + " FROM " +
                backend.qualified_table(schema.ns, schema.collection) + " t" +
                (where->sql.empty() ? "" : " WHERE " + where->sql) + (first_only ? " LIMIT 1" : "");
    stmt.params = std::move(where->params);
    stmt.row_shape = std::move(shape);
    return one_stmt(std::move(stmt));
}

}  // namespace quillet::dialect::select::find

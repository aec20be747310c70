#include "dialect/write/insert.hpp"

#include <algorithm>

#include "dialect/write/write.hpp"

namespace quillet::dialect::write::insert {

namespace {

bool holds_non_null(const Json& doc, const std::string& key) {
    if (!doc.is_object()) return false;
    auto it = doc.find(key);
    return it != doc.end() && !it->is_null();
}

bool contains(const std::vector<std::string>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// The value a row binds for one column: its present list, or the document's value (null when the
// document lacks it or is not an object).
Json row_value(const schema::Schema& schema, const Json& doc, const std::string& col,
               const Json& present) {
    if (col == "__present") return present;
    if (!doc.is_object()) return nullptr;
    auto it = doc.find(col);
    return it == doc.end() ? Json() : bind_value(schema, col, *it);
}

}  // namespace

Json present_value(const schema::Schema& schema, const Json& doc) {
    std::vector<std::string> keys;
    if (doc.is_object())
        for (const auto& [k, v] : sorted_items(doc))
            if (recorded_key(schema, k)) keys.push_back(k);
    return Json(present_list(keys));
}

std::vector<std::string> writable_cols(const schema::Schema& schema, const Json& doc) {
    std::vector<std::string> cols;
    for (const auto& [name, def] : schema.fields)
        if (holds_non_null(doc, name)) cols.push_back(name);
    return cols;
}

std::vector<std::string> writable_cols_union(const schema::Schema& schema,
                                             const std::vector<Json>& docs) {
    std::vector<std::string> cols;
    for (const auto& [name, def] : schema.fields)
        if (std::any_of(docs.begin(), docs.end(),
                        [&](const Json& d) { return holds_non_null(d, name); }))
            cols.push_back(name);
    return cols;
}

std::string quote_join(Backend backend, const std::vector<std::string>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += backend.quote_ident(names[i]);
    }
    return out;
}

Result<SqlStmt> delete_by_ids(Backend backend, const schema::Schema& schema,
                              const std::vector<Json>& docs) {
    Json ids = Json::array();
    for (const Json& doc : docs)
        if (holds_non_null(doc, "_id")) ids.push_back(doc.at("_id"));
    Binder binder(backend);
    const std::string head = backend == Backend::MySql ? "DELETE t FROM " : "DELETE FROM ";
    std::string marks;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i) marks += ", ";
        marks += binder.bind(ids[i]);
    }
    SqlStmt stmt;
    stmt.text = head + tname(backend, schema) + " AS t WHERE t." + backend.quote_ident("_id") +
                " IN (" + marks + ")";
    stmt.params = binder.take();
    stmt.is_write = true;
    return stmt;
}

SqlStmt build_insert(Backend backend, const schema::Schema& schema, const Json& doc) {
    std::vector<std::string> cols = writable_cols(schema, doc);
    if (holds_non_null(doc, "_id") && !contains(cols, "_id")) cols.insert(cols.begin(), "_id");
    const Json present = present_value(schema, doc);
    const bool has_columns = !cols.empty();
    cols.emplace_back("__present");

    SqlStmt stmt;
    stmt.is_write = true;
    Binder binder(backend);
    const std::string table = tname(backend, schema);
    if (!has_columns) {
        stmt.text = "INSERT INTO " + table + " (__present) VALUES (" + binder.bind(present) + ")";
        stmt.params = binder.take();
        return stmt;
    }
    std::string placeholders;
    for (std::size_t i = 0; i < cols.size(); ++i) {
        if (i) placeholders += ", ";
        placeholders += binder.bind(row_value(schema, doc, cols[i], present));
    }
    stmt.text = "INSERT INTO " + table + " (" + quote_join(backend, cols) + ") VALUES (" +
                placeholders + ")";
    // A database-generated id must come back to the host; MySQL reports it out of band.
    if (!contains(cols, "_id") && backend != Backend::MySql && schema.id_is_autoincrement())
        stmt.text += " RETURNING " + backend.quote_ident("_id");
    stmt.params = binder.take();
    return stmt;
}

Result<SqlStmt> build_insert_many(Backend backend, const schema::Schema& schema,
                                  const std::vector<Json>& docs) {
    std::vector<std::string> cols = writable_cols_union(schema, docs);
    const bool any_id = std::any_of(docs.begin(), docs.end(),
                                    [](const Json& d) { return holds_non_null(d, "_id"); });
    if (any_id && !contains(cols, "_id")) cols.insert(cols.begin(), "_id");
    if (cols.empty()) return fail("insertMany 无标量可写字段");
    cols.emplace_back("__present");

    Binder binder(backend);
    std::string rows;
    for (std::size_t r = 0; r < docs.size(); ++r) {
        const Json present = present_value(schema, docs[r]);
        if (r) rows += ", ";
        rows += "(";
        for (std::size_t i = 0; i < cols.size(); ++i) {
            if (i) rows += ", ";
            rows += binder.bind(row_value(schema, docs[r], cols[i], present));
        }
        rows += ")";
    }
    SqlStmt stmt;
    stmt.text = "INSERT INTO " + tname(backend, schema) + " (" + quote_join(backend, cols) +
                ") VALUES " + rows;
    stmt.params = binder.take();
    stmt.is_write = true;
    return stmt;
}

}  // namespace quillet::dialect::write::insert

/*
 * Turns documents into parameterised INSERT statements, and into the DELETE that clears their ids
 * first. One sorted walk of a document, recorded_keys, feeds both the column choice and the
 * present list, so a key holding null is still listed even where it brings no column. Values are
 * bound in the order their placeholders are written, and the binder's parameters are taken once
 * the text has its last placeholder. A value that column_value refuses fails the whole statement.
 */
#include "dialect/write/insert.hpp"

#include <algorithm>
#include <string_view>

#include "dialect/column.hpp"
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

// One key of a document that the present list records ("_id" or a declared field), with its
// value and its field (none for an undeclared "_id").
struct Recorded {
    // Key and value point into the document walked, so a Recorded is usable only while that
    // document lives unchanged.
    const std::string* key;
    const Json* value;
    const schema::FieldDef* field;
};

// The recorded keys of a document, in byte-wise order.
std::vector<Recorded> recorded_keys(const schema::Schema& schema, const Json& doc) {
    std::vector<Recorded> out;
    if (!doc.is_object()) return out;
    out.reserve(doc.size());
    FieldCursor fields(schema);
    for (const auto& [key, value] : sorted_items(doc)) {
        const schema::FieldDef* field = fields.at(key);
        // Any other undeclared key is dropped here, from the columns and the present list alike.
        // With only "a" declared, {"_id": 1, "a": null, "z": 2} records "_id" and "a".
        if (field || key == "_id") out.push_back({&key, &value, field});
    }
    return out;
}

Json present_of(const std::vector<Recorded>& keys) {
    std::vector<std::string> names;
    names.reserve(keys.size());
    for (const Recorded& r : keys) names.push_back(*r.key);
    return Json(present_list(names));
}

}  // namespace

Json present_value(const schema::Schema& schema, const Json& doc) {
    return present_of(recorded_keys(schema, doc));
}

// An undeclared "_id" is left out even when it holds a value, having no field.
std::vector<std::string> writable_cols(const schema::Schema& schema, const Json& doc) {
    std::vector<std::string> cols;
    for (const Recorded& r : recorded_keys(schema, doc))
        if (r.field && !r.value->is_null()) cols.push_back(*r.key);
    return cols;
}

std::vector<std::string> writable_cols_union(const schema::Schema& schema,
                                             const std::vector<Json>& docs) {
    // The documents' own keys are walked, not every declared field once per document: a wide
    // schema times many documents would be the cost otherwise. Sorted, as the field map is.
    std::vector<std::string_view> held;
    // The views borrow the documents' own keys; strings are made only for the names that survive
    // the merge.
    for (const Json& doc : docs)
        for (const Recorded& r : recorded_keys(schema, doc))
            if (r.field && !r.value->is_null()) held.push_back(*r.key);
    // Sorting comes first because std::unique drops only neighbouring repeats: {"a": 1, "b": 2}
    // and {"a": 3} give a, b, a, then a, a, b, then a, b.
    std::sort(held.begin(), held.end());
    held.erase(std::unique(held.begin(), held.end()), held.end());
    return {held.begin(), held.end()};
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
    // A missing or null id adds no placeholder: in SQL, comparing with NULL matches no row.
    for (const Json& doc : docs)
        if (holds_non_null(doc, "_id")) ids.push_back(doc.at("_id"));
    Binder binder(backend);
    const std::string head(backend.delete_with_alias());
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

Result<SqlStmt> build_insert(Backend backend, const schema::Schema& schema, const Json& doc) {
    const std::vector<Recorded> keys = recorded_keys(schema, doc);
    std::vector<std::string> cols;
    std::vector<Json> values;
    // `cols` and `values` grow in step, since position alone ties a value to its column.
    for (const Recorded& r : keys) {
        // A null brings no column here, but `keys` still holds it, and that is how the present
        // list tells a stored null from a missing key.
        if (!r.field || r.value->is_null()) continue;
        auto value = column_value(schema, r.field, *r.key, *r.value);
        if (!value) return fail(std::move(value.error()));
        cols.push_back(*r.key);
        values.push_back(std::move(*value));
    }
    // Reached for an "_id" the schema does not declare, which the loop skipped for want of a
    // field. It goes to the front of both vectors, keeping them aligned.
    if (holds_non_null(doc, "_id") && !contains(cols, "_id")) {
        auto id = column_value(schema, schema.field("_id"), "_id", doc.at("_id"));
        if (!id) return fail(std::move(id.error()));
        cols.insert(cols.begin(), "_id");
        values.insert(values.begin(), std::move(*id));
    }
    const Json present = present_of(keys);
    // Must be read before "__present" joins the list, after which `cols` is never empty.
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
    // Last, to match the place "__present" took in `cols`.
    values.push_back(present);
    std::string placeholders;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) placeholders += ", ";
        placeholders += binder.bind(std::move(values[i]));
    }
    stmt.text = "INSERT INTO " + table + " (" + quote_join(backend, cols) + ") VALUES (" +
                placeholders + ")";
    // A database-generated id must come back to the host; MySQL reports it out of band.
    if (!contains(cols, "_id") && backend.returns_rows() && schema.id_is_autoincrement())
        stmt.text += " RETURNING " + backend.quote_ident("_id");
    stmt.params = binder.take();
    return stmt;
}

// Every row carries the same columns, so a document fills those it lacks with null. With "_id"
// undeclared, {"_id": 7, "a": 1} and {"_id": 8, "b": 2} give the columns _id, a, b, __present and
// the rows (7, 1, null, list) and (8, null, 2, list), eight parameters bound row by row.
Result<SqlStmt> build_insert_many(Backend backend, const schema::Schema& schema,
                                  const std::vector<Json>& docs) {
    std::vector<std::string> cols = writable_cols_union(schema, docs);
    const bool any_id = std::any_of(docs.begin(), docs.end(),
                                    [](const Json& d) { return holds_non_null(d, "_id"); });
    // One document with an id is enough to add the column for all rows. A declared "_id" is
    // already in the union, in its sorted place.
    if (any_id && !contains(cols, "_id")) cols.insert(cols.begin(), "_id");
    // Tested before "__present" is added, which would hide the empty case.
    if (cols.empty()) return fail("insertMany 无标量可写字段");
    cols.emplace_back("__present");

    Binder binder(backend);
    const schema::FieldDef* id_field = schema.field("_id");
    std::string rows;
    for (std::size_t r = 0; r < docs.size(); ++r) {
        const Json& doc = docs[r];
        const std::vector<Recorded> keys = recorded_keys(schema, doc);
        if (r) rows += ", ";
        rows += "(";
        // The columns but "_id" follow the field map's order, as the recorded keys do: one walk
        // finds each column's value, null where the document lacks it.
        std::size_t at = 0;
        // `at` never moves back, which needs the columns other than "_id" and "__present" in
        // ascending order. An undeclared "_id" stands first in `cols` but in byte order among the
        // keys; its branch leaves `at` alone, and the walk steps over it later. With the keys A,
        // _id, b and the columns _id, A, b, column A matches at 0 and b skips to 2.
        for (std::size_t i = 0; i < cols.size(); ++i) {
            const std::string& col = cols[i];
            Json value;
            if (col == "__present") {
                value = present_of(keys);
            } else if (col == "_id") {
                if (auto it = doc.find("_id"); doc.is_object() && it != doc.end()) {
                    auto id = column_value(schema, id_field, col, *it);
                    if (!id) return fail(std::move(id.error()));
                    value = std::move(*id);
                }
            } else {
                while (at < keys.size() && *keys[at].key < col) ++at;
                // On a match `at` stays put; the next, greater column moves it on. A key holding
                // null matches too, so unlike in build_insert its null goes through column_value.
                if (at < keys.size() && *keys[at].key == col) {
                    auto bound = column_value(schema, keys[at].field, col, *keys[at].value);
                    if (!bound) return fail(std::move(bound.error()));
                    value = std::move(*bound);
                }
            }
            if (i) rows += ", ";
            // A value left untouched above is a null Json and still takes a placeholder, so each
            // row has as many as there are columns.
            rows += binder.bind(std::move(value));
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

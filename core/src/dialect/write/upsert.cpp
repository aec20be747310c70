#include "dialect/write/upsert.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "dialect/column.hpp"
#include "dialect/write/insert.hpp"
#include "dialect/write/update.hpp"
#include "dialect/write/write.hpp"

namespace quillet::dialect::write::upsert {

namespace {

// The object under `key`, or none.
const Json* object_at(const Json& obj, const char* key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it != obj.end() && it->is_object() ? &*it : nullptr;
}

// The object the unique-key conditions are read from: the first branch of a non-empty "$or" (the
// planner lists the `_id` or unique-index alternatives there), else the filter itself.
Json condition_source(const Json& filter) {
    auto o = filter.find("$or");
    if (o != filter.end() && o->is_array() && !o->empty())
        return o->front().is_object() ? o->front() : Json::object();
    return filter;
}

}  // namespace

Result<std::vector<SqlStmt>> translate_upsert(Backend backend, const schema::Schema& schema,
                                              const Json& filter, const Json& update) {
    if (!filter.is_object()) return fail("upsert 需要条件对象");

    std::vector<std::pair<std::string, Json>> conditions;
    const Json source = condition_source(filter);
    for (const auto& [key, value] : source.items()) {
        if (!key.empty() && key[0] == '$') continue;
        if (key == kPresentColumn) return fail(reserved_present_key());
        auto column = scalar_column(schema, key);
        if (!column) continue;
        if (value.is_object()) return fail("upsert 条件 " + key + " 需为等值（唯一键）条件");
        conditions.emplace_back(std::move(*column), value);
    }
    if (conditions.empty()) return fail("upsert 需要唯一键条件（_id 或 unique 索引字段）");

    std::vector<std::string> cols;
    std::vector<Json> values;
    auto has = [&](const std::string& c) {
        return std::find(cols.begin(), cols.end(), c) != cols.end();
    };
    for (const auto& [c, v] : conditions) {
        if (has(c)) continue;
        cols.push_back(c);
        values.push_back(v);
    }
    for (const char* op : {"$setOnInsert", "$set"}) {
        const Json* data = object_at(update, op);
        if (!data) continue;
        for (const auto& [field, value] : data->items()) {
            if (field.find('.') != std::string::npos || value.is_null()) continue;
            if (field == kPresentColumn) return fail(reserved_present_key());
            if (has(field)) continue;
            cols.push_back(field);
            values.push_back(bind_value(schema, field, value));
        }
    }
    std::vector<std::string> recorded;
    for (const auto& c : cols)
        if (recorded_key(schema, c)) recorded.push_back(c);
    std::sort(recorded.begin(), recorded.end());
    cols.emplace_back("__present");
    values.emplace_back(present_list(recorded));

    Binder binder(backend);
    std::string placeholders;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) placeholders += ", ";
        placeholders += binder.bind(std::move(values[i]));
    }

    // Only "$set" is written on conflict: "$setOnInsert" belongs to the new row alone.
    const std::string table = tname(backend, schema);
    Json set_only = Json::object();
    if (update.is_object())
        if (auto it = update.find("$set"); it != update.end()) set_only["$set"] = *it;
    if (!set_only.contains("$set")) set_only["$set"] = nullptr;
    // PostgreSQL reads the existing row's list through the table name; MySQL and SQLite read it
    // unqualified in their conflict update.
    std::optional<std::string_view> alias;
    if (backend == Backend::Postgres) alias = table;
    auto sets = update::build_assignments(binder, schema, set_only, alias);
    if (!sets) return fail(std::move(sets.error()));
    if (sets->empty()) return fail("upsert 无冲突更新字段");
    std::string assignments;
    for (std::size_t i = 0; i < sets->size(); ++i) {
        if (i) assignments += ", ";
        assignments += (*sets)[i];
    }

    const std::string insert_text = "INSERT INTO " + table + " (" +
                                    insert::quote_join(backend, cols) + ") VALUES (" +
                                    placeholders + ")";
    const auto returned = returning_cols(schema);
    std::vector<SqlStmt> out;
    if (backend != Backend::MySql) {
        std::vector<std::string> target;
        for (const auto& [c, v] : conditions) target.push_back(c);
        std::string text = insert_text + " ON CONFLICT (" + insert::quote_join(backend, target) +
                           ") DO UPDATE SET " + assignments;
        out.push_back(update::write_with_returning(backend, schema, std::move(text), returned,
                                                   binder.take()));
        return out;
    }
    auto back = update::read_back(backend, schema, filter, returned);
    if (!back) return fail(std::move(back.error()));
    SqlStmt write;
    write.text = insert_text + " ON DUPLICATE KEY UPDATE " + assignments;
    write.params = binder.take();
    write.is_write = true;
    out.push_back(std::move(write));
    out.push_back(std::move(*back));
    return out;
}

}  // namespace quillet::dialect::write::upsert

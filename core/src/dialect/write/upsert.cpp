#include "dialect/write/upsert.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "dialect/column.hpp"
#include "dialect/write/insert.hpp"
#include "dialect/write/update.hpp"
#include "dialect/write/write.hpp"

namespace quillet::dialect::write::upsert {

namespace {

constexpr const char* kUpsertNeedsId =
    "upsert 的新文档没有 _id：SQL 表不会为它生成（请在条件或数据中给出 _id、为模型设置 idPrefix "
    "由 plan_upsert 的 new_id 生成，或声明自增 _id）";

// The object under `key`, or none.
const Json* object_at(const Json& obj, const char* key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it != obj.end() && it->is_object() ? &*it : nullptr;
}

// The object the unique-key conditions are read from: the first branch of a non-empty "$or" (the
// planner lists the `_id` or unique-index alternatives there), else the filter itself. The
// branches of a top-level "$and" join it: every row the filter names meets them; an "$or" among
// them (the planner's alternatives beside an owner condition) gives its first branch.
Json condition_source(const Json& filter) {
    auto o = filter.find("$or");
    if (o != filter.end() && o->is_array() && !o->empty())
        return o->front().is_object() ? o->front() : Json::object();
    Json source = Json::object();
    Json first_branch = Json::object();
    std::vector<const Json*> pending{&filter};
    while (!pending.empty()) {
        const Json* next = pending.back();
        pending.pop_back();
        for (const auto& [key, value] : sorted_items(*next)) {
            if (key == "$and" && value.is_array()) {
                // Pushed last to first, so the branches are read in their order.
                for (auto it = value.rbegin(); it != value.rend(); ++it)
                    if (it->is_object()) pending.push_back(&*it);
            } else if (key == "$or" && value.is_array() && !value.empty() &&
                       value.front().is_object() && first_branch.empty()) {
                first_branch = value.front();
            } else if (!source.contains(key)) {
                source[key] = value;
            }
        }
    }
    for (const auto& [key, value] : sorted_items(first_branch))
        if (!source.contains(key)) source[key] = value;
    return source;
}

// The value a filter entry gives the new row: a plain value, or the operand of `$eq`.
const Json* equality_value(const Json& value) {
    if (!value.is_object() || value.empty() || !value.begin().key().starts_with('$'))
        return &value;
    auto eq = value.find("$eq");
    return eq != value.end() ? &*eq : nullptr;
}

// A field the filter gives two different values, where either the insert or MongoDB reads them:
// the top level, the branches of "$and", and the first branch of an "$or". MongoDB refuses to
// choose one for the new document; the insert would take whichever it met first.
std::optional<std::string> conflicting_equality(const Json& filter) {
    std::map<std::string, Json, std::less<>> seen;
    std::vector<const Json*> pending{&filter};
    // A walk of the filter's own tree, each part once: no depth makes it recurse.
    while (!pending.empty()) {
        const Json* next = pending.back();
        pending.pop_back();
        if (!next->is_object()) continue;
        for (const auto& [key, value] : sorted_items(*next)) {
            if (key == "$and" && value.is_array()) {
                for (const Json& member : value) pending.push_back(&member);
            } else if (key == "$or" && value.is_array() && !value.empty()) {
                pending.push_back(&value.front());
            } else if (!key.empty() && key[0] != '$') {
                const Json* given = equality_value(value);
                if (!given) continue;
                auto [it, fresh] = seen.emplace(key, *given);
                if (!fresh && it->second != *given) return key;
            }
        }
    }
    return std::nullopt;
}

std::string key_rewritten(std::string_view field) {
    return "upsert 不能改写用于定位行的唯一键字段 " + std::string(field) +
           "（插入与冲突更新会按不同的值定位行），拒绝翻译";
}

std::string mysql_filter_beyond_key() {
    return "MySQL 的 upsert 条件只能是一个唯一键（_id 或 unique 索引的全部字段）的等值条件："
           "ON DUPLICATE KEY 无法按其余条件判断行，拒绝翻译";
}

std::string insert_conflict(std::string_view field) {
    return "upsert 插入的文档对字段 \"" + std::string(field) +
           "\" 的写入相互冲突（$setOnInsert/$set/$inc 中只能出现一次）：拒绝生成重复列";
}

// The conflict target: "_id" when the conditions name it, else the first unique index whose
// fields they all name, else (outside MySQL, where the server checks the target) every condition.
std::vector<std::string> conflict_key(const schema::Schema& schema,
                                      const std::vector<std::pair<std::string, Json>>& conditions,
                                      bool declared_only) {
    auto named = [&](const std::string& c) {
        return std::any_of(conditions.begin(), conditions.end(),
                           [&](const auto& p) { return p.first == c; });
    };
    if (named("_id")) return {"_id"};
    for (const auto& key : unique_keys(schema))
        if (std::all_of(key.begin(), key.end(), named)) return key;
    if (declared_only) return {};
    std::vector<std::string> all;
    for (const auto& [c, v] : conditions) all.push_back(c);
    return all;
}

// The branch's field names, sorted, when it is an object of plain equalities; else nothing.
std::vector<std::string> branch_key(const Json& branch) {
    std::vector<std::string> out;
    if (!branch.is_object()) return out;
    for (const auto& [k, v] : sorted_items(branch)) {
        if (k.empty() || k[0] == '$' || v.is_object() || v.is_array() || v.is_null()) return {};
        out.push_back(k);
    }
    return out;
}

// The branches of a filter that is only an "$or" of unique-key equalities ("_id" or all fields of
// one unique index each).
std::optional<std::vector<Json>> key_alternatives(const schema::Schema& schema,
                                                  const Json& filter) {
    auto o = filter.find("$or");
    if (filter.size() != 1 || o == filter.end() || !o->is_array() || o->empty())
        return std::nullopt;
    const auto unique = unique_keys(schema);
    for (const Json& branch : *o) {
        const auto names = branch_key(branch);
        const bool is_unique =
            names == std::vector<std::string>{"_id"} ||
            (!names.empty() && std::find(unique.begin(), unique.end(), names) != unique.end());
        if (!is_unique) return std::nullopt;
    }
    return o->get<std::vector<Json>>();
}

// True when the filter is exactly the equality of the key's fields (nothing else to test).
bool filter_is_key(const Json& filter, const std::vector<std::string>& key) {
    if (filter.size() != key.size()) return false;
    for (const auto& k : key) {
        auto it = filter.find(k);
        if (it == filter.end() || it->is_object() || it->is_array()) return false;
    }
    return true;
}

// The inserted document's columns: the conditions the update leaves alone, then `$setOnInsert`,
// `$set` and `$inc` (dotted names of an object field merged into that field's object).
struct InsertRow {
    std::vector<std::string> cols;
    std::vector<Json> values;
    std::vector<std::string> null_keys;   // written as null: absent columns, present keys
    std::map<std::string, Json> objects;  // dotted writes per object field

    // The names in `cols` and `null_keys`: a wide upsert asks for each name once per field.
    std::set<std::string, std::less<>> whole;

    bool has(const std::string& c) const { return whole.contains(c) || objects.contains(c); }
};

Status add_field(InsertRow& row, const schema::Schema& schema, const std::string& field,
                 const Json& value, bool from_condition) {
    const std::size_t dot = field.find('.');
    if (dot != std::string::npos) {
        const std::string head = field.substr(0, dot);
        if (row.whole.contains(head)) return fail(insert_conflict(field));
        Json& object = row.objects[head];
        if (!object.is_object()) object = Json::object();
        const std::string key = field.substr(dot + 1);
        if (object.contains(key)) return fail(insert_conflict(field));
        object[key] = value;
        return {};
    }
    if (row.has(field)) {
        if (from_condition) return {};
        return fail(insert_conflict(field));
    }
    row.whole.insert(field);
    if (value.is_null()) {
        row.null_keys.push_back(field);
        return {};
    }
    row.cols.push_back(field);
    row.values.push_back(bind_value(schema, field, value));
    return {};
}

using Key = std::vector<std::string>;

// The rows that stop an upsert when no row matches its filter: those holding the new row's values
// of one of `keys` (with `every_key`: of every unique key, `_id` included, the new row carries
// whole). MongoDB would insert the new row there and refuse it as a duplicate key; the conflict
// update instead writes nothing. None when no key is to be checked.
Result<std::optional<SqlStmt>> stopping_rows(Backend backend, const schema::Schema& schema,
                                             const Json& filter,
                                             const std::vector<std::string>& cols,
                                             const std::vector<Json>& values,
                                             const std::string& table, std::vector<Key> keys,
                                             bool every_key) {
    if (every_key) {
        keys = unique_keys(schema);
        keys.insert(keys.begin(), Key{"_id"});
    }
    Binder binder(backend);
    std::vector<std::string> any;
    for (const Key& key : keys) {
        // A key the new row does not carry whole cannot collide: it is left out, and nothing of
        // it may be bound, or every later placeholder would take its neighbour's value.
        std::vector<const Json*> carried;
        for (const std::string& c : key) {
            auto it = std::find(cols.begin(), cols.end(), c);
            // The insert values were bound first, in column order.
            const auto at = static_cast<std::size_t>(it - cols.begin());
            if (it == cols.end() || at >= values.size() || values[at].is_null()) break;
            carried.push_back(&values[at]);
        }
        if (carried.size() != key.size()) continue;
        std::vector<std::string> same;
        for (std::size_t i = 0; i < key.size(); ++i)
            same.push_back("t." + backend.quote_ident(key[i]) + " = " + binder.bind(*carried[i]));
        any.push_back("(" + join_texts(same, " AND ") + ")");
    }
    if (any.empty()) return std::optional<SqlStmt>();
    std::size_t counter = binder.size();
    const filter::Ctx ctx{"u", col_map(schema), counter, nullptr, nullptr, backend};
    auto clause = ctx.root(filter);
    if (!clause) return fail(std::move(clause.error()));
    SqlStmt stmt;
    stmt.text = "SELECT t." + backend.quote_ident("_id") + " FROM " + table + " t WHERE (" +
                join_texts(any, " OR ") + ") AND NOT EXISTS (SELECT 1 FROM " + table + " u";
    if (!clause->empty()) {
        stmt.text += " WHERE " + clause->sql;
        binder.append(std::move(clause->params));
    }
    stmt.text += ")";
    stmt.params = binder.take();
    stmt.row_shape = RowShape{};
    stmt.row_shape->max_rows = 0;
    return std::optional<SqlStmt>(std::move(stmt));
}

}  // namespace

Result<std::vector<SqlStmt>> translate_upsert(Backend backend, const schema::Schema& schema,
                                              const Json& filter, const Json& update, bool before) {
    if (!filter.is_object()) return fail("upsert 需要条件对象");
    if (auto field = conflicting_equality(filter)) {
        return fail("upsert 条件给字段 \"" + *field +
                    "\" 两个不同的等值：新文档无法同时取两者（MongoDB 拒绝该 upsert），拒绝翻译");
    }
    const bool mysql = backend == Backend::MySql;

    std::vector<std::pair<std::string, Json>> conditions;
    const Json source = condition_source(filter);
    for (const auto& [key, value] : sorted_items(source)) {
        if (!key.empty() && key[0] == '$') continue;
        if (key == kPresentColumn) return fail(reserved_present_key());
        auto column = scalar_column(schema, key);
        if (!column || key.find('.') != std::string::npos) continue;
        if (value.is_object()) return fail("upsert 条件 " + key + " 需为等值（唯一键）条件");
        conditions.emplace_back(std::move(*column), value);
    }
    if (conditions.empty()) return fail("upsert 需要唯一键条件（_id 或 unique 索引字段）");
    const std::vector<std::string> key = conflict_key(schema, conditions, mysql);
    if (key.empty()) return fail(mysql_filter_beyond_key());
    // A row the conflict names but the rest of the filter does not is left alone: the update is
    // guarded by the whole filter.
    bool guarded = !filter_is_key(filter, key);
    // MySQL: an "$or" whose every branch is the equality of one unique key is what ON DUPLICATE
    // KEY decides by itself, provided the new row carries every branch's values (checked below).
    const auto alternatives = mysql && guarded ? key_alternatives(schema, filter) : std::nullopt;
    if (mysql && guarded && !alternatives) return fail(mysql_filter_beyond_key());
    if (alternatives) guarded = false;
    // The values of the fields that locate the row.
    std::vector<std::pair<std::string, Json>> locating;
    if (alternatives) {
        for (const Json& branch : *alternatives)
            for (const auto& [k, v] : sorted_items(branch)) locating.emplace_back(k, v);
    } else {
        for (const auto& [c, v] : conditions)
            if (std::find(key.begin(), key.end(), c) != key.end()) locating.emplace_back(c, v);
    }

    // The key's fields keep their values: the insert and the conflict look for the same row.
    // A new row whose key differs from the filter's would be located by another value.
    for (const char* op : {"$setOnInsert", "$set", "$inc", "$unset"}) {
        const Json* data = object_at(update, op);
        if (!data) continue;
        const bool assigns =
            std::string_view(op) == "$set" || std::string_view(op) == "$setOnInsert";
        for (const auto& [field, value] : sorted_items(*data)) {
            const std::string head = field.substr(0, field.find('.'));
            for (const auto& [k, v] : locating)
                if (k == head && (!assigns || field != head || v != value))
                    return fail(key_rewritten(head));
        }
    }

    // The new document starts from the filter's equalities; the update's operators apply on
    // top, so a field that `$setOnInsert`/`$set` assign or `$unset` removes drops its condition.
    const auto overridden = [&](const std::string& c) {
        for (const char* op : {"$setOnInsert", "$set", "$unset"})
            if (const Json* data = object_at(update, op); data && data->contains(c)) return true;
        return false;
    };
    InsertRow row;
    for (const auto& [c, v] : conditions) {
        if (overridden(c)) continue;
        if (auto st = add_field(row, schema, c, v, true); !st) return fail(std::move(st.error()));
    }
    for (const char* op : {"$setOnInsert", "$set", "$inc"}) {
        const Json* data = object_at(update, op);
        if (!data) continue;
        for (const auto& [field, value] : sorted_items(*data)) {
            if (field == kPresentColumn) return fail(reserved_present_key());
            if (std::string_view(op) == "$inc") {
                if (field.find('.') != std::string::npos || field_is_json(schema, field))
                    continue;  // refused with its message by the conflict update below
                if (!value.is_number()) continue;
            } else if (auto refusal = update::dotted_refusal(schema, field)) {
                return fail(std::move(*refusal));
            }
            if (auto st = add_field(row, schema, field, value, false); !st)
                return fail(std::move(st.error()));
        }
    }
    for (auto& [field, object] : row.objects) {
        row.cols.push_back(field);
        row.values.push_back(bind_value(schema, field, object));
    }
    std::vector<std::string> recorded;
    for (const auto& c : row.cols)
        if (recorded_key(schema, c)) recorded.push_back(c);
    for (const auto& c : row.null_keys)
        if (recorded_key(schema, c)) recorded.push_back(c);
    std::sort(recorded.begin(), recorded.end());
    row.cols.emplace_back("__present");
    row.values.emplace_back(present_list(recorded));

    Binder binder(backend);
    std::string placeholders;
    for (std::size_t i = 0; i < row.values.size(); ++i) {
        if (i) placeholders += ", ";
        placeholders += binder.bind(std::move(row.values[i]));
    }

    // MySQL fires the update on whichever unique key collides: on another key than the upsert's
    // (the primary key of a row keyed by a unique index, another unique index) the colliding
    // row is left as it is, and the read-back finds no document. An "$or" of keys is checked
    // below instead.
    bool other_key = key != std::vector<std::string>{"_id"} &&
                     std::find(row.cols.begin(), row.cols.end(), "_id") != row.cols.end();
    for (const auto& other : unique_keys(schema)) other_key = other_key || other != key;
    const bool guard = mysql && other_key && !alternatives;

    // "$setOnInsert" belongs to the new row alone; "$set", "$inc" and "$unset" update the
    // existing one.
    const std::string table = tname(backend, schema);
    Json existing = Json::object();
    if (update.is_object())
        for (const auto& [op, operand] : sorted_items(update))
            if (op != "$setOnInsert") existing[op] = operand;
    // The guard compares the key's columns with the new row's. Where the row is the key's, a
    // "$set" of a key field writes the value the column holds (any other value was refused
    // above), so the column keeps its own value, assigned after every guard: assigned before
    // one, a long text column changes what the guard reads through VALUES() on MariaDB (after
    // `email` = IF(…, ?, `email`), VALUES(`email`) gives the existing row's email).
    std::vector<std::string> kept;
    if (Json* set = existing.contains("$set") ? &existing["$set"] : nullptr;
        guard && set && set->is_object()) {
        for (const auto& k : key)
            if (set->erase(k)) kept.push_back(k);
    }
    if (existing.empty()) existing["$set"] = nullptr;
    // PostgreSQL reads the existing row through the table name; MySQL and SQLite read it
    // unqualified in their conflict update.
    std::optional<std::string_view> alias;
    if (backend == Backend::Postgres) alias = table;
    auto sets = update::build_assignment_pairs(binder, schema, existing, alias);
    if (!sets) return fail(std::move(sets.error()));
    if (sets->empty() && kept.empty()) return fail("upsert 无冲突更新字段");

    std::string guard_mysql;
    if (alternatives) {
        // Every branch's values are in the new row, and no other unique key can collide.
        const auto carried = [&](const std::string& c, const Json* value) {
            auto it = std::find(row.cols.begin(), row.cols.end(), c);
            if (it == row.cols.end()) return false;
            // The insert values were bound first, in column order.
            const auto at = static_cast<std::size_t>(it - row.cols.begin());
            return !value || binder.params()[at] == *value;
        };
        for (const auto& [k, v] : locating)
            if (!carried(k, &v)) return fail(mysql_filter_beyond_key());
        std::vector<std::vector<std::string>> keys = unique_keys(schema);
        keys.push_back({"_id"});
        for (const auto& other : keys) {
            const bool among = std::any_of(alternatives->begin(), alternatives->end(),
                                           [&](const Json& b) { return branch_key(b) == other; });
            const bool full = std::all_of(other.begin(), other.end(), [&](const std::string& c) {
                return carried(c, nullptr);
            });
            if (full && !among) return fail(mysql_filter_beyond_key());
        }
    }
    if (guard) {
        std::vector<std::string> same;
        for (const auto& k : key) {
            const std::string q = backend.quote_ident(k);
            same.push_back(q + " <=> VALUES(" + q + ")");
        }
        guard_mysql = join_texts(same, " AND ");
    }
    std::string assignments;
    for (std::size_t i = 0; i < sets->size(); ++i) {
        if (i) assignments += ", ";
        const auto& [col, expr] = (*sets)[i];
        assignments +=
            col + " = " +
            (guard_mysql.empty() ? expr : "IF(" + guard_mysql + ", " + expr + ", " + col + ")");
    }
    for (const auto& k : kept) {
        if (!assignments.empty()) assignments += ", ";
        assignments += backend.quote_ident(k) + " = " + backend.quote_ident(k);
    }

    std::string text = "INSERT INTO " + table + " (" + insert::quote_join(backend, row.cols) +
                       ") VALUES (" + placeholders + ")";
    if (mysql) {
        text += " ON DUPLICATE KEY UPDATE " + assignments;
    } else {
        text +=
            " ON CONFLICT (" + insert::quote_join(backend, key) + ") DO UPDATE SET " + assignments;
        if (guarded) {
            std::size_t counter = binder.size();
            const filter::Ctx ctx{table, col_map(schema), counter, nullptr, nullptr, backend};
            auto clause = ctx.root(filter);
            if (!clause) return fail(std::move(clause.error()));
            if (!clause->empty()) {
                text += " WHERE " + clause->sql;
                binder.append(std::move(clause->params));
            }
        }
    }

    // MongoDB makes an id for a new document that neither the filter nor the update gives one; a
    // table has no such default (SQLite would even keep a NULL key), so only an id the database
    // assigns itself may be missing.
    if (!schema.id_is_autoincrement() &&
        std::find(row.cols.begin(), row.cols.end(), "_id") == row.cols.end()) {
        return fail(kUpsertNeedsId);
    }
    const auto returned = returning_cols(schema);
    std::vector<SqlStmt> out;
    if (before) {
        // Asked for the document before, the statements return no row of the write itself: a
        // check first finds the row that would stop it, and its restoration fails on one.
        auto check =
            stopping_rows(backend, schema, filter, row.cols, binder.params(), table,
                          !mysql && guarded ? std::vector<Key>{key} : std::vector<Key>{}, guard);
        if (!check) return fail(std::move(check.error()));
        if (*check) out.push_back(std::move(**check));
        // The row as it was, if one matched; none when the upsert inserts.
        auto old_row = update::first_match(backend, schema, filter, "", returned);
        if (!old_row) return fail(std::move(old_row.error()));
        out.push_back(std::move(*old_row));
    }
    // An upsert that writes returns its document. A guarded conflict update that the rest of the
    // filter stops, or on MySQL a new row meeting another unique key's row, writes nothing and
    // returns none: the shape asks for one row, so the host's restoration reports the failure.
    if (!mysql && !before) {
        out.push_back(update::write_with_returning(backend, schema, std::move(text), returned,
                                                   binder.take()));
        out.back().row_shape->min_rows = 1;
        return out;
    }
    SqlStmt write;
    write.text = std::move(text);
    write.params = binder.take();
    write.is_write = true;
    out.push_back(std::move(write));
    if (before) return out;
    auto back = update::read_back(backend, schema, filter, returned);
    if (!back) return fail(std::move(back.error()));
    out.push_back(std::move(*back));
    out.back().row_shape->min_rows = 1;
    return out;
}

}  // namespace quillet::dialect::write::upsert

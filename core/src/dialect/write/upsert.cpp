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

bool has_operator(const Json& value) {
    if (!value.is_object()) return false;
    for (const auto& [name, v] : value.items())
        if (name.starts_with('$')) return true;
    return false;
}

// The values a field condition gives the new document, as the document database reads a filter
// for it: a plain value (an array, an embedded document and null included), the operand of
// "$eq", and the one member of an "$in" or "$all" of one member. Other operators give none.
void equality_values(const Json& value, std::vector<const Json*>& out) {
    if (!has_operator(value)) {
        if (!value.is_object() || !value.empty()) out.push_back(&value);
        return;
    }
    for (const auto& [op, operand] : sorted_items(value)) {
        if (op == "$eq") {
            out.push_back(&operand);
        } else if ((op == "$in" || op == "$all") && operand.is_array() && operand.size() == 1 &&
                   !has_operator(operand.front())) {
            out.push_back(&operand.front());
        }
    }
}

using Seeds = std::map<std::string, Json, std::less<>>;

std::string two_values(std::string_view field) {
    return "upsert 条件给字段 \"" + std::string(field) +
           "\" 两个不同的等值：新文档无法同时取两者（MongoDB 拒绝该 upsert），拒绝翻译";
}

// The equalities the document database builds a new document from: the field conditions of the
// filter's top level, of the members of its "$and" and of an "$or" of one member, each read
// alike. An "$or" of several members and "$nor" give none: no one document stands for them. A
// field given two different values is refused, as the document database refuses the upsert.
Result<Seeds> seeds_of(const Json& filter) {
    Seeds seeds;
    std::vector<const Json*> pending{&filter};
    // A walk of the filter's own tree, each part once: no depth makes it recurse.
    while (!pending.empty()) {
        const Json* next = pending.back();
        pending.pop_back();
        if (!next->is_object()) continue;
        for (const auto& [key, value] : sorted_items(*next)) {
            if (key == "$and" && value.is_array()) {
                for (auto it = value.rbegin(); it != value.rend(); ++it) pending.push_back(&*it);
            } else if (key == "$or" && value.is_array() && value.size() == 1) {
                pending.push_back(&value.front());
            } else if (!key.starts_with('$')) {
                std::vector<const Json*> given;
                equality_values(value, given);
                for (const Json* v : given) {
                    auto [it, fresh] = seeds.emplace(key, *v);
                    if (!fresh && it->second != *v) return fail(two_values(key));
                }
            }
        }
    }
    return seeds;
}

std::string id_rewritten() {
    return "upsert 不能改写条件给出的 _id：文档的 _id 不可更改（MongoDB 拒绝改写不可变字段 "
           "_id），拒绝翻译";
}

std::string insert_conflict(std::string_view field) {
    return "upsert 插入的文档对字段 \"" + std::string(field) +
           "\" 的写入相互冲突（$setOnInsert/$set/$inc 中只能出现一次）：拒绝生成重复列";
}

using Key = std::vector<std::string>;

// A unique key whose every field the filter's equalities give: "_id", else the first unique index
// in declaration order. Only plain scalar columns holding a string, number or boolean: an SQL
// unique index takes any number of NULLs, and no other value locates a row there.
std::optional<Key> conflict_key(const schema::Schema& schema, const Seeds& seeds) {
    const auto given = [&](const std::string& c) {
        auto it = seeds.find(c);
        if (it == seeds.end() || c.find('.') != std::string::npos || !scalar_column(schema, c))
            return false;
        const Json& v = it->second;
        return v.is_string() || v.is_number() || v.is_boolean();
    };
    if (given("_id")) return Key{"_id"};
    for (const auto& key : unique_keys(schema))
        if (std::all_of(key.begin(), key.end(), given)) return key;
    return std::nullopt;
}

// True when the filter is exactly the equality of the key's fields (nothing else to test).
bool filter_is_key(const Json& filter, const Key& key) {
    if (filter.size() != key.size()) return false;
    for (const auto& k : key) {
        auto it = filter.find(k);
        if (it == filter.end() || it->is_object() || it->is_array()) return false;
    }
    return true;
}

// The inserted document's columns: the filter's equalities the update leaves alone, then
// `$setOnInsert`, `$set` and `$inc` (dotted names of an object field merged into that field's
// object).
struct InsertRow {
    std::vector<std::string> cols;
    std::vector<Json> values;
    std::vector<std::string> null_keys;   // written as null: absent columns, present keys
    std::map<std::string, Json> objects;  // dotted writes per object field

    // The names in `cols` and `null_keys`: a wide upsert asks for each name once per field.
    std::set<std::string, std::less<>> whole;

    bool has(const std::string& c) const { return whole.contains(c) || objects.contains(c); }

    // The position of a column among the inserted ones, or none.
    std::optional<std::size_t> at(std::string_view c) const {
        auto it = std::find(cols.begin(), cols.end(), c);
        if (it == cols.end()) return std::nullopt;
        return static_cast<std::size_t>(it - cols.begin());
    }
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
    auto bound = column_value(schema, field, value);
    if (!bound) return fail(std::move(bound.error()));
    row.cols.push_back(field);
    row.values.push_back(std::move(*bound));
    return {};
}

// The rows that stop an upsert when no row matches its filter: those holding the new row's values
// of one of `keys`. The document database would insert the new row there and refuse it as a
// duplicate key; the conflict update, guarded by the filter, instead writes nothing. None when the
// new row carries no key whole.
Result<std::optional<SqlStmt>> stopping_rows(Backend backend, const schema::Schema& schema,
                                             const Json& filter, const InsertRow& row,
                                             const std::string& table,
                                             const std::vector<Key>& keys) {
    Binder binder(backend);
    std::vector<std::string> any;
    for (const Key& key : keys) {
        // A key the new row does not carry whole cannot collide: it is left out, and nothing of
        // it may be bound, or every later placeholder would take its neighbour's value.
        std::vector<const Json*> carried;
        for (const std::string& c : key) {
            const auto at = row.at(c);
            if (!at || row.values[*at].is_null()) break;
            carried.push_back(&row.values[*at]);
        }
        if (carried.size() != key.size()) continue;
        std::vector<std::string> same;
        for (std::size_t i = 0; i < key.size(); ++i)
            same.push_back("t." + backend.quote_ident(key[i]) + " = " + binder.bind(*carried[i]));
        any.push_back("(" + join_texts(same, " AND ") + ")");
    }
    if (any.empty()) return std::optional<SqlStmt>();
    auto matching = condition_of(binder, schema, filter, "u");
    if (!matching) return fail(std::move(matching.error()));
    SqlStmt stmt;
    stmt.text = "SELECT t." + backend.quote_ident("_id") + " FROM " + table + " t WHERE (" +
                join_texts(any, " OR ") + ") AND NOT EXISTS (SELECT 1 FROM " + table + " u";
    if (!matching->empty()) stmt.text += " WHERE " + *matching;
    stmt.text += ")";
    stmt.params = binder.take();
    stmt.row_shape = RowShape{};
    stmt.row_shape->max_rows = 0;
    return std::optional<SqlStmt>(std::move(stmt));
}

// The id of the row a MySQL upsert's new row met on a unique key, when its insert fell back.
constexpr std::string_view kMetId = "@quillet_met_id";

// MySQL: the row the filter chooses is named in a session variable; the new row is inserted only
// where none was chosen, the chosen row is updated, and the document is read back by the chosen id
// or the new one. ON DUPLICATE KEY cannot stand for the choice: it fires on whichever unique key
// the new row meets, the primary key of another row included, and cannot tell the filter's row
// from that one.
//
// Under REPEATABLE READ a locking read of a row that does not exist locks the gap where it would
// stand, and two transactions holding such gaps deadlock on each other's insert: so the choice is
// made by a plain read first, and only a row found is chosen again by a locking one. Where the
// filter's equalities give a unique key whole (`key_given`), a new row another writer inserted
// meanwhile stops the insert on that key: the insert then falls back to the row the filter names,
// as the document database retries such an upsert, instead of failing on the duplicate key.
Result<std::vector<SqlStmt>> mysql_upsert(const schema::Schema& schema, const Json& filter,
                                          const Json& options, const Json& existing,
                                          const Json& update, const InsertRow& row, bool before,
                                          bool key_given) {
    const Backend backend = Backend::MySql;
    auto order = update::order_of(backend, schema, options);
    if (!order) return fail(std::move(order.error()));
    const std::string table = tname(backend, schema);
    const std::string id = backend.quote_ident("_id");
    const std::string chosen(update::kChosenId);
    const std::string met(kMetId);
    const auto returned = returning_cols(schema);
    std::vector<std::string> select;
    for (const auto& c : returned) select.push_back("t." + backend.quote_ident(c));
    // The row is read as it stands (a locking read), not as the transaction's first read saw
    // it: a row met on the key may have been committed since.
    const std::string read = "SELECT " + join_texts(select, ", ") + " FROM " + table + " AS t";

    // "(SELECT t._id … LIMIT 1 [FOR UPDATE])" with its own parameters.
    const auto choice = [&](bool lock) -> Result<SqlStmt> {
        Binder b(backend);
        auto text = update::chosen_row(b, schema, filter, *order, lock);
        if (!text) return fail(std::move(text.error()));
        return update::plain_write("(" + *text + ")", b.take());
    };
    auto plain = choice(false);
    if (!plain) return fail(std::move(plain.error()));
    auto locked = choice(true);
    if (!locked) return fail(std::move(locked.error()));
    Binder binder(backend);
    auto sets = update::build_assignment_pairs(binder, schema, existing, std::nullopt);
    if (!sets) return fail(std::move(sets.error()));
    auto checks = update::object_checks(
        backend, schema, update,
        [&](Binder&) -> Result<std::string> { return "t." + id + " = " + chosen; });
    if (!checks) return fail(std::move(checks.error()));

    std::vector<SqlStmt> out;
    // A SELECT … INTO reads without locking; a SET of a subquery would take shared locks.
    plain->text = "SELECT " + plain->text + (key_given ? ", NULL INTO " + chosen + ", " + met
                                                       : " INTO " + chosen);
    out.push_back(std::move(*plain));
    // The row found, chosen again as it stands now and locked until the transaction ends.
    const auto rechoose = [&](std::string_view unless) {
        SqlStmt stmt = *locked;
        stmt.text = "SET " + chosen + " = IF(" + std::string(unless) + " IS NULL, " +
                    (unless == chosen ? "NULL" : chosen) + ", " + stmt.text + ")";
        return stmt;
    };
    out.push_back(rechoose(chosen));

    Binder insert_binder(backend);
    std::vector<std::string> placeholders;
    for (const Json& v : row.values) placeholders.push_back(insert_binder.bind(v));
    std::string insert = "INSERT INTO " + table + " (" + insert::quote_join(backend, row.cols) +
                         ") SELECT " + join_texts(placeholders, ", ") + " FROM DUAL WHERE " +
                         chosen + " IS NULL";
    // Changes nothing; notes the row met, which the filter may name.
    if (key_given) insert += " ON DUPLICATE KEY UPDATE " + id + " = (" + met + " := " + id + ")";
    out.push_back(update::plain_write(std::move(insert), insert_binder.take()));
    if (key_given) out.push_back(rechoose(met));

    for (auto& check : *checks) out.push_back(std::move(check));
    if (before) {
        if (key_given) {
            // A row met on another key, or one the rest of the filter does not name, stops the
            // upsert as the document database's duplicate key does.
            SqlStmt stopped;
            stopped.text = "SELECT 1 FROM DUAL WHERE " + met + " IS NOT NULL AND " + chosen +
                           " IS NULL";
            stopped.row_shape = RowShape{};
            stopped.row_shape->max_rows = 0;
            out.push_back(std::move(stopped));
        }
        SqlStmt old_row;
        old_row.text = read + " WHERE t." + id + " = " + chosen + " FOR UPDATE";
        old_row.row_shape = returning_shape(schema, returned);
        out.push_back(std::move(old_row));
    }
    // An update that only sets on insert leaves the chosen row as it is. The filter is tested
    // again: outside a transaction the row chosen may have changed since.
    if (!sets->empty()) {
        std::vector<std::string> assignments;
        for (const auto& [col, expr] : *sets) assignments.push_back(col + " = " + expr);
        auto matching = condition_of(binder, schema, filter, "t");
        if (!matching) return fail(std::move(matching.error()));
        std::string text = "UPDATE " + table + " AS t SET " + join_texts(assignments, ", ") +
                           " WHERE t." + id + " = " + chosen;
        if (!matching->empty()) text += " AND (" + *matching + ")";
        out.push_back(update::plain_write(std::move(text), binder.take()));
    }
    if (before) return out;
    // The new row's id: the one it carries, or the one the database assigned it; none when the
    // insert fell back to a row the filter does not name.
    SqlStmt back;
    std::string new_id;
    if (const auto at = row.at("_id")) {
        Binder back_binder(backend);
        new_id = back_binder.bind(row.values[*at]);
        back.params = back_binder.take();
    } else {
        new_id = "LAST_INSERT_ID()";
    }
    if (key_given) new_id = "IF(" + met + " IS NULL, " + new_id + ", NULL)";
    back.text =
        read + " WHERE t." + id + " = COALESCE(" + chosen + ", " + new_id + ")" + " FOR UPDATE";
    back.row_shape = returning_shape(schema, returned);
    // The document comes back unless the insert failed on a unique key, which the server reports.
    back.row_shape->min_rows = 1;
    out.push_back(std::move(back));
    return out;
}

// Whether the update gives field `k` another value than `v` (or removes it).
bool rewrites(const Json& update, const std::string& k, const Json& v) {
    for (const char* op : {"$setOnInsert", "$set", "$inc", "$unset"}) {
        const Json* data = object_at(update, op);
        if (!data) continue;
        const bool assigns =
            std::string_view(op) == "$set" || std::string_view(op) == "$setOnInsert";
        for (const auto& [field, value] : sorted_items(*data))
            if (field.substr(0, field.find('.')) == k && (!assigns || field != k || v != value))
                return true;
    }
    return false;
}

// PostgreSQL and SQLite: when the filter's equalities give a unique key whole, the row of that
// key is the only one the filter can name, and ON CONFLICT on that key finds it whatever
// else the new row meets. Otherwise the filter chooses the row; on MySQL it always does, and
// the key tells only whether an insert stopped on it falls back to the key's row.
Result<std::optional<Key>> upsert_key(const schema::Schema& schema, const Seeds& seeds,
                                      const Json& update) {
    std::optional<Key> key = conflict_key(schema, seeds);
    // A stored `_id` never changes, and a new document keeps the one its filter gives.
    if (auto it = seeds.find("_id"); it != seeds.end() && rewrites(update, "_id", it->second))
        return fail(id_rewritten());
    // A new row whose key differs from the filter's would be located by another value than the
    // filter's row: the filter chooses the row instead.
    if (key && std::any_of(key->begin(), key->end(), [&](const std::string& k) {
            return rewrites(update, k, seeds.at(k));
        }))
        key.reset();
    return key;
}

// The new document starts from the filter's equalities; the update's operators apply on
// top, so a field that `$setOnInsert`/`$set` assign or `$unset` removes drops its equality.
Result<InsertRow> new_row(const schema::Schema& schema, const Seeds& seeds, const Json& update) {
    const auto overridden = [&](const std::string& c) {
        const std::string head = c.substr(0, c.find('.'));
        for (const char* op : {"$setOnInsert", "$set", "$unset"})
            if (const Json* data = object_at(update, op);
                data && (data->contains(c) || data->contains(head)))
                return true;
        return false;
    };
    InsertRow row;
    for (const auto& [c, v] : seeds) {
        if (overridden(c)) continue;
        // The table holds `_id` and the declared fields alone: an insert drops every other key,
        // and so does the new row (a grant's condition on such a name included).
        const std::size_t dot = c.find('.');
        if (!recorded_key(schema, c.substr(0, dot))) continue;
        // Only one key below an "object" field can be written.
        if (dot != std::string::npos) {
            if (auto refusal = update::dotted_refusal(schema, c)) return fail(std::move(*refusal));
        }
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
    return row;
}

// "$setOnInsert" belongs to the new row alone; "$set", "$inc" and "$unset" update the
// existing one.
Json existing_update(const Json& update) {
    Json existing = Json::object();
    if (update.is_object())
        for (const auto& [op, operand] : sorted_items(update))
            if (op != "$setOnInsert") existing[op] = operand;
    if (existing.empty()) existing["$set"] = nullptr;
    return existing;
}

// The document database makes an id for a new document that neither the filter nor the update
// gives one; a table has no such default (SQLite would even keep a NULL key), so only an id
// the database assigns itself may be missing.
Status id_given(const schema::Schema& schema, bool carries_id) {
    if (!schema.id_is_autoincrement() && !carries_id) return fail(kUpsertNeedsId);
    return {};
}

// The insert whose conflict updates the existing row, its parameters bound in text order;
// `guarded` when the conflict update is guarded by the whole filter.
struct ConflictInsert {
    std::string text;
    bool guarded = false;
};

Result<ConflictInsert> conflict_insert(Binder& binder, const schema::Schema& schema,
                                       const Json& filter, const Json& existing,
                                       const InsertRow& row, const std::optional<Key>& key,
                                       const std::string& order, const std::string& table,
                                       bool carries_id) {
    const Backend backend = binder.backend();
    // Without a key the insert's id is the chosen row's, so that the conflict on "_id" finds that
    // row; where none is chosen, the new row's own (or the next one the database assigns).
    std::vector<std::string> cols = row.cols;
    std::vector<std::string> values;
    // "COALESCE((chosen id), " with the chosen row's parameters bound: the new id follows, so
    // placeholders keep text order.
    const auto chosen_or = [&]() -> Result<std::string> {
        auto chosen = update::chosen_row(binder, schema, filter, order);
        if (!chosen) return chosen;
        return "COALESCE((" + *chosen + "), ";
    };
    if (!key && !carries_id && schema.id_is_autoincrement()) {
        auto expr = chosen_or();
        if (!expr) return fail(std::move(expr.error()));
        *expr += backend.generated_id_value(table) + ")";
        cols.insert(cols.begin(), "_id");
        values.push_back(std::move(*expr));
    }
    for (std::size_t i = 0; i < row.cols.size(); ++i) {
        if (!key && row.cols[i] == "_id") {
            auto expr = chosen_or();
            if (!expr) return fail(std::move(expr.error()));
            values.push_back(*expr + binder.bind(row.values[i]) + ")");
        } else {
            values.push_back(binder.bind(row.values[i]));
        }
    }

    // PostgreSQL reads the existing row through the table name; SQLite reads it unqualified in
    // its conflict update.
    std::optional<std::string_view> alias;
    if (backend.qualifies_conflict_row()) alias = table;
    auto sets = update::build_assignment_pairs(binder, schema, existing, alias);
    if (!sets) return fail(std::move(sets.error()));
    std::vector<std::string> assignments;
    for (const auto& [col, expr] : *sets) assignments.push_back(col + " = " + expr);
    // An update that only sets on insert leaves the row as it is; the conflict update still
    // returns it, as MongoDB does.
    if (assignments.empty()) {
        const std::string present = backend.quote_ident("__present");
        assignments.push_back(present + " = " + (alias ? std::string(*alias) + "." : "") + present);
    }

    ConflictInsert out;
    std::string& text = out.text;
    text = "INSERT INTO " + table + " (" + insert::quote_join(backend, cols) + ")";
    const std::string list = join_texts(values, ", ");
    // A row the conflict names but the rest of the filter does not is left alone: the update is
    // guarded by the whole filter. Without a key the conflict may be the new id's, which the
    // filter names no more than any other row.
    out.guarded = !key || !filter_is_key(filter, *key);
    if (key) {
        text += " VALUES (" + list + ") ON CONFLICT (" + insert::quote_join(backend, *key) + ")";
    } else {
        // SQLite reads ON CONFLICT after a SELECT without WHERE as a join's ON.
        text += " SELECT " + list + " WHERE " + std::string(backend.always_true()) +
                " ON CONFLICT (" + backend.quote_ident("_id") + ")";
    }
    text += " DO UPDATE SET " + join_texts(assignments, ", ");
    if (out.guarded) {
        auto condition = condition_of(binder, schema, filter, table);
        if (!condition) return fail(std::move(condition.error()));
        if (!condition->empty()) text += " WHERE " + *condition;
    }
    return out;
}

// The statements around the insert: the checks of dotted writes, and either the row as it was
// read first (asked for the document before) or the row the insert returns.
Result<std::vector<SqlStmt>> conflict_statements(Binder& binder, const schema::Schema& schema,
                                                 const Json& filter, const Json& update,
                                                 const InsertRow& row,
                                                 const std::optional<Key>& key,
                                                 const std::string& order,
                                                 const std::string& table, ConflictInsert insert,
                                                 bool before) {
    const Backend backend = binder.backend();
    const std::string id = backend.quote_ident("_id");
    // The checks of dotted writes look at the row the update would change.
    auto checks = update::object_checks(backend, schema, update, [&](Binder& b) {
        if (key) return condition_of(b, schema, filter, "t");
        auto chosen = update::chosen_row(b, schema, filter, order);
        if (!chosen) return chosen;
        return Result<std::string>("t." + id + " = (" + *chosen + ")");
    });
    if (!checks) return fail(std::move(checks.error()));

    const auto returned = returning_cols(schema);
    std::vector<SqlStmt> out;
    if (before) {
        // The row as it was, if one matched (none when the upsert inserts), read first: it takes
        // the write lock, so nothing changes the row between it and the write.
        auto old_row = update::first_match(backend, schema, filter, key ? "" : order, returned);
        if (!old_row) return fail(std::move(old_row.error()));
        out.push_back(std::move(*old_row));
        // Asked for the document before, the statements return no row of the write itself: a
        // check finds the row that would stop it, and its restoration fails on one.
        std::vector<Key> colliding;
        if (insert.guarded) colliding.push_back(key ? *key : Key{"_id"});
        auto check = stopping_rows(backend, schema, filter, row, table, colliding);
        if (!check) return fail(std::move(check.error()));
        if (*check) out.push_back(std::move(**check));
    }
    for (auto& check : *checks) out.push_back(std::move(check));
    if (before) {
        out.push_back(update::plain_write(std::move(insert.text), binder.take()));
        return out;
    }
    // An upsert that writes returns its document. A guarded conflict update that the rest of the
    // filter stops writes nothing and returns none: the shape asks for one row, so the host's
    // restoration reports the failure.
    out.push_back(update::write_with_returning(backend, schema, std::move(insert.text), returned,
                                               binder.take()));
    out.back().row_shape->min_rows = 1;
    return out;
}

}  // namespace

Result<std::vector<SqlStmt>> translate_upsert(Backend backend, const schema::Schema& schema,
                                              const Json& filter, const Json& update,
                                              const Json& options) {
    if (!filter.is_object()) return fail("upsert 需要条件对象");
    // An empty filter names every row: the update would fall on whichever comes first.
    if (filter.empty()) return fail("upsert 需要唯一键条件（_id 或 unique 索引字段）");
    const bool before = update::returns_before(options);
    auto seeds = seeds_of(filter);
    if (!seeds) return fail(std::move(seeds.error()));
    if (seeds->contains(kPresentColumn)) return fail(reserved_present_key());
    auto key = upsert_key(schema, *seeds, update);
    if (!key) return fail(std::move(key.error()));
    auto row = new_row(schema, *seeds, update);
    if (!row) return fail(std::move(row.error()));
    const Json existing = existing_update(update);
    const bool carries_id = row->at("_id").has_value();
    if (backend.chooses_row_in_session()) {
        auto out = mysql_upsert(schema, filter, options, existing, update, *row, before,
                                key->has_value());
        if (!out) return out;
        if (auto st = id_given(schema, carries_id); !st) return fail(st.error());
        return out;
    }

    const std::string table = tname(backend, schema);
    auto order = update::order_of(backend, schema, options);
    if (!order) return fail(std::move(order.error()));
    Binder binder(backend);
    auto insert =
        conflict_insert(binder, schema, filter, existing, *row, *key, *order, table, carries_id);
    if (!insert) return fail(std::move(insert.error()));
    if (auto st = id_given(schema, carries_id); !st) return fail(st.error());
    return conflict_statements(binder, schema, filter, update, *row, *key, *order, table,
                               std::move(*insert), before);
}

}  // namespace quillet::dialect::write::upsert

#include "dialect/write/update.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <string_view>

#include "dialect/column.hpp"
#include "dialect/write/upsert.hpp"
#include "types.hpp"

namespace quillet::dialect::write::update {

namespace {

std::string unsupported_operator(std::string_view key) {
    return "translate: 不支持的操作符 " + std::string(key) + "（写路径仅支持 $set/$inc/$unset）";
}

std::string inc_on_json(std::string_view field) {
    return "SQL 后端不支持对 object/array 字段 \"" + std::string(field) +
           "\" 执行 $inc（JSON 列无法数值自增）";
}

std::string inc_not_numeric(std::string_view field) {
    return "SQL 后端 $inc 需要数值增量（字段 \"" + std::string(field) +
           "\"）：非数值会让该字段被写成 NULL 或错误值，拒绝翻译";
}

// MongoDB refuses it too: "Cannot apply $inc to a value of non-numeric type".
std::string inc_on_non_number(std::string_view field, std::string_view type) {
    return "SQL 后端 $inc 只能作用于数值字段（字段 \"" + std::string(field) + "\" 声明类型 " +
           std::string(type) + "）：MongoDB 对非数值的值执行 $inc 报错，拒绝翻译";
}

std::string conflicting_write(std::string_view field) {
    return "更新操作符对字段 \"" + std::string(field) +
           "\" 的写入相互冲突（同一字段只能出现在 $set/$inc/$unset 之一中）：拒绝生成重复赋值";
}

std::string dotted_path(std::string_view name) {
    return "SQL 后端仅支持写入 object 字段下一层的键（点号路径 \"" + std::string(name) +
           "\"）：该路径无法在 JSON 列中按 MongoDB 的方式写入，拒绝翻译";
}

std::string inc_on_path(std::string_view name) {
    return "SQL 后端不支持对点号路径 \"" + std::string(name) +
           "\" 执行 $inc（JSON 列内无法数值自增）";
}

// `count` copies of `text`.
std::string repeated(std::string_view text, std::size_t count) {
    std::string out;
    out.reserve(text.size() * count);
    for (std::size_t i = 0; i < count; ++i) out += text;
    return out;
}

// "__present" = the list with unset keys cut out and each set key appended where the list does
// not name it yet, so a row updated any number of times lists each key once: the list is read
// back whole by every statement. The calls nest one per removed key, the first key innermost:
// their openings are written first and each key's closing appended, so a wide update never
// copies the expression once per key; the set keys are a flat concatenation (SQLite's parser
// bounds nesting, not the length of a chain).
std::string present_expr(Backend backend, std::optional<std::string_view> alias,
                         const std::vector<std::string_view>& set_keys,
                         const std::vector<std::string_view>& unset_keys) {
    const std::string col = backend.quote_ident("__present");
    const bool by_function = backend.concatenates_by_function();
    const std::string old =
        "COALESCE(" + (alias ? std::string(*alias) + "." + col : col) + ", ',')";
    std::string expr = repeated("CONCAT(", by_function ? set_keys.size() : 0) +
                       repeated("REPLACE(", unset_keys.size()) + old;
    for (const auto& k : unset_keys) expr += ", '," + backend.escape_literal(k) + ",', ',')";
    for (const auto& k : set_keys) {
        // Listed when cutting ",k," out shortens the list: lengths compare alike under any
        // collation, where MySQL's "=" may fold case.
        const std::string key = backend.escape_literal(k);
        const std::string item = "CASE WHEN LENGTH(REPLACE(" + old + ", '," + key +
                                 ",', ',')) = LENGTH(" + old + ") THEN '" + key +
                                 ",' ELSE '' END";
        expr += by_function ? ", " + item + ")" : " || " + item;
    }
    return expr;
}

// Keys written and removed inside one object column by dotted `$set` / `$unset` names.
struct JsonEdits {
    std::vector<std::pair<std::string, Json>> sets;
    std::vector<std::string> unsets;
};

// One column's change, collected before anything is bound so placeholders follow the text.
struct Change {
    std::string field;
    std::string op;  // "$set", "$inc", "$unset" or "path" (dotted edits)
    Json value;
    JsonEdits edits;
    const schema::FieldDef* def;  // the field written whole; none when undeclared
};

// The JSON path of one key of an object column, quoted so any key but one holding a quote or a
// backslash reads as itself.
std::string key_path(std::string_view key) { return "$.\"" + std::string(key) + "\""; }

// The column's object with the dotted edits applied; a missing object starts empty for writes.
std::string edited_object(Binder& binder, const std::string& read, const JsonEdits& e) {
    const Backend backend = binder.backend();
    std::string expr = read;
    if (backend.edits_json_as_jsonb()) {
        // One call or subtraction per key, the first key innermost: the openings are written
        // first and each key's rest appended, as the present list's expression is.
        std::string core = read + "::jsonb";
        if (!e.sets.empty()) core = "COALESCE(" + core + ", '{}'::jsonb)";
        std::string rest;
        for (const auto& [key, value] : e.sets) {
            // Bound one after the other: placeholders must follow the text.
            const std::string k = binder.bind(key);
            const std::string v = binder.bind(json_column_text(value));
            rest += ", ARRAY[" + k + "::text], " + v + "::jsonb)";
        }
        for (const auto& key : e.unsets) rest += " - " + binder.bind(key) + "::text)";
        const std::string edited =
            std::string(e.unsets.size(), '(') + repeated("jsonb_set(", e.sets.size()) + core + rest;
        if (!e.sets.empty()) return edited;
        // Removing keys alone: "-" fails on a scalar and takes matching strings out of an array,
        // where MongoDB leaves a value that is no object as it is. (With keys set, the check
        // before the write has refused such a value.)
        return "CASE WHEN jsonb_typeof(" + core + ") = 'object' THEN " + edited + " ELSE " + core +
               " END";
    }
    if (!e.sets.empty()) {
        expr = std::string(backend.json_set_function()) + "(COALESCE(" + read + ", '{}')";
        for (const auto& [key, value] : e.sets) {
            expr += ", " + binder.bind(key_path(key)) + ", ";
            const std::string v = binder.bind(json_column_text(value));
            expr += backend.json_from_text(v);
        }
        expr += ")";
    }
    if (!e.unsets.empty()) {
        expr = std::string(backend.json_remove_function()) + "(" + expr;
        for (const auto& key : e.unsets) expr += ", " + binder.bind(key_path(key));
        expr += ")";
    }
    return expr;
}

// True when `name` is in one of `lists` (each sorted), whose cursors `at` only move forward: the
// names asked for come in ascending order.
bool met_before(const std::vector<std::vector<std::string_view>>& lists,
                std::vector<std::size_t>& at, std::string_view name) {
    for (std::size_t i = 0; i < lists.size(); ++i) {
        while (at[i] < lists[i].size() && lists[i][at[i]] < name) ++at[i];
        if (at[i] < lists[i].size() && lists[i][at[i]] == name) return true;
    }
    return false;
}

// The changes of an update document, checked, in the order operators and their fields are walked.
Result<std::vector<Change>> collect_changes(Backend backend, const schema::Schema& schema,
                                            const Json& update) {
    if (!update.is_object()) return fail("update 必须是对象");
    if (update.empty()) return fail("没有提供要更新的字段");
    std::vector<Change> out;
    // One assignment per column: two operators on one field would assign it twice, which
    // PostgreSQL refuses and MySQL and SQLite resolve each their own way. Each operator's fields
    // are walked in sorted order, so the names of earlier operators (the update's own keys,
    // which outlive the walk) are kept sorted per operator and walked alongside.
    std::vector<std::vector<std::string_view>> whole_by_op, dotted_by_op;
    // The change holding each object column's dotted edits, by its position in `out`.
    std::map<std::string, std::size_t, std::less<>> edited;
    for (const auto& [op, operand] : sorted_items(update)) {
        if (op == "$setOnInsert") continue;
        if (op != "$set" && op != "$inc" && op != "$unset") return fail(unsupported_operator(op));
        if (!operand.is_object() || operand.empty()) continue;
        std::vector<std::string_view> whole, dotted;
        std::vector<std::size_t> whole_at(whole_by_op.size()), dotted_at(dotted_by_op.size());
        // Whether an operator so far, this one included, writes the field whole.
        const auto written_whole = [&](std::string_view name) {
            if (std::binary_search(whole.begin(), whole.end(), name)) return true;
            for (const auto& names : whole_by_op)
                if (std::binary_search(names.begin(), names.end(), name)) return true;
            return false;
        };
        FieldCursor fields(schema);
        for (const auto& [field, value] : sorted_items(operand)) {
            if (field == kPresentColumn) return fail(reserved_present_key());
            const std::size_t dot = field.find('.');
            if (dot != std::string::npos) {
                const std::string head = field.substr(0, dot);
                const std::string key = field.substr(dot + 1);
                if (op == "$inc") return fail(inc_on_path(field));
                if (auto refusal = dotted_refusal(schema, field)) return fail(std::move(*refusal));
                if (auto refusal = backend.json_path_refusal({key}))
                    return fail(std::move(*refusal));
                // A field written whole comes before its dotted names in the sorted walk, and a
                // later operator's whole write meets the edits below: checking the head once,
                // where its edits begin, finds every mix of the two.
                auto [at, added] = edited.try_emplace(head, out.size());
                if ((added && written_whole(head)) || met_before(dotted_by_op, dotted_at, field))
                    return fail(conflicting_write(field));
                if (added) out.push_back(Change{head, "path", nullptr, {}, nullptr});
                Change& c = out[at->second];
                if (op == "$set")
                    c.edits.sets.emplace_back(key, value);
                else
                    c.edits.unsets.push_back(key);
                dotted.push_back(field);
                continue;
            }
            // A whole field's name joins or leaves the present list, declared or not.
            if (auto refusal = present_key_refusal(schema.name, field))
                return fail(std::move(*refusal));
            const schema::FieldDef* def = fields.at(field);
            if (op == "$inc") {
                if (def && field_is_json(*def)) return fail(inc_on_json(field));
                if (!value.is_number()) return fail(inc_not_numeric(field));
                const ScalarKind kind = field_scalar_kind(schema, field);
                if (def && (kind == ScalarKind::Text || kind == ScalarKind::Boolean))
                    return fail(inc_on_non_number(field, def->type));
                // The increment lands in the column: an integer column would cut a fraction.
                if (auto bound = column_value(schema, def, field, value); !bound)
                    return fail(std::move(bound.error()));
            }
            if (edited.contains(field) || met_before(whole_by_op, whole_at, field))
                return fail(conflicting_write(field));
            whole.push_back(field);
            out.push_back(Change{field, op, value, {}, def});
        }
        whole_by_op.push_back(std::move(whole));
        dotted_by_op.push_back(std::move(dotted));
    }
    return out;
}

}  // namespace

std::optional<std::string> dotted_refusal(const schema::Schema& schema, std::string_view name) {
    const std::size_t dot = name.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    const std::string_view head = name.substr(0, dot);
    const std::string_view key = name.substr(dot + 1);
    const bool object_field = field_is_json(schema, head) && schema.field(head)->type == "object";
    if (object_field)
        if (auto refusal = control_key_refusal(key)) return refusal;
    // One key below the object, not a number: a deeper path may need objects that do not exist
    // yet, and a number may name an array element.
    const bool plain_key = !key.empty() && key.find_first_of(".\"\\") == std::string_view::npos &&
                           key.find_first_not_of("0123456789") != std::string_view::npos;
    if (object_field && plain_key) return std::nullopt;
    return dotted_path(name);
}

Result<std::vector<std::pair<std::string, std::string>>> build_assignment_pairs(
    Binder& binder, const schema::Schema& schema, const Json& update,
    std::optional<std::string_view> row_alias) {
    auto changes = collect_changes(binder.backend(), schema, update);
    if (!changes) return fail(std::move(changes.error()));
    const Backend backend = binder.backend();
    std::vector<std::pair<std::string, std::string>> out;
    out.reserve(changes->size() + 1);
    // Each change is a column of its own (collect_changes refuses a second write of one), so no
    // key is listed twice.
    std::vector<std::string_view> set_keys, unset_keys;
    for (const Change& c : *changes) {
        const std::string col = backend.quote_ident(c.field);
        const auto read = [&] { return row_alias ? std::string(*row_alias) + "." + col : col; };
        if (c.op == "$unset") {
            out.emplace_back(col, "NULL");
            unset_keys.push_back(c.field);
        } else if (c.op == "$set") {
            // A null value is written too: MongoDB keeps the key, holding null.
            if (c.value.is_null()) {
                out.emplace_back(col, "NULL");
            } else {
                auto value = column_value(schema, c.def, c.field, c.value);
                if (!value) return fail(std::move(value.error()));
                out.emplace_back(col, binder.bind(std::move(*value)));
            }
            set_keys.push_back(c.field);
        } else if (c.op == "$inc") {
            out.emplace_back(col, "COALESCE(" + read() + ", 0) + " + binder.bind(c.value));
            set_keys.push_back(c.field);
        } else {
            out.emplace_back(col, edited_object(binder, read(), c.edits));
            if (!c.edits.sets.empty()) set_keys.push_back(c.field);
        }
    }
    if (!set_keys.empty() || !unset_keys.empty())
        out.emplace_back(backend.quote_ident("__present"),
                         present_expr(backend, row_alias, set_keys, unset_keys));
    return out;
}

Result<std::vector<std::string>> build_assignments(Binder& binder, const schema::Schema& schema,
                                                   const Json& update,
                                                   std::optional<std::string_view> present_alias) {
    auto pairs = build_assignment_pairs(binder, schema, update, present_alias);
    if (!pairs) return fail(std::move(pairs.error()));
    std::vector<std::string> out;
    for (auto& [col, expr] : *pairs) out.push_back(col + " = " + expr);
    return out;
}

Result<std::string> where_of(Binder& binder, const schema::Schema& schema, const Json& filter) {
    return where_part(binder, schema, filter);
}

Result<std::string> chosen_row(Binder& binder, const schema::Schema& schema, const Json& filter,
                               const std::string& order, bool lock) {
    const Backend backend = binder.backend();
    auto where = where_of(binder, schema, filter);
    if (!where) return fail(std::move(where.error()));
    const std::string locking(lock ? backend.locking_read() : "");
    return "SELECT t." + backend.quote_ident("_id") + " FROM " + tname(backend, schema) + " AS t" +
           *where + order + " LIMIT 1" + locking;
}

namespace {

std::string key_in_non_object(std::string_view field, std::string_view key) {
    const std::string f(field), k(key);
    return "写入被拒绝：字段 \"" + f + "\" 存有非对象的值（null、标量或数组），无法在其中创建键 \"" +
           k + "\"（MongoDB 报告 Cannot create field '" + k + "' in element {" + f +
           ": …}）：请先整体 $set 该字段为对象";
}

}  // namespace

Result<std::vector<SqlStmt>> object_checks(Backend backend, const schema::Schema& schema,
                                           const Json& update, const RowsOf& rows) {
    std::vector<SqlStmt> out;
    const Json* set = nullptr;
    if (update.is_object())
        if (auto it = update.find("$set"); it != update.end() && it->is_object()) set = &*it;
    if (!set) return out;
    // Each object field a dotted name creates a key in, with its first such key.
    std::map<std::string, std::string, std::less<>> created;
    for (const auto& [field, value] : sorted_items(*set)) {
        const std::size_t dot = field.find('.');
        if (dot == std::string::npos) continue;
        const std::string head = field.substr(0, dot);
        // Every other dotted name is refused with the update.
        if (!field_is_json(schema, head) || schema.field(head)->type != "object") continue;
        created.try_emplace(head, field.substr(dot + 1));
    }
    for (const auto& [field, key] : created) {
        Binder binder(backend);
        auto among = rows(binder);
        if (!among) return fail(std::move(among.error()));
        const std::string col = "t." + backend.quote_ident(field);
        // Held: a value in the column, or the key listed as present with a NULL (a stored null).
        const std::string held =
            "(" + col + " IS NOT NULL OR " + filter::present_test(backend, "t", field) + ")";
        SqlStmt stmt;
        stmt.text = "SELECT t." + backend.quote_ident("_id") + " FROM " + tname(backend, schema) +
                    " AS t WHERE ";
        if (!among->empty()) stmt.text += "(" + *among + ") AND ";
        stmt.text += held + " AND NOT (" + backend.json_path_holds(col, {}, false) + ")";
        stmt.params = binder.take();
        stmt.row_shape = RowShape{};
        stmt.row_shape->max_rows = 0;
        stmt.row_shape->check_message = key_in_non_object(field, key);
        out.push_back(std::move(stmt));
    }
    return out;
}

namespace {

// "col = expr, …" of the assignment pairs, written into one text.
std::string set_list(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::size_t size = 0;
    for (const auto& [col, expr] : pairs) size += col.size() + expr.size() + 5;
    std::string out;
    out.reserve(size);
    for (const auto& [col, expr] : pairs) {
        if (!out.empty()) out += ", ";
        out += col;
        out += " = ";
        out += expr;
    }
    return out;
}

// "UPDATE {} AS t SET {}{}" with its parameters held by the binder.
Result<std::string> update_text(Binder& binder, const schema::Schema& schema, const Json& filter,
                                const Json& update) {
    auto sets = build_assignment_pairs(binder, schema, update, std::nullopt);
    if (!sets) return fail(std::move(sets.error()));
    if (sets->empty()) return fail("没有提供要更新的字段");
    auto where = where_of(binder, schema, filter);
    if (!where) return fail(std::move(where.error()));
    return "UPDATE " + tname(binder.backend(), schema) + " AS t SET " + set_list(*sets) + *where;
}

}  // namespace

Result<std::vector<SqlStmt>> translate_update_many(Backend backend, const schema::Schema& schema,
                                                   const Json& filter, const Json& update) {
    Binder binder(backend);
    auto text = update_text(binder, schema, filter, update);
    if (!text) return fail(std::move(text.error()));
    // The rows the update changes are the filter's.
    auto out = object_checks(backend, schema, update,
                             [&](Binder& b) { return condition_of(b, schema, filter, "t"); });
    if (!out) return out;
    SqlStmt stmt;
    stmt.text = std::move(*text);
    stmt.params = binder.take();
    stmt.is_write = true;
    out->push_back(std::move(stmt));
    return out;
}

bool returns_before(const Json& options) {
    if (!options.is_object()) return false;
    if (auto it = options.find("returnDocument"); it != options.end() && it->is_string())
        return it->get<std::string>() == "before";
    if (auto it = options.find("returnNew"); it != options.end()) return !types::is_truthy(*it);
    return false;
}

Result<std::string> order_of(Backend backend, const schema::Schema& schema, const Json& options) {
    Json sort = nullptr;
    if (options.is_object())
        if (auto it = options.find("sort"); it != options.end()) sort = *it;
    if (!sort.is_null() && !sort.is_object())
        return fail("findOneAndUpdate 的 sort 必须是对象（字段 → 1 / -1），收到 " +
                    std::string(sort.type_name()));
    std::vector<std::string> items;
    bool has_id = false;
    const auto item = [&](const std::string& column, bool descending) {
        // MongoDB puts a missing or null value before every other value.
        return "t." + backend.quote_ident(column) +
               std::string(backend.order_direction(descending));
    };
    if (sort.is_object()) {
        // Checked in sorted key order, so the smallest failing key is reported; the ORDER BY
        // takes the keys in the order given.
        for (const auto& [key, direction] : sorted_items(sort)) {
            const bool up = direction.is_number() && direction.get<double>() == 1.0;
            const bool down = direction.is_number() && direction.get<double>() == -1.0;
            if (!up && !down)
                return fail("findOneAndUpdate 的 sort 方向只能是 1 或 -1（字段 " + key + "）");
            if (reads_as_missing(schema, key)) continue;
            const auto column = scalar_column(schema, key);
            if (!column || key.find('.') != std::string::npos || schema.relation(key))
                return fail("findOneAndUpdate 的 sort 字段 " + key +
                            " 无法映射到列（object/array 字段、点号路径或关系）：拒绝按别的顺序选中要改写的行");
        }
        for (const auto& [key, direction] : sort.items()) {
            // A name the table has no column for ties every row: the later keys decide.
            if (reads_as_missing(schema, key)) continue;
            const bool down = direction.get<double>() == -1.0;
            has_id = has_id || key == "_id";
            items.push_back(item(*scalar_column(schema, key), down));
        }
    }
    // The first row by the command's sort, ties (and no sort) decided by "_id".
    if (!has_id) items.push_back(item("_id", false));
    return " ORDER BY " + join_texts(items, ", ");
}

Result<SqlStmt> first_match(Backend backend, const schema::Schema& schema, const Json& filter,
                            const std::string& order, const std::vector<std::string>& cols) {
    // A SELECT would read the row before the transaction (or its write lock) begins, and a
    // writer between it and the update would make the update choose another row.
    Binder binder(backend);
    auto chosen = chosen_row(binder, schema, filter, order);
    if (!chosen) return fail(std::move(chosen.error()));
    const std::string present = backend.quote_ident("__present");
    return write_with_returning(backend, schema,
                                "UPDATE " + tname(backend, schema) + " AS t SET " + present +
                                    " = " + present + " WHERE t." + backend.quote_ident("_id") +
                                    " = (" + *chosen + ")",
                                cols, binder.take());
}

SqlStmt plain_write(std::string text, std::vector<Json> params) {
    SqlStmt stmt;
    stmt.text = std::move(text);
    stmt.params = std::move(params);
    stmt.is_write = true;
    return stmt;
}

Result<std::vector<SqlStmt>> translate_find_one_and_update(Backend backend,
                                                           const schema::Schema& schema,
                                                           const Json& filter, const Json& update,
                                                           const Json& options) {
    const bool before = returns_before(options);
    if (options.is_object()) {
        auto up = options.find("upsert");
        if (up != options.end() && up->is_boolean() && up->get<bool>())
            return upsert::translate_upsert(backend, schema, filter, update, options);
    }
    auto order = order_of(backend, schema, options);
    if (!order) return fail(std::move(order.error()));
    const auto cols = returning_cols(schema);
    const std::string table = tname(backend, schema);
    const std::string id = backend.quote_ident("_id");
    // "SELECT t._id … LIMIT 1": the one row the command changes.
    const auto chosen_id = [&](Binder& binder) {
        return chosen_row(binder, schema, filter, *order);
    };
    // The checks of dotted writes look at that row alone: on MySQL the one the variable names.
    auto checks = object_checks(backend, schema, update, [&](Binder& b) -> Result<std::string> {
        if (backend.chooses_row_in_session()) return "t." + id + " = " + std::string(kChosenId);
        auto chosen = chosen_id(b);
        if (!chosen) return chosen;
        return "t." + id + " = (" + *chosen + ")";
    });
    if (!checks) return fail(std::move(checks.error()));
    // PostgreSQL's "before" form joins the chosen row's old values, whose names would make the
    // SET expressions' column reads ambiguous: they read the target through its alias.
    const bool joined = backend.returns_old_row_by_join() && before;
    Binder binder(backend);
    auto sets = build_assignment_pairs(
        binder, schema, update, joined ? std::optional<std::string_view>("t") : std::nullopt);
    if (!sets) return fail(std::move(sets.error()));
    if (sets->empty()) return fail("没有提供要更新的字段");
    const std::string head = "UPDATE " + table + " AS t SET " + set_list(*sets);

    std::vector<SqlStmt> out;
    if (backend.chooses_row_in_session()) {
        Binder choose_binder(backend);
        auto choose = chosen_id(choose_binder);
        if (!choose) return fail(std::move(choose.error()));
        const std::string by_id = " WHERE t." + id + " = " + std::string(kChosenId);
        SqlStmt back;
        back.text = "SELECT " + returned_items(backend, "t.", cols) + " FROM " + table + " AS t" +
                    by_id;
        back.row_shape = returning_shape(backend, schema, cols);
        out.push_back(plain_write("SET " + std::string(kChosenId) + " = (" + *choose + ")",
                                  choose_binder.take()));
        for (auto& check : *checks) out.push_back(std::move(check));
        if (before) out.push_back(back);
        out.push_back(plain_write(head + by_id, binder.take()));
        if (!before) out.push_back(std::move(back));
        return out;
    }
    auto choose = chosen_id(binder);
    if (!choose) return fail(std::move(choose.error()));
    for (auto& check : *checks) out.push_back(std::move(check));
    if (joined) {
        // The chosen-id subquery selects every returned column instead, under the alias "o".
        std::vector<std::string> old_cols;
        for (const auto& c : cols) old_cols.push_back("t." + backend.quote_ident(c));
        const std::string sub = "SELECT " + join_texts(old_cols, ", ") +
                                choose->substr(std::string_view("SELECT t.").size() + id.size());
        SqlStmt stmt = plain_write(head + " FROM (" + sub + ") AS o WHERE t." + id + " = o." + id +
                                       " RETURNING " + returned_items(backend, "o.", cols),
                                   binder.take());
        stmt.returning = cols;
        stmt.row_shape = returning_shape(backend, schema, cols);
        out.push_back(std::move(stmt));
        return out;
    }
    std::string text = head + " WHERE t." + id + " = (" + *choose + ")";
    if (!before) {
        out.push_back(write_with_returning(backend, schema, std::move(text), cols, binder.take()));
        return out;
    }
    // SQLite returns only the new values: the old row is read first, by the same choice and under
    // the write lock, and the host runs both in one transaction.
    auto old_row = first_match(backend, schema, filter, *order, cols);
    if (!old_row) return fail(std::move(old_row.error()));
    out.push_back(std::move(*old_row));
    out.push_back(plain_write(std::move(text), binder.take()));
    return out;
}

SqlStmt write_with_returning(Backend backend, const schema::Schema& schema, std::string text,
                             const std::vector<std::string>& cols, std::vector<Json> params) {
    SqlStmt stmt;
    stmt.text = std::move(text) + " RETURNING " + returning_items(backend, schema, cols);
    stmt.params = std::move(params);
    stmt.returning = cols;
    stmt.row_shape = returning_shape(backend, schema, cols);
    stmt.is_write = true;
    return stmt;
}

Result<SqlStmt> read_back(Backend backend, const schema::Schema& schema, const Json& filter,
                          const std::vector<std::string>& cols) {
    Binder binder(backend);
    auto where = where_of(binder, schema, filter);
    if (!where) return fail(std::move(where.error()));
    SqlStmt stmt;
    stmt.text = "SELECT " + returned_items(backend, "t.", cols) + " FROM " +
                tname(backend, schema) + " AS t" + *where;
    stmt.params = binder.take();
    stmt.row_shape = returning_shape(backend, schema, cols);
    return stmt;
}

}  // namespace quillet::dialect::write::update

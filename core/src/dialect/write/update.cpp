#include "dialect/write/update.hpp"

#include <algorithm>
#include <set>

#include "dialect/column.hpp"
#include "dialect/write/upsert.hpp"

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

std::string conflicting_write(std::string_view field) {
    return "更新操作符对字段 \"" + std::string(field) +
           "\" 的写入相互冲突（同一字段只能出现在 $set/$inc/$unset 之一中）：拒绝生成重复赋值";
}

void add_once(std::vector<std::string>& names, const std::string& name) {
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
}

// "__present" = the list with unset keys cut out and set keys appended. A key already listed is
// appended again; every reader looks for ",key," and is not disturbed by repeats.
std::string present_assignment(Backend backend, std::optional<std::string_view> alias,
                               const std::vector<std::string>& set_keys,
                               const std::vector<std::string>& unset_keys) {
    const std::string col = backend.quote_ident("__present");
    std::string expr = "COALESCE(" + (alias ? std::string(*alias) + "." + col : col) + ", ',')";
    for (const auto& k : unset_keys)
        expr = "REPLACE(" + expr + ", '," + backend.escape_literal(k) + ",', ',')";
    for (const auto& k : set_keys) {
        const std::string item = "'," + backend.escape_literal(k) + ",'";
        expr =
            backend == Backend::MySql ? "CONCAT(" + expr + ", " + item + ")" : expr + " || " + item;
    }
    return col + " = " + expr;
}

}  // namespace

Result<std::vector<std::string>> build_assignments(Binder& binder, const schema::Schema& schema,
                                                   const Json& update,
                                                   std::optional<std::string_view> present_alias) {
    if (!update.is_object()) return fail("update 必须是对象");
    if (update.empty()) return fail("没有提供要更新的字段");
    const Backend backend = binder.backend();
    std::vector<std::string> out, set_keys, unset_keys;
    // One assignment per column: two operators on one field would assign it twice, which
    // PostgreSQL refuses and MySQL and SQLite resolve each their own way.
    std::set<std::string, std::less<>> assigned;
    for (const auto& [op, operand] : update.items()) {
        if (op == "$setOnInsert") continue;
        if (op != "$set" && op != "$inc" && op != "$unset") return fail(unsupported_operator(op));
        if (!operand.is_object() || operand.empty()) continue;
        for (const auto& [field, value] : operand.items()) {
            if (field.find('.') != std::string::npos) continue;
            if (op == "$set" && value.is_null()) continue;
            if (op == "$inc") {
                if (field_is_json(schema, field)) return fail(inc_on_json(field));
                if (!value.is_number()) return fail(inc_not_numeric(field));
            }
            if (field == kPresentColumn) return fail(reserved_present_key());
            if (!assigned.insert(field).second) return fail(conflicting_write(field));
            const std::string col = backend.quote_ident(field);
            if (op == "$unset") {
                out.push_back(col + " = NULL");
                add_once(unset_keys, field);
            } else if (op == "$set") {
                out.push_back(col + " = " + binder.bind(bind_value(schema, field, value)));
                add_once(set_keys, field);
            } else {
                out.push_back(col + " = COALESCE(" + col + ", 0) + " + binder.bind(value));
                add_once(set_keys, field);
            }
        }
    }
    if (!set_keys.empty() || !unset_keys.empty())
        out.push_back(present_assignment(backend, present_alias, set_keys, unset_keys));
    return out;
}

Result<std::string> where_of(Binder& binder, const schema::Schema& schema, const Json& filter) {
    return where_part(binder, schema, filter);
}

namespace {

// "UPDATE {} AS t SET {}{}" with its parameters held by the binder.
Result<std::string> update_text(Binder& binder, const schema::Schema& schema, const Json& filter,
                                const Json& update) {
    auto sets = build_assignments(binder, schema, update, std::nullopt);
    if (!sets) return fail(std::move(sets.error()));
    if (sets->empty()) return fail("没有提供要更新的字段");
    auto where = where_of(binder, schema, filter);
    if (!where) return fail(std::move(where.error()));
    return "UPDATE " + tname(binder.backend(), schema) + " AS t SET " + join_texts(*sets, ", ") +
           *where;
}

}  // namespace

Result<SqlStmt> translate_update_many(Backend backend, const schema::Schema& schema,
                                      const Json& filter, const Json& update) {
    Binder binder(backend);
    auto text = update_text(binder, schema, filter, update);
    if (!text) return fail(std::move(text.error()));
    SqlStmt stmt;
    stmt.text = std::move(*text);
    stmt.params = binder.take();
    stmt.is_write = true;
    return stmt;
}

Result<std::vector<SqlStmt>> translate_find_one_and_update(Backend backend,
                                                           const schema::Schema& schema,
                                                           const Json& filter, const Json& update,
                                                           const Json& options) {
    if (options.is_object()) {
        auto up = options.find("upsert");
        if (up != options.end() && up->is_boolean() && up->get<bool>())
            return upsert::translate_upsert(backend, schema, filter, update);
    }
    Binder binder(backend);
    auto text = update_text(binder, schema, filter, update);
    if (!text) return fail(std::move(text.error()));
    const auto cols = returning_cols(schema);
    std::vector<SqlStmt> out;
    if (backend != Backend::MySql) {
        out.push_back(write_with_returning(backend, schema, std::move(*text), cols, binder.take()));
        return out;
    }
    auto back = read_back(backend, schema, filter, cols);
    if (!back) return fail(std::move(back.error()));
    SqlStmt write;
    write.text = std::move(*text);
    write.params = binder.take();
    write.is_write = true;
    out.push_back(std::move(write));
    out.push_back(std::move(*back));
    return out;
}

SqlStmt write_with_returning(Backend backend, const schema::Schema& schema, std::string text,
                             const std::vector<std::string>& cols, std::vector<Json> params) {
    SqlStmt stmt;
    std::vector<std::string> quoted;
    for (const auto& c : cols) quoted.push_back(backend.quote_ident(c));
    stmt.text = std::move(text) + " RETURNING " + join_texts(quoted, ", ");
    stmt.params = std::move(params);
    stmt.returning = cols;
    stmt.row_shape = returning_shape(schema, cols);
    stmt.is_write = true;
    return stmt;
}

Result<SqlStmt> read_back(Backend backend, const schema::Schema& schema, const Json& filter,
                          const std::vector<std::string>& cols) {
    std::vector<std::string> select;
    for (const auto& c : cols) select.push_back("t." + backend.quote_ident(c));
    Binder binder(backend);
    auto where = where_of(binder, schema, filter);
    if (!where) return fail(std::move(where.error()));
    SqlStmt stmt;
    stmt.text =
        "SELECT " + join_texts(select, ", ") + " FROM " + tname(backend, schema) + " t" + *where;
    stmt.params = binder.take();
    stmt.row_shape = returning_shape(schema, cols);
    return stmt;
}

}  // namespace quillet::dialect::write::update

// Method group "SQL": translation of command documents into statements, the folding of result
// rows back into documents, and the schema tools.
#include "frame.hpp"
#include "schema/registry.hpp"
#include "dialect/catalogue.hpp"
#include "dialect/overlay.hpp"
#include "dialect/raw.hpp"
#include "dialect/row.hpp"
#include "dialect/translate.hpp"

namespace quillet::py {

namespace {

// The backend name is checked before the command is converted, so a bad name is reported as such
// whatever the command holds.
PyObject* dialect_translate(Call& call) {
    std::string backend_name;
    if (!call.text(0, backend_name)) return nullptr;
    auto backend = dialect::Backend::parse(backend_name);
    if (!backend) return raise(backend.error());
    Json cmd;
    if (!call.value(1, cmd)) return nullptr;
    return result(dialect::translate::translate(*backend, cmd, call.core()));
}

// Rows of one statement folded into documents by the statement's row shape; rows that are not a
// list fold into nothing.
PyObject* restore_rows(Call& call) {
    Json shape;
    Json rows;
    if (!call.value(0, shape) || !call.value(1, rows)) return nullptr;
    return result(dialect::row::restore_rows_json(shape, rows));
}

// Named parameters compiled into placeholders, or positional ones passed through; the write flag
// given, or inferred from the first word.
PyObject* raw_stmt_compile(Call& call) {
    std::string backend_name;
    std::string sql;
    if (!call.text(0, backend_name) || !call.text(1, sql)) return nullptr;
    std::optional<bool> is_write;
    if (!call.maybe_flag(3, is_write)) return nullptr;
    auto backend = dialect::Backend::parse(backend_name);
    if (!backend) return raise(backend.error());
    Json params;
    if (!call.value(2, params)) return nullptr;
    auto stmt = dialect::raw::compile_raw_stmt(*backend, sql, params, is_write);
    if (!stmt) return raise(stmt.error());
    return json(stmt->to_value());
}

// The backend is only validated: catalogue rows already carry what the derivation needs.
PyObject* schema_from_rows(Call& call) {
    std::string backend_name;
    if (!call.text(1, backend_name)) return nullptr;
    auto backend = dialect::Backend::parse(backend_name);
    if (!backend) return raise(backend.error());
    Json rows;
    if (!call.value(0, rows)) return nullptr;
    return json(dialect::catalogue::schema_def_from_rows(rows));
}

PyObject* merge_schema(Call& call) {
    Json base;
    Json overlay;
    if (!call.value(0, base) || !call.value(1, overlay)) return nullptr;
    return json(dialect::overlay::merge_schema(base, overlay));
}

const MethodGroup kDialectMethods{
    {"dialect_translate($self, backend, cmd)", Borrow::Shared, dialect_translate,
     "将命令文档翻译为目标 SQL 后端的语句，返回 `{backend, stmts, warnings, unsupported}`"},
    {"restore_rows($self, shape, rows)", Borrow::Shared, restore_rows,
     "按语句的 `rowShape` 把扁平结果行还原为嵌套文档（按 `_id` 分组，关系重组为数组 / 单对象）"},
    {"schema_from_rows($self, rows, backend)", Borrow::Shared, schema_from_rows,
     "由数据库目录行（tables / columns / fks）推导 schema 定义列表，按表名排序"},
    {"merge_schema($self, base, overlay)", Borrow::Shared, merge_schema,
     "将覆盖定义按 name 合并到基础定义上（fields / relations 逐项替换，权限等成员整体替换）"},
    {"raw_stmt_compile($self, backend, text, params=None, is_write=None)", Borrow::Shared,
     raw_stmt_compile, "原生 SQL 语句编译：位置档透传 / 命名档 `:name` 编译 + 读写推断（C3）"},
    // SQL METHODS
};

}  // namespace

}  // namespace quillet::py

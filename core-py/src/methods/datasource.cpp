// Method group "data source": which kind of database a schema's data source is.
#include "frame.hpp"
#include "schema/registry.hpp"

namespace quillet::py {

namespace {

// Argument indices follow the signature in the method table without counting `$self`, so
// `schema_name` is 0 and `config` is 1; reordering one means changing the other.
PyObject* resolve_datasource(Call& call) {
    std::string schema_name;
    Json config;
    if (!call.text(0, schema_name) || !call.value(1, config)) return nullptr;
    auto kind = call.core().resolve_datasource(schema_name, config);
    if (!kind) return raise(kind.error());
    return text(kind->as_str());
}

PyObject* schema_datasource(Call& call) {
    std::string schema_name;
    if (!call.text(0, schema_name)) return nullptr;
    auto name = call.core().schema_datasource(schema_name);
    if (!name) return raise(name.error());
    // The result has two layers: the outer one failing was raised above, while an empty inner one
    // means the schema declares no name. That gives `None`, not an exception, and must be ruled
    // out before the double dereference below.
    if (!*name) return none();
    return text(**name);
}

const MethodGroup kDatasourceMethods{{
    {"resolve_datasource($self, schema_name, config=None)", Borrow::Shared, resolve_datasource,
     "解析 schema 绑定的数据源 kind（`\"mongo\"` / `\"mysql\"` / `\"postgres\"` / "
     "`\"sqlite\"`）\n\n"
     "`config` 形状：`{ \"sources\": { \"<name>\": \"<kind>\" } }`；`None` → 单源 Mongo。"},
    {"schema_datasource($self, schema_name)", Borrow::Shared, schema_datasource,
     "schema 声明的数据源名（未声明 → `None`，语义为 `default`）"},
}};

}  // namespace

}  // namespace quillet::py

// Method group "computed fields": per-document processing, the asynchronous columns the host
// runs, dependency injection, and the finalize stages of the host's read loop.
#include "command/finalize.hpp"
#include "computes/inject.hpp"
#include "computes/process.hpp"
#include "frame.hpp"
#include "pipeline/parse.hpp"
#include "schema/registry.hpp"

namespace quillet::py {

namespace {

using pipeline::ast::Ast;

// A parsed query (argument 0) and its model's schema.
struct Query {
    Ast ast;
    const schema::Schema* schema = nullptr;
};

bool parse_query(Call& c, Query& out) {
    std::string gql;
    if (!c.text(0, gql)) return false;
    auto ast = pipeline::parse::parse_gql(gql);
    if (!ast) {
        raise(ast.error());
        return false;
    }
    auto schema = c.core().get(ast->model);
    if (!schema) {
        raise(schema.error());
        return false;
    }
    out.ast = std::move(*ast);
    out.schema = *schema;
    return true;
}

// A list argument; any other value holds no documents.
bool items_arg(Call& c, std::size_t i, Json& out) {
    if (!c.value(i, out)) return false;
    if (!out.is_array()) out = Json::array();
    return true;
}

PyObject* process_node(Call& c) {
    Query q;
    std::optional<permission::Context> ctx;
    Json doc;
    if (!parse_query(c, q) || !c.ctx(2, ctx) || !c.value(1, doc)) return nullptr;
    auto done = computes::run::sync::process_node(doc, q.ast.fields, q.ast.relations, *q.schema,
                                                  ctx, c.core(), &c.fns());
    if (!done) return raise(done.error());
    return json(Json{{"doc", std::move(doc)}});
}

PyObject* async_fn_refs(Call& c) {
    std::string model;
    if (!c.text(0, model)) return nullptr;
    auto schema = c.core().get(model);
    if (!schema) return raise(schema.error());
    std::optional<permission::Context> ctx;
    if (!c.ctx(1, ctx)) return nullptr;
    Json refs = Json::array();
    for (auto& entry : computes::run::async_::select_async_fns(c.core(), **schema, ctx)) {
        refs.push_back(std::move(entry.fn_ref));
    }
    return json(std::move(refs));
}

PyObject* inject_depends(Call& c) {
    Query q;
    if (!parse_query(c, q)) return nullptr;
    return result(computes::inject::describe_injection(q.ast, *q.schema));
}

PyObject* strip_dep_injected(Call& c) {
    Json info;
    Json items;
    if (!c.value(0, info) || !items_arg(c, 1, items)) return nullptr;
    computes::inject::strip_dep_injected(items, computes::inject::InjectInfo::from_value(info));
    return json(Json{{"items", std::move(items)}});
}

PyObject* prepare_query(Call& c) {
    std::optional<permission::Context> ctx;
    Json items;
    Json postprocess;
    if (!c.ctx(2, ctx) || !items_arg(c, 1, items) || !c.value(0, postprocess)) return nullptr;
    auto fn_refs = command::finalize::prepare_query(postprocess, items, c.core(), &c.fns(), ctx);
    if (!fn_refs) return raise(fn_refs.error());
    return json(Json{{"fnRefs", std::move(*fn_refs)}, {"items", std::move(items)}});
}

PyObject* strip_query(Call& c) {
    Json postprocess;
    Json items;
    std::optional<permission::Context> ctx;
    if (!c.value(0, postprocess) || !items_arg(c, 1, items) || !c.ctx(2, ctx)) return nullptr;
    auto done = command::finalize::strip_query(postprocess, items, c.core(), ctx);
    if (!done) return raise(done.error());
    return json(Json{{"items", std::move(items)}});
}

const MethodGroup kGroup{{
    {"process_node($self, gql, doc, ctx=None)", Borrow::Shared, process_node,
     "逐条后处理文档（默认值 → 同步 fn → 递归下钻 → 权限裁剪），返回 `{doc}`"},
    {"async_fn_refs($self, model, ctx=None)", Borrow::Shared, async_fn_refs,
     "需由 Host 异步执行的计算列 `fn_ref` 列表（已按 `comp.read` 权限过滤）"},
    {"inject_depends($self, gql)", Borrow::Shared, inject_depends,
     "收集关系依赖并注入 AST，返回 `{relDeps, ast, injectInfo}`"},
    {"strip_dep_injected($self, inject_info, items)", Borrow::Shared, strip_dep_injected,
     "剥离 asyncFn 依赖注入的字段，返回 `{items}`"},
    {"prepare_query($self, postprocess, items, ctx=None)", Borrow::Shared, prepare_query,
     "finalize 第一阶段：逐条 `process_node`，返回 `{items, fnRefs}`"},
    {"strip_query($self, postprocess, items, ctx=None)", Borrow::Shared, strip_query,
     "finalize 第三阶段：剥离 asyncFn 依赖注入的字段，返回 `{items}`"},
}};

}  // namespace

}  // namespace quillet::py

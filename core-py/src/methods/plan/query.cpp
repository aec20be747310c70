// Method group "query planning": GQL reads as the host asks for them. build_pipeline is the host's
// direct view of the pipeline builder; the read plans join this table.
#include "command/count.hpp"
#include "command/page.hpp"
#include "command/read_plan.hpp"
#include "command/sort_restore.hpp"
#include "convert.hpp"
#include "frame.hpp"
#include "methods/plan/route.hpp"
#include "pipeline/ast.hpp"
#include "pipeline/build.hpp"
#include "pipeline/parse.hpp"
#include "pipeline/projection.hpp"
#include "pipeline/token.hpp"
#include "schema/registry.hpp"

namespace quillet::py {

namespace {

// No context gate and no read right here: the builder only shows what a query becomes.
PyObject* build_pipeline(Call& call) {
    std::string gql;
    if (!call.text(0, gql)) return nullptr;
    Json params;
    if (!call.object(1, params)) return nullptr;
    std::optional<permission::Context> ctx;
    if (!call.ctx(2, ctx)) return nullptr;

    // Parsed before the token list is built: a token as a JSON value costs hundreds of bytes, and
    // text that does not parse (or is too long to) must not cost that.
    auto ast = pipeline::parse::parse_gql(gql);
    if (!ast) return raise(ast.error());
    Json tokens = Json::array();
    // The tokenizer runs over the same text a second time, independently of the parse above, so
    // the tokens shown belong to the full query text.
    for (const auto& token : pipeline::token::tokenize(gql)) {
        tokens.push_back(pipeline::token::token_to_value(token));
    }
    // The selection as written: building flattens object fields in place.
    Json ast_value = ast->to_value();

    const auto& core = call.core();
    auto schema = core.get(ast->model);
    if (!schema) return raise(schema.error());
    // ctx is moved into the access object and must not be read after this line. The same object
    // then serves the stage builder and the projection, so both work under one caller.
    const access::Access access(core, std::move(ctx));
    auto stages = pipeline::build::build_pipeline(*ast, params, access);
    if (!stages) return raise(stages.error());
    // The projection is built after the stages, so it sees the AST as the builder left it, with
    // object fields already flattened. Swapping the two calls would feed it the unflattened
    // selection, which is what the ast key of the result shows.
    auto projection = pipeline::projection::build_projection(*ast, access.of(**schema));

    Json out = Json::object();
    out["tokens"] = std::move(tokens);
    out["ast"] = std::move(ast_value);
    out["pipeline"] = std::move(*stages);
    out["projection"] = std::move(projection);
    return json(std::move(out));
}

// A list argument; any other value holds nothing.
bool list_arg(Call& call, std::size_t i, std::vector<Json>& out) {
    Json v;
    // False means that the conversion itself failed and the caller must return nullptr. A value
    // that converts but is not a list gives true with an empty vector.
    if (!call.value(i, v)) return false;
    out.clear();
    if (v.is_array()) {
        out.reserve(v.size());
        for (auto& item : v) out.push_back(std::move(item));
    }
    return true;
}

// Bridges the typed read plan to the Result<Json> that plan_result takes. The error is passed
// through unchanged, so plan_result is the one place on this path that raises it.
Result<Json> plan_value(Result<command::query::QueryPlan>&& plan) {
    if (!plan) return fail(std::move(plan.error()));
    return std::move(*plan).to_value();
}

using ReadEntry = Result<command::query::QueryPlan> (*)(std::string_view, const Json&,
                                                        const schema::registry::Registry&,
                                                        const std::optional<permission::Context>&);

// Shared body of plan_query and plan_query_one, which differ just in the planning function handed
// in as entry. Whatever is added here affects both methods, and an entry must keep the ReadEntry
// signature to fit.
PyObject* read_plan(Call& call, ReadEntry entry) {
    std::string gql;
    if (!call.text(0, gql)) return nullptr;
    Json params;
    std::optional<permission::Context> ctx;
    std::optional<Json> route_override;
    // The short-circuit keeps positional order: params, then ctx, then the override. A malformed
    // override therefore fails here, before the query is planned, while the decision whether an
    // override is permitted comes after planning, in plan_result.
    if (!call.object(1, params) || !call.ctx(2, ctx) || !call.route_override(3, route_override)) {
        return nullptr;
    }
    const auto& core = call.core();
    return methods::plan::plan_result(plan_value(entry(gql, params, core, ctx)), route_override,
                                      call);
}

PyObject* plan_query(Call& call) { return read_plan(call, command::query::plan_query); }

PyObject* plan_query_one(Call& call) { return read_plan(call, command::query::plan_query_one); }

PyObject* restore_sort_order(Call& call) {
    std::vector<Json> items;
    std::vector<Json> ids;
    if (!list_arg(call, 0, items) || !list_arg(call, 1, ids)) return nullptr;
    // Only the presence of a sort counts, so a JSON null, false or {} still reorders.
    std::optional<Json> sort;
    if (!call.maybe_value(2, sort)) return nullptr;
    // The reordering happens inside the items vector, so the output array below must be filled
    // after this call. If either argument was not a list, its vector is simply empty here.
    command::query::restore_sort_order(items, ids, sort);
    Json out_items = Json::array();
    for (auto& item : items) out_items.push_back(std::move(item));
    return json(Json{{"items", std::move(out_items)}});
}

PyObject* sorts_by_relation(Call& call) {
    // An omitted sort is answered without a conversion. Past this point sort holds a converted
    // value, so the pointer handed to the core is never null.
    if (!call.present(0)) return boolean(false);
    Json sort;
    if (!call.value(0, sort)) return nullptr;
    return boolean(command::query::sorts_by_relation(&sort));
}

// `total`: None leaves `out` alone; an int or a float is read as a float.
bool number_arg(Call& call, std::size_t i, const char* method, const char* name,
                std::optional<double>& out) {
    PyObject* o = call.arg(i);
    // Leaving the optional empty lets the caller choose the default; plan_query_with_count turns
    // it into 0 when it works out hasMore.
    if (o == Py_None) return true;
    if (PyFloat_Check(o)) {
        out = PyFloat_AS_DOUBLE(o);
        return true;
    }
    if (PyLong_Check(o)) {
        // Read as every other int argument is, so one beyond a double's range is the same
        // TypeError everywhere.
        Json v;
        if (!convert::py_to_json(o, v, name)) return false;
        // Python's bool is a subclass of int, so True and False pass PyLong_Check and may arrive
        // as JSON booleans. They are read as bool first and then widened: True gives 1.0, False
        // gives 0.0, and an int such as 25 gives 25.0.
        out = v.is_boolean() ? static_cast<double>(v.get<bool>()) : v.get<double>();
        return true;
    }
    PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be int or float, not %s", method, name,
                 Py_TYPE(o)->tp_name);
    return false;
}

PyObject* plan_query_with_count(Call& call) {
    std::string gql;
    if (!call.text(0, gql)) return nullptr;
    Json params;
    std::optional<permission::Context> ctx;
    std::optional<double> total;
    std::optional<Json> route_override;
    // total sits at index 3, between ctx and the override, so the override is index 4 here while
    // read_plan and plan_count find it at 3.
    if (!call.object(1, params) || !call.ctx(2, ctx) ||
        !number_arg(call, 3, "plan_query_with_count", "total", total) ||
        !call.route_override(4, route_override)) {
        return nullptr;
    }
    const auto& core = call.core();
    auto plan = command::count::plan_query_with_count(gql, params, core, ctx);
    // The error is raised here rather than by plan_result because the plan has to be opened first:
    // hasMore is computed from its page and added to its JSON form.
    if (!plan) return raise(plan.error());
    Json value = plan->to_value();
    // The key is added before the route override step, so a refused override discards the whole
    // value. With no total from the host the comparison uses 0; once the host has run the count
    // command it calls again with the real number.
    value["hasMore"] = command::count::has_more(plan->page, total.value_or(0));
    return methods::plan::plan_result(std::move(value), route_override, call);
}

// Works from the parsed text, params and the profile flag; the model named in the query is not
// looked up here. Text that does not parse raises the parser's error.
PyObject* resolve_page(Call& call) {
    std::string gql;
    if (!call.text(0, gql)) return nullptr;
    Json params;
    if (!call.object(1, params)) return nullptr;
    auto ast = pipeline::parse::parse_gql(gql);
    if (!ast) return raise(ast.error());
    return json(command::query::resolve_page(*ast, params, call.core().profile.is_text2query())
                    .to_value());
}

PyObject* plan_count(Call& call) {
    std::string model;
    if (!call.text(0, model)) return nullptr;
    // The filter stays optional all the way to the planner, which can thus tell a missing filter
    // from an empty one.
    std::optional<Json> filter;
    if (!call.maybe_value(1, filter)) return nullptr;
    std::optional<permission::Context> ctx;
    std::optional<Json> route_override;
    if (!call.ctx(2, ctx) || !call.route_override(3, route_override)) {
        return nullptr;
    }
    const auto& core = call.core();
    return methods::plan::plan_result(command::write::plan_count(model, core, filter, ctx),
                                      route_override, call);
}

PyObject* plan_exists(Call& call) {
    std::string model;
    if (!call.text(0, model)) return nullptr;
    // The condition starts as an empty object and is converted only when argument 1 is present, so
    // an omitted condition reaches the planner as {} and not as a JSON null. This method takes no
    // ctx, which puts the override at index 2.
    Json condition = Json::object();
    if (call.present(1) && !call.value(1, condition)) return nullptr;
    std::optional<Json> route_override;
    if (!call.route_override(2, route_override)) return nullptr;
    const auto& core = call.core();
    return methods::plan::plan_result(command::write::plan_exists(model, core, condition),
                                      route_override, call);
}

// The parameter order in each signature string is the contract with the index numbers used in the
// functions above, counted from 0 after $self. Inserting or moving a parameter means renumbering
// the reads in its function, and for the two methods behind read_plan in both signatures at once.
const MethodGroup kQueryMethods{
    {"build_pipeline($self, gql, params=None, ctx=None)", Borrow::Shared, build_pipeline,
     "解析 GQL 并构建 pipeline / projection，返回 `{tokens, ast, pipeline, projection}`"},
    {"plan_query($self, gql, params=None, ctx=None, route_override=None)", Borrow::Shared,
     plan_query, ""},
    {"plan_query_one($self, gql, params=None, ctx=None, route_override=None)", Borrow::Shared,
     plan_query_one, "queryOne 计划：未显式 `$limit` 时强制下推 `$limit(1)`"},
    {"plan_query_with_count($self, gql, params=None, ctx=None, total=None, route_override=None)",
     Borrow::Shared, plan_query_with_count,
     "列表 + 总数计划：`total` 由 Host 执行 `countCommand` 后回填，用于计算 `hasMore`"},
    {"resolve_page($self, gql, params=None)", Borrow::Shared, resolve_page,
     "解析分页（`page`/`pageSize` 或 `skip`/`limit`），返回 `{page, pageSize}`"},
    {"restore_sort_order($self, items, ids, sort=None)", Borrow::Shared, restore_sort_order,
     "两阶段查询后按阶段一 `_id` 顺序重排，返回 `{items}`"},
    {"plan_exists($self, model, condition=None, route_override=None)", Borrow::Shared, plan_exists,
     "exists 计划：仅取 `_id` 的 findOne，Host 据是否有结果判断存在"},
    {"plan_count($self, model, filter=None, ctx=None, route_override=None)", Borrow::Shared,
     plan_count, "count 计划：countDocuments（已合并 owner / RBAC 读行条件）"},
    {"sorts_by_relation($self, sort=None)", Borrow::Shared, sorts_by_relation, ""},
};

}  // namespace

}  // namespace quillet::py

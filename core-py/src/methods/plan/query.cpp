// Method group "query planning": GQL reads as the host asks for them. build_pipeline is the host's
// direct view of the pipeline builder; the read plans join this table.
#include "frame.hpp"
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
    Json params = Json::object();
    if (call.present(1)) {
        if (!call.value(1, params)) return nullptr;
        if (!params.is_object()) params = Json::object();
    }
    std::optional<permission::Context> ctx;
    if (!call.ctx(2, ctx)) return nullptr;

    Json tokens = Json::array();
    for (const auto& token : pipeline::token::tokenize(gql)) {
        tokens.push_back(pipeline::token::token_to_value(token));
    }
    auto ast = pipeline::parse::parse_gql(gql);
    if (!ast) return raise(ast.error());
    // The selection as written: building flattens object fields in place.
    Json ast_value = ast->to_value();

    const auto& core = call.core();
    auto schema = core.get(ast->model);
    if (!schema) return raise(schema.error());
    auto stages = pipeline::build::build_pipeline(*ast, params, core, ctx);
    if (!stages) return raise(stages.error());
    auto projection = pipeline::projection::build_projection(*ast, **schema, ctx, core);

    Json out = Json::object();
    out["tokens"] = std::move(tokens);
    out["ast"] = std::move(ast_value);
    out["pipeline"] = std::move(*stages);
    out["projection"] = projection ? std::move(*projection) : Json(nullptr);
    return json(std::move(out));
}

const MethodGroup kQueryMethods{
    {"build_pipeline($self, gql, params=None, ctx=None)", Borrow::Shared, build_pipeline,
     "解析 GQL 并构建 pipeline / projection，返回 `{tokens, ast, pipeline, projection}`"},
};

}  // namespace

}  // namespace quillet::py

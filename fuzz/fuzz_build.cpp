// A query as build_pipeline receives it, over a fixed registry in both profiles: the GQL text (or
// an AST in its JSON form), the parameters object and the caller context all come from the input
// {"gql": text, "ast": value, "params": value, "ctx": value, "text2query": bool}.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "input.hpp"
#include "permission/context.hpp"
#include "pipeline/ast.hpp"
#include "pipeline/build.hpp"
#include "pipeline/parse.hpp"
#include "pipeline/projection.hpp"

using namespace quillet;

namespace {

const Json& member(const Json& obj, const char* key) {
    static const Json null_value;
    auto it = obj.find(key);
    return it == obj.end() ? null_value : *it;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto in = fuzz::decode_json(data, size);
    if (!in || !in->is_object()) return fuzz::kReject;

    // An AST in JSON form reaches shapes the parser never produces (odd models, "" fields).
    const Json& gql = member(*in, "gql");
    auto ast = gql.is_string() ? pipeline::parse::parse_gql(gql.get_ref<const std::string&>())
                               : pipeline::ast::Ast::from_value(member(*in, "ast"));
    if (!ast) return 0;

    // As the Python method: parameters that are no object count as none; ctx as the frame reads it.
    Json params = member(*in, "params");
    if (!params.is_object()) params = Json::object();
    const Json& ctx_value = member(*in, "ctx");
    std::optional<permission::Context> ctx;
    if (!ctx_value.is_null()) ctx = permission::context_from_value(ctx_value);

    const bool text2query = member(*in, "text2query") == true;
    const auto& reg = fuzz::fixture_registry(text2query);
    auto schema = reg.get(ast->model);
    if (!schema) return 0;
    const access::Access access(reg, ctx);
    auto stages = pipeline::build::build_pipeline(*ast, params, access);
    // Dumping walks the whole result as the conversion back to Python does.
    if (stages) (void)stages->dump();
    (void)pipeline::projection::build_projection(*ast, access.of(**schema)).dump();
    return 0;
}

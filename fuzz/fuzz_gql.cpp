// GQL text as the host passes it: tokenizer and parser must end with an AST or one of their
// messages for any text, and a parsed AST must survive its JSON form.
#include <cstddef>
#include <cstdint>

#include "input.hpp"
#include "pipeline/ast.hpp"
#include "pipeline/parse.hpp"
#include "pipeline/token.hpp"

using namespace quillet;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view gql = fuzz::as_text(data, size);
    if (!fuzz::valid_utf8(gql)) return fuzz::kReject;

    const auto tokens = pipeline::token::tokenize(gql);
    for (const auto& t : tokens) {
        if (t.text.empty()) fuzz::report_fault("empty token");
    }
    auto parsed = pipeline::parse::parse_gql(gql);
    if (!parsed) return 0;
    // The JSON form travels to the host and back (build_pipeline's `ast`): reading it back must
    // give the same form again.
    const Json value = parsed->to_value();
    (void)value.dump();
    auto back = pipeline::ast::Ast::from_value(value);
    if (!back) fuzz::report_fault("parsed AST refused by from_value: " + back.error());
    if (back->to_value() != value) fuzz::report_fault("AST JSON form changed on the way back");
    return 0;
}

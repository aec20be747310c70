// The AST's JSON form as the host hands it back: any value is read or refused with a message, and
// what is read keeps its form.
#include <cstddef>
#include <cstdint>

#include "input.hpp"
#include "pipeline/ast.hpp"

using namespace quillet;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto v = fuzz::decode_json(data, size);
    if (!v) return fuzz::kReject;
    auto ast = pipeline::ast::Ast::from_value(*v);
    if (!ast) return 0;
    // Relations come back as an object, so a read AST already holds one relation per name in
    // name order: its JSON form reads back to the very same AST.
    auto again = pipeline::ast::Ast::from_value(ast->to_value());
    if (!again) fuzz::report_fault("AST refused its own JSON form: " + again.error());
    if (!(*again == *ast)) fuzz::report_fault("AST changed through its JSON form");
    for (const auto& [name, raw] : ast->params) {
        (void)pipeline::ast::param_value(ast->params, name, *v);
    }
    return 0;
}

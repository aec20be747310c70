// The single entry from command documents to SQL: read kinds go to the select translation, write
// kinds to the write translation, and their statements come back wrapped with the backend's name
// and what the read side reports (warnings, and work the host must do itself).
#pragma once

#include <string>
#include <vector>

#include "common.hpp"
#include "dialect/backend.hpp"
#include "dialect/ir.hpp"
#include "schema/registry.hpp"

namespace quillet::dialect::translate {

// What a translation gives, before it becomes its JSON form.
struct Translation {
    std::string backend;
    std::vector<SqlStmt> stmts;
    std::vector<std::string> warnings;
    std::vector<Json> unsupported;

    // {"backend", "stmts", "warnings", "unsupported"}, the parts moved into the value.
    Json to_value() &&;
};

// As translate, with the parts as they are (a host binding builds its own objects of them).
Result<Translation> translate_parts(Backend backend, const Json& cmd,
                                    const schema::registry::Registry& registry);

// {"backend", "stmts", "unsupported", "warnings"}; a translator's error unchanged, or
// "translate: 未支持的命令 kind = {}" for a kind neither side handles.
Result<Json> translate(Backend backend, const Json& cmd,
                       const schema::registry::Registry& registry);

}  // namespace quillet::dialect::translate

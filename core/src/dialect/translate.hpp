// The single entry from command documents to SQL: read kinds go to the select translation, write
// kinds to the write translation, and their statements come back wrapped with the backend's name
// and what the read side reports (warnings, and work the host must do itself).
#pragma once

#include "common.hpp"
#include "dialect/backend.hpp"
#include "schema/registry.hpp"

namespace quillet::dialect::translate {

// {"backend", "stmts", "unsupported", "warnings"}; a translator's error unchanged, or
// "translate: 未支持的命令 kind = {}" for a kind neither side handles.
Result<Json> translate(Backend backend, const Json& cmd,
                       const schema::registry::Registry& registry);

}  // namespace quillet::dialect::translate

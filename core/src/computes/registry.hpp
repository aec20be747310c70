// The interface through which computed columns reach the host. The core never holds host objects;
// the Python binding implements this over its callback table for the length of one call.
#pragma once

#include <string>
#include <string_view>

#include "common.hpp"

namespace quillet::computes::registry {

class FnRegistry {
public:
    virtual ~FnRegistry() = default;
    // Runs the synchronous column `fn_ref` on the document; an error text is the whole failure.
    virtual Result<Json> call_sync(std::string_view fn_ref, const Json& doc) = 0;
    // Asynchronous columns are listed for the host, never run by the core.
    virtual Result<Json> call_async(std::string_view fn_ref) = 0;
};

// The fixed answer of every call_async.
inline std::string async_must_run_on_host(std::string_view fn_ref) {
    return "异步计算列 " + std::string(fn_ref) + " 需由 Host 执行（见 prepare_query 返回的 fn_refs）";
}

}  // namespace quillet::computes::registry

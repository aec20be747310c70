/*
 * Turns the registry's profile, or a flag already derived by the caller, into either an empty
 * passing Status or an ERR_TEXT2QUERY failure.
 */
#include "command/guard.hpp"

#include "schema/registry.hpp"

namespace quillet::command {

Status forbid_t2q(const schema::registry::Registry& registry, std::string_view code) {
    if (!registry.profile.is_text2query()) return {};
    return fail("ERR_TEXT2QUERY:text2query 档禁用 [" + std::string(code) + "]（功能收缩）");
}

// Takes the flag alone, so it needs no registry; both views are copied into the message.
Status forbid_t2q_shape(bool text2query, std::string_view code, std::string_view detail) {
    if (!text2query) return {};
    return fail("ERR_TEXT2QUERY:text2query 档功能收缩 [" + std::string(code) + "]：" +
                std::string(detail));
}

// Only presence counts: the override's value is never seen here.
Status ensure_route_override_allowed(const schema::registry::Registry& registry, bool given) {
    if (!given || !registry.profile.is_text2query()) return {};
    return fail("ERR_TEXT2QUERY:text2query 档禁用 route_override（受信参数，禁 AI 侧指定）");
}

}  // namespace quillet::command

// The guards of the text2query profile: the refusals of reduced features, each naming its
// restriction code, and the gate on the host-only route override.
#pragma once

#include <string>
#include <string_view>

#include "common.hpp"

namespace quillet::schema::registry {
class Registry;
}  // namespace quillet::schema::registry

namespace quillet::command {

// Restriction codes: the text between the square brackets of a text2query refusal.
inline constexpr std::string_view kT2qArrayFieldCondition = "U1 数组字段条件";
inline constexpr std::string_view kT2qObjectFieldCondition = "U2 对象字段条件";
inline constexpr std::string_view kT2qObjectPathCondition = "U3 对象点号路径条件";
inline constexpr std::string_view kT2qObjectPathSort = "U4 对象点号路径排序";
inline constexpr std::string_view kT2qNestedRelationPath = "8c-2 嵌套关系路径";
inline constexpr std::string_view kT2qGroupByObjectPath = "$group.by object 点号路径";
inline constexpr std::string_view kT2qPipelinePassthrough = "$pipeline 直通";

// Under the registry's text2query profile: "ERR_TEXT2QUERY:text2query 档禁用 [{code}]（功能收缩）".
Status forbid_t2q(const schema::registry::Registry& registry, std::string_view code);

// With `text2query` set: "ERR_TEXT2QUERY:text2query 档功能收缩 [{code}]：{detail}"; otherwise
// passes and the detail is discarded (build it only when about to refuse).
Status forbid_t2q_shape(bool text2query, std::string_view code, std::string_view detail);

// A given route override under the text2query profile is refused: it is a host-only parameter.
Status ensure_route_override_allowed(const schema::registry::Registry& registry, bool given);

}  // namespace quillet::command

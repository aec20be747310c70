// Totals and existence: a paged list with the count of every document it pages over, a bare
// count, and an existence probe.
//
// None of them can express a relation aggregate predicate (a condition keyed by a relation
// name): a scalar count or a bare findOne has no lookups, and a total computed without the
// predicate would disagree with the items. They refuse such conditions.
#pragma once

#include <optional>
#include <string_view>

#include "command/page.hpp"
#include "command/read_plan.hpp"
#include "common.hpp"
#include "permission/context.hpp"
#include "schema/registry.hpp"

namespace quillet::command::query {

// The synthetic paging parameters: the Ast references and the params entries they name.
inline constexpr const char* kPageSkipParamRef = "@__core_page_skip__";
inline constexpr const char* kPageSkipParam = "__core_page_skip__";
inline constexpr const char* kPageLimitParamRef = "@__core_page_limit__";
inline constexpr const char* kPageLimitParam = "__core_page_limit__";

}  // namespace quillet::command::query

namespace quillet::command::count {

struct CountQueryPlan {
    query::QueryPlan plan;
    Json count_command;  // countDocuments over the same documents as the list
    query::Page page;

    // The list plan's keys plus "countCommand", "page" and "pageSize".
    Json to_value() const;
};

// The list driven by the resolved page (the query's skip and limit are rewritten to it), and the
// count over the query's condition with the caller's read restrictions. The count command is
// handed out only when the list plan succeeds.
Result<CountQueryPlan> plan_query_with_count(std::string_view gql, const Json& params,
                                             const schema::registry::Registry& registry,
                                             const std::optional<permission::Context>& ctx);

// Whether a page of `total` documents continues past `page`.
bool has_more(const query::Page& page, double total);

}  // namespace quillet::command::count

namespace quillet::command::write {

// countDocuments over the filter ({} when none) with the caller's read restrictions, after the
// context gate and the read rights.
Result<Json> plan_count(std::string_view model, const schema::registry::Registry& registry,
                        const std::optional<Json>& filter,
                        const std::optional<permission::Context>& ctx);

// A findOne of `_id` only. It takes no context: no rights are checked and no restriction is
// joined, so it is an entry for the host's own checks.
Result<Json> plan_exists(std::string_view model, const schema::registry::Registry& registry,
                         const Json& condition);

}  // namespace quillet::command::write

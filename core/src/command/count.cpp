/*
 * Plans the commands that tell how many documents match, or whether one does.
 * plan_query_with_count resolves the page, writes it into the query's parameters, derives the
 * count condition and then plans the list from the same working parameters, so the order of these
 * steps matters. plan_count takes a bare filter and applies the caller's rights, while plan_exists
 * takes a condition and no caller. All three refuse relation predicates and build their commands
 * through cmd.
 */
#include "command/count.hpp"

#include <string>
#include <utility>

#include "command/cmd.hpp"
#include "command/read_rights.hpp"
#include "pipeline/parse.hpp"
#include "types.hpp"

namespace quillet::command::count {

namespace {

using pipeline::ast::Ast;

constexpr const char* kListPredicates =
    "query_with_count 暂不支持关系聚合谓词条件（§9.6）：total 无法与 items "
    "保持一致，请改用 query 并在调用方自行统计";

// Points the query's `key` parameter at `value`: through the entry it references, or through the
// synthetic entry when it has none (or when asked to add one).
void set_paging_param(Ast& ast, Json& params, const char* key, const char* synthetic_ref,
                      const char* synthetic_entry, Json value, bool add_when_missing) {
    auto it = ast.params.find(key);
    if (it != ast.params.end()) {
        if (auto name = pipeline::ast::param_ref_name(it->second)) {
            // With skip bound to "@from", the entry "from" receives the value and the reference in
            // the query stays as written.
            params[std::string(*name)] = std::move(value);
            return;
        }
        // A reference naming nothing would leave the page unapplied.
    } else if (!add_when_missing) {
        return;
    }
    // Both halves are needed: the reference in the Ast and the entry it resolves to in `params`.
    // This also replaces a value that was not a usable reference.
    ast.params[key] = synthetic_ref;
    params[synthetic_entry] = std::move(value);
}

}  // namespace

Json CountQueryPlan::to_value() const {
    Json out = plan.to_value();
    out["countCommand"] = count_command;
    Json paging = page.to_value();
    out["page"] = std::move(paging["page"]);
    out["pageSize"] = std::move(paging["pageSize"]);
    return out;
}

// The negated comparison also catches a page size that is NaN, for which `page_size <= 0` would be
// false.
bool has_more(const query::Page& page, double total) {
    // An empty page never continues: a host looping on hasMore would otherwise never stop.
    if (!(page.page_size > 0)) return false;
    // `page` counts from zero. On page 0 with size 10, a total of 11 exceeds 10 and continues, a
    // total of 10 does not; page 1 needs more than 20.
    return total > (page.page + 1) * page.page_size;
}

Result<CountQueryPlan> plan_query_with_count(std::string_view gql, const Json& params,
                                             const schema::registry::Registry& registry,
                                             const std::optional<permission::Context>& ctx) {
    auto parsed = pipeline::parse::parse_gql(gql);
    if (!parsed) return fail(std::move(parsed.error()));
    Ast ast = std::move(*parsed);
    const access::Access access(registry, ctx);
    auto found = access.of(ast.model);
    if (!found) return fail(std::move(found.error()));
    const access::ModelAccess& rights = **found;
    const schema::Schema& schema = rights.schema();

    // A copy, because the paging entries are written into it while the caller's `params` stay as
    // they were. Anything but an object counts as no parameters.
    Json working = params.is_object() ? params : Json::object();
    // Has to run before the two rewrites below, while the skip and limit the caller wrote can
    // still be read.
    const query::Page page = query::resolve_page(ast, working, registry.profile.is_text2query());
    // The page replaces whatever skip and limit the caller wrote: a skip off the page grid moves
    // down to it, a limit above the cap comes down to it.
    const bool by_page = working.contains("page") || working.contains("pageSize");
    // Without "page" or "pageSize" from the caller, `by_page` is false and a query that has no
    // skip or limit gets none added here; those it does have are still rewritten.
    set_paging_param(ast, working, "skip", query::kPageSkipParamRef, query::kPageSkipParam,
                     query::whole_number(query::page_skip(page)), by_page);
    set_paging_param(ast, working, "limit", query::kPageLimitParamRef, query::kPageLimitParam,
                     query::whole_number(page.page_size), by_page);

    // Read before the list plan merges the restrictions into the same entry.
    const Json* condition = pipeline::ast::param_value(ast.params, "condition", working);
    Json base = condition && types::is_truthy(*condition) ? *condition : Json::object();
    base = query::own_condition(access, schema, base);
    auto restricted = rights.merge_read(base);
    Json count_condition = restricted ? std::move(*restricted) : Json::object();
    // Tested after the merge, so a relation predicate brought in by the read restrictions is
    // refused just like one from the query.
    if (types::has_relation_predicate(schema, count_condition)) return fail(kListPredicates);

    // Moves the Ast away, so everything read from it, the condition included, must be done by now.
    // `working` carries the page entries set above.
    auto plan = query::plan_query_ast_mut(std::move(ast), working, access);
    if (!plan) return fail(std::move(plan.error()));
    CountQueryPlan out;
    out.plan = std::move(*plan);
    out.count_command = cmd::cmd_count_documents(schema, count_condition);
    out.page = page;
    return out;
}

}  // namespace quillet::command::count

namespace quillet::command::write {

namespace {

constexpr const char* kCountPredicates =
    "count 不支持关系聚合谓词条件（§9.6）：标量计数无法表达关系谓词，请改用 query "
    "并在调用方自行统计";
constexpr const char* kExistsPredicates =
    "exists 不支持关系聚合谓词条件（§9.6）：标量查询无法表达关系谓词，请改用 query "
    "并自行判断是否有结果";

// The shape is checked before the relation test, so a malformed condition gets its own error. The
// message is a parameter because count and exists word their refusal differently.
Status check_shape(const schema::registry::Registry& registry, const schema::Schema& schema,
                   const Json& condition, const char* predicate_message) {
    if (auto st =
            types::validate_condition_shape(schema, condition, registry.profile.is_text2query());
        !st) {
        return st;
    }
    if (types::has_relation_predicate(schema, condition)) return fail(predicate_message);
    return {};
}

}  // namespace

// The filter is validated before the model is looked up, and the context gate and read right come
// before its names are checked. A caller without the right thus gets that error, not one about a
// column.
Result<Json> plan_count(std::string_view model, const schema::registry::Registry& registry,
                        const std::optional<Json>& filter,
                        const std::optional<permission::Context>& ctx) {
    if (filter) {
        if (auto st = types::validate_condition(*filter); !st) return fail(st.error());
    }
    const access::Access access(registry, ctx);
    if (auto st = query::ensure_context_gate(access); !st) return fail(st.error());
    auto found = access.of(model);
    if (!found) return fail(std::move(found.error()));
    const access::ModelAccess& rights = **found;
    const schema::Schema& schema = rights.schema();
    if (auto st = rights.read_right(); !st) return fail(st.error());
    if (filter) {
        if (auto st = check_shape(registry, schema, *filter, kCountPredicates); !st) {
            return fail(st.error());
        }
        if (auto st = query::check_condition_names(access, schema, *filter); !st) {
            return fail(st.error());
        }
    }
    // A JSON null that got this far is planned like an absent filter, as {}.
    Json base = filter && !filter->is_null() ? *filter : Json::object();
    base = query::own_condition(access, schema, base);
    auto restricted = rights.merge_read(base);
    // When the merge yields no condition, the count runs over {}, that is, over the whole
    // collection.
    return cmd::cmd_count_documents(schema, restricted ? *restricted : Json::object());
}

Result<Json> plan_exists(std::string_view model, const schema::registry::Registry& registry,
                         const Json& condition) {
    if (auto st = types::validate_condition(condition); !st) return fail(st.error());
    auto found = registry.get(model);
    if (!found) return fail(std::move(found.error()));
    const schema::Schema& schema = **found;
    if (auto st = check_shape(registry, schema, condition, kExistsPredicates); !st) {
        return fail(st.error());
    }
    // No caller to judge: only what no caller may name (a computed column) is refused.
    const access::Access access(registry, std::nullopt);
    if (auto st = query::check_condition_names(access, schema, condition); !st) {
        return fail(st.error());
    }
    // The condition goes in as given, and the projection {"_id": 1} limits the answer to the id of
    // the first match.
    return cmd::cmd_find_one(schema, condition, Json{{"_id", 1u}});
}

}  // namespace quillet::command::write

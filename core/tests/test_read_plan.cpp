// The read-plan entries other planners call directly (plan_query_ast_mut with synthetic
// parameters of their own, build_plan with a prepared post-processing query), and Ast shapes the
// GQL parser never produces.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command/read_plan.hpp"
#include "pipeline/parse.hpp"
#include "schema/registry.hpp"

using namespace quillet;
using namespace quillet::command::query;
using quillet::pipeline::ast::Ast;
using quillet::schema::registry::Registry;

namespace {

// Doc limits reads to its creator, so a plan for a guest has to carry a createdBy condition. Its
// relation owner leads to Person, while ghost names Missing, which is never registered;
// registration accepts that, and the failure shows up only when a relation check resolves the
// target.
Registry registry() {
    Registry r;
    for (const Json& d : {
             Json{{"name", "Doc"},
                  {"timestamps", false},
                  {"read", {"creator"}},
                  {"fields", {{"v", "int"}, {"ownerId", "string"}}},
                  {"relations",
                   {{"owner",
                     {{"model", "Person"},
                      {"type", "one"},
                      {"localField", "ownerId"},
                      {"foreignField", "_id"}}},
                    {"ghost", {{"model", "Missing"}}}}}},
             Json{{"name", "Person"}, {"timestamps", false}, {"fields", {{"name", "string"}}}},
         }) {
        auto ok = r.register_schema(d);
        // EXPECT is used because ASSERT needs a function returning void. The error text is read
        // only when the check fails, since gtest evaluates the streamed part on failure alone.
        EXPECT_TRUE(ok) << ok.error();
    }
    return r;
}

// A parse failure is recorded and an empty Ast is returned, so the caller's test goes on without
// dereferencing a failed result.
Ast read_plan_ast(std::string_view gql) {
    auto a = pipeline::parse::parse_gql(gql);
    EXPECT_TRUE(a) << a.error();
    return a ? *a : Ast{};
}

// The user_id is the value that must come back as createdBy in the guest's filters.
const permission::Context kGuest{.user_id = "u1", .roles = std::nullopt, .role = "guest"};

}  // namespace

TEST(ReadPlanEntries, AstMutUsesTheCallersSyntheticParameters) {
    const Registry r = registry();
    Ast ast = read_plan_ast("Doc { v }");
    // The reference is placed in the Ast by hand and resolves through params: "@__mine__" finds 7
    // there, which ends up as the $limit stage.
    ast.params["limit"] = "@__mine__";
    Json params = {{"__mine__", 7}};
    auto plan = plan_query_ast_mut(ast, params, access::Access(r, kGuest));
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(plan->mode, QueryMode::Aggregate);
    const Json& stages = plan->commands.at(0).at("pipeline");
    // The restriction must be the first stage. With $limit 7 ahead of it, the seven documents
    // would be picked before the owner check, and the guest could get fewer of their own than
    // exist.
    EXPECT_EQ(stages.at(0), (Json{{"$match", {{"createdBy", "u1"}}}}));
    EXPECT_EQ(stages.at(1), (Json{{"$limit", 7}}));
    // The restriction is written into the working parameters the caller handed in.
    EXPECT_EQ(params.at(kOwnerParam), (Json{{"createdBy", "u1"}}));
    // The post-processing query carries the reference and not the condition itself, so it has
    // meaning only together with the params that were filled in above.
    EXPECT_EQ(plan->postprocess->at("ast").at("params").at("condition"), kOwnerParamRef);
}

TEST(ReadPlanEntries, ConditionReferenceNamingNothingStillGetsTheRestriction) {
    // Only an Ast built by hand can hold an empty reference; the restriction must not be parked
    // in an entry the builder never reads.
    const Registry r = registry();
    Ast ast = read_plan_ast("Doc { v }");
    ast.params["condition"] = "";
    Json params = Json::object();
    auto plan = plan_query_ast_mut(ast, params, access::Access(r, kGuest));
    ASSERT_TRUE(plan) << plan.error();
    ASSERT_EQ(plan->mode, QueryMode::Find);
    // The filter is the bare owner condition: the empty reference adds nothing to it and does not
    // hide it.
    EXPECT_EQ(plan->commands.at(0).at("filter"), (Json{{"createdBy", "u1"}}));
}

TEST(ReadPlanEntries, NonObjectParamsAreReadAsEmpty) {
    const Registry r = registry();
    // An array cannot hold named parameters, and the planner has to store the owner restriction by
    // name, so it replaces the caller's value with an object in place.
    Json params = Json::array({1});
    auto plan = plan_query_ast_mut(read_plan_ast("Doc { v }"), params, access::Access(r, kGuest));
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_TRUE(params.is_object());
}

TEST(ReadPlanEntries, BuildPlanGatesDirectCallersAndKeepsTheirPostprocess) {
    Registry r = registry();
    computes::inject::InjectInfo inject;
    inject.fields = {"v"};
    // The field extra is in the prepared query but not in the executed one, so the equality below
    // can hold only if the caller's query is passed on and not rebuilt.
    Ast post = read_plan_ast("Doc { v extra }");
    auto plan = build_plan(read_plan_ast("Doc(limit: $l) { v owner { name } }"), post, inject,
                           Json{{"l", 2}}, access::Access(r, std::nullopt));
    ASSERT_TRUE(plan) << plan.error();
    // This limited query also selects the owner relation and is planned in two phases; the limited
    // query without a relation in the first test gives Aggregate.
    EXPECT_EQ(plan->mode, QueryMode::TwoPhase);
    EXPECT_EQ(plan->postprocess->at("ast"), post.to_value());
    EXPECT_EQ(plan->postprocess->at("inject"), inject.to_value());
    // Without a context build_plan merges nothing itself: the caller did it.
    EXPECT_EQ(plan->commands.at(0).at("pipeline").at(0), (Json{{"$limit", 2}}));

    // Nope is not registered, yet the expected error is the one about the context, which shows
    // that the gate runs before the model is looked up.
    r.require_context = true;
    auto gated = build_plan(read_plan_ast("Nope { v }"), post, inject, Json::object(),
                            access::Access(r, std::nullopt));
    ASSERT_FALSE(gated);
    EXPECT_TRUE(gated.error().starts_with("ERR_NO_CONTEXT:")) << gated.error();
    // The flag is switched off again so that the next refusal can come only from the profile.
    r.require_context = false;
    r.profile.kind = schema::registry::Profile::Text2Query;
    gated = build_plan(read_plan_ast("Nope { v }"), post, inject, Json::object(),
                       access::Access(r, std::nullopt));
    ASSERT_FALSE(gated);
    EXPECT_EQ(gated.error(), "ERR_TEXT2QUERY:text2query 档必须携带用户上下文");
}

TEST(ReadPlanEntries, RelationChecksSkipWithoutContextAndFailOnUnknownTargets) {
    const Registry r = registry();
    const auto& schema = **r.get("Doc");
    const Ast ast = read_plan_ast("Doc { ghost { a } v { b } }");
    // Without a context the check returns success before it resolves any target, so the
    // unregistered Missing goes unnoticed here and is reported only for the guest below.
    EXPECT_TRUE(check_readable_relations(ast.relations, schema, access::Access(r, std::nullopt)));
    auto st = check_readable_relations(ast.relations, schema, access::Access(r, kGuest));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "Schema 未注册: Missing");
}

// A pipeline counts only when the argument's reference resolves to an array, and an empty array is
// enough. An object, null, an absent entry, or a query without the argument all give false.
TEST(ReadPlanEntries, PassThroughNeedsAnArray) {
    const Ast ast = read_plan_ast("Doc(pipeline: $p) { v }");
    EXPECT_TRUE(has_pipeline(ast, Json{{"p", Json::array()}}));
    EXPECT_FALSE(has_pipeline(ast, Json{{"p", Json::object()}}));
    EXPECT_FALSE(has_pipeline(ast, Json{{"p", nullptr}}));
    EXPECT_FALSE(has_pipeline(ast, Json::object()));
    EXPECT_FALSE(has_pipeline(read_plan_ast("Doc { v }"), Json{{"p", Json::array()}}));
}

TEST(ReadPlanEntries, PlanJsonForm) {
    QueryPlan plan;
    plan.collection = "c";
    plan.mode = QueryMode::TwoPhase;
    plan.commands = {Json{{"kind", "aggregate"}}};
    // Passing both sides through sorted_keys keeps the order of keys out of the comparison. Unset
    // postprocess and sort must be written as null and not left out.
    EXPECT_EQ(sorted_keys(plan.to_value()), sorted_keys((Json{{"collection", "c"},
                                     {"commands", Json::array({Json{{"kind", "aggregate"}}})},
                                     {"mode", "two_phase"},
                                     {"postprocess", nullptr},
                                     {"sort", nullptr}})));
}

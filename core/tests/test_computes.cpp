// Computed-field pieces the Python surface does not reach: plain-field dependency injection, a
// relation selected twice (its JSON form keeps only one entry), the injection record's JSON
// round trip, the missing callback interface, and the depth bounds of the recursive walks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "computes/defaults.hpp"
#include "computes/inject.hpp"
#include "computes/process.hpp"
#include "pipeline/parse.hpp"
#include "schema/registry.hpp"

using namespace quillet;
using computes::inject::Injected;
using computes::inject::InjectInfo;
using schema::registry::Registry;

namespace {

const schema::Schema& must_register(Registry& r, const Json& defn) {
    auto ok = r.register_schema(defn);
    EXPECT_TRUE(ok) << ok.error();
    return **r.get(defn["name"].get<std::string>());
}

Json post_defn(const Json& depends) {
    return {{"name", "Post"},
            {"timestamps", false},
            {"fields", {{"title", "string"}, {"addr", {{"type", "object"}}}}},
            {"relations", {{"author", {{"model", "Post"}}}}},
            {"computes",
             {{"s", {{"asyncFn", true}, {"depends", depends}}},
              {"t", {{"fn", true}, {"depends", {"sync_only"}}}}}}};
}

using Fields = std::vector<std::string>;

struct FieldDepsCase {
    Fields selected;
    Fields added;
};

class CollectFieldDeps : public ::testing::TestWithParam<FieldDepsCase> {};

TEST_P(CollectFieldDeps, AppendsWhatTheQueryLacks) {
    Registry r;
    const auto& schema = must_register(r, post_defn({" title ", "", "_id", "author", "author { x }",
                                                     "\xE3\x80\x80score", "addr.city", "title"}));
    Fields fields = GetParam().selected;
    const Fields added = computes::inject::collect_field_deps(fields, schema);
    EXPECT_EQ(added, GetParam().added);
    Fields expected = GetParam().selected;
    expected.insert(expected.end(), added.begin(), added.end());
    EXPECT_EQ(fields, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CollectFieldDeps,
    ::testing::Values(
        // Trimmed (an ideographic space too); relations, brace forms, "" and _id are not fields;
        // a repeat is appended once; synchronous dependencies play no part.
        FieldDepsCase{{}, {"title", "score", "addr.city"}},
        FieldDepsCase{{"title", "score"}, {"addr.city"}},
        // The head selected whole already carries the sub-field.
        FieldDepsCase{{"addr"}, {"title", "score"}},
        // ...unless the query cuts the head down to sub-fields of its own.
        FieldDepsCase{{"addr", "addr.zip"}, {"title", "score", "addr.city"}},
        FieldDepsCase{{"addr.zip"}, {"title", "score", "addr.city"}}));

TEST(InjectIntoAst, WidensEverySelectionOfARelation) {
    auto ast = pipeline::parse::parse_gql("Post { author { name } author { title } }");
    ASSERT_TRUE(ast) << ast.error();
    const std::vector<computes::inject::RelDep> deps{{"author", {"name", "email"}}};
    const InjectInfo info = computes::inject::inject_into_ast(ast->relations, deps);
    ASSERT_EQ(ast->relations.size(), 2u);
    EXPECT_EQ(ast->relations[0].second.fields, (Fields{"name", "email"}));
    EXPECT_EQ(ast->relations[1].second.fields, (Fields{"title", "name", "email"}));
    ASSERT_EQ(info.relations.size(), 1u);
    EXPECT_EQ(info.relations[0].second, (Injected{Injected::Fields, {"email", "name"}}));
}

TEST(InjectInfoValue, RoundTripsAndReadsLeniently) {
    InjectInfo info;
    info.relations = {{"b", {Injected::Fields, {"x", "y"}}}, {"a", {Injected::All, {}}}};
    info.fields = {"f", "g.h"};
    const Json v = info.to_value();
    EXPECT_EQ(sorted_keys(v), sorted_keys(Json::parse(R"({"inject":{"fields":["f","g.h"],
                                  "relations":{"a":"__all__","b":["x","y"]}}})")));
    // Read back in key order, from both shapes.
    InjectInfo sorted;
    sorted.relations = {info.relations[1], info.relations[0]};
    sorted.fields = info.fields;
    EXPECT_EQ(InjectInfo::from_value(v), sorted);
    EXPECT_EQ(InjectInfo::from_value(v["inject"]), sorted);
    // Non-text items of a field list read as "", of the plain list they are skipped.
    const auto odd = InjectInfo::from_value(
        Json::parse(R"({"relations":{"r":[1,"a"],"s":"all","t":null},"fields":[1,"k"]})"));
    ASSERT_EQ(odd.relations.size(), 1u);
    EXPECT_EQ(odd.relations[0].second.fields, (Fields{"", "a"}));
    EXPECT_EQ(odd.fields, Fields{"k"});
    // A repeated name: the later entry wins in the JSON form.
    InjectInfo twice;
    twice.relations = {{"r", {Injected::All, {}}}, {"r", {Injected::Fields, {"z"}}}};
    EXPECT_EQ(twice.to_value()["inject"]["relations"], Json::parse(R"({"r":["z"]})"));
    EXPECT_EQ(InjectInfo{}.to_value(), Json::parse(R"({"inject":{}})"));
}

TEST(Defaults, SynchronousColumnsNeedACallbackInterface) {
    Registry r;
    const auto& schema = must_register(r, post_defn(Json::array()));
    auto out = computes::defaults::apply_defaults_and_computes(Json::object(), schema, nullptr);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "计算列 t 未注册同步实现");
    // Nothing to complete, nothing to call: no interface needed.
    EXPECT_EQ(computes::defaults::apply_defaults_and_computes(Json::array({1}), schema, nullptr),
              Json::array({1}));
    Json doc = Json::object();
    auto cache = computes::cache::ensure_cache(schema);
    auto done = computes::run::sync::run_computes(doc, cache, nullptr);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "计算列 t 未注册同步实现");
}

TEST(Defaults, NestedFillingStopsAtTheDepthBound) {
    // {"a": {"type": "object", "fields": {"a": …}}}, far deeper than any converted value.
    Json defs = Json::object();
    for (std::size_t i = 0; i < 2 * kMaxDepth; ++i) {
        defs = Json{{"a", {{"type", "object"}, {"fields", std::move(defs)}}}};
    }
    Json target = Json::object();
    computes::defaults::fill_nested_defaults(target, defs);
    std::size_t depth = 0;
    for (const Json* v = &target; v->is_object() && v->contains("a"); v = &(*v)["a"]) ++depth;
    EXPECT_EQ(depth, kMaxDepth);
}

TEST(ProcessNode, RelationWalkStopsAtTheDepthBound) {
    Registry r;
    const auto& schema =
        must_register(r, {{"name", "N"},
                          {"timestamps", false},
                          {"relations", {{"c", {{"model", "N"}, {"type", "one"}}}}}});
    auto walk = [&](std::size_t levels) {
        pipeline::ast::Ast ast;
        ast.model = "N";
        pipeline::ast::Relations* rels = &ast.relations;
        Json doc = Json::object();
        Json* at = &doc;
        for (std::size_t i = 0; i < levels; ++i) {
            rels->emplace_back("c", pipeline::ast::RelAst{});
            rels = &rels->back().second.relations;
            (*at)["c"] = Json::object();
            at = &(*at)["c"];
        }
        return computes::run::sync::process_document(doc, ast.fields, ast.relations, schema,
                                                     access::Access(r, std::nullopt), nullptr);
    };
    EXPECT_TRUE(walk(kMaxDepth - 1));
    auto deep = walk(kMaxDepth + 10);
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error(), "文档嵌套超过 256 层：拒绝处理过深的文档");
}

}  // namespace

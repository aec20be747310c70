// Pieces of the pipeline builder that the Python surface does not reach or would blur: the
// pass-through projection, the path-collision cleanup, let-variable names over multi-byte local
// fields, override_or_append on mixed stage lists, and the Ast that build_pipeline leaves behind.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pipeline/build.hpp"
#include "pipeline/lookup.hpp"
#include "pipeline/parse.hpp"
#include "pipeline/projection.hpp"
#include "schema/registry.hpp"

using namespace quillet;
using namespace quillet::pipeline;
using quillet::schema::registry::Registry;

namespace {

// Returned by value, so each test owns its registry. Schemas fetched from it are used only while
// that local variable lives.
Registry registry_with(const std::vector<Json>& defns) {
    Registry r;
    for (const auto& d : defns) {
        auto ok = r.register_schema(d);
        EXPECT_TRUE(ok) << ok.error();
    }
    return r;
}

// A parse failure is recorded and an empty Ast returned, so the test goes on without dereferencing
// a missing result.
ast::Ast parsed(std::string_view gql) {
    auto a = parse::parse_gql(gql);
    EXPECT_TRUE(a) << a.error();
    return a ? *a : ast::Ast{};
}

// `a` and `a.b` are both declared, which makes the dotted name a field of its own, whereas
// `title.x` has only its root declared. The relation points back to the same schema, so one
// registration is enough.
const Json kDoc = {{"name", "Doc"},
                   {"timestamps", false},
                   {"fields", {{"title", "string"}, {"a", "object"}, {"a.b", "string"}}},
                   {"relations", {{"rel", {{"model", "Doc"}}}}},
                   {"computes", {{"c", {{"fn", true}, {"depends", {"title"}}}}}}};

}  // namespace

TEST(PipelineProjection, DeclaredFieldsOnly) {
    Registry r = registry_with({kDoc});
    const auto& s = **r.get("Doc");
    // Fields selected, none declared: `_id` alone. Nothing selected: the host's stages decide.
    EXPECT_EQ(*projection::build_pipeline_projection(parsed("Doc { _id ghost }"), s),
              (Json{{"_id", 1}}));
    // No value is returned here, which differs from a projection of `_id` alone.
    EXPECT_FALSE(projection::build_pipeline_projection(parsed("Doc"), s));
    // The compute `c` and the relation `rel` add nothing to this projection; `title` is there
    // because it was selected itself.
    EXPECT_EQ(*projection::build_pipeline_projection(parsed("Doc { title c rel }"), s),
              (Json{{"_id", 1}, {"title", 1}}));
    // A dotted name counts only when declared under the whole dotted name.
    EXPECT_EQ(*projection::build_pipeline_projection(parsed("Doc { a.b title.x }"), s),
              (Json{{"_id", 1}, {"a.b", 1}}));
}

TEST(PipelineProjection, ParentCoversDeclaredDottedChild) {
    Registry r = registry_with({kDoc});
    // The child comes first in the selection and is still removed. MongoDB rejects a projection
    // that names both a path and its parent.
    EXPECT_EQ(*projection::build_pipeline_projection(parsed("Doc { a.b a }"), **r.get("Doc")),
              (Json{{"_id", 1}, {"a", 1}}));
}

TEST(PipelineProjection, IdOnlyWithoutDeclaredFields) {
    Registry r = registry_with({{{"name", "Bare"}, {"timestamps", false}}});
    EXPECT_EQ(*projection::build_pipeline_projection(parsed("Bare { x }"), **r.get("Bare")),
              (Json{{"_id", 1}}));
}

TEST(DropCoveredChildren, EveryProperPrefixCounts) {
    // `a` covers `a.b` and `a.b.c`, but not `ab.c`, because a prefix must end at a dot. `x.y`
    // covers `x.y.z` although `x` itself is not projected, and `q` covers even `q..r` with its
    // empty segment.
    Json p = {{"_id", 1}, {"a", 1},     {"a.b", 1},  {"a.b.c", 1}, {"ab.c", 1},
              {"x.y", 1}, {"x.y.z", 1}, {"q..r", 1}, {"q", 1}};
    projection::drop_covered_children(p);
    EXPECT_EQ(p, (Json{{"_id", 1}, {"a", 1}, {"ab.c", 1}, {"x.y", 1}, {"q", 1}}));
}

TEST(LetVarName, OneUnderscorePerCharacter) {
    // The double underscore is the end of the prefix followed by the field's own first character.
    EXPECT_EQ(lookup::rel_let_var("_id"), "rel__id");
    EXPECT_EQ(lookup::rel_let_var("a.b-c"), "rel_a_b_c");
    // Two-, three- and four-byte characters each give one "_".
    EXPECT_EQ(lookup::rel_let_var("\xC3\xA9x\xE5\x9C\xB0\xF0\x9F\x98\x80"), "rel__x__");
    EXPECT_EQ(lookup::let_var_name("nrel_", "$x y"), "nrel__x_y");
}

TEST(LetExpr, Shapes) {
    // `$ifNull` turns a missing local field into null, so the variable always has a value to
    // compare.
    EXPECT_EQ(lookup::rel_let_expr("f", false), (Json{{"$ifNull", {"$f", nullptr}}}));
    // The array form replaces anything but an array with `[]`, because the `$in` expression built
    // below fails on an operand that is no array.
    EXPECT_EQ(lookup::rel_let_expr("f", true),
              (Json{{"$cond", {Json{{"$isArray", "$f"}}, "$f", Json::array()}}}));
    EXPECT_EQ(lookup::rel_match_expr("k", "v", true), (Json{{"$expr", {{"$in", {"$k", "$$v"}}}}}));
}

TEST(OverrideOrAppend, FirstObjectHoldingTheKey) {
    // The leading array and string hold no keys and must be passed over without an error before
    // the first `$limit` is found.
    std::vector<Json> stages = {Json::array({1}), "x", Json{{"$limit", 3}, {"other", 1}},
                                Json{{"$limit", 4}}};
    build::override_or_append(stages, "$limit", 9);
    // The whole stage is replaced, not just the one value, so `other` is gone; the second `$limit`
    // is left as it was.
    EXPECT_EQ(stages[2], (Json{{"$limit", 9}}));
    EXPECT_EQ(stages[3], (Json{{"$limit", 4}}));
    build::override_or_append(stages, "$skip", 1);
    EXPECT_EQ(stages.back(), (Json{{"$skip", 1}}));
    EXPECT_EQ(stages.size(), 5u);
}

TEST(BuildPipeline, LeavesTheAstFlattenedAlsoOnError) {
    Registry r = registry_with(
        {{{"name", "U"},
          {"timestamps", false},
          {"fields", {{"addr", {{"type", "object"}, {"fields", {{"city", "string"}}}}}}}}});
    // The parser reads `addr { city }` as a relation. Building turns it into the field
    // `addr.city`, since `addr` is a declared object, while `ghost` stays a relation and is
    // refused. The Ast is changed in place, so the caller sees this despite the error.
    auto a = parsed("U { addr { city } ghost {} }");
    auto out = build::build_pipeline(a, Json::object(), r, std::nullopt);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "关系 \"ghost\" 未在 schema \"U\" 中定义");
    EXPECT_EQ(a.fields, (std::vector<std::string>{"addr.city"}));
    ASSERT_EQ(a.relations.size(), 1u);
    EXPECT_EQ(a.relations[0].first, "ghost");
}

TEST(BuildPipeline, GroupPathKeepsTheSelectionAsWritten) {
    Registry r = registry_with(
        {{{"name", "U"},
          {"timestamps", false},
          {"fields",
           {{"n", "string"}, {"addr", {{"type", "object"}, {"fields", {{"city", "string"}}}}}}}}});
    auto a = parsed("U(group: $g) { n addr { city } }");
    auto out = build::build_pipeline(a, Json{{"g", {{"by", {"n"}}}}}, r, std::nullopt);
    // The group stages see the object field as a selected relation, which they refuse.
    ASSERT_FALSE(out);
    // Unlike in the test above, `addr` is still a relation and no `addr.city` has been added: the
    // group path leaves the Ast unflattened.
    EXPECT_EQ(a.fields, (std::vector<std::string>{"n"}));
    EXPECT_EQ(a.relations.size(), 1u);
}

// Aggregate computed columns built from definitions registration never produces (a malformed
// agg reaching the builder through a hand-made schema), and the value expressions themselves.
#include <gtest/gtest.h>

#include <string>

#include "pipeline/agg_stages.hpp"
#include "schema/registry.hpp"

using namespace quillet;
using namespace quillet::pipeline::lookup;
using schema::registry::Registry;

namespace {

Json agg_json(const char* text) { return Json::parse(text); }

// A Course with the relation lessons and one aggregate column "c" holding `agg` as given.
schema::Schema course_with(Json agg) {
    // The schema is filled in by hand and handed straight to the builder, so `agg` can have any
    // JSON shape.
    schema::Schema s;
    s.name = "Course";
    s.collection = "courses";
    s.relations["lessons"] = schema::RelationDef{"Lesson", "many", "_id", "courseId", {}};
    schema::ComputeDef c;
    c.agg = std::move(agg);
    s.computes["c"] = c;
    return s;
}

// Only Lesson is registered, as the target of Course's relation. The check is an EXPECT because a
// gtest ASSERT cannot be used in a function that returns a value.
Registry with_lesson() {
    Registry r;
    auto ok = r.register_schema(agg_json(R"({"name": "Lesson", "collection": "lessons",
                                      "fields": {"duration": "int"}})"));
    EXPECT_TRUE(ok) << ok.error();
    return r;
}

}  // namespace

TEST(AggStagesValue, EveryOperator) {
    const Json rows = agg_json(R"({"$ifNull": ["$_c", []]})");
    EXPECT_EQ(agg_value_expr("$count", "_c", ""), (Json{{"$size", rows}}));
    // An empty or absent array must give null, which the `$cond` on size 0 ensures; a bare `$sum`
    // would answer 0.
    EXPECT_EQ(agg_value_expr("$sum", "_c", "d"),
              agg_json(R"({"$cond": [{"$eq": [{"$size": {"$ifNull": ["$_c", []]}}, 0]}, null,
                              {"$sum": "$_c.d"}]})"));
    // JSON equality compares numbers by value, so the comparison above would accept a signed 0 as
    // well; the number type needs its own check.
    EXPECT_TRUE((*agg_value_expr("$sum", "_c", "d"))["$cond"][0]["$eq"][1].is_number_unsigned());
    EXPECT_EQ(agg_value_expr("$avg", "_c", "d"), agg_json(R"({"$avg": "$_c.d"})"));
    // An empty field path still leaves the joining dot, giving "$_c.".
    EXPECT_EQ(agg_value_expr("$min", "_c", ""), agg_json(R"({"$min": "$_c."})"));
    EXPECT_EQ(agg_value_expr("$max", "_c", "d"), agg_json(R"({"$max": "$_c.d"})"));
    // Operator names match by exact case, and an unknown one gives no expression.
    EXPECT_EQ(agg_value_expr("$COUNT", "_c", ""), std::nullopt);
    EXPECT_EQ(agg_array_name("lessonCount"), "_lessonCount");
}

TEST(AggStagesBuild, MalformedDefinitionsAreRefused) {
    const Registry r = with_lesson();
    const NameSet selected{"c"};
    struct Case {
        const char* agg;
        const char* message;
    };
    // An array or an empty object fails on shape. A non-text path reads as an empty relation name,
    // so 5 is reported as relation "". `$median` names a declared relation, which leaves the
    // operator as the only thing to refuse.
    for (const Case& c : {
             Case{R"([1])", "计算列 \"c\" 的 agg 定义非法（须为 {\"$op\": \"<关系路径>\"}）"},
             Case{R"({})", "计算列 \"c\" 的 agg 定义非法（须为 {\"$op\": \"<关系路径>\"}）"},
             Case{R"({"$sum": "chapters.x"})",
                  "计算列 \"c\" 的 agg 引用的关系 \"chapters\" 未在 schema 中定义"},
             Case{R"({"$count": 5})", "计算列 \"c\" 的 agg 引用的关系 \"\" 未在 schema 中定义"},
             Case{R"({"$median": "lessons.duration"})",
                  "计算列 \"c\" 的 agg 算子 $median 不在白名单（$count/$sum/$avg/$min/$max）"},
         }) {
        auto got =
            build_agg_stages(course_with(agg_json(c.agg)), access::Access(r, std::nullopt), selected);
        // ASSERT ends the test if the build succeeds, so `error()` is read only after a refusal.
        ASSERT_FALSE(got) << c.agg;
        EXPECT_EQ(got.error(), c.message) << c.agg;
    }
    // The first key in sorted order is the operator.
    auto got = build_agg_stages(course_with(agg_json(R"({"$avg": "lessons.duration", "$zzz": 1})")),
                                access::Access(r, std::nullopt), selected);
    ASSERT_TRUE(got) << got.error();
    // The column is set by the last stage. It reads the joined rows from "_c", the column name
    // with an underscore, and "duration" is what follows the relation name in the path.
    EXPECT_EQ(got->back(), agg_json(R"({"$addFields": {"c": {"$avg": "$_c.duration"}}})"));
    // A falsy agg is no aggregate column at all.
    got = build_agg_stages(course_with(Json(0)), access::Access(r, std::nullopt), selected);
    ASSERT_TRUE(got);
    // The column is selected, yet 0 gives success with no stages, whereas the empty object above
    // is refused.
    EXPECT_TRUE(got->empty());
}

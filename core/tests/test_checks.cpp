// Shared checks and text2query guards.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "bson.hpp"
#include "command/guard.hpp"
#include "schema/definition.hpp"
#include "schema/registry.hpp"
#include "types.hpp"

using quillet::Json;
using quillet::kMaxDepth;
using quillet::Status;
using quillet::schema::definition::FieldDef;
using quillet::schema::definition::RelationDef;
using quillet::schema::definition::Schema;
using quillet::schema::registry::Profile;
namespace types = quillet::types;
namespace command = quillet::command;
namespace bson = quillet::bson;

namespace {

// A malformed literal makes parse throw, so a typing slip in a test fails that test instead of
// feeding it a null value.
Json J(const char* text) { return Json::parse(text); }

// Returns the refusal text of a check so that tests can compare it whole. If the check passed, it
// records a failure and hands back an empty string, so the comparison with the expected message
// fails as well and shows which text was missing.
std::string err(const Status& st) {
    EXPECT_FALSE(st.has_value()) << "expected a refusal";
    // error() may be read only when there is no value; the empty string stands in for it after an
    // unexpected pass.
    return st ? std::string() : st.error();
}

// A schema with fields tags (array), meta (object), name (string), untyped ("") and a relation
// items.
Schema sample_schema() {
    // The names matter to the sorted-order tests: "meta" comes before "tags", and both come after
    // operators, because '$' sorts before letters.
    Schema s;
    s.name = "Order";
    s.collection = "Order";
    FieldDef tags;
    tags.type = "array";
    FieldDef meta;
    meta.type = "object";
    FieldDef name;
    name.type = "string";
    // The type is left at its default, which RootFieldType expects to read back as an empty
    // string, distinct from a field that does not exist.
    FieldDef untyped;
    FieldDef upper;
    // The capital letter is deliberate: "Object" must not be treated as "object", so "upper.a"
    // stays allowed where "meta.a" is refused.
    upper.type = "Object";
    s.fields.emplace("tags", tags);
    s.fields.emplace("meta", meta);
    s.fields.emplace("name", name);
    s.fields.emplace("untyped", untyped);
    s.fields.emplace("upper", upper);
    // Relations are kept apart from fields, so a lookup of "items" among the fields finds nothing
    // while has_relation_predicate recognises the name.
    RelationDef items;
    items.target = "Item";
    items.foreign_field = "orderId";
    s.relations.emplace("items", items);
    return s;
}

// {"a": {"a": ... {"a": leaf}}} with `levels` objects.
Json nest_objects(std::size_t levels, Json leaf) {
    // Builds from the inside out: with 2 levels and leaf 1 it gives {"a": {"a": 1}}, and with 0
    // levels the leaf itself. A leaf that is a container adds one more level to the depth that the
    // checks count.
    Json v = std::move(leaf);
    for (std::size_t i = 0; i < levels; ++i) {
        Json o = Json::object();
        // Moving the inner value keeps the build linear; copying it would clone the whole chain at
        // each step.
        o["a"] = std::move(v);
        v = std::move(o);
    }
    return v;
}

// Taken from the code under test, so comparing with it shows which refusal was raised but not its
// wording; ValidateCondition.DepthLimit pins the literal text.
const std::string kDeep = types::too_deep_message();

// The expected messages are spelled out here instead of being fetched from the checks, so a change
// of wording in a refusal fails the tests that compare it.
std::string empty_group(const std::string& key) {
    return key + " 逻辑组为空：拒绝生成无条件的全表查询（请在组内提供至少一个条件）";
}
std::string denied_op(const std::string& key) {
    return "条件包含被拒绝的操作符 " + key + "（服务端执行类，命中拒绝名单）：请改用结构化条件";
}
std::string write_stage(const std::string& key) {
    return "聚合阶段 " + key + "（写副作用）被拒绝：不允许在查询/聚合中写落盘";
}
// This refusal does not carry the ERR_TEXT2QUERY prefix, because an index path into an array field
// is refused with the text2query flag on or off.
std::string array_index(const std::string& key) {
    return "数组字段索引路径 \"" + key +
           "\" 不支持过滤条件（各后端数组索引语义不一致；请改用整值过滤或对象点号路径）";
}
// Refusals that depend on the flag put the restriction code in brackets and then the detail, the
// same layout that the ForbidT2qShape test expects from forbid_t2q_shape.
std::string shape(const std::string& code, const std::string& detail) {
    return "ERR_TEXT2QUERY:text2query 档功能收缩 [" + code + "]：" + detail;
}

}  // namespace

// ---- is_truthy ---------------------------------------------------------------------------------

TEST(IsTruthy, FalsyAndTruthyValues) {
    // Zero is false in whatever form it is written, including negative zero, and so are the empty
    // string and null.
    for (const char* v : {"0", "0.0", "-0.0", "\"\"", "null", "false"}) {
        EXPECT_FALSE(types::is_truthy(J(v))) << v;
    }
    // Containers are true even when empty, and a string is judged by its length and not by its
    // content, so "0" and a single blank are true.
    for (const char* v : {"-1", "0.5", "\"0\"", "\" \"", "[]", "{}", "[false]", "true", "1"}) {
        EXPECT_TRUE(types::is_truthy(J(v))) << v;
    }
    // Built directly, so that signed and unsigned storage of zero are both covered whichever of
    // them the parser picks for "0".
    EXPECT_FALSE(types::is_truthy(Json(std::int64_t{0})));
    EXPECT_FALSE(types::is_truthy(Json(std::uint64_t{0})));
}

// ---- validate_condition ------------------------------------------------------------------------

TEST(ValidateCondition, ScalarsNullAndPlainConditionsPass) {
    // The near misses are the point: operator names match by exact case, so "$OR" and "$Where" are
    // ordinary keys, and the empty-group rule looks at arrays, so an "$or" holding an object
    // passes.
    for (const char* v :
         {"null", "1", "\"x\"", "true", "{}", "[]", R"({"a": 1, "b": {"$in": [1, 2]}})",
          R"({"$nor": [{"a": 1}]})", R"({"$or": {"a": 1}})", R"({"$OR": [], "$Where": 1})"}) {
        EXPECT_TRUE(types::validate_condition(J(v)).has_value()) << v;
    }
}

// A group without members would turn into no condition at all and so match the whole table. The
// walk therefore has to reach groups under field names, inside the items of other groups and
// inside plain array values.
TEST(ValidateCondition, EmptyLogicalGroupsAtAnyDepth) {
    EXPECT_EQ(err(types::validate_condition(J(R"({"$or": []})"))), empty_group("$or"));
    EXPECT_EQ(err(types::validate_condition(J(R"({"$and": []})"))), empty_group("$and"));
    EXPECT_EQ(err(types::validate_condition(J(R"({"$nor": []})"))), empty_group("$nor"));
    // inside a field condition
    EXPECT_EQ(err(types::validate_condition(J(R"({"price": {"$or": []}})"))), empty_group("$or"));
    // inside an item of a logical group
    EXPECT_EQ(err(types::validate_condition(J(R"({"$and": [{"a": 1}, {"$nor": []}]})"))),
              empty_group("$nor"));
    // inside an array value
    EXPECT_EQ(err(types::validate_condition(J(R"([{"x": [{"$or": []}]}])"))), empty_group("$or"));
}

// The key alone decides. Null, text, an empty object and a number are all refused, so no value can
// make such an operator acceptable, at the top level or below it.
TEST(ValidateCondition, ServerCodeOperatorsWhateverTheValue) {
    EXPECT_EQ(err(types::validate_condition(J(R"({"$where": null})"))), denied_op("$where"));
    EXPECT_EQ(err(types::validate_condition(J(R"({"$where": "this.a > 1"})"))),
              denied_op("$where"));
    // Three ordinary keys lie above the operator, which shows that the walk goes down through
    // field values and not just through logical groups.
    EXPECT_EQ(err(types::validate_condition(J(R"({"a": {"b": {"c": {"$function": {}}}}})"))),
              denied_op("$function"));
    EXPECT_EQ(err(types::validate_condition(J(R"({"$or": [{"$accumulator": 1}]})"))),
              denied_op("$accumulator"));
}

// Json objects keep the order in which their members were written, so the checks have to sort the
// keys themselves to give the same message for the same condition. In both inputs here the key
// that sorts later is written first.
TEST(ValidateCondition, FirstFailingKeyInSortedOrder) {
    EXPECT_EQ(err(types::validate_condition(J(R"({"$where": 1, "$and": []})"))),
              empty_group("$and"));
    // Keys are sorted level by level: "a" is walked to its end before "b", so the "$where" inside
    // "a" is reported although "$or" sorts before "$where".
    EXPECT_EQ(err(types::validate_condition(J(R"({"b": {"$or": []}, "a": {"$where": 1}})"))),
              denied_op("$where"));
}

TEST(ValidateCondition, DepthLimit) {
    // exactly kMaxDepth nested objects pass
    EXPECT_TRUE(types::validate_condition(nest_objects(kMaxDepth, Json(1))).has_value());
    // one more container level is refused cleanly
    EXPECT_EQ(err(types::validate_condition(nest_objects(kMaxDepth + 1, Json(1)))), kDeep);
    // Depth counts containers, not scalars. With a limit of 256, 256 objects around the number 1
    // pass, but the same objects around an empty array make 257 containers and are refused.
    EXPECT_EQ(err(types::validate_condition(nest_objects(kMaxDepth, Json::array()))), kDeep);
    // a refusal above the limit is still reported with its own message (found first)
    Json v = J(R"({"$and": []})");
    // "z" sorts after "$and", so the empty group ends the walk before the branch that is too deep
    // is entered.
    v["z"] = nest_objects(kMaxDepth + 10, Json(1));
    EXPECT_EQ(err(types::validate_condition(v)), empty_group("$and"));
    // very deep input (far beyond the limit) does not recurse unboundedly
    Json deep = Json(1);
    // Wrapping in a loop builds the 100000 levels without recursion in the test itself, so the
    // stack use that matters is that of the check.
    for (int i = 0; i < 100000; ++i) {
        Json a = Json::array();
        a.push_back(std::move(deep));
        deep = std::move(a);
    }
    EXPECT_EQ(err(types::validate_condition(deep)), kDeep);
    // The other assertions would follow a reworded message, since kDeep is computed; this one
    // fixes the text and the limit of 256 that it quotes.
    EXPECT_EQ(kDeep, "条件嵌套超过 256 层：拒绝处理过深的条件（请简化条件结构）");
}

// ---- validate_pipeline_stages ------------------------------------------------------------------

TEST(ValidatePipelineStages, WriteStagesAreRefused) {
    // The write stage sits in the second stage and behind another key, so looking at the first
    // stage or at the first key of a stage would miss it.
    std::vector<Json> stages{J(R"({"$match": {"a": 1}})"), J(R"({"$limit": 5, "$out": "x"})")};
    EXPECT_EQ(err(types::validate_pipeline_stages(stages)), write_stage("$out"));
    EXPECT_EQ(err(types::validate_pipeline_stages(std::vector<Json>{J(R"({"$merge": {}})")})),
              write_stage("$merge"));
    // the Json form takes an array of stages
    EXPECT_EQ(err(types::validate_pipeline_stages(J(R"([{"$out": 1}])"))), write_stage("$out"));
}

// After the stage names have been looked at, the value of a stage goes through the same rules as a
// condition, which is why the expected messages are those of validate_condition.
TEST(ValidatePipelineStages, StageValuesAreConditions) {
    // "$expr" is no exception: the operator under it is still found.
    EXPECT_EQ(err(types::validate_pipeline_stages(
                  std::vector<Json>{J(R"({"$match": {"$expr": {"$accumulator": {}}}})")})),
              denied_op("$accumulator"));
    EXPECT_EQ(err(types::validate_pipeline_stages(
                  std::vector<Json>{J(R"({"$match": {"$or": []}})")})),
              empty_group("$or"));
    // an array stage: each item is a condition
    EXPECT_EQ(err(types::validate_pipeline_stages(
                  std::vector<Json>{J(R"([{"a": 1}, {"$where": 1}])")})),
              denied_op("$where"));
    // $out nested below the top level of a stage is not a write stage
    EXPECT_TRUE(types::validate_pipeline_stages(
                    std::vector<Json>{J(R"({"$facet": {"x": [{"$out": "c"}]}})")})
                    .has_value());
}

// Stage-name and condition rules share one pass over the sorted keys. "$match" comes before
// "$out", so the refusal inside the "$match" value wins although "$out" is written first.
TEST(ValidatePipelineStages, SortedKeysWithinAStageAndOtherStagesSkipped) {
    // "$match" sorts before "$out"
    EXPECT_EQ(err(types::validate_pipeline_stages(
                  std::vector<Json>{J(R"({"$out": "x", "$match": {"$where": 1}})")})),
              denied_op("$where"));
    // Entries that are neither objects nor arrays have no keys to look at and are skipped, not
    // refused.
    EXPECT_TRUE(types::validate_pipeline_stages(std::vector<Json>{Json(1), Json("s"), Json()})
                    .has_value());
    EXPECT_TRUE(types::validate_pipeline_stages(std::vector<Json>{}).has_value());
    EXPECT_TRUE(types::validate_pipeline_stages(J("null")).has_value());
    // A Json that is not an array holds no stages, so it passes in spite of its "$out" key. A pass
    // here does not show that the argument was a pipeline.
    EXPECT_TRUE(types::validate_pipeline_stages(J(R"({"$out": 1})")).has_value());  // not a list
}

TEST(ValidatePipelineStages, DepthLimit) {
    Json ok_stage = Json::object();
    // The stage object is itself the first level: 1 + 255 objects reach the limit of 256 and pass,
    // while the 1 + 256 built below exceed it.
    ok_stage["$match"] = nest_objects(kMaxDepth - 1, Json(1));
    EXPECT_TRUE(types::validate_pipeline_stages(std::vector<Json>{ok_stage}).has_value());
    Json deep_stage = Json::object();
    deep_stage["$match"] = nest_objects(kMaxDepth, Json(1));
    EXPECT_EQ(err(types::validate_pipeline_stages(std::vector<Json>{deep_stage})), kDeep);
    // A stage given as an array counts as a level too, so this one also reaches 257 containers.
    Json deep_array = Json::array({nest_objects(kMaxDepth, Json(1))});
    EXPECT_EQ(err(types::validate_pipeline_stages(std::vector<Json>{deep_array})), kDeep);
}

// ---- validate_condition_shape ------------------------------------------------------------------

TEST(ValidateConditionShape, ArrayField) {
    const Schema s = sample_schema();
    // An index path is refused in both modes, unlike a condition on the whole array, which the
    // assertions below let through until the flag is set.
    for (bool t2q : {false, true}) {
        EXPECT_EQ(err(types::validate_condition_shape(s, J(R"({"tags.0": "x"})"), t2q)),
                  array_index("tags.0"));
    }
    EXPECT_TRUE(types::validate_condition_shape(s, J(R"({"tags": "x"})"), false).has_value());
    EXPECT_EQ(err(types::validate_condition_shape(s, J(R"({"tags": "x"})"), true)),
              shape("U1 数组字段条件", "数组字段 \"tags\" 不支持过滤条件（U1/D2）"));
}

// With the flag off, both forms on an object field pass. With it on they are refused under
// different codes, U2 for the field itself and U3 for a dotted path into it, so the check has to
// tell the two apart.
TEST(ValidateConditionShape, ObjectField) {
    const Schema s = sample_schema();
    EXPECT_TRUE(types::validate_condition_shape(s, J(R"({"meta": {}})"), false).has_value());
    EXPECT_TRUE(types::validate_condition_shape(s, J(R"({"meta.a": 1})"), false).has_value());
    EXPECT_EQ(err(types::validate_condition_shape(s, J(R"({"meta": {}})"), true)),
              shape("U2 对象字段条件", "对象字段 \"meta\" 不支持过滤条件（U2/D2）"));
    EXPECT_EQ(err(types::validate_condition_shape(s, J(R"({"meta.a": 1})"), true)),
              shape("U3 对象点号路径条件", "对象点号路径 \"meta.a\" 不支持过滤条件（U3/D2）"));
    // type words match exactly
    EXPECT_TRUE(types::validate_condition_shape(s, J(R"({"upper.a": 1})"), true).has_value());
}

// Restrictions apply to the field at the root of a key, and to keys in condition position.
// Relations, unknown, untyped and scalar fields therefore pass, and so do keys nested under a
// field or under "$expr" and "$not". An "$or" is entered when it holds an array, so the object
// form passes, as does an array at the top level.
TEST(ValidateConditionShape, UnrestrictedKeys) {
    const Schema s = sample_schema();
    for (const char* v :
         {R"({"items": {"$size": 1}})", R"({"nosuch.a": 1, "nosuch": 2})", R"({"name": "x"})",
          R"({"name.first": "x"})", R"({"untyped.a": 1})", R"({"$expr": {"tags.0": 1}})",
          R"({"$not": {"tags": 1}})", R"({"name": {"tags": 1, "meta.a": 2}})", "null", "1",
          R"([{"tags": 1}])", R"({"$or": {"tags": 1}})"}) {
        EXPECT_TRUE(types::validate_condition_shape(s, J(v), true).has_value()) << v;
    }
}

// The three group operators are transparent: the keys of their items are judged as if they stood
// at the top level.
TEST(ValidateConditionShape, LogicalGroupsAreLookedThrough) {
    const Schema s = sample_schema();
    EXPECT_EQ(err(types::validate_condition_shape(s, J(R"({"$or": [{"name": 1}, {"meta": 1}]})"),
                                                  true)),
              shape("U2 对象字段条件", "对象字段 \"meta\" 不支持过滤条件（U2/D2）"));
    // The index path lies two groups down and the flag is off, so this also shows that the refusal
    // common to both modes reaches nested items.
    EXPECT_EQ(err(types::validate_condition_shape(
                  s, J(R"({"$and": [{"$nor": [{"tags.1": 1}]}]})"), false)),
              array_index("tags.1"));
}

// One input gives two different messages: with the flag "meta" fails first, and without it "meta"
// is allowed, so the walk goes on to "tags.0".
TEST(ValidateConditionShape, FirstFailingKeyInSortedOrder) {
    const Schema s = sample_schema();
    // "meta" < "tags.0"
    EXPECT_EQ(err(types::validate_condition_shape(s, J(R"({"tags.0": 1, "meta": 1})"), true)),
              shape("U2 对象字段条件", "对象字段 \"meta\" 不支持过滤条件（U2/D2）"));
    // without the flag the object key passes and the array index is refused
    EXPECT_EQ(err(types::validate_condition_shape(s, J(R"({"tags.0": 1, "meta": 1})"), false)),
              array_index("tags.0"));
    // "$or" sorts before field names
    EXPECT_EQ(err(types::validate_condition_shape(s, J(R"({"meta": 1, "$or": [{"tags": 1}]})"),
                                                  true)),
              shape("U1 数组字段条件", "数组字段 \"tags\" 不支持过滤条件（U1/D2）"));
}

TEST(ValidateConditionShape, DepthLimit) {
    const Schema s = sample_schema();
    // {"$or": [{"$or": [ ... {"name": 1} ... ]}]}: every group adds two container levels
    auto nest_or = [](std::size_t groups) {
        // The innermost object is a container as well, so n groups make 2n + 1 levels.
        Json v = J(R"({"name": 1})");
        for (std::size_t i = 0; i < groups; ++i) {
            Json o = Json::object();
            // Json::array makes the braces a one-element array, which is the form that the walk
            // enters.
            o["$or"] = Json::array({std::move(v)});
            v = std::move(o);
        }
        return v;
    };
    // With a limit of 256, 127 groups give 2 * 127 + 1 = 255 levels and pass, while 128 groups
    // give 257 and are refused. The sum is odd for each number of groups, so 256 itself cannot be
    // hit with this shape.
    EXPECT_TRUE(types::validate_condition_shape(s, nest_or(kMaxDepth / 2 - 1), true).has_value());
    EXPECT_EQ(err(types::validate_condition_shape(s, nest_or(kMaxDepth / 2), true)), kDeep);
    EXPECT_EQ(err(types::validate_condition_shape(s, nest_or(50000), false)), kDeep);
}

// ---- validate_sort_shape -----------------------------------------------------------------------

TEST(ValidateSortShape, ObjectPathsOnlyUnderText2query) {
    const Schema s = sample_schema();
    // Ordering by a path inside an object is the one sort key that the flag forbids; the same
    // input passes without it.
    EXPECT_TRUE(types::validate_sort_shape(s, J(R"({"meta.a": 1})"), false).has_value());
    EXPECT_EQ(err(types::validate_sort_shape(s, J(R"({"meta.a": 1})"), true)),
              "ERR_TEXT2QUERY:text2query 档功能收缩 [U4 对象点号路径排序]：对象点号路径 "
              "\"meta.a\" 不支持排序（U4/D2）");
    for (bool t2q : {false, true}) {
        // Sorting is looser than filtering: "tags.0", "tags" and "meta" pass here in both modes,
        // although validate_condition_shape refuses them as filters when the flag is on.
        for (const char* v : {R"({"meta": 1})", R"({"tags.0": -1})", R"({"tags": 1})",
                              R"({"name.x": 1})", R"({"nosuch.x": 1})", R"({"items.x": 1})",
                              "null", "{}"}) {
            EXPECT_TRUE(types::validate_sort_shape(s, J(v), t2q).has_value()) << v << t2q;
        }
        // Only an object names its keys to the checks; null stands for no sort.
        for (const char* v : {"[]", R"([["meta.a", 1]])", R"(["meta.a", 1])", R"("meta.a")", "1"}) {
            // The shape rule does not depend on the flag. Without it, a list such as [["meta.a",
            // 1]] would get past the key checks, because an array has no keys to test.
            EXPECT_EQ(err(types::validate_sort_shape(s, J(v), t2q)),
                      "sort 必须是对象（字段 → 1 / -1），收到 " + J(v).dump())
                << v << t2q;
        }
    }
    // first failing key in sorted order
    EXPECT_EQ(err(types::validate_sort_shape(s, J(R"({"meta.z": 1, "meta.b": -1, "a": 1})"), true)),
              "ERR_TEXT2QUERY:text2query 档功能收缩 [U4 对象点号路径排序]：对象点号路径 "
              "\"meta.b\" 不支持排序（U4/D2）");
}

// The full key has to be looked up among the relations before it is cut at the dot. Cutting first
// would give the root "meta", an object field, and the key would be refused in both checks below.
TEST(ValidateSortShape, DottedRelationNameIsSkipped) {
    Schema s = sample_schema();
    RelationDef dotted;
    dotted.target = "X";
    s.relations.emplace("meta.rel", dotted);
    EXPECT_TRUE(types::validate_sort_shape(s, J(R"({"meta.rel": 1})"), true).has_value());
    EXPECT_TRUE(types::validate_condition_shape(s, J(R"({"meta.rel": 1})"), true).has_value());
}

// ---- sort directions and page counts -----------------------------------------------------------

TEST(SortDirection, OneAndMinusOneOnly) {
    // The result carries two answers: whether the direction is valid, and if so whether it is
    // descending. An ascending sort is thus a present value of false, which must not be confused
    // with an error.
    for (const char* v : {"1", "1.0", "-1", "-1.0"}) {
        auto desc = types::sort_descending("n", J(v));
        // ASSERT, not EXPECT, because the next line reads the value, which does not exist after a
        // refusal.
        ASSERT_TRUE(desc.has_value()) << v;
        EXPECT_EQ(*desc, J(v).get<double>() < 0) << v;
    }
    // 2^64 + 1 would read as 1 through a cast that wraps; 1 + 2^-52 is no integer.
    for (const char* v : {"0", "-0.0", "2", "-2", "0.5", "1.0000000000000002", "true", "null",
                          "\"asc\"", "{\"x\": 1}", "[1]", "9223372036854775808",
                          "18446744073709551615", "18446744073709551617"}) {
        // 18446744073709551615 is 2^64 - 1, which would become -1, a valid direction, through a
        // cast to a signed 64-bit integer. The expected text uses dump() because a number too
        // large for an integer is printed back in floating form and not as it was typed.
        EXPECT_EQ(types::sort_descending("n", J(v)).error(),
                  "$sort 字段 n 的方向 " + J(v).dump() + " 非法（仅支持 1 / -1）：拒绝静默忽略排序")
            << v;
    }
    // Reported for the smallest key with one, whatever order the caller wrote.
    EXPECT_EQ(err(types::validate_sort_object(J(R"({"z": 0, "b": 1, "a": "x"})"))),
              "$sort 字段 a 的方向 \"x\" 非法（仅支持 1 / -1）：拒绝静默忽略排序");
    // Null means that no sort was given, so there is no direction to judge.
    EXPECT_TRUE(types::validate_sort_object(J("null")).has_value());
    EXPECT_TRUE(types::validate_sort_object(J(R"({"a": 1, "b": -1.0})")).has_value());
}

TEST(StageCount, WholeNumbersWithinTheSignedRange) {
    EXPECT_EQ(types::stage_count("$limit", J("9223372036854775807")).value(), INT64_MAX);
    EXPECT_EQ(types::stage_count("$limit", J("-9223372036854775808")).value(), INT64_MIN);
    // -2^63 is a power of two and so exact as a double, which makes the lower bound reachable from
    // a floating value.
    EXPECT_EQ(types::stage_count("$limit", Json(-9223372036854775808.0)).value(), INT64_MIN);
    // Whole numbers are accepted in floating form as well; what counts is the value, not the way
    // it is stored.
    EXPECT_EQ(types::stage_count("$limit", J("3.0")).value(), 3);
    EXPECT_EQ(types::stage_count("$limit", J("-0.0")).value(), 0);
    // 2^63 as an unsigned integer and as a double are the first values past the range.
    for (const Json& v : {J("9223372036854775808"), Json(9223372036854775808.0), J("1e300"),
                          J("2.5"), J("\"3\""), J("true"), J("null"), J("[1]")}) {
        // The bound needs care for doubles: INT64_MAX itself rounds up to 2^63 when converted, so
        // a test of "greater than INT64_MAX" would let 2^63 through, and casting it, or 1e300, to
        // a signed integer is undefined.
        EXPECT_EQ(types::stage_count("$limit", v).error(), "$limit 必须是整数，收到 " + v.dump())
            << v.dump();
    }
    // page_count adds a sign rule to the integer rule. The two stages have their own messages
    // because a negative LIMIT would be read as no limit at all.
    EXPECT_EQ(types::page_count("$skip", J("-1")).error(),
              "$skip 不能为负数（实际 -1）：拒绝静默当作 0 处理");
    EXPECT_EQ(types::page_count("$limit", J("-1")).error(),
              "$limit 不能为负数（实际 -1）：SQLite 会把负数 LIMIT 当作不限行数，拒绝翻译");
    EXPECT_EQ(types::page_count("$skip", J("0")).value(), 0);
}

TEST(StageValue, WhatTheDocumentStoreTakes) {
    // "$sort" and "$project" pass with values of odd types, so this check leaves their form alone
    // and judges "$skip", "$limit", "$count" and "$match".
    for (const char* stage : {R"({"$skip": 0})", R"({"$limit": 1})", R"({"$limit": 2.0})",
                              R"({"$count": "n"})", R"({"$match": {}})", R"({"$sort": "x"})",
                              R"({"$project": 5})"}) {
        // The parsed stage needs a name: begin() points into it, and the key and value taken from
        // a temporary would dangle. Each stage here has a single member, so begin() is the whole
        // of it.
        const Json st = J(stage);
        EXPECT_TRUE(types::validate_stage_value(st.begin().key(), st.begin().value()).has_value())
            << stage;
    }
    const auto refused = [](const char* stage) {
        const Json st = J(stage);
        return err(types::validate_stage_value(st.begin().key(), st.begin().value()));
    };
    // Zero is fine for "$skip", as above, but not for "$limit", so the rule depends on the stage
    // and not just on the number.
    EXPECT_EQ(refused(R"({"$limit": 0})"),
              "$limit 必须大于 0（实际 0）：MongoDB 拒绝执行 $limit 0，拒绝生成该阶段");
    EXPECT_EQ(refused(R"({"$limit": 1.5})"), "$limit 必须是整数，收到 1.5");
    // The name of the output field can fail in four ways: a leading "$", an empty string, a dot,
    // or a value that is not a string.
    for (const char* stage : {R"({"$count": "$x"})", R"({"$count": ""})", R"({"$count": "a.b"})",
                              R"({"$count": null})", R"({"$count": ["n"]})"}) {
        const Json st = J(stage);
        EXPECT_EQ(refused(stage), "$count 的值必须是输出字段名（非空字符串，不以 $ 开头、不含 .），收到 " +
                                      st.begin().value().dump() + "：MongoDB 拒绝执行该阶段");
    }
    EXPECT_EQ(refused(R"({"$match": [1]})"),
              "$match 的值必须是条件对象，收到 [1]：MongoDB 拒绝执行该阶段");
}

// ---- has_relation_predicate --------------------------------------------------------------------

TEST(HasRelationPredicate, Cases) {
    const Schema s = sample_schema();
    // A relation counts where a condition key may stand: at the top level, in the items of "$and",
    // "$or" and "$nor", and under "$not". validate_condition_shape, by contrast, does not look
    // into "$not".
    EXPECT_TRUE(types::has_relation_predicate(s, J(R"({"items": {"$size": 1}})")));
    EXPECT_TRUE(types::has_relation_predicate(s, J(R"({"$and": [{"a": 1}, {"items": 1}]})")));
    EXPECT_TRUE(types::has_relation_predicate(s, J(R"({"$or": [{"items": 1}]})")));
    EXPECT_TRUE(types::has_relation_predicate(s, J(R"({"$nor": [{"$not": {"items": 1}}]})")));
    EXPECT_TRUE(types::has_relation_predicate(s, J(R"({"$not": {"items": 1}})")));
    // A dotted path through the relation is not a predicate on it, so the whole key has to equal
    // the relation name.
    EXPECT_FALSE(types::has_relation_predicate(s, J(R"({"items.qty": 1})")));
    EXPECT_FALSE(types::has_relation_predicate(s, J(R"({"name": {"items": 1}})")));
    // An "$or" that holds an object is not entered, in line with the shape check; nor are "$expr",
    // a field's own value or an array at the top level.
    EXPECT_FALSE(types::has_relation_predicate(s, J(R"({"$or": {"items": 1}})")));
    EXPECT_FALSE(types::has_relation_predicate(s, J(R"({"$expr": {"items": 1}})")));
    EXPECT_FALSE(types::has_relation_predicate(s, J(R"([{"items": 1}])")));
    EXPECT_FALSE(types::has_relation_predicate(s, J("null")));
    EXPECT_FALSE(types::has_relation_predicate(s, J(R"({"Items": 1})")));
}

TEST(HasRelationPredicate, DeepInputStops) {
    const Schema s = sample_schema();
    Json v = J(R"({"items": 1})");
    for (int i = 0; i < 100000; ++i) {
        Json o = Json::object();
        o["$not"] = std::move(v);
        v = std::move(o);
    }
    // The relation does stand at the bottom, so false here means that the walk gave up before
    // reaching it. A caller can rely on true, but false covers input too deep to search.
    EXPECT_FALSE(types::has_relation_predicate(s, v));
}

// ---- root_field_type ---------------------------------------------------------------------------

TEST(RootFieldType, Cases) {
    const Schema s = sample_schema();
    EXPECT_EQ(types::root_field_type(s, "meta"), std::optional<std::string>("object"));
    // The text before the first dot decides, however many parts follow it.
    EXPECT_EQ(types::root_field_type(s, "meta.a.b"), std::optional<std::string>("object"));
    EXPECT_EQ(types::root_field_type(s, "tags.0"), std::optional<std::string>("array"));
    // An empty string means that the field exists without a type, while nullopt means that there
    // is no such field; callers must keep the two apart.
    EXPECT_EQ(types::root_field_type(s, "untyped"), std::optional<std::string>(""));
    EXPECT_EQ(types::root_field_type(s, "nosuch"), std::nullopt);
    EXPECT_EQ(types::root_field_type(s, "items"), std::nullopt);  // a relation, not a field
    EXPECT_EQ(types::root_field_type(s, ""), std::nullopt);
    // The part before the first dot is empty here, so there is no root to find and "meta" is not
    // picked up from behind the dot.
    EXPECT_EQ(types::root_field_type(s, ".meta"), std::nullopt);
}

// ---- bson::id_key ------------------------------------------------------------------------------

TEST(IdKey, EveryJsonKind) {
    // An id wrapped in "$oid" and the same id as plain text give one key, so both spellings meet
    // in a lookup.
    EXPECT_EQ(bson::id_key(J(R"({"$oid": "abc"})")), "abc");
    EXPECT_EQ(bson::id_key(J(R"("abc")")), "abc");
    // Unwrapping needs a string. Otherwise the object falls back to its compact JSON form.
    EXPECT_EQ(bson::id_key(J(R"({"$oid": 5})")), R"({"$oid":5})");
    // Members are sorted by name in the key although "b" was written first, so two spellings of
    // one compound id do not get different keys.
    EXPECT_EQ(bson::id_key(J(R"({"b": 1, "a": [1, "x"]})")), R"({"a":[1,"x"],"b":1})");
    EXPECT_EQ(bson::id_key(J(R"({"$oid": "abc", "x": 1})")), "abc");
    EXPECT_EQ(bson::id_key(J("{}")), "{}");
    EXPECT_EQ(bson::id_key(J("null")), "null");
    EXPECT_EQ(bson::id_key(J("true")), "true");
    EXPECT_EQ(bson::id_key(J("false")), "false");
    // The floating form keeps its ".0", so 1.0 and 1 give different keys even though
    // bson::same_value treats them as equal.
    EXPECT_EQ(bson::id_key(Json(1.0)), "1.0");
    EXPECT_EQ(bson::id_key(Json(std::uint64_t{1})), "1");
    EXPECT_EQ(bson::id_key(Json(std::int64_t{-7})), "-7");
    // The largest unsigned value shows that the number does not pass through a signed type, where
    // it would print as -1.
    EXPECT_EQ(bson::id_key(Json(std::uint64_t{18446744073709551615ull})), "18446744073709551615");
    EXPECT_EQ(bson::id_key(Json(0.1)), "0.1");
    EXPECT_EQ(bson::id_key(Json(1e300)), "1e+300");
    EXPECT_EQ(bson::id_key(J(R"([1, "a", null])")), R"([1,"a",null])");
    EXPECT_EQ(bson::id_key(J(R"("")")), "");
    // A string at the top is returned raw, without quotes or escapes; the same string inside an
    // array, on the next line, keeps its JSON form.
    EXPECT_EQ(bson::id_key(J(R"("a\"b")")), "a\"b");
    EXPECT_EQ(bson::id_key(J(R"(["a\"b"])")), R"(["a\"b"])");
}

// ---- bson::same_value --------------------------------------------------------------------------

TEST(SameValue, NumbersByValueAndExactly) {
    // The value is 9007199254740993. Converted to double it rounds to 9007199254740992, so
    // comparing by conversion would wrongly call the two equal.
    const std::int64_t big = (std::int64_t{1} << 53) + 1;  // no double holds it
    // The pairs sit where conversion misleads: INT64_MAX and UINT64_MAX round up to 2^63 and 2^64
    // as doubles yet must differ from them, while 2^63 and -2^63 are exact and must match. NaN
    // equals itself here, unlike under ==, and a bool or a string does not match a number.
    const struct {
        Json a, b;
        bool same;
    } cases[] = {
        {Json(5), Json(5.0), true},
        {Json(-5), Json(-5.0), true},
        {Json(0), Json(-0.0), true},
        {Json(std::uint64_t{5}), Json(5), true},
        {Json(std::uint64_t{5}), Json(5.0), true},
        {Json(5), Json(5.5), false},
        {Json(big), Json(static_cast<double>(big)), false},  // the double is 2**53
        {Json(big - 1), Json(0x1p53), true},
        {Json(std::numeric_limits<std::int64_t>::max()), Json(0x1p63), false},
        {Json(std::numeric_limits<std::int64_t>::min()), Json(-0x1p63), true},
        {Json(std::numeric_limits<std::uint64_t>::max()), Json(0x1p64), false},
        {Json(std::uint64_t{1} << 63), Json(0x1p63), true},
        {Json(std::nan("")), Json(std::nan("")), true},
        {Json(std::nan("")), Json(0), false},
        {Json::array({1, "x"}), Json::array({1.0, "x"}), true},
        {Json::array({1}), Json::array({1, 1}), false},
        {Json{{"a", 1}}, Json{{"a", 1.0}}, true},
        {J(R"({"a": 1, "b": 2})"), J(R"({"b": 2, "a": 1})"), false},  // members in their order
        {Json(true), Json(1), false},
        {Json("1"), Json(1), false},
        {Json(), Json(false), false},
        {Json(), Json(), true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bson::same_value(c.a, c.b), c.same) << c.a.dump() << " " << c.b.dump();
        // Swapping the arguments checks symmetry, since the integer may stand on either side of a
        // mixed comparison.
        EXPECT_EQ(bson::same_value(c.b, c.a), c.same) << c.b.dump() << " " << c.a.dump();
    }
}

// ---- text2query guards -------------------------------------------------------------------------

TEST(Guards, ForbidT2qWithEachCode) {
    quillet::schema::registry::Registry reg;
    const std::string_view codes[] = {
        command::kT2qArrayFieldCondition, command::kT2qObjectFieldCondition,
        command::kT2qObjectPathCondition, command::kT2qObjectPathSort,
        command::kT2qNestedRelationPath,  command::kT2qGroupByObjectPath,
        command::kT2qPipelinePassthrough};
    // This loop has to run before the profile is set below: the registry starts without the
    // restriction, and the same object is reused for the refusals.
    for (auto code : codes) EXPECT_TRUE(command::forbid_t2q(reg, code).has_value()) << code;
    reg.profile = Profile{Profile::Text2Query};
    for (auto code : codes) {
        EXPECT_EQ(err(command::forbid_t2q(reg, code)),
                  "ERR_TEXT2QUERY:text2query 档禁用 [" + std::string(code) + "]（功能收缩）");
    }
    // The loop above builds its expectations from the constants; these two comparisons also pin
    // the finished message as literal text.
    EXPECT_EQ(err(command::forbid_t2q(reg, command::kT2qPipelinePassthrough)),
              "ERR_TEXT2QUERY:text2query 档禁用 [$pipeline 直通]（功能收缩）");
    EXPECT_EQ(err(command::forbid_t2q(reg, command::kT2qGroupByObjectPath)),
              "ERR_TEXT2QUERY:text2query 档禁用 [$group.by object 点号路径]（功能收缩）");
}

// The codes are part of the messages that callers receive, so their wording is compared with
// literals, which do not move along with the constants.
TEST(Guards, RestrictionCodeTexts) {
    EXPECT_EQ(command::kT2qArrayFieldCondition, "U1 数组字段条件");
    EXPECT_EQ(command::kT2qObjectFieldCondition, "U2 对象字段条件");
    EXPECT_EQ(command::kT2qObjectPathCondition, "U3 对象点号路径条件");
    EXPECT_EQ(command::kT2qObjectPathSort, "U4 对象点号路径排序");
    EXPECT_EQ(command::kT2qNestedRelationPath, "8c-2 嵌套关系路径");
    EXPECT_EQ(command::kT2qGroupByObjectPath, "$group.by object 点号路径");
    EXPECT_EQ(command::kT2qPipelinePassthrough, "$pipeline 直通");
}

TEST(Guards, ForbidT2qShape) {
    // This guard takes the flag directly instead of a registry, and with the flag off it passes
    // whatever the code and detail say.
    EXPECT_TRUE(command::forbid_t2q_shape(false, command::kT2qNestedRelationPath, "x").has_value());
    EXPECT_EQ(err(command::forbid_t2q_shape(
                  true, command::kT2qNestedRelationPath,
                  "关系聚合谓词 \"items\" 字段 \"a.b\" 是嵌套关系路径（8c-2）")),
              "ERR_TEXT2QUERY:text2query 档功能收缩 [8c-2 嵌套关系路径]：关系聚合谓词 \"items\" "
              "字段 \"a.b\" 是嵌套关系路径（8c-2）");
    // An empty detail is not special: prefix, code and colon stay, with nothing after them.
    EXPECT_EQ(err(command::forbid_t2q_shape(true, command::kT2qArrayFieldCondition, "")),
              "ERR_TEXT2QUERY:text2query 档功能收缩 [U1 数组字段条件]：");
}

// Of the four combinations just one is refused, an override present under the text2query profile;
// neither the profile nor the override is enough alone.
TEST(Guards, EnsureRouteOverrideAllowed) {
    quillet::schema::registry::Registry reg;
    EXPECT_TRUE(command::ensure_route_override_allowed(reg, false).has_value());
    EXPECT_TRUE(command::ensure_route_override_allowed(reg, true).has_value());
    reg.profile = Profile{Profile::Text2Query};
    EXPECT_TRUE(command::ensure_route_override_allowed(reg, false).has_value());
    EXPECT_EQ(err(command::ensure_route_override_allowed(reg, true)),
              "ERR_TEXT2QUERY:text2query 档禁用 route_override（受信参数，禁 AI 侧指定）");
}

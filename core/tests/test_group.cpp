// Group-query pieces the Python surface cannot reach: key placement in a compound `_id` when keys
// overlap, the accumulator fallback, the having walk on non-objects and past the depth bound, and
// the rewrites of values the stage builder never hands them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pipeline/group.hpp"
#include "schema/registry.hpp"
#include "types.hpp"

using namespace quillet;
using namespace quillet::pipeline::group;
using schema::registry::Registry;

namespace {

Json j(const char* text) { return Json::parse(text); }

// {"$and": [{"$and": [… {"n": 1} …]}]} nested `levels` times.
Json deep_and(std::size_t levels) {
    Json v = j(R"({"n": 1})");
    // Each pass wraps the value in one object and one array, so levels = 1 gives {"$and": [{"n":
    // 1}]}. The value is copied on each pass, which is acceptable for depths near kMaxDepth.
    for (std::size_t i = 0; i < levels; ++i) v = Json{{"$and", Json::array({v})}};
    return v;
}

// One group key and one alias: "status" is the whole group _id, and n counts rows without naming a
// field.
GroupSpec spec_n() { return GroupSpec{{"status"}, {{"n", AggDef{"$count", std::nullopt}}}}; }

}  // namespace

TEST(GroupInsertNested, EarlierKeysKeepTheirPlace) {
    // Whichever order they come in, the shorter path wins: "$a" replaces the object already built
    // for a.b, and a later a.b cannot turn the existing "$a" into an object. Paths that merely
    // share a parent, such as o.c and o.z, are merged under it.
    Json id = Json::object();
    insert_nested(id, {"a", "b"}, "$a.b");
    insert_nested(id, {"a"}, "$a");
    EXPECT_EQ(id, j(R"({"a": "$a"})"));

    id = Json::object();
    insert_nested(id, {"a"}, "$a");
    insert_nested(id, {"a", "b"}, "$a.b");
    EXPECT_EQ(id, j(R"({"a": "$a"})"));

    id = Json::object();
    insert_nested(id, {"o", "c"}, "$o.c");
    insert_nested(id, {"o", "z"}, "$o.z");
    insert_nested(id, {"s"}, "$s");
    EXPECT_EQ(id, j(R"({"o": {"c": "$o.c", "z": "$o.z"}, "s": "$s"})"));
}

TEST(GroupAccExpr, EveryAccumulator) {
    EXPECT_EQ(acc_expr({"$count", std::nullopt}), j(R"({"$sum": 1})"));
    // Counting a field skips null and missing values: $ifNull turns a missing field into null, and
    // null adds 0. Rows with f = 5, f = null and no f at all give 1 + 0 + 0 = 1.
    EXPECT_EQ(acc_expr({"$count", "f"}),
              j(R"({"$sum": {"$cond": [{"$eq": [{"$ifNull": ["$f", null]}, null]}, 0, 1]}})"));
    EXPECT_EQ(acc_expr({"$sum", "f"}), j(R"({"$sum": "$f"})"));
    EXPECT_EQ(acc_expr({"$avg", "f"}), j(R"({"$avg": "$f"})"));
    EXPECT_EQ(acc_expr({"$min", "f"}), j(R"({"$min": "$f"})"));
    EXPECT_EQ(acc_expr({"$max", "f"}), j(R"({"$max": "$f"})"));
    // An accumulator name outside the known ones falls through to $max.
    EXPECT_EQ(acc_expr({"$median", "f"}), j(R"({"$max": "$f"})"));
    // The numbers are the integer forms the SQL translation expects.
    EXPECT_TRUE(acc_expr({"$count", std::nullopt})["$sum"].is_number_unsigned());
}

TEST(GroupHaving, WalkAcceptsNonObjectsAndStopsAtTheDepthBound) {
    const GroupSpec spec = spec_n();
    // The walk finds nothing to check in a scalar, at the top or inside $and. Refusing a condition
    // that isn't an object is left to validate_having, as the third check shows.
    EXPECT_TRUE(validate_having_walk(spec, "x"));
    EXPECT_TRUE(validate_having_walk(spec, j(R"({"$and": [1, "x", {"n": 2}]})")));
    EXPECT_EQ(validate_having(spec, "x").error(), "$having 必须是条件对象");
    // The depth counted is that of nested conditions, not of JSON containers: kMaxDepth - 1 levels
    // hold about twice as many containers and still pass.
    EXPECT_TRUE(validate_having(spec, deep_and(kMaxDepth - 1)));
    auto deep = validate_having(spec, deep_and(kMaxDepth + 5));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error(), types::too_deep_message());
}

TEST(GroupRewrite, HavingAndOrderOnGroupRows) {
    const GroupSpec one = spec_n();
    // With a single key the group _id is the bare value, so "status" becomes "_id", while the
    // alias n keeps its name. A $or that isn't an array becomes an empty one.
    EXPECT_EQ(rewrite_having(one, j(R"({"$or": "bad", "status": 1, "n": {"$gt": 2}})")),
              j(R"({"$or": [], "_id": 1, "n": {"$gt": 2}})"));
    EXPECT_EQ(rewrite_having(one, 5), Json(5));
    const GroupSpec two{{"status", "owner.city"}, {}};
    // With two keys _id is an object, so each key moves below it and a dotted key keeps its inner
    // path. List items that aren't conditions pass through unchanged.
    EXPECT_EQ(rewrite_having(two, j(R"({"$and": [{"owner.city": "x"}, 3]})")),
              j(R"({"$and": [{"_id.owner.city": "x"}, 3]})"));
    EXPECT_EQ(rewrite_order({"status"}, j(R"({"status": -1, "n": 1})")),
              j(R"({"_id": -1, "n": 1})"));
    EXPECT_EQ(rewrite_order({"a", "b"}, j(R"({"b": 1})")), j(R"({"_id.b": 1})"));
    // An order that isn't an object comes back as it was, without its keys being renamed.
    EXPECT_EQ(rewrite_order({"a"}, j(R"([["a", 1]])")), j(R"([["a", 1]])"));
}

TEST(GroupProjection, IdKeyAndNestedPaths) {
    EXPECT_EQ(projection(GroupSpec{{"_id"}, {}}, {"_id"}), j(R"({"$project": {"_id": 1}})"));
    // With several keys, a key named _id lives inside the compound _id, so it has to be lifted out
    // of "$_id._id". As the sole key, above, it is already in place and is merely kept.
    EXPECT_EQ(projection(GroupSpec{{"_id", "s"}, {}}, {"s", "_id"}),
              j(R"({"$project": {"_id": "$_id._id", "s": "$_id.s"}})"));
    // $project keeps _id by default, so it must be switched off explicitly when the group key
    // isn't selected.
    EXPECT_EQ(projection(spec_n(), {"n"}), j(R"({"$project": {"_id": 0, "n": 1}})"));
}

TEST(GroupParse, ReservedAliasAndSchemaOutsideTargets) {
    Registry r;
    ASSERT_TRUE(r.register_schema(j(R"({"name": "Item",
        "fields": {"_id": "string", "status": "string"},
        "relations": {"owner": {"model": "Ghost", "type": "one", "localField": "ownerId",
                                "foreignField": "_id"}}})")));
    const schema::Schema& item = **r.get("Item");
    // "_id" is not among the by keys here, so it is the reserved-name check that refuses the
    // alias.
    auto spec = pipeline::group::parse(
        item, j(R"({"by": ["status"], "agg": {"_id": {"$count": "*"}}})"), r);
    ASSERT_FALSE(spec);
    EXPECT_EQ(spec.error(), "$group.agg 别名 \"_id\" 是保留名（_id 承载分组键）");
    // The key-conflict check comes first for a key named _id.
    spec =
        pipeline::group::parse(item, j(R"({"by": ["_id"], "agg": {"_id": {"$count": "*"}}})"), r);
    EXPECT_EQ(spec.error(), "$group.agg 别名 \"_id\" 与 by 键冲突");
    // An unregistered target reads as declaring no fields.
    spec = pipeline::group::parse(item, j(R"({"by": ["owner.city"]})"), r);
    EXPECT_EQ(spec.error(),
              "$group 的 by 键 \"owner.city\" 引用了关系 \"owner\" 的 schema 外字段 \"city\"");
}

// Aggregate pipelines in SQL: group statements, relation joins with their windows and computed
// columns, relation-predicate EXISTS subqueries and the assembly of the one SELECT. The exact
// texts matter here (MySQL and PostgreSQL cannot run in the tests), so most cases compare whole
// statements.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dialect/select/aggregate.hpp"
#include "dialect/select/group.hpp"
#include "dialect/select/join.hpp"
#include "dialect/select/relation_agg.hpp"
#include "schema/registry.hpp"

using namespace quillet;
using namespace quillet::dialect;
using namespace quillet::dialect::select;
using schema::registry::Registry;

namespace {

Json j(const char* text) { return Json::parse(text); }

// Splits a JSON array literal into the stage vector that translate_aggregate takes. Array order is
// kept, because the tests below depend on the order in which stages apply.
std::vector<Json> stages(const char* text) {
    std::vector<Json> out;
    for (const auto& s : Json::parse(text)) out.push_back(s);
    return out;
}

// Builds the four models the tests share, shaped to reach the hard cases. Customer.friendIds is an
// array, so its "friends" relation has a local key that cannot be joined on. Items hang off
// orders, which gives a nested relation. "profile" is Customer's one relation of type "one".
// Profile declares a namespace and no collection, so its table reads "crm"."Profile" in the
// expected texts. Relations that leave out localField join on the parent's `_id`.
Registry shop() {
    Registry r;
    for (const char* d : {
             R"({"name": "Customer", "collection": "customers", "timestamps": false,
                 "fields": {"name": "string", "age": "int", "vip": "boolean", "tags": "array",
                            "meta": "object", "friendIds": "array"},
                 "relations": {
                   "orders": {"model": "Order", "foreignField": "customerId"},
                   "profile": {"model": "Profile", "type": "one", "foreignField": "customerId"},
                   "friends": {"model": "Customer", "localField": "friendIds",
                               "foreignField": "_id"}},
                 "computes": {"orderCount": {"agg": {"$count": "orders"}},
                              "spent": {"agg": {"$sum": "orders.amount"}},
                              "friendCount": {"agg": {"$count": "friends"}}}})",
             R"({"name": "Order", "collection": "orders", "timestamps": false,
                 "fields": {"customerId": "string", "amount": "int", "status": "string",
                            "lines": "array"},
                 "relations": {
                   "customer": {"model": "Customer", "type": "one", "localField": "customerId",
                                "foreignField": "_id"},
                   "items": {"model": "Item", "foreignField": "orderId"}}})",
             R"({"name": "Item", "collection": "items", "timestamps": false,
                 "fields": {"orderId": "string", "sku": "string", "qty": "int"}})",
             R"({"name": "Profile", "namespace": "crm", "timestamps": false,
                 "fields": {"customerId": "string", "bio": "string"}})",
         }) {
        // Customer names Order and Profile before either is registered, so registering a schema
        // must not require its relation targets to exist yet. A missing target shows up when the
        // relation is used, as the "ghost" cases below check.
        auto ok = r.register_schema(j(d));
        // EXPECT and not ASSERT: googletest's ASSERT macros return void, which a function with a
        // return value cannot do. The helpers below use EXPECT for the same reason.
        EXPECT_TRUE(ok) << ok.error();
    }
    return r;
}

// Receives the two lists translate_aggregate writes by reference. Neither agg nor the translation
// call resets them here, so a test that reuses one Out over several statements has to clear it
// before comparing warnings.
struct Out {
    std::vector<std::string> warnings;
    std::vector<Json> unsupported;
};

// Translates a pipeline and unwraps its one statement, handing an error back unchanged so that
// callers can compare its text. The model name must be registered, since the lookup result is
// dereferenced without a check.
Result<SqlStmt> agg(Backend b, const Registry& r, const char* model, const char* pipeline,
                    Out& out) {
    auto stmts = aggregate::translate_aggregate(b, **r.get(model), stages(pipeline), r,
                                                out.warnings, out.unsupported);
    if (!stmts) return std::unexpected(stmts.error());
    // The helper returns just the front statement, so a translation that split into two would
    // otherwise pass unnoticed.
    EXPECT_EQ(stmts->size(), 1u);
    return std::move(stmts->front());
}

// Gives the refusal message of a pipeline translated for SQLite. On success it returns "<no
// error>", so a comparison with the expected message fails with readable text instead of reading
// the error of a successful result. Warnings go to a local Out and are dropped.
std::string agg_error(const Registry& r, const char* model, const char* pipeline) {
    Out out;
    auto stmt = agg(Backend::Sqlite, r, model, pipeline, out);
    return stmt ? "<no error>" : stmt.error();
}

// On a parse failure this records the message and returns an empty spec, so the calling test goes
// on and fails at its own checks without dereferencing an error.
group_agg::GroupSpec group_of(const char* text) {
    auto spec = group_agg::parse_group(j(text));
    EXPECT_TRUE(spec) << spec.error();
    return spec ? *spec : group_agg::GroupSpec{};
}

const char* kOrdersJoin = R"({"$expr": {"$eq": ["$customerId", "$$rel__id"]}})";

}  // namespace

// ---- group --------------------------------------------------------------------------------------

TEST(DialectGroup, ParseRefusesWhatSqlCannotGroup) {
    // One $group body and the whole message expected for it. Of the number constants under $sum,
    // the integer 1 is accepted in the next test, while 2 and 1.0 are refused here: the check
    // looks at the JSON type as well as the value. A lone "$" is no field reference either.
    struct Case {
        const char* group;
        const char* message;
    };
    for (const Case& c : std::vector<Case>{
             {"5", "$group 阶段必须是对象"},
             {R"({"_id": 5})", "$group._id 仅支持字段引用 / 字段嵌套对象 / null，收到 5"},
             {R"({"_id": "status"})", "$group._id 仅支持字段引用，收到 status"},
             {R"({"_id": {"a": null}})",
              "$group._id 仅支持字段引用 / 字段嵌套对象 / null，收到 null"},
             {R"({"n": {"$sum": 2}})", "SQL 后端无法翻译 $group 的 $sum 累积器 2"},
             {R"({"n": {"$sum": 1.0}})", "SQL 后端无法翻译 $group 的 $sum 累积器 1.0"},
             {R"({"n": {"$count": "$x"}})",
              "SQL 后端不支持的 $group 累积器 $count（白名单 $count/$sum/$avg/$min/$max）"},
             {R"({"n": {"$avg": 5}})", "$group 的 $avg 累积器必须带字段引用"},
             {R"({"n": {"$min": "x"}})", "$group 累积器仅支持字段引用，收到 x"},
             {R"({"n": {"$sum": "$"}})", "$group 累积器仅支持字段引用，收到 $"},
             {R"({"n": {}})", "$group 累积器必须恰有一个算子键"},
             {R"({"n": {"$sum": 1, "$max": "$x"}})", "$group 累积器必须恰有一个算子键"},
         }) {
        // parse_group sees no schema, so these are errors of shape alone. Whether a field has a
        // usable column is decided later, during translation.
        auto spec = group_agg::parse_group(j(c.group));
        ASSERT_FALSE(spec) << c.group;
        EXPECT_EQ(spec.error(), c.message) << c.group;
    }
}

TEST(DialectGroup, ParseFlattensKeysAndReadsAccumulators) {
    using group_agg::AggOp;
    using group_agg::GroupKey;
    // The `_id` members are written y, m, a and come out as a.c, m, y; the accumulators are
    // written n, set, avg and come out as avg, n, set. Both lists are in name order, and the
    // column aliases b0, b1… and a0, a1… in the statements below follow that order, not the
    // caller's. A nested `_id` object becomes a dotted key, here "a.c".
    auto spec = group_of(R"({"_id": {"y": "$year", "m": "$month", "a": {"c": "$x"}},
        "n": {"$sum": 1}, "set": {"$sum": {"$cond": [{"$eq": [{"$ifNull": ["$coupon", null]},
        null]}, 0, 1]}}, "avg": {"$avg": "$amount"}})");
    EXPECT_EQ(spec.keys, (std::vector<GroupKey>{{"a.c", "x"}, {"m", "month"}, {"y", "year"}}));
    ASSERT_EQ(spec.aggs.size(), 3u);
    EXPECT_EQ(spec.aggs[0].alias, "avg");
    EXPECT_EQ(spec.aggs[0].op, AggOp::Avg);
    EXPECT_EQ(spec.aggs[1].op, AggOp::CountRows);
    // The $cond adds 0 where coupon is null or missing and 1 elsewhere, so its sum is the number
    // of rows with a value. That is COUNT of the field, where a plain {"$sum": 1} counts rows.
    EXPECT_EQ(spec.aggs[2].op, AggOp::CountField);
    EXPECT_EQ(spec.aggs[2].field, "coupon");
    // An empty `_id` object and a null one both mean a single group over the whole table, so both
    // parse to no keys at all.
    EXPECT_TRUE(group_of(R"({"_id": {}, "n": {"$sum": 1}})").keys.empty());
    EXPECT_TRUE(group_of(R"({"_id": null, "n": {"$sum": 1}})").keys.empty());
}

TEST(DialectGroup, KeyedAndWholeTableStatements) {
    const Registry r = shop();
    Out out;
    auto keyed = agg(Backend::Sqlite, r, "Order",
                     R"([{"$group": {"_id": "$status", "count": {"$sum": 1}}}])", out);
    ASSERT_TRUE(keyed) << keyed.error();
    // Aliases starting with b are group keys and those starting with a are accumulators, each
    // numbered from 0. The accumulator's own name, "count", stays out of the SQL and appears as
    // the path in the row shape below.
    EXPECT_EQ(keyed->text,
              R"(SELECT t."status" AS "b0", COUNT(*) AS "a0" FROM "orders" t GROUP BY t."status")");
    // A row of a group statement carries no list of present fields, hence the empty "present". A
    // key given as a plain string comes back directly under `_id`, with no member name beneath it.
    EXPECT_EQ(sorted_keys(keyed->row_shape->to_value()),
              sorted_keys(j(R"({"present": "", "columns": [
        {"alias": "b0", "path": ["_id"], "always": true, "bool": false, "isArray": false,
         "json": false, "one": false, "ones": [], "subShape": null},
        {"alias": "a0", "path": ["count"], "always": true, "bool": false, "isArray": false,
         "json": false, "one": false, "ones": [], "subShape": null}]})")));

    // No GROUP BY: its `_id` null as the document store's, and a row only where there are
    // documents, unless the planner's default row follows (one row even over an empty table).
    const std::string group = R"({"$group": {"_id": null, "total": {"$sum": "$amount"},
                                             "avg": {"$avg": "$amount"}}})";
    // "avg" sorts before "total", so it is a0. Over an empty table SUM is NULL and COUNT is 0, and
    // NULL / 0 is NULL in PostgreSQL, not a division error. The CASE separates two situations for
    // the total: no rows at all gives NULL, while rows whose amounts are all NULL give 0.
    const std::string text = R"(SELECT NULL AS "b0", CAST(SUM(t."amount") AS DOUBLE PRECISION) )"
                             R"(/ COUNT(t."amount") AS "a0", CASE WHEN COUNT(*) > 0 THEN )"
                             R"(COALESCE(SUM(t."amount"), 0) END AS "a1" FROM "orders" t)";
    auto whole = agg(Backend::Postgres, r, "Order", ("[" + group + "]").c_str(), out);
    ASSERT_TRUE(whole) << whole.error();
    // An aggregate without GROUP BY returns one row even over an empty table. HAVING COUNT(*) > 0
    // removes that row, so an empty table yields no group.
    EXPECT_EQ(whole->text, text + " HAVING COUNT(*) > 0");
    // The pair of stages that follows a whole-table group when a row is wanted in any case: $facet
    // collects the result, and $replaceRoot takes its first document or else the given default.
    const std::string default_row = R"({"$facet": {"__rows": []}}, {"$replaceRoot": {"newRoot":
        {"$ifNull": [{"$arrayElemAt": ["$__rows", 0]}, {"_id": null, "avg": null,
                                                         "total": null}]}}})";
    const std::string pair = "[" + group + ", " + default_row + "]";
    auto planned = agg(Backend::Postgres, r, "Order", pair.c_str(), out);
    ASSERT_TRUE(planned) << planned.error();
    // With the default row behind it the statement drops its HAVING. The row SQL then returns over
    // an empty table has `_id`, avg and total all NULL, which is the default row itself.
    EXPECT_EQ(planned->text, text);
}

// Two keys read the same related document, so they have to share one table alias. A second join to
// the same relation would be redundant, and would multiply rows if the relation ever matched more
// than once.
TEST(DialectGroup, KeysAcrossOneRelationShareOneJoin) {
    const Registry r = shop();
    Out out;
    // The related documents a key reads are those its lookup brought, unwound.
    auto stmt = agg(Backend::MySql, r, "Order", R"([{"$lookup": {"from": "customers",
        "localField": "customerId", "foreignField": "_id", "as": "customer"}},
        {"$unwind": {"path": "$customer", "preserveNullAndEmptyArrays": true}},
        {"$group": {
        "_id": {"customer": {"name": "$customer.name", "age": "$customer.age"},
                "status": "$status"},
        "n": {"$sum": 1}}}])",
                    out);
    ASSERT_TRUE(stmt) << stmt.error();
    // The keys flatten to customer.age, customer.name and status, in that order, so they become
    // b0, b1 and b2. The two customer keys both read `g_customer`, which is joined once; the root
    // table keeps the alias t.
    EXPECT_EQ(stmt->text,
              "SELECT `g_customer`.`age` AS `b0`, `g_customer`.`name` AS `b1`, t.`status` AS `b2`, "
              "COUNT(*) AS `a0` FROM `orders` t LEFT JOIN `customers` `g_customer` ON "
              "`g_customer`.`_id` = t.`customerId` GROUP BY `g_customer`.`age`, "
              "`g_customer`.`name`, t.`status`");
    // Without a `$project` after it, the keys come back under `_id`, as the stage gives them.
    EXPECT_EQ(stmt->row_shape->columns[1].path,
              (std::vector<std::string>{"_id", "customer", "name"}));
    // A boolean key is decoded as such whether it lives on the grouped or on the related table.
    auto flags = agg(Backend::Sqlite, r, "Customer",
                     R"([{"$lookup": {"from": "Profile", "localField": "_id",
                                      "foreignField": "customerId", "as": "profile"}},
                         {"$unwind": {"path": "$profile", "preserveNullAndEmptyArrays": true}},
                         {"$group": {"_id": {"v": "$vip", "p": "$profile.bio"}}}])",
                     out);
    ASSERT_TRUE(flags) << flags.error();
    auto vip = agg(Backend::Sqlite, r, "Order",
                   R"([{"$lookup": {"from": "customers", "localField": "customerId",
                                    "foreignField": "_id", "as": "customer"}},
                       {"$unwind": {"path": "$customer", "preserveNullAndEmptyArrays": true}},
                       {"$group": {"_id": "$customer.vip"}}])",
                   out);
    ASSERT_TRUE(vip) << vip.error();
    // The key members are sorted: "p" (the profile's bio) is column 0 and "v" (the customer's vip)
    // is column 1, although the pipeline names v first.
    EXPECT_FALSE(flags->row_shape->columns[0].is_bool);
    EXPECT_TRUE(flags->row_shape->columns[1].is_bool);
    EXPECT_TRUE(vip->row_shape->columns[0].is_bool);

    // Joining a "many" relation repeats the root row once per related row. An order with three
    // items would count three times in COUNT(*) and add its amount three times to a sum, so a key
    // across such a relation is refused. These four refusals come without any $lookup in the
    // pipeline.
    EXPECT_EQ(agg_error(r, "Order", R"([{"$group": {"_id": "$items.sku"}}])"),
              "SQL 后端不支持 $group 的 by 键 \"items.sku\"（many 关系路径扇出会破坏聚合语义）");
    EXPECT_EQ(agg_error(r, "Order", R"([{"$group": {"_id": "$customer.tags"}}])"),
              "SQL 后端无法把 $group 的 by 键 \"customer.tags\" 映射到关系 \"customer\" 的标量列");
    EXPECT_EQ(agg_error(r, "Order", R"([{"$group": {"_id": "$lines"}}])"),
              "SQL 后端无法把 $group 的 by 键 \"lines\" 映射到本表标量列（object/array "
              "点号路径未映射为列）");
    // An array column holds JSON, not a number, so it cannot be summed. The message names both the
    // field and the accumulator's alias, because one field may feed several accumulators.
    EXPECT_EQ(agg_error(r, "Order", R"([{"$group": {"_id": null, "s": {"$sum": "$lines"}}}])"),
              "$group 聚合字段 \"lines\" 无法映射到本表标量列（\"s\"）");
}

TEST(DialectGroup, ConditionHavingOrderPagingAndProjection) {
    const Registry r = shop();
    // The builder's own group query: condition, having and sort on the renamed key, paging,
    // then the final $project that decides what is output.
    const char* pipeline = R"([
        {"$match": {"status": "paid"}},
        {"$group": {"_id": "$customerId", "n": {"$sum": 1}, "avg": {"$avg": "$amount"}}},
        {"$match": {"n": {"$gt": 5}}},
        {"$sort": {"n": -1, "_id": 1}},
        {"$skip": 20},
        {"$project": {"_id": 0, "customerId": "$_id", "n": 1}}])";
    Out out;
    auto my = agg(Backend::MySql, r, "Order", pipeline, out);
    ASSERT_TRUE(my) << my.error();
    // The accumulator "avg" has alias a0 but the final $project leaves it out, so only a1 is
    // selected. HAVING and ORDER BY repeat the expressions instead of using aliases. MySQL has no
    // OFFSET without a LIMIT, so the largest unsigned 64-bit number stands there as "no limit".
    EXPECT_EQ(
        my->text,
        "SELECT t.`customerId` AS `b0`, COUNT(*) AS `a1` FROM `orders` t WHERE t.`status` = ? "
        "GROUP BY t.`customerId` HAVING COUNT(*) > ? ORDER BY COUNT(*) DESC, "
        "t.`customerId` ASC LIMIT 18446744073709551615 OFFSET ?");
    // Parameters follow their placeholders through the text: WHERE, then HAVING, then OFFSET. The
    // huge LIMIT is written into the text and takes no parameter.
    EXPECT_EQ(my->params, (std::vector<Json>{"paid", 5, 20}));
    auto pg = agg(Backend::Postgres, r, "Order", pipeline, out);
    ASSERT_TRUE(pg) << pg.error();
    // PostgreSQL numbers its placeholders, so here the order of the clauses is visible in the text
    // itself: $1 in WHERE, $2 in HAVING, $3 in OFFSET. A clause translated out of turn would shift
    // these numbers against the parameter list.
    EXPECT_NE(pg->text.find(R"(WHERE t."status" = $1 GROUP)"), std::string::npos) << pg->text;
    EXPECT_NE(pg->text.find("HAVING COUNT(*) > $2 ORDER"), std::string::npos) << pg->text;
    EXPECT_TRUE(pg->text.ends_with(" OFFSET $3")) << pg->text;
    // Gaps stay: a1 is output, a0 is not.
    ASSERT_EQ(my->row_shape->columns.size(), 2u);
    EXPECT_EQ(my->row_shape->columns[1].alias, "a1");
    EXPECT_EQ(my->row_shape->columns[1].path, (std::vector<std::string>{"n"}));

    // `_id` is excluded and "other" is no output of the group, so nothing is left to select. An
    // empty SELECT list is no usable statement, hence an error.
    EXPECT_EQ(agg_error(r, "Order", R"([{"$group": {"_id": "$status", "n": {"$sum": 1}}},
                                       {"$project": {"_id": 0, "other": 1}}])"),
              "$group 查询没有可输出的分组键 / 聚合列");
    // After a group, sort and filter names are looked up among the group's keys and aliases. An
    // unknown sort key is an error here, whereas a root-level $sort on an unmappable field only
    // warns and records it for the host.
    EXPECT_EQ(agg_error(r, "Order", R"([{"$group": {"_id": "$status", "n": {"$sum": 1}}},
                                       {"$sort": {"zzz": 1}}])"),
              "$sort 键 \"zzz\" 不在 $group 的 by 键 / agg 别名域内");
    EXPECT_EQ(agg_error(r, "Order", R"([{"$group": {"_id": "$status", "n": {"$sum": 1}}},
                                       {"$match": {"zzz": 1}}])"),
              "SQL 后端无法翻译字段 \"zzz\" 的过滤条件（复杂 JSON "
              "或未声明字段）：拒绝静默丢弃后返回全表");
}

TEST(DialectGroup, HavingAndSortNamesResolveToKeyExpressions) {
    const Registry r = shop();
    Out out;
    // A group with one unnamed key is addressed as plain `_id`. Both the later $match and the
    // $sort resolve it to t."status", the expression that was grouped, not to the alias b0.
    auto one = agg(Backend::Sqlite, r, "Order", R"([
        {"$group": {"_id": "$status", "n": {"$sum": 1}}},
        {"$match": {"_id": "x"}}, {"$match": null}, {"$sort": {"_id": -1}}])",
                   out);
    ASSERT_TRUE(one) << one.error();
    // A null $match after the group filters nothing.
    EXPECT_EQ(one->text, R"(SELECT t."status" AS "b0", COUNT(*) AS "a0" FROM "orders" t )"
                         R"(GROUP BY t."status" HAVING t."status" = ? ORDER BY t."status" DESC)");
    // With several key members, `_id.y` and `_id.m` pick one member each: y is status and m is
    // amount. The filter and the sort therefore use different columns although both start from
    // `_id`.
    auto two = agg(Backend::Sqlite, r, "Order", R"([
        {"$group": {"_id": {"m": "$amount", "y": "$status"}, "n": {"$sum": 1}}},
        {"$match": {"_id.y": "x"}}, {"$sort": {"_id.m": 1}}, {"$limit": 3}])",
                   out);
    ASSERT_TRUE(two) << two.error();
    EXPECT_TRUE(two->text.ends_with(R"(HAVING t."status" = ? ORDER BY t."amount" ASC LIMIT ?)"))
        << two->text;
    EXPECT_EQ(two->params, (std::vector<Json>{"x", 3}));
}

TEST(DialectGroup, ProjectionsAfterTheGroupShapeItsDocumentsAsMongoDB) {
    const Registry r = shop();
    Out out;
    // Renders each output column as alias:path, with the path steps joined by dots. "b0_2:b.c"
    // means that the column b0_2 ends up in the document as {"b": {"c": …}}.
    auto paths = [](const SqlStmt& stmt) {
        std::vector<std::string> out;
        for (const auto& col : stmt.row_shape->columns) {
            std::string path;
            for (const auto& step : col.path) path += (path.empty() ? "" : ".") + step;
            out.push_back(col.alias + ":" + path);
        }
        return out;
    };
    // An inclusion keeps `_id`; one value under two names is two columns.
    auto twice = agg(Backend::Sqlite, r, "Order", R"([
        {"$group": {"_id": "$status", "n": {"$sum": 1}}},
        {"$project": {"a": "$_id", "b.c": "$_id", "n": 1}}])", out);
    ASSERT_TRUE(twice) << twice.error();
    // The status is wanted at `_id`, at a and at b.c, so it is selected three times, and each copy
    // needs a column name of its own: b0, b0_1, b0_2. The GROUP BY still names it once.
    EXPECT_EQ(twice->text, R"(SELECT t."status" AS "b0", t."status" AS "b0_1", t."status" AS )"
                           R"("b0_2", COUNT(*) AS "a0" FROM "orders" t GROUP BY t."status")");
    EXPECT_EQ(paths(*twice), (std::vector<std::string>{"b0:_id", "b0_1:a", "b0_2:b.c", "a0:n"}));
    // An exclusion keeps the rest; the whole-table group's `_id` is null; an empty object is the
    // constant {} read back as JSON.
    auto rest = agg(Backend::Postgres, r, "Order", R"([
        {"$group": {"_id": null, "n": {"$sum": 1}, "s": {"$sum": "$amount"}}},
        {"$project": {"n": 0}}, {"$project": {"k": "$_id", "e": {"x": "$nope"}, "s": 1}}])",
                     out);
    ASSERT_TRUE(rest) << rest.error();
    // The two projections apply in turn. The first removes n, which was a0, so a0 never appears.
    // The second keeps `_id`, copies it to k, keeps s as a1, and builds e.
    EXPECT_TRUE(rest->text.starts_with(R"(SELECT NULL AS "b0", NULL AS "b0_1", CASE WHEN )"))
        << rest->text;
    // "$nope" is no field of the group's documents, so e keeps no member and becomes the constant
    // {}. It is the fourth output column, number 3 counting from 0, and its alias is e3.
    EXPECT_TRUE(rest->text.ends_with(R"( AS "a1", '{}' AS "e3" FROM "orders" t HAVING )"
                                     R"(COUNT(*) > 0)"))
        << rest->text;
    EXPECT_EQ(paths(*rest), (std::vector<std::string>{"b0:_id", "b0_1:k", "a1:s", "e3:e"}));
    EXPECT_TRUE(rest->row_shape->columns.back().is_json);
    // A sort after a projection names what the projection made.
    auto sorted = agg(Backend::Sqlite, r, "Order", R"([
        {"$group": {"_id": "$status", "n": {"$sum": 1}, "m": {"$max": "$amount"}}},
        {"$project": {"n": "$m", "m": "$n"}}, {"$sort": {"n": -1}}])", out);
    ASSERT_TRUE(sorted) << sorted.error();
    // The projection swaps the two names: what is now called n was the maximum, m. Sorting by n
    // must therefore order by MAX(amount), not by the row count that had the name before.
    EXPECT_TRUE(sorted->text.ends_with(R"(ORDER BY MAX(t."amount") DESC)")) << sorted->text;

    const std::string group = R"({"$group": {"_id": "$status", "n": {"$sum": 1}}}, )";
    const std::string tail = "：MongoDB 拒绝执行该投影";
    // Each projection here goes behind the same keyed group. Setting `_id` to "$n" is refused
    // because rows are turned back into documents by `_id`: if two statuses both had a count of 3,
    // both rows would carry `_id` 3 and be merged into one document. The last case mixes an
    // exclusion of `_id` with an unknown field, which is a legal projection but leaves no column
    // to output.
    for (const auto& [project, message] : std::vector<std::pair<std::string, std::string>>{
             {R"({"n": 1, "m": 0})", "$group 之后的 $project 混用了包含与排除（排除字段 m）" + tail},
             {R"({"_id": {"a": 0}, "x": "$n"})",
              "$group 之后的 $project 混用了包含与排除（排除字段 _id.a）" + tail},
             {R"({"x": {"$add": ["$n", 1]}})",
              "SQL 后端无法翻译 $group 之后 $project 的字段 x = {\"$add\":[\"$n\",1]}（仅支持包含 "
              "1 / true、排除 0 / false 与字段路径 \"$字段\"；表达式、字面量与 $$ 变量不支持）："
              "拒绝静默改变输出"},
             {R"({"x": "text"})",
              "SQL 后端无法翻译 $group 之后 $project 的字段 x = \"text\"（仅支持包含 1 / true、"
              "排除 0 / false 与字段路径 \"$字段\"；表达式、字面量与 $$ 变量不支持）：拒绝静默改变输出"},
             {R"({"x": "$$ROOT"})",
              "SQL 后端无法翻译 $group 之后 $project 的字段 x = \"$$ROOT\"（仅支持包含 1 / true、"
              "排除 0 / false 与字段路径 \"$字段\"；表达式、字面量与 $$ 变量不支持）：拒绝静默改变输出"},
             {R"({"x": 1, "x.y": 1})", "$group 之后的 $project 路径 x.y 与其他字段冲突" + tail},
             {R"({"a..b": 1})",
              "$group 之后的 $project 字段名 \"a..b\" 非法（空段或以 $ 开头）" + tail},
             {"{}", "$group 之后的 $project 至少需要一个输出字段" + tail},
             {"5", "$group 之后的 $project 必须是对象，收到 5" + tail},
             {R"({"_id": "$n"})",
              "SQL 后端无法在 $group 之后的 $project 中把 _id 设为分组键以外的值：SQL "
              "结果行按 _id 还原为文档，取值相同的分组会被合并，拒绝翻译"},
             {R"({"_id": 0, "nope": 1})", "$group 查询没有可输出的分组键 / 聚合列"},
         }) {
        // The failure message prints the projection, since all cases share this one line.
        EXPECT_EQ(agg_error(r, "Order", ("[" + group + R"({"$project": )" + project + "}]").c_str()),
                  message)
            << project;
    }
    // Names MongoDB refuses in the stage itself.
    EXPECT_EQ(agg_error(r, "Order", R"([{"$group": {"_id": {"$toLower": "$status"}}}])"),
              "$group._id 的成员名 \"$toLower\" 非法（表达式算子、含点号或为空）：SQL 后端仅支持字段"
              "引用 / 字段嵌套对象");
    EXPECT_EQ(agg_error(r, "Order", R"([{"$group": {"_id": null, "a.b": {"$sum": 1}}}])"),
              "$group 累积器名 \"a.b\" 非法（为空、以 $ 开头或含点号）：MongoDB 拒绝执行该阶段");
    // A having names the stage's own documents, not the fields it grouped.
    EXPECT_EQ(agg_error(r, "Order", R"([{"$group": {"_id": "$status", "n": {"$sum": 1}}},
                                        {"$match": {"status": "paid"}}])"),
              "SQL 后端无法翻译字段 \"status\" 的过滤条件（复杂 JSON 或未声明字段）：拒绝静默丢弃后返回"
              "全表");
}

TEST(DialectGroup, LeastAndGreatestOfABooleanStayBooleans) {
    const Registry r = shop();
    Out out;
    // Covers two mismatches of type: least and greatest over a boolean, and a sum or an average
    // over something that is not a number. MongoDB's $sum and $avg skip values that are not
    // numbers.
    const char* pipeline = R"([{"$group": {"_id": "$name", "hi": {"$max": "$vip"},
                                           "lo": {"$min": "$vip"}, "s": {"$sum": "$vip"},
                                           "t": {"$avg": "$name"}}}])";
    auto pg = agg(Backend::Postgres, r, "Customer", pipeline, out);
    ASSERT_TRUE(pg) << pg.error();
    // PostgreSQL has no MAX or MIN for booleans. BOOL_OR is true if some value is, which is the
    // greatest; BOOL_AND is true if all are, which is the least. For the sum of a boolean and the
    // average of a string the field is replaced by a NULL number: the sum then comes to 0 through
    // COALESCE, and the average to NULL, as if no number had been found.
    EXPECT_EQ(pg->text,
              R"(SELECT t."name" AS "b0", BOOL_OR(t."vip") AS "a0", BOOL_AND(t."vip") AS "a1", )"
              R"(CASE WHEN COUNT(*) > 0 THEN COALESCE(SUM(CAST(NULL AS DOUBLE PRECISION)), 0) END )"
              R"(AS "a2", CAST(SUM(CAST(NULL AS DOUBLE PRECISION)) AS DOUBLE PRECISION) / )"
              R"(COUNT(CAST(NULL AS DOUBLE PRECISION)) AS "a3" FROM "customers" t GROUP BY )"
              R"(t."name")");
    auto lite = agg(Backend::Sqlite, r, "Customer", pipeline, out);
    ASSERT_TRUE(lite) << lite.error();
    // SQLite has no boolean type of its own, so plain MAX and MIN work on the stored values. The
    // result then needs the is_bool mark, checked next, to come back as true or false.
    EXPECT_NE(lite->text.find(R"(MAX(t."vip") AS "a0", MIN(t."vip") AS "a1")"), std::string::npos);
    const auto& cols = lite->row_shape->columns;
    // Columns are b0 for the name, then a0 to a3 for hi, lo, s and t. Only the two that pick an
    // existing boolean are decoded as one; a sum or an average is a number even when its field is
    // boolean.
    EXPECT_TRUE(cols[1].is_bool && cols[2].is_bool);
    EXPECT_FALSE(cols[3].is_bool || cols[4].is_bool);
}

// ---- joins --------------------------------------------------------------------------------------

TEST(DialectJoin, ExtraConditionLeavesOutTheJoinItself) {
    // The let variable is wrapped in $ifNull, the other spelling besides the plain "$_id" used
    // further down. The equality between the foreign key and this variable is the join itself and
    // goes into the ON clause, so it must not come back as an extra condition as well.
    const Json let = j(R"({"rel__id": {"$ifNull": ["$_id", null]}})");
    auto extra = [&](const char* pipeline) {
        return aggregate::lookup_extra_condition(j(pipeline), let, "customerId");
    };
    // Of three conjuncts the equality is taken out, and the two that remain stay together under
    // "$and".
    EXPECT_EQ(extra(R"([{"$match": {"$and": [
                  {"$expr": {"$eq": ["$customerId", "$$rel__id"]}},
                  {"status": "paid"}, {"createdBy": "u1"}]}}])"),
              j(R"({"$and": [{"status": "paid"}, {"createdBy": "u1"}]})"));
    // Here the equality was the whole $match, so no condition is left and the result is empty. The
    // $limit is no condition and plays no part.
    EXPECT_FALSE(
        extra(R"([{"$match": {"$expr": {"$eq": ["$customerId", "$$rel__id"]}}}, {"$limit": 2}])"));
    // An $expr without a let variable is a condition of its own.
    EXPECT_EQ(extra(R"([{"$match": {"$expr": {"$gt": ["$a", 1]}}}])"),
              j(R"({"$expr": {"$gt": ["$a", 1]}})"));
    // So is one naming a let variable in any other shape: left for the translation to refuse.
    for (const char* other : {R"({"$expr": {"$eq": ["$$rel__id", "zz"]}})",
                              R"({"$expr": {"$eq": ["$name", "$$rel__id"]}})",
                              R"({"$expr": {"$eq": ["$customerId", "$$other"]}})",
                              R"({"$expr": {"$eq": ["$customerId", "$$rel__id"]}, "a": 1})"}) {
        // Each odd conjunct is put beside the real join equality. One survivor comes back bare,
        // without an "$and" around it. The last variant shows that the equality is recognised only
        // when "$expr" is the sole key of its object; with "a" beside it, the whole object is
        // kept.
        const std::string pipeline = R"([{"$match": {"$and": [
            {"$expr": {"$eq": ["$customerId", "$$rel__id"]}}, )" +
                                     std::string(other) + "]}}]";
        EXPECT_EQ(extra(pipeline.c_str()), j(other)) << other;
    }
    // Keys beside an "$and" hold as well.
    EXPECT_EQ(extra(R"([{"$match": {"$and": [{"a": 1}], "b": 2}}])"),
              j(R"({"$and": [{"a": 1}, {"b": 2}]})"));
    // A pipeline that is not an array gives no condition and no failure.
    EXPECT_FALSE(aggregate::lookup_extra_condition(j("5"), let, "customerId"));
}

TEST(DialectJoin, LookupsResolveByNameThenByTarget) {
    const Registry r = shop();
    const auto& customer = **r.get("Customer");
    // All four calls append to the same list, and a nested lookup is placed right after its
    // parent. The indices below are therefore orders 0, its items 1, y 2 and z 3, while x adds no
    // join.
    std::vector<Join> joins;
    std::vector<std::string> warnings;
    ASSERT_TRUE(aggregate::collect_lookup(customer, r, j(R"({"as": "orders", "from": "orders",
        "let": {"rel__id": "$_id"},
        "pipeline": [{"$match": {"$expr": {"$eq": ["$customerId", "$$rel__id"]}}},
                     {"$skip": 2.0}, {"$skip": 3},
                     {"$lookup": {"as": "items", "from": "items", "localField": "_id",
                                  "foreignField": "orderId", "pipeline": []}}]})"),
                                          std::nullopt, {}, {}, joins, warnings));
    // A root-level lookup that matches no relation is not an error: the call succeeds, adds no
    // join and leaves one warning. Compare the nested one at the end of this test, which is
    // refused.
    ASSERT_TRUE(aggregate::collect_lookup(customer, r, j(R"({"as": "x", "from": "crm_profile"})"),
                                          std::nullopt, {}, {}, joins, warnings));
    // "y" is no relation name, so the target and the two keys decide, which leads to "profile".
    // The `from` value may be the model's name, as here, or its collection, as for z below.
    ASSERT_TRUE(aggregate::collect_lookup(customer, r, j(R"({"as": "y", "from": "Profile",
        "localField": "_id", "foreignField": "customerId"})"),
                                          std::nullopt, {}, {}, joins, warnings));
    ASSERT_TRUE(aggregate::collect_lookup(customer, r, j(R"({"as": "z", "from": "orders",
        "localField": "_id", "foreignField": "customerId"})"),
                                          std::nullopt, {}, {}, joins, warnings));
    ASSERT_EQ(joins.size(), 4u);
    EXPECT_EQ(joins[3].relation, "orders");  // by the target's collection
    // The related documents come back under the lookup's own name.
    EXPECT_EQ(joins[3].path, (std::vector<std::string>{"z"}));
    EXPECT_EQ(joins[0].relation, "orders");
    EXPECT_EQ(joins[0].skip, 2);  // the first page stage, a whole-number float counting
    // The pipeline's only $match is the join equality, which is not reported as a condition a
    // second time.
    EXPECT_FALSE(joins[0].condition);
    EXPECT_EQ(joins[1].relation, "items");
    // A nested join points to its parent by index into the same list: items hangs off entry 0, the
    // orders join.
    EXPECT_EQ(joins[1].parent, 0u);
    // The path holds every relation step from the root and `ones` one flag for each step, so the
    // two lists must keep the same length.
    EXPECT_EQ(joins[1].path, (std::vector<std::string>{"orders", "items"}));
    EXPECT_EQ(joins[1].ones, (std::vector<bool>{false, false}));
    EXPECT_EQ(joins[2].relation, "profile");
    EXPECT_EQ(joins[2].as, "y");
    // `one` reflects the relation's declared type, while `ones`, checked next, says how the output
    // is shaped at this point. They differ because no $unwind has been seen yet.
    EXPECT_TRUE(joins[2].one);
    // A list until an `$unwind` makes it one document.
    EXPECT_EQ(joins[2].ones, (std::vector<bool>{false}));
    EXPECT_EQ(warnings, (std::vector<std::string>{"$lookup 关系 x 无法匹配 schema，跳过 JOIN"}));

    // A lookup joins by the relation's keys only where it names them; a nested one that is no
    // relation is refused, never dropped.
    auto refusal = [&](const char* lookup) {
        // Each refusal starts with an empty join list of its own, so nothing collected above can
        // influence it.
        std::vector<Join> out;
        auto st = aggregate::collect_lookup(customer, r, j(lookup), std::nullopt, {}, {}, out,
                                            warnings);
        return st ? std::string("<no error>") : st.error();
    };
    // The name "orders" alone does not make the match: a `from` that is not the relation's target
    // is refused, and the message quotes it.
    EXPECT_NE(refusal(R"({"as": "orders", "from": "elsewhere", "localField": "_id",
                          "foreignField": "customerId"})").find("from \"elsewhere\""),
              std::string::npos);
    // Without localField and foreignField, and without an $expr equality in the pipeline, nothing
    // states how the documents are joined, so the lookup is refused although its name and target
    // fit.
    EXPECT_NE(refusal(R"({"as": "orders", "from": "orders"})").find("$expr"), std::string::npos);
    EXPECT_NE(refusal(R"({"as": "orders", "from": "orders", "localField": "_id",
                          "foreignField": "customerId",
                          "pipeline": [{"$lookup": {"as": "nope", "from": "nope"}}]})")
                  .find("$lookup nope"),
              std::string::npos);
}

TEST(DialectJoin, LookupNestingIsBounded) {
    const Registry r = shop();
    // "friends" leads from Customer back to Customer, so lookups can be nested to any depth
    // without further models.
    Json lookup = j(R"({"as": "friends", "from": "customers",
        "localField": "friendIds", "foreignField": "_id"})");
    // Wraps the lookup kMaxDepth more times around the innermost one, which makes one level more
    // than kMaxDepth. Each round moves the previous value into its new parent before the result is
    // assigned back, so nothing is copied.
    for (std::size_t i = 0; i < kMaxDepth; ++i) {
        lookup = Json{{"as", "friends"},
                      {"from", "customers"},
                      {"localField", "friendIds"},
                      {"foreignField", "_id"},
                      {"pipeline", Json::array({Json{{"$lookup", std::move(lookup)}}})}};
    }
    std::vector<Join> joins;
    std::vector<std::string> warnings;
    auto st = aggregate::collect_lookup(**r.get("Customer"), r, lookup, std::nullopt, {}, {}, joins,
                                        warnings);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "$lookup 嵌套超过 256 层：拒绝处理过深的关系结构");
}

TEST(DialectJoin, PagedRelationJoinsThroughARowNumberWindow) {
    const Registry r = shop();
    Out out;
    auto stmt = agg(Backend::Sqlite, r, "Customer", R"([
        {"$lookup": {"as": "orders", "from": "orders",
            "localField": "_id", "foreignField": "customerId", "let": {"rel__id": "$_id"},
          "pipeline": [{"$match": {"$and": [{"$expr": {"$eq": ["$customerId", "$$rel__id"]}},
                                            {"status": "paid"}]}},
                       {"$sort": {"amount": -1}}, {"$skip": 1}, {"$limit": 2}]}},
        {"$project": {"name": 1, "orders": 1}}])",
                    out);
    ASSERT_TRUE(stmt) << stmt.error();
    // The window numbers each customer's paid orders by falling amount. $skip 1 and $limit 2
    // become "__rn" > 1 and "__rn" <= 3, that is 1 + 2, so rows 2 and 3 of each customer stay. The
    // status filter sits inside the window, since filtering afterwards would page over unpaid
    // orders too. The amount order is repeated at the end because the order within the IN subquery
    // does not carry over to the joined rows.
    EXPECT_EQ(stmt->text,
              R"(SELECT t."_id", t."name", r0."_id" AS "orders_0__id", r0."amount" AS )"
              R"("orders_0_amount", r0."customerId" AS "orders_0_customerId", r0."lines" AS )"
              R"("orders_0_lines", r0."status" AS )"
              R"("orders_0_status", r0."__present" AS "orders_0___present", )"
              R"(t.__present AS __present FROM "customers" t LEFT JOIN "orders" r0 ON )"
              R"(r0."customerId" = t."_id" AND r0."_id" IN (SELECT w."_id" FROM (SELECT c."_id", )"
              R"(ROW_NUMBER() OVER (PARTITION BY c."customerId" ORDER BY c."amount" DESC) AS )"
              R"("__rn" FROM "orders" c WHERE c."status" = ?) w WHERE w."__rn" > 1 AND )"
              R"(w."__rn" <= 3) ORDER BY r0."amount" DESC)");
    EXPECT_EQ(stmt->params, (std::vector<Json>{"paid"}));
    // Columns 0 and 1 are the root's `_id` and name, so index 2 is the first column of the related
    // table.
    const RowCol& id = stmt->row_shape->columns[2];
    EXPECT_EQ(id.path, (std::vector<std::string>{"orders", "_id"}));
    EXPECT_TRUE(id.is_array);
    EXPECT_EQ(id.ones, (std::vector<bool>{false}));

    // A $skip of 0 adds no lower bound, so only "__rn" <= 5 is left. Without a $sort the rows are
    // numbered by `_id`, which gives the page a fixed content from one run to the next.
    auto limit_only = agg(Backend::MySql, r, "Customer", R"([{"$lookup": {"as": "orders",
        "from": "orders", "localField": "_id", "foreignField": "customerId",
        "pipeline": [{"$skip": 0}, {"$limit": 5}]}}, {"$project": {"age": 1, "orders": 1}}])",
                          out);
    ASSERT_TRUE(limit_only) << limit_only.error();
    EXPECT_NE(limit_only->text.find(
                  "LEFT JOIN `orders` r0 ON r0.`customerId` = t.`_id` AND r0.`_id` IN (SELECT "
                  "w.`_id` FROM (SELECT c.`_id`, ROW_NUMBER() OVER (PARTITION BY c.`customerId` "
                  "ORDER BY c.`_id` ASC) AS `__rn` FROM `orders` c) w WHERE w.`__rn` <= 5)"),
              std::string::npos)
        << limit_only->text;

    // A sort without paging leaves a plain join; the related documents of each parent come in
    // the sort's order, after the root's own. A key Profile's table has no column for ties every
    // row, as a key no document holds: it orders nothing, with no warning. A whole array field
    // has no order of its own there: warned.
    out.warnings.clear();
    auto sorted_only = agg(Backend::Postgres, r, "Customer", R"([{"$sort": {"age": 1}},
        {"$lookup": {"as": "orders", "from": "orders",
            "localField": "_id", "foreignField": "customerId",
                     "pipeline": [{"$sort": {"amount": -1, "lines": 1}}]}},
        {"$lookup": {"as": "profile", "from": "Profile",
            "localField": "_id", "foreignField": "customerId",
            "pipeline": [{"$sort": {"x.y": 1.0}}]}},
        {"$unwind": {"path": "$profile", "preserveNullAndEmptyArrays": true}},
        {"$project": {"age": 1, "orders": 1, "profile": 1}}])",
                           out);
    ASSERT_TRUE(sorted_only) << sorted_only.error();
    EXPECT_TRUE(sorted_only->text.ends_with(
        R"(FROM "customers" t LEFT JOIN "orders" r0 ON r0."customerId" = t."_id" )"
        R"(LEFT JOIN "crm"."Profile" r1 ON r1."customerId" = t."_id" )"
        R"(ORDER BY t."age" ASC NULLS FIRST, r0."amount" DESC NULLS LAST)"))
        << sorted_only->text;
    EXPECT_EQ(out.warnings,
              (std::vector<std::string>{
                  "$lookup 关系 orders 的子 $sort 字段 lines 无法映射到有效列，关联文档未排序"}));
    // A direction of 0 is an error even without paging, unlike the unmappable sort key just above,
    // which only warns.
    EXPECT_EQ(agg_error(r, "Customer", R"([{"$lookup": {"as": "orders", "from": "orders",
        "localField": "_id", "foreignField": "customerId",
        "pipeline": [{"$sort": {"amount": 0}}]}}])"),
              "$lookup 关系 orders 的子 $sort 字段 amount 的方向 0 非法（仅支持 1 / -1）："
              "拒绝静默忽略排序");

    // The same array key that only caused a warning above is an error once a $limit follows.
    // Without paging a lost sort changes only the order; with paging it would change which five
    // documents are returned.
    EXPECT_EQ(agg_error(r, "Customer", R"([{"$lookup": {"as": "orders", "from": "orders",
        "localField": "_id", "foreignField": "customerId",
        "pipeline": [{"$sort": {"lines": 1}}, {"$limit": 5}]}}])"),
              "$lookup 关系 orders 的子 $sort 字段 lines 无法映射到本层标量列，窗口函数下推不支持");
}

// Routed to another namespace, the root reads the related tables of its own namespace there too;
// Profile, declared in a namespace of its own, keeps it.
TEST(DialectJoin, NestedOneAndComputedColumnsFollowTheRoutedNamespace) {
    const Registry r = shop();
    // The namespace is changed on a clone, so the registry goes on holding Customer without one.
    // The related tables can therefore get "tenant_a" only from the schema passed in, not from the
    // registry.
    schema::Schema tenant = (*r.get("Customer"))->clone();
    tenant.ns = "tenant_a";
    Out out;
    // Calls the translation directly, because the agg helper would fetch the registered Customer
    // by name and lose the routed copy.
    auto stmts = aggregate::translate_aggregate(Backend::Postgres, tenant, stages(R"([
        {"$match": {"age": {"$gt": 30}}},
        {"$lookup": {"as": "orders", "from": "orders",
            "localField": "_id", "foreignField": "customerId", "let": {"rel__id": "$_id"},
          "pipeline": [{"$match": {"$and": [{"$expr": {"$eq": ["$customerId", "$$rel__id"]}},
                                            {"amount": {"$gte": 10}}]}},
                       {"$lookup": {"as": "items", "from": "items",
                           "localField": "_id", "foreignField": "orderId", "pipeline": []}}]}},
        {"$lookup": {"as": "profile", "from": "Profile",
            "localField": "_id", "foreignField": "customerId", "pipeline": []}},
        {"$unwind": {"path": "$profile", "preserveNullAndEmptyArrays": true}},
        {"$lookup": {"as": "_orderCount", "from": "orders", "let": {"aggv": "$_id"},
          "pipeline": [{"$match": {"$and": [{"$expr": {"$eq": ["$customerId", "$$aggv"]}},
                                            {"status": "paid"}]}}]}},
        {"$lookup": {"as": "_spent", "from": "orders", "pipeline": []}},
        {"$addFields": {"orderCount": 1, "spent": 1}},
        {"$project": {"name": 1, "orders": 1, "orderCount": 1, "profile": 1}}])"),
                                                r, out.warnings, out.unsupported);
    ASSERT_TRUE(stmts) << stmts.error();
    const SqlStmt& s = stmts->front();
    // Orders and items, which declare no namespace, follow the root into "tenant_a", in joins and
    // computed subqueries alike. The computed columns join a subquery grouped by the foreign key.
    // A customer without orders has no row there, so the count is wrapped in COALESCE to give 0,
    // while the sum stays NULL for such a customer. The COALESCE inside the sum covers orders
    // whose amounts are all NULL.
    EXPECT_EQ(s.text,
              R"(SELECT t."_id", t."name", r0."_id" AS "orders_0__id", r0."amount" AS )"
              R"("orders_0_amount", r0."customerId" AS "orders_0_customerId", r0."lines" AS )"
              R"("orders_0_lines", r0."status" AS )"
              R"("orders_0_status", r0."__present" AS "orders_0___present", r1."_id" AS )"
              R"("items_1__id", r1."orderId" AS "items_1_orderId", r1."qty" AS "items_1_qty", )"
              R"(r1."sku" AS "items_1_sku", r1."__present" AS "items_1___present", r2."_id" AS )"
              R"("profile_2__id", r2."bio" AS "profile_2_bio", r2."customerId" AS )"
              R"("profile_2_customerId", r2."__present" AS "profile_2___present", )"
              R"(COALESCE(a0."v", 0) AS "orderCount", a1."v" AS "spent", )"
              R"(t.__present AS __present FROM "tenant_a"."customers" t )"
              R"(LEFT JOIN "tenant_a"."orders" r0 ON )"
              R"(r0."customerId" = t."_id" AND r0."amount" >= $1 )"
              R"(LEFT JOIN "tenant_a"."items" r1 ON )"
              R"(r1."orderId" = r0."_id" LEFT JOIN "crm"."Profile" r2 ON r2."customerId" = )"
              R"(t."_id" LEFT JOIN (SELECT c."customerId" AS "fk", COUNT(*) AS "v" FROM )"
              R"("tenant_a"."orders" c WHERE c."status" = $2 GROUP BY c."customerId") a0 ON )"
              R"(a0."fk" = t."_id" LEFT )"
              R"(JOIN (SELECT c."customerId" AS "fk", COALESCE(SUM(c."amount"), 0) AS "v" FROM )"
              R"("tenant_a"."orders" c )"
              R"(GROUP BY c."customerId") a1 ON a1."fk" = t."_id" WHERE t."age" > $3)");
    // Parameters follow the text, not the pipeline: the age condition comes first in the pipeline,
    // but its value is last because WHERE stands after the joins. The 10 belongs to the orders
    // join and "paid" to the count's subquery.
    EXPECT_EQ(s.params, (std::vector<Json>{10, "paid", 30}));
    const auto& cols = s.row_shape->columns;
    // 2 root columns, 6 of orders, 5 of items, 4 of profile and 2 computed ones make 19. The
    // root's own present list is not among them; the row shape holds its name apart. The indices
    // below follow: orders starts at 2, items at 8, profile at 13, and the computed columns at 17.
    ASSERT_EQ(cols.size(), 19u);
    // An array field of the related document comes whole, as JSON text.
    EXPECT_EQ(cols[5].path, (std::vector<std::string>{"orders", "lines"}));
    EXPECT_TRUE(cols[5].is_json && cols[5].is_array && !cols[5].is_bool);
    EXPECT_EQ(cols[8].path, (std::vector<std::string>{"orders", "items", "_id"}));
    EXPECT_EQ(cols[8].ones, (std::vector<bool>{false, false}));
    EXPECT_FALSE(cols[8].one);
    // The $unwind of profile turned it into a single document, whereas items, checked just above,
    // stays a list.
    EXPECT_TRUE(cols[13].one);
    // Each related document carries its own present list, at its own relation level.
    EXPECT_EQ(cols[12].path, (std::vector<std::string>{"orders", "items", "__present"}));
    EXPECT_EQ(cols[12].ones, (std::vector<bool>{false, false}));
    EXPECT_TRUE(cols[12].is_present && cols[12].is_array);
    EXPECT_EQ(cols[16].alias, "profile_2___present");
    EXPECT_TRUE(cols[16].is_present && cols[16].one);
    EXPECT_FALSE(cols[15].is_present);
    EXPECT_TRUE(cols[17].always);
    EXPECT_EQ(cols[17].path, (std::vector<std::string>{"orderCount"}));
    EXPECT_TRUE(out.warnings.empty());
}

TEST(DialectJoin, RefusalsOfJoinsAndComputedColumns) {
    // Not const, unlike in the other tests, because a broken model is added to the shop.
    Registry r = shop();
    // Registration accepts a relation to an unknown model and a computed column over it. The
    // missing target is reported only when a pipeline uses one of them, as the next two checks
    // show.
    ASSERT_TRUE(r.register_schema(j(R"({"name": "Odd", "timestamps": false,
        "fields": {"n": "int"},
        "relations": {"ghost": {"model": "Missing"}},
        "computes": {"bad": {"agg": {"$count": "ghost"}}}})")));
    EXPECT_EQ(agg_error(r, "Odd", R"([{"$lookup": {"as": "ghost", "from": "x"}}])"),
              "Schema 未注册: Missing");
    // A lookup named with a leading underscore and a computed column's name feeds that column. Its
    // message names the column and the relation first and then carries the same cause as above.
    EXPECT_EQ(agg_error(r, "Odd", R"([{"$lookup": {"as": "_bad", "from": "x"}}])"),
              "计算列 \"bad\" 的聚合关系 \"ghost\" 目标不可定位: Schema 未注册: Missing");
    // The status condition belongs to the computed column's own lookup, so its column appears
    // under the subquery's alias c in the message.
    EXPECT_EQ(
        agg_error(r, "Customer", R"([{"$lookup": {"as": "_spent", "from": "orders",
        "let": {"aggv": "$_id"},
        "pipeline": [{"$match": {"$and": [{"$expr": {"$eq": ["$customerId", "$$aggv"]}},
                                          {"status": {"$bad": 1}}]}}]}}])"),
        "不支持的过滤条件操作符: $bad（字段 c.\"status\"；SQL 侧无法安全翻译，拒绝静默丢弃）");
    // An equality join on an array local field would come back as an empty relation.
    EXPECT_EQ(agg_error(r, "Customer", R"([{"$lookup": {"as": "friends", "from": "customers",
        "localField": "friendIds", "foreignField": "_id"}}])"),
              "$lookup 关系 friends 的本地键 friendIds 无法映射到标量列（数组 / 对象字段），SQL "
              "后端无法 JOIN：拒绝静默返回空关系");
    // The subquery for a computed column joins on the same local key as the relation would, so an
    // array key is refused here too, with a message that names the column.
    EXPECT_EQ(agg_error(r, "Customer", R"([{"$lookup": {"as": "_friendCount",
        "from": "customers"}}])"),
              "计算列 \"friendCount\" 的聚合关系 \"friends\" 本地键 friendIds 无法映射到根表标量列"
              "（数组 / 对象字段），SQL 后端无法 JOIN");
}

TEST(DialectJoin, ComputedColumnOperators) {
    const Registry r = shop();
    const auto& customer = **r.get("Customer");
    // Builds the aggregate description by hand, so that operators and fields can be tried which no
    // schema in the shop declares. The result puts the SELECT item and the join text side by side,
    // separated by " |", because a computed column needs both to agree on the alias a0.
    auto render = [&](const char* op, std::optional<std::string> field) -> Result<std::string> {
        ComputeAgg a{"c", "orders", "Order", "_id", "customerId", op, field, std::nullopt};
        SelectParts parts;
        std::size_t counter = 0;
        std::vector<std::string> warnings;
        if (auto st = aggregate::render_compute_agg(Backend::Sqlite, customer, r, a, 0, counter,
                                                    warnings, parts);
            !st) {
            return std::unexpected(st.error());
        }
        return parts.items.front() + " |" + parts.from;
    };
    // $count counts the related rows and ignores the field it is given: "amount" appears nowhere
    // in the text. The outer COALESCE turns the missing row of a customer without orders into 0.
    EXPECT_EQ(
        *render("$count", "amount"),
        R"(COALESCE(a0."v", 0) AS "c" | LEFT JOIN (SELECT c."customerId" AS "fk", )"
        R"(COUNT(*) AS "v" FROM "orders" c GROUP BY c."customerId") a0 ON a0."fk" = t."_id")");
    // The average's spelling is left to the backend, so the test asks the backend for it and
    // checks only that it is used on the right column.
    EXPECT_NE(render("$avg", "amount")->find(Backend(Backend::Sqlite).avg(R"(c."amount")") +
                                             R"( AS "v")"),
              std::string::npos);
    // There is no COALESCE around a maximum: without related rows there is no greatest value, and
    // 0 would be a wrong answer.
    EXPECT_NE(render("$max", "amount")->find(R"(a0."v" AS "c")"), std::string::npos);
    // Three separate refusals: $min without a field, a field that is an array and so has no scalar
    // column, and an operator outside the allowed list.
    EXPECT_EQ(render("$min", std::nullopt).error(), "计算列 \"c\" 的 $min 必须引用关系字段");
    EXPECT_EQ(render("$sum", "lines").error(),
              "计算列 \"c\" 的聚合字段 lines 无法映射到关系 orders 的标量列");
    EXPECT_EQ(render("$first", "amount").error(),
              "计算列 \"c\" 的 agg 算子 $first 不在白名单（$count/$sum/$avg/$min/$max）");
}

// ---- relation predicates ------------------------------------------------------------------------

namespace {

// Assembles a relation predicate's lookup from raw JSON pieces. `before` is pasted straight in
// front of the $group stage, so it must either be empty or end with its own comma. The having
// becomes the $match after the group.
std::string pred_lookup(const char* before, const char* group, const char* having) {
    return std::string(R"({"as": "__rp0__orders", "from": "orders", "let": {"rel__id": "$_id"},
        "pipeline": [)") +
           before + R"({"$group": )" + group + R"(}, {"$match": )" + having + "}]}";
}

// Parses against Customer, so the relation named in `as` has to be one of Customer's.
Result<relation_agg::SqlRelPredicate> parse_pred(const Registry& r, const std::string& lookup) {
    return relation_agg::parse(j(lookup.c_str()), **r.get("Customer"), r, Backend::Sqlite);
}

}  // namespace

TEST(DialectRelationAgg, ExistsSubqueryGroupsAndTestsRelatedRows) {
    const Registry r = shop();
    // The lookup's $match mixes the join equality with a filter on status. The parser has to part
    // the two: the equality ties the subquery to the outer row, and the rest becomes the filter.
    const std::string lookup =
        pred_lookup(R"({"$match": {"$and": [{"$expr": {"$eq": ["$customerId", "$$rel__id"]}},
                                            {"status": "paid"}]}},)",
                    R"({"_id": "$customerId", "n": {"$sum": 1}})", R"({"n": {"$gt": 2}})");
    auto pred = parse_pred(r, lookup);
    ASSERT_TRUE(pred) << pred.error();
    std::size_t counter = 0;
    auto clause = relation_agg::exists_clause(Backend::Sqlite, "t", **r.get("Customer"), r, *pred,
                                              false, counter, nullptr);
    ASSERT_TRUE(clause) << clause.error();
    // The subquery reads one customer's orders, so it forms at most one group, and EXISTS is true
    // when that group passes the HAVING. A customer without paid orders forms no group, and EXISTS
    // is false.
    EXPECT_EQ(clause->sql, R"(EXISTS (SELECT 1 FROM "orders" c WHERE c."customerId" = t."_id" )"
                           R"(AND c."status" = ? GROUP BY c."customerId" HAVING COUNT(*) > ?))");
    EXPECT_EQ(clause->params, (std::vector<Json>{"paid", 2}));

    // Conjuncts that stay hold together; a predicate without any has no filter part.
    auto two = parse_pred(
        r, pred_lookup(R"({"$match": {"$and": [{"$expr": {"$eq": ["$customerId", "$$rel__id"]}},
                                               {"status": "paid"}, {"amount": {"$gt": 1}}]}},)",
                       R"({"_id": "$customerId", "n": {"$sum": 1}})", R"({"n": 1})"));
    ASSERT_TRUE(two) << two.error();
    // The equality has gone, and the two other conjuncts stay under "$and". The single conjunct of
    // the first predicate and the missing one of the next are the other two outcomes.
    EXPECT_EQ(two->filter, j(R"({"$and": [{"status": "paid"}, {"amount": {"$gt": 1}}]})"));
    auto bare = parse_pred(
        r, pred_lookup("", R"({"_id": "$customerId", "n": {"$sum": 1}})", R"({"n": 1})"));
    ASSERT_TRUE(bare) << bare.error();
    // An absent filter is told apart from an empty one: with none, the subquery below has just the
    // correlation in its WHERE.
    EXPECT_FALSE(bare->filter);
    counter = 0;
    EXPECT_EQ(relation_agg::exists_clause(Backend::Sqlite, "t", **r.get("Customer"), r, *bare,
                                          false, counter, nullptr)
                  ->sql,
              R"(EXISTS (SELECT 1 FROM "orders" c WHERE c."customerId" = t."_id" )"
              R"(GROUP BY c."customerId" HAVING COUNT(*) = ?))");

    // Placeholders continue the statement's counter.
    counter = 1;
    // The counter enters as 1, meaning that one placeholder is already taken, so the subquery uses
    // $2 and $3 and leaves the counter at 3 for whatever follows. The `true` before it asks for
    // the negated form, NOT EXISTS.
    auto pg = relation_agg::exists_clause(Backend::Postgres, "t", **r.get("Customer"), r, *pred,
                                          true, counter, nullptr);
    ASSERT_TRUE(pg) << pg.error();
    EXPECT_TRUE(pg->sql.starts_with("NOT EXISTS (")) << pg->sql;
    EXPECT_NE(pg->sql.find(R"(c."status" = $2 GROUP)"), std::string::npos) << pg->sql;
    EXPECT_NE(pg->sql.find("HAVING COUNT(*) > $3)"), std::string::npos) << pg->sql;
    EXPECT_EQ(counter, 3u);

    // Through the aggregate translation: the proxy condition becomes the subquery.
    Out out;
    // "__rp0__orders.0" asks whether the looked-up array has a first element, so {"$exists":
    // false} means that no group came back and becomes NOT EXISTS. The lookup itself adds no join
    // and no output column.
    auto stmt = agg(Backend::Sqlite, r, "Customer",
                    ("[{\"$lookup\": " + lookup +
                     R"(}, {"$match": {"$and": [{"__rp0__orders.0": {"$exists": false}},
                                                 {"age": 3}]}}, {"$project": {"name": 1}}])")
                        .c_str(),
                    out);
    ASSERT_TRUE(stmt) << stmt.error();
    EXPECT_EQ(stmt->text,
              R"(SELECT t."_id", t."name", t.__present AS __present FROM "customers" t WHERE )"
              R"((NOT EXISTS (SELECT 1 FROM "orders" c WHERE c."customerId" = t."_id" AND )"
              R"(c."status" = ? GROUP BY c."customerId" HAVING COUNT(*) > ?) AND t."age" = ?))");
    // The subquery stands before the age condition in the text, so its two values come first.
    EXPECT_EQ(stmt->params, (std::vector<Json>{"paid", 2, 3}));
}

TEST(DialectRelationAgg, NestedRelationFiltersBecomeInnerExists) {
    const Registry r = shop();
    // An inner lookup from orders to items, with a condition of its own on qty. It is pasted in
    // before the stage that filters on its result, so it ends with a comma as pred_lookup
    // requires.
    const char* nested = R"({"$lookup": {"as": "__rn0__items", "from": "items",
        "let": {"nrel__id": "$_id"}, "pipeline": [{"$match": {"$and": [{"$expr": {"$eq": ["$orderId", "$$nrel__id"]}},
                                          {"qty": {"$gt": 0}}]}}]}},)";
    // Puts the given filter beside the join equality in the order's "$and". The filter text may
    // hold several objects separated by commas, which makes them separate conjuncts.
    auto with_filter = [&](const char* filter) {
        return pred_lookup((std::string(nested) + R"({"$match": {"$and": [{"$expr": {"$eq":
            ["$customerId", "$$rel__id"]}}, )" +
                            filter + "]}},")
                               .c_str(),
                           R"({"_id": "$customerId", "n": {"$sum": 1}})", R"({"n": {"$gte": 1}})");
    };
    // One object of several nested keys is a conjunction like separate conjuncts.
    for (const char* filter : {R"({"__rn0__items.sku": "A"}, {"__rn0__items.qty": 3})",
                               R"({"__rn0__items.qty": 3, "__rn0__items.sku": "A"})"}) {
        auto pred = parse_pred(r, with_filter(filter));
        ASSERT_TRUE(pred) << pred.error();
        // Both filter keys go through the same inner lookup, so both spellings give a single
        // nested entry.
        ASSERT_EQ(pred->nested.size(), 1u);
        // Every conjunct besides the join was a nested key, so nothing remains for the orders
        // table itself.
        EXPECT_FALSE(pred->filter);
        // This is the inner lookup's own condition, again without its join equality. The keys from
        // the outer filter are kept elsewhere in the nested entry.
        EXPECT_EQ(pred->nested[0].condition, j(R"({"qty": {"$gt": 0}})"));
        std::size_t counter = 0;
        auto clause = relation_agg::exists_clause(Backend::Sqlite, "t", **r.get("Customer"), r,
                                                  *pred, false, counter, nullptr);
        ASSERT_TRUE(clause) << clause.error();
        // The inner subquery is tied to the order, c, not to the customer, t. The lookup's own qty
        // condition comes first and the filter's conditions follow in parentheses.
        EXPECT_NE(clause->sql.find(R"( AND EXISTS (SELECT 1 FROM "items" n0 WHERE n0."orderId" = )"
                                   R"(c."_id" AND n0."qty" > ? AND ()"),
                  std::string::npos)
            << clause->sql;
        // One value from the inner lookup's qty condition, two from the filter keys and one from
        // the having.
        EXPECT_EQ(clause->params.size(), 4u);
    }
    // A nested key inside "$or" cannot be lifted out as a conjunct of its own, so it is refused by
    // name.
    auto refused =
        parse_pred(r, with_filter(R"({"$or": [{"__rn0__items.sku": "A"}, {"status": "paid"}]})"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "嵌套关系条件 \"__rn0__items.sku\" 出现在逻辑组（$or/$nor）内，SQL "
              "下推无法与 Mongo 语义逐字节对齐（内部不变量破裂）");
}

TEST(DialectRelationAgg, ParseRefusesMalformedLookups) {
    const Registry r = shop();
    const char* group = R"({"_id": "$customerId", "n": {"$sum": 1}})";
    // Swaps the `as` value in an otherwise valid lookup. 13 is the length of "__rp0__orders", so
    // the two must change together.
    auto with_as = [&](const char* as) {
        std::string l = pred_lookup("", group, R"({"n": 1})");
        return l.replace(l.find("__rp0__orders"), 13, as);
    };
    struct Case {
        std::string lookup;
        const char* message;
    };
    // Each case breaks one step of the expected form "__rp", index, "__", relation name, followed
    // by a $group and then a $match. "__rn0__orders" is refused because that prefix belongs to
    // inner lookups, and an inner lookup must in turn use it. The relation of an inner lookup is
    // sought in Order, the outer relation's target, not in Customer.
    for (const Case& c : std::vector<Case>{
             {R"({"from": "orders"})", "关系聚合谓词 $lookup 缺少 as"},
             {with_as("__rp0orders"), "关系聚合谓词 $lookup.as \"__rp0orders\" 形态非法"},
             {with_as("__rn0__orders"), "关系聚合谓词 $lookup.as \"__rn0__orders\" 形态非法"},
             {with_as("__rpx__bills"),
              "关系聚合谓词引用的关系 \"bills\" 未在 schema \"Customer\" 中定义"},
             {R"({"as": "__rp0__orders", "pipeline": [{"$match": {}}]})",
              "关系聚合谓词 $lookup 子 pipeline 缺少 $group"},
             {R"({"as": "__rp0__orders", "pipeline": [{"$group": {"_id": null}}]})",
              "关系聚合谓词 $lookup 子 pipeline 缺少 $group 之后的 $match（having）"},
             {pred_lookup("", "5", "{}"), "关系聚合谓词 $group 阶段必须是对象"},
             {pred_lookup("", R"({"_id": null})", "{}"), "关系聚合谓词 $group 没有聚合列"},
             {pred_lookup(R"({"$lookup": {"as": "items"}},)", group, "{}"),
              "关系聚合谓词内层 $lookup.as \"items\" 形态非法（应为 __rn{序号}__{关系名}）"},
             {pred_lookup(R"({"$lookup": {"as": "__rn0__boxes"}},)", group, "{}"),
              "关系聚合谓词嵌套关系 \"boxes\" 未在 schema \"Order\" 中定义"},
         }) {
        auto pred = parse_pred(r, c.lookup);
        ASSERT_FALSE(pred) << c.lookup;
        EXPECT_EQ(pred.error(), c.message) << c.lookup;
    }
    // The index between "__rp" and "__" is not read.
    auto any_index = parse_pred(r, with_as("__rpx__orders"));
    ASSERT_TRUE(any_index) << any_index.error();
    EXPECT_EQ(any_index->relation, "orders");

    // An empty having gets through the parser and is refused only when the clause is built.
    // Without any condition the subquery would hold for each customer with at least one order,
    // which nobody asked for.
    auto empty_having = parse_pred(r, pred_lookup("", group, "{}"));
    ASSERT_TRUE(empty_having) << empty_having.error();
    std::size_t counter = 0;
    EXPECT_EQ(relation_agg::exists_clause(Backend::Sqlite, "t", **r.get("Customer"), r,
                                          *empty_having, false, counter, nullptr)
                  .error(),
              "关系聚合谓词 \"orders\" 的 having 未翻译出任何条件（规划与翻译口径不一致）");
}

TEST(DialectRelationAgg, AccumulatorsOverTheRelatedTable) {
    const Registry r = shop();
    const auto& order = **r.get("Order");
    // `sql` holds the expected expression when `ok` is true and the expected message otherwise.
    struct Case {
        const char* acc;
        std::string sql;  // or the message
        bool ok;
    };
    // The backend spells the sum and the average itself (on SQLite, of the integers' halves).
    const std::string amount_sum =
        "COALESCE(" + Backend(Backend::Sqlite).sum(R"(c."amount")") + ", 0)";
    const std::string amount_avg = Backend(Backend::Sqlite).avg(R"(c."amount")");
    // Field references are read more loosely here than in parse_group: "amount" and "$$amount"
    // both mean the column amount, while parse_group refuses a name without "$". The number
    // constant is as strict as there, so 1 counts rows and 1.0 is refused. A value that is no
    // object, such as "$amount", gets a message without the closing remark that the object cases
    // carry.
    for (const Case& c : std::vector<Case>{
             {R"({"$sum": 1})", "COUNT(*)", true},
             {R"({"$sum": "amount"})", amount_sum, true},
             {R"({"$sum": "$$amount"})", amount_sum, true},
             {R"({"$sum": {"$cond": [{"$eq": [{"$ifNull": ["$status", null]}, null]}, 0, 1]}})",
              R"(COUNT(c."status"))", true},
             {R"({"$avg": "$amount"})", amount_avg, true},
             {R"({"$max": "$amount"})", R"(MAX(c."amount"))", true},
             {R"({"$sum": 1.0})", "关系聚合谓词无法翻译 $sum 累积器 1.0", false},
             {R"({"$count": "$x"})",
              "关系聚合谓词不支持的累积器 $count（白名单 $count/$sum/$avg/$min/$max）", false},
             {R"({"$avg": 3})", "关系聚合谓词 $avg 累积器必须带字段引用", false},
             {R"({"$min": "$lines"})", "关系聚合谓词聚合字段 \"lines\" 无法映射到标量列", false},
             {"{}", "关系聚合谓词累积器必须恰有一个算子键（内部不变量破裂）", false},
             {R"({"$min": "$a", "$max": "$a"})",
              "关系聚合谓词累积器必须恰有一个算子键（内部不变量破裂）", false},
             {R"("$amount")", "关系聚合谓词累积器必须恰有一个算子键", false},
         }) {
        // The related table has the alias c inside the subquery, so the expressions must name
        // their columns through it.
        auto sql = relation_agg::acc_to_sql(Backend::Sqlite, order, j(c.acc));
        if (c.ok) {
            ASSERT_TRUE(sql) << c.acc << ": " << sql.error();
            EXPECT_EQ(*sql, c.sql);
        } else {
            ASSERT_FALSE(sql) << c.acc;
            EXPECT_EQ(sql.error(), c.sql);
        }
    }
}

// ---- assembly -----------------------------------------------------------------------------------

TEST(DialectAggregate, EmptyPipelineSelectsEveryDeclaredField) {
    const Registry r = shop();
    Out out;
    auto stmt = agg(Backend::Sqlite, r, "Order", "[]", out);
    ASSERT_TRUE(stmt) << stmt.error();
    // Without a $project each declared field is selected: `_id` first, then the fields in name
    // order. The relations "customer" and "items" have no column and do not appear.
    EXPECT_EQ(stmt->text, R"(SELECT t."_id", t."amount", t."customerId", t."lines", t."status", )"
                          R"(t.__present AS __present FROM "orders" t)");
    EXPECT_TRUE(stmt->params.empty());
    // The present list travels beside the ordinary columns, under a name of its own in the row
    // shape.
    EXPECT_EQ(stmt->row_shape->present, "__present");
    EXPECT_TRUE(stmt->row_shape->columns[3].is_json);
    EXPECT_FALSE(stmt->is_write);

    auto boolean = agg(Backend::MySql, r, "Customer",
                       R"([{"$project": {"vip": 1, "meta.city": 1, "__present": 1}}])", out);
    ASSERT_TRUE(boolean) << boolean.error();
    // The present list is no field of the documents: a projection naming it selects nothing.
    EXPECT_EQ(boolean->text,
              "SELECT t.`_id`, " +
                  Backend(Backend::MySql).json_extract_json("t.`meta`", {"city"}) +
                  " AS `meta_city`, t.`vip`, t.__present AS __present FROM `customers` t");
    // The inclusion names neither `_id` nor an order, yet `_id` comes first and the rest is
    // sorted, so index 1 is meta.city and index 2 is vip.
    EXPECT_EQ(boolean->row_shape->columns[1].path, (std::vector<std::string>{"meta", "city"}));
    // A path's value arrives as JSON text, so it keeps its JSON type.
    EXPECT_TRUE(boolean->row_shape->columns[1].is_json);
    EXPECT_TRUE(boolean->row_shape->columns[2].is_bool);

    // Computed columns have no column of their own, whether or not their lookup came along.
    auto computed = agg(Backend::Sqlite, r, "Customer",
                        R"([{"$project": {"name": 1, "orderCount": 1, "spent": 1}}])", out);
    ASSERT_TRUE(computed) << computed.error();
    EXPECT_EQ(computed->text,
              R"(SELECT t."_id", t."name", t.__present AS __present FROM "customers" t)");
}

TEST(DialectAggregate, SortKeysPushedOrLeftToTheHost) {
    const Registry r = shop();
    Out out;
    // Three of these keys have no usable column on the root: tags is an array, orders is a
    // relation, and profile.bio belongs to a relation whose lookup is not in the pipeline. They
    // drop out of the ORDER BY while the others keep their places. The directions -1.0 and 1.0
    // count as -1 and 1.
    auto stmt = agg(Backend::Sqlite, r, "Customer", R"([
        {"$sort": {"name": 1, "age": -1, "tags": 1, "orders": 1, "meta.city": -1,
                   "profile.bio": 1, "vip": -1.0, "_id": 1.0}},
        {"$project": {"name": 1}}])",
                    out);
    ASSERT_TRUE(stmt) << stmt.error();
    // Keys apply in the order given. A path sorts by JSON type first, then by the value within
    // its type.
    std::string by_city;
    // One path gives several sort expressions. Each of them needs the DESC, or the grouping by
    // JSON type would run against the order of the values.
    for (const auto& k : Backend(Backend::Sqlite).json_sort_keys("t.\"meta\"", {"city"}, true))
        by_city += k + " DESC, ";
    EXPECT_TRUE(stmt->text.ends_with(R"( ORDER BY t."name" ASC, t."age" DESC, )" + by_city +
                                     R"(t."vip" DESC, t."_id" ASC)"))
        << stmt->text;
    const char* tail =
        " 无法映射到有效列（未知字段 / object·array 字段 / 无对应 $lookup），未下推排序";
    EXPECT_EQ(out.warnings, (std::vector<std::string>{std::string("$sort 字段 tags") + tail,
                                                      std::string("$sort 字段 orders") + tail,
                                                      std::string("$sort 字段 profile.bio") + tail}));
    // Every key left out is also recorded in structured form, with a code and the field, so that
    // the host can finish the sort without reading the warning text.
    ASSERT_EQ(out.unsupported.size(), 3u);
    EXPECT_EQ(out.unsupported[0], j(R"({"code": "sortField", "field": "tags",
        "reason": "$sort 字段无法映射到有效列，需 Host 侧兜底排序"})"));

    // A later $sort orders everything again; a relation key maps once its lookup came.
    Out again;
    // The earlier sort by name vanishes from the ORDER BY altogether; it does not stay behind as a
    // tie-breaker.
    auto later = agg(Backend::Sqlite, r, "Customer", R"([{"$sort": {"name": 1}},
        {"$lookup": {"as": "profile", "from": "Profile",
            "localField": "_id", "foreignField": "customerId"}},
        {"$unwind": {"path": "$profile", "preserveNullAndEmptyArrays": true}},
        {"$sort": {"profile.bio": -1, "_id": 1}}, {"$project": {"name": 1, "profile": 1}}])",
                     again);
    ASSERT_TRUE(later) << later.error();
    EXPECT_TRUE(later->text.ends_with(R"( ORDER BY r0."bio" DESC, t."_id" ASC)")) << later->text;
}

TEST(DialectAggregate, SortOnAComputedColumn) {
    const Registry r = shop();
    Out out;
    // After its lookup the column has a value to order by.
    auto after = agg(Backend::Sqlite, r, "Customer", R"([
        {"$lookup": {"as": "_orderCount", "from": "orders"}},
        {"$addFields": {"orderCount": 1}}, {"$sort": {"orderCount": -1}}])",
                     out);
    ASSERT_TRUE(after) << after.error();
    // The sort repeats the computed expression with its COALESCE, so customers without orders sort
    // as 0 and not as NULL.
    EXPECT_TRUE(after->text.ends_with(R"( ORDER BY COALESCE(a0."v", 0) DESC)")) << after->text;
    // Before it every document lacks the column alike: the key orders nothing.
    auto before = agg(Backend::Sqlite, r, "Customer", R"([
        {"$sort": {"orderCount": -1, "spent": 1, "name": 1}},
        {"$lookup": {"as": "_orderCount", "from": "orders"}}, {"$addFields": {"orderCount": 1}}])",
                      out);
    ASSERT_TRUE(before) << before.error();
    EXPECT_TRUE(before->text.ends_with(R"( ORDER BY t."name" ASC)")) << before->text;
    // The two dropped keys leave no warning, because every document is equal in them and no order
    // has been lost.
    EXPECT_TRUE(out.warnings.empty());
}

TEST(DialectAggregate, PostgresSortsNullsAsTheDocumentStore) {
    const Registry r = shop();
    Out out;
    // PostgreSQL treats NULL as larger than any value, so it comes last ascending and first
    // descending. The document store puts null below numbers and strings, the exact opposite, so
    // each direction has to state its NULLS placement.
    auto root = agg(Backend::Postgres, r, "Customer", R"([{"$sort": {"age": -1, "name": 1}},
        {"$project": {"name": 1}}])",
                    out);
    ASSERT_TRUE(root) << root.error();
    EXPECT_TRUE(
        root->text.ends_with(R"(ORDER BY t."age" DESC NULLS LAST, t."name" ASC NULLS FIRST)"))
        << root->text;
    auto window = agg(Backend::Postgres, r, "Customer", R"([{"$lookup": {"as": "orders",
        "from": "orders", "localField": "_id", "foreignField": "customerId",
        "pipeline": [{"$sort": {"amount": -1}}, {"$limit": 2}]}},
        {"$project": {"name": 1, "orders": 1}}])",
                      out);
    ASSERT_TRUE(window) << window.error();
    // Inside the window the placement decides more than the order: with a $limit of 2, orders
    // without an amount would otherwise be numbered first and push real ones off the page.
    EXPECT_NE(window->text.find(R"(ORDER BY c."amount" DESC NULLS LAST) AS "__rn")"),
              std::string::npos)
        << window->text;
    auto group = agg(Backend::Postgres, r, "Order", R"([{"$group": {"_id": "$status",
        "n": {"$sum": 1}}}, {"$sort": {"_id": 1}}])",
                     out);
    ASSERT_TRUE(group) << group.error();
    EXPECT_TRUE(group->text.ends_with(R"(ORDER BY t."status" ASC NULLS FIRST)")) << group->text;
    // The other backends already put NULL first ascending.
    auto mysql = agg(Backend::MySql, r, "Customer", R"([{"$sort": {"age": -1}}])", out);
    ASSERT_TRUE(mysql) << mysql.error();
    EXPECT_TRUE(mysql->text.ends_with("ORDER BY t.`age` DESC")) << mysql->text;
}

TEST(DialectAggregate, SortDirectionsOtherThanOneAreRefused) {
    const Registry r = shop();
    // Whole-number floats such as 1.0 and -1.0 are accepted in the tests above; these are the
    // values that are neither 1 nor -1. Each is tried twice, in a root-level sort and in a sort
    // after a group, since the two are translated differently.
    for (const char* direction : {"0", "2", "-2", "0.5", "\"desc\"", "true", "null",
                                  "{\"$meta\": \"textScore\"}"}) {
        const std::string value = direction;
        for (const std::string& pipeline :
             {"[{\"$sort\": {\"name\": " + value + "}}]",
              R"([{"$group": {"_id": "$status", "n": {"$sum": 1}}}, {"$sort": {"n": )" + value +
                  "}}]"}) {
            // Order declares no field "name", yet the expected message concerns the direction. The
            // direction is therefore checked even for a key that would otherwise only cause a
            // warning. After the group the key is the alias n.
            const std::string key = pipeline.find("$group") == std::string::npos ? "name" : "n";
            EXPECT_EQ(agg_error(r, "Order", pipeline.c_str()),
                      "$sort 字段 " + key + " 的方向 " + compact(Json::parse(value)) +
                          " 非法（仅支持 1 / -1）：拒绝静默忽略排序")
                << pipeline;
        }
    }
    // A list of pairs and a bare string are ways to write a sort elsewhere, but the stage itself
    // takes only an object.
    EXPECT_EQ(agg_error(r, "Order", R"([{"$sort": [["amount", 1]]}])"),
              "$sort 阶段必须是对象，收到 [[\"amount\",1]]");
    EXPECT_EQ(agg_error(r, "Order", R"([{"$sort": "amount"}])"),
              "$sort 阶段必须是对象，收到 \"amount\"");
    // The sort inside a relation's pipeline applies the same rule, with a message that also names
    // the relation.
    EXPECT_EQ(agg_error(r, "Customer", R"([{"$lookup": {"as": "orders", "from": "orders",
        "localField": "_id", "foreignField": "customerId",
        "pipeline": [{"$sort": {"amount": "asc"}}, {"$limit": 2}]}}])"),
              "$lookup 关系 orders 的子 $sort 字段 amount 的方向 \"asc\" 非法（仅支持 1 / -1）："
              "拒绝静默忽略排序");
}

TEST(DialectAggregate, PagingStagesApplyInTheirOrder) {
    const Registry r = shop();
    Out out;
    // Whole-number floats count as integers.
    auto floats = agg(Backend::Sqlite, r, "Item",
                      R"([{"$skip": 5.0}, {"$limit": 10.0}, {"$project": {"sku": 1}}])", out);
    ASSERT_TRUE(floats) << floats.error();
    EXPECT_TRUE(floats->text.ends_with(R"(FROM "items" t LIMIT ? OFFSET ?)")) << floats->text;
    // The values follow the SQL text, LIMIT before OFFSET, although $skip comes first in the
    // pipeline. They arrive as integers, not as the floats that were written.
    EXPECT_EQ(floats->params, (std::vector<Json>{10, 5}));
    // A page taken from a page: $limit 10 then $skip 3 reads rows 4 to 10.
    auto both = agg(Backend::Postgres, r, "Item", R"([{"$match": {"qty": 1}}, {"$limit": 10},
        {"$skip": 3}, {"$project": {"sku": 1}}])",
                    out);
    ASSERT_TRUE(both) << both.error();
    EXPECT_TRUE(both->text.ends_with(R"(WHERE t."qty" = $1 LIMIT $2 OFFSET $3)")) << both->text;
    // Skipping 3 of the first 10 rows leaves 10 - 3 = 7, so the limit is 7 and the offset 3.
    // Passing 10 on unchanged would read three rows beyond the first page.
    EXPECT_EQ(both->params, (std::vector<Json>{1, 7, 3}));
    auto chain = agg(Backend::Sqlite, r, "Item",
                     R"([{"$skip": 2}, {"$limit": 5}, {"$skip": 10}, {"$limit": 3}])", out);
    ASSERT_TRUE(chain) << chain.error();
    // The first two stages keep rows 3 to 7, five in all. Skipping 10 more goes past them, so the
    // limit becomes 0, not negative, and the offset 2 + 10 = 12. The final $limit 3 cannot raise
    // the 0 again.
    EXPECT_EQ(chain->params, (std::vector<Json>{0, 12}));
    // Skipping nothing pages nothing: a condition may still follow.
    auto zero = agg(Backend::Sqlite, r, "Item", R"([{"$skip": 0}, {"$match": {"qty": 1}}])", out);
    ASSERT_TRUE(zero) << zero.error();
    EXPECT_TRUE(zero->text.ends_with(R"(WHERE t."qty" = ?)")) << zero->text;
    auto limits = agg(Backend::Sqlite, r, "Item", R"([{"$limit": 4}, {"$limit": 9}])", out);
    ASSERT_TRUE(limits) << limits.error();
    // Two limits in a row mean the smaller of the two, whichever comes first.
    EXPECT_EQ(limits->params, (std::vector<Json>{4}));
    // Every $match before a $group joins the one WHERE; an empty one adds nothing.
    auto matches = agg(Backend::Sqlite, r, "Item", R"([{"$match": {"qty": 1}}, {"$match": {}},
        {"$match": {"sku": "A"}}, {"$project": {"sku": 1}}])",
                       out);
    ASSERT_TRUE(matches) << matches.error();
    EXPECT_TRUE(matches->text.ends_with(R"(FROM "items" t WHERE t."qty" = ? AND t."sku" = ?)"))
        << matches->text;
    EXPECT_EQ(matches->params, (std::vector<Json>{1, "A"}));
    // A "one" relation keeps one row per document, so paging stays exact.
    auto one = agg(Backend::Sqlite, r, "Customer", R"([{"$lookup": {"as": "profile",
        "from": "Profile", "localField": "_id", "foreignField": "customerId"}},
        {"$unwind": {"path": "$profile", "preserveNullAndEmptyArrays": true}}, {"$limit": 3},
        {"$project": {"name": 1, "profile": 1}}])",
                   out);
    ASSERT_TRUE(one) << one.error();
    EXPECT_TRUE(one->text.ends_with(" LIMIT ?")) << one->text;
    // Rows of a joined "many" relation are not documents: a pushed page would cut them.
    EXPECT_EQ(agg_error(r, "Customer", R"([{"$lookup": {"as": "orders", "from": "orders",
        "localField": "_id", "foreignField": "customerId"}},
                                          {"$skip": 1}])"),
              "SQL 后端无法在含多值关系 orders 的 JOIN 语句上下推根级 $skip/$limit"
              "（行数按关联行而非文档计）：拒绝静默截断结果");
    // A relation's page accepts whole-number floats as well.
    auto window = agg(Backend::Sqlite, r, "Customer", R"([{"$lookup": {"as": "orders",
        "from": "orders", "localField": "_id", "foreignField": "customerId",
        "pipeline": [{"$skip": 1.0}, {"$limit": 2.0}]}}])",
                      out);
    ASSERT_TRUE(window) << window.error();
    // The page 1 and 2 gives the bounds > 1 and <= 1 + 2, the same as with integers.
    EXPECT_NE(window->text.find(R"(w."__rn" > 1 AND w."__rn" <= 3)"), std::string::npos)
        << window->text;
}

TEST(DialectAggregate, StagesOutOfTheirOrderAreRefused) {
    const Registry r = shop();
    const std::string group = R"({"$group": {"_id": "$status", "n": {"$sum": 1}}})";
    struct Case {
        std::string pipeline;
        std::string message;
    };
    const std::string tail = "：拒绝静默改变结果集";
    // SQL filters, groups and sorts before it cuts a page. For a $limit 2 followed by a $match,
    // MongoDB tests only the first two documents, while one SELECT would return the first two that
    // match, so such orders are refused. Several cases use qty, which Order does not declare: the
    // order of the stages and the form of the projection are checked before the field. 1e300 is a
    // whole number but too large for an integer, so it is refused like a fraction.
    for (const Case& c : std::vector<Case>{
             {R"([{"$skip": 1.5}])", "$skip 必须是整数，收到 1.5"},
             {R"([{"$limit": 10.5}])", "$limit 必须是整数，收到 10.5"},
             {R"([{"$limit": "3"}])", "$limit 必须是整数，收到 \"3\""},
             {R"([{"$skip": null}])", "$skip 必须是整数，收到 null"},
             {R"([{"$skip": 1e300}])", "$skip 必须是整数，收到 1e+300"},
             {R"([{"$skip": -3}])", "$skip 不能为负数（实际 -3）：拒绝静默当作 0 处理"},
             {R"([{"$limit": 2}, {"$match": {"qty": 1}}])",
              "SQL 后端无法按顺序应用 $skip / $limit 之后的 $match" + tail},
             {R"([{"$skip": 2}, {"$sort": {"qty": 1}}])",
              "SQL 后端无法按顺序应用 $skip / $limit 之后的 $sort" + tail},
             {R"([{"$limit": 2}, )" + group + "]",
              "SQL 后端无法按顺序应用 $skip / $limit 之后的 $group" + tail},
             {R"([{"$sort": {"qty": 1}}, )" + group + "]",
              "SQL 后端不支持 $group 之前的 $sort：分组前的排序无法下推"},
             {"[" + group + ", " + group + "]",
              "SQL 后端不支持第二个 $group 阶段：拒绝静默丢弃先前的分组"},
             {"[" + group + R"(, {"$limit": 2}, {"$match": {"n": 1}}])",
              "SQL 后端无法按顺序应用 $skip / $limit 之后的 $match" + tail},
             {"[" + group + R"(, {"$skip": 2}, {"$sort": {"n": 1}}])",
              "SQL 后端无法按顺序应用 $skip / $limit 之后的 $sort" + tail},
             {"[" + group + R"(, {"$project": {"n": 1}}, {"$match": {"n": 1}}])",
              "SQL 后端无法按顺序应用 $project 之后的 $match" + tail},
             {"[" + group + R"(, {"$lookup": {"as": "customer", "from": "customers",
                 "localField": "customerId", "foreignField": "_id"}}])",
              "SQL 后端无法按顺序应用 $group 之后的 $lookup" + tail},
             {R"([{"$project": {"qty": 0}}])",
              "SQL 后端只支持字段包含式 $project（1 / true），字段 qty 的值为 0："
              "拒绝静默返回全部字段"},
             {R"([{"$project": {"_id": 0, "qty": 1}}])",
              "SQL 后端只支持字段包含式 $project（1 / true），字段 _id 的值为 0："
              "拒绝静默返回全部字段"},
             {R"([{"$project": {"q": "$qty"}}])",
              "SQL 后端只支持字段包含式 $project（1 / true），字段 q 的值为 \"$qty\"："
              "拒绝静默返回全部字段"},
             {"[" + group + R"(, {"$project": {"_id": 0, "n": 0}}])",
              "$group 查询没有可输出的分组键 / 聚合列"},
         }) {
        EXPECT_EQ(agg_error(r, "Order", c.pipeline.c_str()), c.message) << c.pipeline;
    }
    // Without preserveNullAndEmptyArrays the document store drops orders without a customer.
    const std::string lookup = R"({"$lookup": {"as": "customer", "from": "customers",
        "localField": "customerId", "foreignField": "_id"}})";
    // Leaving the option out means the same as false, so both spellings have to be refused.
    for (const char* unwind : {R"({"path": "$customer"})",
                               R"({"path": "$customer", "preserveNullAndEmptyArrays": false})"}) {
        EXPECT_EQ(agg_error(r, "Order",
                            ("[" + lookup + R"(, {"$unwind": )" + unwind + "}]").c_str()),
                  "SQL 后端不支持不保留空关系的 $unwind $customer（须 preserveNullAndEmptyArrays: "
                  "true）：LEFT JOIN 会保留无关联的文档")
            << unwind;
    }
}

TEST(DialectAggregate, ConsecutiveHavingsHoldTogether) {
    const Registry r = shop();
    Out out;
    // Two filters on the group's documents stand on either side of a $sort. Sorting removes no
    // rows, so the filters may be joined in one HAVING.
    auto stmt = agg(Backend::Sqlite, r, "Order", R"([
        {"$group": {"_id": "$status", "n": {"$sum": 1}}}, {"$match": {"n": {"$gt": 1}}},
        {"$sort": {"n": -1}}, {"$match": {"_id": "paid"}}, {"$limit": 1.0}])",
                    out);
    ASSERT_TRUE(stmt) << stmt.error();
    EXPECT_NE(stmt->text.find("HAVING (COUNT(*) > ? AND t.\"status\" = ?)"), std::string::npos)
        << stmt->text;
    // The values of the two filters come in pipeline order, followed by the limit, which was
    // written as 1.0 and is passed as an integer.
    EXPECT_EQ(stmt->params, (std::vector<Json>{1, "paid", 1}));
}

TEST(DialectAggregate, StagesSqlCannotExpressAreRefused) {
    const Registry r = shop();
    const char* orders = R"({"$lookup": {"as": "orders", "from": "orders",
        "localField": "_id", "foreignField": "customerId"}})";
    const char* count = R"({"$lookup": {"as": "_orderCount", "from": "orders"}})";
    struct Case {
        std::string pipeline;
        const char* message;
    };
    // $unwind is accepted only for a "one" relation whose $lookup came earlier. $addFields is
    // accepted only when each name in it is a computed column whose lookup has already been seen:
    // an empty object, a lookup that comes later, or an extra name like x each make the whole
    // stage refused. A stage without any key is reported as "?", and one with several keys by its
    // first.
    for (const Case& c : std::vector<Case>{
             {R"([{"$facet": {}}])", "SQL 后端暂不支持的聚合阶段 $facet"},
             {R"([{"$replaceRoot": {}}])", "SQL 后端暂不支持的聚合阶段 $replaceRoot"},
             {R"([{"$bucket": {}, "$x": 1}])",
              "SQL 后端暂不支持的聚合阶段 $bucket：拒绝静默忽略后返回未聚合的原始行"},
             {R"(["str"])", "SQL 后端暂不支持的聚合阶段 ?：拒绝静默忽略后返回未聚合的原始行"},
             {R"([{}])", "SQL 后端暂不支持的聚合阶段 ?：拒绝静默忽略后返回未聚合的原始行"},
             {std::string("[") + orders + R"(, {"$unwind": {"path": "$orders"}}])",
              "SQL 后端不支持的 $unwind 路径 $orders（非 one 关系 $lookup 产物）"},
             {R"([{"$unwind": {"path": "$profile"}}])",
              "SQL 后端不支持的 $unwind 路径 $profile（非 one 关系 $lookup 产物）"},
             {R"([{"$unwind": "$profile"}])",
              "SQL 后端不支持的 $unwind 路径 $profile（非 one 关系 $lookup 产物）"},
             {R"([{"$addFields": {}}])",
              "SQL 后端暂不支持的聚合阶段 $addFields：拒绝静默忽略后返回未聚合的原始行"},
             {std::string(R"([{"$addFields": {"orderCount": 1}}, )") + count + "]",
              "SQL 后端暂不支持的聚合阶段 $addFields：拒绝静默忽略后返回未聚合的原始行"},
             {std::string("[") + count + R"(, {"$addFields": {"orderCount": 1, "x": 1}}])",
              "SQL 后端暂不支持的聚合阶段 $addFields：拒绝静默忽略后返回未聚合的原始行"},
             {R"([{"$match": {"__rp0__orders.0": {"$exists": true}}}])",
              "关系聚合谓词代理字段 \"__rp0__orders.0\" 没有对应的 $lookup"},
             {"[{\"$lookup\": " +
                  pred_lookup("", R"({"_id": "$customerId", "n": {"$sum": 1}})", R"({"n": 1})") +
                  R"(}, {"$match": {"__rp0__orders.0": {"$exists": 1}}}])",
              "关系聚合谓词代理字段 \"__rp0__orders.0\" 的条件非法（须为 {\"$exists\": bool}）"},
         }) {
        EXPECT_EQ(agg_error(r, "Customer", c.pipeline.c_str()), c.message) << c.pipeline;
    }
    // The group statement has no use for a relation predicate's proxy condition, which would
    // otherwise read as a key no row holds.
    EXPECT_EQ(
        agg_error(r, "Customer",
                  ("[{\"$lookup\": " +
                   pred_lookup("", R"({"_id": "$customerId", "n": {"$sum": 1}})", R"({"n": 1})") +
                   R"(}, {"$match": {"__rp0__orders.0": {"$exists": true}}},
                            {"$group": {"_id": "$vip", "n": {"$sum": 1}}}])")
                      .c_str()),
        "SQL 后端暂不支持含关系聚合谓词 orders 的 $group 查询：拒绝静默返回错误分组");
    // After a keyless $group these stages only pad MongoDB's result to one row, the default row
    // the statement answers over no rows too; any other form would reshape the documents.
    Out out;
    const std::string keyless = R"({"$group": {"_id": null, "n": {"$sum": 1}}}, )";
    const std::string facet = R"({"$facet": {"__rows": []}}, )";
    // Builds the $replaceRoot stage that takes the first collected row, or else the default row
    // given as JSON text.
    auto root = [](const char* row) {
        return std::string(R"({"$replaceRoot": {"newRoot": {"$ifNull": [{"$arrayElemAt": )"
                           R"(["$__rows", 0]}, )") +
               row + "]}}}";
    };
    auto padded = agg(Backend::Sqlite, r, "Order",
                      ("[" + keyless + facet + root(R"({"_id": null, "n": 0})") + "]").c_str(), out);
    ASSERT_TRUE(padded) << padded.error();
    // The default row says n is 0, which is what COUNT(*) gives over an empty table. The statement
    // needs no HAVING, since its single row is right in both situations.
    EXPECT_EQ(padded->text, R"(SELECT NULL AS "b0", COUNT(*) AS "a0" FROM "orders" t)");
    // Each pipeline differs from the accepted one in a single respect: no default row, a default n
    // of 1 where COUNT(*) would answer 0, one of the two stages without the other, or a group with
    // a key. The last returns no row at all over an empty table, so SQL could not supply the
    // default.
    for (const std::string& pipeline :
         {"[" + keyless + facet + R"({"$replaceRoot": {"newRoot": {}}}])",
          "[" + keyless + facet + root(R"({"_id": null, "n": 1})") + "]",
          "[" + keyless + R"({"$facet": {"__rows": []}}])",
          "[" + keyless + R"({"$replaceRoot": {"newRoot": "$_id"}}])",
          R"([{"$group": {"_id": "$status", "n": {"$sum": 1}}}, )" + facet +
              root(R"({"_id": null, "n": 0})") + "]"}) {
        EXPECT_TRUE(agg_error(r, "Order", pipeline.c_str()).starts_with("SQL 后端暂不支持的聚合阶段 $"))
            << pipeline;
    }
}

TEST(DialectAggregate, GroupPipelineIsTheGroupStatementAlone) {
    const Registry r = shop();
    Out out;
    auto stmt = agg(Backend::Sqlite, r, "Order", R"([
        {"$lookup": {"as": "customer", "from": "customers",
            "localField": "customerId", "foreignField": "_id", "pipeline": []}},
        {"$unwind": {"path": "$customer", "preserveNullAndEmptyArrays": true}},
        {"$match": {"status": "paid"}},
        {"$group": {"_id": "$customer.name", "n": {"$sum": 1}}}])",
                    out);
    ASSERT_TRUE(stmt) << stmt.error();
    // The lookup serves only the group key. Its table is joined under the group's own alias, and
    // neither root columns, related columns nor a present list are selected, since the output is
    // groups and no longer documents.
    EXPECT_EQ(stmt->text, R"(SELECT "g_customer"."name" AS "b0", COUNT(*) AS "a0" FROM "orders" t )"
                          R"(LEFT JOIN "customers" "g_customer" ON "g_customer"."_id" = )"
                          R"(t."customerId" WHERE t."status" = ? GROUP BY "g_customer"."name")");
}

TEST(DialectAggregate, GroupKeyAcrossARelationReadsOnlyRowsTheLookupMayRead) {
    const Registry r = shop();
    Out out;
    // The lookup the group query builds: the join on the let variable, then the related model's
    // row conditions.
    auto stmt = agg(Backend::Postgres, r, "Order", R"([
        {"$lookup": {"as": "customer", "from": "customers",
            "localField": "customerId", "foreignField": "_id",
                     "let": {"g_customer": {"$ifNull": ["$customerId", null]}},
                     "pipeline": [{"$match": {"$and": [
                         {"$expr": {"$eq": ["$_id", "$$g_customer"]}},
                         {"age": {"$gte": 18}}, {"vip": true}]}}]}},
        {"$unwind": {"path": "$customer", "preserveNullAndEmptyArrays": true}},
        {"$match": {"status": "paid"}},
        {"$group": {"_id": "$customer.name", "n": {"$sum": 1}}}, {"$match": {"n": {"$gt": 0}}},
        {"$limit": 5}])",
                    out);
    ASSERT_TRUE(stmt) << stmt.error();
    // The related model's conditions stand in the ON clause and not in WHERE. An order whose
    // customer fails them is still counted, under a NULL name, as the lookup with its preserving
    // $unwind would have it; in WHERE the order would disappear.
    EXPECT_NE(stmt->text.find(R"(LEFT JOIN "customers" "g_customer" ON "g_customer"."_id" = )"
                              R"(t."customerId" AND )"),
              std::string::npos)
        << stmt->text;
    EXPECT_NE(stmt->text.find(R"("g_customer"."vip" = $2)"), std::string::npos) << stmt->text;
    EXPECT_NE(stmt->text.find(R"(WHERE t."status" = $3)"), std::string::npos) << stmt->text;
    // The join's values 18 and true come first because the ON clause precedes WHERE, then the
    // status, the HAVING value and the limit. This order has to agree with the numbered
    // placeholders checked above.
    EXPECT_EQ(stmt->params, (std::vector<Json>{18, true, "paid", 0, 5}));
}

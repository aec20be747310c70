// Relation-predicate pieces the Python surface hides: the predicate records themselves (aliases,
// negation, what the filter keeps), the helpers the SQL translation shares (lookup names, the
// $and merge, prefixing) and the depth bound of every walk over caller conditions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pipeline/relation_filter.hpp"
#include "schema/registry.hpp"
#include "types.hpp"

using namespace quillet;
using namespace quillet::pipeline::relation_filter;
using quillet::pipeline::group::AggDef;
using schema::registry::Registry;

namespace {

Json j(const char* text) { return Json::parse(text); }

// The two models point at each other, so a predicate on orders can reach back through customer, as
// in customer.name. The orders relation leaves out type and localField on purpose: the tests read
// the defaults from it. Customer is registered while Order does not exist yet, so a target may
// come later.
Registry shop() {
    Registry r;
    for (const char* d : {
             R"({"name": "Customer", "fields": {"name": "string", "region": "string", "age": "int"},
                 "relations": {"orders": {"model": "Order", "foreignField": "customerId"}}})",
             R"({"name": "Order", "fields": {"customerId": "string", "amount": "int",
                 "status": "string", "coupon": "string"},
                 "relations": {"customer": {"model": "Customer", "type": "one",
                                            "localField": "customerId", "foreignField": "_id"}}})",
         }) {
        auto ok = r.register_schema(j(d));
        EXPECT_TRUE(ok) << ok.error();
    }
    return r;
}

// Each level puts the value into a one-element array under the key: two levels of $and around
// {"a": 1} give {"$and": [{"$and": [{"a": 1}]}]}. Zero levels return the value unchanged.
Json wrap(Json v, const char* key, std::size_t levels) {
    for (std::size_t i = 0; i < levels; ++i) v = Json{{key, Json::array({v})}};
    return v;
}

}  // namespace

TEST(RelationFilterRecord, FormsYieldTheirAggregatesAndNegation) {
    const Registry r = shop();
    const schema::Schema& customer = **r.get("Customer");
    std::vector<RelPredicate> preds;
    // The four calls share one list, and the number in each alias is the predicate's position in
    // it, so the order of the calls decides the names checked below.
    ASSERT_TRUE(build_pred(customer, r, "orders", j(R"({"status": "paid"})"), false, preds));
    ASSERT_TRUE(build_pred(customer, r, "orders", j(R"({"$exists": false})"), true, preds));
    ASSERT_TRUE(build_pred(customer, r, "orders",
                           j(R"({"$count": {"$of": "coupon", "$gte": 1}})"), false, preds));
    ASSERT_TRUE(build_pred(customer, r, "orders",
                           j(R"({"filter": {"customer.name": "x"},
                                 "agg": {"cnt": {"$count": "*"}, "total": {"$sum": "amount"}},
                                 "having": {"total": {"$gt": 5}}})"),
                           false, preds));
    ASSERT_EQ(preds.size(), 4u);

    EXPECT_EQ(preds[0].as, "__rp0__orders");
    EXPECT_EQ(preds[0].filter, std::optional<Json>(j(R"({"status": "paid"})")));
    // A plain filter asks for at least one match, which is expressed as a count named n that must
    // be greater than zero.
    EXPECT_EQ(preds[0].having, j(R"({"n": {"$gt": 0}})"));
    // Json compares numbers by value, so the equality above would also accept a signed zero; the
    // stored kind needs a check of its own.
    EXPECT_TRUE(preds[0].having["n"]["$gt"].is_number_unsigned());
    EXPECT_EQ(preds[0].model, "Order");
    // The relation declares no localField, so the join starts from _id.
    EXPECT_EQ(preds[0].local_field, "_id");
    EXPECT_EQ(preds[0].foreign_field, "customerId");
    EXPECT_FALSE(preds[0].negated);

    // "$exists": false flips the requested negation back.
    EXPECT_EQ(preds[1].as, "__rp1__orders");
    EXPECT_FALSE(preds[1].negated);
    // $exists alone says nothing about the related documents, so the filter stays absent and does
    // not become an empty object.
    EXPECT_FALSE(preds[1].filter);

    // The condition {"$of": "coupon", "$gte": 1} is split in two: $of names the counted field in
    // the aggregate, and the comparison moves to having under the name n.
    EXPECT_EQ(preds[2].aggs, (std::vector<std::pair<std::string, AggDef>>{
                                 {"n", AggDef{"$count", "coupon"}}}));
    EXPECT_EQ(preds[2].having, j(R"({"n": {"$gte": 1}})"));

    // Only referenced aggregates survive; a filter of nested paths alone leaves no filter.
    EXPECT_EQ(preds[3].aggs, (std::vector<std::pair<std::string, AggDef>>{
                                 {"total", AggDef{"$sum", "amount"}}}));
    EXPECT_FALSE(preds[3].filter);
    ASSERT_EQ(preds[3].nested.size(), 1u);
    // The path customer.name is cut at the dot: the first part selects the relation and its join
    // fields, the rest becomes the key of the nested filter. Nested aliases have their own prefix
    // and start from zero even though this is the fourth predicate.
    EXPECT_EQ(preds[3].nested[0],
              (NestedRelFilter{"customer", "__rn0__customer", "Customer", "customerId", "_id",
                               j(R"({"name": "x"})")}));
}

TEST(RelationFilterRecord, PlainFilterOfNestedPathsAloneIsTheFilterForm) {
    const Registry r = shop();
    const schema::Schema& customer = **r.get("Customer");
    std::vector<RelPredicate> plain;
    std::vector<RelPredicate> short_form;
    ASSERT_TRUE(build_pred(customer, r, "orders", j(R"({"customer.name": "x"})"), false, plain));
    // A list of its own is needed here: added to the first list, this predicate would be numbered
    // 1 and the records would differ in their alias alone.
    ASSERT_TRUE(build_pred(customer, r, "orders",
                           j(R"({"$filter": {"customer.name": "x"}, "$exists": true})"), false,
                           short_form));
    EXPECT_EQ(plain, short_form);
    EXPECT_FALSE(plain[0].filter);
    ASSERT_EQ(plain[0].nested.size(), 1u);
}

TEST(RelationFilterRecord, FailureLeavesTheListUnchanged) {
    const Registry r = shop();
    const schema::Schema& customer = **r.get("Customer");
    std::vector<RelPredicate> preds;
    // The nested path is taken before the unknown field fails: nothing of it stays.
    auto st =
        build_pred(customer, r, "orders", j(R"({"customer.name": "x", "nope": 1})"), false, preds);
    ASSERT_FALSE(st);
    // The message names the relation and the offending field, so a caller can find the bad key in
    // a larger condition.
    EXPECT_EQ(st.error(), "关系聚合谓词 \"orders\" 引用了 schema 外字段 \"nope\"");
    EXPECT_TRUE(preds.empty());
}

TEST(RelationFilterNested, PathsOnOneRelationMergeInKeyOrder) {
    const Registry r = shop();
    std::vector<NestedRelFilter> nested;
    // The result follows the sorted keys, not the order in which they are written: customer.age
    // comes last in the text but first in the merged filter.
    auto out = parse_pred_filter(
        **r.get("Order"), r, "orders",
        j(R"({"customer.name": "x", "customer.region": "n", "customer.age": {"$gt": 3}})"), false,
        nested, false);
    ASSERT_TRUE(out) << out.error();
    // All three keys went to the nested filter, so what remains for Order itself is an empty
    // object.
    EXPECT_EQ(*out, Json::object());
    ASSERT_EQ(nested.size(), 1u);
    // The three conditions share one entry and sit in a single flat $and; they do not become pairs
    // nested in each other or three entries for the same relation.
    EXPECT_EQ(nested[0].filter,
              j(R"({"$and": [{"age": {"$gt": 3}}, {"name": "x"}, {"region": "n"}]})"));
}

TEST(RelationFilterHelpers, SharedWithTheSqlTranslation) {
    // The name is whatever follows the second separator after the __rn prefix. The part between is
    // not required to be a number, so __rnx__y still gives y, while a missing separator or the
    // __rp prefix gives nothing.
    EXPECT_EQ(nested_rel_name_from_as("__rn0__customer"), std::optional<std::string>("customer"));
    EXPECT_EQ(nested_rel_name_from_as("__rnx__y"), std::optional<std::string>("y"));
    EXPECT_EQ(nested_rel_name_from_as("__rp0__orders"), std::nullopt);
    EXPECT_EQ(nested_rel_name_from_as("__rn0customer"), std::nullopt);

    const Json x = j(R"({"x": 1})"), y = j(R"({"y": 2})"), z = j(R"({"z": 3})");
    // Only a left side that consists of $and alone is extended. With a sibling key such as k the
    // whole object becomes one member of a new $and, and an $and on the right is kept as a single
    // member.
    EXPECT_EQ(merge_and(Json{{"$and", {x, y}}}, z), (Json{{"$and", {x, y, z}}}));
    const Json a_k = Json{{"$and", {x}}, {"k", 1}};
    EXPECT_EQ(merge_and(a_k, z), (Json{{"$and", {a_k, z}}}));
    EXPECT_EQ(merge_and(x, Json{{"$and", {y}}}), (Json{{"$and", {x, Json{{"$and", {y}}}}}}));

    // The walk enters the members of $and and prefixes field names only: age becomes __rn0__c.age,
    // but the operator $gt beneath it and the top-level $comment keep their names.
    EXPECT_EQ(*prefix_filter(j(R"({"$and": [{"age": {"$gt": 3}}, {"name": "x"}], "$comment": 1})"),
                             "__rn0__c."),
              j(R"({"$and": [{"__rn0__c.age": {"$gt": 3}}, {"__rn0__c.name": "x"}],
                    "$comment": 1})"));
    EXPECT_EQ(prefix_filter(j(R"({"$or": 1})"), "p.").error(), "嵌套关系过滤中 $or 需要数组");
    EXPECT_EQ(proxy_cond(true), j(R"({"$exists": false})"));
}

TEST(RelationFilterDepth, WalksStopAtTheBound) {
    const Registry r = shop();
    const schema::Schema& customer = **r.get("Customer");
    const schema::Schema& order = **r.get("Order");
    // Every walk must report the same text, so it is taken from the shared helper and not spelled
    // out here.
    const std::string too_deep = types::too_deep_message();

    std::vector<RelPredicate> preds;
    // One level more than the bound is the smallest input that must be refused. The nesting comes
    // from the caller, and a recursive walk without a limit could exhaust the stack.
    auto rewritten = rewrite_value(wrap(j(R"({"name": "x"})"), "$or", kMaxDepth + 1), customer, r,
                                   preds);
    ASSERT_FALSE(rewritten);
    EXPECT_EQ(rewritten.error(), too_deep);

    std::vector<NestedRelFilter> nested;
    auto filter = parse_pred_filter(order, r, "orders",
                                    wrap(j(R"({"status": "x"})"), "$and", kMaxDepth + 1), false,
                                    nested, false);
    ASSERT_FALSE(filter);
    EXPECT_EQ(filter.error(), too_deep);

    EXPECT_EQ(prefix_filter(wrap(j(R"({"a": 1})"), "$and", kMaxDepth + 1), "p.").error(), too_deep);
    // The bound applies even with no context to check against, and it is reported although the
    // field a does not exist in Order.
    EXPECT_EQ(check_filter_readable(access::Access(r, std::nullopt), order,
                                    wrap(j(R"({"a": 1})"), "$and", kMaxDepth + 1))
                  .error(),
              too_deep);
    // Within the bound the same shapes pass.
    EXPECT_TRUE(prefix_filter(wrap(j(R"({"a": 1})"), "$and", 10), "p."));
}

// Write-plan pieces whose Python view would hide the fault: the value rules behind ids and blank
// conditions (Unicode white space, invalid UTF-8, NaN), the probe state table, the host-id
// cursor, unique-key conditions of odd index definitions, and the depth bound of nested
// mutations built directly in C++ (Python conversion never gets that deep).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "command/insert.hpp"
#include "command/mutation.hpp"
#include "command/remove.hpp"
#include "command/update.hpp"
#include "command/upsert.hpp"
#include "command/write_gate.hpp"
#include "schema/registry.hpp"

using namespace quillet;
using schema::registry::Registry;

namespace {

// Calls the write-planning helpers directly with hand-built JSON and compares their return values,
// error texts and planned steps; no database is touched. Tests that need a schema create their own
// Registry, pass a definition through registered_schema, and work on the reference it returns, so
// the Registry has to be declared first and stay alive until the test ends. No state passes from
// one test to another. Results that can fail are checked for success or failure before the rest of
// the test relies on them.
const schema::Schema& registered_schema(Registry& r, const Json& defn) {
    auto ok = r.register_schema(defn);
    EXPECT_TRUE(ok) << ok.error();
    return **r.get(defn["name"].get<std::string>());
}

// Pairs an input with the answer expected from has_trim_str: usable is true when the value still
// counts as a value after trimming.
struct TrimCase {
    Json value;
    bool usable;
};

class WritePlanTrim : public ::testing::TestWithParam<TrimCase> {};

TEST_P(WritePlanTrim, BlankTextIsNoValue) {
    EXPECT_EQ(command::mutate::has_trim_str(GetParam().value), GetParam().usable)
        << GetParam().value.dump();
}

// The unusable side is null, false, zero in integer or floating form, and text with nothing left
// after trimming. Everything else is usable: "\xE3\x80\x80x" keeps its x once the ideographic
// space is gone, and NaN passes because it does not equal zero. Empty arrays and objects are
// usable here although is_blank_condition treats them as blank, so the two rules cannot be
// swapped.
INSTANTIATE_TEST_SUITE_P(
    Cases, WritePlanTrim,
    ::testing::Values(TrimCase{nullptr, false}, TrimCase{false, false}, TrimCase{0, false},
                      TrimCase{0.0, false}, TrimCase{"", false}, TrimCase{"   ", false},
                      TrimCase{"\t\n\r", false},
                      TrimCase{"\xE3\x80\x80\xC2\xA0\xE2\x80\xA8", false},  // ideographic, NBSP, LS
                      TrimCase{" a ", true}, TrimCase{"\xE3\x80\x80x", true},
                      TrimCase{"\xFF", true},      // invalid UTF-8 is a character, not a blank
                      TrimCase{"\xE3\x80", true},  // a cut sequence too
                      TrimCase{true, true}, TrimCase{-1, true},
                      TrimCase{std::numeric_limits<double>::quiet_NaN(), true},
                      TrimCase{Json::array(), true}, TrimCase{Json::object(), true}));

TEST(WritePlanBlank, NamesNothing) {
    using command::mutate::is_blank_condition;
    // An object is blank when each of its fields holds an empty array. Logical operators are
    // followed recursively: $and is blank when all its branches are, while one blank branch is
    // enough for $or, since {"$or": [{"a": 1}, {}]} matches every document through its second
    // branch.
    for (const Json& blank :
         {Json(nullptr), Json::array(), Json::object(), Json{{"a", Json::array()}},
          Json{{"a", Json::array()}, {"b", Json::array()}},
          Json::parse(R"({"$and": [{}]})"), Json::parse(R"({"$and": [{}, {"$or": [{}]}]})"),
          Json::parse(R"({"$or": [{"a": 1}, {}]})")}) {
        EXPECT_TRUE(is_blank_condition(blank)) << blank.dump();
    }
    // A scalar is not blank even when it is falsy. In {"a": [], "b": null} the null is a real test
    // on b, so the empty array beside it no longer makes the object blank. $nor is not looked
    // through as $and and $or are, so its empty branch leaves the condition named.
    for (const Json& named :
         {Json(false), Json(0), Json(""), Json::array({1}), Json{{"a", 1}},
          Json{{"a", Json::array()}, {"b", nullptr}}, Json{{"a", Json::array({1})}},
          Json::parse(R"({"$and": [{}, {"a": 1}]})"), Json::parse(R"({"$nor": [{}]})"),
          Json::parse(R"({"$or": [{"a": 1}, {"b": 2}]})")}) {
        EXPECT_FALSE(is_blank_condition(named)) << named.dump();
    }
}

TEST(WritePlanUpdateData, OperatorFormAndNullRemoval) {
    using namespace command::mutate;
    EXPECT_TRUE(has_raw_operators(Json{{"$inc", {{"n", 1}}}}));
    // One key starting with $ is enough, even beside a plain field and with a null value.
    EXPECT_TRUE(has_raw_operators(Json{{"a", 1}, {"$set", nullptr}}));
    EXPECT_FALSE(has_raw_operators(Json{{"", 1}, {"a", 2}}));  // the empty key is no operator
    // Only object keys count; "$set" as an array element is plain data.
    EXPECT_FALSE(has_raw_operators(Json::array({"$set"})));
    const Json data = {{"a", nullptr}, {"b", {{"c", nullptr}}}};
    EXPECT_EQ(remove_undefined(data), (Json{{"b", {{"c", nullptr}}}}));  // nested nulls stay
    // Only members of a top-level object are dropped; an array comes back with its nulls.
    EXPECT_EQ(remove_undefined(Json::array({nullptr})), Json::array({nullptr}));
    EXPECT_EQ(object_of(Json::array({1})), Json::object());
    // A returnDocument given by the caller is kept, and no other option is added beside it.
    EXPECT_EQ(find_one_and_update_options(Json{{"returnDocument", "before"}}),
              (Json{{"returnDocument", "before"}}));
}

TEST(WritePlanHostIds, CursorAndNeed) {
    Registry r;
    const auto& prefixed = registered_schema(r, {{"name", "P"}, {"idPrefix", "p"}});
    const auto& bare = registered_schema(r, {{"name", "B"}});
    const auto& counter = registered_schema(
        r, {{"name", "C"},
            {"idPrefix", "c"},
            {"fields", {{"_id", {{"type", "int"}, {"strategy", "autoincrement"}}}}}});
    using command::mutate::needs_new_id;
    // An id is needed when the schema has an idPrefix, its _id is not autoincrement, and the data
    // brings no usable _id. An empty string counts as missing, and data that is not an object has
    // no _id at all.
    EXPECT_TRUE(needs_new_id(prefixed, Json{{"_id", ""}}));
    EXPECT_TRUE(needs_new_id(prefixed, Json("not an object")));
    EXPECT_FALSE(needs_new_id(prefixed, Json{{"_id", "k"}}));
    EXPECT_FALSE(needs_new_id(bare, Json::object()));
    // This schema has a prefix too, but the autoincrement strategy takes precedence, so no host id
    // is used up.
    EXPECT_FALSE(needs_new_id(counter, Json::object()));

    const std::vector<std::string> ids = {"a", "b"};
    command::mutate::IdCursor cursor{ids};
    EXPECT_EQ(cursor.next().value(), "a");
    EXPECT_EQ(cursor.next().value(), "b");
    // The && makes next() run before pos is read, so this also shows that a call on an exhausted
    // list fails without moving pos past 2, the size of the list.
    EXPECT_TRUE(cursor.next().error().starts_with("Host 供给的 newId 数量不足：") &&
                cursor.pos == 2u);

    // An empty id is no id: it would be stored as the document's key.
    const std::vector<std::string> blank = {"a", ""};
    command::mutate::IdCursor short_cursor{blank};
    EXPECT_EQ(short_cursor.next().value(), "a");
    auto empty = short_cursor.next();
    ASSERT_FALSE(empty.has_value());
    EXPECT_TRUE(empty.error().starts_with("Host 供给的 newId 为空字符串：")) << empty.error();
    EXPECT_NE(empty.error().find("new_ids"), std::string::npos);
}

TEST(WritePlanProbeState, HostArgumentsTable) {
    using command::write::probe_state;
    using command::write::ProbeState;
    // The first argument decides before the document is looked at: unset gives NotProbed and false
    // gives NotFound, even though a document is supplied. True without a document is NotFound as
    // well.
    EXPECT_EQ(probe_state(std::nullopt, Json{{"a", 1}}).kind, ProbeState::NotProbed);
    EXPECT_EQ(probe_state(false, Json{{"a", 1}}).kind, ProbeState::NotFound);
    EXPECT_EQ(probe_state(true, std::nullopt).kind, ProbeState::NotFound);
    auto found = probe_state(true, Json(nullptr));  // a JSON null is still a reported document
    EXPECT_EQ(found.kind, ProbeState::Found);
    EXPECT_TRUE(found.doc.is_null());
}

TEST(WritePlanCheck, NoContextIsAllowedAndProbeCarriesTheLocation) {
    Registry r;
    const auto& s = registered_schema(r, {{"name", "P"},
                                          {"idPrefix", "p"},
                                          {"datasource", "pg"},
                                          {"namespace", "t1"},
                                          {"write", {"creator"}}});
    using command::write::WriteCheck;
    const auto probe = command::write::ProbeState::not_probed();
    // Without a context the creator rule on the schema is not applied, so the result is Allowed
    // with a null condition and no probe made.
    EXPECT_EQ(command::write::check_write_perm(access::Access(r, std::nullopt), s, nullptr, "no",
                                               probe, rbac::WriteAction::Update)
                  .kind,
              WriteCheck::Allowed);
    permission::Context writer;
    writer.role = "w";
    writer.user_id = "u1";
    const access::Access access(r, writer);
    // With a context, the creator rule depends on the stored document. Nothing has been probed
    // yet, so the check can neither allow nor deny and returns the lookup to run first.
    auto check = command::write::check_write_perm(access, s, Json{{"_id", "a"}}, "no", probe,
                                                  rbac::WriteAction::Remove);
    ASSERT_EQ(check.kind, WriteCheck::NeedsProbe);
    EXPECT_EQ(check.probe["source"], "pg");
    EXPECT_EQ(check.probe["namespace"], "t1");
    EXPECT_EQ(check.probe["kind"], "findOne");
}

TEST(WritePlanUpsertConditions, OddIndexDefinitions) {
    Registry r;
    // Of the five entries only the second and the last give a condition. A bare string, options
    // that are not an object and keys given as an array are passed over without an error.
    const auto& s = registered_schema(
        r, {{"name", "A"},
            {"indexes",
             {"junk",
              {{"keys", {{"a.b", 1}}}, {"options", {{"unique", true}}}},  // dotted: top-level only
              {{"keys", {{"k", 1}}}, {"options", "unique"}},
              {{"keys", Json::array({"k"})}, {"options", {{"unique", true}}}},
              {{"keys", {{"k", 1}}}, {"options", {{"unique", true}}}}}}});
    // The record holds both a nested a.b of 1 and a literal top-level key "a.b" of 2. The expected
    // condition carries 2, so the index key is looked up as one name and not walked as a path. The
    // zero in k still counts as a value.
    const Json record = {{"a", {{"b", 1}}}, {"a.b", 2}, {"k", 0}};
    EXPECT_EQ(command::mutate::upsert::build_upsert_conditions(s, record),
              (std::vector<Json>{Json{{"a.b", 2}}, Json{{"k", 0}}}));
    EXPECT_TRUE(command::mutate::upsert::build_upsert_conditions(s, Json("x")).empty());
}

TEST(WritePlanUpsertConditions, KeysTakeOnlyPlainValues) {
    Registry r;
    const auto& s = registered_schema(
        r, {{"name", "A"},
            {"indexes",
             {{{"keys", {{"k", 1}}}, {"options", {{"unique", true}}}},
              {{"keys", {{"o", 1}}}, {"options", {{"unique", true}}}}}}});
    // A value holding a "$" key, at any depth, would match documents by what it tests.
    const Json conditions = {{"_id", {{"$ne", nullptr}}}, {"k", {{"$regex", "^7"}}},
                             {"o", Json::array({{{"a", {{"$gt", 1}}}}})}};
    EXPECT_TRUE(command::mutate::upsert::build_upsert_conditions(s, conditions).empty());
    // Here the dollar sign appears only in string values, never in keys, so all three fields are
    // accepted. The _id condition comes first, then the indexes in the order they are defined.
    const Json values = {{"_id", {{"a", "$b"}}}, {"k", "$regex"}, {"o", {{"a", Json::array()}}}};
    EXPECT_EQ(command::mutate::upsert::build_upsert_conditions(s, values),
              (std::vector<Json>{Json{{"_id", {{"a", "$b"}}}}, Json{{"k", "$regex"}},
                                 Json{{"o", {{"a", Json::array()}}}}}));
}

TEST(WritePlanValues, DollarKeysAtEveryDepth) {
    using command::write::holds_dollar_key;
    EXPECT_FALSE(holds_dollar_key(Json("$x")));
    EXPECT_FALSE(holds_dollar_key(Json{{"a", Json::array({1, {{"b$", "$c"}}})}}));
    EXPECT_TRUE(holds_dollar_key(Json{{"$eq", 1}}));
    EXPECT_TRUE(holds_dollar_key(Json::array({Json::array({{{"a", {{"$ne", 1}}}}})})));
    // Nothing beyond the nesting bound is looked at: it counts as holding one.
    Json deep = Json::array();
    // Wraps an empty array kMaxDepth times. It contains no key at all, so the true result can only
    // come from the depth bound.
    for (std::size_t i = 0; i < kMaxDepth; ++i) deep = Json::array({std::move(deep)});
    EXPECT_TRUE(holds_dollar_key(deep));

    // Only b is refused: z is a plain number, and a holds "$x" as text. The error names the
    // caller's label, the field and the path to the offending key, here b.$in.
    auto st = command::write::ensure_field_values("plan_upsert 的 data",
                                                  {{"z", 1}, {"b", {{"$in", {1}}}}, {"a", "$x"}});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(),
              "plan_upsert 的 data 中字段 \"b\" 的值含以 $ 开头的键（b.$in）：写入的值只能是数据，"
              "不接受查询条件或更新操作符，以 $ 开头的名称也不能作为字段名存储");
    // Data that is not an object has no fields to check, so it passes even with a $ key inside.
    EXPECT_TRUE(command::write::ensure_field_values("x", Json::array({{{"$a", 1}}})));
}

TEST(WritePlanMutation, DeepNestingIsRefusedNotRecursedWithoutBound) {
    Registry r;
    // The relation points back to its own model, so a single schema allows nesting of any depth.
    registered_schema(
        r, {{"name", "Node"},
            {"timestamps", false},
            {"fields", {{"_id", "string"}, {"parentId", "string"}}},
            {"relations", {{"kids", {{"model", "Node"}, {"foreignField", "parentId"}}}}}});
    Json data = {{"_id", "leaf"}};
    for (std::size_t i = 0; i < kMaxDepth + 10; ++i) {
        // Builds from the leaf outwards, moving the previous tree into the kids of a new parent,
        // which ends 10 levels past kMaxDepth.
        data = Json{{"_id", "n" + std::to_string(i)}, {"kids", Json::array({std::move(data)})}};
    }
    auto out = command::mutation::plan_mutation("Node", r, std::nullopt, data, 0, {});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(),
              "mutation 数据嵌套超过 256 层：拒绝处理过深的写入数据（请拆分为多次写入）");

    Json shallow = {{"_id", "a"}, {"kids", Json::array({{{"_id", "b"}}})}};
    auto ok = command::mutation::plan_mutation("Node", r, std::nullopt, shallow, 0, {});
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->steps.size(), 2u);
    // The parent is step 0 and the child step 1. The child's parentId is a placeholder for the _id
    // of step 0, even though the parent's "a" is already known, so the steps must keep this order.
    EXPECT_EQ(ok->steps[1]["command"]["update"]["$set"]["parentId"], "{{step.0._id}}");
}

}  // namespace

// Access decisions the Python surface does not reach: the creator checks of the write planner,
// the probe-document check and its refusal texts, the merge of RBAC row conditions into a
// caller's condition, the probe fields, and the overlay path and write-data checks.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "permission/evaluate.hpp"
#include "permission/fields.hpp"
#include "rbac/decide.hpp"
#include "rbac/row.hpp"
#include "schema/registry.hpp"

using namespace quillet;
using permission::Context;
using permission::CreatorCheck;
using rbac::WriteAction;
using schema::registry::Registry;

namespace {

// The default user "u1" is the id that most documents below carry in `createdBy`, so a test that
// names no user acts as their owner. Pass `std::nullopt` for a context without a user id; every
// other member keeps its default.
Context ctx_of(std::string role, std::optional<std::string> user = "u1") {
    Context c;
    c.role = std::move(role);
    c.user_id = std::move(user);
    return c;
}

// The reference points at the schema reached through `r`, so it must not be used after `r` is
// gone. EXPECT is needed because ASSERT returns without a value and so works only in void
// functions.
const schema::Schema& must_register(Registry& r, const Json& defn) {
    auto ok = r.register_schema(defn);
    EXPECT_TRUE(ok) << ok.error();
    return **r.get(defn["name"].get<std::string>());
}

// A failed ASSERT leaves only this helper; the calling test runs on with whatever policy is then
// in place.
void must_set_rbac(Registry& r, const Json& policy) {
    auto ok = r.set_rbac(policy);
    ASSERT_TRUE(ok) << ok.error();
}

// With "creator" as the sole entry, no role name can admit, so the result depends on the creator
// check alone.
const schema::RoleList kCreatorOnly = std::vector<std::string>{"creator"};

}  // namespace

// ---------------------------------------------------------------------------------------------
// evaluate and its creator checks

TEST(PermEvaluate, FailAdmitsNobodyThroughCreator) {
    // "root" is exempt and "editor" is listed by name, which gives two ways in that do not pass
    // through the "creator" entry.
    permission::RoleRules rules;
    rules.exempt_roles = {"root"};
    const schema::RoleList list = std::vector<std::string>{"editor", "creator"};
    const CreatorCheck fail{CreatorCheck::Fail};
    EXPECT_FALSE(permission::evaluate(rules, ctx_of("guest"), list, fail));
    // The "creator" entry is not a role name: a caller whose role is spelled "creator" gains
    // nothing from it when the check is Fail.
    EXPECT_FALSE(permission::evaluate(rules, ctx_of("creator"), list, fail));
    // What admits without the creator entry still admits.
    EXPECT_TRUE(permission::evaluate(rules, ctx_of("editor"), list, fail));
    EXPECT_TRUE(permission::evaluate(rules, ctx_of("root"), list, fail));
    EXPECT_TRUE(permission::evaluate(rules, std::nullopt, list, fail));
    // The internal flag admits by itself; this context has neither a role nor a user id.
    Context internal;
    internal.internal = true;
    EXPECT_TRUE(permission::evaluate(rules, internal, list, fail));
    // A missing list means the access is unconfigured, which is a separate case from a list that
    // matches nobody. The default policy admits here, and the same call is refused once the policy
    // is set to Closed below, so the order of these lines matters.
    EXPECT_TRUE(permission::evaluate(rules, ctx_of("guest"), std::nullopt, fail));
    rules.unconfigured = {permission::UnconfiguredPolicy::Closed};
    EXPECT_FALSE(permission::evaluate(rules, ctx_of("guest"), std::nullopt, fail));
}

TEST(PermEvaluate, MatchDocAdmitsOnlyTheCreatorOfThatDocument) {
    const permission::RoleRules rules;
    // The document comes in by reference, and both the check and evaluate finish within this call,
    // so the temporary documents passed below outlive their use.
    auto match = [&](const Context& c, const Json& doc) {
        return permission::evaluate(rules, c, kCreatorOnly, CreatorCheck::match_doc(doc));
    };
    const Json own = {{"createdBy", "u1"}};
    EXPECT_TRUE(match(ctx_of("guest"), own));
    // This caller gets in because its user id is "u1", not because of its role. The next line
    // keeps the role, changes the owner to "u2" and is refused.
    EXPECT_TRUE(match(ctx_of("creator"), own));
    EXPECT_FALSE(match(ctx_of("creator"), Json{{"createdBy", "u2"}}));
    EXPECT_FALSE(match(ctx_of("guest", std::nullopt), own));
    // Two empty strings are equal, yet an empty user id owns nothing. Otherwise a blank id would
    // match every document with a blank creator.
    EXPECT_FALSE(match(ctx_of("guest", ""), Json{{"createdBy", ""}}));
    // The creator is compared as a plain string; an id wrapped in a `$oid` object is not unwrapped
    // to reach "u1".
    EXPECT_FALSE(match(ctx_of("guest"), Json{{"createdBy", {{"$oid", "u1"}}}}));
    EXPECT_FALSE(match(ctx_of("guest"), Json{{"owner", "u1"}}));
    // Only an object can have a creator: neither an array holding a matching document nor the bare
    // id matches.
    EXPECT_FALSE(match(ctx_of("guest"), Json::array({own})));
    EXPECT_FALSE(match(ctx_of("guest"), Json("u1")));
    // A check built without a document matches nothing.
    EXPECT_FALSE(permission::evaluate(rules, ctx_of("guest"), kCreatorOnly,
                                      CreatorCheck{CreatorCheck::MatchDoc, nullptr}));
}

// ---------------------------------------------------------------------------------------------
// Static path and relation checks

TEST(PermFields, PathReadabilityJudgesOnlyDeclaredRoots) {
    Registry r;
    // `addr` can be read by "boss" only, while `n` is declared without a read list and is
    // therefore open.
    const Json fields = {{"addr", {{"read", Json::array({"boss"})}}}, {"n", Json::object()}};
    const auto& s = must_register(r, {{"name", "P"},
                                      {"timestamps", false},
                                      {"fields", fields},
                                      {"relations", {{"tags", Json::object()}}}});
    const auto& rules = r.role_rules;
    const std::optional<Context> guest = ctx_of("guest");
    // The path is judged by its first segment: `addr.city` falls under the list of `addr`.
    // `address` on the next line merely starts with the same letters, has a different, undeclared
    // root, and passes.
    EXPECT_FALSE(permission::is_field_readable(rules, s, guest, "addr.city"));
    EXPECT_TRUE(permission::is_field_readable(rules, s, guest, "address"));
    EXPECT_TRUE(permission::is_field_readable(rules, s, guest, "_id"));
    EXPECT_TRUE(permission::is_field_readable(rules, s, guest, "n.x"));
    // Without a context there is no caller to judge, so even the restricted root is readable.
    EXPECT_TRUE(permission::is_field_readable(rules, s, std::nullopt, "addr"));
    EXPECT_TRUE(permission::is_relation_readable(rules, s, guest, "tags"));
    // Undeclared names are treated in opposite ways: an unknown field passes, as shown above, but
    // an unknown relation is refused. Only a call without a context lets it through.
    EXPECT_FALSE(permission::is_relation_readable(rules, s, guest, "nope"));
    EXPECT_TRUE(permission::is_relation_readable(rules, s, std::nullopt, "nope"));

    // A schema that declares no fields has no root to judge, so every path tried on it is
    // readable.
    const auto& bare = must_register(r, {{"name", "Bare"}, {"timestamps", false}});
    EXPECT_TRUE(permission::is_field_readable(rules, bare, guest, "anything.at.all"));
}

// ---------------------------------------------------------------------------------------------
// RBAC action checks and field limits on the core paths

class PermRbac : public ::testing::Test {
protected:
    void SetUp() override {
        post = &must_register(r, {{"name", "Post"},
                                  {"timestamps", false},
                                  {"fields", {{"title", Json::object()},
                                              {"body", Json::object()},
                                              {"status", Json::object()}}}});
        // No mode is given, which means overlay: a role without grants, such as "guest", is not
        // restricted. "author" gets update from two grants, one tied to the owner and one for all
        // models tied to a condition. "write" for "boss" stands for insert, update and remove.
        must_set_rbac(r, Json::parse(R"({
            "grants": [
                {"role": "author", "model": "Post", "actions": ["read", "update"],
                 "ownerOnly": true, "readFields": ["title"], "writeFields": ["title"]},
                {"role": "author", "model": "*", "actions": ["update"],
                 "condition": {"status": "draft", "n": 5}, "writeFields": ["status"]},
                {"role": "editor", "model": "Post", "actions": ["remove"],
                 "ownerOnly": true, "condition": {"status": null}},
                {"role": "editor", "model": "Post", "actions": ["remove"],
                 "condition": {"lang": "en", "status": "old"}},
                {"role": "boss", "model": "Post", "actions": ["write"]}
            ]})"));
    }

    Registry r;
    // Points to the schema held through `r`. The framework builds a new fixture for each test, so
    // a policy changed in one test does not reach the next.
    const schema::Schema* post = nullptr;
};

TEST_F(PermRbac, RefusalMessages) {
    // "editor" has grants on this model, but only for remove. Having some grant is enough to make
    // the missing read a refusal, even in overlay mode.
    auto read = rbac::ensure_read(r, *post, ctx_of("editor"));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "ERR_PERMISSION:RBAC:角色对 [Post] 无 [read] 权限");
    auto insert = rbac::ensure_write(r, *post, ctx_of("author"), WriteAction::Insert);
    ASSERT_FALSE(insert);
    EXPECT_EQ(insert.error(), "ERR_PERMISSION:RBAC:角色对 [Post] 无 [insert] 权限");
    // Without a document only the action is checked. The owner and condition limits of these
    // grants are applied later, by `ensure_write_on_doc`.
    EXPECT_TRUE(rbac::ensure_write(r, *post, ctx_of("author"), WriteAction::Update));

    // "read" does not convert to a WriteAction, so a read cannot be passed to the write checks.
    auto refused = rbac::write_action_from_str("read");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "RBAC action \"read\" 非法（仅支持 read / insert / update / remove）");
}

TEST_F(PermRbac, EnforceRefusesAManagedRoleWithoutGrants) {
    // Roles are named by the keys, so the null value still makes "auditor" a managed role. Enforce
    // then refuses it for want of a grant; in overlay mode it would pass as "guest" does.
    must_set_rbac(r, {{"mode", "enforce"}, {"roles", {{"auditor", nullptr}}}});
    const Json doc = {{"createdBy", "u1"}};
    auto on_doc = rbac::ensure_write_on_doc(r, *post, ctx_of("auditor"), WriteAction::Remove, doc);
    // The document belongs to the caller's own user id, but ownership only narrows a grant and
    // never replaces one.
    ASSERT_FALSE(on_doc);
    EXPECT_EQ(on_doc.error(), "ERR_PERMISSION:RBAC:角色对 [Post] 无 [remove] 权限");
    // "guest" is not among the managed roles, so enforce leaves it alone.
    EXPECT_TRUE(rbac::ensure_write_on_doc(r, *post, ctx_of("guest"), WriteAction::Remove, doc));
}

TEST_F(PermRbac, WriteOnDocMatchesRestrictionsAsTheDatabaseDoes) {
    // This text differs from the plain refusal: the role does hold the action, but this document
    // lies outside the rows it covers.
    const std::string limited = "ERR_PERMISSION:RBAC:角色对 [Post] 的 [update] 限于本人/条件内文档";
    auto on = [&](const Context& c, WriteAction a, const Json& doc) {
        return rbac::ensure_write_on_doc(r, *post, c, a, doc);
    };
    const Context author = ctx_of("author");
    // Either applicable grant may admit: the owner one or the condition one.
    EXPECT_TRUE(on(author, WriteAction::Update, {{"createdBy", "u1"}}));
    // Another user's document fails the owner grant, but `status` and `n` satisfy the grant for
    // all models.
    EXPECT_TRUE(
        on(author, WriteAction::Update, {{"createdBy", "u2"}, {"status", "draft"}, {"n", 5}}));
    // Numbers by value, as the database's equality finds the document in the grant's rows.
    EXPECT_TRUE(on(author, WriteAction::Update, {{"status", "draft"}, {"n", 5.0}}));
    // 5.5 must not be cut down to 5 on the way to the comparison, or the check would admit a
    // document the database would not select.
    auto five_and_a_half = on(author, WriteAction::Update, {{"status", "draft"}, {"n", 5.5}});
    ASSERT_FALSE(five_and_a_half);
    EXPECT_EQ(five_and_a_half.error(), limited);
    // Equality keeps types apart: the string "5" is not the number 5. A missing `n` and a document
    // that is no object fail as well.
    EXPECT_FALSE(on(author, WriteAction::Update, {{"status", "draft"}, {"n", "5"}}));
    EXPECT_FALSE(on(author, WriteAction::Update, {{"status", "draft"}}));
    EXPECT_FALSE(on(author, WriteAction::Update, Json::array()));
    // A missing user id must not be read as an empty string, since it would then match this blank
    // creator.
    EXPECT_FALSE(on(ctx_of("author", std::nullopt), WriteAction::Update, {{"createdBy", ""}}));

    // Owner and condition in one grant: both must hold; a null value needs the key present.
    const Context editor = ctx_of("editor");
    EXPECT_TRUE(on(editor, WriteAction::Remove, {{"createdBy", "u1"}, {"status", nullptr}}));
    EXPECT_FALSE(on(editor, WriteAction::Remove, {{"createdBy", "u1"}}));
    EXPECT_FALSE(on(editor, WriteAction::Remove, {{"createdBy", "u2"}, {"status", nullptr}}));
    // There is no creator here, so the first remove grant fails; the second asks only for `lang`
    // and `status`, and both match.
    EXPECT_TRUE(on(editor, WriteAction::Remove, {{"lang", "en"}, {"status", "old"}}));

    // An unrestricted grant admits any document, not only objects.
    EXPECT_TRUE(on(ctx_of("boss"), WriteAction::Update, Json("x")));
    // No intervention: nothing to check.
    EXPECT_TRUE(on(ctx_of("guest"), WriteAction::Update, Json()));
    // Without a context the answer comes before the document matters, so a null document is
    // accepted.
    EXPECT_TRUE(rbac::ensure_write_on_doc(r, *post, std::nullopt, WriteAction::Update, Json()));
}

TEST_F(PermRbac, ProbeFieldsListEachConditionKeyOnceInFirstSeenOrder) {
    using V = std::vector<std::string>;
    // Only the second update grant has a condition. Its keys come back sorted, `n` before
    // `status`, although the policy text writes them the other way round.
    EXPECT_EQ(rbac::probe_condition_fields(r, *post, ctx_of("author"), "update"),
              (V{"n", "status"}));
    Context both = ctx_of("editor");
    both.roles = {"editor", "author"};
    // The first remove grant gives `status`. The second gives `lang` and `status`, and the repeat
    // is dropped. The added "author" role has no remove grant and contributes nothing.
    EXPECT_EQ(rbac::probe_condition_fields(r, *post, both, "remove"), (V{"status", "lang"}));
    // The read grant is limited to the owner but has no condition, and the owner field is not
    // listed among the condition fields.
    EXPECT_EQ(rbac::probe_condition_fields(r, *post, ctx_of("author"), "read"), V{});
    EXPECT_EQ(rbac::probe_condition_fields(r, *post, std::nullopt, "update"), V{});
}

TEST_F(PermRbac, MergeRowConditionKeepsEveryPresentCondition) {
    const std::optional<Context> author = ctx_of("author");
    const Json owner = {{"createdBy", "u1"}};
    // The only read grant of "author" is the owner one, so the row condition in these merges is
    // `owner`.
    auto merge = [&](std::optional<Json> cond, std::string_view action = "read") {
        return rbac::merge_row_condition(r, *post, author, action, cond);
    };
    // Absent, null and `{}` all mean that the caller set no condition, so the row condition stands
    // alone, without an `$and` around it.
    EXPECT_EQ(merge(std::nullopt), owner);
    EXPECT_EQ(merge(Json()), owner);
    EXPECT_EQ(merge(Json::object()), owner);
    EXPECT_EQ(merge(Json{{"a", 1}}), (Json{{"$and", {{{"a", 1}}, owner}}}));
    // A malformed condition stays, so that it is refused later instead of widening the read.
    for (const Json& odd : {Json::array({1}), Json("x"), Json(0), Json(false), Json::array()}) {
        // Zero, false and the empty array are kept like any other odd value; testing for emptiness
        // or truthiness instead would silently drop them.
        EXPECT_EQ(merge(odd), (Json{{"$and", Json::array({odd, owner})}})) << odd.dump();
    }
    // No row condition: the condition as given.
    const std::optional<Context> guest = ctx_of("guest");
    EXPECT_EQ(rbac::merge_row_condition(r, *post, guest, "read", Json::array({1})),
              Json::array({1}));
    // An empty object comes back as no condition at all, even when there is nothing to merge it
    // with.
    EXPECT_EQ(rbac::merge_row_condition(r, *post, guest, "read", Json::object()), std::nullopt);
    EXPECT_EQ(rbac::merge_row_condition(r, *post, guest, "read", Json()), std::nullopt);
}

TEST_F(PermRbac, OverlayPathCheckGivesIdNoExemption) {
    const std::optional<Context> author = ctx_of("author");
    // `readFields` lists only `title`, and a path counts by its root, so `title.sub` is readable
    // while `body` and `_id` are not.
    EXPECT_TRUE(rbac::is_field_readable_overlay(r, *post, author, "title.sub"));
    EXPECT_FALSE(rbac::is_field_readable_overlay(r, *post, author, "body"));
    EXPECT_FALSE(rbac::is_field_readable_overlay(r, *post, author, "_id"));
    EXPECT_TRUE(rbac::is_field_readable_overlay(r, *post, ctx_of("guest"), "_id"));
    EXPECT_TRUE(rbac::is_field_readable_overlay(r, *post, std::nullopt, "body"));
}

TEST_F(PermRbac, OverlayWriteDataKeepsIdAndLimitedRoots) {
    const Json data = {{"_id", 1}, {"title.x", 2}, {"body", 3}, {"status", 4}};
    // The write fields of both update grants add up: `title` from one and `status` from the other.
    // `title.x` stays through its root, `body` goes, and `_id` stays although neither grant lists
    // it. Sorting the keys keeps their order out of the comparison.
    EXPECT_EQ(sorted_keys(rbac::filter_writable_data_overlay(r, *post, ctx_of("author"), data)),
              sorted_keys((Json{{"_id", 1}, {"status", 4}, {"title.x", 2}})));
    EXPECT_EQ(rbac::filter_writable_data_overlay(r, *post, ctx_of("guest"), data), data);
    EXPECT_EQ(rbac::filter_writable_data_overlay(r, *post, std::nullopt, data), data);
}

TEST(PermFields, OperatorDataKeepsWritableFieldsUnderEachOperator) {
    const NameSet writable = {"a", "b"};
    // Every operator stays, an emptied operand too; a `$rename` goes with an unwritable target.
    const Json data = {{"$set", {{"a.x", 1}, {"c", 2}, {"_id", 3}}},
                       {"$unset", {{"c", ""}}},
                       {"$rename", {{"a", "c"}, {"b", "a.y"}, {"c", "a"}}}};
    // In `$set`, `a.x` stays through its root, `c` goes, and `_id` stays without being listed. In
    // `$rename` both ends must be writable: `a` to `c` fails on the target, `c` to `a` on the
    // source, and only `b` to `a.y` remains.
    EXPECT_EQ(sorted_keys(permission::keep_writable_keys(data, writable)),
              sorted_keys(Json{{"$set", {{"_id", 3}, {"a.x", 1}}},
                               {"$unset", Json::object()},
                               {"$rename", {{"b", "a.y"}}}}));
    // What no operator reads writes past every filter: a field beside the operators, an
    // operand that is no object.
    EXPECT_EQ(permission::keep_writable_keys(
                  Json{{"$inc", {{"b", 1}}}, {"c", 1}, {"a", 1}, {"$set", nullptr}}, writable),
              (Json{{"$inc", {{"b", 1}}}}));
    // An array is returned as it came, with its contents unread.
    EXPECT_EQ(permission::keep_writable_keys(Json::array({{{"$set", {{"c", 1}}}}}), writable),
              Json::array({{{"$set", {{"c", 1}}}}}));
}


// RBAC policy format: the records, every validation in order with its message.
#include <gtest/gtest.h>

#include "rbac/policy.hpp"

using quillet::Json;
using quillet::NameSet;
using quillet::rbac::Grant;
using quillet::rbac::parse_grant;
using quillet::rbac::RbacMode;
using quillet::rbac::RbacPolicy;

namespace {

Json J(const char* text) { return Json::parse(text); }

// If the policy is accepted after all, the failure is recorded and an empty string returned, so
// the caller's message comparison fails too instead of reading an error that is not there.
std::string err_of(const Json& v) {
    auto r = RbacPolicy::from_json(v);
    EXPECT_FALSE(r.has_value()) << "expected a refusal for " << v.dump();
    return r ? std::string() : r.error();
}

// On a refusal the caller gets a default policy, which keeps the remaining checks of the test
// running.
RbacPolicy ok_of(const Json& v) {
    auto r = RbacPolicy::from_json(v);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    return r ? *r : RbacPolicy{};
}

// A grant object with the required keys, to which a test adds or overrides keys.
Json base_grant() { return J(R"({"role": "sales", "model": "Order", "actions": ["read"]})"); }

// The grant is the only one in its policy, which is why the messages expected through this helper
// name `grants[0]`.
std::string grant_err(const Json& grant) {
    Json policy = Json::object();
    policy["grants"] = Json::array({grant});
    return err_of(policy);
}

// Returns a copy, because the policy it comes from ends with this function.
Grant grant_ok(const Json& grant) {
    Json policy = Json::object();
    policy["grants"] = Json::array({grant});
    auto p = ok_of(policy);
    EXPECT_EQ(p.grants.size(), 1u);
    return p.grants.empty() ? Grant{} : p.grants.front();
}

}  // namespace

// ---- accepted policies -------------------------------------------------------------------------

TEST(RbacPolicy, EmptyObjectIsOverlayWithoutRolesOrGrants) {
    auto p = ok_of(J("{}"));
    EXPECT_EQ(p.mode, RbacMode::Overlay);
    EXPECT_TRUE(p.roles.empty());
    EXPECT_TRUE(p.grants.empty());
}

TEST(RbacPolicy, NullMembersCountAsAbsent) {
    auto p = ok_of(J(R"({"mode": null, "roles": null, "grants": null})"));
    EXPECT_EQ(p.mode, RbacMode::Overlay);
    EXPECT_TRUE(p.roles.empty());
    EXPECT_TRUE(p.grants.empty());
    // An empty grant list is valid, unlike an empty `actions` or field list inside a grant.
    EXPECT_TRUE(ok_of(J(R"({"grants": []})")).grants.empty());
}

TEST(RbacPolicy, ModesAndManagedRoles) {
    EXPECT_EQ(ok_of(J(R"({"mode": "overlay"})")).mode, RbacMode::Overlay);
    // Only the keys of `roles` matter: a number, null and an object as values all give a managed
    // role.
    auto p = ok_of(J(R"({"mode": "enforce", "roles": {"b": 1, "auditor": null, "a": {}}})"));
    EXPECT_EQ(p.mode, RbacMode::Enforce);
    EXPECT_EQ(p.roles, (NameSet{"a", "auditor", "b"}));
    EXPECT_EQ(quillet::rbac::mode_as_str(RbacMode::Overlay), "overlay");
    EXPECT_EQ(quillet::rbac::mode_as_str(RbacMode::Enforce), "enforce");
}

TEST(RbacPolicy, FullGrantIsRead) {
    // Unknown keys such as `note` are ignored, both in the policy and in a grant.
    auto p = ok_of(J(R"({
        "mode": "overlay",
        "note": "ignored",
        "grants": [
            {"role": "sales", "model": "Order", "actions": ["write", "read", "update"],
             "readFields": ["b", "a", "b"], "writeFields": ["c"], "ownerOnly": 1,
             "condition": {"status": "open", "level": 2}, "note": "ignored too"},
            {"role": "ops", "model": "*", "actions": ["remove"]}
        ]})"));
    ASSERT_EQ(p.grants.size(), 2u);
    const Grant& g = p.grants[0];
    EXPECT_EQ(g.role, "sales");
    EXPECT_EQ(g.model, "Order");
    // "write" is replaced on the spot by insert, update and remove; "read" follows, and the later
    // "update" is already there.
    EXPECT_EQ(g.actions, (std::vector<std::string>{"insert", "update", "remove", "read"}));
    ASSERT_TRUE(g.read_fields.has_value());
    EXPECT_EQ(*g.read_fields, (NameSet{"a", "b"}));
    ASSERT_TRUE(g.write_fields.has_value());
    EXPECT_EQ(*g.write_fields, (NameSet{"c"}));
    EXPECT_TRUE(g.owner_only);
    ASSERT_TRUE(g.condition.has_value());
    // Key order is not part of the contract, so both sides are sorted before they are compared.
    EXPECT_EQ(sorted_keys(*g.condition), sorted_keys(J(R"({"level": 2, "status": "open"})")));
    EXPECT_TRUE(g.has_action("read"));
    // "write" exists only in the policy text. After parsing, a grant must be asked for one of the
    // concrete actions.
    EXPECT_FALSE(g.has_action("write"));

    const Grant& h = p.grants[1];
    EXPECT_EQ(h.model, "*");
    EXPECT_EQ(h.actions, (std::vector<std::string>{"remove"}));
    // Lists left out stay absent, which means no limit; an empty set would instead read as no
    // field allowed.
    EXPECT_FALSE(h.read_fields.has_value());
    EXPECT_FALSE(h.write_fields.has_value());
    EXPECT_FALSE(h.condition.has_value());
    EXPECT_FALSE(h.owner_only);
}

TEST(RbacPolicy, ActionsExpandOnceInFirstSeenOrder) {
    Json g = base_grant();
    g["actions"] = J(R"(["write", "write", "insert"])");
    EXPECT_EQ(grant_ok(g).actions, (std::vector<std::string>{"insert", "update", "remove"}));
    // "remove" and "read" keep their places, and "write" then adds only what is still missing,
    // insert before update.
    g["actions"] = J(R"(["remove", "read", "write"])");
    EXPECT_EQ(grant_ok(g).actions,
              (std::vector<std::string>{"remove", "read", "insert", "update"}));
}

TEST(RbacPolicy, OwnerOnlyFollowsTruthiness) {
    Json g = base_grant();
    EXPECT_FALSE(grant_ok(g).owner_only);  // absent
    // Only these values, and an absent key, leave the grant open to documents of other owners.
    for (const char* falsy : {"null", "false", "0", "0.0", "\"\""}) {
        g["ownerOnly"] = J(falsy);
        EXPECT_FALSE(grant_ok(g).owner_only) << falsy;
    }
    // Any non-empty string counts as true, even "false", and so do an empty array and object. A
    // policy that means no must use a real false or leave the key out.
    for (const char* truthy : {"true", "\"false\"", "1", "[]", "{}", "-0.5"}) {
        g["ownerOnly"] = J(truthy);
        EXPECT_TRUE(grant_ok(g).owner_only) << truthy;
    }
}

TEST(RbacPolicy, ConditionScalarsAndEmptyObjectAreValid) {
    Json g = base_grant();
    g["condition"] = J(R"({"a": null, "b": true, "c": 1.5, "d": "x", "e": -3})");
    // The condition is kept exactly as given, the null value for `a` included: null is a value to
    // match, not a missing entry.
    EXPECT_EQ(*grant_ok(g).condition, g["condition"]);
    g["condition"] = J("{}");
    auto cond = grant_ok(g).condition;
    // `{}` remains a present but empty condition, whereas null below means no condition at all.
    ASSERT_TRUE(cond.has_value());
    EXPECT_EQ(*cond, Json::object());
    g["condition"] = nullptr;
    EXPECT_FALSE(grant_ok(g).condition.has_value());
}

TEST(RbacPolicy, NullFieldSetsMeanNoLimit) {
    Json g = base_grant();
    // Null lifts the limit just as a missing key does, while an empty array is an error, as M14
    // shows.
    g["readFields"] = nullptr;
    g["writeFields"] = nullptr;
    auto grant = grant_ok(g);
    EXPECT_FALSE(grant.read_fields.has_value());
    EXPECT_FALSE(grant.write_fields.has_value());
}

// ---- the eighteen messages, in the order of validation (role and model share M08) -----------

TEST(RbacPolicyErrors, M01_NotAnObject) {
    // Null counts as absent for members of the policy, but not for the policy itself.
    for (const char* v : {"null", "[]", "1", "\"x\"", "true"}) {
        EXPECT_EQ(err_of(J(v)), "RBAC 策略必须是对象") << v;
    }
}

TEST(RbacPolicyErrors, M02_Mode) {
    // The mode must match exactly: capital letters and surrounding blanks are not forgiven. The
    // refused value is shown as JSON, so a string appears in quotes and a number without.
    EXPECT_EQ(err_of(J(R"({"mode": "Overlay"})")),
              "RBAC mode \"Overlay\" 非法（仅支持 overlay / enforce）");
    EXPECT_EQ(err_of(J(R"({"mode": 1})")), "RBAC mode 1 非法（仅支持 overlay / enforce）");
    EXPECT_EQ(err_of(J(R"({"mode": ["enforce"]})")),
              "RBAC mode [\"enforce\"] 非法（仅支持 overlay / enforce）");
    EXPECT_EQ(err_of(J(R"({"mode": " enforce"})")),
              "RBAC mode \" enforce\" 非法（仅支持 overlay / enforce）");
}

TEST(RbacPolicyErrors, M03_RolesNotAnObject) {
    EXPECT_EQ(err_of(J(R"({"roles": ["admin"]})")), "RBAC roles 必须是对象，实际 [\"admin\"]");
    EXPECT_EQ(err_of(J(R"({"roles": "admin"})")), "RBAC roles 必须是对象，实际 \"admin\"");
}

TEST(RbacPolicyErrors, M04_EmptyRoleName) {
    EXPECT_EQ(err_of(J(R"({"roles": {"": 1, "a": 2}})")), "RBAC roles 含空角色名");
}

TEST(RbacPolicyErrors, M05_EnforceWithoutRoles) {
    const std::string msg =
        "RBAC mode=enforce 时 roles 不能为空（无受管角色 = 策略空转，属配置错误）";
    // A missing, an empty and a null `roles` all leave no managed role, so enforce is refused in
    // each case.
    EXPECT_EQ(err_of(J(R"({"mode": "enforce"})")), msg);
    EXPECT_EQ(err_of(J(R"({"mode": "enforce", "roles": {}})")), msg);
    EXPECT_EQ(err_of(J(R"({"mode": "enforce", "roles": null})")), msg);
    // Managed roles without enforce are fine.
    EXPECT_EQ(ok_of(J(R"({"roles": {"x": 1}})")).roles, NameSet{"x"});
}

TEST(RbacPolicyErrors, M06_GrantsNotAnArray) {
    EXPECT_EQ(err_of(J(R"({"grants": {}})")), "RBAC grants 必须是数组，实际 {}");
    EXPECT_EQ(err_of(J(R"({"grants": "g"})")), "RBAC grants 必须是数组，实际 \"g\"");
}

TEST(RbacPolicyErrors, M07_GrantNotAnObject) {
    EXPECT_EQ(err_of(J(R"({"grants": [1]})")), "RBAC grants[0] 必须是对象");
    // The first grant is valid, so the message must give the position 1. A null entry is an error
    // here and is not skipped.
    Json p = Json::object();
    p["grants"] = Json::array({base_grant(), nullptr});
    EXPECT_EQ(err_of(p), "RBAC grants[1] 必须是对象");
}

TEST(RbacPolicyErrors, M08a_Role) {
    const std::string msg = "RBAC grants[0].role 必须是非空字符串";
    Json g = base_grant();
    // A missing key gets the same message as an empty string or a value of another type.
    g.erase("role");
    EXPECT_EQ(grant_err(g), msg);
    for (const char* v : {"\"\"", "null", "1", "[\"a\"]"}) {
        g["role"] = J(v);
        EXPECT_EQ(grant_err(g), msg) << v;
    }
}

TEST(RbacPolicyErrors, M08b_Model) {
    const std::string msg = "RBAC grants[0].model 必须是非空字符串";
    Json g = base_grant();
    g.erase("model");
    EXPECT_EQ(grant_err(g), msg);
    g["model"] = "";
    EXPECT_EQ(grant_err(g), msg);
    // role is tested before model
    g["role"] = 5;
    EXPECT_EQ(grant_err(g), "RBAC grants[0].role 必须是非空字符串");
}

TEST(RbacPolicyErrors, M09_ActionsMissingOrNotArray) {
    const std::string msg = "RBAC grants[0].actions 必须是非空数组";
    Json g = base_grant();
    g.erase("actions");
    EXPECT_EQ(grant_err(g), msg);
    // Null is refused here, unlike for the field lists: a grant must always state its actions.
    for (const char* v : {"null", "\"read\"", "{}"}) {
        g["actions"] = J(v);
        EXPECT_EQ(grant_err(g), msg) << v;
    }
}

TEST(RbacPolicyErrors, M10_ActionsEmpty) {
    Json g = base_grant();
    // An empty array has its own message, which advises removing the grant, since a grant without
    // actions would allow nothing.
    g["actions"] = Json::array();
    EXPECT_EQ(grant_err(g), "RBAC grants[0].actions 不能为空（不授权请移除该 grant）");
}

TEST(RbacPolicyErrors, M11_ActionNotAString) {
    Json g = base_grant();
    // The first item is valid, which shows that the check goes through the list and reports the
    // item at fault.
    g["actions"] = J(R"(["read", 5])");
    EXPECT_EQ(grant_err(g), "RBAC grants[0].actions 含非字符串项 5");
    g["actions"] = J(R"([{"a": [1, 2]}])");
    EXPECT_EQ(grant_err(g), "RBAC grants[0].actions 含非字符串项 {\"a\":[1,2]}");
}

TEST(RbacPolicyErrors, M12_ActionUnknown) {
    Json g = base_grant();
    // Action names are case-sensitive.
    g["actions"] = J(R"(["Read"])");
    EXPECT_EQ(grant_err(g),
              "RBAC grants[0].actions 含非法值 \"Read\"（仅支持 read/insert/update/remove/write）");
    // items are read in order: the unknown word before a later non-string is reported
    g["actions"] = J(R"(["read", "delete", 5])");
    EXPECT_EQ(grant_err(g),
              "RBAC grants[0].actions 含非法值 \"delete\"（仅支持 read/insert/update/remove/write）");
}

TEST(RbacPolicyErrors, M13_FieldSetBadItem) {
    Json g = base_grant();
    g["readFields"] = J(R"(["a", ""])");
    EXPECT_EQ(grant_err(g), "RBAC grants[0].readFields 含非法项 \"\"（须非空字符串）");
    // Both 3 and the empty string are invalid, and the earlier item is the one reported.
    g["readFields"] = J(R"(["a", 3, ""])");
    EXPECT_EQ(grant_err(g), "RBAC grants[0].readFields 含非法项 3（须非空字符串）");
    // `readFields` is checked first, so leaving the bad list in place would hide the error
    // expected for `writeFields`.
    g.erase("readFields");
    g["writeFields"] = J(R"([null])");
    EXPECT_EQ(grant_err(g), "RBAC grants[0].writeFields 含非法项 null（须非空字符串）");
}

TEST(RbacPolicyErrors, M14_FieldSetEmptyArray) {
    Json g = base_grant();
    // An empty list is refused instead of being read as no access or as no limit; the message
    // tells the author to remove the grant.
    g["readFields"] = Json::array();
    EXPECT_EQ(grant_err(g), "RBAC grants[0].readFields 不能为空数组（全禁请移除该 grant）");
    g.erase("readFields");
    g["writeFields"] = Json::array();
    EXPECT_EQ(grant_err(g), "RBAC grants[0].writeFields 不能为空数组（全禁请移除该 grant）");
}

TEST(RbacPolicyErrors, M15_FieldSetNotAnArray) {
    Json g = base_grant();
    // A single name is not taken as a list of one.
    g["writeFields"] = "a";
    EXPECT_EQ(grant_err(g), "RBAC grants[0].writeFields 必须是字符串数组，实际 \"a\"");
    g.erase("writeFields");
    g["readFields"] = J(R"({"a": 1})");
    EXPECT_EQ(grant_err(g), "RBAC grants[0].readFields 必须是字符串数组，实际 {\"a\":1}");
    // readFields is read before writeFields
    g["writeFields"] = Json::array();
    // The empty `writeFields` is wrong as well, but parsing stops at the first error.
    EXPECT_EQ(grant_err(g), "RBAC grants[0].readFields 必须是字符串数组，实际 {\"a\":1}");
}

TEST(RbacPolicyErrors, M16_ConditionNotAnObject) {
    Json g = base_grant();
    // The object inside the array is not unwrapped; the condition itself must be the object.
    g["condition"] = J(R"([{"a": 1}])");
    EXPECT_EQ(grant_err(g), "RBAC grants[0].condition 必须是对象（等值条件），实际 [{\"a\":1}]");
    g["condition"] = "status=open";
    EXPECT_EQ(grant_err(g),
              "RBAC grants[0].condition 必须是对象（等值条件），实际 \"status=open\"");
}

TEST(RbacPolicyErrors, M17_ConditionKey) {
    Json g = base_grant();
    // Conditions compare fields for equality only, so a key that starts with `$` is refused before
    // it could act as a query operator. The empty key gets the same message.
    g["condition"] = J(R"({"$or": 1})");
    EXPECT_EQ(grant_err(g),
              "RBAC grants[0].condition 键 \"$or\" 非法（第一批仅支持等值字段条件，键不得以 $ 开头）");
    g["condition"] = J(R"({"": 1})");
    EXPECT_EQ(grant_err(g),
              "RBAC grants[0].condition 键 \"\" 非法（第一批仅支持等值字段条件，键不得以 $ 开头）");
}

TEST(RbacPolicyErrors, M18_ConditionValueNotScalar) {
    Json g = base_grant();
    g["condition"] = J(R"({"status": ["a"]})");
    EXPECT_EQ(grant_err(g),
              "RBAC grants[0].condition[\"status\"] 必须是标量（string/number/bool/null），实际 "
              "[\"a\"]");
    // An operator must not enter through the value either: `{"$ne": 1}` would turn an equality
    // into its opposite.
    g["condition"] = J(R"({"status": {"$ne": 1}})");
    EXPECT_EQ(grant_err(g),
              "RBAC grants[0].condition[\"status\"] 必须是标量（string/number/bool/null），实际 "
              "{\"$ne\":1}");
}

// ---- ordering between validations --------------------------------------------------------------

TEST(RbacPolicyOrder, ConditionEntriesInSortedKeyOrderKeyBeforeValue) {
    Json g = base_grant();
    // "$x" sorts before "a": the key message wins over a's bad value.
    g["condition"] = J(R"({"a": [1], "$x": 1})");
    EXPECT_EQ(grant_err(g),
              "RBAC grants[0].condition 键 \"$x\" 非法（第一批仅支持等值字段条件，键不得以 $ 开头）");
    // "a" sorts before "b": a's bad value wins over b's bad value.
    g["condition"] = J(R"({"b": {}, "a": [2]})");
    EXPECT_EQ(grant_err(g),
              "RBAC grants[0].condition[\"a\"] 必须是标量（string/number/bool/null），实际 [2]");
}

TEST(RbacPolicyOrder, FieldSetsBeforeCondition) {
    Json g = base_grant();
    // Both the condition and `writeFields` are invalid here; the message shows that the field
    // lists are read first.
    g["condition"] = 1;
    g["writeFields"] = Json::array();
    EXPECT_EQ(grant_err(g), "RBAC grants[0].writeFields 不能为空数组（全禁请移除该 grant）");
}

TEST(RbacPolicyOrder, ActionsBeforeFieldSets) {
    Json g = base_grant();
    g["readFields"] = Json::array();
    // It was added after the bad `readFields`, yet its error wins: the order of checks is fixed
    // and does not follow the order of the keys.
    g["actions"] = Json::array();
    EXPECT_EQ(grant_err(g), "RBAC grants[0].actions 不能为空（不授权请移除该 grant）");
}

TEST(RbacPolicyOrder, FirstInvalidGrantIsReported) {
    Json bad1 = base_grant();
    bad1["actions"] = J(R"(["x"])");
    Json bad2 = base_grant();
    bad2["role"] = "";
    Json p = Json::object();
    // The last grant fails on its role, which is checked before actions within a grant. The middle
    // one is still reported, so each grant is checked completely before the next is begun.
    p["grants"] = Json::array({base_grant(), bad1, bad2});
    EXPECT_EQ(err_of(p),
              "RBAC grants[1].actions 含非法值 \"x\"（仅支持 read/insert/update/remove/write）");
}

TEST(RbacPolicyOrder, ModeBeforeRolesBeforeEnforceBeforeGrants) {
    // Each step below repairs the error just reported and leaves the later ones in place: first
    // the mode, then the type of `roles`, then the missing managed role, until only `grants` is
    // wrong.
    EXPECT_EQ(err_of(J(R"({"mode": "x", "roles": [], "grants": 1})")),
              "RBAC mode \"x\" 非法（仅支持 overlay / enforce）");
    EXPECT_EQ(err_of(J(R"({"mode": "enforce", "roles": [], "grants": 1})")),
              "RBAC roles 必须是对象，实际 []");
    EXPECT_EQ(err_of(J(R"({"mode": "enforce", "grants": 1})")),
              "RBAC mode=enforce 时 roles 不能为空（无受管角色 = 策略空转，属配置错误）");
    EXPECT_EQ(err_of(J(R"({"mode": "enforce", "roles": {"a": 1}, "grants": 1})")),
              "RBAC grants 必须是数组，实际 1");
}

// ---- parse_grant directly ----------------------------------------------------------------------

TEST(RbacParseGrant, IndexAppearsInMessages) {
    // The index serves the message only; no surrounding list is needed for it.
    auto r = parse_grant(J("[]"), 7);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "RBAC grants[7] 必须是对象");
    Json g = base_grant();
    g["model"] = 1;
    r = parse_grant(g, 12);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "RBAC grants[12].model 必须是非空字符串");
}

TEST(RbacParseGrant, FailedParseKeepsNothing) {
    // The parser is pure: a failure leaves the input unchanged and returns no value, and a later
    // valid parse of the same shape is unaffected.
    Json bad = J(R"({"grants": [{"role": "a", "model": "M", "actions": ["read"]}, 1]})");
    const Json copy = bad;
    auto r = RbacPolicy::from_json(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "RBAC grants[1] 必须是对象");
    EXPECT_EQ(bad, copy);
    // With the faulty entry removed, the same object parses and exactly the one valid grant
    // remains.
    bad["grants"].erase(1);
    auto ok = RbacPolicy::from_json(bad);
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->grants.size(), 1u);
}

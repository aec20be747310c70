// Command documents, the route-override walk and the paging number reading: pure functions whose
// Python view would hide which builder wrote which key, or how a text became a number.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "command/cmd.hpp"
#include "schema/registry.hpp"

using namespace quillet;
using namespace quillet::command::cmd;
using quillet::schema::registry::Registry;

namespace {

// Registers a definition and returns the stored schema by reference, so the result depends on the
// registry and must not outlive it.
const schema::Schema& registered(Registry& r, const Json& defn, const std::string& name) {
    auto ok = r.register_schema(defn);
    // The streamed error() is evaluated only when the expectation fails, so it is not read on a
    // successful result.
    EXPECT_TRUE(ok) << ok.error();
    auto s = r.get(name);
    EXPECT_TRUE(s) << s.error();
    return **s;
}

// Two schemas cover both sources of a location: one leaves collection, datasource and namespace to
// their defaults, the other sets all three.
struct CommandCmdSchemas : ::testing::Test {
    // The registry belongs to the fixture, so the two pointers stay usable for the whole test, and
    // each test starts with a fresh one.
    Registry reg;
    const schema::Schema* plain = nullptr;
    const schema::Schema* placed = nullptr;
    void SetUp() override {
        plain = &registered(reg, Json{{"name", "Post"}, {"fields", {{"title", "string"}}}}, "Post");
        // The pointer to "Post" is kept across this second registration, so the registry must not
        // move a schema that it already holds.
        placed = &registered(reg,
                             Json{{"name", "Order"},
                                  {"collection", "orders"},
                                  {"datasource", "pg1"},
                                  {"namespace", "tenant_a"},
                                  {"fields", {{"total", "int"}}}},
                             "Order");
    }
};

}  // namespace

TEST_F(CommandCmdSchemas, EveryKindCarriesItsKeysAndLocation) {
    const Json f = {{"a", 1}};
    const Json u = {{"$set", {{"a", 2}}}};
    struct Case {
        Json doc;
        const char* kind;
        std::vector<std::string> own;
    };
    // The list of own keys leaves out the four that the commands share: kind, collection, source
    // and namespace.
    const std::vector<Case> cases = {
        {cmd_find(*plain, f, std::nullopt), "find", {"filter", "projection"}},
        {cmd_find_one(*plain, f, Json{{"_id", 1}}), "findOne", {"filter", "projection"}},
        {cmd_aggregate(*plain, {Json{{"$match", f}}}), "aggregate", {"pipeline"}},
        {cmd_count_documents(*plain, f), "countDocuments", {"filter"}},
        {cmd_insert_one(*plain, f), "insertOne", {"doc"}},
        {cmd_insert_many(*plain, {f, f}), "insertMany", {"docs"}},
        {cmd_update_many(*plain, f, u), "updateMany", {"filter", "update"}},
        {cmd_delete_many(*plain, f), "deleteMany", {"filter"}},
        {cmd_find_one_and_update(*plain, f, u, Json{{"upsert", true}}),
         "findOneAndUpdate",
         {"filter", "options", "update"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.doc["kind"], c.kind);
        EXPECT_EQ(c.doc["collection"], "Post");
        EXPECT_EQ(c.doc["source"], "default");
        EXPECT_TRUE(c.doc["namespace"].is_null());
        // The exact count catches keys that should not be there; "find", for example, must have 4
        // + 2 = 6. Together with the contains checks below it fixes the full set of keys.
        EXPECT_EQ(c.doc.size(), 4 + c.own.size()) << c.doc.dump();
        for (const auto& key : c.own) EXPECT_TRUE(c.doc.contains(key)) << c.kind << " " << key;
    }
    // A missing projection is written as null, not left out, so a reader of the command finds the
    // key either way.
    EXPECT_TRUE(cases[0].doc["projection"].is_null());
    // The extra parentheses keep the preprocessor from splitting the macro argument at the comma
    // inside the braces.
    EXPECT_EQ(cases[1].doc["projection"], (Json{{"_id", 1}}));
    EXPECT_EQ(cases[5].doc["docs"], Json::array({f, f}));
}

TEST_F(CommandCmdSchemas, LocationComesFromTheSchema) {
    // The schema's "datasource" appears in the command as "source", and the collection is the one
    // set there, not the schema's name as it was for "Post".
    Json doc = cmd_delete_many(*placed, Json::object());
    EXPECT_EQ(doc["collection"], "orders");
    EXPECT_EQ(doc["source"], "pg1");
    EXPECT_EQ(doc["namespace"], "tenant_a");
    // with_loc replaces what a caller put there.
    Json other = with_loc(Json{{"source", "x"}, {"namespace", "y"}, {"k", 1}}, *plain);
    EXPECT_EQ(sorted_keys(other),
              sorted_keys((Json{{"k", 1}, {"namespace", nullptr}, {"source", "default"}})));
}

TEST(CommandCmdOverride, RewritesEveryCommandAtAnyDepth) {
    // Commands appear in a list, under a key of their own and nested as a "preCommand".
    // "postprocess" has a "kind" but no "collection" and must be left alone.
    Json plan = {
        {"commands", Json::array({{{"kind", "find"}, {"collection", "a"}, {"source", "default"}},
                                  {{"kind", "aggregate"}, {"collection", "b"}}})},
        {"deleteCommand",
         {{"kind", "deleteMany"},
          {"collection", "a"},
          {"preCommand", {{"kind", "aggregate"}, {"collection", "a"}}}}},
        {"postprocess", {{"ast", {{"model", "A"}}}, {"kind", "only kind"}}},
    };
    // Commands without a source or namespace gain them, and the unknown key "other" is not copied
    // anywhere.
    apply_route_override(plan, Json{{"source", "s2"}, {"namespace", "n2"}, {"other", 1}});
    EXPECT_EQ(plan["commands"][0]["source"], "s2");
    EXPECT_EQ(plan["commands"][1]["namespace"], "n2");
    EXPECT_EQ(plan["deleteCommand"]["source"], "s2");
    EXPECT_EQ(plan["deleteCommand"]["preCommand"]["namespace"], "n2");
    EXPECT_FALSE(plan["postprocess"].contains("source"));
    EXPECT_FALSE(plan.contains("other"));
}

TEST(CommandCmdOverride, PayloadsShapedLikeCommandsStayAsTheyAre) {
    // Having both "kind" and "collection" makes this look like a command, so position in the plan
    // has to decide, not shape. Otherwise user data stored in a document or filter would be
    // rewritten.
    const Json looks = {{"kind", "k"}, {"collection", "c"}};
    Json plan = {
        {"command",
         {{"kind", "insertOne"}, {"collection", "a"}, {"doc", looks},
          {"preCommand", {{"kind", "aggregate"}, {"collection", "a"},
                          {"pipeline", Json::array({{{"$match", looks}}})}}}}},
        {"returns", looks},
        {"steps", Json::array({{{"command", {{"kind", "insertOne"}, {"collection", "b"},
                                             {"doc", {{"meta", looks}}}}},
                                {"data", looks}}})},
        {"other", {{"command", looks}}},
    };
    apply_route_override(plan, Json{{"source", "s2"}});
    EXPECT_EQ(plan["command"]["source"], "s2");
    EXPECT_EQ(plan["command"]["preCommand"]["source"], "s2");
    EXPECT_EQ(plan["steps"][0]["command"]["source"], "s2");
    EXPECT_EQ(plan["command"]["doc"], looks);
    EXPECT_EQ(plan["command"]["preCommand"]["pipeline"][0]["$match"], looks);
    EXPECT_EQ(plan["returns"], looks);
    EXPECT_EQ(plan["steps"][0]["command"]["doc"]["meta"], looks);
    EXPECT_EQ(plan["steps"][0]["data"], looks);
    // Even a key named "command" is not followed when it sits under a parent that the walk does
    // not enter.
    EXPECT_EQ(plan["other"]["command"], looks);

    // A plan that is itself a command (count, exists): its filter is a payload too.
    Json count = {{"kind", "countDocuments"}, {"collection", "a"}, {"filter", looks}};
    // The root may itself be a command, in which case the override applies to it directly and its
    // filter stays closed.
    apply_route_override(count, Json{{"namespace", "n"}});
    EXPECT_EQ(count["namespace"], "n");
    EXPECT_EQ(count["filter"], looks);
}

// A source counts only as a non-empty string, whereas a namespace counts whenever its key is
// present, so null clears it and even an object is written. Values that do not count are passed
// over without an error; reporting them is the task of check_route_override.
TEST(CommandCmdOverride, KeysCountOnlyInTheirOwnForms) {
    const Json doc = {{"kind", "find"}, {"collection", "a"}, {"source", "s"}, {"namespace", "n"}};
    struct Case {
        Json override_value;
        Json source;
        Json ns;
    };
    const std::vector<Case> cases = {
        {Json{{"source", "x"}}, "x", "n"},
        {Json{{"namespace", nullptr}}, "s", nullptr},
        {Json{{"source", ""}}, "s", "n"},
        {Json{{"source", 3}, {"namespace", "m"}}, "s", "m"},
        {Json{{"namespace", {{"deep", true}}}}, "s", Json{{"deep", true}}},
        {Json::object(), "s", "n"},
        {Json("x"), "s", "n"},
        {Json(nullptr), "s", "n"},
    };
    for (const auto& c : cases) {
        // A fresh copy for each case, because the override edits its argument in place.
        Json d = doc;
        apply_route_override(d, c.override_value);
        EXPECT_EQ(d["source"], c.source) << c.override_value.dump();
        EXPECT_EQ(d["namespace"], c.ns) << c.override_value.dump();
    }
}

TEST(CommandCmdOverride, CheckTakesOnlyTextSourceAndTextOrNullNamespace) {
    const std::string source = "route_override.source 必须是非空字符串";
    const std::string ns = "route_override.namespace 必须是 null 或非空字符串";
    struct Case {
        Json override_value;
        std::string message;  // empty: passes
    };
    // "Namespace" sorts before "source" because capitals come before small letters, so the unknown
    // key is reported and the bad source value is not.
    const std::vector<Case> cases = {
        {Json::object(), ""},
        {Json{{"source", "s"}, {"namespace", nullptr}}, ""},
        {Json{{"namespace", "n"}}, ""},
        {Json{{"source", ""}}, source},
        {Json{{"source", nullptr}}, source},
        {Json{{"namespace", 5}}, ns},
        {Json{{"namespace", ""}}, ns},
        {Json{{"namespace", {{"deep", true}}}}, ns},
        // The first key in sorted order is the one reported, whatever order it came in.
        {Json{{"source", 3}, {"Namespace", "n"}},
         "route_override 不支持的键 \"Namespace\"（仅 source / namespace）"},
        {Json("tenant2"), "route_override 必须是对象"},
    };
    for (const auto& c : cases) {
        auto st = check_route_override(c.override_value);
        EXPECT_EQ(st ? std::string() : st.error(), c.message) << c.override_value.dump();
    }
}

TEST(CommandCmdOverride, NamespaceShapedLikeACommandIsWrittenOnce) {
    // Walking into the value just written would rewrite it, and its copy, without end.
    const Json ns = {{"kind", "k"}, {"collection", "c"}};
    Json d = {{"kind", "find"}, {"collection", "a"}};
    apply_route_override(d, Json{{"namespace", ns}, {"source", "s"}});
    EXPECT_EQ(d["namespace"], ns);
    EXPECT_EQ(d["source"], "s");
}

TEST(CommandCmdOverride, DeepPayloadsAreNotWalked) {
    Json deep = {{"kind", "find"}, {"collection", "a"}};
    // Json::array forces one more level around the old value at each step; at the bottom remains
    // an object shaped like a command, which the override must not reach.
    for (int i = 0; i < 100000; ++i) deep = Json::array({std::move(deep)});
    Json plan = {{"command", {{"kind", "find"}, {"collection", "a"}}}};
    plan["command"]["filter"] = std::move(deep);
    apply_route_override(plan, Json{{"source", "s"}});
    EXPECT_EQ(plan["command"]["source"], "s");
    // Follows the nesting with a pointer in a loop, since a recursive descent through 100000
    // levels could exhaust the stack.
    const Json* p = &plan["command"]["filter"];
    while (p->is_array()) p = &(*p)[0];
    EXPECT_FALSE(p->contains("source"));
}

// A JSON number loses its fraction toward zero, so -7.9 becomes -7, but the text "2.5" stays 2.5.
// Text is trimmed, including the wide and no-break spaces, and has to be a number from end to end,
// so "1e" and "1 2" give 0. Integer text too large for 64 bits also gives 0, while "1e400" becomes
// infinity.
TEST(CommandCmdToNumber, ReadsEveryKind) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        Json value;
        double expected;
    };
    const std::vector<Case> cases = {
        {nullptr, 0},
        {true, 1},
        {false, 0},
        {7.9, 7},
        {-7.9, -7},
        {42, 42},
        {-3, -3},
        {" 42 ", 42},
        {"\u3000\t42\u00a0", 42},
        {"-17", -17},
        {"+5", 5},
        {"-", 0},
        {"+", 0},
        {"", 0},
        {"   ", 0},
        {"2.5", 2.5},
        {"1e3", 1000},
        {".5", 0.5},
        {"-2.", -2},
        {"inf", inf},
        {"-Infinity", -inf},
        {"nan", 0},
        {"NaN", 0},
        {"abc", 0},
        {"1e", 0},
        {"0x10", 0},
        {"1 2", 0},
        {"99999999999999999999", 0},
        {"-9223372036854775808", -9223372036854775808.0},
        {"1e400", inf},
        {Json::array({1}), 0},
        {Json::object(), 0},
    };
    for (const auto& c : cases) {
        // NaN text is mapped to 0, which also allows a plain equality here; a NaN result would not
        // equal itself.
        EXPECT_EQ(to_number(&c.value), c.expected) << c.value.dump();
    }
    // A missing value reads as 0 in both forms, a null pointer and an empty optional. The cast
    // gives the argument its pointer type, which a bare nullptr lacks.
    EXPECT_EQ(to_number(static_cast<const Json*>(nullptr)), 0);
    EXPECT_EQ(to_number(std::optional<Json>(Json("9"))), 9);
    EXPECT_EQ(to_number(std::optional<Json>()), 0);
}

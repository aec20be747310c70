// Paging stages, the text2query limit rules and the having alias walk shared by the stage
// builders. The limit rules decide a hard cap, so every conversion corner is pinned here.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "pipeline/util.hpp"
#include "schema/registry.hpp"

using namespace quillet;
using namespace quillet::pipeline;
using quillet::schema::registry::Profile;
using quillet::schema::registry::Registry;

namespace {

// Apart from the profile this is a default registry, so differences between the limit tests come
// from the profile alone.
Registry registry_with(Profile::Kind kind) {
    Registry r;
    r.profile = Profile{kind};
    return r;
}

std::string show(const std::optional<Json>& v) { return v ? compact(*v) : "<absent>"; }

// Numbers compare equal across integer and double forms in Json, so the form is checked too.
void expect_limit(const std::optional<Json>& got, const std::optional<Json>& want,
                  const std::string& label) {
    // The ASSERT ends this helper when only one side has a value, so the comparisons below never
    // read an absent one. Both sides absent counts as a match.
    ASSERT_EQ(got.has_value(), want.has_value()) << label << ": " << show(got);
    if (!got) return;
    EXPECT_EQ(*got, *want) << label << ": " << show(got);
    // 10, 10u and 10.0 are equal as values, so without this line a limit returned in the wrong
    // numeric form would go unnoticed.
    EXPECT_EQ(got->type(), want->type()) << label << ": " << show(got);
}

// One input with its expected result at the root and inside a relation. An absent value means that
// no limit was given, which is kept apart from a JSON null.
struct LimitCase {
    std::optional<Json> in;
    std::optional<Json> root;      // force_t2q_limit under text2query
    std::optional<Json> relation;  // clamp_t2q_limit under text2query
};

const double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

TEST(PipelineUtilAppendOrder, AppendsGivenStagesInOrder) {
    const Json sort = Json::parse(R"({"a":-1})");
    const Json skip = 5;
    const Json limit = 10;
    const Json null_value;
    const Json empty_obj = Json::object();
    const Json text = "name";
    // A null pointer stands for an argument not given, while `null_value` is one given as JSON
    // null; neither adds a stage.
    struct Case {
        const Json* sort;
        const Json* skip;
        const Json* limit;
        const char* stages;
    };
    const std::vector<Case> cases = {
        {nullptr, nullptr, nullptr, R"([])"},
        {nullptr, nullptr, &limit, R"([{"$limit":10}])"},
        {&sort, &null_value, &limit, R"([{"$sort":{"a":-1}},{"$limit":10}])"},
        {&null_value, &null_value, &null_value, R"([])"},
        {&sort, &skip, &limit, R"([{"$sort":{"a":-1}},{"$skip":5},{"$limit":10}])"},
        // Values are copied without a type check.
        {&text, nullptr, nullptr, R"([{"$sort":"name"}])"},
        {&empty_obj, &text, nullptr, R"([{"$sort":{}},{"$skip":"name"}])"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // The list starts with a stage already in it, which shows that the new ones are appended
        // after existing content.
        std::vector<Json> stages = {Json::parse(R"({"$match":{}})")};
        util::append_order(stages, cases[i].sort, cases[i].skip, cases[i].limit);
        Json want = Json::parse(cases[i].stages);
        want.insert(want.begin(), Json::parse(R"({"$match":{}})"));
        EXPECT_EQ(Json(stages), want) << "case " << i;
    }
}

TEST(PipelineUtilLimit, Text2QueryRules) {
    // The cap is unsigned on purpose: converted limits come back unsigned, so even the signed
    // input 1000 must return as 1000u.
    const Json cap = 1000u;
    // The root always ends up with a number: absent, null and non-numeric limits become the cap. A
    // relation keeps those as they are and only adjusts numbers. Both turn 2500 into 1000, 10.9
    // into 10 and -0.5 into 0, but -1.5 into the cap, since it is still negative after truncation.
    const std::vector<LimitCase> cases = {
        {std::nullopt, cap, std::nullopt},
        {Json(), cap, Json()},
        {Json(2500), cap, cap},
        {Json(5000u), cap, cap},
        {Json(1000), cap, cap},
        {Json(0), Json(0u), Json(0u)},
        {Json(10.9), Json(10u), Json(10u)},
        {Json(999.99), Json(999u), Json(999u)},
        {Json(-0.5), Json(0u), Json(0u)},  // truncates to zero, not negative
        {Json("50"), cap, Json("50")},
        {Json(true), cap, Json(true)},
        {Json::object(), cap, Json::object()},
        // A negative limit never lifts the cap.
        {Json(-5), cap, cap},
        {Json(-1.5), cap, cap},
        {Json(std::numeric_limits<std::int64_t>::min()), cap, cap},
        // Conversions saturate: no overflow for huge doubles or the largest integers.
        {Json(1e300), cap, cap},
        {Json(-1e300), cap, cap},
        {Json(9223372036854775808.0), cap, cap},
        {Json(std::numeric_limits<std::uint64_t>::max()), cap, cap},
        {Json(kNaN), cap, cap},
    };
    const Registry t2q = registry_with(Profile::Text2Query);
    for (const auto& c : cases) {
        // An absent input becomes a null pointer, while a JSON null is passed as a real value. The
        // relation rule returns each in its own form.
        const Json* in = c.in ? &*c.in : nullptr;
        expect_limit(util::force_t2q_limit(t2q, in), c.root, "root " + show(c.in));
        expect_limit(util::clamp_t2q_limit(t2q, in), c.relation, "relation " + show(c.in));
    }
}

TEST(PipelineUtilLimit, StandardKeepsTheLimit) {
    const Registry standard = registry_with(Profile::Standard);
    EXPECT_FALSE(util::force_t2q_limit(standard, nullptr));
    EXPECT_FALSE(util::clamp_t2q_limit(standard, nullptr));
    // Nothing is converted under this profile: 10.9 stays a double and -5 stays negative, and
    // `expect_limit` checks the type too.
    for (const Json& v : {Json(), Json(2500), Json(-5), Json(10.9), Json("x"), Json(1e300)}) {
        expect_limit(util::force_t2q_limit(standard, &v), v, "root " + compact(v));
        expect_limit(util::clamp_t2q_limit(standard, &v), v, "relation " + compact(v));
    }
}

TEST(PipelineUtilHaving, CollectsAcceptedPlainKeys) {
    // `x` is accepted here so that its absence from the first result proves that `$expr` was
    // skipped, not that the name was rejected.
    const auto accept = [](std::string_view k) { return k == "n" || k == "v" || k == "x"; };
    struct Case {
        const char* expr;
        NameSet refs;
    };
    // In the first case `$or` leads to `n` and the nested `$and` to `v`. In the third, the number
    // and the string in `$nor` are passed over, and `$or` is ignored because its operand is an
    // object instead of an array. An array or string at the top yields nothing.
    const std::vector<Case> cases = {
        // "$expr" is skipped whole, plain keys are not looked into.
        {R"({"$or":[{"n":{"$gt":1}},{"$and":[{"v":2}]}],"$expr":{"x":1}})", {"n", "v"}},
        {R"({"n":{"v":1},"other":1})", {"n"}},
        {R"({"$nor":[{"x":1},3,"v"],"$or":{"n":1}})", {"x"}},
        {R"([{"n":1}])", {}},
        {R"("n")", {}},
    };
    for (const auto& c : cases) {
        // The set starts with an entry to show that names are added to the caller's set without
        // clearing it.
        NameSet out = {"kept"};
        util::collect_having_agg_refs(Json::parse(c.expr), accept, out);
        NameSet want = c.refs;
        want.insert("kept");
        EXPECT_EQ(out, want) << c.expr;
    }
}

TEST(PipelineUtilHaving, DeepConditionsDoNotExhaustTheStack) {
    Json expr = Json::parse(R"({"n":1})");
    // Each round wraps the condition in one more `$and`. Moving it in and out keeps a round cheap;
    // copying would duplicate all the nesting built so far.
    for (int i = 0; i < 200000; ++i) {
        Json outer = Json::object();
        outer["$and"] = Json::array();
        outer["$and"].push_back(std::move(expr));
        expr = std::move(outer);
    }
    NameSet out;
    // At this depth a walk that called itself once per level could run out of stack. The filter
    // accepts every name, yet only `n` is collected, so logical operators are not recorded as
    // references.
    util::collect_having_agg_refs(expr, [](std::string_view) { return true; }, out);
    EXPECT_EQ(out, NameSet{"n"});
}

// The small rules every select translator shares (LIMIT/OFFSET per backend, projection fields,
// the counting pattern, the column resolver) and the dispatcher's own refusals, which the Python
// entry never lets through.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "dialect/select/find.hpp"
#include "dialect/select/select.hpp"
#include "schema/registry.hpp"

using namespace quillet;
using quillet::dialect::Backend;
using quillet::schema::registry::Registry;
namespace sel = quillet::dialect::select;

namespace {

struct LimitCase {
    Backend backend;
    std::optional<std::int64_t> limit;
    std::int64_t offset;
    std::size_t counter;
    std::string text;
    Json params;
    std::size_t counter_after;
};

Registry users() {
    Registry r;
    auto ok = r.register_schema(Json::parse(R"({
        "name": "User", "timestamps": false,
        "fields": {"name": "string", "age": "int", "profile": "object"},
        "computes": {"label": {"fn": true}}
    })"));
    EXPECT_TRUE(ok) << ok.error();
    return r;
}

}  // namespace

TEST(DialectSelectLimit, PerBackendTable) {
    const std::vector<LimitCase> cases = {
        {Backend::MySql, 10, 0, 0, " LIMIT ?", Json::array({10}), 1},
        {Backend::Postgres, 10, 0, 0, " LIMIT $1", Json::array({10}), 1},
        {Backend::Sqlite, 10, 20, 0, " LIMIT ? OFFSET ?", Json::array({10, 20}), 2},
        {Backend::Postgres, 10, 20, 2, " LIMIT $3 OFFSET $4", Json::array({10, 20}), 4},
        {Backend::MySql, std::nullopt, 20, 0, " LIMIT 18446744073709551615 OFFSET ?",
         Json::array({20}), 1},
        {Backend::Sqlite, std::nullopt, 20, 0, " LIMIT -1 OFFSET ?", Json::array({20}), 1},
        {Backend::Postgres, std::nullopt, 20, 0, " OFFSET $1", Json::array({20}), 1},
        {Backend::MySql, 10, -5, 0, " LIMIT ?", Json::array({10}), 1},
        {Backend::Postgres, -3, 0, 5, " LIMIT $6", Json::array({-3}), 6},
        {Backend::Sqlite, std::nullopt, 0, 3, "", Json::array(), 3},
        {Backend::Sqlite, std::nullopt, -1, 3, "", Json::array(), 3},
    };
    for (const auto& c : cases) {
        std::size_t counter = c.counter;
        auto out = sel::limit_offset_sql(c.backend, c.limit, c.offset, counter);
        EXPECT_EQ(out.text, c.text);
        EXPECT_EQ(Json(out.params), c.params) << c.text;
        EXPECT_EQ(counter, c.counter_after) << c.text;
    }
    // Values keep the one integer form of the core: non-negative ones unsigned.
    std::size_t counter = 0;
    EXPECT_TRUE(
        sel::limit_offset_sql(Backend::MySql, 4, 0, counter).params[0].is_number_unsigned());
}

TEST(DialectSelectProjection, SelectedNames) {
    Registry r = users();
    const auto& s = **r.get("User");
    const std::vector<std::string> all = {"age", "name", "profile"};
    auto fields = [&](const char* text) {
        const Json p = Json::parse(text);
        return sel::projection_fields(s, &p);
    };
    EXPECT_EQ(sel::projection_fields(s, nullptr), all);
    EXPECT_EQ(fields("null"), all);
    EXPECT_EQ(fields("[1]"), all);
    EXPECT_EQ(fields(R"({"name": 0})"), all);
    EXPECT_EQ(fields(R"({"name": 1.0, "age": "1", "x": null, "y": [1], "z": {}})"), all);
    EXPECT_EQ(fields(R"({"name": 1, "age": true, "zzz": -2, "x": false})"),
              (std::vector<std::string>{"age", "name", "zzz"}));
    // Above the signed 64-bit range an integer selects nothing.
    EXPECT_EQ(fields(R"({"name": 18446744073709551615})"), all);
    EXPECT_EQ(fields(R"({"Name": 1, "_id": 1})"), (std::vector<std::string>{"Name", "_id"}));
}

TEST(DialectSelectCountPattern, Shapes) {
    auto pattern = [](const char* text) { return sel::count_field_pattern(Json::parse(text)); };
    EXPECT_EQ(pattern(R"({"$cond": [{"$eq": [{"$ifNull": ["$name", null]}, null]}, 0, 1]})"),
              "name");
    EXPECT_EQ(pattern(R"({"$cond": [{"$eq": [{"$ifNull": ["$", 7, 8]}, null, 3]}, 0, 1]})"), "");
    EXPECT_EQ(pattern(R"({"$cond": [{"$eq": [{"$ifNull": ["$a"]}, null]}, 0, 1], "x": 1})"), "a");
    for (const char* bad :
         {R"({"$cond": [{"$eq": [{"$ifNull": ["$name", null]}, null]}, 0.0, 1]})",
          R"({"$cond": [{"$eq": [{"$ifNull": ["$name", null]}, null]}, 0, 1.0]})",
          R"({"$cond": [{"$eq": [{"$ifNull": ["$name", null]}, null]}, 0, 1, 2]})",
          R"({"$cond": [{"$eq": [{"$ifNull": ["name", null]}, null]}, 0, 1]})",
          R"({"$cond": [{"$eq": [{"$ifNull": []}, null]}, 0, 1]})",
          R"({"$cond": [{"$eq": [{"$ifNull": ["$name"]}, 0]}, 0, 1]})",
          R"({"$cond": [{"$eq": [{"$ifNull": ["$name"]}]}, 0, 1]})", R"({"$sum": 1})", R"("$name")",
          "null"}) {
        EXPECT_EQ(pattern(bad), std::nullopt) << bad;
    }
}

TEST(DialectSelectColFn, AnswersEveryName) {
    Registry r = users();
    const auto& s = **r.get("User");
    auto resolve = sel::col_fn(s);
    using dialect::ColumnRef;
    EXPECT_EQ(resolve("age"), std::optional<ColumnRef>(ColumnRef::Plain{"age"}));
    EXPECT_EQ(resolve("undeclared"), std::optional<ColumnRef>(ColumnRef::Plain{"undeclared"}));
    EXPECT_EQ(resolve("profile"),
              std::optional<ColumnRef>(ColumnRef::JsonColumn{"profile", false}));
    EXPECT_EQ(resolve("profile.city"),
              std::optional<ColumnRef>(ColumnRef::JsonPath{"profile", {"city"}}));
}

TEST(DialectSelectDispatch, RefusesOtherKindsAfterLocating) {
    Registry r = users();
    std::vector<std::string> warnings;
    std::vector<Json> unsupported;
    auto out =
        sel::translate_select(Backend::Sqlite, Json{{"kind", "insertOne"}, {"collection", "User"}},
                              r, warnings, unsupported);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "translate: 未知命令 kind = insertOne");
    // Location comes first: an unknown collection is reported whatever the kind.
    out = sel::translate_select(Backend::Sqlite, Json{{"kind", "x"}, {"collection", "Nope"}}, r,
                                warnings, unsupported);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(),
              "Schema 未定位（source = default, namespace = None, collection = Nope）");
}

TEST(DialectSelectFind, WarningsStayWithTheCaller) {
    Registry r = users();
    std::vector<std::string> warnings{"earlier"};
    auto out =
        sel::find::translate_find(Backend::Postgres, **r.get("User"),
                                  Json::parse(R"({"name": {"$options": "i"}})"), nullptr, warnings);
    ASSERT_TRUE(out) << out.error();
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0], "earlier");
    EXPECT_EQ((*out)[0].text,
              "SELECT t.\"_id\", t.\"age\", t.\"name\", t.\"profile\", t.__present AS __present "
              "FROM \"User\" t");
}

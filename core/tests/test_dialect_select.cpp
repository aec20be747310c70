// The small rules every select translator shares (LIMIT/OFFSET per backend, projection fields,
// the counting pattern, the column resolver) and the dispatcher's own refusals, which the Python
// entry never lets through.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "dialect/column.hpp"
#include "dialect/select/find.hpp"
#include "dialect/select/select.hpp"
#include "schema/registry.hpp"

using namespace quillet;
using quillet::dialect::Backend;
using quillet::schema::registry::Registry;
namespace sel = quillet::dialect::select;

namespace {

// One row gives the arguments of limit_offset_sql and what must come back. counter is how many
// placeholders the statement already holds, and counter_after is that number plus one for each
// bound value: starting at 2 with two values gives $3 and $4 and ends at 4.
struct LimitCase {
    Backend backend;
    std::optional<std::int64_t> limit;
    std::int64_t offset;
    std::size_t counter;
    std::string text;
    Json params;
    std::size_t counter_after;
};

// The timestamps are off, so the declared fields are exactly name, age and profile, which the
// projection tests compare against. The object field gives a JSON column, and label is a compute
// that must stay out of the projection. The check is EXPECT_TRUE because a gtest ASSERT cannot be
// used in a function that returns a value.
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

// MySQL and SQLite have no OFFSET without a LIMIT, so a missing limit needs a filler there, while
// PostgreSQL takes OFFSET alone. The filler is written into the text and not bound, so the counter
// moves by one. A negative offset counts as no offset, but a negative limit is bound as it stands.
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
        // The translator advances the counter through a reference, so each row works on its own
        // copy and the table stays const.
        std::size_t counter = c.counter;
        auto out = sel::limit_offset_sql(c.backend, c.limit, c.offset, counter);
        EXPECT_EQ(out.text, c.text);
        EXPECT_EQ(Json(out.params), c.params) << c.text;
        EXPECT_EQ(counter, c.counter_after) << c.text;
    }
    // Values keep the one integer form of the core: non-negative ones unsigned.
    std::size_t counter = 0;
    // The table above cannot show this, because Json compares a signed 4 and an unsigned 4 as
    // equal. The stored number type has to be asked for directly.
    EXPECT_TRUE(
        sel::limit_offset_sql(Backend::MySql, 4, 0, counter).params[0].is_number_unsigned());
}

TEST(DialectSelectProjection, SelectedNames) {
    Registry r = users();
    // The first star unwraps the lookup result and the second follows the schema pointer inside
    // it. Both are unchecked, so the name must be one that users() registers.
    const auto& s = **r.get("User");
    const std::vector<std::string> all = {"age", "name", "profile"};
    auto fields = [&](const char* text) {
        const Json p = Json::parse(text);
        return sel::projection_fields(s, &p);
    };
    // No projection, a JSON null and a value that is not an object all select the declared fields,
    // in name order and not in the order users() lists them.
    EXPECT_EQ(sel::projection_fields(s, nullptr), all);
    EXPECT_EQ(fields("null"), all);
    EXPECT_EQ(fields("[1]"), all);
    // Zero does not exclude a name. It merely fails to select it, and a projection that selects
    // nothing falls back to all fields, so name is still in the result.
    EXPECT_EQ(fields(R"({"name": 0})"), all);
    // A float, a string, null, an array and an object do not select, even where they look like 1,
    // so this projection falls back too.
    EXPECT_EQ(fields(R"({"name": 1.0, "age": "1", "x": null, "y": [1], "z": {}})"), all);
    // An integer other than zero, negative ones included, and true select their name. An
    // undeclared name such as zzz is kept rather than dropped, while x with false is left out.
    EXPECT_EQ(fields(R"({"name": 1, "age": true, "zzz": -2, "x": false})"),
              (std::vector<std::string>{"age", "name", "zzz"}));
    // Above the signed 64-bit range an integer selects nothing.
    EXPECT_EQ(fields(R"({"name": 18446744073709551615})"), all);
    // Names are taken as written: "Name" is not matched to the declared "name", and it sorts
    // before "_id" in byte order.
    EXPECT_EQ(fields(R"({"Name": 1, "_id": 1})"), (std::vector<std::string>{"Name", "_id"}));
}

// The pattern gives 0 where a field is null or missing and 1 elsewhere, so summing it counts the
// rows that have a value. The answer is the field's name without its "$".
TEST(DialectSelectCountPattern, Shapes) {
    auto pattern = [](const char* text) { return sel::count_field_pattern(Json::parse(text)); };
    EXPECT_EQ(pattern(R"({"$cond": [{"$eq": [{"$ifNull": ["$name", null]}, null]}, 0, 1]})"),
              "name");
    // Extra items in $ifNull and $eq are tolerated. A bare "$" matches with an empty name, which
    // is a different answer from no match.
    EXPECT_EQ(pattern(R"({"$cond": [{"$eq": [{"$ifNull": ["$", 7, 8]}, null, 3]}, 0, 1]})"), "");
    // $ifNull may also lack its fallback, and a second key beside $cond does not spoil the match.
    EXPECT_EQ(pattern(R"({"$cond": [{"$eq": [{"$ifNull": ["$a"]}, null]}, 0, 1], "x": 1})"), "a");
    // These near misses must not match: 0.0 or 1.0 in place of the integers, a fourth item in
    // $cond, a name without "$", an empty $ifNull, and an $eq whose second item is absent or not
    // null.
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
    // A declared scalar field's column carries the kind its type word gives.
    EXPECT_EQ(resolve("age"),
              std::optional<ColumnRef>(ColumnRef::Plain{"age", dialect::ScalarKind::Number}));
    EXPECT_EQ(resolve("name"),
              std::optional<ColumnRef>(ColumnRef::Plain{"name", dialect::ScalarKind::Text}));
    // The table holds no column for an undeclared name, nor keys below a scalar column.
    EXPECT_EQ(resolve("undeclared"),
              std::optional<ColumnRef>(
                  ColumnRef::Plain{"undeclared", dialect::ScalarKind::Any, true}));
    // The dot is not split here, since name is a string column: the whole dotted text stays one
    // plain name.
    EXPECT_EQ(resolve("name.first"),
              std::optional<ColumnRef>(
                  ColumnRef::Plain{"name.first", dialect::ScalarKind::Any, true}));
    // An undeclared `_id` holds the text ids the planner's hosts give.
    EXPECT_EQ(resolve("_id"),
              std::optional<ColumnRef>(ColumnRef::Plain{"_id", dialect::ScalarKind::Text}));
    EXPECT_EQ(resolve("profile"),
              std::optional<ColumnRef>(ColumnRef::JsonColumn{"profile", false}));
    // Below an object column the dot does split: the part before it is the column and the rest
    // becomes the path inside the JSON.
    EXPECT_EQ(resolve("profile.city"),
              std::optional<ColumnRef>(ColumnRef::JsonPath{"profile", {"city"}}));
}

TEST(DialectTableSchema, StampedTablesReadTheRegistrysTableForm) {
    Registry r;
    // Post's read rule names the creator; Tag's rules do not, until a policy grants it ownerOnly.
    for (const char* text :
         {R"({"name": "Post", "fields": {"title": "string"}, "read": ["creator"]})",
          R"({"name": "Tag", "fields": {"label": "string"}})"}) {
        auto ok = r.register_schema(Json::parse(text));
        ASSERT_TRUE(ok) << ok.error();
    }
    // statement_schema fills this when the command names a namespace, and the pointer it returns
    // then points in here. The variable must therefore outlive each use of that pointer.
    std::optional<schema::Schema> copy;
    auto statement = [&](const char* collection, std::optional<std::string> ns = std::nullopt) {
        auto located =
            dialect::statement_schema(dialect::Backend::Sqlite, r, "default", ns, collection, copy);
        EXPECT_TRUE(located) << located.error();
        return located ? *located : nullptr;
    };
    auto related = [&](const char* model) {
        auto target = dialect::related_schema(r, model);
        EXPECT_TRUE(target) << target.error();
        return target ? *target : nullptr;
    };
    // Without this guard the next checks could pass by comparing two null pointers. They compare
    // addresses, so they ask for the registry's own object and not for an equal one.
    ASSERT_NE(r.table_form("Post"), nullptr);
    EXPECT_EQ(statement("Post"), r.table_form("Post"));
    EXPECT_EQ(related("Post"), r.table_form("Post"));
    // The archive twin's table holds its model's stamp.
    EXPECT_EQ(related("PostDeleted"), r.table_form("PostDeleted"));
    // With no rule or grant that needs the creator, the statement reads the schema exactly as
    // registered.
    EXPECT_EQ(statement("Tag"), *r.get("Tag"));
    EXPECT_EQ(related("Tag"), *r.get("Tag"));
    EXPECT_FALSE(copy);

    // Whether a table holds the stamp follows the policy in force at each statement.
    ASSERT_TRUE(r.set_rbac(Json::parse(
        R"({"grants": [{"role": "a", "model": "Tag", "actions": ["read"], "ownerOnly": true}]})")));
    EXPECT_EQ(statement("Tag"), r.table_form("Tag"));
    EXPECT_EQ(related("TagDeleted"), r.table_form("TagDeleted"));
    // Clearing the policy must take effect at once, so the same lookup goes back to the registered
    // schema and no earlier answer is kept.
    ASSERT_TRUE(r.set_rbac(std::nullopt));
    EXPECT_EQ(statement("Tag"), *r.get("Tag"));
    EXPECT_FALSE(copy);

    // A namespace of the command's own takes a copy, which declares the stamp as well.
    const schema::Schema* tenant = statement("Post", "t1");
    ASSERT_TRUE(copy);
    EXPECT_EQ(tenant, &*copy);
    EXPECT_EQ(copy->ns, std::optional<std::string>("t1"));
    EXPECT_EQ(copy->field("createdBy")->type, "string");
    // The stamp is declared on the copy alone. The registered schema, which other statements
    // share, must stay unchanged.
    EXPECT_EQ((*r.get("Post"))->field("createdBy"), nullptr);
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
    // The list starts with an entry so that a translator which cleared or replaced it would be
    // caught: new warnings must be appended after the old ones.
    std::vector<std::string> warnings{"earlier"};
    auto out =
        sel::find::translate_find(Backend::Postgres, **r.get("User"),
                                  Json::parse(R"({"name": {"$options": "i"}})"), nullptr, warnings);
    ASSERT_TRUE(out) << out.error();
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0], "earlier");
    // $options without $regex adds a warning and no condition, so the text ends at the table with
    // no WHERE.
    EXPECT_EQ((*out)[0].text,
              "SELECT t.\"_id\", t.\"age\", t.\"name\", t.\"profile\", t.__present AS __present "
              "FROM \"User\" t");
}

TEST(DialectSelectFind, FindOneReadsOneRowAndCountRestoresAsTheCount) {
    const Registry r = users();
    std::vector<std::string> warnings;
    std::vector<Json> unsupported;
    auto cmd = [](const char* kind) {
        // The doubled braces make the filter the object {"age": 3}. With a single pair Json would
        // build the array ["age", 3].
        return Json{{"kind", kind}, {"collection", "User"}, {"filter", {{"age", 3}}}};
    };
    auto one = sel::translate_select(Backend::Postgres, cmd("findOne"), r, warnings, unsupported);
    auto many = sel::translate_select(Backend::Postgres, cmd("find"), r, warnings, unsupported);
    ASSERT_TRUE(one && many);
    // The one-row limit is literal text and not a bound value, which is why both commands must
    // have equal params.
    EXPECT_EQ(one->front().text, many->front().text + " LIMIT 1");
    EXPECT_EQ(one->front().params, many->front().params);

    auto count =
        sel::translate_select(Backend::MySql, cmd("countDocuments"), r, warnings, unsupported);
    ASSERT_TRUE(count) << count.error();
    EXPECT_EQ(count->front().text, "SELECT COUNT(*) AS `count` FROM `User` t WHERE t.`age` = ?");
    const auto& shape = *count->front().row_shape;
    // A count is a single number and not a document, so its row has no __present column to read,
    // unlike the rows of a find.
    EXPECT_FALSE(shape.present);
    ASSERT_EQ(shape.columns.size(), 1u);
    EXPECT_EQ(shape.columns[0].alias, "count");
    EXPECT_EQ(shape.columns[0].path, (std::vector<std::string>{"count"}));
    EXPECT_TRUE(shape.columns[0].always);
}

TEST(DialectSelectAlias, ShortAndUniqueAndStable) {
    sel::AliasSet a;
    // A reserved name counts as used before any take, so asking for it later must give a different
    // alias.
    a.reserve("__present");
    EXPECT_EQ(a.take("name"), "name");
    const std::string again = a.take("name");
    EXPECT_NE(again, "name");
    EXPECT_NE(a.take("__present"), "__present");
    const std::string long_name(100, 'x');
    const std::string cut = a.take(long_name);
    EXPECT_EQ(cut.size(), sel::kMaxAlias);
    EXPECT_TRUE(cut.starts_with(std::string(54, 'x') + "_"));
    EXPECT_NE(a.take(long_name), cut);  // the same wanted text twice: two aliases

    // The hash depends on the wanted text alone: another statement gets the same aliases.
    sel::AliasSet b;
    // This set skips some of the names the first one took and still gets the same aliases, so they
    // do not depend on what else was asked for.
    b.reserve("__present");
    b.take("name");
    EXPECT_EQ(b.take("name"), again);
    EXPECT_EQ(b.take(long_name), cut);

    // A cut never ends inside a character: "é" is two bytes.
    std::string accents;
    for (int i = 0; i < 40; ++i) accents += "é";
    const std::string short_accents = sel::AliasSet().take(accents);
    EXPECT_LE(short_accents.size(), sel::kMaxAlias);
    // Forty of them make 80 bytes, and the 54 bytes kept are exactly 27 whole characters, followed
    // by the underscore.
    EXPECT_TRUE(short_accents.starts_with(std::string(accents, 0, 54)));
    EXPECT_EQ(short_accents[54], '_');
}

// MariaDB drops an alias's leading blanks, so no alias keeps them; two names that differ only
// there still get two aliases.
TEST(DialectSelectAlias, NeverLedByABlank) {
    sel::AliasSet a;
    a.reserve("sp_j");
    const std::string spaced = a.take(" sp_j");
    const std::string tabbed = a.take("\tsp_j");
    for (const std::string& alias : {spaced, tabbed}) {
        EXPECT_TRUE(alias.starts_with("sp_j_")) << alias;
        // "sp_j_" takes five bytes and the hash the other eight. The hash covers the wanted text
        // with its blank, so the two aliases differ although their visible part is the same.
        EXPECT_EQ(alias.size(), 13u) << alias;
    }
    EXPECT_NE(spaced, tabbed);
    EXPECT_EQ(sel::AliasSet().take("   ").size(), 9u);  // "_" and the hash alone
}

TEST(DialectSelectValues, SortDirectionsAndPageCounts) {
    for (const char* text : {"1", "1.0"}) {
        EXPECT_EQ(sel::sort_descending("k", Json::parse(text)), false);
    }
    for (const char* text : {"-1", "-1.0"}) {
        EXPECT_EQ(sel::sort_descending("k", Json::parse(text)), true);
    }
    // Only the numbers 1 and -1 are directions. true is refused rather than read as 1, and the
    // error shows the value as compact JSON.
    for (const char* text : {"0", "2", "-2", "0.5", "true", "null", "\"asc\"", "[1]", "{}"}) {
        auto d = sel::sort_descending("k", Json::parse(text));
        ASSERT_FALSE(d) << text;
        EXPECT_EQ(d.error(), "$sort 字段 k 的方向 " + compact(Json::parse(text)) +
                                 " 非法（仅支持 1 / -1）：拒绝静默忽略排序");
    }
    EXPECT_EQ(sel::stage_count("$skip", Json::parse("3")), 3);
    EXPECT_EQ(sel::stage_count("$skip", Json::parse("3.0")), 3);
    // A float with no fraction is accepted as an integer, and the sign is kept: a negative count
    // is returned here, not refused.
    EXPECT_EQ(sel::stage_count("$skip", Json::parse("-2.0")), -2);
    EXPECT_EQ(sel::stage_count("$skip", Json::parse("-0.0")), 0);
    // 1e19 has no fraction but is above the signed 64-bit maximum of about 9.22e18, so it gets the
    // same refusal as 3.5. The stage name passed in leads the message.
    for (const char* text : {"3.5", "1e19", "18446744073709551615", "\"3\"", "true", "null"}) {
        auto n = sel::stage_count("$limit", Json::parse(text));
        ASSERT_FALSE(n) << text;
        EXPECT_EQ(n.error(), "$limit 必须是整数，收到 " + compact(Json::parse(text)));
    }
}

// Filter documents translated into SQL conditions: operator texts, placeholder numbering, the
// presence test, JSON columns, warnings and refusals.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "dialect/column.hpp"
#include "dialect/filter/filter.hpp"
#include "schema/definition.hpp"
#include "types.hpp"

using quillet::compact;
using quillet::Json;
using quillet::Result;
using quillet::dialect::Backend;
using quillet::dialect::ColumnRef;
using quillet::dialect::filter::Ctx;
using quillet::dialect::filter::RelPredResolver;
using quillet::dialect::filter::Warnings;
using quillet::dialect::filter::WhereClause;
using quillet::schema::definition::FieldDef;
using quillet::schema::definition::Schema;
namespace dialect = quillet::dialect;
namespace filter = quillet::dialect::filter;

namespace {

const Backend kMy = Backend::MySql;
const Backend kPg = Backend::Postgres;
const Backend kLite = Backend::Sqlite;

Json filter_json(const char* text) { return Json::parse(text); }

// tags: array, meta: object, name: string, flag: boolean.
const Schema& sample() {
    // Built on the first call and kept for the whole run, so the resolvers can read it through a
    // reference without owning a copy.
    static const Schema s = [] {
        Schema s;
        s.name = "Doc";
        s.collection = "docs";
        // Only the first element spells out std::pair: it fixes the element type of the braced
        // list, and the entries after it are converted to that type.
        for (auto [n, t] : {std::pair{"tags", "array"},
                            {"meta", "object"},
                            {"name", "string"},
                            {"flag", "boolean"}}) {
            FieldDef f;
            f.type = t;
            s.fields.emplace(n, f);
        }
        return s;
    }();
    return s;
}

// This resolver has an answer for every key, since undeclared names become plain columns. Tests
// that use it therefore never reach the refusal for an unresolved field; that needs a resolver
// returning nullopt.
filter::ColumnResolver schema_cols() {
    return [](std::string_view k) { return std::optional(dialect::field_column_ref(sample(), k)); };
}

// Holds the counter next to the clause, so that a test can compare the number of placeholders
// handed out with the parameters collected.
struct FilterRun {
    Result<WhereClause> clause;
    std::size_t counter = 0;
};

// A null warnings list is a mode of its own: what would be a warning becomes an error that ends
// the translation. A null resolver means no key is offered as a relation predicate. Start is the
// number of placeholders already in use, so 3 makes the first new one $4.
FilterRun run(Backend b, const Json& f, Warnings* w = nullptr, std::string alias = "t",
              std::size_t start = 0, RelPredResolver* rp = nullptr) {
    FilterRun o;
    // The counter has to be set before the context is built on it, because the translation
    // advances this very field while it runs.
    o.counter = start;
    Ctx ctx{alias, schema_cols(), o.counter, rp, w, b};
    o.clause = ctx.root(f);
    return o;
}

// A refused filter is reported here with its text and message, and the placeholder clause
// "<error>" is returned. The caller can go on without reading an empty result, and its own
// comparison fails too.
WhereClause ok(Backend b, const char* f, Warnings* w = nullptr, std::string alias = "t") {
    auto o = run(b, filter_json(f), w, std::move(alias));
    EXPECT_TRUE(o.clause.has_value()) << f << ": " << (o.clause ? "" : o.clause.error());
    return o.clause ? *o.clause : WhereClause{"<error>", {}};
}

// Passes a warnings list of its own and drops it, so that a filter which only warns is still
// translated. Tests that care about the warnings call ok() or run() with their own list.
std::string sql(Backend b, const char* f, std::string alias = "t") {
    Warnings w;
    return ok(b, f, &w, std::move(alias)).sql;
}

// The mirror image of ok(): success is the failure here, reported with the SQL that came out, and
// an empty string is returned in that case. Without a warnings list the returned text may be a
// warning turned into an error.
std::string err(Backend b, const Json& f, Warnings* w = nullptr) {
    auto o = run(b, f, w);
    EXPECT_FALSE(o.clause.has_value()) << compact(f) << " gave " << (o.clause ? o.clause->sql : "");
    return o.clause ? std::string() : o.clause.error();
}
// Without this overload a literal would convert to a JSON string instead of being parsed, and
// every such filter would be refused as a non-object.
std::string err(Backend b, const char* f, Warnings* w = nullptr) {
    return err(b, filter_json(f), w);
}

}  // namespace

// An element without a condition is neutral in "$and", but in "$or" it makes the whole list true,
// so the list disappears even though {"a": 1} stands beside it. Under "$nor" the same element
// turns the list into a constant false.
TEST(DialectFilter, EmptyFiltersGiveNoCondition) {
    for (const char* f : {"null", "{}", R"({"$and": [{}, null]})", R"({"$or": [{"a": 1}, {}]})",
                          R"({"$or": [{}], "$and": [{}]})"})
        EXPECT_EQ(ok(kPg, f), WhereClause{}) << f;
    // An element without condition matches everything: inside "$nor" nothing escapes it.
    EXPECT_EQ(sql(kPg, R"({"$nor": [{"a": 1}, {}]})"), "FALSE");
    // Only the "$or" list vanishes; the condition on b next to it must survive.
    EXPECT_EQ(sql(kLite, R"({"b": 2, "$or": [{}, {"a": 1}]})"), "t.\"b\" = ?");
    // A list dropped as a constant takes its members' placeholders with it: what follows is
    // numbered as if it had never been read.
    for (const char* f : {R"({"b": 2, "$or": [{}, {"a": 1}]})", R"({"b": 2, "$nor": [{"a": 1}, {}]})"}) {
        // One placeholder counts as used, so b has to become $2. Had the dropped list kept the
        // number taken for a, b would be $3 and the counter would be one ahead of the parameters.
        auto o = run(kPg, filter_json(f), nullptr, "t", 1);
        ASSERT_TRUE(o.clause) << f;
        EXPECT_EQ(o.counter, 1 + o.clause->params.size()) << f;
        EXPECT_EQ(o.clause->sql.find("$3"), std::string::npos) << f << ": " << o.clause->sql;
    }
}

// Empty lists and empty condition objects are errors and not "no condition", since treating them
// as absent would widen the result to rows the caller meant to exclude. The same check has to work
// below another list, as in "$or" around an empty "$and".
TEST(DialectFilter, DegenerateConditionsAreRefused) {
    struct Case {
        const char* filter;
        const char* message;
    };
    const Case cases[] = {
        {R"({"$and": []})", "$and 需要非空数组"},
        {R"({"$or": []})", "$or 需要非空数组"},
        {R"({"$nor": []})", "$nor 需要非空数组"},
        {R"({"$or": [{"$and": []}]})", "$and 需要非空数组"},
        {R"({"a": {}})",
         "字段 a 的条件是空对象 {}（MongoDB 中它只匹配值为空文档的字段）：拒绝静默按「无条件」处理"},
        {R"({"meta.x": {}})", "字段 meta.x 的条件是空对象 {}（MongoDB "
                              "中它只匹配值为空文档的字段）：拒绝静默按「无条件」处理"},
        {R"({"a": {"$not": {}}})", "$not 需要非空条件（字段 t.\"a\"），拒绝静默丢弃该条件"},
        // The document store refuses any operand but a condition: no answer to translate.
        {R"({"a": {"$not": 3}})", "$not 的操作数必须是条件对象（如 {\"$gt\": 1} 或 {\"$regex\": "
                                  "\"…\"}），收到数字：MongoDB 拒绝执行该条件，拒绝按其他含义处理"},
    };
    // A list is passed on purpose: these are refusals in their own right, not warnings that became
    // errors because there was nowhere to put them.
    Warnings w;
    for (const auto& c : cases) EXPECT_EQ(err(kPg, c.filter, &w), c.message) << c.filter;
}

// The key paired with true becomes the backend's false constant and takes no placeholder. It is
// joined to the other conditions by AND rather than replacing them, so the parameters still match
// the text.
TEST(DialectFilter, ImpossibleMarkerIsAFalseCondition) {
    EXPECT_EQ(ok(kPg, R"({"__rbac_impossible__": true})"), (WhereClause{"FALSE", {}}));
    EXPECT_EQ(sql(kMy, R"({"__rbac_impossible__": true, "a": 1})"), "(0 AND t.`a` = ?)");
    // Only the marker's own value: any other is an ordinary field condition.
    EXPECT_EQ(sql(kLite, R"({"__rbac_impossible__": 1})"), "t.\"__rbac_impossible__\" = ?");
}

// Placeholders are numbered in the order the conditions are written out, which is also the order
// of the parameters. In {"b": 2, "$or": [{"a": 1}]} the list is written first, so a takes $1 and b
// takes $2. A list left with one member loses its parentheses.
TEST(DialectFilter, LogicalGroupsComeFirstAndNumberLeftToRight) {
    EXPECT_EQ(ok(kPg, R"({"$or": [{"a": 1}, {"b": 2}]})"),
              (WhereClause{"(t.\"a\" = $1 OR t.\"b\" = $2)", {1, 2}}));
    EXPECT_EQ(ok(kPg, R"({"b": 2, "$or": [{"a": 1}]})"),
              (WhereClause{"(t.\"a\" = $1 AND t.\"b\" = $2)", {1, 2}}));
    // The order of the groups is fixed and does not follow the document: "$and" gives $1, "$or"
    // $2, "$nor" $3, and the plain field c comes last with $4. Sorting the keys by name would have
    // put "$nor" before "$or".
    EXPECT_EQ(sql(kPg, R"({"c": 3, "$nor": [{"n": 1}], "$or": [{"o": 1}], "$and": [{"a": 1}]})"),
              "(t.\"a\" = $1 AND t.\"o\" = $2 AND (t.\"n\" = $3) IS NOT TRUE AND t.\"c\" = $4)");
    EXPECT_EQ(sql(kMy, R"({"x": 1, "y": "s", "z": true})"),
              "(t.`x` = ? AND t.`y` = ? AND t.`z` = ?)");
    // A document whose field is missing or null matches none of the elements: it is kept.
    EXPECT_EQ(sql(kLite, R"({"$nor": [{"a": 1}]})"), "NOT COALESCE((t.\"a\" = ?), 0)");
    // The members are first joined with OR, then the whole group is negated once. The doubled
    // parentheses come from the group's own pair inside the pair that the negation adds.
    EXPECT_EQ(sql(kLite, R"({"$nor": [{"a": 1}, {"b": 2}]})"),
              "NOT COALESCE(((t.\"a\" = ? OR t.\"b\" = ?)), 0)");
    EXPECT_EQ(sql(kLite, R"({"$nor": [{}]})"), "0");
    EXPECT_EQ(sql(kPg, R"({"$nor": [{}]})"), "FALSE");
    EXPECT_EQ(sql(kPg, R"({"$or": [{"a": 1}, {"$or": [{"b": 2}, {"c": 3}]}, {"d": 4}]})"),
              "(t.\"a\" = $1 OR (t.\"b\" = $2 OR t.\"c\" = $3) OR t.\"d\" = $4)");
}

// A clause is often only a part of a longer statement, so numbering must go on from what the
// caller has already used. From 3, the two list members take $4 and $5 and the bound on b takes
// $6, leaving the counter at 6.
TEST(DialectFilter, CounterContinuesFromTheCallersStart) {
    Warnings w;
    auto o = run(kPg, filter_json(R"({"a": {"$in": [1, 2]}, "b": {"$gt": 1.5}})"), &w, "t", 3);
    ASSERT_TRUE(o.clause) << o.clause.error();
    EXPECT_EQ(o.clause->sql, "(t.\"a\" IN ($4, $5) AND t.\"b\" > CAST($6 AS double precision))");
    EXPECT_EQ(o.counter, 6u);
    // "?" backends still advance the counter, so a later PostgreSQL-style clause would agree.
    auto m = run(kMy, filter_json(R"({"a": {"$in": [1, 2]}, "b": 1})"), &w, "t", 0);
    // Two list members and one equality make three, although the text shows only question marks.
    EXPECT_EQ(m.counter, 3u);
}

// Null needs its own tests, because SQL equality with NULL is never true. So {"$in": [1, null]} is
// split into an IN list and IS NULL, "$gte" null keeps only its equality half, and "$lt" null is
// constantly false. An empty "$in" matches nothing and an empty "$nin" everything.
TEST(DialectFilter, OperatorTexts) {
    struct Case {
        Backend b;
        const char* filter;
        const char* sql;
        const char* params;
    };
    // The __present column holds the keys of a document between commas, such as ",_id,a,", so a
    // search for ",a," cannot hit a longer name. Keys with a LIKE wildcard, an exclamation mark or
    // a backslash bring in ESCAPE '!': p%q! is searched as p!%q!!. Other keys go without the
    // clause. On PostgreSQL a fractional number is cast to double precision, while 2 is bound
    // plain.
    const Case cases[] = {
        // null and missing are one thing to every operator.
        {kPg, R"({"a": null})", "t.\"a\" IS NULL", "[]"},
        {kPg, R"({"a": {"$eq": null}})", "t.\"a\" IS NULL", "[]"},
        {kPg, R"({"a": {"$ne": null}})", "t.\"a\" IS NOT NULL", "[]"},
        {kMy, R"({"a": {"$ne": 5}})", "(t.`a` = ?) IS NOT TRUE", "[5]"},
        {kPg, R"({"a": {"$gte": null}})", "t.\"a\" IS NULL", "[]"},
        {kPg, R"({"a": {"$lt": null}})", "FALSE", "[]"},
        {kPg, R"({"a": {"$in": [1, null]}})", "(t.\"a\" IN ($1) OR t.\"a\" IS NULL)", "[1]"},
        {kLite, R"({"a": {"$in": [null]}})", "t.\"a\" IS NULL", "[]"},
        {kLite, R"({"a": {"$nin": [null, 2]}})",
         "NOT COALESCE(((t.\"a\" IN (?) OR t.\"a\" IS NULL)), 0)", "[2]"},
        {kPg, R"({"a": {"$gt": 1.5}})", "t.\"a\" > CAST($1 AS double precision)", "[1.5]"},
        {kPg, R"({"a": {"$gt": 2}})", "t.\"a\" > $1", "[2]"},
        {kPg, R"({"a": 2.5})", "t.\"a\" = CAST($1 AS double precision)", "[2.5]"},
        {kMy, R"({"a": 2.5})", "t.`a` = ?", "[2.5]"},
        {kPg, R"({"a": {"$gte": 1, "$lt": 9, "$lte": "z"}})",
         "(t.\"a\" >= $1 AND t.\"a\" < $2 AND t.\"a\" <= $3)", "[1, 9, \"z\"]"},
        {kPg, R"({"a": {"$in": [1, 2.5, "x"]}})",
         "t.\"a\" IN ($1, CAST($2 AS double precision), $3)", "[1, 2.5, \"x\"]"},
        {kLite, R"({"a": {"$nin": [1]}})", "NOT COALESCE((t.\"a\" IN (?)), 0)", "[1]"},
        {kMy, R"({"a": {"$in": []}})", "0", "[]"},
        {kLite, R"({"a": {"$in": []}})", "0", "[]"},
        {kPg, R"({"a": {"$in": []}})", "FALSE", "[]"},
        {kMy, R"({"a": {"$nin": []}})", "1", "[]"},
        {kPg, R"({"a": {"$nin": []}})", "TRUE", "[]"},
        // A value in the column counts as present even where the present list lacks the key.
        {kPg, R"({"a": {"$exists": true}})",
         "(t.\"a\" IS NOT NULL OR COALESCE(t.__present, ',') LIKE '%,a,%')", "[]"},
        {kPg, R"({"a": {"$exists": false}})",
         "(t.\"a\" IS NULL AND NOT (COALESCE(t.__present, ',') LIKE '%,a,%'))", "[]"},
        // $exists reads its value by truthiness.
        {kPg, R"({"a": {"$exists": 0}})",
         "(t.\"a\" IS NULL AND NOT (COALESCE(t.__present, ',') LIKE '%,a,%'))", "[]"},
        {kPg, R"({"a": {"$exists": null}})",
         "(t.\"a\" IS NULL AND NOT (COALESCE(t.__present, ',') LIKE '%,a,%'))", "[]"},
        {kPg, R"({"a": {"$exists": 0.0}})",
         "(t.\"a\" IS NULL AND NOT (COALESCE(t.__present, ',') LIKE '%,a,%'))", "[]"},
        {kPg, R"({"a": {"$exists": 2}})",
         "(t.\"a\" IS NOT NULL OR COALESCE(t.__present, ',') LIKE '%,a,%')", "[]"},
        {kPg, R"({"a": {"$exists": "no"}})",
         "(t.\"a\" IS NOT NULL OR COALESCE(t.__present, ',') LIKE '%,a,%')", "[]"},
        {kPg, R"({"a": {"$not": {"$gt": 1, "$lt": 5}}})",
         "((t.\"a\" > $1 AND t.\"a\" < $2)) IS NOT TRUE", "[1, 5]"},
        // A plain column holds scalars alone: an array or a document equals none of its rows.
        {kPg, R"({"a": {"$eq": [1, 2]}})", "FALSE", "[]"},
        {kPg, R"({"a": {"b": 1}})", "FALSE", "[]"},
        {kPg, R"({"a.b": 1})", "t.\"a.b\" = $1", "[1]"},
        {kPg, R"({"": 1})", "t.\"\" = $1", "[1]"},
        // Quotes in a key never leave the identifier or the literal they belong to.
        {kPg, R"({"it's": {"$exists": true}})",
         "(t.\"it's\" IS NOT NULL OR COALESCE(t.__present, ',') LIKE '%,it''s,%')", "[]"},
        {kMy, R"({"a\\'b": {"$exists": true}})",
         "(t.`a\\'b` IS NOT NULL OR COALESCE(t.__present, ',') LIKE '%,a\\\\''b,%' ESCAPE '!')",
         "[]"},
        // LIKE wildcards, the escape and MySQL's default escape in a key match only themselves.
        {kPg, R"({"a_b": {"$exists": true}})",
         "(t.\"a_b\" IS NOT NULL OR COALESCE(t.__present, ',') LIKE '%,a!_b,%' ESCAPE '!')", "[]"},
        {kLite, R"({"_id": {"$exists": true}})",
         "(t.\"_id\" IS NOT NULL OR COALESCE(t.__present, ',') LIKE '%,!_id,%' ESCAPE '!')", "[]"},
        {kMy, R"({"p%q!": {"$exists": false}})",
         "(t.`p%q!` IS NULL AND NOT (COALESCE(t.__present, ',') LIKE '%,p!%q!!,%' ESCAPE '!'))",
         "[]"},
        {kPg, R"({"a\\b": {"$exists": true}})",
         "(t.\"a\\b\" IS NOT NULL OR COALESCE(t.__present, ',') LIKE '%,a\\b,%' ESCAPE '!')", "[]"},
        {kPg, R"({"x\"y": 1})", "t.\"x\"\"y\" = $1", "[1]"},
    };
    // Text and parameters are checked together, since a constant such as FALSE must also leave
    // nothing bound. The parameters are compared as JSON, so their order and kind count as well.
    for (const auto& c : cases) {
        const WhereClause w = ok(c.b, c.filter);
        EXPECT_EQ(w.sql, c.sql) << c.filter;
        EXPECT_EQ(Json(w.params), filter_json(c.params)) << c.filter;
    }
}

// Without an alias there is no row name to reach __present through, so "$exists" falls back to a
// plain null test. Column names are then written as the resolver gave them, without quoting.
TEST(DialectFilter, NoAliasWritesBareColumnsAndNullTests) {
    EXPECT_EQ(sql(kPg, R"({"a": null})", ""), "a IS NULL");
    EXPECT_EQ(sql(kPg, R"({"a": {"$exists": true}})", ""), "a IS NOT NULL");
    EXPECT_EQ(sql(kMy, R"({"a": {"$exists": false}, "b": 1})", ""), "(a IS NULL AND b = ?)");
    // A resolver may hand out a ready expression; without an alias it is used as it is.
    std::size_t n = 0;
    // The context is built directly, because run() always uses the sample schema. This resolver
    // knows the single key "total" and returns nullopt for others, which is what makes the refusal
    // further down reachable.
    Ctx having{"",
               [](std::string_view k) -> std::optional<ColumnRef> {
                   if (k == "total") return ColumnRef::Plain{"SUM(t.\"x\")"};
                   return std::nullopt;
               },
               n,
               nullptr,
               nullptr,
               kPg};
    auto r = having.root(filter_json(R"({"total": {"$gt": 3}})"));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->sql, "SUM(t.\"x\") > $1");
    // A key the resolver does not know ends in an error. Leaving its condition out would return
    // rows that the filter was meant to remove.
    EXPECT_EQ(having.root(filter_json(R"({"other": 1})")).error(),
              "SQL 后端无法翻译字段 \"other\" 的过滤条件（复杂 JSON "
              "或未声明字段）：拒绝静默丢弃后返回全表");
}

// The flags are written in one fixed order whatever order they are given in, so "mi" becomes (?im)
// and "xsi" becomes (?is). Without flags, MySQL and SQLite get the pattern as it stands.
TEST(DialectFilter, RegexOptionsTravelInsideThePattern) {
    // Every engine reads a leading "(?flags)" group: the SQL keeps one form per backend.
    EXPECT_EQ(ok(kMy, R"({"a": {"$regex": "^x", "$options": "mi"}})"),
              (WhereClause{"t.`a` REGEXP ?", {"(?im)^x"}}));
    // Under x the blanks and comments never reach an engine that is not PCRE: x is spent.
    EXPECT_EQ(ok(kLite, R"({"a": {"$regex": "^x", "$options": "xsi"}})"),
              (WhereClause{"t.\"a\" REGEXP ?", {"(?is)^x"}}));
    EXPECT_EQ(sql(kMy, R"({"a": {"$regex": "x"}})"), "t.`a` REGEXP ?");
    EXPECT_EQ(ok(kLite, R"({"a": {"$regex": "x"}})").params, std::vector<Json>{"x"});
    // PostgreSQL keeps its default newline handling ("w" with m, where ^ and $ see line ends):
    // "." stops at a line end unless s is given, "$" also matches before a final line end
    // unless m is, while "[^a]" matches a line end in every mode; with m, "^" does not match
    // after a final line end.
    const std::pair<const char*, const char*> pg[] = {
        {"", "^x[^\\n][^a](?=\\n?$)"},
        {"i", "(?i)^x[^\\n][^a](?=\\n?$)"},
        {"m", "(?w)(?:\\A|^(?!\\Z))x[^\\n][^a]$"},
        {"s", "^x.[^a](?=\\n?$)"},
        {"ms", "(?w)(?:\\A|^(?!\\Z))x.[^a]$"},
        {"xi", "(?i)^x[^\\n][^a](?=\\n?$)"},
    };
    // One source pattern goes through each combination of flags. Its dot, its negated class and
    // its two anchors are the four places where the newline rules differ. The rows for "i" and
    // "xi" agree because this pattern has no blanks or comments for x to remove.
    for (const auto& [options, pattern] : pg) {
        Json f = {{"a", {{"$regex", "^x.[^a]$"}, {"$options", options}}}};
        auto o = run(kPg, f);
        ASSERT_TRUE(o.clause) << options;
        EXPECT_EQ(*o.clause, (WhereClause{"t.\"a\" ~ $1", {pattern}})) << options;
    }
    // Flags the pattern states itself are merged with $options rather than repeated.
    EXPECT_EQ(ok(kLite, R"({"a": {"$regex": "(?i)x", "$options": "m"}})").params,
              std::vector<Json>{"(?im)x"});
    EXPECT_EQ(sql(kPg, R"({"a": {"$regex": "x", "$options": 5}})"), "t.\"a\" ~ $1");
    // Never cast, even where a float would be.
    EXPECT_EQ(sql(kPg, R"({"a": {"$regex": "x", "$gt": 1.5}})"),
              "(t.\"a\" > CAST($1 AS double precision) AND t.\"a\" ~ $2)");

    // The same filter is run with and without a list. With one, the stray "$options" gives an
    // empty clause and a warning; without one, the identical text comes back as the error.
    Warnings only;
    EXPECT_EQ(ok(kPg, R"({"a": {"$options": "i"}})", &only), WhereClause{});
    EXPECT_EQ(only,
              Warnings{"$options 出现在没有 $regex 的条件中（字段 t.\"a\"），该修饰符无法生效"});
    EXPECT_EQ(err(kPg, R"({"a": {"$options": "i"}})"),
              "$options 出现在没有 $regex 的条件中（字段 t.\"a\"），该修饰符无法生效");
    // Any other flag is refused, also when warnings are kept.
    Warnings w;
    // The message lists only the flags that cannot be used: i is accepted, so "iug" is reported as
    // "ug". A refusal must not leave a warning behind as well.
    EXPECT_EQ(err(kMy, R"({"a": {"$regex": "x", "$options": "iug"}})", &w),
              "$regex 的 $options 含后端 mysql 无法表达的 flags（ug）（字段 t.`a`），"
              "拒绝静默忽略该修饰符");
    EXPECT_TRUE(w.empty());
}

// A refusal yields a message and no clause at all, since a partly translated filter would select
// too many rows. In the last case the good condition on a is thrown away because b fails.
TEST(DialectFilter, RefusalsEndTheWholeTranslation) {
    struct Case {
        const char* filter;
        const char* message;
    };
    // The wording depends on where the fault lies. A list of the wrong type "needs an array",
    // while an empty one "needs a non-empty array". An unknown operator at the top level is named
    // alone, and one below a field is named together with its column. An embedded document at a
    // JSON path is refused, though on a plain column it is just false.
    const Case cases[] = {
        {"true", "filter 必须是对象或 null，收到 bool（拒绝静默按「无过滤」处理）"},
        {"3", "filter 必须是对象或 null，收到 number（拒绝静默按「无过滤」处理）"},
        {R"("x")", "filter 必须是对象或 null，收到 string（拒绝静默按「无过滤」处理）"},
        {"[]", "filter 必须是对象或 null，收到 array（拒绝静默按「无过滤」处理）"},
        {R"({"$or": [{"a": 1}, 5]})",
         "filter 必须是对象或 null，收到 number（拒绝静默按「无过滤」处理）"},
        {R"({"$and": {}})", "$and 需要数组"},
        {R"({"$or": 1})", "$or 需要数组"},
        {R"({"$nor": null})", "$nor 需要数组"},
        {R"({"$nor": []})", "$nor 需要非空数组"},
        {R"({"$where": "1"})",
         "不支持的过滤条件操作符: $where（SQL 侧无法安全翻译，拒绝静默丢弃）"},
        {R"({"a": {"$not": {"b": 1}}})",
         "不支持的过滤条件操作符: b（字段 t.\"a\"；SQL 侧无法安全翻译，拒绝静默丢弃）"},
        {R"({"a": {"$gt": 1, "b": 1}})",
         "不支持的过滤条件操作符: b（字段 t.\"a\"；SQL 侧无法安全翻译，拒绝静默丢弃）"},
        {R"({"meta.a": {"b": 1}})",
         "字段 \"meta.a\" 的条件是嵌入文档（不含操作符的对象）：对象字段路径上的文档在 SQL 侧"
         "无法按 MongoDB 的整值语义（键序敏感）比较，拒绝静默丢弃该条件"},
        {R"({"a": {"$elemMatch": {}}})",
         "不支持的过滤条件操作符: $elemMatch（字段 t.\"a\"；SQL 侧无法安全翻译，拒绝静默丢弃）"},
        {R"({"a": {"$in": 5}})", "$in/$nin 需要数组（字段 t.\"a\"），拒绝静默丢弃该条件"},
        {R"({"a": {"$nin": {}}})", "$in/$nin 需要数组（字段 t.\"a\"），拒绝静默丢弃该条件"},
        {R"({"a": {"$regex": 5}})", "$regex 需要字符串模式（字段 t.\"a\"），拒绝静默丢弃该条件"},
        {R"({"a": {"$not": {"$foo": 1}}})",
         "不支持的过滤条件操作符: $foo（字段 t.\"a\"；SQL 侧无法安全翻译，拒绝静默丢弃）"},
        // The first error wins and nothing is returned, even after good clauses.
        {R"({"$and": [{"a": 1}, {"b": {"$in": 1}}]})",
         "$in/$nin 需要数组（字段 t.\"b\"），拒绝静默丢弃该条件"},
    };
    Warnings w;
    for (const auto& c : cases) EXPECT_EQ(err(kPg, c.filter, &w), c.message) << c.filter;
}

TEST(DialectFilter, ArrayColumnConditions) {
    Warnings w;
    // The whole value (a scalar stored against the declared type) or one element, the value
    // bound once for each in text order.
    const WhereClause red = ok(kPg, R"({"tags": "red"})", &w);
    // The path '{}' addresses the value itself. The type test inside jsonb_array_elements hands it
    // NULL for anything but an array, which gives no rows, whereas a scalar would raise an error.
    // Each alternative binds its own copy of "red", as $1 for the whole value and $2 for an
    // element.
    EXPECT_EQ(red.sql,
              "((CASE WHEN jsonb_typeof(t.\"tags\" #> '{}') = 'string' THEN (t.\"tags\" #>> '{}') "
              "END COLLATE \"C\") = $1 OR EXISTS (SELECT 1 FROM jsonb_array_elements(CASE WHEN "
              "jsonb_typeof(t.\"tags\" #> '{}') = 'array' THEN (t.\"tags\" #> '{}') END) AS "
              "__e0(v) "
              "WHERE (CASE WHEN jsonb_typeof(__e0.v #> '{}') = 'string' THEN (__e0.v #>> '{}') END "
              "COLLATE \"C\") = $2))");
    EXPECT_EQ(Json(red.params), filter_json(R"(["red", "red"])"));
    // A document without the array keeps matching the negation.
    EXPECT_EQ(ok(kPg, R"({"tags": {"$ne": "red"}})", &w).sql, "(" + red.sql + ") IS NOT TRUE");
    // MySQL's JSON_CONTAINS also searches nested arrays: elements come from JSON_TABLE.
    const std::string my = sql(kMy, R"({"tags": 2})");
    EXPECT_NE(my.find("JSON_TABLE(CASE WHEN JSON_TYPE(JSON_EXTRACT(t.`tags`, '$')) = 'ARRAY'"),
              std::string::npos);
    EXPECT_EQ(my.find("JSON_CONTAINS"), std::string::npos);
    EXPECT_NE(sql(kLite, R"({"tags": true})").find("FROM json_each(CASE WHEN json_type(t.\"tags\", "
                                                  "'$') = 'array'"),
              std::string::npos);
    // An array value equals the whole array or an element that is one, bound as JSON text.
    EXPECT_EQ(Json(ok(kPg, R"({"tags": ["b", {"y": 1, "x": 2}]})", &w).params),
              Json::array({R"(["b",{"x":2,"y":1}])", R"(["b",{"x":2,"y":1}])"}));
    // The statement is long, so its head and its tail are checked separately. The length 71 is
    // that of the expected head and has to change together with that text.
    EXPECT_EQ(ok(kLite, R"({"tags": {"$eq": [], "$exists": false}})", &w).sql.substr(0, 71),
              "((CASE WHEN json_type(t.\"tags\", '$') = 'array' THEN json(json_extract(t");
    EXPECT_TRUE(ok(kLite, R"({"tags": {"$eq": [], "$exists": false}})", &w)
                    .sql.ends_with(" AND (t.\"tags\" IS NULL AND NOT (COALESCE(t.__present, ',') "
                                   "LIKE '%,tags,%')))"));
    // Presence of an array column is the ordinary top-level test: the truthy string "yes" asks for
    // it, and neither the array nor its elements are looked at.
    EXPECT_EQ(ok(kPg, R"({"tags": {"$exists": "yes"}})", &w).sql,
              "(t.\"tags\" IS NOT NULL OR COALESCE(t.__present, ',') LIKE '%,tags,%')");
    // Every operator applies: "$eq" and "$ne" together are both tested.
    EXPECT_EQ(Json(ok(kMy, R"({"tags": {"$eq": "a", "$ne": "b"}})", &w).params),
              filter_json(R"(["a", "a", "b", "b"])"));
    // "$in": scalars in IN lists, arrays compared whole, null as null equality.
    EXPECT_EQ(Json(ok(kPg, R"({"tags": {"$in": ["a", ["b"], null]}})", &w).params),
              filter_json(R"(["a", "[\"b\"]", "a", "[\"b\"]"])"));
    // Null also matches an array holding null.
    EXPECT_NE(sql(kPg, R"({"tags": null})").find("WHERE COALESCE(jsonb_typeof(__e0.v #> '{}'), "
                                                 "'null') = 'null'"),
              std::string::npos);
    // None of the array comparisons above may warn, unlike equality on a whole object, which does.
    EXPECT_TRUE(w.empty());
    const char* bad_value =
        "JSON 字段 \"tags\" 不支持该条件取值（U1/U2）：数组字段仅支持标量 / "
        "数组值、对象字段仅支持对象值；拒绝静默丢弃";
    // An object is no possible operand for an array column. Even the empty one gets this message
    // and not the one for an empty condition, because the column's own rules are applied first.
    EXPECT_EQ(err(kPg, R"({"tags": {"x": 1}})", &w), bad_value);
    EXPECT_EQ(err(kPg, R"({"tags": {}})", &w), bad_value);
    // Operators beside ordinary keys leave open whether a condition or a document to compare is
    // meant, so the mixture has a message of its own.
    EXPECT_EQ(err(kPg, R"({"tags": {"$eq": "a", "x": 1}})", &w),
              "JSON 字段 \"tags\" 的条件混用了操作符与普通键（语义歧义，拒绝翻译）");
    EXPECT_EQ(err(kPg, R"({"tags": {"$size": 1}})", &w),
              "不支持的过滤条件操作符: $size（字段 t.\"tags\"；SQL 侧无法安全翻译，拒绝静默丢弃）");
}

TEST(DialectFilter, ObjectColumnConditions) {
    const std::string warn_pg =
        "对象字段 \"meta\" 的整值等值（U2）存在跨后端语义差异：postgres "
        "的对象比较键序无关，而 MongoDB 字段顺序敏感 / SQLite 保留键序 —— "
        "可能命中更多行；不建议用于业务查询，建议改用对象点号路径（U3）";
    Warnings w;
    // The compared object is bound as one JSON text with its keys sorted: {"b": 1, "a": 2} is sent
    // as {"a":2,"b":1}, whatever order the filter used.
    EXPECT_EQ(ok(kPg, R"({"meta": {"b": 1, "a": 2}})", &w),
              (WhereClause{"t.\"meta\" = $1::jsonb", {R"({"a":2,"b":1})"}}));
    EXPECT_EQ(w, Warnings{warn_pg});
    EXPECT_EQ(ok(kMy, R"({"meta": {"$eq": {"a": 1}, "$exists": true}})", &w),
              (WhereClause{"(JSON_EXTRACT(t.`meta`, '$') = JSON_EXTRACT(?, '$') AND (t.`meta` IS "
                           "NOT NULL OR COALESCE(t.__present, ',') LIKE '%,meta,%'))",
                           {R"({"a":1})"}}));
    // The empty object is a real value to compare with here, so it is neither refused as an empty
    // condition nor dropped. The negation also keeps rows whose column is NULL.
    EXPECT_EQ(ok(kLite, R"({"meta": {"$ne": {}}})", &w).sql,
              "NOT COALESCE((json(t.\"meta\") = json(?)), 0)");
    // One warning for each of the three whole-object comparisons so far, one per backend; the
    // "$exists" that stood beside the second adds none.
    EXPECT_EQ(w.size(), 3u);
    // Without a list the warning becomes a refusal, with exactly the same text.
    EXPECT_EQ(err(kPg, R"({"meta": {"a": 1}})"), warn_pg);
    EXPECT_EQ(err(kPg, R"({"meta": 5})", &w),
              "JSON 字段 \"meta\" 不支持该条件取值（U1/U2）：数组字段仅支持标量 / "
              "数组值、对象字段仅支持对象值；拒绝静默丢弃");
    EXPECT_EQ(err(kPg, R"({"meta": {"$eq": [1]}})", &w),
              "JSON 字段 \"meta\" 不支持该条件取值（U1/U2）：数组字段仅支持标量 / "
              "数组值、对象字段仅支持对象值；拒绝静默丢弃");
    // A compared value whose text cannot be produced is refused, not altered.
    Json bad = Json::object();
    // The byte 0xff occurs in no valid UTF-8 text, so the value can be held in memory but cannot
    // be written out as JSON.
    bad["a"] = std::string("\xff");
    Json f = {{"meta", bad}};
    EXPECT_TRUE(err(kPg, f, &w).starts_with("JSON 值序列化失败："));
}

TEST(DialectFilter, PathsIntoJsonColumnsCompareByJsonType) {
    // The value at the path takes part only where it has the compared value's JSON type; so does
    // each element where it holds an array, and where an earlier step holds an array each object
    // among its elements is read at the rest of the path.
    const WhereClause one = ok(kPg, R"({"meta.a.b": 1})");
    // Two steps give four tests: the value at a.b, the elements of a.b, and, where a holds an
    // array, b of each of its objects and the elements of that b. The type test around each
    // numeric cast keeps text from reaching it. A nested element source is named __e1 so that it
    // does not hide the __e0 it reads from; sources side by side can share a name.
    EXPECT_EQ(one.sql,
              "(CASE WHEN jsonb_typeof(t.\"meta\" #> '{a,b}') = 'number' THEN (t.\"meta\" #>> "
              "'{a,b}')::numeric END = $1 OR EXISTS (SELECT 1 FROM jsonb_array_elements(CASE WHEN "
              "jsonb_typeof(t.\"meta\" #> '{a,b}') = 'array' THEN (t.\"meta\" #> '{a,b}') END) AS "
              "__e0(v) WHERE CASE WHEN jsonb_typeof(__e0.v #> '{}') = 'number' THEN (__e0.v #>> "
              "'{}')::numeric END = $2) OR EXISTS (SELECT 1 FROM jsonb_array_elements(CASE WHEN "
              "jsonb_typeof(t.\"meta\" #> '{a}') = 'array' THEN (t.\"meta\" #> '{a}') END) AS "
              "__e0(v) WHERE COALESCE(jsonb_typeof(__e0.v #> '{}'), '') = 'object' AND ((CASE WHEN "
              "jsonb_typeof(__e0.v #> '{b}') = 'number' THEN (__e0.v #>> '{b}')::numeric END = $3 "
              "OR EXISTS (SELECT 1 FROM jsonb_array_elements(CASE WHEN jsonb_typeof(__e0.v #> "
              "'{b}') = 'array' THEN (__e0.v #> '{b}') END) AS __e1(v) WHERE CASE WHEN "
              "jsonb_typeof(__e1.v #> '{}') = 'number' THEN (__e1.v #>> '{}')::numeric END = "
              "$4)))))");
    // One copy of the value is bound for each of the four tests, $1 to $4.
    EXPECT_EQ(Json(one.params), filter_json("[1, 1, 1, 1]"));
    // The value's own test, before the elements'.
    auto value_part = [](const std::string& sql, const std::string& value) {
        // Compares only the head of the statement. The expected text must be followed at once by
        // the search through elements, whose full form is already pinned by the long comparison
        // above.
        EXPECT_TRUE(sql.starts_with("(" + value + " OR EXISTS (SELECT 1 FROM ")) << sql;
    };
    // The "C" collation compares strings byte by byte, so "$gt" does not depend on the language
    // settings of the database.
    value_part(sql(kPg, R"({"meta.a": {"$gt": "m"}})"),
              "(CASE WHEN jsonb_typeof(t.\"meta\" #> '{a}') = 'string' THEN (t.\"meta\" #>> "
              "'{a}') END COLLATE \"C\") > $1");
    // The extracted boolean arrives as the text true or false. Comparing it with 'true' turns it
    // back into a truth value that can be matched with the bound one.
    value_part(sql(kMy, R"({"meta.a": true})"),
              "CASE WHEN JSON_TYPE(JSON_EXTRACT(t.`meta`, '$.a')) = 'BOOLEAN' THEN "
              "JSON_UNQUOTE(JSON_EXTRACT(t.`meta`, '$.a')) = 'true' END = ?");
    // The cast to BINARY makes MySQL compare bytes; under its usual collations "x" would equal "X"
    // as well.
    value_part(sql(kMy, R"({"meta.a": "x"})"),
              "CASE WHEN JSON_TYPE(JSON_EXTRACT(t.`meta`, '$.a')) = 'STRING' THEN "
              "CAST(JSON_UNQUOTE(JSON_EXTRACT(t.`meta`, '$.a')) AS BINARY) END = ?");
    // SQLite reports two types for JSON numbers, and both must be let through: with 'integer'
    // alone, a stored 2.5 would never satisfy the bound of 2.5.
    value_part(sql(kLite, R"({"meta.a": {"$lte": 2.5}})"),
              "CASE WHEN json_type(t.\"meta\", '$.a') IN ('integer', 'real') THEN "
              "json_extract(t.\"meta\", '$.a') END <= ?");
    // One IN list per JSON type; null matches a missing path or a JSON null.
    const WhereClause in = ok(kLite, R"({"meta.a": {"$in": [1, "x", 2, null]}})");
    // The list is sorted into types before it is written: 1 and 2 share the first IN list although
    // "x" stands between them. Null becomes a type test without a placeholder. That leaves 1, 2,
    // "x" as parameters, bound once for the value and once for the elements.
    value_part(in.sql,
               "(CASE WHEN json_type(t.\"meta\", '$.a') IN ('integer', 'real') THEN "
               "json_extract(t.\"meta\", '$.a') END IN (?, ?) OR CASE WHEN "
               "json_type(t.\"meta\", '$.a') = 'text' THEN json_extract(t.\"meta\", "
               "'$.a') END IN (?) OR COALESCE(json_type(t.\"meta\", '$.a'), 'null') = 'null')");
    EXPECT_EQ(Json(in.params), filter_json(R"([1, 2, "x", 1, 2, "x"])"));
    value_part(sql(kPg, R"({"meta.a": null})"),
              "COALESCE(jsonb_typeof(t.\"meta\" #> '{a}'), 'null') = 'null'");
    EXPECT_TRUE(sql(kMy, R"({"meta.a": {"$ne": null}})")
                    .starts_with("((COALESCE(JSON_TYPE(JSON_EXTRACT(t.`meta`, '$.a')), 'NULL') = "
                                 "'NULL' OR EXISTS ("));
    // Presence inside a JSON column is whether the path exists there; the present list only
    // names top-level keys and would never match.
    EXPECT_EQ(sql(kPg, R"({"meta.a": {"$exists": false}})"),
              "NOT ((t.\"meta\" #> '{a}') IS NOT NULL)");
    // A path of one step has no earlier step that could hold an array, so the presence test stays
    // a single expression without alternatives.
    EXPECT_EQ(sql(kMy, R"({"meta.it's": {"$exists": true}})"),
              "JSON_EXTRACT(t.`meta`, '$.\"it''s\"') IS NOT NULL");
    // Only a string can match a pattern. For any other type the CASE gives NULL, so a number is
    // never turned into text and matched.
    value_part(sql(kLite, R"({"meta.a": {"$regex": "^x"}})"),
              "CASE WHEN json_type(t.\"meta\", '$.a') = 'text' THEN json_extract(t.\"meta\", "
              "'$.a') END REGEXP ?");
    const char* whole =
        "对象字段路径 \"meta.a\" 只能与数字、字符串、布尔值或 null 比较（数组 / 对象取值在 SQL "
        "侧无法按 MongoDB 语义翻译），拒绝静默丢弃该条件";
    EXPECT_EQ(err(kPg, R"({"meta.a": {"$gt": [1]}})"), whole);
    // Each step may hold an array: the test doubles with each, and a deep path is refused.
    EXPECT_EQ(ok(kLite, R"({"meta.a.b.c.d.e.f": 1})").params.size(), 64u);
    // Two steps needed 4 parameters and six need 64, so a seventh would need 128. The limit counts
    // the steps below the column and holds for "$exists" too, although that binds no value.
    EXPECT_EQ(err(kLite, R"({"meta.a.b.c.d.e.f.g": {"$in": [1]}})"),
              "对象字段路径 \"meta.a.b.c.d.e.f.g\" 超过 6 层：各层可能出现的数组在 SQL "
              "侧展开过大，拒绝翻译该条件");
    EXPECT_EQ(err(kLite, R"({"meta.a.b.c.d.e.f.g": {"$exists": true}})"),
              "对象字段路径 \"meta.a.b.c.d.e.f.g\" 超过 6 层：各层可能出现的数组在 SQL "
              "侧展开过大，拒绝翻译该条件");
    // The rule for operands also covers the members of a list: one object among them refuses the
    // whole condition.
    EXPECT_EQ(err(kPg, R"({"meta.a": {"$in": [{"x": 1}]}})"), whole);
}

TEST(DialectFilter, PathKeysAreQuotedForEachPathSyntax) {
    // A path of several steps also looks through arrays on the way, after its own test.
    EXPECT_TRUE(sql(kLite, R"({"meta.a b.*.0": {"$exists": true}})")
                    .starts_with(
                        "(json_type(t.\"meta\", '$.\"a b\".\"*\".\"0\"') IS NOT NULL OR "));
    // Brackets, commas and braces belong to the key here. Unquoted, x[1] would be read as element
    // 1 of the array x.
    EXPECT_EQ(sql(kMy, R"({"meta.x[1],{y}": {"$exists": true}})"),
              "JSON_EXTRACT(t.`meta`, '$.\"x[1],{y}\"') IS NOT NULL");
    // MySQL escapes inside a quoted key with a backslash, doubled again inside its literal.
    EXPECT_EQ(sql(kMy, R"({"meta.q\"x": {"$exists": true}})"),
              "JSON_EXTRACT(t.`meta`, '$.\"q\\\\\"x\"') IS NOT NULL");
    // After "meta" the keys are x,{y} then NULL, an empty key, and "q" with its quotes. In a
    // PostgreSQL array literal each needs quoting: commas and braces are syntax, a bare NULL would
    // be a null element, and an empty key would otherwise leave no element at all.
    EXPECT_TRUE(
        sql(kPg, R"({"meta.x,{y}.NULL..\"q\"": {"$exists": true}})")
            .starts_with(
                "((t.\"meta\" #> '{\"x,{y}\",\"NULL\",\"\",\"\\\"q\\\"\"}') IS NOT NULL OR "));
    // A key that the engine's path syntax cannot hold is refused before any SQL is produced, even
    // for a simple equality.
    EXPECT_EQ(err(kLite, R"({"meta.q\"x": 1})"),
              "JSON 路径键 \"q\"x\" 含后端 sqlite 路径语法无法表达的字符（双引号或控制字符），"
              "拒绝翻译该字段");
}

namespace {

// Claims the key "items" and writes one placeholder of its own.
struct ItemsPred : RelPredResolver {
    // Records each key the translator asks about, in order, including those this resolver turns
    // down.
    std::vector<std::string> seen;
    Result<std::optional<WhereClause>> resolve(std::string_view key, const Json& cond,
                                               std::size_t& counter, Warnings* w) override {
        seen.emplace_back(key);
        // The three outcomes a resolver can give: an error ends the whole translation, an empty
        // optional hands the key back to be treated as a column, and a clause is used in place of
        // the column condition.
        if (key == "boom") return quillet::fail("pred failed");
        if (key != "items") return std::optional<WhereClause>{};
        // The list may be null, because the translator can run without one.
        if (w) w->push_back("seen items");
        // The number must be drawn from the shared counter, so that later conditions continue
        // after it, and one parameter must be returned for each number drawn. The placeholder
        // style is fixed to PostgreSQL, so this resolver only suits runs on that backend.
        return std::optional(WhereClause{
            "EXISTS (SELECT 1 WHERE c.x = " + Backend(Backend::Postgres).placeholder(counter) + ")",
            {cond}});
    }
};

}  // namespace

// The clause for "items" lands between those of its neighbours and takes $2, with its value 7
// second in the parameters; z then follows with $3.
TEST(DialectFilter, RelationPredicatesAreAskedFirstAndShareTheCounter) {
    ItemsPred pred;
    Warnings w;
    auto o = run(kPg, filter_json(R"({"a": 1, "items": 7, "z": 2})"), &w, "t", 0, &pred);
    ASSERT_TRUE(o.clause) << o.clause.error();
    EXPECT_EQ(o.clause->sql,
              "(t.\"a\" = $1 AND EXISTS (SELECT 1 WHERE c.x = $2) AND t.\"z\" = $3)");
    EXPECT_EQ(Json(o.clause->params), filter_json("[1, 7, 2]"));
    // The plain fields a and z were offered too. Each was turned down and only then looked up as a
    // column.
    EXPECT_EQ(pred.seen, (std::vector<std::string>{"a", "items", "z"}));
    EXPECT_EQ(w, Warnings{"seen items"});
    // The resolver is also asked below a logical list, and its message is passed on unchanged.
    EXPECT_EQ(run(kPg, filter_json(R"({"$or": [{"boom": 1}]})"), &w, "t", 0, &pred).clause.error(),
              "pred failed");
}

// There are two ways to nest: lists within lists, and "$not" within "$not" below one field. Each
// is driven 300 levels deep and must end in the shared message instead of exhausting the stack.
TEST(DialectFilter, DeepNestingIsRefusedNotRecursedWithoutBound) {
    Json f = filter_json(R"({"a": 1})");
    for (int i = 0; i < 300; ++i) f = Json{{"$and", Json::array({f})}};
    EXPECT_EQ(err(kPg, f), quillet::types::too_deep_message());
    Json c = 1;
    for (int i = 0; i < 300; ++i) c = Json{{"$not", c}};
    EXPECT_EQ(err(kPg, Json{{"a", c}}), quillet::types::too_deep_message());
}

TEST(DialectFilter, AndGroupIsFlat) {
    using filter::and_group;
    // Clauses without text are skipped and leave no stray connective, while the parameters of the
    // others are joined in order. With a single clause left, as in the next check, the parentheses
    // go too; with none left the result is empty.
    EXPECT_EQ(and_group({{"a", {1}}, {"", {}}, {"b", {2}}, {"c", {3}}}, "AND"),
              (WhereClause{"(a AND b AND c)", {1, 2, 3}}));
    EXPECT_EQ(and_group({{"", {}}, {"x", {4}}}, "OR"), (WhereClause{"x", {4}}));
    EXPECT_EQ(and_group({}, "OR"), WhereClause{});
    // A long list is cut into runs of 64, so its nesting grows with the logarithm of its length.
    std::vector<WhereClause> many;
    // 130 members are cut into runs of 64, 64 and 2, each in parentheses and then joined at the
    // top. The numbers serve as parameters, so a last value of 129 shows that grouping does not
    // reorder them.
    for (int i = 0; i < 130; ++i) many.push_back({"x", {i}});
    const WhereClause g = and_group(many, "OR");
    EXPECT_EQ(g.params.size(), 130u);
    EXPECT_EQ(g.params.back(), 129);
    std::string run64 = "(x";
    for (int i = 1; i < 64; ++i) run64 += " OR x";
    run64 += ")";
    EXPECT_EQ(g.sql, "(" + run64 + " OR " + run64 + " OR (x OR x))");
}

// ---- executed on SQLite ---------------------------------------------------------------------
// The library is loaded at run time so the test binary needs no link dependency; without it the
// test is skipped.

namespace {

// A small in-memory database for running the generated SQL. Ask ready() before anything else:
// exec() and query() call through pointers that are only set once the library has been found. The
// header supplies just the types, as decltype names a function without needing to link it.
class Sqlite {
  public:
    Sqlite() {
        lib_ = dlopen("libsqlite3.so.0", RTLD_NOW);
        // Leaving here keeps the database handle null, which is how ready() learns that the test
        // has to be skipped.
        if (!lib_) return;
        open_ = sym<decltype(&sqlite3_open)>("sqlite3_open");
        close_ = sym<decltype(&sqlite3_close)>("sqlite3_close");
        exec_ = sym<decltype(&sqlite3_exec)>("sqlite3_exec");
        prepare_ = sym<decltype(&sqlite3_prepare_v2)>("sqlite3_prepare_v2");
        bind_int64_ = sym<decltype(&sqlite3_bind_int64)>("sqlite3_bind_int64");
        bind_double_ = sym<decltype(&sqlite3_bind_double)>("sqlite3_bind_double");
        bind_text_ = sym<decltype(&sqlite3_bind_text)>("sqlite3_bind_text");
        bind_null_ = sym<decltype(&sqlite3_bind_null)>("sqlite3_bind_null");
        step_ = sym<decltype(&sqlite3_step)>("sqlite3_step");
        column_text_ = sym<decltype(&sqlite3_column_text)>("sqlite3_column_text");
        finalize_ = sym<decltype(&sqlite3_finalize)>("sqlite3_finalize");
        errmsg_ = sym<decltype(&sqlite3_errmsg)>("sqlite3_errmsg");
        if (open_(":memory:", &db_) != SQLITE_OK) db_ = nullptr;
    }
    ~Sqlite() {
        // The connection goes first, since close_ points into the library that the next step
        // unloads.
        if (db_) close_(db_);
        if (lib_) dlclose(lib_);
    }
    bool ready() const { return db_ != nullptr; }

    // A failed ASSERT returns from the function it stands in, which must therefore return void. It
    // ends this helper only, and the test that called it goes on.
    void exec(const std::string& sql) {
        char* msg = nullptr;
        ASSERT_EQ(exec_(db_, sql.c_str(), nullptr, nullptr, &msg), SQLITE_OK) << (msg ? msg : "");
    }

    // The first column of every row, or the database's error text prefixed with "error: ".
    std::vector<std::string> query(const std::string& sql, const std::vector<Json>& params) {
        sqlite3_stmt* st = nullptr;
        // A statement that cannot be prepared comes back as a single "error: " row, so the
        // comparison in the test fails with the database's own message in its output.
        if (prepare_(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
            return {"error: " + std::string(errmsg_(db_))};
        for (std::size_t i = 0; i < params.size(); ++i) {
            // SQLite numbers its parameters from 1, the vector from 0.
            const int at = static_cast<int>(i) + 1;
            // The kind of the JSON value decides the binding, because the comparisons depend on
            // it. Integers are tested before numbers in general, since an integer is a number too
            // and would otherwise be bound as a double. SQLite has no boolean, so true is bound as
            // 1. SQLITE_TRANSIENT makes it copy the string during the call.
            const Json& p = params[i];
            if (p.is_boolean())
                bind_int64_(st, at, p.get<bool>() ? 1 : 0);
            else if (p.is_number_integer())
                bind_int64_(st, at, p.get<std::int64_t>());
            else if (p.is_number())
                bind_double_(st, at, p.get<double>());
            else if (p.is_string())
                bind_text_(st, at, p.get_ref<const std::string&>().c_str(), -1, SQLITE_TRANSIENT);
            else
                bind_null_(st, at);
        }
        std::vector<std::string> out;
        int rc;
        while ((rc = step_(st)) == SQLITE_ROW)
            out.emplace_back(reinterpret_cast<const char*>(column_text_(st, 0)));
        // The loop also ends when a step fails. The error is then added after the rows already
        // read, so an incomplete result cannot pass for a complete one.
        if (rc != SQLITE_DONE) out.push_back("error: " + std::string(errmsg_(db_)));
        finalize_(st);
        return out;
    }

  private:
    // Turns the address found under a name into the function type taken from the header, so each
    // name asked for must match the function named in its decltype.
    template <class F>
    F sym(const char* name) {
        return reinterpret_cast<F>(dlsym(lib_, name));
    }
    void* lib_ = nullptr;
    sqlite3* db_ = nullptr;
    decltype(&sqlite3_open) open_{};
    decltype(&sqlite3_close) close_{};
    decltype(&sqlite3_exec) exec_{};
    decltype(&sqlite3_prepare_v2) prepare_{};
    decltype(&sqlite3_bind_int64) bind_int64_{};
    decltype(&sqlite3_bind_double) bind_double_{};
    decltype(&sqlite3_bind_text) bind_text_{};
    decltype(&sqlite3_bind_null) bind_null_{};
    decltype(&sqlite3_step) step_{};
    decltype(&sqlite3_column_text) column_text_{};
    decltype(&sqlite3_finalize) finalize_{};
    decltype(&sqlite3_errmsg) errmsg_{};
};

}  // namespace

// Checks what the conditions mean, not how they are spelled: the SQL produced for SQLite is run on
// four rows, and the ids that come back are compared. Column a has no declared type, so its stored
// values keep their own kind, 1 an integer and 2.5 a fraction.
TEST(DialectFilter, ConditionsSelectTheRightRowsOnSqlite) {
    Sqlite db;
    if (!db.ready()) GTEST_SKIP() << "libsqlite3 not available";
    // d2 holds a null a, d3 lacks a (and everything but _id), d4 holds a fraction and a quote.
    db.exec(R"(CREATE TABLE docs (_id TEXT, a, name TEXT, tags TEXT, meta TEXT, __present TEXT);
        INSERT INTO docs VALUES
          ('d1', 1, 'x', '["red","blue"]', '{"a":{"b":1},"n":null}', ',_id,a,name,tags,meta,'),
          ('d2', NULL, 'y', '[]', '{"a":{"b":2}}', ',_id,a,name,tags,meta,'),
          ('d3', NULL, NULL, NULL, NULL, ',_id,'),
          ('d4', 2.5, 'it''s', '["green"]', '{"a":2,"b":1}', ',_id,a,name,tags,meta,');)");
    struct Case {
        const char* filter;
        std::vector<std::string> ids;
    };
    // The negations show why unknown must count as false: {"$nin": [1]} keeps d2 and d3, whose a
    // is NULL. {"meta.n": null} finds all four, d1 through its stored null and the others because
    // the key is missing, yet only d1 fails the test for absence. Whole objects are compared as
    // text here, so the stored meta of d4 has its keys in sorted order like the bound text.
    const Case cases[] = {
        {"{}", {"d1", "d2", "d3", "d4"}},
        // Missing and null are one thing, as in MongoDB.
        {R"({"a": null})", {"d2", "d3"}},
        {R"({"a": {"$exists": false}})", {"d3"}},
        {R"({"a": {"$exists": 0}})", {"d3"}},
        {R"({"a": {"$exists": true}})", {"d1", "d2", "d4"}},
        {R"({"a": {"$ne": null}})", {"d1", "d4"}},
        {R"({"a": {"$ne": 1}})", {"d2", "d3", "d4"}},
        {R"({"a": {"$gt": 1}})", {"d4"}},
        {R"({"a": {"$gte": null}})", {"d2", "d3"}},
        {R"({"a": {"$in": [1, 2.5]}})", {"d1", "d4"}},
        {R"({"a": {"$in": [1, null]}})", {"d1", "d2", "d3"}},
        {R"({"a": {"$nin": [1]}})", {"d2", "d3", "d4"}},
        {R"({"a": {"$nin": [1, null]}})", {"d4"}},
        {R"({"a": {"$in": []}})", {}},
        {R"({"_id": {"$nin": []}})", {"d1", "d2", "d3", "d4"}},
        {R"({"a": {"$not": {"$lt": 2}}})", {"d2", "d3", "d4"}},
        {R"({"$or": [{"name": "x"}, {"a": {"$gte": 2}}]})", {"d1", "d4"}},
        {R"({"$or": [{"name": "x"}, {}]})", {"d1", "d2", "d3", "d4"}},
        {R"({"$nor": [{"_id": "d1"}, {"_id": "d2"}]})", {"d3", "d4"}},
        {R"({"$nor": [{"a": 1}]})", {"d2", "d3", "d4"}},
        {R"({"$nor": [{}]})", {}},
        {R"({"__rbac_impossible__": true})", {}},
        {R"({"name": "it's"})", {"d4"}},
        {R"({"tags": "red"})", {"d1"}},
        {R"({"tags": {"$ne": "red"}})", {"d2", "d3", "d4"}},
        {R"({"tags": []})", {"d2"}},
        {R"({"tags": null})", {"d3"}},
        {R"({"tags": ["red", "blue"]})", {"d1"}},
        {R"({"meta": {"b": 1, "a": 2}})", {"d4"}},
        {R"({"meta": {"$ne": {"b": 1, "a": 2}}})", {"d1", "d2", "d3"}},
        {R"({"meta": {"$exists": false}})", {"d3"}},
        {R"({"meta.a.b": 1})", {"d1"}},
        {R"({"meta.a.b": {"$gt": 1}})", {"d2"}},
        {R"({"meta.a.b": {"$ne": 1}})", {"d2", "d3", "d4"}},
        // Another JSON type at the path matches nothing: an object is not 2, "2" is not 2.
        {R"({"meta.a": 2})", {"d4"}},
        {R"({"meta.a": {"$gte": 0}})", {"d4"}},
        {R"({"meta.a": "2"})", {}},
        {R"({"meta.b": true})", {}},
        {R"({"meta.b": {"$in": [1, "x"]}})", {"d4"}},
        {R"({"meta.n": null})", {"d1", "d2", "d3", "d4"}},
        {R"({"meta.n": {"$ne": null}})", {}},
        {R"({"meta.a": {"$exists": true}})", {"d1", "d2", "d4"}},
        {R"({"meta.n": {"$exists": false}})", {"d2", "d3", "d4"}},
    };
    for (const auto& c : cases) {
        // Needed for the cases that compare the whole of meta: without a list their warning would
        // be a refusal.
        Warnings w;
        const WhereClause where = ok(kLite, c.filter, &w);
        // An empty clause means no condition, so WHERE has to be left out with it. The fixed order
        // of the ids makes the result comparable as a list.
        const std::string text = "SELECT t._id FROM \"docs\" t" +
                                 (where.empty() ? std::string() : " WHERE " + where.sql) +
                                 " ORDER BY t._id";
        EXPECT_EQ(db.query(text, where.params), c.ids) << c.filter << "\n" << text;
    }
}

TEST(DialectFilter, PresenceOfKeysWithLikeWildcardsIsExactOnSqlite) {
    Sqlite db;
    if (!db.ready()) GTEST_SKIP() << "libsqlite3 not available";
    // The rows come in pairs that an unescaped LIKE would confuse: "_" matches the x in axb, "%"
    // matches the xx in pxxq, and a search for _id would also find xid. The other two rows hold a
    // backslash and the escape character itself.
    db.exec(R"(CREATE TABLE docs (_id TEXT, __present TEXT);
        INSERT INTO docs VALUES ('r1', ',_id,axb,'), ('r2', ',_id,a_b,'), ('r3', ',_id,p%q,'),
          ('r4', ',_id,pxxq,'), ('r5', ',_id,a\b,'), ('r6', ',_id,a!b,'), ('r7', ',xid,');)");
    struct Case {
        const char* key;
        std::vector<std::string> ids;
    };
    // Each key must find exactly the rows that list it; _id is found in every row but r7, which
    // lists xid.
    const Case cases[] = {
        {"a_b", {"r2"}}, {"axb", {"r1"}},      {"p%q", {"r3"}}, {"a\\b", {"r5"}},
        {"a!b", {"r6"}}, {"_id", {"r1", "r2", "r3", "r4", "r5", "r6"}},
    };
    for (const auto& c : cases) {
        // The test is called by itself, without a filter around it. The table has no column named
        // a_b, so the condition may refer only to __present.
        const std::string where = filter::present_test(kLite, "t", c.key);
        EXPECT_EQ(db.query("SELECT t._id FROM docs t WHERE " + where + " ORDER BY t._id", {}), c.ids)
            << c.key << "\n" << where;
    }
}

namespace {

// level: int, score: number, name: string, flag: boolean, when: date, meta: object.
const Schema& typed() {
    // A second schema, since this one needs a column of each scalar kind. "Boolean" is capitalised
    // to show that its case does not matter, and "when" has a type that sets no limit on the
    // values compared with it.
    static const Schema s = [] {
        Schema s;
        s.name = "Typed";
        s.collection = "typed";
        for (auto [n, t] : {std::pair{"level", "int"},
                            {"score", "number"},
                            {"name", "string"},
                            {"flag", "Boolean"},
                            {"when", "date"},
                            {"meta", "object"}}) {
            FieldDef f;
            f.type = t;
            s.fields.emplace(n, f);
        }
        return s;
    }();
    return s;
}

// Neither a resolver nor a warnings list is passed, so a case that merely warned would fail here.
// As in ok(), a refusal is reported and replaced by the "<error>" clause.
WhereClause typed_clause(Backend b, const char* f) {
    std::size_t counter = 0;
    Ctx ctx{"t",
            [](std::string_view k) { return std::optional(dialect::field_column_ref(typed(), k)); },
            counter, nullptr, nullptr, b};
    auto c = ctx.root(filter_json(f));
    EXPECT_TRUE(c.has_value()) << f << ": " << (c ? "" : c.error());
    return c ? *c : WhereClause{"<error>", {}};
}

}  // namespace

// A value of the wrong kind is settled during translation, as a server could reject or convert it.
// "$ne" becomes TRUE directly, while "$nin" and "$not" negate the constant, giving (FALSE) IS NOT
// TRUE; both keep all rows. In a list only the unfit members fall out: [5, "a", null] on a string
// column leaves "a" and the null test.
TEST(DialectFilter, ValuesOfAnotherTypeThanTheColumnsAreDecidedWithoutTheServer) {
    struct Case {
        const char* filter;
        const char* sql;
    };
    // No value the column cannot hold is bound: each comparison is the constant MongoDB's
    // one-type comparison gives, its negation keeping the null and missing rows too.
    const Case cases[] = {
        {R"({"name": 5})", "FALSE"},
        {R"({"name": {"$ne": 5}})", "TRUE"},
        {R"({"name": {"$gt": 5}})", "FALSE"},
        {R"({"name": {"$lte": true}})", "FALSE"},
        {R"({"level": "5"})", "FALSE"},
        {R"({"level": true})", "FALSE"},
        {R"({"score": {"$gte": "a"}})", "FALSE"},
        {R"({"flag": 1})", "FALSE"},
        {R"({"flag": {"$ne": 0}})", "TRUE"},
        {R"({"level": {"$nin": ["x"]}})", "(FALSE) IS NOT TRUE"},
        {R"({"level": {"$in": ["x", false]}})", "FALSE"},
        {R"({"level": {"$not": {"$lt": "x"}}})", "(FALSE) IS NOT TRUE"},
        {R"({"level": {"$regex": "1"}})", "FALSE"},
        {R"({"flag": {"$not": {"$regex": "t"}}})", "(FALSE) IS NOT TRUE"},
        // A scalar column never holds a document or an array.
        {R"({"_id": {"A": "1"}})", "FALSE"},
        {R"({"name": {"$eq": {"a": 1}}})", "FALSE"},
        {R"({"name": {"$ne": ["a"]}})", "TRUE"},
        // Values the column holds are compared as before.
        {R"({"level": 2.5})", "t.\"level\" = CAST($1 AS double precision)"},
        {R"({"score": 3})", "t.\"score\" = $1"},
        {R"({"name": {"$in": [5, "a", null]}})",
         "(t.\"name\" IN ($1) OR t.\"name\" IS NULL)"},
        {R"({"name": {"$regex": "a"}})", "t.\"name\" ~ $1"},
        // A date column, an undeclared name and a path keep comparing any scalar.
        {R"({"when": 5})", "t.\"when\" = $1"},
        {R"({"other": "x"})", "t.\"other\" = $1"},
        {R"({"other": {"$regex": "x"}})", "t.\"other\" ~ $1"},
    };
    for (const auto& c : cases) EXPECT_EQ(typed_clause(kPg, c.filter).sql, c.sql) << c.filter;
    // The dropped 5 must vanish from the parameters too; otherwise $1 would be bound to it instead
    // of "a".
    EXPECT_EQ(typed_clause(kPg, R"({"name": {"$in": [5, "a"]}})").params, std::vector<Json>{"a"});
    // The constants follow the backend: 1 and 0 here where PostgreSQL has TRUE and FALSE.
    EXPECT_EQ(typed_clause(kLite, R"({"name": {"$ne": 5}})").sql, "1");
    EXPECT_EQ(typed_clause(kMy, R"({"level": {"$regex": "1"}})").sql, "0");
}

TEST(DialectFilter, ScalarKindFollowsTheDeclaredTypeWord) {
    using dialect::ScalarKind;
    Schema s;
    // Only the boolean words ignore case: "BOOL" is recognised, while "String" is not the same as
    // "string" and falls back to Any, as do "date" and the empty word. Any means that no value is
    // ruled out by its kind.
    const std::pair<const char*, ScalarKind> words[] = {
        {"string", ScalarKind::Text},    {"int", ScalarKind::Number},
        {"long", ScalarKind::Number},    {"integer", ScalarKind::Number},
        {"bigint", ScalarKind::Number},  {"number", ScalarKind::Number},
        {"float", ScalarKind::Number},   {"double", ScalarKind::Number},
        {"decimal", ScalarKind::Number}, {"boolean", ScalarKind::Boolean},
        {"BOOL", ScalarKind::Boolean},   {"date", ScalarKind::Any},
        {"String", ScalarKind::Any},     {"", ScalarKind::Any},
    };
    // Each word gets a field of its own. The prefix gives even the empty type word a usable name,
    // "f_".
    for (const auto& [word, kind] : words) {
        FieldDef f;
        f.type = word;
        s.fields.emplace(std::string("f_") + word, f);
    }
    for (const auto& [word, kind] : words) {
        const std::string name = std::string("f_") + word;
        EXPECT_EQ(dialect::field_scalar_kind(s, name), kind) << word;
        ColumnRef::Plain plain{name, kind};
        // Number columns come in two sorts: the words for fractional types also set this mark,
        // while int, long, integer and bigint share the same kind without it.
        plain.floating = word == "number" || word == "float" || word == "double" ||
                         word == "decimal";
        EXPECT_EQ(dialect::field_column_ref(s, name), ColumnRef(plain)) << word;
    }
    // An undeclared name has no kind to check against. The same holds for a dotted name under a
    // declared scalar: f_string.x is a separate plain column and does not take over Text from
    // f_string.
    EXPECT_EQ(dialect::field_scalar_kind(s, "undeclared"), ScalarKind::Any);
    EXPECT_EQ(dialect::field_column_ref(s, "f_string.x"),
              ColumnRef(ColumnRef::Plain{"f_string.x"}));
}

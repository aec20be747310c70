// Backend quoting, table names, JSON access and the mapping of field names to columns.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dialect/backend.hpp"
#include "dialect/column.hpp"
#include "schema/definition.hpp"

using quillet::dialect::Backend;
using quillet::dialect::ColumnRef;
using quillet::schema::definition::FieldDef;
using quillet::schema::definition::Schema;
namespace dialect = quillet::dialect;

namespace {

const Backend kMySql = Backend::MySql;
const Backend kPostgres = Backend::Postgres;
const Backend kSqlite = Backend::Sqlite;

// Each type word is stored exactly as given, case included, because the column tests depend on
// telling "Array" from "array". Name and collection are fixed fillers; the tests using this helper
// look only at the fields.
Schema typed_schema(std::initializer_list<std::pair<const char*, const char*>> fields) {
    Schema s;
    s.name = "Doc";
    s.collection = "docs";
    for (const auto& [name, type] : fields) {
        FieldDef f;
        f.type = type;
        s.fields.emplace(name, f);
    }
    return s;
}

}  // namespace

// Quoting wraps the name and doubles the wrapping character wherever it occurs inside: in MySQL
// a`b becomes `a``b`, while a double quote passes through unchanged. PostgreSQL and SQLite do the
// reverse, with the double quote as the special character.
TEST(DialectBackend, QuoteIdentDoublesOnlyItsOwnQuote) {
    EXPECT_EQ(kMySql.quote_ident("age"), "`age`");
    EXPECT_EQ(kMySql.quote_ident("a`b"), "`a``b`");
    EXPECT_EQ(kMySql.quote_ident("a\"b"), "`a\"b`");
    for (Backend b : {kPostgres, kSqlite}) {
        EXPECT_EQ(b.quote_ident("age"), "\"age\"");
        EXPECT_EQ(b.quote_ident("a\"b"), "\"a\"\"b\"");
        EXPECT_EQ(b.quote_ident("a`b"), "\"a`b\"");
        // Nothing but the quote is touched: a would-be breakout stays inside one identifier.
        EXPECT_EQ(b.quote_ident("x\"; DROP TABLE t; --"), "\"x\"\"; DROP TABLE t; --\"");
    }
    // An empty name still yields a pair of quotes, so the SQL keeps an identifier token at that
    // place.
    EXPECT_EQ(kPostgres.quote_ident(""), "\"\"");
}

// An empty namespace counts as none, so no stray "" qualifier is written. Otherwise each part is
// quoted by itself and the dot is put between the finished parts, which keeps a quote inside the
// namespace from reaching the table name.
TEST(DialectBackend, QualifiedTableUsesNonEmptyNamespaceOnly) {
    EXPECT_EQ(kPostgres.qualified_table(std::nullopt, "users"), "\"users\"");
    EXPECT_EQ(kPostgres.qualified_table("", "users"), "\"users\"");
    EXPECT_EQ(kPostgres.qualified_table("tenant_a", "users"), "\"tenant_a\".\"users\"");
    EXPECT_EQ(kMySql.qualified_table("t`x", "u"), "`t``x`.`u`");
    const std::optional<std::string> ns = std::string("s");
    EXPECT_EQ(kSqlite.qualified_table(ns, "u"), "\"s\".\"u\"");
}

// The column expression is inserted as it stands, so the caller must quote it first. PostgreSQL
// takes the path as a text array, the others as a "$" path. MySQL also needs JSON_UNQUOTE, since
// JSON_EXTRACT returns a string with its JSON quotes still on.
TEST(DialectBackend, JsonExtractScalarPerBackend) {
    const std::vector<std::string> ab{"a", "b"};
    EXPECT_EQ(kPostgres.json_extract_scalar("t.\"meta\"", ab), "(t.\"meta\" #>> '{a,b}')");
    EXPECT_EQ(kSqlite.json_extract_scalar("t.\"meta\"", ab), "json_extract(t.\"meta\", '$.a.b')");
    EXPECT_EQ(kMySql.json_extract_scalar("t.`meta`", ab),
              "JSON_UNQUOTE(JSON_EXTRACT(t.`meta`, '$.a.b'))");
    // Without any segment the path is the root, which addresses the whole column value.
    EXPECT_EQ(dialect::json_path_dollar({}), "$");
    // A key that is not a plain name is quoted, so it never reads as path syntax.
    EXPECT_EQ(dialect::json_path_dollar({"", "x"}), "$.\"\".x");
    EXPECT_EQ(dialect::json_path_dollar({"a.b", "*", "[0]", "1x", "é", "x_1"}),
              "$.\"a.b\".\"*\".\"[0]\".\"1x\".\"é\".x_1");
    EXPECT_EQ(dialect::json_path_dollar({"q\"\\", "\n"}), "$.\"q\\\"\\\\\".\"\\u000a\"");
}

TEST(DialectBackend, JsonColumnTextWritesIntegralDoublesPast1e15Exactly) {
    using quillet::Json;
    // Below 1e15 and for fractions the shortest form already has no exponent or keeps one
    // with a fraction: the canonical text as it is.
    EXPECT_EQ(dialect::json_column_text(Json::parse(R"({"b": [3.0, -0.0, 1.5e-7], "a": 1})")),
              R"({"a":1,"b":[3.0,-0.0,1.5e-07]})");
    Json v = Json::object();
    // The array mixes a double of 2 to the 60th, a negative double right at the 1e15 limit, an
    // integer one above 2 to the 53rd, which no double can hold, and a string that merely looks
    // like an exponent. Only the doubles may gain digits and ".0"; the integer and the string must
    // come out untouched.
    v["z"] = Json::array({1152921504606846976.0, -1e15, 9007199254740993LL, "1e+15"});
    v["a"] = Json::object({{"k", 0x1p70}});
    EXPECT_EQ(dialect::json_column_text(v),
              R"({"a":{"k":1180591620717411303424.0},)"
              R"("z":[1152921504606846976.0,-1000000000000000.0,9007199254740993,"1e+15"]})");
}

// Two layers of escaping apply in order: first the key is quoted for the path syntax, then the
// finished path is escaped as an SQL literal, where a single quote is doubled. Swapping the layers
// would escape the wrong characters.
TEST(DialectBackend, JsonPathSegmentsStayInsideOneLiteral) {
    const std::vector<std::string> quote{"it's"};
    EXPECT_EQ(kPostgres.json_extract_scalar("c", quote), "(c #>> '{it''s}')");
    EXPECT_EQ(kSqlite.json_extract_scalar("c", quote), "json_extract(c, '$.\"it''s\"')");
    EXPECT_EQ(kMySql.json_extract_scalar("c", quote),
              "JSON_UNQUOTE(JSON_EXTRACT(c, '$.\"it''s\"'))");
    // MySQL reads a backslash as an escape, so an unescaped trailing one would swallow the quote.
    const std::vector<std::string> slash{"a\\"};
    // The path's own backslash escape, then MySQL's literal doubling on top of it.
    EXPECT_EQ(kMySql.json_extract_scalar("c", slash),
              "JSON_UNQUOTE(JSON_EXTRACT(c, '$.\"a\\\\\\\\\"'))");
    // Here a backslash has no meaning in the SQL literal, so only the path's own doubling shows:
    // one backslash in the key gives two in the SQL, against four for MySQL.
    EXPECT_EQ(kSqlite.json_extract_scalar("c", slash), "json_extract(c, '$.\"a\\\\\"')");
    EXPECT_EQ(kPostgres.json_extract_scalar("c", slash), "(c #>> '{\"a\\\\\"}')");
}

// When the path yields nothing, the CASE returns "~" and the number of nested objects found on the
// way, testing the deepest first. For the path a, b the document {"a":{}} gives ~2 and {} gives
// ~1; with no object at the root the result is NULL. No JSON text starts with "~", so a marker
// cannot be confused with a value.
TEST(DialectBackend, JsonExtractJsonMarksTheObjectsOfAMissingPath) {
    EXPECT_EQ(kPostgres.json_extract_json("c", {"a", "b"}),
              "COALESCE((c #> '{a,b}')::text, CASE WHEN jsonb_typeof(c #> '{a}') = 'object' THEN "
              "'~2' WHEN jsonb_typeof(c #> '{}') = 'object' THEN '~1' END)");
    EXPECT_EQ(kMySql.json_extract_json("c", {"a"}),
              "COALESCE(JSON_EXTRACT(c, '$.a'), CASE WHEN JSON_TYPE(JSON_EXTRACT(c, '$')) = "
              "'OBJECT' THEN '~1' END)");
}

// The last argument asks for the negated comparison. Both sides must be JSON before they are
// compared, so the bound text is converted in each dialect: by JSON_EXTRACT at the root, by a
// jsonb cast, or by json().
TEST(DialectBackend, JsonValueEqPerBackend) {
    EXPECT_EQ(kMySql.json_value_eq("t.`m`", "?", false),
              "JSON_EXTRACT(t.`m`, '$') = JSON_EXTRACT(?, '$')");
    EXPECT_EQ(kPostgres.json_value_eq("t.\"m\"", "$3", true), "t.\"m\" <> $3::jsonb");
    EXPECT_EQ(kSqlite.json_value_eq("t.\"m\"", "?", false), "json(t.\"m\") = json(?)");
}

// The counter is raised first and then printed, so a start of 0 gives $1. Backends that write "?"
// raise it as well, which is why four calls across three backends end at 4.
TEST(DialectBackend, PlaceholdersAdvanceTheCounterOnEveryBackend) {
    std::size_t n = 0;
    EXPECT_EQ(kPostgres.placeholder(n), "$1");
    EXPECT_EQ(kPostgres.placeholder(n), "$2");
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(kMySql.placeholder(n), "?");
    EXPECT_EQ(kSqlite.placeholder(n), "?");
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(kPostgres.always_false(), "FALSE");
    EXPECT_EQ(kSqlite.always_true(), "1");
}

// SQLite resolves TRUE and FALSE to a column of that name when the table has one: a negation
// spelled with them would compare with the row's value.
TEST(DialectBackend, NegationSpellsNoWordAColumnCanShadow) {
    // For a row where a is NULL the comparison is unknown, and a plain NOT would leave it unknown
    // and drop the row. COALESCE to 0, or IS NOT TRUE, turns unknown into false before negating,
    // so the row is kept.
    EXPECT_EQ(kSqlite.not_true("a = ?"), "NOT COALESCE((a = ?), 0)");
    EXPECT_EQ(kPostgres.not_true("a = $1"), "(a = $1) IS NOT TRUE");
    EXPECT_EQ(kMySql.not_true("a = ?"), "(a = ?) IS NOT TRUE");
    for (Backend b : {kMySql, kSqlite}) {
        EXPECT_EQ(b.always_true(), "1");
        EXPECT_EQ(b.always_false(), "0");
    }
}

// The keys each engine's path syntax cannot address, as probed on the engines: MariaDB finds no
// quoted key led by "-" (and every other leading character); SQLite none holding a double quote.
TEST(DialectBackend, JsonPathRefusalNamesTheKeyTheEngineCannotAddress) {
    using Path = std::vector<std::string>;
    for (const Path& p : {Path{"-1"}, Path{"a", "-"}, Path{"-x"}}) {
        const auto refusal = kMySql.json_path_refusal(p);
        ASSERT_TRUE(refusal);
        // The offending key stands last in each of these paths, so p.back() is the one the message
        // has to quote, as with "-" in a, "-".
        EXPECT_NE(refusal->find("\"" + p.back() + "\" 以 - 开头"), std::string::npos) << *refusal;
        EXPECT_FALSE(kPostgres.json_path_refusal(p));
        EXPECT_FALSE(kSqlite.json_path_refusal(p));
    }
    // Only an ASCII minus in first position counts: a later one, one after a blank, and the
    // Unicode minus sign U+2212 are all accepted.
    for (const Path& p : {Path{"a-"}, Path{" -1"}, Path{"\u22121"}, Path{"x-1"}})
        EXPECT_FALSE(kMySql.json_path_refusal(p)) << p[0];
    EXPECT_TRUE(kSqlite.json_path_refusal({"a\"b"}));
    EXPECT_FALSE(kMySql.json_path_refusal({"a\"b"}));
    for (Backend b : {kMySql, kPostgres, kSqlite}) EXPECT_TRUE(b.json_path_refusal({"a\nb"}));
}

// PostgreSQL keeps 63 bytes of an identifier (of any characters); the others cut none.
TEST(DialectBackend, OnlyPostgresCutsIdentifiersPast63Bytes) {
    std::string wide32;  // 64 bytes in two-byte characters
    // Two bytes each make 64 bytes out of 32 characters, so a limit counted in characters would
    // wrongly let this name through.
    for (int i = 0; i < 32; ++i) wide32 += "\u00e9";
    EXPECT_FALSE(kPostgres.cuts_identifier(std::string(63, 'f')));
    EXPECT_TRUE(kPostgres.cuts_identifier(std::string(64, 'f')));
    EXPECT_TRUE(kPostgres.cuts_identifier(wide32));
    for (Backend b : {kMySql, kSqlite}) EXPECT_FALSE(b.cuts_identifier(std::string(200, 'f')));
}

TEST(DialectColumn, FieldColumnRefByDeclaredType) {
    // The part before the first dot is looked up. If it is declared as an array or object, the
    // rest becomes path segments; otherwise the whole name, dots included, is one plain column.
    // The trailing true marks an array as the base.
    const Schema s =
        typed_schema({{"tags", "array"}, {"profile", "object"}, {"a", "string"}, {"Up", "Array"}});
    EXPECT_EQ(dialect::field_column_ref(s, "tags"), ColumnRef(ColumnRef::JsonColumn{"tags", true}));
    EXPECT_EQ(dialect::field_column_ref(s, "profile"),
              ColumnRef(ColumnRef::JsonColumn{"profile", false}));
    EXPECT_EQ(dialect::field_column_ref(s, "profile.city"),
              ColumnRef(ColumnRef::JsonPath{"profile", {"city"}}));
    EXPECT_EQ(dialect::field_column_ref(s, "tags.0.x"),
              ColumnRef(ColumnRef::JsonPath{"tags", {"0", "x"}, true}));
    // Two dots in a row enclose an empty key, which is kept as a segment of its own rather than
    // skipped.
    EXPECT_EQ(dialect::field_column_ref(s, "profile..x"),
              ColumnRef(ColumnRef::JsonPath{"profile", {"", "x"}}));
    EXPECT_EQ(dialect::field_column_ref(s, "a.b"), ColumnRef(ColumnRef::Plain{"a.b"}));
    EXPECT_EQ(dialect::field_column_ref(s, "nope.b"), ColumnRef(ColumnRef::Plain{"nope.b"}));
    EXPECT_EQ(dialect::field_column_ref(s, "nope"), ColumnRef(ColumnRef::Plain{"nope"}));
    // Type words are exact: "Array" is a plain scalar column.
    EXPECT_EQ(dialect::field_column_ref(s, "Up"), ColumnRef(ColumnRef::Plain{"Up"}));
    EXPECT_EQ(dialect::field_column_ref(s, "Up.x"), ColumnRef(ColumnRef::Plain{"Up.x"}));
    // The accessors return a pointer to the form the reference holds, and null when it holds
    // another one.
    ASSERT_NE(dialect::field_column_ref(s, "tags").json_column(), nullptr);
    EXPECT_EQ(dialect::field_column_ref(s, "a").json_path(), nullptr);
}

// The result is the column name, or nullopt when the name is a JSON column or leads into one.
// Undeclared names count as scalar and come back whole, as "x.y" does.
TEST(DialectColumn, ScalarColumnRefusesJsonFieldsOnly) {
    const Schema s = typed_schema({{"meta", "object"}, {"tags", "array"}, {"Up", "Array"}});
    EXPECT_EQ(dialect::scalar_column(s, "meta.a"), std::nullopt);
    EXPECT_EQ(dialect::scalar_column(s, "meta"), std::nullopt);
    EXPECT_EQ(dialect::scalar_column(s, "tags"), std::nullopt);
    EXPECT_EQ(dialect::scalar_column(s, "x.y"), "x.y");
    EXPECT_EQ(dialect::scalar_column(s, "Up"), "Up");
    EXPECT_EQ(dialect::scalar_column(s, "Up.k"), "Up.k");
    EXPECT_TRUE(dialect::field_is_json(s, "tags"));
    EXPECT_FALSE(dialect::field_is_json(s, "Up"));
}

// Unlike the words for arrays and objects, the boolean words match in any case, but only as whole
// words: "booleans" is refused. A dotted name does not inherit the type of its first part.
TEST(DialectColumn, FieldIsBoolIgnoresAsciiCaseOfDeclaredTopLevelFields) {
    const Schema s = typed_schema(
        {{"a", "Boolean"}, {"b", "bool"}, {"c", "BOOL"}, {"d", "string"}, {"e", "booleans"}});
    EXPECT_TRUE(dialect::field_is_bool(s, "a"));
    EXPECT_TRUE(dialect::field_is_bool(s, "b"));
    EXPECT_TRUE(dialect::field_is_bool(s, "c"));
    EXPECT_FALSE(dialect::field_is_bool(s, "d"));
    EXPECT_FALSE(dialect::field_is_bool(s, "e"));
    EXPECT_FALSE(dialect::field_is_bool(s, "missing"));
    EXPECT_FALSE(dialect::field_is_bool(s, "a.x"));
}

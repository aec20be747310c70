// Schema tools of the SQL side: the scanner of hand-written SQL with named parameters, the
// read/write inference, and the overlay of definitions.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "dialect/backend.hpp"
#include "dialect/overlay.hpp"
#include "dialect/raw.hpp"

using quillet::Json;
using quillet::dialect::Backend;
namespace raw = quillet::dialect::raw;
namespace overlay = quillet::dialect::overlay;

namespace {

Json tools_json(const char* text) { return Json::parse(text); }

raw::RawStmt compiled(Backend b, const std::string& text, const Json& named) {
    auto r = raw::compile_named(b, text, named);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    return r ? *r : raw::RawStmt{};
}

std::string refused(Backend b, const std::string& text, const Json& params) {
    auto r = raw::compile_raw_stmt(b, text, params, std::nullopt);
    EXPECT_FALSE(r.has_value()) << "expected a refusal of " << text;
    return r ? std::string() : r.error();
}

}  // namespace

TEST(RawNamedCompile, EveryOccurrenceBindsItsOwnPlaceholder) {
    const Json named = tools_json(R"({"a": 1, "b": "x"})");
    auto pg = compiled(Backend::Postgres, "a = :a OR b = :b OR c = :a", named);
    EXPECT_EQ(pg.sql, "a = $1 OR b = $2 OR c = $3");
    EXPECT_EQ(pg.params, tools_json(R"([1, "x", 1])"));
    for (Backend b : {Backend::MySql, Backend::Sqlite}) {
        auto q = compiled(b, "a = :a OR b = :b OR c = :a", named);
        EXPECT_EQ(q.sql, "a = ? OR b = ? OR c = ?");
        EXPECT_EQ(q.params, pg.params);
    }
}

TEST(RawNamedCompile, QuotesCommentsAndCastsAreCopiedAsTheyAre) {
    // :d sits in a comment, so it is never looked up although params lack it.
    const std::string text =
        "SELECT ':a', \"x:y\", v::text, '10:30', :c -- about :d\n"
        "/* :e */ FROM t";
    auto s = compiled(Backend::Postgres, text, tools_json(R"({"c": true})"));
    EXPECT_EQ(s.sql,
              "SELECT ':a', \"x:y\", v::text, '10:30', $1 -- about :d\n"
              "/* :e */ FROM t");
    EXPECT_EQ(s.params, tools_json("[true]"));
}

TEST(RawNamedCompile, DoubledQuoteStaysInsideTheRun) {
    // 'it'':a' is one literal; :b after it is a parameter.
    auto s = compiled(Backend::Sqlite, "SELECT 'it'':a', :b", tools_json(R"({"b": 2})"));
    EXPECT_EQ(s.sql, "SELECT 'it'':a', ?");
    auto none = compiled(Backend::Sqlite, "SELECT 'a'':a'", tools_json("{}"));
    EXPECT_EQ(none.sql, "SELECT 'a'':a'");
    EXPECT_TRUE(none.params.empty());
}

TEST(RawNamedCompile, UnclosedRunsAndCommentsLastToTheEnd) {
    for (const char* text : {"SELECT 'open :a", "SELECT 1 /* open :a", "SELECT 1 -- :a"}) {
        auto s = compiled(Backend::MySql, text, tools_json("{}"));
        EXPECT_EQ(s.sql, text);
        EXPECT_TRUE(s.params.empty());
    }
    // The line comment ends at the line feed: the next line is scanned again.
    auto s = compiled(Backend::MySql, "-- :x\n:a", tools_json(R"({"a": 0})"));
    EXPECT_EQ(s.sql, "-- :x\n?");
}

TEST(RawNamedCompile, OnlyALetterOrUnderscoreStartsAName) {
    auto s = compiled(Backend::Postgres, "x:1, a : b, ends:, :_k9z, :::n",
                      tools_json(R"({"_k9z": 1, "n": 2})"));
    // ":::n" is a cast "::" followed by the parameter :n.
    EXPECT_EQ(s.sql, "x:1, a : b, ends:, $1, ::$2");
    EXPECT_EQ(s.params, tools_json("[1, 2]"));
    // Back-quotes quote nothing on PostgreSQL, and a name stops at the first character outside
    // [A-Za-z0-9_].
    auto p = compiled(Backend::Postgres, "`:a`, :a.b, :aé", tools_json(R"({"a": 5})"));
    EXPECT_EQ(p.sql, "`$1`, $2.b, $3é");
}

// Each backend's own literals, quoted names and comments, as its server reads them: a ":name"
// inside one is text, and only those outside are placeholders.
TEST(RawNamedCompile, LiteralsNamesAndCommentsFollowTheBackend) {
    struct Case {
        Backend backend;
        const char* text;
        const char* compiled;
        std::size_t params;
    };
    const Case cases[] = {
        // Dollar quotes, with a tag and without; a name holding "$" opens none.
        {Backend::Postgres, "SELECT $q$ it is :a $q$ AS x, :a::int AS y",
         "SELECT $q$ it is :a $q$ AS x, $1::int AS y", 1},
        {Backend::Postgres, "SELECT $$:a$$, $q$ $$ :a $q$, :a", "SELECT $$:a$$, $q$ $$ :a $q$, $1",
         1},
        {Backend::Postgres, "SELECT a$q$ :a, x$1 :a", "SELECT a$q$ $1, x$1 $2", 2},
        {Backend::Postgres, "SELECT $q$ :a", "SELECT $q$ :a", 0},
        // A backslash escapes in E'' strings alone; comments nest.
        {Backend::Postgres, R"(SELECT E'it\'s :a', e'\\', :a)", R"(SELECT E'it\'s :a', e'\\', $1)",
         1},
        {Backend::Postgres, R"(SELECT 'a\', :a, tE'x')", R"(SELECT 'a\', $1, tE'x')", 1},
        {Backend::Postgres, "SELECT /* x /* :a */ :a */ :a", "SELECT /* x /* :a */ :a */ $1", 1},
        {Backend::Postgres, "SELECT \"n:a\", 1--:a", "SELECT \"n:a\", 1--:a", 0},
        // A line comment ends at a carriage return too; a dollar quote may follow a number.
        {Backend::Postgres, "SELECT 1 -- :a\r, :a", "SELECT 1 -- :a\r, $1", 1},
        {Backend::Postgres, "SELECT 1$$ :a $$, :a", "SELECT 1$$ :a $$, $1", 1},
        // "x$1" and "$$1" would be a name and a dollar quote: the placeholder stands apart.
        {Backend::Postgres, "SELECT x:a, $:a", "SELECT x $1, $ $2", 2},
        // MySQL: backslash escapes in both literals, back-quoted names, "#" and "-- " comments;
        // "--" before anything but a blank is two minus signs.
        {Backend::MySql, R"(SELECT 'it\'s :a', "q\" :a", :a)", R"(SELECT 'it\'s :a', "q\" :a", ?)",
         1},
        {Backend::MySql, "SELECT 1 AS `x:a`, `y``:a`, :a", "SELECT 1 AS `x:a`, `y``:a`, ?", 1},
        {Backend::MySql, "SELECT :a # :a\n, 1--:a", "SELECT ? # :a\n, 1--?", 2},
        {Backend::MySql, "SELECT 1 -- :a\r, :a", "SELECT 1 -- :a\r, :a", 0},
        {Backend::MySql, "SELECT 1 --\x7f :a\n, :a", "SELECT 1 --\x7f :a\n, ?", 1},
        // The server runs what an executable comment holds: its names are bound, and its "*/"
        // ends it ("*/*" opens no comment there).
        {Backend::MySql, "SELECT 1 /*! , :a */, :a", "SELECT 1 /*! , ? */, ?", 2},
        {Backend::MySql, "SELECT 1 /*M!100000 + :a */ /*m! :a */",
         "SELECT 1 /*M!100000 + ? */ /*m! :a */", 1},
        {Backend::MySql, "SELECT 2 /*! + 1 */* :a", "SELECT 2 /*! + 1 */* ?", 1},
        {Backend::MySql, "SELECT $q$ :a $q$", "SELECT $q$ ? $q$", 1},
        // SQLite: [] and back-quoted names, no backslash escape, comments that do not nest.
        {Backend::Sqlite, "SELECT [x:a], `y:a`, \"z:a\", :a", "SELECT [x:a], `y:a`, \"z:a\", ?", 1},
        {Backend::Sqlite, R"(SELECT 'a\', :a)", R"(SELECT 'a\', ?)", 1},
        {Backend::Sqlite, "/* /* */ :a */ # :a", "/* /* */ ? */ # ?", 2},
    };
    for (const Case& c : cases) {
        auto r = raw::compile_named(c.backend, c.text, tools_json(R"({"a": 7})"));
        if (c.params == 0) {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error(), "原生 SQL params 中存在未使用的命名参数: :a") << c.text;
            continue;
        }
        ASSERT_TRUE(r) << c.text << ": " << r.error();
        EXPECT_EQ(r->sql, c.compiled) << c.text;
        EXPECT_EQ(r->params.size(), c.params) << c.text;
    }
}

// Beside named parameters, a placeholder of the server's own would be bound to nothing or to a
// named one's value: refused where the server reads it as one, and only there.
TEST(RawNamedCompile, TheServersOwnPlaceholdersAreRefused) {
    struct Case {
        Backend backend;
        const char* text;
        const char* mark;  // the placeholder refused, or nullptr where the text compiles
    };
    const Case cases[] = {
        {Backend::Postgres, "SELECT $1, :a", "$1"},
        {Backend::Postgres, "SELECT :a, ($12)", "$12"},
        // "$1" opens no dollar quote; after a named parameter it stands apart from the name.
        {Backend::Postgres, "SELECT $1 :a $1", "$1"},
        {Backend::Postgres, "SELECT :a$1", "$1"},
        // A name may hold "$"; "?" is an operator there.
        {Backend::Postgres, "SELECT x$1, :a, ?", nullptr},
        {Backend::Postgres, R"(SELECT '$1', "$1", $q$ $1 $q$, E'\' $1', :a /* $1 */ -- $1)",
         nullptr},
        {Backend::MySql, "SELECT :a, ?", "?"},
        // The server runs what an executable comment holds.
        {Backend::MySql, "SELECT :a /*! , ? */", "?"},
        {Backend::MySql, "SELECT '?', \"\\\" ?\", `?`, :a, @v, $1 # ?\n/* ? */ -- ?", nullptr},
        {Backend::Sqlite, "SELECT ?, :a", "?"},
        {Backend::Sqlite, "SELECT :a, ?12", "?12"},
        {Backend::Sqlite, "SELECT :a, $1", "$1"},
        {Backend::Sqlite, "SELECT :a, @v::w", "@v::w"},
        {Backend::Sqlite, "SELECT :a, #v", "#v"},
        // "$v(…)" is one parameter up to its ")", the name of ours inside it included.
        {Backend::Sqlite, "SELECT $v(:a), :a", "$v(:a)"},
        {Backend::Sqlite, R"(SELECT '?', [$v], `@v`, "#v", x$1, :a /* ? */ -- $v)", nullptr},
        {Backend::Sqlite, "SELECT :a, # v, @ v, $", nullptr},
    };
    for (const Case& c : cases) {
        auto r = raw::compile_raw_stmt(c.backend, c.text, tools_json(R"({"a": 7})"), std::nullopt);
        if (c.mark == nullptr) {
            EXPECT_TRUE(r) << c.text << ": " << r.error();
            continue;
        }
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error(),
                  std::string("原生 SQL 命名档（params 为对象）不接受后端自身的占位符 ") + c.mark +
                      "：它不会按名称绑定 params 中的值（请改用 :name，或以数组按位置传参）")
            << c.text;
    }
}

TEST(RawNamedCompile, MissingAndUnusedNamesAreRefused) {
    EXPECT_EQ(refused(Backend::Sqlite, "SELECT :a, :zz, :b", tools_json(R"({"a": 1})")),
              "原生 SQL 命名参数 :zz 未在 params 中提供");
    EXPECT_EQ(refused(Backend::Sqlite, "SELECT :a", tools_json(R"({"z": 0, "a": 1, "m": 2})")),
              "原生 SQL params 中存在未使用的命名参数: :m, :z");
}

TEST(RawStmtCompile, ChecksRunInOrder) {
    // Empty text is refused before params are looked at, with Unicode white space trimmed too.
    EXPECT_EQ(refused(Backend::MySql, " \t\n\u3000\u00a0 ", tools_json("\"s\"")),
              "原生 SQL 文本为空");
    EXPECT_EQ(refused(Backend::MySql, "", tools_json("null")), "原生 SQL 文本为空");
    EXPECT_EQ(refused(Backend::MySql, "SELECT :a", tools_json("\"s\"")),
              "原生 SQL params 仅支持数组（位置档）或对象（命名档），收到 string");
    EXPECT_EQ(refused(Backend::MySql, "SELECT 1", tools_json("false")),
              "原生 SQL params 仅支持数组（位置档）或对象（命名档），收到 bool");
    EXPECT_EQ(refused(Backend::MySql, "SELECT 1", tools_json("-2.5")),
              "原生 SQL params 仅支持数组（位置档）或对象（命名档），收到 number");
}

TEST(RawStmtCompile, PositionalAndAbsentParamsLeaveTheTextAlone) {
    auto pos = raw::compile_raw_stmt(Backend::Postgres, " SELECT :a, $1 ", tools_json("[1, null]"),
                                     std::nullopt);
    ASSERT_TRUE(pos);
    EXPECT_EQ(pos->sql, " SELECT :a, $1 ");
    EXPECT_EQ(pos->params, tools_json("[1, null]"));
    auto none = raw::compile_raw_stmt(Backend::Postgres, "DELETE FROM t WHERE a = :a",
                                      tools_json("null"), false);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->sql, "DELETE FROM t WHERE a = :a");
    EXPECT_EQ(none->params, tools_json("[]"));
    EXPECT_FALSE(none->is_write);
    EXPECT_EQ(sorted_keys(none->to_value()),
              sorted_keys(tools_json(
                  R"({"isWrite": false, "params": [], "sql": "DELETE FROM t WHERE a = :a"})")));
}

struct InferCase {
    const char* text;
    bool write;
    Backend backend = Backend::Sqlite;
};

class RawInferWrite : public testing::TestWithParam<InferCase> {};

TEST_P(RawInferWrite, OnlyPlainlyOneReadStatementIsARead) {
    EXPECT_EQ(raw::infer_is_write(GetParam().backend, GetParam().text), GetParam().write)
        << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    RawFirstWords, RawInferWrite,
    testing::Values(InferCase{"SELECT 1", false}, InferCase{"  (select 1)", false},
                    InferCase{"( \n select 1)", false}, InferCase{"((select 1))", true},
                    InferCase{"with x as (select 1) select * from x", false},
                    InferCase{"show tables", false}, InferCase{"values (1), (2)", false},
                    InferCase{"EXPLAIN ANALYZE SELECT 1", false},
                    InferCase{"\u3000SELECT 1", false}, InferCase{"WITHX", true},
                    InferCase{"SELECT1", true}, InferCase{"select_all()", true},
                    InferCase{"DELETE FROM t", true}, InferCase{"insert into t values (1)", true},
                    InferCase{"-- note\nSELECT 1", false}, InferCase{"/* r */ SELECT 1", false},
                    InferCase{"(", true}, InferCase{"", true}, InferCase{"-- only", true},
                    // Settings and reads of a table by name are not plain reads.
                    InferCase{"pragma journal_mode = wal", true}, InferCase{"table t", true}));

INSTANTIATE_TEST_SUITE_P(
    RawStatementShapes, RawInferWrite,
    testing::Values(
        InferCase{"SELECT 1;", false}, InferCase{"SELECT 1; -- done", false},
        InferCase{"SELECT 1; DROP TABLE x", true}, InferCase{"SELECT 1;;", true},
        InferCase{R"(SELECT ';' AS a, "b;" FROM t -- ;)" "\n", false},
        InferCase{"SELECT 'it''s; fine'", false}, InferCase{"SELECT 'open; DROP TABLE x", true},
        InferCase{"SELECT 1 /* ; */ FROM t", false}, InferCase{"SELECT 1 /* ; DROP", true},
        // A backslash escapes on MySQL and not elsewhere: no plain read.
        InferCase{R"(SELECT 'a\'; DROP TABLE x; -- ')", true},
        InferCase{R"(SELECT 'a\'''; DROP TABLE x; -- ')", true},
        InferCase{"SELECT $$;$$", true, Backend::Postgres},
        InferCase{"SELECT $$'$$; DROP TABLE x; --'", true, Backend::Postgres},
        InferCase{"SELECT $1 FROM t", false, Backend::Postgres},
        InferCase{"WITH d AS (DELETE FROM t RETURNING *) SELECT * FROM d", true},
        InferCase{"with u as (update t set a = 1 returning a) select a from u", true},
        InferCase{"SELECT * INTO backup FROM t", true},
        InferCase{"SELECT a FROM t INTO @v", true, Backend::MySql},
        InferCase{"EXPLAIN ANALYZE DELETE FROM t", true},
        InferCase{"SELECT * FROM t FOR UPDATE", true},
        InferCase{"SELECT * FROM t FOR SHARE", true},
        InferCase{R"(SELECT "update", updated_at FROM t)", false},
        // MySQL comments: "#" and "-- " (a blank after the dashes); "--1" is arithmetic there.
        InferCase{"SELECT 1 # ;\n", false, Backend::MySql},
        InferCase{"SELECT 1 # '\n; DROP TABLE x; -- '", true, Backend::MySql},
        InferCase{"SELECT 1 --x'\n; DROP TABLE x; --'", true, Backend::Postgres},
        InferCase{"SELECT 2 --1;\nDROP TABLE x", true, Backend::MySql},
        InferCase{"SELECT `a;b` FROM t", false, Backend::MySql},
        InferCase{"SELECT 1 /*! ; DROP TABLE x */", true, Backend::MySql}));

TEST(SchemaOverlay, MemberRules) {
    const Json base =
        tools_json(R"({"name": "A", "timestamps": true, "write": ["admin"], "read": ["x"],
        "fields": {"a": {"type": "string"}, "b": {"type": "number", "required": true}},
        "relations": {"r": {"model": "B"}}, "computes": {"c": {}}, "indexes": [1]})");
    const Json over = tools_json(R"({"name": "Other", "timestamps": false, "namespace": "n",
        "fields": {"b": {"type": "string"}, "c": {"type": "date"}}, "relations": {"s": {"model": "C"}},
        "write": null, "idPrefix": "A_", "indexes": [], "datasource": "x"})");
    EXPECT_EQ(sorted_keys(overlay::merge_one(base, over)),
              sorted_keys(tools_json(R"({"name": "A", "timestamps": true,
        "write": null, "read": ["x"], "idPrefix": "A_", "computes": {"c": {}}, "indexes": [],
        "fields": {"a": {"type": "string"}, "b": {"type": "string"}, "c": {"type": "date"}},
        "relations": {"r": {"model": "B"}, "s": {"model": "C"}}})")));
}

TEST(SchemaOverlay, MapsAreOnlyMergedWhereTheBaseHasThem) {
    const Json over =
        tools_json(R"({"fields": {"x": {"type": "string"}}, "relations": {"r": {}}})");
    EXPECT_EQ(overlay::merge_one(tools_json(R"({"name": "A"})"), over),
              tools_json(R"({"name": "A"})"));
    EXPECT_EQ(overlay::merge_one(tools_json(R"({"fields": null, "relations": [1]})"), over),
              tools_json(R"({"fields": {"x": {"type": "string"}}, "relations": {"r": {}}})"));
    // A non-object on either side leaves the base as it is.
    EXPECT_EQ(overlay::merge_one(tools_json("[1]"), over), tools_json("[1]"));
    EXPECT_EQ(overlay::merge_one(tools_json(R"({"read": 1})"), tools_json("\"x\"")),
              tools_json(R"({"read": 1})"));
}

// Patterns written for each engine's regular expressions: the texts bound in place of the
// document database's, and the refusals naming what an engine lacks. What the texts match on the
// engines themselves is tested against the reference in tests/test_sql_patterns.py.
#include <gtest/gtest.h>

#include <string>

#include "dialect/filter/regex.hpp"

using quillet::dialect::Backend;
using quillet::dialect::filter::engine_pattern;

namespace {

const Backend kMy = Backend::MySql;
const Backend kPg = Backend::Postgres;
const Backend kLite = Backend::Sqlite;

struct Written {
    Backend backend;
    const char* pattern;
    const char* options;
    const char* bound;
};

std::string outcome(Backend b, const char* pattern, const char* options = "") {
    auto r = engine_pattern(b, pattern, options, "t.s");
    return r ? *r : "refused: " + r.error();
}

}  // namespace

TEST(DialectRegex, PatternsAreWrittenInEachEnginesTerms) {
    const Written cases[] = {
        // MariaDB reads PCRE itself: the options join a leading group, the rest stays.
        {kMy, "^x", "mi", "(?im)^x"},
        {kMy, "(?i)x(?#c)", "m", "(?im)x(?#c)"},
        // What PCRE reads and this reader does not know is the engine's to judge.
        {kMy, R"(\p{L}+\R(a)(?1)*+)", "", R"(\p{L}+\R(a)(?1)*+)"},
        // Leading option groups, one or several, join $options; x is spent on the way.
        {kLite, "(?i)(?m)x", "s", "(?ims)x"},
        {kPg, "(?i)x", "x", "(?i)x"},
        // PostgreSQL's line ends: "." stops at one unless s, "$" stands before a final one
        // unless m, escapes and bracket members are copied with punctuation escaped.
        {kPg, R"(a\.b\$)", "", R"(a\.b\$)"},
        {kPg, "[.$]x[^.]", "", R"([\.\$]x[^\.])"},
        {kPg, "[].]", "", R"([\]\.])"},
        {kPg, "[^]$.]", "", R"([^\]\$\.])"},
        {kPg, "[[:alpha:].]", "", R"([[:alpha:]\.])"},
        {kPg, R"([\].].)", "", R"([\]\.][^\n])"},
        {kPg, "x$|y$", "", R"(x(?=\n?$)|y(?=\n?$))"},
        {kPg, "(?:a)(?=b)(?!c)(?<=d)(?<!e)", "m", "(?w)(?:a)(?=b)(?!c)(?<=d)(?<!e)"},
        // With m no engine here lets "^" match after a final line end, as PCRE does not.
        {kLite, "^a", "m", R"((?m)(?:\A|^(?!\Z))a)"},
        // PCRE's "\Z" also before a final line end, its "\z" at the very end alone; PostgreSQL's
        // "\b" is a backspace and its "\B" a backslash; Python's "\B" fails on an empty text.
        {kPg, R"(a\Z|b\z)", "", R"(a(?=\n?\Z)|b\Z)"},
        {kLite, R"(a\Z|b\z)", "", R"(a(?=\n?\Z)|b\Z)"},
        {kPg, R"(\bx\B)", "", R"(\yx\Y)"},
        {kLite, R"(\B)", "", R"((?:\B|\A\Z))"},
        // Under x blanks and comments go, a comment's bracket opening nothing; "#" is a
        // character without x; a comment group goes everywhere.
        {kPg, "a # [ see\n.", "x", R"(a[^\n])"},
        {kPg, "a [#] .", "x", R"(a[\#][^\n])"},
        {kPg, "#[.]", "", R"(#[\.])"},
        {kPg, "a(?#note)b", "", "ab"},
        // PCRE skips blanks and comments between a repeat and its lazy mark, Python's re does
        // not; PCRE's blanks beyond ASCII's are Python's characters.
        {kLite, "a+ ?b", "x", "a+?b"},
        {kLite, "a\u2028b", "x", "ab"},
        {kLite, "a+(?#c)?", "", "a+?"},
        // Characters by code: each engine's own escapes, of fixed length.
        {kPg, R"(\x41\e\cA\101)", "", R"(\u0041\u001B\u0001\u0041)"},
        {kLite, R"(\x{212a}\400\x4)", "", R"(\u212A\u0100\x04)"},
        // A brace that is no repeat is a character; a digit after a reference (its blank gone
        // under x) goes in brackets, so that it does not join the reference's number; past the
        // groups opened, digits are octal.
        {kPg, "a{1,2", "", R"(a\{1,2)"},
        {kPg, R"((a)\1{2})", "", R"((a)\1{2})"},
        {kPg, R"((a)\1 0\1\x30)", "x", R"((a)\1[0]\1\u0030)"},
        {kLite, R"((a)\10)", "", R"((a)\x08)"},
        // Python's re has named groups in its own spelling, and lookbehinds of one length:
        // branches of different lengths become a lookbehind each.
        {kLite, R"((?<n>a)\k<n>(?'m'b)(?P=m))", "", "(?P<n>a)(?P=n)(?P<m>b)(?P=m)"},
        {kLite, "(?<=a|bc)d(?<!x|yz)", "", "(?:(?<=a)|(?<=bc))d(?:(?<!x)(?<!yz))"},
        {kLite, "a*+(?>b)", "", "a*+(?>b)"},
        {kLite, "(?x: a )b(?-i:c)", "", "(?:a)b(?-i:c)"},
        // Case folding. PostgreSQL folds a letter with its upper and lower case alone: the rest
        // of its class is added, a titlecase letter as a range of itself, which it keeps.
        {kPg, "k", "i", "(?i)[kK\u212A]"},  // the Kelvin sign
        {kPg, "ǅ", "i", "(?i)[ǅ-ǅǄǆ]"},
        {kPg, "[a-z]", "i", "(?i)[a-zK\u212ASſ]"},
        {kPg, "É", "i", "(?i)É"},
        // It folds ı with I and İ with i, which PCRE keeps apart: guarded off.
        {kPg, "ı", "i", "(?i)(?:(?![I])ı)"},
        {kPg, "[^ı]", "i", "(?i)(?:[^ı]|[I])"},
        // Python's re folds i, I, ı and İ together: the others are guarded off with i turned
        // off for them.
        {kLite, "i", "i", "(?i)(?:(?-i:(?![ıİ]))i)"},
        {kLite, "[^I]", "i", "(?i)(?:[^I]|(?-i:[ıİ]))"},
        {kLite, "[\\wi]", "i", "(?i)[\\wi]"},
        {kLite, "(?-i:i)", "i", "(?i)(?-i:i)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(outcome(c.backend, c.pattern, c.options), c.bound)
            << c.backend.as_str() << " " << c.pattern << " /" << c.options;
}

TEST(DialectRegex, WhatAnEngineLacksIsRefusedNamingIt) {
    EXPECT_EQ(outcome(kLite, "f(?i)OO"),
              "refused: $regex 的模式含行内修饰符 (?i)：后端 sqlite 的正则表达式不支持它或读作他义"
              "（字段 t.s），拒绝翻译该条件");
    EXPECT_EQ(outcome(kPg, R"(\p{L})"),
              "refused: $regex 的模式含转义 \\p：后端 postgres 的正则表达式不支持它或读作他义"
              "（字段 t.s），拒绝翻译该条件");
    struct Refused {
        Backend backend;
        const char* pattern;
        const char* options;
        const char* what;
    };
    const Refused cases[] = {
        {kPg, "a(?i)b", "", "行内修饰符 (?i)"},
        {kLite, "(?-i)a", "i", "行内修饰符 (?-i)"},
        {kLite, "(?xx)[a b]", "", "行内修饰符 (?xx)"},
        {kPg, "(?i:a)", "", "带范围的修饰符 (?i:"},
        {kPg, "(?<n>a)", "", "命名分组 (?<n>"},
        {kPg, "(?P<n>a)", "", "命名分组 (?P<n>"},
        {kPg, "(?>a)", "", "原子分组 (?>"},
        {kPg, "a*+", "", "占有量词 *+"},
        {kPg, "a{2}+", "", "占有量词 {2}+"},
        {kPg, "(?=a)*", "", "重复的断言 *"},
        {kPg, "a{256}", "", "超过 255 次的重复 {256}"},
        {kPg, R"((?=(a))\1)", "", "与断言内捕获分组相关的反向引用 \\1"},
        {kPg, R"((a)(?=\1))", "", "与断言内捕获分组相关的反向引用 \\1"},
        {kPg, "[[:^alpha:]]", "", "取反的 POSIX 字符类 [:^alpha:]"},
        {kPg, "[[:upper:]]", "", "大小写字符类 [:upper:]"},
        {kLite, "[[:alpha:]]", "", "POSIX 字符类 [:alpha:]"},
        {kLite, "[[:<:]]a", "", "POSIX 字符类 [[:<:]]"},
        {kLite, "(?<=a+)b", "", "长度不定的后顾断言 (?<="},
        {kPg, "(?<!(a|bc))d", "", "长度不定的后顾断言 (?<!"},
        {kLite, R"(\1(a))", "", "引用未闭合分组的反向引用 \\1"},
        {kLite, R"((a\1))", "", "引用未闭合分组的反向引用 \\1"},
        {kLite, R"((?P=n)(?P<n>a))", "", "引用未闭合分组的反向引用 (?P=n)"},
        {kLite, R"((a)(b)(c)(d)(e)(f)(g)(h)(i)(j)\10)", "", "两位数以上的反向引用 \\10"},
        {kLite, "a{,2}", "", "各版本 PCRE 读法不同的重复 {,2}"},
        {kPg, "a{ 2 }", "", "各版本 PCRE 读法不同的重复 { 2 }"},
        {kLite, "(?(1)a|b)", "", "条件分组 (?("},
        {kPg, "(?R)", "", "递归或子模式调用 (?R)"},
        {kLite, "(a|b(?1))", "", "递归或子模式调用 (?1)"},
        {kLite, "(?|(a)|(b))", "", "分支重置分组 (?|"},
        {kLite, "(?C1)a", "", "标注 (?C1)"},
        {kPg, "(*UCP)a", "", "控制动词 (*UCP)"},
        {kLite, R"(\Qa.b\E)", "", "转义 \\Q"},
        {kLite, R"(a\Kb)", "", "转义 \\K"},
        {kPg, R"([\h])", "", "转义 \\h"},
        {kLite, R"([\Z])", "", "转义 \\Z"},
    };
    for (const auto& c : cases) {
        const std::string expected = "refused: $regex 的模式含" + std::string(c.what) + "：后端 " +
                                     std::string(c.backend.as_str()) +
                                     " 的正则表达式不支持它或读作他义（字段 t.s），拒绝翻译该条件";
        EXPECT_EQ(outcome(c.backend, c.pattern, c.options), expected)
            << c.backend.as_str() << " " << c.pattern;
    }
}

TEST(DialectRegex, PatternsPcreDoesNotCompileAreRefusedOnEveryEngine) {
    const std::pair<const char*, const char*> cases[] = {
        {"\\", "末尾的反斜杠 \\"},
        {"(a", "未闭合的分组 ("},
        {"a)", "多余的 )"},
        {"[a", "未闭合的字符类 ["},
        {"*a", "前面没有可重复内容的量词 *"},
        {"^*", "前面没有可重复内容的量词 *"},
        {"(|*)", "前面没有可重复内容的量词 *"},
        {"a**", "连用的量词 *"},
        {"a{2}{3}", "连用的量词 {3}"},
        {"a{3,2}", "上下界逆序的重复 {3,2}"},
        {"a{70000}", "超过 65535 次的重复 {70000}"},
        {"[z-a]", "逆序的范围 z-a"},
        {R"([a-\d])", "以字符类为端点的范围 a-\\d"},
        {"[:alpha:]", "字符类外的 POSIX 写法 [:alpha:]"},
        {"[[.a.]]", "不支持的排序元素 [.a.]"},
        {"[[:alfa:]]", "未知的 POSIX 字符类 [:alfa:]"},
        {"(?a)x", "无法识别的修饰符 (?a)"},
        {"(?<1>x)", "无效的分组名 (?<1>"},
        {"(?<n>a)(?<n>b)", "重名的分组 (?<n>"},
        {"\\c", "不完整的转义 \\c"},
        {"\\x{110000}", "不完整或越界的转义 \\x{"},
        {"(?#a", "未闭合的注释 (?#"},
    };
    for (Backend b : {kPg, kLite, kMy}) {
        for (const auto& [pattern, what] : cases) {
            // Named groups are PostgreSQL's refusal before their names are read.
            if (b == kPg && std::string_view(pattern).starts_with("(?<")) continue;
            EXPECT_EQ(outcome(b, pattern), "refused: $regex 的模式不是有效的正则表达式（" +
                                               std::string(what) + "；字段 t.s），拒绝翻译该条件")
                << b.as_str() << " " << pattern;
        }
    }
}

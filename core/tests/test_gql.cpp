// The GQL tokenizer, parser and Ast. Error positions are token indexes, which the Python view
// only shows inside message texts, so the rules are pinned here case by case.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pipeline/ast.hpp"
#include "pipeline/parse.hpp"
#include "pipeline/token.hpp"

using namespace quillet;
using namespace quillet::pipeline;

namespace {

// Flattens the token list into one JSON array, so a case compares the type, text and order of its
// tokens in a single equality. Text that yields no token gives an empty array, not null.
Json tokens_value(std::string_view gql) {
    Json out = Json::array();
    for (const auto& t : token::tokenize(gql)) out.push_back(token::token_to_value(t));
    return out;
}

// Concatenates n copies; n = 0 gives an empty string.
std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

// {"relations": {"r": {"relations": {"r": …}}}} with `levels` relation levels below the root.
Json nested_ast_value(std::size_t levels) {
    // Built from the innermost object outwards in a loop, so a depth of 100000 costs no call stack
    // here.
    Json cur = Json::object();
    for (std::size_t i = 0; i < levels; ++i) {
        Json outer = Json::object();
        // Indexing creates the "relations" object and its "r" member. The move keeps each step
        // cheap; copying would duplicate the whole nested value at every level.
        outer["relations"]["r"] = std::move(cur);
        cur = std::move(outer);
    }
    // Set after the loop, so the model lands on the outermost object alone. With levels = 0 the
    // result is just {"model": "M"}.
    cur["model"] = "M";
    return cur;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Tokenizer

TEST(GqlTokenize, Rules) {
    struct Case {
        std::string gql;
        const char* tokens;
    };
    // A digit may continue a name but not start one, so "a1" stays whole while "1a" loses its
    // digit and leaves "a". The literal holding the bytes ff and fe is split before the letter
    // because a hex escape would otherwise take the following "a" as one more digit.
    const std::vector<Case> cases = {
        {"", R"j([])j"},
        {" \t\r\n", R"j([])j"},
        {"User(limit: $l){ name }",
         R"j([{"t":"id","v":"User"},{"t":"p","v":"("},{"t":"id","v":"limit"},{"t":"p","v":":"},
             {"t":"id","v":"$l"},{"t":"p","v":")"},{"t":"p","v":"{"},{"t":"id","v":"name"},
             {"t":"p","v":"}"}])j"},
        {"a1 1a", R"j([{"t":"id","v":"a1"},{"t":"id","v":"a"}])j"},
        {"x.y $cond _a$b.c9", R"j([{"t":"id","v":"x.y"},{"t":"id","v":"$cond"},
                                 {"t":"id","v":"_a$b.c9"}])j"},
        // A reference stops at "." and "$"; "@" alone is a whole reference.
        {"@a_1.b", R"j([{"t":"ref","v":"@a_1"},{"t":"id","v":"b"}])j"},
        {"@$x @", R"j([{"t":"ref","v":"@"},{"t":"id","v":"$x"},{"t":"ref","v":"@"}])j"},
        // Numbers, quotes, signs and other symbols leave no token.
        {"10 -5 +x \"word\" '#[]/;'", R"j([{"t":"id","v":"x"},{"t":"id","v":"word"}])j"},
        // Non-ASCII letters and white space (ideographic space, no-break space) are dropped whole.
        {"名字a\u3000b\u00a0c", R"j([{"t":"id","v":"a"},{"t":"id","v":"b"},{"t":"id","v":"c"}])j"},
        {"\xff\xfe" "a\x80", R"j([{"t":"id","v":"a"}])j"},
        {"(){},:", R"j([{"t":"p","v":"("},{"t":"p","v":")"},{"t":"p","v":"{"},{"t":"p","v":"}"},
                     {"t":"p","v":","},{"t":"p","v":":"}])j"},
    };
    // Json equality follows key order, so the expected literals must write "t" before "v", as
    // token_to_value does.
    for (const auto& c : cases) {
        EXPECT_EQ(tokens_value(c.gql), Json::parse(c.tokens)) << c.gql;
    }
}

// ---------------------------------------------------------------------------------------------
// Parser

TEST(GqlParse, Errors) {
    struct Case {
        std::string gql;
        std::string message;
    };
    const std::string p = "ERR_GQL_PARSE:";
    // The text names the relation, so the cases that share it must all put the parameter on a
    // relation called r.
    const std::string no_pipeline =
        p + "关系 \"r\" 的参数不支持 $pipeline（$pipeline 直通仅限根级 GQL）";
    // Positions are counted from 0 over tokens, not characters. In "U(a: $x,, b: $y)" the tokens U
    // ( a : $x take 0 to 4, the separating comma is 5, and the second comma, standing where a key
    // must be, is reported at 6. An unclosed parameter list runs out while looking for another key
    // and so reports a missing id, whereas an unclosed selection reports a missing "}".
    const std::vector<Case> cases = {
        {"", p + "期望 id(undefined) 但已到达末尾"},
        {"   ", p + "期望 id(undefined) 但已到达末尾"},
        {"{a}", p + "期望 id(undefined) 实际 p({) 位置 0"},
        {"@r", p + "期望 id(undefined) 实际 ref(@r) 位置 0"},
        // The number leaves no token, so ")" is taken as the value and "{" stands at the key.
        {"U(limit: 10){a}", p + "期望 id(undefined) 实际 p({) 位置 5"},
        {"U(limit: 10)", p + "期望 id(undefined) 但已到达末尾"},
        {"U(, a: $x)", p + "期望 id(undefined) 实际 p(,) 位置 2"},
        {"U(a: $x,, b: $y)", p + "期望 id(undefined) 实际 p(,) 位置 6"},
        {"U(a $x)", p + "期望 p(:) 实际 id($x) 位置 3"},
        {"U(@r: $x)", p + "期望 id(undefined) 实际 ref(@r) 位置 2"},
        {"U(a: $x", p + "期望 id(undefined) 但已到达末尾"},
        {"U(a:", p + "期望 id(undefined) 但已到达末尾"},
        {"U(a", p + "期望 p(:) 但已到达末尾"},
        {"U{a", p + "期望 p(}) 但已到达末尾"},
        {"U{", p + "期望 p(}) 但已到达末尾"},
        {"U{r{a}", p + "期望 p(}) 但已到达末尾"},
        {"U{a:}", p + "期望 id(undefined) 实际 p(:) 位置 3"},
        {"U{(}", p + "期望 id(undefined) 实际 p(() 位置 2"},
        {"U{@r}", p + "期望 id(undefined) 实际 ref(@r) 位置 2"},
        {"U{a(b: $x}", p + "期望 id(undefined) 实际 p(}) 位置 7"},
        // Pass-through is root-only: refused on a relation at any depth, braces or not, and
        // however many "$" the key carries.
        {"U{r(pipeline: $p){a}}", no_pipeline},
        {"U{a{r($pipeline: @p)}}", no_pipeline},
        {"U{r($$pipeline: x, limit: $l)}", no_pipeline},
    };
    // The ASSERT leaves the test if a query is accepted, so error() is read only from a failed
    // result. A wrong message merely fails its own case and the loop goes on.
    for (const auto& c : cases) {
        auto r = parse::parse_gql(c.gql);
        ASSERT_FALSE(r) << c.gql;
        EXPECT_EQ(r.error(), c.message) << c.gql;
    }
}

// A character the tokenizer would drop from inside a name is refused, never read as a shorter
// name; white space beyond ASCII still separates tokens. Positions count characters, from 1.
TEST(GqlParse, RefusesCharactersNoNameHolds) {
    // The message is cut around its two variable parts: p ends just before the refused character,
    // and tail begins just after its position.
    const std::string p = "ERR_GQL_PARSE:GQL 中的字符 \"";
    const std::string tail = "个字符）不能构成名称：名称只由 ASCII 字母、数字、_、$ 和 . 组成，"
                             "拒绝解析（不按去掉该字符后的名称查询）";
    struct Case {
        std::string gql;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"t\u00e9 { n }", p + "\u00e9\"（第 2 " + tail},
        {"T { a\u00e9 }", p + "\u00e9\"（第 6 " + tail},
        {"\u540d\u5b57 { a }", p + "\u540d\"（第 1 " + tail},
        {"T\u3000{ a\u00a0\U0001F600 }", p + "\U0001F600\"（第 7 " + tail},
        {"T { a\xff }", "ERR_GQL_PARSE:GQL 文本不是合法的 UTF-8（第 6 个字符处）"},
        {"T { a\xc3 }", "ERR_GQL_PARSE:GQL 文本不是合法的 UTF-8（第 6 个字符处）"},
        {"T { a\xed\xa0\x80 }", "ERR_GQL_PARSE:GQL 文本不是合法的 UTF-8（第 6 个字符处）"},
    };
    for (const auto& c : cases) {
        auto r = parse::parse_gql(c.gql);
        ASSERT_FALSE(r.has_value()) << c.gql;
        EXPECT_EQ(r.error(), c.message) << c.gql;
    }
    // Three separators beyond ASCII stand here: an ideographic space, a no-break space and a line
    // separator. If the last were dropped without separating, the fields would come out as one
    // name "ab".
    auto spaced = parse::parse_gql("T\u3000{\u00a0a\u2028b }");
    ASSERT_TRUE(spaced.has_value()) << spaced.error();
    EXPECT_EQ(spaced->fields, (std::vector<std::string>{"a", "b"}));
}

TEST(GqlParse, Accepted) {
    struct Case {
        std::string gql;
        const char* ast;
    };
    // A name in a selection becomes a relation as soon as "(" or "{" follows it, even for an empty
    // "e{}"; otherwise it is a field. The key "$" loses its one character and is stored under the
    // empty name. "r(pipeline: :)" is accepted although a relation may not carry pipeline, because
    // a punctuation value records no parameter and so leaves nothing to refuse.
    const std::vector<Case> cases = {
        {"User", R"({"model":"User","params":{},"fields":[],"relations":{}})"},
        // What follows the model, or the root selection, is ignored.
        {"User extra : }", R"({"model":"User","params":{},"fields":[],"relations":{}})"},
        {"User{a} {b}", R"({"model":"User","params":{},"fields":["a"],"relations":{}})"},
        {"User(limit: $l, sort: @s)",
         R"({"model":"User","params":{"limit":"$l","sort":"@s"},"fields":[],"relations":{}})"},
        // Commas are optional, a trailing one is fine, and keys lose every leading "$".
        {"User($$limit: $l $: $e,)",
         R"({"model":"User","params":{"":"$e","limit":"$l"},"fields":[],"relations":{}})"},
        {"User(a: $x, a: $y)",
         R"({"model":"User","params":{"a":"$y"},"fields":[],"relations":{}})"},
        // A punctuation value is consumed but not recorded; quotes vanish around a word.
        {"User(a: :, b: {, c: \"word\")",
         R"({"model":"User","params":{"c":"word"},"fields":[],"relations":{}})"},
        {"User(pipeline: $p){a}",
         R"({"model":"User","params":{"pipeline":"$p"},"fields":["a"],"relations":{}})"},
        {"User{,a,,b.c,}", R"({"model":"User","params":{},"fields":["a","b.c"],"relations":{}})"},
        {"User{r(limit: $l) e{} f}",
         R"({"model":"User","params":{},"fields":["f"],"relations":{
             "e":{"fields":[],"params":{},"relations":{}},
             "r":{"fields":[],"params":{"limit":"$l"},"relations":{}}}})"},
        {"User{r(pipeline: :)}",
         R"({"model":"User","params":{},"fields":[],"relations":{
             "r":{"fields":[],"params":{},"relations":{}}}})"},
        {"User{o(sort: $s){x s(k: @k){y}}}",
         R"({"model":"User","params":{},"fields":[],"relations":{
             "o":{"fields":["x"],"params":{"sort":"$s"},"relations":{
               "s":{"fields":["y"],"params":{"k":"@k"},"relations":{}}}}}})"},
    };
    // Both sides go through sorted_keys because the literals don't follow the order of the query
    // text: "e" is written before "r" although r comes first in the query.
    for (const auto& c : cases) {
        auto r = parse::parse_gql(c.gql);
        ASSERT_TRUE(r) << c.gql << ": " << r.error();
        EXPECT_EQ(sorted_keys(r->to_value()), sorted_keys(Json::parse(c.ast))) << c.gql;
    }
}

TEST(GqlParse, DuplicatesStayInTheAstButNotInItsJson) {
    auto r = parse::parse_gql("User{a r{x} a r{y}}");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->fields, (std::vector<std::string>{"a", "a"}));
    // Relations are held as a list of name and subtree pairs, so the same name can appear twice
    // and each entry keeps its own selection.
    ASSERT_EQ(r->relations.size(), 2u);
    EXPECT_EQ(r->relations[0].second.fields, std::vector<std::string>{"x"});
    EXPECT_EQ(r->relations[1].second.fields, std::vector<std::string>{"y"});
    // A JSON object has one slot per key, so the later r{y} replaces r{x}. Code that goes through
    // to_value therefore loses the first selection, while code that walks the Ast still sees both.
    EXPECT_EQ(r->to_value()["relations"], Json::parse(
        R"({"r":{"fields":["y"],"params":{},"relations":{}}})"));
}

TEST(GqlParse, ParseFromTokensLeavesThemToTheCaller) {
    // The text gives four tokens: User, {, a and }. The size check at the end shows that parsing
    // from a token list leaves that list intact for its owner.
    const auto tokens = token::tokenize("User{a}");
    auto r = parse::parse(tokens);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->fields, std::vector<std::string>{"a"});
    EXPECT_EQ(tokens.size(), 4u);
}

TEST(GqlParse, ParserStateIsTheTokenIndex) {
    parse::Parser parser(token::tokenize("(a: $x) {"));
    // The parser starts on the "(" itself and consumes through the matching ")". Those are tokens
    // 0 to 4, so the index stops at 5, on the "{".
    auto params = parser.parse_params();
    ASSERT_TRUE(params) << params.error();
    EXPECT_EQ(parser.position(), 5u);
    // Without a text argument, consume checks the token type alone, and the message prints the
    // absent text as "undefined". That is where the "id(undefined)" in the error cases comes from.
    auto bad = parser.consume(token::Token::Id);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "ERR_GQL_PARSE:期望 id(undefined) 实际 p({) 位置 5");
    // A failed consume must not advance, or the next call would skip the token that was refused.
    // The "{" is still there to be taken below, which moves the index to 6, one past the last
    // token.
    EXPECT_EQ(parser.position(), 5u);
    auto brace = parser.consume(token::Token::P, "{");
    ASSERT_TRUE(brace);
    EXPECT_EQ(brace->text, "{");
    EXPECT_EQ(parser.position(), 6u);
}

TEST(GqlParse, SelectionNestingIsBounded) {
    // "M{r{r…": the k-th "{" is token 2k-1.
    const auto depth = parse::kMaxSelectionDepth;
    // The innermost r has no braces after it and is a plain field, so this query opens exactly as
    // many selections as the bound allows.
    auto deepest = parse::parse_gql("M" + repeat("{r", depth) + repeat("}", depth));
    ASSERT_TRUE(deepest) << deepest.error();

    // One more "{" crosses the bound, and the error points at that brace. With a bound of 3, for
    // example, the fourth "{" would be token 2 * 4 - 1 = 7.
    auto too_deep = parse::parse_gql("M" + repeat("{r", depth + 1) + repeat("}", depth + 1));
    ASSERT_FALSE(too_deep);
    EXPECT_EQ(too_deep.error(),
              "ERR_GQL_PARSE:嵌套层数超限 位置 " + std::to_string(2 * (depth + 1) - 1));

    // Hostile input fails the same way instead of exhausting the stack.
    auto hostile = parse::parse_gql("M" + repeat("{r", 200000));
    // This input never closes a brace, yet it reports the same position as the query just past the
    // bound. The depth check therefore fires on the way down, before the end of the tokens could
    // be noticed.
    ASSERT_FALSE(hostile);
    EXPECT_EQ(hostile.error(),
              "ERR_GQL_PARSE:嵌套层数超限 位置 " + std::to_string(2 * (depth + 1) - 1));

    // The deepest accepted query survives its JSON form.
    auto back = ast::Ast::from_value(deepest->to_value());
    // Ties the parser's bound to the one in from_value. Each nested relation adds two containers
    // to the JSON form, so raising kMaxSelectionDepth too far against kMaxDepth would make
    // accepted queries unreadable here.
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, *deepest);
}

// ---------------------------------------------------------------------------------------------
// Ast

TEST(GqlAst, JsonRoundTrip) {
    // The text mixes commas and plain spaces as separators, holds a dotted name that must stay one
    // field, and has a relation with an empty selection.
    auto parsed = parse::parse_gql(
        "Order(condition: $c, limit: @l){ id total.net, items(sort: $s){ sku p{ name } }, "
        "buyer{} a{x} }");
    ASSERT_TRUE(parsed) << parsed.error();
    const Json v = parsed->to_value();
    // The expected literal lists the relations alphabetically and not as written, so key order is
    // taken out of this comparison.
    EXPECT_EQ(sorted_keys(v),
              sorted_keys(Json::parse(R"({"model":"Order","params":{"condition":"$c","limit":"@l"},
        "fields":["id","total.net"],"relations":{
          "a":{"fields":["x"],"params":{},"relations":{}},
          "buyer":{"fields":[],"params":{},"relations":{}},
          "items":{"fields":["sku"],"params":{"sort":"$s"},"relations":{
            "p":{"fields":["name"],"params":{},"relations":{}}}}}})")));

    auto back = ast::Ast::from_value(v);
    ASSERT_TRUE(back) << back.error();
    // Compared without sorting, which is stricter than the check above: the order of keys must
    // survive the trip as well.
    EXPECT_EQ(back->to_value(), v);
    // Relations come back in the order of the value, which is the order of the text.
    ASSERT_EQ(back->relations.size(), 3u);
    EXPECT_EQ(back->relations[0].first, "items");
    EXPECT_EQ(back->relations[1].first, "buyer");
    EXPECT_EQ(back->relations[2].first, "a");
    EXPECT_EQ(back->relations[0].second.relations.at(0).second.fields,
              std::vector<std::string>{"name"});
}

TEST(GqlAst, FromValueCoercesMalformedMembers) {
    struct Case {
        const char* in;
        const char* out;  // to_value of the result
    };
    // Members of the wrong type read as empty, and unknown ones are ignored. Inside a list or map
    // the treatment differs: a parameter that isn't a string is dropped, while a field that isn't
    // a string becomes "" and keeps its place, so ["x", 2, null, "y"] still has four entries.
    const std::vector<Case> cases = {
        {R"({})", R"({"model":"","params":{},"fields":[],"relations":{}})"},
        {R"({"model":3,"params":[],"fields":{},"relations":[],"other":1})",
         R"({"model":"","params":{},"fields":[],"relations":{}})"},
        {R"({"model":"M","params":{"a":"$a","b":1,"c":null},"fields":["x",2,null,"y"]})",
         R"({"model":"M","params":{"a":"$a"},"fields":["x","","","y"],"relations":{}})"},
        {R"({"model":"M","relations":{"r":{"fields":"x","params":{"k":"@k"}}}})",
         R"({"model":"M","params":{},"fields":[],"relations":{
             "r":{"fields":[],"params":{"k":"@k"},"relations":{}}}})"},
    };
    for (const auto& c : cases) {
        auto r = ast::Ast::from_value(Json::parse(c.in));
        ASSERT_TRUE(r) << c.in << ": " << r.error();
        EXPECT_EQ(sorted_keys(r->to_value()), sorted_keys(Json::parse(c.out))) << c.in;
    }
}

TEST(GqlAst, FromValueRefusesNonObjects) {
    struct Case {
        const char* in;
        const char* message;
    };
    // A relation entry is not coerced as its container is: "relations": [] reads as no relations,
    // but an array standing for one relation fails the whole value, even beside a valid sibling.
    // The message tells the root from a relation, at whatever depth the latter sits.
    const std::vector<Case> cases = {
        {R"([])", "Ast 必须是对象"},
        {R"("User")", "Ast 必须是对象"},
        {R"(null)", "Ast 必须是对象"},
        {R"({"relations":{"a":{},"b":[]}})", "RelAst 必须是对象"},
        {R"({"relations":{"a":{"relations":{"b":{"relations":{"c":1}}}}}})", "RelAst 必须是对象"},
    };
    for (const auto& c : cases) {
        auto r = ast::Ast::from_value(Json::parse(c.in));
        ASSERT_FALSE(r) << c.in;
        EXPECT_EQ(r.error(), c.message) << c.in;
    }
    auto rel = ast::RelAst::from_value(Json::array());
    ASSERT_FALSE(rel);
    EXPECT_EQ(rel.error(), "RelAst 必须是对象");
}

TEST(GqlAst, FromValueFollowsTheConversionDepthBound) {
    // Each relation level adds two containers ("relations" and the relation itself); a value
    // that conversion accepts (at most kMaxDepth containers deep) is read whole.
    const std::size_t deepest = (kMaxDepth - 1) / 2;
    auto ok = ast::Ast::from_value(nested_ast_value(deepest));
    ASSERT_TRUE(ok) << ok.error();
    const ast::RelAst* cur = &ok->relations.at(0).second;
    // Starts at 1 because cur already points at the first relation below the root.
    std::size_t levels = 1;
    while (!cur->relations.empty()) {
        cur = &cur->relations.front().second;
        ++levels;
    }
    EXPECT_EQ(levels, deepest);

    const std::string message =
        "Ast 嵌套超过 " + std::to_string(kMaxDepth) + " 层：拒绝处理过深的查询结构";
    // The first value is one level past the bound and pins the exact limit; the second is far past
    // it and must fail with the same message. This loop variable hides the counter above.
    for (std::size_t levels : {deepest + 1, std::size_t{100000}}) {
        auto r = ast::Ast::from_value(nested_ast_value(levels));
        ASSERT_FALSE(r) << levels;
        EXPECT_EQ(r.error(), message);
    }
}

TEST(GqlAst, CloneSharesNothing) {
    auto a = parse::parse_gql("U(k: $k){f r{g s{h}}}");
    ASSERT_TRUE(a) << a.error();
    ast::Ast copy = a->clone();
    ASSERT_EQ(copy, *a);
    // The change is made two relations down as well as in the root parameters, because a copy that
    // shared its subtrees would still pass a check on the root alone.
    copy.relations[0].second.relations[0].second.fields.push_back("extra");
    copy.params["k"] = "$other";
    EXPECT_EQ(a->relations[0].second.relations[0].second.fields, std::vector<std::string>{"h"});
    EXPECT_EQ(a->params.at("k"), "$k");
}

TEST(GqlAst, ParameterReference) {
    struct Case {
        std::string raw;
        std::optional<std::string> name;
    };
    // The first character is removed whatever it is, so an empty name is a valid result and
    // differs from nullopt, which stands for an empty reference.
    const std::vector<Case> cases = {
        {"", std::nullopt},
        {"$cond", "cond"},
        {"@cond", "cond"},
        {"cond", "ond"},  // a bare word loses its first letter
        {"c", ""},
        {"$", ""},
        {"\xc3\xa9x", ""},  // a multi-byte first character (only from JSON) names the empty entry
    };
    for (const auto& c : cases) {
        auto got = ast::param_ref_name(c.raw);
        ASSERT_EQ(got.has_value(), c.name.has_value()) << c.raw;
        if (got) EXPECT_EQ(*got, *c.name) << c.raw;
    }

    // The entry under the empty key is what a one-character reference such as "x" resolves to,
    // since nothing is left once its first character is removed.
    const Json values = Json::parse(R"({"cond":{"a":1},"gone":null,"":"empty"})");
    ASSERT_NE(ast::resolve_param("$cond", values), nullptr);
    EXPECT_EQ(*ast::resolve_param("@cond", values), Json::parse(R"({"a":1})"));
    // A null stored under the name gives a pointer to that null, while a name that isn't there
    // gives nullptr. Callers of resolve_param can tell the two apart.
    ASSERT_NE(ast::resolve_param("$gone", values), nullptr);
    EXPECT_TRUE(ast::resolve_param("$gone", values)->is_null());
    EXPECT_EQ(*ast::resolve_param("x", values), "empty");
    EXPECT_EQ(ast::resolve_param("$missing", values), nullptr);
    EXPECT_EQ(ast::resolve_param("", values), nullptr);
    // Values that aren't an object hold no names, so the lookup finds nothing instead of failing.
    EXPECT_EQ(ast::resolve_param("$cond", Json::array()), nullptr);

    // param_value takes two steps: the key gives a reference in params, and the reference gives an
    // entry in values. "condition" leads to "$cond" and then to the object, "sort" fails at the
    // second step, and "skip" at the first.
    const ast::Params params = {{"condition", "$cond"}, {"limit", "$gone"}, {"sort", "$missing"}};
    ASSERT_NE(ast::param_value(params, "condition", values), nullptr);
    EXPECT_EQ(ast::param_value(params, "limit", values), nullptr);  // null counts as absent
    EXPECT_EQ(ast::param_value(params, "sort", values), nullptr);
    EXPECT_EQ(ast::param_value(params, "skip", values), nullptr);
}

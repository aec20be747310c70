/*
 * Turns GQL tokens into an `ast::Ast` by recursive descent with one token of lookahead.
 * `parse_gql` checks size and characters before tokenizing, while `parse` starts from ready
 * tokens; both end in `parse_query`, which reads the model name, its parameters and its body.
 * `parse_body` calls itself for nested bodies and decides which items are fields and which are
 * relations. The methods share `pos_` and `depth_`, and the first failure ends the parse, so
 * `depth_` is not restored on the way out.
 */
#include "pipeline/parse.hpp"

namespace quillet::pipeline::parse {

using token::Token;

namespace {

constexpr std::string_view kPrefix = "ERR_GQL_PARSE:";

std::string expected_text(std::optional<std::string_view> text) {
    return text ? std::string(*text) : std::string("undefined");
}

}  // namespace

bool Parser::next_is(std::string_view text) const {
    return pos_ < tokens_.size() && tokens_[pos_].kind == Token::P && tokens_[pos_].text == text;
}

// A mismatch leaves `pos_` in place, so the index in the message is that of the offending token.
Result<Token> Parser::consume(Token::Kind kind, std::optional<std::string_view> text) {
    // Written only for a refusal: most tokens are what the parser expects.
    const auto want = [&] {
        return std::string(token::kind_name(kind)) + "(" + expected_text(text) + ")";
    };
    if (pos_ >= tokens_.size()) {
        return fail(std::string(kPrefix) + "期望 " + want() + " 但已到达末尾");
    }
    const Token& got = tokens_[pos_];
    if (got.kind != kind || (text && got.text != *text)) {
        return fail(std::string(kPrefix) + "期望 " + want() + " 实际 " +
                    std::string(token::kind_name(got.kind)) + "(" + got.text + ") 位置 " +
                    std::to_string(pos_));
    }
    // Nothing reads a token behind the position again: the caller takes it whole.
    return std::move(tokens_[pos_++]);
}

Result<ast::Params> Parser::parse_params() {
    ast::Params params;
    if (!next_is("(")) return params;
    if (auto t = consume(Token::P, "("); !t) return fail(std::move(t.error()));
    // Ends on ")" or on a failure: each round needs an identifier, so a list that runs out of
    // tokens is reported by `consume`.
    while (!next_is(")")) {
        auto key = consume(Token::Id);
        if (!key) return fail(std::move(key.error()));
        if (auto t = consume(Token::P, ":"); !t) return fail(std::move(t.error()));
        // "$$limit", "$limit" and "limit" are one key; a lone "$" is the empty key.
        const std::size_t first = key->text.find_first_not_of('$');
        std::string name = first == std::string::npos ? std::string() : key->text.substr(first);
        // The token after ":" is the value whatever it is, even past the end of the list: a
        // number leaves no token, so whatever follows it is taken in its place.
        if (pos_ < tokens_.size() && tokens_[pos_].kind != Token::P) {
            params.insert_or_assign(std::move(name), std::move(tokens_[pos_].text));
        }
        // Moves on even when no token is left, so `pos_` can pass the size; `next_is` and
        // `consume` compare it with the size before indexing.
        ++pos_;
        if (next_is(",")) ++pos_;
    }
    ++pos_;
    return params;
}

Result<Selection> Parser::parse_body() {
    Selection sel;
    if (!next_is("{")) return sel;
    // Checked before the recursion goes deeper: level 64 is accepted, and a 65th open "{" is
    // refused.
    if (depth_ >= kMaxSelectionDepth) {
        return fail(std::string(kPrefix) + "嵌套层数超限 位置 " + std::to_string(pos_));
    }
    ++pos_;
    ++depth_;
    while (pos_ < tokens_.size()) {
        if (next_is(",")) {
            ++pos_;
            continue;
        }
        if (next_is("}")) break;
        auto name = consume(Token::Id);
        if (!name) return fail(std::move(name.error()));
        // Remembered because "()" yields the same empty parameters as no list at all, yet
        // `orders()` is a relation and `orders` a field.
        const bool has_params = next_is("(");
        auto params = parse_params();
        if (!params) return fail(std::move(params.error()));
        // Keys have lost their "$" by now, so this one name catches both "$pipeline" and
        // "pipeline".
        if (has_params && params->contains("pipeline")) {
            return fail(std::string(kPrefix) + "关系 \"" + name->text +
                        "\" 的参数不支持 $pipeline（$pipeline 直通仅限根级 GQL）");
        }
        if (next_is("{")) {
            auto sub = parse_body();
            if (!sub) return fail(std::move(sub.error()));
            sel.relations.emplace_back(
                std::move(name->text),
                ast::RelAst{std::move(sub->fields), std::move(sub->relations), std::move(*params)});
        } else if (has_params) {
            sel.relations.emplace_back(std::move(name->text),
                                       ast::RelAst{{}, {}, std::move(*params)});
        } else {
            sel.fields.push_back(std::move(name->text));
        }
        if (next_is(",")) ++pos_;
    }
    // The loop also ends when the tokens run out; this is where the missing "}" is then reported.
    if (auto t = consume(Token::P, "}"); !t) return fail(std::move(t.error()));
    --depth_;
    return sel;
}

Result<ast::Ast> Parser::parse_query() {
    auto model = consume(Token::Id);
    if (!model) return fail(std::move(model.error()));
    auto params = parse_params();
    if (!params) return fail(std::move(params.error()));
    auto body = parse_body();
    if (!body) return fail(std::move(body.error()));
    return ast::Ast{std::move(model->text), std::move(body->fields), std::move(body->relations),
                    std::move(*params)};
}

// The parser works on a copy, since `consume` moves the texts out of its tokens.
Result<ast::Ast> parse(const std::vector<Token>& tokens) { return Parser(tokens).parse_query(); }

Status check_gql_size(std::string_view gql) {
    if (gql.size() <= kMaxGqlBytes) return {};
    return fail(std::string(kPrefix) + "GQL 文本超出上限（" + std::to_string(kMaxGqlBytes) +
                " 字节），实际 " + std::to_string(gql.size()) + " 字节");
}

Result<ast::Ast> parse_gql(std::string_view gql) {
    if (auto size = check_gql_size(gql); !size) return fail(std::move(size.error()));
    if (auto chars = token::check_characters(gql); !chars) return fail(std::move(chars.error()));
    return Parser(token::tokenize(gql)).parse_query();
}

}  // namespace quillet::pipeline::parse

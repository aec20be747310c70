#include "pipeline/token.hpp"

#include <algorithm>

namespace quillet::pipeline::token {

namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool is_punct(char c) {
    return c == '(' || c == ')' || c == '{' || c == '}' || c == ',' || c == ':';
}

bool starts_word(char c) { return is_ascii_letter(c) || c == '$' || c == '_'; }

bool continues_word(char c) {
    return is_ascii_letter(c) || is_ascii_digit(c) || c == '_' || c == '$' || c == '.';
}

// A reference name stops at "." and "$": "@a.b" is the reference "@a" and the word "b".
bool continues_ref(char c) { return is_ascii_letter(c) || is_ascii_digit(c) || c == '_'; }

}  // namespace

std::string_view kind_name(Token::Kind kind) {
    switch (kind) {
        case Token::P:
            return "p";
        case Token::Id:
            return "id";
        case Token::Ref:
            return "ref";
    }
    return "id";
}

// Every byte that can belong to a token is ASCII, and no byte of a multi-byte UTF-8 character is,
// so scanning bytes drops whole non-ASCII characters (white space included) exactly as a scan by
// characters would, and malformed UTF-8 is dropped the same way.
std::vector<Token> tokenize(std::string_view gql) {
    std::vector<Token> out;
    std::size_t i = 0;
    const std::size_t n = gql.size();
    // Written GQL holds a token every three or four characters: room for a query's tokens at
    // once, rather than a move of every token at each growth.
    out.reserve(std::min<std::size_t>(n / 3 + 1, 1024));
    while (i < n) {
        const char c = gql[i];
        if (is_punct(c)) {
            out.push_back({Token::P, std::string(1, c)});
            ++i;
        } else if (starts_word(c) || c == '@') {
            const bool ref = c == '@';
            const std::size_t start = i++;
            while (i < n && (ref ? continues_ref(gql[i]) : continues_word(gql[i]))) ++i;
            out.push_back(
                {ref ? Token::Ref : Token::Id, std::string(gql.substr(start, i - start))});
        } else {
            ++i;
        }
    }
    return out;
}

Json token_to_value(const Token& token) {
    // Built member by member: every query hands out its whole token list, and an initializer
    // list makes each pair an array first.
    Json out(Json::value_t::object);
    auto& members = out.get_ref<Json::object_t&>();
    members.emplace("t", kind_name(token.kind));
    members.emplace("v", token.text);
    return out;
}

}  // namespace quillet::pipeline::token

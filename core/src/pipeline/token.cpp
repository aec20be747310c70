#include "pipeline/token.hpp"

#include <algorithm>
#include <optional>
#include <utility>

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

// The code point of the UTF-8 sequence starting at `i` and its length; none when malformed.
std::optional<std::pair<char32_t, std::size_t>> decode(std::string_view s, std::size_t i) {
    const auto b = static_cast<unsigned char>(s[i]);
    const std::size_t len = b >= 0xF5   ? 0
                            : b >= 0xF0 ? 4
                            : b >= 0xE0 ? 3
                            : b >= 0xC2 ? 2
                                        : 0;
    if (len == 0 || i + len > s.size()) return std::nullopt;
    char32_t cp = b & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
        const auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80) return std::nullopt;
        cp = (cp << 6) | (c & 0x3F);
    }
    // Overlong forms, surrogates and values past the last code point are not UTF-8.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
        return std::nullopt;
    return std::pair{cp, len};
}

// White space beyond ASCII (Unicode's White_Space), which separates tokens like a blank.
bool is_wide_space(char32_t cp) {
    return cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) ||
           cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

}  // namespace

Status check_characters(std::string_view gql) {
    // Counted as a reader counts: the first character is the 1st.
    std::size_t position = 1;
    for (std::size_t i = 0; i < gql.size(); ++position) {
        if (static_cast<unsigned char>(gql[i]) < 0x80) {
            ++i;
            continue;
        }
        const auto decoded = decode(gql, i);
        if (!decoded)
            return fail("ERR_GQL_PARSE:GQL 文本不是合法的 UTF-8（第 " + std::to_string(position) +
                        " 个字符处）");
        if (!is_wide_space(decoded->first))
            return fail("ERR_GQL_PARSE:GQL 中的字符 \"" + std::string(gql.substr(i, decoded->second)) +
                        "\"（第 " + std::to_string(position) +
                        " 个字符）不能构成名称：名称只由 ASCII 字母、数字、_、$ 和 . 组成，"
                        "拒绝解析（不按去掉该字符后的名称查询）");
        i += decoded->second;
    }
    return {};
}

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

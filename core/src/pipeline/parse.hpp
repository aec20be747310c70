// The GQL parser: recursive descent over the tokens of pipeline::token.
//
//   query  := id params body            (tokens after the body are ignored)
//   params := [ "(" { id ":" value [","] } ")" ]
//   body   := [ "{" { "," | item } "}" ]
//   item   := id params body            (a field when it has neither params nor body)
//
// Every failure is one of five "ERR_GQL_PARSE:" messages; positions in them are 0-based token
// indexes, not character offsets.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common.hpp"
#include "pipeline/ast.hpp"
#include "pipeline/token.hpp"

namespace quillet::pipeline::parse {

// Selections nest at most this deep (the root selection is level 1); the deepest query the
// builder accepts needs 11 levels, and the bound keeps hostile text from exhausting the stack.
inline constexpr std::size_t kMaxSelectionDepth = 64;

// GQL texts are refused above this many bytes, before any token is made: a query is a few hundred
// bytes, and the tokens of hostile text cost many times its size.
inline constexpr std::size_t kMaxGqlBytes = std::size_t{1} << 20;

// What a body selects: plain fields and relations, each in the order written.
struct Selection {
    std::vector<std::string> fields;
    ast::Relations relations;
};

class Parser {
public:
    explicit Parser(std::vector<token::Token> tokens) : tokens_(std::move(tokens)) {}

    // The token at the position when it has `kind` (and `text`, when given); the position then
    // advances. Otherwise "期望 …" naming what was expected and what stood there (or the end);
    // the position stays.
    Result<token::Token> consume(token::Token::Kind kind,
                                 std::optional<std::string_view> text = std::nullopt);
    // Reads "(" … ")" when the next token is "("; otherwise reads nothing and gives no
    // parameters. Keys lose their leading "$"; a value that is no word or reference is consumed
    // but not recorded; a repeated key keeps its last value.
    Result<ast::Params> parse_params();
    // Reads "{" … "}" when the next token is "{"; otherwise reads nothing and selects nothing.
    // A relation may not carry a "pipeline" parameter (pass-through is a root feature).
    Result<Selection> parse_body();
    // The whole query from the current position.
    Result<ast::Ast> parse_query();

    std::size_t position() const { return pos_; }

private:
    // Whether the next token is the punctuation `text`.
    bool next_is(std::string_view text) const;

    std::vector<token::Token> tokens_;
    std::size_t pos_ = 0;  // only moves forward; may pass the end after a missing value
    std::size_t depth_ = 0;
};

// Parses tokens the caller already holds (they stay the caller's).
Result<ast::Ast> parse(const std::vector<token::Token>& tokens);
// The size check, then tokenize, then parse.
Result<ast::Ast> parse_gql(std::string_view gql);
// The error for a text above kMaxGqlBytes; nothing for any other.
Status check_gql_size(std::string_view gql);

}  // namespace quillet::pipeline::parse

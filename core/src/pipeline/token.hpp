// The GQL tokenizer. GQL carries no literal values (every value travels in the parameters object),
// so the token set is tiny: punctuation, words and "@" references.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common.hpp"

namespace quillet::pipeline::token {

struct Token {
    enum Kind { P, Id, Ref };
    // P: one of ( ) { } , :   Id: a word   Ref: a word beginning with "@" (the "@" kept)
    Kind kind = Id;
    // The characters exactly as they stood in the text.
    std::string text;

    friend bool operator==(const Token&, const Token&) = default;
};

// The kind as GQL shows it: "p", "id" or "ref".
std::string_view kind_name(Token::Kind kind);

// Never fails: every character that starts no token (digits, quotes, signs, non-ASCII text, other
// symbols) is dropped without notice, so "limit: 10" leaves no value token and "1a" yields "a".
std::vector<Token> tokenize(std::string_view gql);

// Refuses a text holding a character beyond ASCII that is not white space (or bytes that are not
// UTF-8): the tokenizer would drop it, and "té" would name the model "t". The message names the
// character and its position (in characters, the first being the 1st).
Status check_characters(std::string_view gql);

// {"t": kind, "v": text}
Json token_to_value(const Token& token);

}  // namespace quillet::pipeline::token

// A set of characters of a pattern (a bracket expression, or one character) written for an
// engine's regular expressions, so that under the i option the engine folds it as the document
// database (PCRE, by Unicode's case folding) does.
#pragma once

#include <string>
#include <vector>

#include "dialect/backend.hpp"

namespace quillet::dialect::filter {

// One member: a character (lo == hi), a range, or a class.
struct SetMember {
    char32_t lo = 0;
    char32_t hi = 0;
    std::string lo_text;  // as the engine reads it in a bracket expression
    std::string hi_text;
    bool is_class = false;
    std::string class_text;  // as the engine writes it
    char letter = 0;         // d D s S w W, or 0 for a POSIX class
    std::string posix;       // its name
    bool posix_negated = false;
};

struct CharSet {
    bool negated = false;
    std::vector<SetMember> members;
};

// The text a bracket expression's character is written with: punctuation escaped, so no engine
// reads it as syntax ("]", "^", "-", "[", and the doubled "&", "~", "|" Python's re warns of).
std::string member_text(char32_t cp, std::string raw);

// The set as `backend` writes it: a bracket expression, or for a `single` character outside
// brackets that character where it needs no more. Under `caseless`, the members of a letter's
// case-folding class the engine misses are added (a titlecase letter as a range of itself, which
// an engine folding it to its two cases alone keeps), and the letters it takes beyond the
// document database's are guarded off.
std::string set_text(Backend backend, const CharSet& set, bool caseless, bool single);

}  // namespace quillet::dialect::filter

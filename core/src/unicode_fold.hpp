// The letters case-insensitive pattern matching takes together (Unicode's simple case folding),
// where they are more than a letter and its one upper- or lower-case partner: k, K and the Kelvin
// sign; σ, ς and Σ; ß and ẞ; ǆ, ǅ and Ǆ. An engine that folds each letter with its own upper and
// lower case alone misses the others.
#pragma once

#include <string>
#include <string_view>

namespace quillet::text {

// The class holding `c`, `c` included, in code point order; empty for every other code point.
std::u32string_view fold_class(char32_t c);

// The members of the classes holding a code point in [lo, hi] that lie outside that range, in
// class order.
std::u32string fold_members_beyond(char32_t lo, char32_t hi);

// Whether the upper and lower case of `c` are both other letters: the titlecase digraphs ǅ, ǈ,
// ǋ and ǲ, which an engine folding a letter to its two cases loses.
bool has_both_cases(char32_t c);

}  // namespace quillet::text

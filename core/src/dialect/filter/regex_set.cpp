/*
 * Turns a parsed character set into regular-expression text for one backend, so that a caseless
 * match takes the letters the document database's `i` option takes. The set writer makes two
 * corrections around the engine's own folding: letters it would miss are added inside the
 * brackets, and letters it would take wrongly are handled by a group around them. Both must be
 * worked out before the core is written, since either can change its shape.
 */
#include "dialect/filter/regex_set.hpp"

#include <algorithm>

#include "unicode_fold.hpp"
#include "unicode_lower.hpp"

namespace quillet::dialect::filter {

namespace {

std::string utf8(std::u32string_view cps) {
    std::string out;
    for (char32_t c : cps) text::append_utf8(c, out);
    return out;
}

bool holds_character(const CharSet& set, char32_t c) {
    return std::any_of(set.members.begin(), set.members.end(),
                       [&](const SetMember& m) { return !m.is_class && c >= m.lo && c <= m.hi; });
}

// Whether a class of the set holds the letter `c` (one of the letters an engine over-folds).
bool class_holds_letter(const CharSet& set, char32_t c) {
    // A letter counts as upper case when lowering changes it; letters without case therefore count
    // as lower here.
    std::string letter;
    text::append_utf8(c, letter);
    const bool upper = text::to_lower(letter) != letter;
    for (const SetMember& m : set.members) {
        if (!m.is_class) continue;
        bool in = false;
        // For a letter, word, non-digit and non-space are the shorthand classes that hold it; the
        // others do not.
        if (m.letter != 0) {
            in = m.letter == 'w' || m.letter == 'D' || m.letter == 'S';
        } else {
            const std::string& n = m.posix;
            in = n == "alpha" || n == "alnum" || n == "word" || n == "graph" || n == "print" ||
                 (n == "upper" && upper) || (n == "lower" && !upper) || (n == "ascii" && c < 0x80);
            in = in != m.posix_negated;
        }
        if (in) return true;
    }
    return false;
}

// The letters the document database's `i` option takes together with `c`.
std::u32string document_class(char32_t c) {
    // Without a fold class, only ASCII letters gain a partner: flipping bit 0x20 turns k (0x6B)
    // into K (0x4B).
    if (auto cls = text::fold_class(c); !cls.empty()) return std::u32string(cls);
    std::u32string out(1, c);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) out.push_back(c ^ 0x20);
    return out;
}

}  // namespace

std::string member_text(char32_t cp, std::string raw) {
    const bool alnum =
        (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
    // Printable ASCII punctuation gets a backslash, so ] becomes \]; space, control characters
    // below it and non-ASCII text stay raw.
    if (cp < 0x80 && cp > 0x20 && !alnum) return "\\" + raw;
    return raw;
}

std::string set_text(Backend backend, const CharSet& set, bool caseless, bool single) {
    const bool pairs = caseless && backend.regex_folds_case_pairs_only();
    std::u32string adds;
    std::string body;
    for (const SetMember& m : set.members) {
        if (m.is_class) {
            body += m.class_text;
            continue;
        }
        // Under pair folding, a lone letter with both cases is written as a range on itself, k as
        // k-k.
        const bool both = pairs && m.lo == m.hi && text::has_both_cases(m.lo);
        body += m.lo_text;
        if (m.lo != m.hi || both) body += "-" + (m.lo == m.hi ? m.lo_text : m.hi_text);
        if (!pairs) continue;
        for (char32_t c : text::fold_members_beyond(m.lo, m.hi))
            if (!holds_character(set, c) && adds.find(c) == std::u32string::npos) adds.push_back(c);
    }
    std::u32string extra;
    if (caseless) {
        for (const auto& o : backend.regex_overfolds()) {
            if (!holds_character(set, o.letter)) continue;
            for (char32_t c : o.also) {
                const std::u32string cls = document_class(c);
                // A letter the engine takes beyond is rightful if any of its document equivalents
                // is in the set, as a character or through a class.
                const bool legit = std::any_of(cls.begin(), cls.end(), [&](char32_t k) {
                    return holds_character(set, k) || class_holds_letter(set, k);
                });
                if (!legit && extra.find(c) == std::u32string::npos) extra.push_back(c);
            }
        }
    }
    std::string core;
    // Dropping the brackets needs a non-empty set and loses negation; added letters force the
    // brackets back.
    if (single && adds.empty()) {
        core = set.members[0].lo_text;
    } else {
        core = std::string("[") + (set.negated ? "^" : "") + body;
        for (char32_t c : adds) {
            const std::string t = utf8(std::u32string(1, c));
            core += text::has_both_cases(c) ? t + "-" + t : t;
        }
        core += "]";
    }
    if (extra.empty()) return core;
    // The letters taken beyond, matched as they are: an engine with scoped options turns `i` off
    // for them; PostgreSQL folds them into classes the set does not meet.
    const bool scoped = backend.reads_regex(Backend::RegexConstruct::ScopedOptions);
    const std::string letters = "[" + utf8(extra) + "]";
    // Suppose the engine wrongly folds s with X. For [s], the lookahead rejects X before the set
    // consumes a character. For [^s], X was wrongly excluded, so an alternative takes it back.
    if (!set.negated) {
        const std::string guard = "(?!" + letters + ")";
        return "(?:" + (scoped ? "(?-i:" + guard + ")" : guard) + core + ")";
    }
    return "(?:" + core + "|" + (scoped ? "(?-i:" + letters + ")" : letters) + ")";
}

}  // namespace quillet::dialect::filter

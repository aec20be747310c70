#include "dialect/raw.hpp"

#include <cstdint>
#include <set>
#include <string>

namespace quillet::dialect::raw {

namespace {

std::string empty_text() { return "原生 SQL 文本为空"; }

std::string unsupported_params(std::string_view kind) {
    return "原生 SQL params 仅支持数组（位置档）或对象（命名档），收到 " + std::string(kind);
}

std::string missing_param(std::string_view name) {
    return "原生 SQL 命名参数 :" + std::string(name) + " 未在 params 中提供";
}

std::string unused_params(std::string_view list) {
    return "原生 SQL params 中存在未使用的命名参数: " + std::string(list);
}

// The Unicode White_Space characters.
bool is_white_space(std::uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
           cp == 0x205F || cp == 0x3000;
}

// The code point of the valid UTF-8 sequence of `len` bytes at `at`, if it is one. Every
// white-space character fits in three bytes, so longer sequences never need decoding here.
bool decode(std::string_view s, std::size_t at, std::size_t len, std::uint32_t& cp) {
    if (at + len > s.size()) return false;
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[at + k]); };
    if (len == 1) {
        cp = b(0);
        return cp < 0x80;
    }
    const unsigned char mask = len == 2 ? 0x1F : 0x0F;
    const unsigned char tag = len == 2 ? 0xC0 : 0xE0;
    if ((b(0) & ~mask & 0xFF) != tag) return false;
    cp = b(0) & mask;
    for (std::size_t k = 1; k < len; ++k) {
        if ((b(k) & 0xC0) != 0x80) return false;
        cp = (cp << 6) | (b(k) & 0x3F);
    }
    // Overlong forms are not the character they spell.
    return len == 2 ? cp >= 0x80 : cp >= 0x800;
}

std::size_t leading_space(std::string_view s) {
    for (std::size_t len = 1; len <= 3; ++len) {
        std::uint32_t cp = 0;
        if (decode(s, 0, len, cp) && is_white_space(cp)) return len;
    }
    return 0;
}

std::size_t trailing_space(std::string_view s) {
    for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
        std::uint32_t cp = 0;
        if (decode(s, s.size() - len, len, cp) && is_white_space(cp)) return len;
    }
    return 0;
}

std::string_view skip_space(std::string_view s) {
    while (std::size_t n = leading_space(s)) s.remove_prefix(n);
    return s;
}

std::string_view trim(std::string_view s) {
    s = skip_space(s);
    while (std::size_t n = trailing_space(s)) s.remove_suffix(n);
    return s;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_word_char(char c) { return is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '_'; }

std::string placeholder(Backend backend, std::size_t number) {
    return backend.numbered_placeholder(number);
}

// The end of the quoted run opened at `open`: just past the closing quote, the quote doubled
// being an escaped one, and where `backslash` escapes too (MySQL's literals, PostgreSQL's E''
// strings) a backslash escaping the next byte; an unclosed run lasts to the end.
std::size_t quoted_end(std::string_view s, std::size_t open, bool backslash = false) {
    const char q = s[open];
    std::size_t i = open + 1;
    while (i < s.size()) {
        if (backslash && s[i] == '\\') {
            i += 2;
        } else if (s[i] != q) {
            ++i;
        } else if (i + 1 < s.size() && s[i + 1] == q) {
            i += 2;
        } else {
            return i + 1;
        }
    }
    return s.size();
}

std::size_t line_comment_end(std::string_view s, std::size_t open) {
    const std::size_t lf = s.find('\n', open);
    return lf == std::string_view::npos ? s.size() : lf;
}

std::size_t block_comment_end(std::string_view s, std::size_t open) {
    const std::size_t close = s.find("*/", open + 2);
    return close == std::string_view::npos ? s.size() : close + 2;
}

}  // namespace

Json RawStmt::to_value() const {
    Json out = Json::object();
    out["sql"] = sql;
    out["params"] = params;
    out["isWrite"] = is_write;
    return out;
}

namespace {

std::string upper_ascii(std::string_view word) {
    std::string out(word);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// Words that make a statement change data or take locks wherever they stand outside literals and
// comments: a data-modifying CTE, `SELECT … INTO`, `EXPLAIN ANALYZE` of a write, locking reads.
bool is_writing_word(std::string_view upper) {
    for (std::string_view w : {"INSERT", "UPDATE", "DELETE", "MERGE", "INTO", "SHARE", "LOCK"})
        if (upper == w) return true;
    return false;
}

bool is_reading_word(std::string_view upper) {
    for (std::string_view w : {"SELECT", "WITH", "VALUES", "SHOW", "EXPLAIN"})
        if (upper == w) return true;
    return false;
}

// "--" opens a comment everywhere except on MySQL, which wants a blank or control character after
// it ("1--1" is arithmetic there).
bool opens_line_comment(Backend backend, std::string_view s, std::size_t i) {
    const Backend::Lexicon lex = backend.lexicon();
    if (s[i] == '#') return lex.hash_comments;
    if (s[i] != '-' || i + 1 >= s.size() || s[i + 1] != '-') return false;
    if (!lex.dash_comment_needs_blank) return true;
    return i + 2 >= s.size() || static_cast<unsigned char>(s[i + 2]) <= 0x20;
}

bool opens_quote(Backend backend, char c) {
    if (c == '\'' || c == '"') return true;
    return c == '`' && backend.lexicon().backquoted_names;
}

// A PostgreSQL dollar quote "$tag$" (tag empty or an identifier) starting at `i`.
bool dollar_quote_at(std::string_view s, std::size_t i) {
    if (s[i] != '$') return false;
    std::size_t j = i + 1;
    if (j < s.size() && (is_ascii_letter(s[j]) || s[j] == '_'))
        while (j < s.size() && is_word_char(s[j])) ++j;
    return j < s.size() && s[j] == '$';
}

}  // namespace

bool infer_is_write(Backend backend, std::string_view text) {
    const std::string_view s = trim(text);
    // The statement is scanned once the way every server splits it. Where servers could read a
    // text differently (a backslash inside a literal: an escape on MySQL and in E'' strings, a
    // plain character elsewhere; a dollar quote; an unclosed literal or comment; MySQL's
    // executable comments), the text is no plain read and counts as a write.
    bool first_seen = false;
    bool open_paren = false;
    bool ended = false;  // a ";" was seen: only blanks and comments may follow
    std::size_t i = 0;
    while (i < s.size()) {
        const char c = s[i];
        const char next = i + 1 < s.size() ? s[i + 1] : '\0';
        if (std::size_t n = leading_space(s.substr(i))) {
            i += n;
            continue;
        }
        if (opens_line_comment(backend, s, i)) {
            i = line_comment_end(s, i);
            continue;
        }
        if (c == '/' && next == '*') {
            if (i + 2 < s.size() && s[i + 2] == '!') return true;
            const std::size_t end = block_comment_end(s, i);
            if (end == s.size() && !s.ends_with("*/")) return true;
            i = end;
            continue;
        }
        if (ended) return true;
        if (opens_quote(backend, c)) {
            const std::size_t end = quoted_end(s, i);
            const std::string_view run = s.substr(i, end - i);
            if (run.size() < 2 || run.back() != c || run.find('\\') != std::string_view::npos)
                return true;
            if (!first_seen) return true;
            i = end;
            continue;
        }
        if (c == '$' && dollar_quote_at(s, i)) return true;
        if (c == ';') {
            ended = true;
            ++i;
            continue;
        }
        if (is_word_char(c)) {
            std::size_t j = i;
            while (j < s.size() && is_word_char(s[j])) ++j;
            const std::string word = upper_ascii(s.substr(i, j - i));
            if (!first_seen) {
                if (!is_reading_word(word)) return true;
                first_seen = true;
            } else if (is_writing_word(word)) {
                return true;
            }
            i = j;
            continue;
        }
        if (!first_seen) {
            // One "(" may open the statement; anything else before the first word is no read.
            if (c != '(' || open_paren) return true;
            open_paren = true;
        }
        ++i;
    }
    return !first_seen;
}

namespace {

// A byte PostgreSQL takes inside an identifier (every non-ASCII byte included), which a dollar
// quote or an E'' string cannot follow: "a$b$" is one name there.
bool pg_ident_byte(char c) {
    return is_word_char(c) || c == '$' || static_cast<unsigned char>(c) >= 0x80;
}

bool pg_tag_byte(char c, bool first) {
    if (static_cast<unsigned char>(c) >= 0x80) return true;
    return first ? is_ascii_letter(c) || c == '_' : is_word_char(c);
}

// The end of the PostgreSQL dollar-quoted string "$tag$…$tag$" opening at `open`, or `open` when
// no dollar quote opens there; unclosed, the end.
std::size_t dollar_end(std::string_view s, std::size_t open) {
    if (open > 0 && pg_ident_byte(s[open - 1])) return open;
    std::size_t j = open + 1;
    while (j < s.size() && s[j] != '$' && pg_tag_byte(s[j], j == open + 1)) ++j;
    if (j >= s.size() || s[j] != '$') return open;
    const std::string_view tag = s.substr(open, j - open + 1);
    const std::size_t close = s.find(tag, j + 1);
    return close == std::string_view::npos ? s.size() : close + tag.size();
}

// PostgreSQL's block comments nest; unclosed, the end.
std::size_t nested_comment_end(std::string_view s, std::size_t open) {
    std::size_t depth = 0;
    std::size_t i = open;
    while (i + 1 < s.size()) {
        if (s[i] == '/' && s[i + 1] == '*') {
            ++depth;
            i += 2;
        } else if (s[i] == '*' && s[i + 1] == '/') {
            i += 2;
            if (--depth == 0) return i;
        } else {
            ++i;
        }
    }
    return s.size();
}

// The end of the literal, quoted identifier or comment that opens at `i` by the backend's own
// lexical rules, or `i` when the text there is code:
// - PostgreSQL: '…' ('' inside), E'…' (a backslash escapes too), "…" names, $tag$…$tag$,
//   "--" and nesting "/* */" comments;
// - MySQL (in its default mode): '…' and "…" literals (backslash escapes and doubled quotes),
//   `…` names, "#" and "-- " (a blank or control character after the dashes) and "/* */"
//   comments, the executable "/*! */" ones included;
// - SQLite: '…', "…", `…` and […] (no escapes but the doubled quote; none in […]), "--" and
//   "/* */" comments.
std::size_t literal_end(Backend backend, std::string_view s, std::size_t i) {
    const char c = s[i];
    const char next = i + 1 < s.size() ? s[i + 1] : '\0';
    const Backend::Lexicon lex = backend.lexicon();
    if (c == '\'') return quoted_end(s, i, lex.backslash_escapes);
    if (c == '"') return quoted_end(s, i, lex.backslash_escapes);
    if (c == '`' && lex.backquoted_names) return quoted_end(s, i);
    if (c == '[' && lex.bracketed_names) {
        const std::size_t close = s.find(']', i + 1);
        return close == std::string_view::npos ? s.size() : close + 1;
    }
    if (lex.escape_strings && (c == 'E' || c == 'e') && next == '\'' &&
        (i == 0 || !pg_ident_byte(s[i - 1])))
        return quoted_end(s, i + 1, true);
    if (lex.dollar_quotes && c == '$') return dollar_end(s, i);
    if (opens_line_comment(backend, s, i)) return line_comment_end(s, i);
    if (c == '/' && next == '*') {
        return lex.nested_comments ? nested_comment_end(s, i) : block_comment_end(s, i);
    }
    return i;
}

}  // namespace

Result<RawStmt> compile_named(Backend backend, std::string_view text, const Json& named) {
    RawStmt stmt;
    std::set<std::string> used;
    std::string& out = stmt.sql;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        const char next = i + 1 < text.size() ? text[i + 1] : '\0';
        std::size_t end = literal_end(backend, text, i);
        if (end != i) {
            // Copied as it is: no placeholder inside a literal, a quoted name or a comment.
        } else if (c == ':' && next == ':') {
            end = i + 2;
        } else if (c == ':' && (is_ascii_letter(next) || next == '_')) {
            std::size_t j = i + 1;
            while (j < text.size() && is_word_char(text[j])) ++j;
            const std::string name(text.substr(i + 1, j - i - 1));
            auto it = named.find(name);
            if (it == named.end()) return fail(missing_param(name));
            stmt.params.push_back(*it);
            out += placeholder(backend, stmt.params.size());
            used.insert(name);
            i = j;
            continue;
        } else {
            end = i + 1;
        }
        out.append(text.substr(i, end - i));
        i = end;
    }
    std::string unused;
    for (const auto& [name, value] : sorted_items(named)) {
        if (used.contains(name)) continue;
        if (!unused.empty()) unused += ", ";
        unused += ":" + name;
    }
    if (!unused.empty()) return fail(unused_params(unused));
    return stmt;
}

Result<RawStmt> compile_raw_stmt(Backend backend, std::string_view text, const Json& params,
                                 std::optional<bool> is_write) {
    if (trim(text).empty()) return fail(empty_text());
    const bool write = is_write ? *is_write : infer_is_write(backend, text);
    RawStmt stmt;
    if (params.is_object()) {
        auto compiled = compile_named(backend, text, params);
        if (!compiled) return compiled;
        stmt = std::move(*compiled);
    } else if (params.is_null() || params.is_array()) {
        stmt.sql = std::string(text);
        if (params.is_array()) stmt.params = params;
    } else {
        return fail(unsupported_params(params.is_boolean()  ? "bool"
                                       : params.is_string() ? "string"
                                                            : "number"));
    }
    stmt.is_write = write;
    return stmt;
}

}  // namespace quillet::dialect::raw

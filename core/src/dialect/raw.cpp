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

std::string own_placeholder_beside_names(std::string_view mark) {
    return "原生 SQL 命名档（params 为对象）不接受后端自身的占位符 " + std::string(mark) +
           "：它不会按名称绑定 params 中的值（请改用 :name，或以数组按位置传参）";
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
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_word_char(char c) { return is_ascii_letter(c) || is_digit(c) || c == '_'; }
bool is_high(char c) { return static_cast<unsigned char>(c) >= 0x80; }

// Bytes every backend takes inside an unquoted name: "a$b" and "ö1" are single names on all
// three, so neither a dollar quote nor a parameter can start in the middle of one.
bool continues_name(char c) { return is_word_char(c) || c == '$' || is_high(c); }
bool starts_name(char c) { return is_ascii_letter(c) || c == '_' || is_high(c); }

bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string upper_ascii(std::string_view word) {
    std::string out(word);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// ---- the lexer ------------------------------------------------------------------------------

// What a text holds at one place, read by the backend's own lexical rules.
enum class Kind {
    Blank,       // ASCII white space
    Comment,     // a line comment, or a block comment (`closed` false when left open)
    Executable,  // MySQL's "/*!" or "/*M!": what follows up to "*/" is code
    Quoted,      // a literal or a quoted name (`closed` false when left open)
    Dollar,      // a PostgreSQL dollar-quoted string
    Variable,    // SQLite's "$name(…)" parameter (`closed` false when a blank ends it first)
    Word,        // a name or keyword
    Number,
    Other,       // an operator, punctuation, a "$1" parameter
};

struct Token {
    Kind kind;
    std::size_t end;
    bool closed = true;
};

// The quoted run opened at `open`: up to the closing quote, the quote doubled being an escaped
// one, and where `backslash` escapes too a backslash escaping the next byte.
Token quoted(std::string_view s, std::size_t open, bool backslash) {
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
            return {Kind::Quoted, i + 1};
        }
    }
    return {Kind::Quoted, s.size(), false};
}

Token bracketed(std::string_view s, std::size_t open) {
    const std::size_t close = s.find(']', open + 1);
    if (close == std::string_view::npos) return {Kind::Quoted, s.size(), false};
    return {Kind::Quoted, close + 1};
}

bool opens_line_comment(const Backend::Lexicon& lex, std::string_view s, std::size_t i) {
    if (s[i] == '#') return lex.hash_comments;
    if (s[i] != '-' || i + 1 >= s.size() || s[i + 1] != '-') return false;
    if (!lex.dash_comment_needs_blank) return true;
    // "1--1" is arithmetic on MySQL; DEL counts as a control character there.
    if (i + 2 >= s.size()) return true;
    const auto after = static_cast<unsigned char>(s[i + 2]);
    return after <= 0x20 || after == 0x7F;
}

Token line_comment(const Backend::Lexicon& lex, std::string_view s, std::size_t open) {
    const std::size_t end = s.find_first_of(lex.line_comment_ends, open);
    return {Kind::Comment, end == std::string_view::npos ? s.size() : end};
}

Token block_comment(const Backend::Lexicon& lex, std::string_view s, std::size_t open) {
    std::size_t depth = 0;
    std::size_t i = open;
    while (i + 1 < s.size()) {
        if (s[i] == '/' && s[i + 1] == '*' && (depth == 0 || lex.nested_comments)) {
            ++depth;
            i += 2;
        } else if (s[i] == '*' && s[i + 1] == '/') {
            i += 2;
            if (--depth == 0) return {Kind::Comment, i};
        } else {
            ++i;
        }
    }
    return {Kind::Comment, s.size(), false};
}

// "/*!" and "/*M!" (the M in upper case only), the length of the opener or 0.
std::size_t executable_opener(std::string_view s, std::size_t i) {
    if (s.substr(i).starts_with("/*!")) return 3;
    if (s.substr(i).starts_with("/*M!")) return 4;
    return 0;
}

std::size_t digits_end(std::string_view s, std::size_t i) {
    while (i < s.size() && is_digit(s[i])) ++i;
    return i;
}

bool dollar_tag_byte(char c, bool first) {
    return first ? starts_name(c) : is_word_char(c) || is_high(c);
}

// At a "$" that starts a token on PostgreSQL: "$N" is a parameter, "$tag$" (the tag empty or a
// name without "$") opens a string ending at the same tag; anything else is a lone "$".
Token dollar(std::string_view s, std::size_t open) {
    std::size_t j = open + 1;
    if (j < s.size() && is_digit(s[j])) return {Kind::Other, digits_end(s, j)};
    while (j < s.size() && s[j] != '$' && dollar_tag_byte(s[j], j == open + 1)) ++j;
    if (j >= s.size() || s[j] != '$') return {Kind::Other, open + 1};
    const std::string_view tag = s.substr(open, j - open + 1);
    const std::size_t close = s.find(tag, j + 1);
    if (close == std::string_view::npos) return {Kind::Dollar, s.size(), false};
    return {Kind::Dollar, close + tag.size()};
}

// SQLite's parameter "$name" (":name", "@name", "#name"), whose name may hold "::" and end in
// "(…)": that text up to ")" is part of the parameter whatever it holds, quotes and "--"
// included; a blank before the ")" makes the token illegal. A parameter without "(…)" is left
// to the rest of the lexer, which reads its name as a word.
// The end of the parameter's name, and whether it holds a name byte.
std::size_t variable_name_end(std::string_view s, std::size_t open, bool& named) {
    std::size_t j = open + 1;
    named = false;
    while (j < s.size()) {
        if (continues_name(s[j])) {
            named = true;
            ++j;
        } else if (s[j] == ':' && j + 1 < s.size() && s[j + 1] == ':') {
            j += 2;
        } else {
            break;
        }
    }
    return j;
}

Token variable(std::string_view s, std::size_t open) {
    bool named = false;
    std::size_t j = variable_name_end(s, open, named);
    if (!named || j >= s.size() || s[j] != '(') return {Kind::Other, open + 1};
    while (j < s.size() && s[j] != ')' && !is_blank(s[j])) ++j;
    if (j < s.size() && s[j] == ')') return {Kind::Variable, j + 1};
    return {Kind::Variable, j, false};
}

// The length of the server's own placeholder starting a token at `i` (0 where none does), which
// named parameters would leave bound to nothing or to another's value: PostgreSQL's "$1" (the
// "x$1" of a name is none); MySQL's "?"; SQLite's "?", "?1" and its "$name", "@name" and "#name"
// parameters (the name as variable() reads it, "(…)" included; "#1" is no parameter there).
std::size_t own_placeholder(const Backend::Lexicon& lex, std::string_view s, std::size_t i) {
    const char c = s[i];
    const char next = i + 1 < s.size() ? s[i + 1] : '\0';
    if (c == '$' && lex.dollar_parameters && is_digit(next)) return digits_end(s, i + 1) - i;
    if (c == '?' && lex.question_parameters) {
        return (lex.sigil_parameters ? digits_end(s, i + 1) : i + 1) - i;
    }
    if (!lex.sigil_parameters || (c != '$' && c != '@' && c != '#')) return 0;
    if (c == '#' && is_digit(next)) return 0;
    if (const Token t = variable(s, i); t.kind == Kind::Variable && t.closed) return t.end - i;
    bool named = false;
    const std::size_t end = variable_name_end(s, i, named);
    return named ? end - i : 0;
}

// Digits, a fraction and an exponent: MySQL ends a number there and reads what follows as the
// next token ("1.5INTO" is "1.5 INTO"); the other servers refuse such a text.
std::size_t number_end(std::string_view s, std::size_t i) {
    while (i < s.size() && is_digit(s[i])) ++i;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && is_digit(s[i])) ++i;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        std::size_t j = i + 1;
        if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
        if (j < s.size() && is_digit(s[j])) {
            while (j < s.size() && is_digit(s[j])) ++j;
            i = j;
        }
    }
    return i;
}

// The token starting at `i`:
// - PostgreSQL: '…' ('' inside), E'…' (a backslash escapes too), "…" names, $tag$…$tag$, "--"
//   comments to a line feed or carriage return, nesting "/* */" comments;
// - MySQL (in its default mode): '…' and "…" literals (backslash escapes and doubled quotes),
//   `…` names, "#" and "-- " (a blank or control character after the dashes) comments to a
//   line feed, "/* */" comments that do not nest, and the executable "/*!" and "/*M!";
// - SQLite: '…', "…", `…` and […] (no escapes but the doubled quote; none in […]), "--"
//   comments to a line feed, "/* */" comments that do not nest, "$name(…)" parameters.
Token token_at(const Backend::Lexicon& lex, std::string_view s, std::size_t i) {
    const char c = s[i];
    const char next = i + 1 < s.size() ? s[i + 1] : '\0';
    if (is_blank(c)) return {Kind::Blank, i + 1};
    if (opens_line_comment(lex, s, i)) return line_comment(lex, s, i);
    if (c == '/' && next == '*') {
        if (lex.executable_comments)
            if (std::size_t n = executable_opener(s, i)) return {Kind::Executable, i + n};
        return block_comment(lex, s, i);
    }
    if (c == '\'' || c == '"') return quoted(s, i, lex.backslash_escapes);
    if (c == '`' && lex.backquoted_names) return quoted(s, i, false);
    if (c == '[' && lex.bracketed_names) return bracketed(s, i);
    if (lex.escape_strings && (c == 'E' || c == 'e') && next == '\'') return quoted(s, i + 1, true);
    if (c == '$' && lex.dollar_quotes) return dollar(s, i);
    if (lex.parenthesized_variables && (c == '$' || c == '@' || c == ':' || c == '#'))
        return variable(s, i);
    if (starts_name(c)) {
        std::size_t j = i + 1;
        while (j < s.size() && continues_name(s[j])) ++j;
        return {Kind::Word, j};
    }
    if (is_digit(c)) return {Kind::Number, number_end(s, i)};
    return {Kind::Other, i + 1};
}

// ---- read or write --------------------------------------------------------------------------

// Words that make a statement change data or take locks wherever they stand outside literals and
// comments: a data-modifying CTE, `SELECT … INTO`, `EXPLAIN ANALYZE` of a write (a
// `CREATE TABLE … AS` or an `EXECUTE` of a prepared write among them), locking reads.
bool is_writing_word(std::string_view upper) {
    for (std::string_view w :
         {"INSERT", "UPDATE", "DELETE", "MERGE", "INTO", "SHARE", "LOCK", "CREATE", "EXECUTE"})
        if (upper == w) return true;
    return false;
}

bool is_reading_word(std::string_view upper) {
    for (std::string_view w : {"SELECT", "WITH", "VALUES", "SHOW", "EXPLAIN"})
        if (upper == w) return true;
    return false;
}

// A "$tag$" anywhere in code, even inside a name ("a$b$"), is judged as a dollar quote would be.
bool dollar_quote_at(std::string_view s, std::size_t i) {
    if (s[i] != '$') return false;
    std::size_t j = i + 1;
    if (j < s.size() && (is_ascii_letter(s[j]) || s[j] == '_'))
        while (j < s.size() && is_word_char(s[j])) ++j;
    return j < s.size() && s[j] == '$';
}

bool holds_dollar_quote(std::string_view s, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i)
        if (dollar_quote_at(s, i)) return true;
    return false;
}

// Whether a word token may stand where it does: its runs of ASCII letters, digits and "_" (the
// keywords in it) hold no writing word, and the statement's first word, at the token's start,
// is a reading one.
bool word_reads(std::string_view word, bool first) {
    std::size_t i = 0;
    while (i < word.size()) {
        if (!is_word_char(word[i])) {
            if (first) return false;
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < word.size() && is_word_char(word[j])) ++j;
        const std::string upper = upper_ascii(word.substr(i, j - i));
        if (first ? !is_reading_word(upper) : is_writing_word(upper)) return false;
        first = false;
        i = j;
    }
    return true;
}

}  // namespace

Json RawStmt::to_value() const {
    Json out = Json::object();
    out["sql"] = sql;
    out["params"] = params;
    out["isWrite"] = is_write;
    return out;
}

bool infer_is_write(Backend backend, std::string_view text) {
    const Backend::Lexicon lex = backend.lexicon();
    const std::string_view s = trim(text);
    // The statement is read once the way its server splits it. Where a text could be read in
    // two ways (a backslash inside a literal: an escape on MySQL, in E'' strings and without
    // standard_conforming_strings, a plain character elsewhere; a dollar quote; an unclosed
    // literal or comment; MySQL's executable comments, which MariaDB and MySQL run by different
    // rules), it is no plain read and counts as a write.
    bool first_seen = false;
    bool open_paren = false;
    bool ended = false;  // a ";" was seen: only blanks and comments may follow
    std::size_t i = 0;
    while (i < s.size()) {
        const Token t = token_at(lex, s, i);
        const std::string_view piece = s.substr(i, t.end - i);
        const std::size_t from = i;
        i = t.end;
        if (t.kind == Kind::Blank) continue;
        if (t.kind == Kind::Comment) {
            // MySQL's executable comments stay writes where they are plain comments too: the
            // text is read differently by the servers it may reach.
            if (!t.closed || executable_opener(s, from)) return true;
            continue;
        }
        if (ended || !t.closed || t.kind == Kind::Executable || t.kind == Kind::Dollar)
            return true;
        switch (t.kind) {
            case Kind::Quoted:
                if (!first_seen || piece.find('\\') != std::string_view::npos) return true;
                break;
            case Kind::Variable:
                if (!first_seen) return true;
                break;
            case Kind::Word:
                if (holds_dollar_quote(s, from, t.end) || !word_reads(piece, !first_seen))
                    return true;
                first_seen = true;
                break;
            case Kind::Number:
                if (!first_seen) return true;
                break;
            default:
                if (holds_dollar_quote(s, from, t.end)) return true;
                if (piece == ";") {
                    ended = true;
                } else if (!first_seen) {
                    // One "(" may open the statement; anything else before the first word is no
                    // read.
                    if (piece != "(" || open_paren) return true;
                    open_paren = true;
                }
        }
    }
    return !first_seen;
}

Result<RawStmt> compile_named(Backend backend, std::string_view text, const Json& named) {
    const Backend::Lexicon lex = backend.lexicon();
    RawStmt stmt;
    std::set<std::string> used;
    std::string& out = stmt.sql;
    out.reserve(text.size());
    bool executable = false;  // inside MySQL's "/*! … */", whose text the server runs as code
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        const char next = i + 1 < text.size() ? text[i + 1] : '\0';
        std::size_t end = i + 2;
        if (executable && c == '*' && next == '/') {
            executable = false;
        } else if (c == ':' && next == ':') {
            // A cast, copied as it is.
        } else if (c == ':' && (is_ascii_letter(next) || next == '_')) {
            std::size_t j = i + 1;
            while (j < text.size() && is_word_char(text[j])) ++j;
            const std::string name(text.substr(i + 1, j - i - 1));
            auto it = named.find(name);
            if (it == named.end()) return fail(missing_param(name));
            stmt.params.push_back(*it);
            const std::string mark = backend.numbered_placeholder(stmt.params.size());
            // "x:a" must not become the name "x$1".
            if (!out.empty() && continues_name(out.back()) && continues_name(mark.front()))
                out += ' ';
            out += mark;
            used.insert(name);
            i = j;
            continue;
        } else if (std::size_t n = own_placeholder(lex, text, i)) {
            return fail(own_placeholder_beside_names(text.substr(i, n)));
        } else {
            // Literals, quoted names and comments are copied as they are: no placeholder inside.
            const Token t = token_at(lex, text, i);
            executable = executable || t.kind == Kind::Executable;
            end = t.end;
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
    // Judged as the server will read it: the compiled text, whose placeholders stand where the
    // names stood.
    stmt.is_write = is_write ? *is_write : infer_is_write(backend, stmt.sql);
    return stmt;
}

}  // namespace quillet::dialect::raw

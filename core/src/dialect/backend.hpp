// The SQL backend enumeration, its name parser and the few rules that make one SQL text differ
// between MySQL, PostgreSQL and SQLite. Every SQL translator builds identifiers, table names,
// placeholders and JSON access through these operations and writes none of its own.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common.hpp"

namespace quillet::dialect {

// Starts the text json_extract_json gives for a missing path.
inline constexpr std::string_view kJsonMissingMark = "~";

struct Backend {
    enum Kind { MySql, Postgres, Sqlite };
    Kind kind = MySql;

    constexpr Backend() = default;
    constexpr Backend(Kind k) : kind(k) {}  // NOLINT: implicit, so `b == Backend::Postgres` reads

    // Lower-cased (full Unicode), not trimmed: "mysql"; "pg", "postgres", "postgresql"; "sqlite".
    // Anything else: "不支持的后端: {}" with the text as the caller gave it.
    static Result<Backend> parse(std::string_view name);

    // The canonical name: "mysql", "postgres" or "sqlite".
    std::string_view as_str() const;

    // `name` (MySQL, every backquote doubled) or "name" (PostgreSQL/SQLite, every double quote
    // doubled). No name is refused, so the quoting alone keeps identifiers out of the syntax.
    std::string quote_ident(std::string_view name) const;

    // ns.table, both quoted, when a non-empty namespace is given; else the quoted table alone.
    std::string qualified_table(std::optional<std::string_view> ns, std::string_view table) const;

    // The body of a string literal (without the enclosing quotes): every single quote doubled,
    // and on MySQL, whose literals treat the backslash as an escape, every backslash doubled.
    std::string escape_literal(std::string_view text) const;

    // The scalar at `path` inside the JSON held by `column_expr`, read as text.
    std::string json_extract_scalar(std::string_view column_expr,
                                    const std::vector<std::string>& path) const;

    // The value at `path` when its JSON type is `kind` (as the backend's number, text or
    // boolean), else NULL. String reads compare byte-wise on every backend; Text is the same
    // string as pattern matching takes it.
    enum class JsonKind { Number, String, Text, Boolean };
    std::string json_typed_scalar(std::string_view column_expr,
                                  const std::vector<std::string>& path, JsonKind kind) const;

    // True when the path is missing or holds JSON null (a NULL column included); never NULL.
    std::string json_path_null(std::string_view column_expr,
                               const std::vector<std::string>& path) const;

    // The JSON text of the value at `path`. For a missing path, kJsonMissingMark followed by the
    // number of leading levels (the column itself first) that hold objects, which no JSON text
    // starts with; NULL when the column holds no object.
    std::string json_extract_json(std::string_view column_expr,
                                  const std::vector<std::string>& path) const;

    // The ORDER BY expressions (to take in order, each with the same direction) that sort the
    // values at `path` by type (missing and null, numbers, strings, objects, arrays, booleans)
    // and then by value; an array by its least element (`descending`: its greatest), an empty
    // one below null.
    std::vector<std::string> json_sort_keys(std::string_view column_expr,
                                            const std::vector<std::string>& path,
                                            bool descending) const;

    // Why `path` cannot be written in this backend's path syntax, naming the key; nothing when
    // it can. Every backend refuses a key holding a control character; SQLite one holding a
    // double quote; MySQL (MariaDB) one led by "-", whose quoted path key it never finds (a read
    // gives NULL, a write fails).
    std::optional<std::string> json_path_refusal(const std::vector<std::string>& path) const;

    // Whether the server cuts `name` where it names a column: PostgreSQL keeps 63 bytes of an
    // identifier, consistently, so the column is found, but a result column would come back
    // under the shorter name.
    bool cuts_identifier(std::string_view name) const;

    // Whether the path exists inside the JSON held by `column_expr` (also when it holds null);
    // false, not unknown, for a NULL column.
    std::string json_path_exists(std::string_view column_expr,
                                 const std::vector<std::string>& path) const;

    // Whole-document JSON equality ("<>" when negated); `right` is a placeholder bound to JSON
    // text.
    std::string json_value_eq(std::string_view left, std::string_view right, bool negate) const;

    // The elements of the array at `path` as rows of a correlated FROM item named `alias`:
    // `source` goes after FROM, `element` is one element's value (jsonb on PostgreSQL, JSON text
    // elsewhere) and reads like a column holding it, so the path functions above take it with an
    // empty path. No rows when the path holds anything but an array (or the column is NULL).
    struct JsonElements {
        std::string source;
        std::string element;
    };
    JsonElements json_elements(std::string_view column_expr, const std::vector<std::string>& path,
                               std::string_view alias) const;

    // True when the value at `path` is an array (`array` true) or an object; false, never NULL,
    // for every other value and a missing path.
    std::string json_path_holds(std::string_view column_expr, const std::vector<std::string>& path,
                                bool array) const;

    // True when the value at `path` is an array equal to the JSON text bound to `right`, a
    // placeholder; NULL for every other value.
    std::string json_array_eq(std::string_view column_expr, const std::vector<std::string>& path,
                              std::string_view right) const;

    // The value of `expr`, a column of a type the translation does not know, when it holds a
    // number (of the backend's integer, floating or decimal types, or a JSON number), else NULL:
    // what MongoDB's `$sum` and `$avg` take from a field that may hold anything.
    std::string number_or_null(std::string_view expr) const;

    // MongoDB's `$sum` of the numbers `number` takes in a group (SQL NULL, as SUM, where it takes
    // none): an exact integer while the integers' total fits in 64 bits, wherever it went on the
    // way, and a double past that or once a double is added (to the integers' exact total).
    // SQLite's SUM fails on an overflow, even one a later row takes back, and makes the integers
    // a double before it adds a double, so its integers are added as high and low halves there.
    std::string sum(std::string_view number) const;

    // MongoDB's `$avg` of the numbers `number` takes in a group (NULL where it takes none): the
    // double nearest their sum (as `sum` adds them) divided by their count. An AVG of the values
    // made doubles first would lose the last digits of every integer past 2**53, where MongoDB
    // loses only the sum's.
    std::string avg(std::string_view number) const;

    // A column's value as a RETURNING clause hands it back, the same as a read of the row gives
    // it: SQLite keeps a REAL column's small integral values as integers and returns those as
    // integers there (0.0 as 0), where a read gives the real.
    std::string returned_value(std::string_view column) const;

    // The next placeholder of a statement whose `counter` placeholders are already written: "$N"
    // (N = counter + 1) on PostgreSQL, "?" elsewhere. Advances the counter on every backend.
    std::string placeholder(std::size_t& counter) const;

    // How this backend's regular expressions read the document database's patterns (PCRE). MySQL
    // (MariaDB) reads them itself; for the others the filter rewrites each pattern, asking what
    // the engine reads: SQLite's host function (Python's re) or PostgreSQL's advanced expressions.
    bool reads_patterns_natively() const;

    // The engine's spelling of the class or assertion escape "\" + `letter` (b B A Z z outside a
    // bracket expression, d D s S w W in and out of one), where it means what the document
    // database's does: Python's re writes PCRE's "\Z" (also before a final line end) as
    // "(?=\n?\Z)", its "\z" as "\Z" and its "\B" so that it holds in an empty text; PostgreSQL
    // writes "\b" and "\B" as "\y" and "\Y". Nothing for every other letter ("\p{L}", "\h",
    // "\K", "\Q", …), and a pattern holding it is refused. Asked, as the two below, only where
    // the patterns are not read natively.
    std::optional<std::string_view> regex_escape(char letter, bool in_brackets) const;

    // The character `cp` as an escape the engine reads in and out of bracket expressions: "\xhh",
    // "\uhhhh" or "\Uhhhhhhhh".
    std::string regex_code_point(char32_t cp) const;

    // Constructs of the document database's patterns that not every engine has.
    enum class RegexConstruct {
        InlineOptions,       // options past the start, or other than i m s x: "a(?i)b", "(?-i)"
        ScopedOptions,       // "(?i:…)", "(?-s:…)"
        NamedGroup,          // "(?<n>…)", "(?'n'…)", "(?P<n>…)", "(?P=n)"
        AtomicGroup,         // "(?>…)"
        Possessive,          // "a*+", "a{2}+"
        RepeatedAssertion,   // "(?=a)*"
        PosixClass,          // "[[:alpha:]]", "[[:<:]]"
        NegatedPosixClass,   // "[[:^alpha:]]"
        CaseClass,           // "[[:upper:]]", "[[:lower:]]"
        VariableLookbehind,  // a lookbehind of varying length: "(?<=a+)", "(?<=(a|bc))" (branches
                             // of one length each, "(?<=a|bc)", become a lookbehind each)
        AssertionReference,  // a reference inside a lookaround, or past a capture group inside
                             // one: "(?=\1)", "(?=(a))\1"
        ReferenceAhead,      // to a group not closed before it: "\1(a)", "(a\1)"
        LongReference,       // two digits or more: "\10"
        OpenRepeat,          // braces PCRE versions read apart: "{,2}", "{ 2 }"
        Conditional,         // "(?(1)a|b)"
        Recursion,           // "(?R)", "(?1)", "(?&n)", "(?P>n)"
        BranchReset,         // "(?|…)"
        Callout,             // "(?C…)"
        Verb,                // "(*UCP)", "(*FAIL)"
    };
    bool reads_regex(RegexConstruct construct) const;

    // The greatest count of a repeat ("a{n,m}") the engine takes: PostgreSQL's 255, elsewhere the
    // document database's own 65535.
    std::size_t regex_repeat_limit() const;

    // Whether the `i` option folds each letter with its own upper and lower case alone
    // (PostgreSQL), missing the rest of its class (unicode_fold.hpp): the Kelvin sign for k, ς
    // for σ, ẞ for ß, and ǅ even for itself.
    bool regex_folds_case_pairs_only() const;

    // The letters the engine's `i` option also matches with `letter` though the document
    // database's keeps them apart: the dotless and dotted i's. PostgreSQL (libc's UTF-8 case
    // mapping) folds ı with I and İ with i; Python's re folds i, I, ı and İ all together. Empty
    // where the engine folds no letter beyond its class.
    struct RegexOverfold {
        char32_t letter;
        std::u32string_view also;
    };
    std::span<const RegexOverfold> regex_overfolds() const;

    // Where json_typed_scalar reads every JSON number as a double (MariaDB), so integers past
    // 2**53 lose their last digits: the path's integers as exact decimals and its other numbers
    // as doubles, each NULL for every other value. Nothing where its numbers compare exactly.
    struct JsonNumbers {
        std::string integers;
        std::string doubles;
    };
    std::optional<JsonNumbers> json_split_numbers(std::string_view column_expr,
                                                  const std::vector<std::string>& path) const;

    // The constant conditions: FALSE/TRUE on PostgreSQL, 0/1 on MySQL and SQLite. SQLite reads
    // TRUE and FALSE as a column of that name when the table has one, so they are written as
    // numbers there; NULL is a reserved word on every backend and written as it is.
    std::string_view always_false() const;
    std::string_view always_true() const;

    // Why no table of this backend can hold a column for the field `name` of model `model`,
    // naming both; nothing when one can. MySQL (MariaDB) takes no column name ending with a blank
    // (a space, a tab, a line break).
    std::optional<std::string> column_name_refusal(std::string_view model,
                                                   std::string_view name) const;

    // True exactly where `condition` is false or unknown (NULL): "(c) IS NOT TRUE", and on SQLite,
    // where a column named "true" would stand for the keyword, "NOT COALESCE((c), 0)".
    std::string not_true(std::string_view condition) const;

    friend constexpr bool operator==(Backend a, Backend b) { return a.kind == b.kind; }

    // The floating type of averages: DOUBLE, DOUBLE PRECISION or REAL.
    std::string_view float_type() const;

    // The least (`max` false) or greatest of the booleans `operand` holds: MIN/MAX where they
    // take booleans, bool_and/bool_or on PostgreSQL, which has no MIN/MAX of them.
    std::string boolean_min_max(bool max, std::string_view operand) const;

    // The LIMIT an OFFSET needs when no limit was given (MySQL and SQLite have no OFFSET alone:
    // their "no limit" values stand in); empty where an OFFSET stands alone.
    std::string_view offset_only_limit() const;

    // " ASC"/" DESC", with the null placement that sorts NULL first ascending as MySQL and SQLite
    // do, where the backend places them otherwise (PostgreSQL).
    std::string_view order_direction(bool descending) const;

    // The placeholder numbered `number` (from 1) of a statement: "$N" on PostgreSQL, "?"
    // elsewhere.
    std::string numbered_placeholder(std::size_t number) const;

    // The lexical rules that differ when reading a raw statement, as each server applies them:
    // which texts open a literal, a quoted name or a comment, and how they end.
    struct Lexicon {
        bool hash_comments = false;             // "#" opens a line comment (MySQL)
        bool dash_comment_needs_blank = false;  // "--" must be followed by a blank or control
                                                // character, or end the text (MySQL)
        std::string_view line_comment_ends = "\n";  // the bytes that end a line comment ("\r"
                                                    // too on PostgreSQL)
        bool executable_comments = false;       // "/*!" and "/*M!" open code, not a comment (MySQL
                                                // runs the one, MariaDB both)
        bool backslash_escapes = false;         // in '…' and "…" (MySQL)
        bool backquoted_names = false;          // `…` (MySQL, SQLite)
        bool bracketed_names = false;           // […] (SQLite)
        bool escape_strings = false;            // E'…' with backslash escapes (PostgreSQL)
        bool dollar_quotes = false;             // $tag$…$tag$ (PostgreSQL)
        bool nested_comments = false;           // "/* */" comments nest (PostgreSQL)
        bool parenthesized_variables = false;   // "$name(…)", "@name(…)", ":name(…)" and
                                                // "#name(…)" are one parameter, the text in
                                                // parentheses included (SQLite)
        // The server's own placeholders, besides the ":name" that named parameters are written
        // as: "$1" (PostgreSQL); "?" (MySQL, SQLite); "?1", "$name", "@name" and "#name"
        // (SQLite, whose ":name" is a placeholder too).
        bool dollar_parameters = false;
        bool question_parameters = false;
        bool sigil_parameters = false;
    };
    Lexicon lexicon() const;

    // The operator matching text against a regular expression: "~" on PostgreSQL, REGEXP
    // elsewhere; written with a blank on each side.
    std::string_view regex_match_operator() const;

    // Whether the pattern's flags and body are rewritten for an engine that reads them otherwise
    // (PostgreSQL: "m" is its "w", and "s" and "x" change the body); elsewhere the flags go as
    // an inline group as they are.
    bool rewrites_regex_flags() const;

    // A placeholder bound to a floating number: PostgreSQL infers a parameter's type from its
    // column, so a fraction compared with an integer column would be refused or truncated; it is
    // cast to double precision there.
    std::string float_parameter(std::string placeholder) const;

    // The head of a DELETE whose table is aliased "t": MariaDB takes no alias in the
    // single-table form, so the multi-table form "DELETE t FROM " is written there.
    std::string_view delete_with_alias() const;

    // Whether a write can return rows (RETURNING); MySQL has none and reports a generated id out
    // of band.
    bool returns_rows() const;

    // Whether a write that falls on one chosen row chooses it first into a session variable and
    // runs as several statements (MySQL, which has no RETURNING nor a write reading its own
    // table in a subquery).
    bool chooses_row_in_session() const;

    // Whether strings are joined by nested CONCAT(…) calls (MySQL, where "||" is OR) rather than
    // by "||".
    bool concatenates_by_function() const;

    // Whether an object column is edited as jsonb, by jsonb_set and "-" (PostgreSQL), rather than
    // by the JSON_SET / JSON_REMOVE family below.
    bool edits_json_as_jsonb() const;

    // The functions that set and remove keys of a JSON text (MySQL and SQLite), and the JSON
    // value of a bound JSON text as they take it.
    std::string_view json_set_function() const;
    std::string_view json_remove_function() const;
    std::string json_from_text(std::string_view text) const;

    // What ends a read that locks the rows it finds: " FOR UPDATE"; empty on SQLite, whose
    // write transaction locks the whole database.
    std::string_view locking_read() const;

    // Whether an update can return the chosen row's old values by joining it as a subquery
    // (UPDATE … FROM, PostgreSQL); elsewhere the old row is read by a statement of its own.
    bool returns_old_row_by_join() const;

    // The value given to a new row's database-generated id where the column must be named: the
    // next value of `table`'s id sequence on PostgreSQL, NULL elsewhere (which generates one).
    std::string generated_id_value(std::string_view table) const;

    // Whether the update of an insert's conflict reads the existing row through the table name
    // (PostgreSQL); SQLite reads it unqualified.
    bool qualifies_conflict_row() const;
};

// "不支持的后端: {}"
std::string unsupported_backend(std::string_view shown);

// Why a JSON key holding a control character (NUL included) is refused on every backend: their
// path syntaxes cannot address it alike. Nothing for any other key.
std::optional<std::string> control_key_refusal(std::string_view key);

// The JSON text a JSON column is written with and compared against: canonical_text (keys sorted
// at every depth), with every integral double from 1e15 on (either sign) written as its exact
// digits and ".0" where the shortest form would take an exponent. PostgreSQL's jsonb keeps a number
// as the decimal its text spells, so 1.152921504606847e+18 (2.0**60) would come back as the
// integer 1152921504606847000; every engine reads the exact digits back as the double. Throws on
// invalid UTF-8, as canonical_text does.
std::string json_column_text(const Json& value);

// "$" then ".segment" per segment: [a, b] gives $.a.b. A segment that is not a plain name (ASCII
// letters, digits and "_", not led by a digit) is written as a double-quoted key, its double
// quotes and backslashes escaped with a backslash, so "a.b" or "*" stays one key.
std::string json_path_dollar(const std::vector<std::string>& path);

}  // namespace quillet::dialect

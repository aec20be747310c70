#include "dialect/backend.hpp"

#include <charconv>
#include <cmath>

#include "unicode_lower.hpp"

namespace quillet::dialect {

namespace {

// `text` with every `quote` doubled, between two `quote`s.
std::string enclose_doubling(std::string_view text, char quote) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back(quote);
    // Copied a run at a time: each run ends after a quote, which is then written once more.
    for (std::size_t at = 0;;) {
        const std::size_t next = text.find(quote, at);
        if (next == std::string_view::npos) {
            out.append(text.substr(at));
            break;
        }
        out.append(text.substr(at, next + 1 - at));
        out.push_back(quote);
        at = next + 1;
    }
    out.push_back(quote);
    return out;
}

// A segment written bare in a "$.a.b" path: an ASCII name not led by a digit. Everything else is
// quoted, so a point, "*", "[" or a space inside a key never reads as path syntax.
bool plain_segment(std::string_view seg) {
    if (seg.empty() || (seg[0] >= '0' && seg[0] <= '9')) return false;
    for (char c : seg) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '_';
        if (!ok) return false;
    }
    return true;
}

// One element of a PostgreSQL text-array literal: bare when that reads back as the same text,
// else double-quoted with its double quotes and backslashes escaped. NULL (any case) and the
// empty text would read as a null element or nothing, so they are quoted too.
std::string pg_element(std::string_view seg) {
    bool quote = seg.empty();
    if (seg.size() == 4) {
        std::string low(seg);
        for (char& c : low)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        quote = quote || low == "null";
    }
    for (unsigned char c : seg)
        if (c == ',' || c == '{' || c == '}' || c == '"' || c == '\\' || c <= ' ') quote = true;
    if (!quote) return std::string(seg);
    std::string out = "\"";
    for (char c : seg) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

// The segments of a PostgreSQL text-array path literal, joined by ",".
std::string pg_path_text(const std::vector<std::string>& path) {
    std::string joined;
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (i) joined.push_back(',');
        joined += pg_element(path[i]);
    }
    return joined;
}

}  // namespace

namespace {

// A double the shortest form writes with an exponent though it has no fraction.
bool wide_integral(const Json& v) {
    if (!v.is_number_float()) return false;
    const double d = v.get<double>();
    return std::isfinite(d) && std::fabs(d) >= 1e15 && d == std::trunc(d);
}

bool holds_wide_integral(const Json& v) {
    if (v.is_array() || v.is_object()) {
        for (const auto& item : v)
            if (holds_wide_integral(item)) return true;
        return false;
    }
    return wide_integral(v);
}

void write_column_text(const Json& v, std::string& out) {
    if (v.is_object()) {
        out.push_back('{');
        bool first = true;
        for (const auto& [key, item] : sorted_items(v)) {
            if (!first) out.push_back(',');
            first = false;
            out += Json(key).dump();
            out.push_back(':');
            write_column_text(item, out);
        }
        out.push_back('}');
    } else if (v.is_array()) {
        out.push_back('[');
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (i) out.push_back(',');
            write_column_text(v[i], out);
        }
        out.push_back(']');
    } else if (wide_integral(v)) {
        // At most 309 digits and a sign.
        char digits[320];
        const auto end = std::to_chars(digits, digits + sizeof digits, v.get<double>(),
                                       std::chars_format::fixed, 0)
                             .ptr;
        out.append(digits, end).append(".0");
    } else {
        out += v.dump();
    }
}

}  // namespace

std::string json_column_text(const Json& value) {
    if (!holds_wide_integral(value)) return canonical_text(value);
    std::string out;
    write_column_text(value, out);
    return out;
}

std::string unsupported_backend(std::string_view shown) {
    return "不支持的后端: " + std::string(shown);
}

Result<Backend> Backend::parse(std::string_view name) {
    // Lower-cased but not trimmed: " mysql" is refused.
    const std::string low = text::to_lower(name);
    if (low == "mysql") return Backend{MySql};
    if (low == "pg" || low == "postgres" || low == "postgresql") return Backend{Postgres};
    if (low == "sqlite") return Backend{Sqlite};
    return fail(unsupported_backend(name));
}

std::string_view Backend::as_str() const {
    switch (kind) {
        case MySql:
            return "mysql";
        case Postgres:
            return "postgres";
        case Sqlite:
            return "sqlite";
    }
    return "mysql";
}

std::string Backend::quote_ident(std::string_view name) const {
    return enclose_doubling(name, kind == MySql ? '`' : '"');
}

std::string Backend::qualified_table(std::optional<std::string_view> ns,
                                     std::string_view table) const {
    if (ns && !ns->empty()) return quote_ident(*ns) + "." + quote_ident(table);
    return quote_ident(table);
}

std::string Backend::escape_literal(std::string_view text) const {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        out.push_back(c);
        if (c == '\'' || (c == '\\' && kind == MySql)) out.push_back(c);
    }
    return out;
}

std::string json_path_dollar(const std::vector<std::string>& path) {
    std::string out = "$";
    for (const auto& seg : path) {
        out.push_back('.');
        if (plain_segment(seg)) {
            out += seg;
            continue;
        }
        out.push_back('"');
        for (unsigned char c : seg) {
            if (c < 0x20) {
                static constexpr char kHex[] = "0123456789abcdef";
                out += "\\u00";
                out.push_back(kHex[c >> 4]);
                out.push_back(kHex[c & 0xF]);
                continue;
            }
            if (c == '"' || c == '\\') out.push_back('\\');
            out.push_back(static_cast<char>(c));
        }
        out.push_back('"');
    }
    return out;
}

std::string Backend::json_extract_scalar(std::string_view column_expr,
                                         const std::vector<std::string>& path) const {
    const std::string col(column_expr);
    switch (kind) {
        case MySql:
            return "JSON_UNQUOTE(JSON_EXTRACT(" + col + ", '" +
                   escape_literal(json_path_dollar(path)) + "'))";
        case Postgres:
            return "(" + col + " #>> '{" + escape_literal(pg_path_text(path)) + "}')";
        case Sqlite:
            return "json_extract(" + col + ", '" + escape_literal(json_path_dollar(path)) + "')";
    }
    return col;
}

std::string Backend::json_path_exists(std::string_view column_expr,
                                      const std::vector<std::string>& path) const {
    const std::string col(column_expr);
    switch (kind) {
        // A JSON null at the path is a JSON value, not SQL NULL; only a missing path is NULL.
        case MySql:
            return "JSON_EXTRACT(" + col + ", '" + escape_literal(json_path_dollar(path)) +
                   "') IS NOT NULL";
        case Postgres:
            return "(" + col + " #> '{" + escape_literal(pg_path_text(path)) + "}') IS NOT NULL";
        case Sqlite:
            return "json_type(" + col + ", '" + escape_literal(json_path_dollar(path)) +
                   "') IS NOT NULL";
    }
    return col + " IS NOT NULL";
}

std::string Backend::json_value_eq(std::string_view left, std::string_view right,
                                   bool negate) const {
    const std::string op = negate ? "<>" : "=";
    const std::string l(left), r(right);
    switch (kind) {
        case MySql:
            // JSON_EXTRACT(.., '$') parses the bound text on MySQL and MariaDB alike, where a cast
            // to JSON is MySQL's alone.
            return "JSON_EXTRACT(" + l + ", '$') " + op + " JSON_EXTRACT(" + r + ", '$')";
        case Postgres:
            return l + " " + op + " " + r + "::jsonb";
        case Sqlite:
            return "json(" + l + ") " + op + " json(" + r + ")";
    }
    return l + " " + op + " " + r;
}

namespace {

// The backend's name of the JSON type at the path; NULL when the path is missing.
std::string json_type_at(Backend b, const std::string& col, const std::string& lit_dollar,
                         const std::string& lit_pg) {
    switch (b.kind) {
        case Backend::MySql:
            return "JSON_TYPE(JSON_EXTRACT(" + col + ", '" + lit_dollar + "'))";
        case Backend::Postgres:
            return "jsonb_typeof(" + col + " #> '{" + lit_pg + "}')";
        case Backend::Sqlite:
            return "json_type(" + col + ", '" + lit_dollar + "')";
    }
    return col;
}

std::string json_type_at(Backend b, const std::string& col, const std::vector<std::string>& path) {
    return json_type_at(b, col, b.escape_literal(json_path_dollar(path)),
                        b.escape_literal(pg_path_text(path)));
}

// The JSON value at the path (jsonb on PostgreSQL, JSON text elsewhere); NULL when it is missing.
std::string json_value_at(Backend b, const std::string& col, const std::vector<std::string>& path) {
    switch (b.kind) {
        case Backend::MySql:
            return "JSON_EXTRACT(" + col + ", '" + b.escape_literal(json_path_dollar(path)) + "')";
        case Backend::Postgres:
            return "(" + col + " #> '{" + b.escape_literal(pg_path_text(path)) + "}')";
        case Backend::Sqlite:
            return "json_extract(" + col + ", '" + b.escape_literal(json_path_dollar(path)) +
                   "')";
    }
    return col;
}

// A JSON type's name ("array", "object") as json_type_at gives it: upper case on MySQL.
std::string json_type_name(Backend b, std::string name) {
    if (b.kind == Backend::MySql)
        for (char& c : name) c = static_cast<char>(c - 'a' + 'A');
    return "'" + name + "'";
}

}  // namespace

std::string Backend::json_typed_scalar(std::string_view column_expr,
                                       const std::vector<std::string>& path, JsonKind want) const {
    const std::string col(column_expr);
    const std::string dollar = escape_literal(json_path_dollar(path));
    const std::string pg = escape_literal(pg_path_text(path));
    const std::string type = json_type_at(*this, col, dollar, pg);
    switch (kind) {
        case MySql: {
            const std::string at = "JSON_EXTRACT(" + col + ", '" + dollar + "')";
            switch (want) {
                case JsonKind::Number:
                    return "CASE WHEN " + type +
                           " IN ('INTEGER', 'UNSIGNED INTEGER', 'DOUBLE', 'DECIMAL') THEN " + at +
                           " + 0 END";
                case JsonKind::String:
                    // Bytes, as documents compare strings: no collation folds case or blanks.
                    return "CASE WHEN " + type + " = 'STRING' THEN CAST(JSON_UNQUOTE(" + at +
                           ") AS BINARY) END";
                case JsonKind::Text:
                    return "CASE WHEN " + type + " = 'STRING' THEN JSON_UNQUOTE(" + at + ") END";
                case JsonKind::Boolean:
                    return "CASE WHEN " + type + " = 'BOOLEAN' THEN JSON_UNQUOTE(" + at +
                           ") = 'true' END";
            }
            break;
        }
        case Postgres: {
            const std::string text = "(" + col + " #>> '{" + pg + "}')";
            switch (want) {
                case JsonKind::Number:
                    return "CASE WHEN " + type + " = 'number' THEN " + text + "::numeric END";
                case JsonKind::String:
                    return "(CASE WHEN " + type + " = 'string' THEN " + text +
                           " END COLLATE \"C\")";
                case JsonKind::Text:
                    // Pattern matching folds case by the collation's character classes: the
                    // database's own, as a text column's, where "C" would fold ASCII alone.
                    return "CASE WHEN " + type + " = 'string' THEN " + text + " END";
                case JsonKind::Boolean:
                    return "CASE WHEN " + type + " = 'boolean' THEN " + text + "::boolean END";
            }
            break;
        }
        case Sqlite: {
            const std::string at = "json_extract(" + col + ", '" + dollar + "')";
            switch (want) {
                case JsonKind::Number:
                    return "CASE WHEN " + type + " IN ('integer', 'real') THEN " + at + " END";
                case JsonKind::String:
                case JsonKind::Text:
                    return "CASE WHEN " + type + " = 'text' THEN " + at + " END";
                case JsonKind::Boolean:
                    return "CASE WHEN " + type + " IN ('true', 'false') THEN " + at + " END";
            }
            break;
        }
    }
    return col;
}

Backend::JsonElements Backend::json_elements(std::string_view column_expr,
                                             const std::vector<std::string>& path,
                                             std::string_view alias) const {
    const std::string col(column_expr);
    const std::string a(alias);
    // Only an array is handed on: the array itself, NULL for anything else.
    const std::string array = "CASE WHEN " + json_type_at(*this, col, path) + " = " +
                              json_type_name(*this, "array") + " THEN " +
                              json_value_at(*this, col, path) + " END";
    switch (kind) {
        case MySql:
            // A scalar or an object at the path gives no row, whatever the engine's lax path
            // reading would make of it.
            return {"JSON_TABLE(" + array + ", '$[*]' COLUMNS (v JSON PATH '$')) AS " + a,
                    a + ".v"};
        case Postgres:
            // jsonb_array_elements fails on anything but an array; NULL gives no rows.
            return {"jsonb_array_elements(" + array + ") AS " + a + "(v)", a + ".v"};
        case Sqlite:
            // json_each walks an object's members and yields a scalar itself. Its value column
            // holds strings unquoted and booleans as 1 and 0, written back as JSON text here, and
            // reals, whose own text keeps 15 digits, written with the 17 that read back exactly.
            return {
                "(SELECT CASE type WHEN 'true' THEN 'true' WHEN 'false' THEN 'false' WHEN "
                "'null' THEN 'null' WHEN 'text' THEN json_quote(value) WHEN 'real' THEN "
                "printf('%!.17g', value) ELSE value END AS v FROM json_each(" +
                    array + ")) AS " + a,
                a + ".v"};
    }
    return {col, col};
}

std::string Backend::json_path_holds(std::string_view column_expr,
                                     const std::vector<std::string>& path, bool array) const {
    return "COALESCE(" + json_type_at(*this, std::string(column_expr), path) + ", '') = " +
           json_type_name(*this, array ? "array" : "object");
}

std::string Backend::json_array_eq(std::string_view column_expr,
                                   const std::vector<std::string>& path,
                                   std::string_view right) const {
    // SQLite's json() parses its argument: only an array's text reaches it.
    const std::string col(column_expr);
    return "CASE WHEN " + json_type_at(*this, col, path) + " = " + json_type_name(*this, "array") +
           " THEN " + json_value_eq(json_value_at(*this, col, path), right, false) + " END";
}

std::string Backend::json_path_null(std::string_view column_expr,
                                    const std::vector<std::string>& path) const {
    const std::string type = json_type_at(*this, std::string(column_expr), path);
    const std::string null_name = kind == MySql ? "'NULL'" : "'null'";
    return "COALESCE(" + type + ", " + null_name + ") = " + null_name;
}

std::string Backend::json_extract_json(std::string_view column_expr,
                                       const std::vector<std::string>& path) const {
    const std::string col(column_expr);
    const std::string dollar = escape_literal(json_path_dollar(path));
    std::string value;
    switch (kind) {
        case MySql:
            value = "JSON_EXTRACT(" + col + ", '" + dollar + "')";
            break;
        case Postgres:
            value = "(" + col + " #> '{" + escape_literal(pg_path_text(path)) + "}')::text";
            break;
        case Sqlite: {
            // json_extract hands back strings unquoted and booleans as 1 and 0: those are
            // written as JSON text here; numbers, objects and arrays come as they are.
            const std::string at = "json_extract(" + col + ", '" + dollar + "')";
            value = "CASE json_type(" + col + ", '" + dollar +
                    "') WHEN 'true' THEN 'true' WHEN 'false' THEN 'false' WHEN 'null' THEN 'null' "
                    "WHEN 'text' THEN json_quote(" +
                    at + ") ELSE " + at + " END";
            break;
        }
    }
    // A missing path: how many of its leading levels hold objects, deepest first.
    const std::string object = kind == MySql ? "'OBJECT'" : "'object'";
    std::string missing = "CASE";
    for (std::size_t k = path.size(); k-- > 0;) {
        const std::vector<std::string> prefix(path.begin(), path.begin() + static_cast<long>(k));
        missing += " WHEN " +
                   json_type_at(*this, col, prefix) +
                   " = " + object + " THEN '" + std::string(kJsonMissingMark) +
                   std::to_string(k + 1) + "'";
    }
    return "COALESCE(" + value + ", " + missing + " END)";
}

namespace {

// MariaDB reads every JSON number as a double, which ties an integer past 2**53 with the doubles
// nearest it: the exact value of the number at the path, to order such ties by. An integer is
// exact as a DECIMAL; a double tied with one is an integer too, made exact of its high and low 32
// bits (a double's own cast to DECIMAL keeps only its shortest digits). Doubles beyond any integer
// stand below or above all of them, so the key grows with the value, as taking the least or the
// greatest of an array's elements by each key in turn asks.
std::string exact_number_key(Backend b, const std::string& col,
                             const std::vector<std::string>& path) {
    const std::string type = json_type_at(b, col, path);
    const std::string at = json_value_at(b, col, path);
    const std::string d = "(" + at + " + 0)";
    const std::string high = "FLOOR(" + d + " / 4294967296)";
    return "CASE WHEN " + type + " IN ('INTEGER', 'UNSIGNED INTEGER') THEN CAST(" + at +
           " AS DECIMAL(65, 0)) WHEN " + type + " IN ('DOUBLE', 'DECIMAL') THEN CASE WHEN " + d +
           " < -18446744073709551616e0 THEN -36893488147419103232 WHEN " + d +
           " > 18446744073709551616e0 THEN 36893488147419103232 ELSE CAST(" + high +
           " AS DECIMAL(65, 0)) * 4294967296 + CAST(" + d + " - " + high +
           " * 4294967296 AS DECIMAL(65, 0)) END END";
}

// The ORDER BY expressions of json_sort_keys for one value, array or not: its type's rank, then
// its value as a number (on MariaDB, as a double and then exactly), a string, and a boolean as 0
// or 1 (so the least and the greatest of several can be taken on every backend).
std::vector<std::string> value_sort_keys(Backend b, const std::string& col,
                                         const std::vector<std::string>& path) {
    const std::string type = json_type_at(b, col, path);
    std::string rank;
    switch (b.kind) {
        case Backend::MySql:
            rank = "CASE " + type +
                   " WHEN 'INTEGER' THEN 1 WHEN 'UNSIGNED INTEGER' THEN 1 WHEN 'DOUBLE' THEN 1 "
                   "WHEN 'DECIMAL' THEN 1 WHEN 'STRING' THEN 2 WHEN 'OBJECT' THEN 3 WHEN 'ARRAY' "
                   "THEN 4 WHEN 'BOOLEAN' THEN 5 ELSE 0 END";
            break;
        case Backend::Postgres:
            rank = "CASE " + type +
                   " WHEN 'number' THEN 1 WHEN 'string' THEN 2 WHEN 'object' THEN 3 WHEN 'array' "
                   "THEN 4 WHEN 'boolean' THEN 5 ELSE 0 END";
            break;
        case Backend::Sqlite:
            rank = "CASE " + type +
                   " WHEN 'integer' THEN 1 WHEN 'real' THEN 1 WHEN 'text' THEN 2 WHEN 'object' "
                   "THEN 3 WHEN 'array' THEN 4 WHEN 'true' THEN 5 WHEN 'false' THEN 5 ELSE 0 END";
            break;
    }
    const std::string flag = b.json_typed_scalar(col, path, Backend::JsonKind::Boolean);
    std::vector<std::string> keys{rank, b.json_typed_scalar(col, path, Backend::JsonKind::Number)};
    if (b.kind == Backend::MySql) keys.push_back(exact_number_key(b, col, path));
    keys.push_back(b.json_typed_scalar(col, path, Backend::JsonKind::String));
    keys.push_back("CASE WHEN " + flag + " THEN 1 WHEN NOT " + flag + " THEN 0 END");
    return keys;
}

}  // namespace

std::vector<std::string> Backend::json_sort_keys(std::string_view column_expr,
                                                 const std::vector<std::string>& path,
                                                 bool descending) const {
    // The document store sorts an array by its least element ascending and by its greatest
    // descending (by type, then by value), an empty one below null: the rank of that element,
    // then its value among the elements of that rank alone.
    const std::string col(column_expr);
    const std::vector<std::string> own = value_sort_keys(*this, col, path);
    const auto outer = json_elements(col, path, "se");
    const auto inner = json_elements(col, path, "sr");
    const std::vector<std::string> each = value_sort_keys(*this, outer.element, {});
    const std::string pick = descending ? "MAX(" : "MIN(";
    const std::string rank = "(SELECT " + pick + value_sort_keys(*this, inner.element, {})[0] +
                             ") FROM " + inner.source + ")";
    const std::string array = json_path_holds(col, path, true);
    std::vector<std::string> keys{"CASE WHEN " + array + " THEN COALESCE(" + rank +
                                  ", -1) ELSE " + own[0] + " END"};
    for (std::size_t k = 1; k < own.size(); ++k)
        keys.push_back("CASE WHEN " + array + " THEN (SELECT " + pick + each[k] + ") FROM " +
                       outer.source + " WHERE " + each[0] + " = " + rank + ") ELSE " + own[k] +
                       " END");
    return keys;
}

std::optional<std::string> control_key_refusal(std::string_view key) {
    // MariaDB finds no key for an escaped control character of a quoted path key, SQLite cannot
    // write one at all: refused on every backend, so each gives the same answer.
    for (unsigned char c : key) {
        if (c < 0x20)
            return "JSON 路径键 " + compact(Json(std::string(key))) +
                   " 含控制字符：各后端的 JSON 路径无法一致地表达它，拒绝翻译该字段";
    }
    return std::nullopt;
}

std::optional<std::string> Backend::json_path_refusal(const std::vector<std::string>& path) const {
    for (const auto& seg : path)
        if (auto refusal = control_key_refusal(seg)) return refusal;
    for (const auto& seg : path) {
        // SQLite reads a quoted path key up to the next double quote and compares it with the
        // stored text as written, escapes included.
        if (kind == Sqlite && seg.find('"') != std::string::npos)
            return "JSON 路径键 \"" + seg +
                   "\" 含后端 sqlite 路径语法无法表达的字符（双引号或控制字符），拒绝翻译该字段";
        // MariaDB reads `$."-1"` as no key at all: JSON_EXTRACT gives NULL, JSON_SET fails.
        if (kind == MySql && seg.starts_with('-'))
            return "JSON 路径键 \"" + seg +
                   "\" 以 - 开头：后端 mysql 的 JSON 路径无法表达它（读取得 NULL、写入报错），"
                   "拒绝翻译该字段";
    }
    return std::nullopt;
}

std::string Backend::number_or_null(std::string_view expr) const {
    const std::string x(expr);
    switch (kind) {
        case MySql: {
            // JSON_ARRAY keeps the SQL type of its argument (a JSON column's value as JSON), so
            // the element's JSON type tells a number from a text that reads as one.
            const std::string type = "JSON_TYPE(JSON_EXTRACT(JSON_ARRAY(" + x + "), '$[0]'))";
            return "CASE WHEN " + type +
                   " IN ('INTEGER', 'UNSIGNED INTEGER', 'DOUBLE', 'DECIMAL') THEN " + x + " END";
        }
        case Postgres: {
            // to_jsonb takes a column of any type: numbers become JSON numbers, nothing else does.
            const std::string json = "to_jsonb(" + x + ")";
            return "CASE WHEN jsonb_typeof(" + json + ") = 'number' THEN CAST(" + json +
                   " #>> '{}' AS numeric) END";
        }
        case Sqlite:
            return "CASE WHEN typeof(" + x + ") IN ('integer', 'real') THEN " + x + " END";
    }
    return x;
}

std::string Backend::sum(std::string_view number) const {
    const std::string x(number);
    if (kind != Sqlite) return "SUM(" + x + ")";
    // No total of the halves overflows before 2**31 rows. The integers' total is then high * 2**32
    // + low with low below 2**32 once the carry is moved up; it fits where high does in 32 bits,
    // and otherwise its double is rounded once (high * 2**32 and low are both exact doubles).
    const std::string integer = "CASE WHEN typeof(" + x + ") = 'integer' THEN " + x + " END";
    const std::string real = "CASE WHEN typeof(" + x + ") = 'real' THEN " + x + " END";
    const std::string halves_low = "SUM(" + integer + " & 4294967295)";
    const std::string high = "(SUM(" + integer + " >> 32) + (" + halves_low + " >> 32))";
    const std::string low = "(" + halves_low + " & 4294967295)";
    const std::string rounded = "(" + high + " * 4294967296.0 + " + low + ")";

    // Beside doubles MongoDB adds the integers' exact total, not its double (2**53 + 1 and 0.5
    // make 2**53 + 2): the integers' double and the part it lost, that double plus the doubles'
    // total and the part that lost (each part exact, as a double), the parts added last.
    const std::string hi = "COALESCE(" + high + " * 4294967296.0, 0.0)";
    const std::string lo = "COALESCE(" + low + ", 0)";
    const std::string ints = "(" + hi + " + " + lo + ")";
    // What the integers' double lost: exact, hi being 0 or larger than lo.
    const std::string ints_lost = "(" + lo + " - (" + ints + " - " + hi + "))";
    const std::string reals = "TOTAL(" + real + ")";
    const std::string both = "(" + ints + " + " + reals + ")";
    const std::string part = "(" + both + " - " + ints + ")";
    const std::string both_lost =
        "((" + ints + " - (" + both + " - " + part + ")) + (" + reals + " - " + part + "))";
    const std::string mixed = both + " + (" + both_lost + " + " + ints_lost + ")";
    return "CASE WHEN COUNT(" + real + ") > 0 THEN " + mixed + " WHEN " + high +
           " BETWEEN -2147483648 AND 2147483647 THEN (" + high + " << 32) + " + low + " ELSE " +
           rounded + " END";
}

std::string Backend::avg(std::string_view number) const {
    // Where the count is 0 the sum is NULL, and so is the quotient: no engine divides a NULL.
    return "CAST(" + sum(number) + " AS " + std::string(float_type()) + ") / COUNT(" +
           std::string(number) + ")";
}

std::string Backend::returned_value(std::string_view column) const {
    const std::string c(column);
    // typeof tells such a value for the real it is.
    if (kind == Sqlite)
        return "CASE WHEN typeof(" + c + ") = 'real' THEN CAST(" + c + " AS REAL) ELSE " + c +
               " END";
    return c;
}

bool Backend::cuts_identifier(std::string_view name) const {
    return kind == Postgres && name.size() > 63;
}

std::string Backend::placeholder(std::size_t& counter) const {
    ++counter;
    if (kind == Postgres) return "$" + std::to_string(counter);
    return "?";
}

bool Backend::reads_patterns_natively() const { return kind == MySql; }

std::optional<std::string_view> Backend::regex_escape(char letter, bool in_brackets) const {
    switch (letter) {
        case 'd':
        case 'D':
        case 's':
        case 'S':
        case 'w':
        case 'W': {
            static constexpr std::string_view kClasses[] = {"\\d", "\\D", "\\s",
                                                            "\\S", "\\w", "\\W"};
            return kClasses[std::string_view("dDsSwW").find(letter)];
        }
        default:
            break;
    }
    // Inside brackets "\b" is a backspace, written as a character; the assertions have no
    // meaning there.
    if (in_brackets) return std::nullopt;
    switch (letter) {
        case 'b':
            return kind == Postgres ? "\\y" : "\\b";  // PostgreSQL's "\b" is a backspace
        case 'B':
            // PostgreSQL's "\B" is a backslash; Python's re (before 3.14) finds no "\B" in an
            // empty text, where PCRE's holds.
            return kind == Postgres ? "\\Y" : "(?:\\B|\\A\\Z)";
        case 'A':
            return "\\A";
        case 'Z':
            return "(?=\\n?\\Z)";  // PCRE's \Z also matches before a final line end
        case 'z':
            return "\\Z";
        default:
            return std::nullopt;
    }
}

std::string Backend::regex_code_point(char32_t cp) const {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out = "\\";
    int digits = 8;
    if (cp <= 0xFF && kind != Postgres) {
        out += 'x';  // PostgreSQL's "\x" takes every hexadecimal digit that follows
        digits = 2;
    } else if (cp <= 0xFFFF) {
        out += 'u';
        digits = 4;
    } else {
        out += 'U';
    }
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xF];
    return out;
}

bool Backend::reads_regex(RegexConstruct construct) const {
    using C = RegexConstruct;
    if (kind == MySql) return true;
    switch (construct) {
        // Python's re has these as PCRE has them; PostgreSQL has no form of them, and numbers no
        // capture group inside a lookaround, so a reference past one names another group.
        case C::ScopedOptions:
        case C::NamedGroup:
        case C::AtomicGroup:
        case C::Possessive:
        case C::RepeatedAssertion:
        case C::AssertionReference:
            return kind == Sqlite;
        // PostgreSQL reads POSIX classes as PCRE does; Python's re reads "[[:alpha:]]" as a set
        // of letters followed by "]".
        case C::PosixClass:
            return kind == Postgres;
        // Neither has the rest: inline options past the start, conditionals, recursion, branch
        // resets, callouts and verbs; lookbehinds of varying length (Python's re takes one
        // length, PCRE before 10.43 one per branch, PostgreSQL any); references to groups not
        // yet closed (an error of Python's re and of PostgreSQL) or of two digits (Python's re
        // reads "\12" as one, PCRE as an octal escape below 12 groups); braces later PCRE
        // versions read as repeats; and PostgreSQL's "[[:upper:]]" and "[[:lower:]]", which take
        // titlecase letters, and under i every letter.
        default:
            return false;
    }
}

std::size_t Backend::regex_repeat_limit() const { return kind == Postgres ? 255 : 65535; }

bool Backend::regex_folds_case_pairs_only() const { return kind == Postgres; }

std::span<const Backend::RegexOverfold> Backend::regex_overfolds() const {
    static constexpr RegexOverfold kPostgres[] = {{U'ı', U"I"}, {U'İ', U"i"}};
    static constexpr RegexOverfold kPython[] = {
        {U'I', U"ıİ"}, {U'i', U"ıİ"}, {U'İ', U"Iiı"}, {U'ı', U"Iiİ"}};
    switch (kind) {
        case Postgres:
            return kPostgres;
        case Sqlite:
            return kPython;
        default:
            return {};
    }
}

std::optional<Backend::JsonNumbers> Backend::json_split_numbers(
    std::string_view column_expr, const std::vector<std::string>& path) const {
    if (kind != MySql) return std::nullopt;
    const std::string col(column_expr);
    const std::string at = "JSON_EXTRACT(" + col + ", '" + escape_literal(json_path_dollar(path)) +
                           "')";
    const std::string type = json_type_at(*this, col, path);
    return JsonNumbers{"CASE WHEN " + type + " IN ('INTEGER', 'UNSIGNED INTEGER') THEN CAST(" +
                           at + " AS DECIMAL(65, 0)) END",
                       "CASE WHEN " + type + " IN ('DOUBLE', 'DECIMAL') THEN " + at + " + 0 END"};
}

std::string_view Backend::always_false() const { return kind == Postgres ? "FALSE" : "0"; }

std::string_view Backend::always_true() const { return kind == Postgres ? "TRUE" : "1"; }

std::optional<std::string> Backend::column_name_refusal(std::string_view model,
                                                        std::string_view name) const {
    // MariaDB refuses the column ("Incorrect column name"), whichever blank ends the name.
    if (kind != MySql || name.empty() || !std::string_view(" \t\n\v\f\r").contains(name.back()))
        return std::nullopt;
    return "模型 " + std::string(model) + " 的字段名 \"" + std::string(name) +
           "\" 以空白字符结尾：后端 mysql 的表不能有这样的列，拒绝翻译（MongoDB 数据源不受此限）";
}

std::string Backend::not_true(std::string_view condition) const {
    // NOT reads its operand as WHERE does, so the row is kept exactly where the condition would
    // not keep it.
    if (kind == Sqlite) return "NOT COALESCE((" + std::string(condition) + "), 0)";
    return "(" + std::string(condition) + ") IS NOT TRUE";
}

std::string_view Backend::float_type() const {
    switch (kind) {
        case MySql:
            return "DOUBLE";
        case Postgres:
            return "DOUBLE PRECISION";
        case Sqlite:
            return "REAL";
    }
    return "DOUBLE";
}

std::string Backend::boolean_min_max(bool max, std::string_view operand) const {
    if (kind == Postgres) return (max ? "BOOL_OR(" : "BOOL_AND(") + std::string(operand) + ")";
    return (max ? "MAX(" : "MIN(") + std::string(operand) + ")";
}

std::string_view Backend::offset_only_limit() const {
    switch (kind) {
        case MySql:
            return " LIMIT 18446744073709551615";
        case Sqlite:
            return " LIMIT -1";
        case Postgres:
            break;
    }
    return "";
}

std::string_view Backend::order_direction(bool descending) const {
    if (kind == Postgres) return descending ? " DESC NULLS LAST" : " ASC NULLS FIRST";
    return descending ? " DESC" : " ASC";
}

std::string Backend::numbered_placeholder(std::size_t number) const {
    if (kind == Postgres) return "$" + std::to_string(number);
    return "?";
}

Backend::Lexicon Backend::lexicon() const {
    Lexicon out;
    out.hash_comments = kind == MySql;
    out.dash_comment_needs_blank = kind == MySql;
    out.line_comment_ends = kind == Postgres ? "\n\r" : "\n";
    out.executable_comments = kind == MySql;
    out.backslash_escapes = kind == MySql;
    out.backquoted_names = kind != Postgres;
    out.bracketed_names = kind == Sqlite;
    out.escape_strings = kind == Postgres;
    out.dollar_quotes = kind == Postgres;
    out.nested_comments = kind == Postgres;
    out.parenthesized_variables = kind == Sqlite;
    out.dollar_parameters = kind == Postgres;
    out.question_parameters = kind != Postgres;
    out.sigil_parameters = kind == Sqlite;
    return out;
}

std::string_view Backend::regex_match_operator() const {
    return kind == Postgres ? " ~ " : " REGEXP ";
}

bool Backend::rewrites_regex_flags() const { return kind == Postgres; }

std::string Backend::float_parameter(std::string placeholder) const {
    if (kind == Postgres) return "CAST(" + placeholder + " AS double precision)";
    return placeholder;
}

std::string_view Backend::delete_with_alias() const {
    return kind == MySql ? "DELETE t FROM " : "DELETE FROM ";
}

bool Backend::returns_rows() const { return kind != MySql; }

bool Backend::chooses_row_in_session() const { return kind == MySql; }

bool Backend::concatenates_by_function() const { return kind == MySql; }

bool Backend::edits_json_as_jsonb() const { return kind == Postgres; }

std::string_view Backend::json_set_function() const {
    return kind == MySql ? "JSON_SET" : "json_set";
}

std::string_view Backend::json_remove_function() const {
    return kind == MySql ? "JSON_REMOVE" : "json_remove";
}

std::string Backend::json_from_text(std::string_view text) const {
    if (kind == MySql) return "JSON_EXTRACT(" + std::string(text) + ", '$')";
    return "json(" + std::string(text) + ")";
}

std::string_view Backend::locking_read() const { return kind == Sqlite ? "" : " FOR UPDATE"; }

bool Backend::returns_old_row_by_join() const { return kind == Postgres; }

std::string Backend::generated_id_value(std::string_view table) const {
    if (kind == Postgres)
        return "nextval(pg_get_serial_sequence('" + escape_literal(table) + "', '_id'))";
    return "NULL";
}

bool Backend::qualifies_conflict_row() const { return kind == Postgres; }

}  // namespace quillet::dialect

// What the SQL targets share: a registry laid out like a small shop on a SQL source, and the checks
// every statement the translation hands out must pass whatever command produced it.
//
// The checks read the text the way the backend's own lexer does: quoted identifiers and string
// literals are skipped whole, and what remains is the statement's syntax. A value of the input may
// only ever reach the database as a bound parameter, so outside the quoted runs there are exactly
// as many placeholders as parameters, and nothing that would end the statement, open a comment or
// introduce a parameter marker the driver does not bind.
#pragma once

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common.hpp"
#include "dialect/backend.hpp"
#include "dialect/ir.hpp"
#include "dialect/row.hpp"
#include "dialect/translate.hpp"
#include "input.hpp"
#include "schema/registry.hpp"

namespace quillet::fuzz::sql {

inline constexpr dialect::Backend kBackends[] = {
    dialect::Backend::MySql, dialect::Backend::Postgres, dialect::Backend::Sqlite};

// A marker no translation writes itself: seen in a statement text, an input value got there.
inline constexpr std::string_view kSentinel = "QZ7VAL";

// Customers with orders (a "many" relation), a profile in another namespace (a "one" relation),
// aggregate computed columns over the orders, a boolean, an "array" and an "object" field held as
// JSON columns, and a two-level relation chain down to order items.
inline constexpr std::string_view kShopSchemas = R"([
  {"name": "Customer", "collection": "customers", "timestamps": false,
   "fields": {"_id": "string", "name": "string", "age": "int", "vip": "boolean",
              "tags": "array", "meta": {"type": "object", "fields": {"city": "string"}}},
   "relations": {"orders": {"model": "Order", "foreignField": "customerId"},
                 "profile": {"model": "Profile", "type": "one", "foreignField": "customerId"}},
   "computes": {"orderCount": {"agg": {"$count": "orders"}},
                "spent": {"agg": {"$sum": "orders.amount"}},
                "best": {"agg": {"$max": "orders.amount"}}}},
  {"name": "Order", "collection": "orders", "timestamps": "ms",
   "fields": {"customerId": "string", "productId": "string", "amount": "int",
              "status": "string", "rate": "double"},
   "relations": {"customer": {"model": "Customer", "type": "one", "localField": "customerId",
                              "foreignField": "_id"},
                 "product": {"model": "Product", "type": "one", "localField": "productId",
                             "foreignField": "_id"},
                 "items": {"model": "Item", "foreignField": "orderId"}}},
  {"name": "Item", "collection": "items", "timestamps": false,
   "fields": {"orderId": "string", "sku": "string", "qty": "int"}},
  {"name": "Product", "collection": "products", "timestamps": false,
   "fields": {"name": "string", "dims": "object"}},
  {"name": "Profile", "collection": "profiles", "namespace": "crm", "timestamps": false,
   "fields": {"customerId": "string", "bio": "string"}}
])";

inline const schema::registry::Registry& shop_registry() {
    static const schema::registry::Registry reg = [] {
        schema::registry::Registry r;
        for (const Json& defn : Json::parse(kShopSchemas)) {
            if (auto st = r.register_schema(defn); !st) report_fault(st.error());
        }
        return r;
    }();
    return reg;
}

inline const schema::Schema& shop_schema(std::string_view name) {
    auto found = shop_registry().get(name);
    if (!found) report_fault(found.error());
    return **found;
}

// What lies outside the quoted runs of one statement.
struct Scan {
    std::size_t question_marks = 0;
    std::vector<std::size_t> numbered;  // PostgreSQL $N, in text order
    std::string problem;                // the first thing no statement of ours may hold
};

inline Scan scan(dialect::Backend backend, std::string_view text) {
    using dialect::Backend;
    Scan out;
    const bool mysql = backend == Backend::MySql;
    const bool pg = backend == Backend::Postgres;
    const bool sqlite = backend == Backend::Sqlite;
    const std::size_t n = text.size();
    std::size_t depth = 0;
    auto problem = [&](std::string what, std::size_t at) {
        if (out.problem.empty()) out.problem = what + " at offset " + std::to_string(at);
    };
    // The run opened by `quote` at `i`; the quote doubled stays inside, and in MySQL string
    // literals a backslash escapes the next character.
    auto skip_quoted = [&](std::size_t i, char quote, bool backslash) -> std::size_t {
        std::size_t j = i + 1;
        while (j < n) {
            if (backslash && text[j] == '\\') {
                j += 2;
                continue;
            }
            if (text[j] == quote) {
                if (j + 1 < n && text[j + 1] == quote) {
                    j += 2;
                    continue;
                }
                return j + 1;
            }
            ++j;
        }
        problem(std::string("unterminated ") + quote + " run", i);
        return n;
    };
    for (std::size_t i = 0; i < n;) {
        const char c = text[i];
        const char next = i + 1 < n ? text[i + 1] : '\0';
        if (c == '\'') {
            i = skip_quoted(i, '\'', mysql);
            continue;
        }
        if (c == '"') {
            if (mysql) problem("double quote outside a literal on MySQL", i);
            i = skip_quoted(i, '"', mysql);
            continue;
        }
        if (c == '`') {
            if (!mysql) problem("backquote on a non-MySQL backend", i);
            i = skip_quoted(i, '`', false);
            continue;
        }
        if (c == ';') problem("statement separator", i);
        if (c == '-' && next == '-') problem("line comment", i);
        if (c == '/' && next == '*') problem("block comment", i);
        if (c == '#' && mysql) problem("MySQL comment", i);
        if (c == '(') ++depth;
        if (c == ')') {
            if (depth == 0)
                problem("unbalanced )", i);
            else
                --depth;
        }
        if (c == '?') {
            if (pg) problem("? on PostgreSQL", i);
            ++out.question_marks;
        }
        if (c == '$' && (pg || sqlite)) {
            std::size_t j = i + 1;
            std::size_t number = 0;
            while (j < n && text[j] >= '0' && text[j] <= '9' && number < 1000000) {
                number = number * 10 + static_cast<std::size_t>(text[j] - '0');
                ++j;
            }
            if (!pg || j == i + 1)
                problem("$ parameter marker", i);
            else
                out.numbered.push_back(number);
            i = j;
            continue;
        }
        if (sqlite && (c == '@' || (c == ':' && (std::isalpha(static_cast<unsigned char>(next)) ||
                                                 next == '_')))) {
            problem("SQLite named parameter marker", i);
        }
        ++i;
    }
    if (depth != 0) problem("unclosed (", n);
    return out;
}

// Placeholders outside the quoted runs match the parameters one to one; PostgreSQL numbers run
// from `first` + 1 upwards in text order.
inline void check_text(dialect::Backend backend, std::string_view text, std::size_t params,
                       std::size_t first, std::string_view what) {
    const Scan s = scan(backend, text);
    auto fault = [&](const std::string& why) {
        report_fault(std::string(what) + " [" + std::string(backend.as_str()) + "]: " + why +
                     "\n  text: " + std::string(text) + "\n  params: " + std::to_string(params));
    };
    if (!s.problem.empty()) fault(s.problem);
    if (backend == dialect::Backend::Postgres) {
        if (s.numbered.size() != params) fault("placeholder count differs from params");
        for (std::size_t k = 0; k < s.numbered.size(); ++k) {
            if (s.numbered[k] != first + k + 1) fault("placeholders out of order");
        }
    } else if (s.question_marks != params) {
        fault("placeholder count differs from params");
    }
}

// One statement of a translate result: its JSON form as the host reads it, its placeholders, and
// its row shape read back unchanged.
inline void check_stmt_value(dialect::Backend backend, const Json& stmt, std::string_view what) {
    if (!stmt.is_object() || !stmt.contains("text") || !stmt["text"].is_string() ||
        !stmt.contains("params") || !stmt["params"].is_array() || !stmt.contains("rowShape") ||
        !stmt.contains("isWrite") || !stmt["isWrite"].is_boolean() || !stmt.contains("returning") ||
        !stmt["returning"].is_array()) {
        report_fault(std::string(what) + ": statement of the wrong form: " + compact(stmt));
    }
    check_text(backend, stmt["text"].get_ref<const std::string&>(), stmt["params"].size(), 0, what);
    const Json& shape = stmt["rowShape"];
    if (shape.is_null()) return;
    auto read = dialect::RowShape::from_value(shape);
    if (!read)
        report_fault(std::string(what) + ": row shape refused on the way back: " + read.error());
    if (read->to_value() != shape)
        report_fault(std::string(what) + ": row shape changed on the way back");
}

// Every string value (never a key) replaced by the sentinel: the shape of the input stays, and
// any sentinel in a statement text is an input value that bypassed the binding.
// A key may hold the marker itself (the fuzzer learns it from the comparisons), so the check is
// only made on inputs without it.
inline bool holds_sentinel(const Json& v) {
    return compact(v).find(kSentinel) != std::string::npos;
}

inline void mark_strings(Json& v) {
    if (v.is_string()) {
        v = std::string(kSentinel);
    } else if (v.is_structured()) {
        for (auto& item : v) mark_strings(item);
    }
}

inline void check_no_sentinel(const Json& stmts, std::string_view what) {
    for (const Json& stmt : stmts) {
        const auto& text = stmt["text"].get_ref<const std::string&>();
        if (text.find(kSentinel) != std::string::npos) {
            report_fault(std::string(what) +
                         ": an input value reached the statement text: " + text);
        }
    }
}

inline bool is_write_kind(const std::string& kind) {
    return kind == "insertOne" || kind == "insertMany" || kind == "updateMany" ||
           kind == "deleteMany" || kind == "findOneAndUpdate";
}

// Rows as a driver would return them for a statement: every alias null, then every alias 1.
inline Json rows_for(const Json& shape) {
    Json nulls = Json::object();
    Json ones = Json::object();
    for (const Json& col : member(shape, "columns")) {
        const Json& alias = member(col, "alias");
        if (!alias.is_string()) continue;
        nulls[alias.get<std::string>()] = nullptr;
        ones[alias.get<std::string>()] = 1;
    }
    if (const Json& present = member(shape, "present");
        present.is_string() && !present.get_ref<const std::string&>().empty()) {
        ones[present.get<std::string>()] = ",_id,";
    }
    return Json::array({std::move(nulls), std::move(ones)});
}

// One command translated for one backend, twice. Every statement passes the checks above and
// restores rows of its own aliases; writes report no compromises; and unless it is an aggregate
// (whose pipelines hold field references and stage arguments as strings), no string value below
// "filter", "doc", "docs" or "update" appears in a statement text.
inline void check_translation(dialect::Backend backend, const Json& cmd,
                              const schema::registry::Registry& reg) {
    auto out = dialect::translate::translate(backend, cmd, reg);
    auto again = dialect::translate::translate(backend, cmd, reg);
    if (out.has_value() != again.has_value() ||
        (out ? *out != *again : out.error() != again.error())) {
        report_fault("translation is not deterministic");
    }
    if (!out) return;

    const Json& kind_value = member(cmd, "kind");
    const std::string kind = kind_value.is_string() ? kind_value.get<std::string>() : "";
    const std::string what = "translate " + kind;
    const Json& stmts = member(*out, "stmts");
    if (member(*out, "backend") != backend.as_str() || !stmts.is_array() ||
        !member(*out, "warnings").is_array() || !member(*out, "unsupported").is_array()) {
        report_fault(what + ": result of the wrong form: " + compact(*out));
    }
    if (is_write_kind(kind) && (!(*out)["warnings"].empty() || !(*out)["unsupported"].empty())) {
        report_fault(what + ": a write reported compromises: " + compact(*out));
    }
    for (const Json& stmt : stmts) {
        check_stmt_value(backend, stmt, what);
        const Json& shape = stmt["rowShape"];
        if (shape.is_null()) continue;
        Json rows = rows_for(shape);
        // A check run before a write bounds its rows: restoration is tried within the bound.
        if (const Json& most = member(shape, "maxRows"); most.is_number_unsigned()) {
            while (rows.size() > most.get<std::size_t>()) rows.erase(rows.size() - 1);
        }
        auto docs = dialect::row::restore_rows_json(shape, rows);
        if (!docs) report_fault(what + ": own row shape refused by restoration: " + docs.error());
    }

    if (kind == "aggregate" || holds_sentinel(cmd)) return;
    Json marked = cmd;
    for (const char* key : {"filter", "doc", "docs", "update"}) {
        if (marked.contains(key)) mark_strings(marked[key]);
    }
    auto values = dialect::translate::translate(backend, marked, reg);
    if (values) check_no_sentinel((*values)["stmts"], what);
}

}  // namespace quillet::fuzz::sql

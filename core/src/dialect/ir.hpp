// The statement and row-shape records every SQL translation ends in, and their JSON forms. The
// JSON forms are the contract with the host: it executes `SqlStmt::to_value` statements and hands
// each one's rows back with its "rowShape", which `RowShape::from_value` reads again.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "common.hpp"

namespace quillet::dialect {

struct RowCol;

// How one statement's flat rows fold into documents.
struct RowShape {
    // In the order the translator produced them: later leaves overwrite earlier ones at one path.
    std::vector<RowCol> columns;
    // The alias under which each row carries the `__present` list; none when it is not selected.
    std::optional<std::string> present;
    // JSON key "minRows", written only when set: the rows a statement must return for its write
    // to have taken place (an upsert returns its document); fewer fail their restoration.
    std::size_t min_rows = 0;
    // JSON key "maxRows", written only when set: a check run before a write, whose rows are what
    // would stop the write (an upsert's new row meeting a unique key's row); more fail.
    std::optional<std::size_t> max_rows;
    // JSON key "checkMessage", written only when set: what such a check's excess rows fail their
    // restoration with, for a check that stops a write for another reason than a duplicate key.
    std::optional<std::string> check_message;

    // {"columns": [...], "present": alias or ""} (and "minRows", "maxRows", "checkMessage" when
    // set).
    Json to_value() const;
    // "rowShape 缺少 columns" / "列缺 alias"; everything else falls back to its default.
    static Result<RowShape> from_value(const Json& value);
};

// One result column.
struct RowCol {
    std::string alias;              // the row key the host returns the value under
    std::vector<std::string> path;  // where the value goes in the document
    bool is_array = false;          // belongs to a joined relation; rows regroup per related doc
    bool one = false;               // the relation is a single document (when `ones` lacks a level)
    std::vector<bool> ones;         // per relation depth, outermost first: a single document?
    std::optional<RowShape> sub_shape;  // carried through the format; restoration ignores it
    bool always = false;                // emit the key even when null and not in the present list
    bool is_bool = false;  // JSON key "bool": 1/0 (numbers or numeric text) to booleans
    bool is_json = false;  // JSON key "json": the value is JSON text to parse
    // JSON key "presentList", written only when set: the column is not a field but the
    // `__present` list of the related document its path (relation names, then one more segment)
    // leads to, read as the root's own list is.
    bool is_present = false;
    // JSON key "sum", written only when set: the value is a `$sum`, whose integers past the
    // 64-bit range are doubles, as MongoDB's sum turns to a double there (an SQL sum stays
    // exact, and a driver hands it back as an integer up to 2**64).
    bool is_sum = false;

    // A plain column: every flag false, no ones, no sub-shape.
    static RowCol scalar(std::string alias, std::vector<std::string> path);

    // The column object, every key written ("presentList" and "sum" only when set).
    Json to_value() const;
};

bool operator==(const RowShape& a, const RowShape& b);
bool operator==(const RowCol& a, const RowCol& b);

// One SQL statement with its bound parameters.
struct SqlStmt {
    std::string text;                    // placeholders in the backend's form
    std::vector<Json> params;            // in placeholder order, each bound as the JSON value it is
    std::vector<std::string> returning;  // columns a write returns; empty for reads
    std::optional<RowShape> row_shape;   // absent when rows are not folded into documents
    bool is_write = false;

    // {"isWrite", "params", "returning", "rowShape" (null without a shape), "text"}; the rvalue
    // form moves the text and the parameters into the value.
    Json to_value() const&;
    Json to_value() &&;
};

// The statement list of a command that makes one statement. Moved in: a braced list would copy
// the statement, its parameters and its row shape.
inline std::vector<SqlStmt> one_stmt(SqlStmt&& stmt) {
    std::vector<SqlStmt> out;
    out.push_back(std::move(stmt));
    return out;
}

}  // namespace quillet::dialect

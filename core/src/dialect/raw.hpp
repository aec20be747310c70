// SQL written by hand (reports, maintenance, migrations) prepared for execution: positional
// parameters pass through, named parameters `:name` become the backend's placeholders, and the
// statement is classified as a read or a write so the host can route it. Nothing here looks at
// the registry or at schemas.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common.hpp"
#include "dialect/backend.hpp"

namespace quillet::dialect::raw {

struct RawStmt {
    std::string sql;              // always the caller's text untrimmed, or its compiled form
    Json params = Json::array();  // in placeholder order
    bool is_write = false;

    // {"isWrite", "params", "sql"}
    Json to_value() const;
};

// A read only when the text is plainly one read statement as `backend`'s server splits it: a
// first word (after blanks, comments and at most one "(") of SELECT, WITH, VALUES, SHOW or
// EXPLAIN in any ASCII case; no ";" outside literals and comments but one at the end; no INSERT,
// UPDATE, DELETE, MERGE, INTO, SHARE, LOCK, CREATE or EXECUTE word anywhere outside them; nothing
// a server could read in two ways (a backslash in a literal, a dollar quote, an unclosed literal
// or comment, MySQL's executable comments). Everything else is a write.
bool infer_is_write(Backend backend, std::string_view text);

// `:name` replaced by a placeholder per occurrence, with a copy of `named[name]` bound for each.
// The backend's literals, quoted names and comments are copied as they are, and so are "::"
// casts; the text of MySQL's executable comments is code and binds its names. Every name used
// must be a key of `named`, and every key must be used.
Result<RawStmt> compile_named(Backend backend, std::string_view text, const Json& named);

// `params`: null (none), an array (positional, passed through whatever the text holds) or an
// object (named). `is_write` given is taken as it is; absent, it is inferred from the text the
// server will run (the compiled one).
Result<RawStmt> compile_raw_stmt(Backend backend, std::string_view text, const Json& params,
                                 std::optional<bool> is_write);

}  // namespace quillet::dialect::raw

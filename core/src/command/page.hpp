// Paging of list queries: the page and page size a caller means, read either from the
// `page` / `pageSize` entries of its parameters or from the query's own `skip` / `limit`.
#pragma once

#include "common.hpp"
#include "pipeline/ast.hpp"
#include "pipeline/util.hpp"

namespace quillet::command::query {

inline constexpr double kDefaultPageSize = 50;
inline constexpr double kMaxPageSize = 5000;
// Under text2query no page is larger than the builder lets a limit be.
inline constexpr double kMaxPageSizeT2q = static_cast<double>(pipeline::util::kT2qLimitCap);

// Page counted from 0. Both are kept as read (a page can come out infinite when a limit reads
// as 0); the JSON form writes such values as 0.
struct Page {
    double page = 0;
    double page_size = kDefaultPageSize;

    // {"page", "pageSize"}, both in whole-number form.
    Json to_value() const;
};

// A paging number as JSON: not finite gives 0; a whole number within ±2^53 an integer; anything
// else a float.
Json whole_number(double v);

// `page` / `pageSize` in the parameters win whenever either key is there (whatever its value);
// otherwise skip / limit of the query decide. The page size is cut to 5000 (to 1000 under
// text2query, before the page is counted) but a size of 0 or below is passed on unchanged. The
// page is never negative.
Page resolve_page(const pipeline::ast::Ast& ast, const Json& params, bool text2query = false);

// The skip of a page: page × page size, never below 0.
double page_skip(const Page& page);

}  // namespace quillet::command::query

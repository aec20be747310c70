#include "command/page.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "command/cmd.hpp"
#include "types.hpp"

namespace quillet::command::query {

namespace {

constexpr double kMaxExactInteger = 9007199254740992.0;  // 2^53

// A params entry that is there and not null.
const Json* entry(const Json& params, const char* key) {
    if (!params.is_object()) return nullptr;
    auto it = params.find(key);
    return it == params.end() || it->is_null() ? nullptr : &*it;
}

}  // namespace

Json whole_number(double v) {
    if (!std::isfinite(v)) return json_int(0);
    if (std::trunc(v) == v && std::fabs(v) <= kMaxExactInteger) {
        return json_int(static_cast<std::int64_t>(v));
    }
    return Json(v);
}

Json Page::to_value() const {
    return Json{{"page", whole_number(page)}, {"pageSize", whole_number(page_size)}};
}

Page resolve_page(const pipeline::ast::Ast& ast, const Json& params, bool text2query) {
    Page out;
    if (params.is_object() && (params.contains("page") || params.contains("pageSize"))) {
        if (const Json* page = entry(params, "page")) {
            out.page = std::floor(std::max(cmd::to_number(page), 0.0));
        }
        if (const Json* size = entry(params, "pageSize")) {
            out.page_size = std::min(cmd::to_number(size), kMaxPageSize);
        }
        if (text2query) out.page_size = std::min(out.page_size, kMaxPageSizeT2q);
        return out;
    }
    const Json* skip = pipeline::ast::param_value(ast.params, "skip", params);
    const Json* limit = pipeline::ast::param_value(ast.params, "limit", params);
    // Under text2query the builder would cut the limit to its cap anyway; the page is counted in
    // pages of the size actually fetched, so that the skip derived from it lands where the caller's
    // own skip pointed.
    double size = limit ? cmd::to_number(limit) : kDefaultPageSize;
    if (text2query) size = std::min(size, kMaxPageSizeT2q);
    if (skip && limit && types::is_truthy(*limit)) {
        const double divisor = text2query ? size : cmd::to_number(limit);
        const double page = std::floor(cmd::to_number(skip) / divisor);
        // A negative skip or limit would page backwards; NaN (0 / 0) means no page at all.
        out.page = page > 0 ? page : 0;
    }
    if (limit) out.page_size = std::min(size, kMaxPageSize);
    return out;
}

double page_skip(const Page& page) {
    const double skip = page.page * page.page_size;
    // A page size of 0 or below is passed on as it is, but the skip it gives never goes negative.
    return skip > 0 ? skip : 0;
}

}  // namespace quillet::command::query

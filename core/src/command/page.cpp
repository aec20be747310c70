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

Page resolve_page(const pipeline::ast::Ast& ast, const Json& params) {
    Page out;
    if (params.is_object() && (params.contains("page") || params.contains("pageSize"))) {
        if (const Json* page = entry(params, "page")) {
            out.page = std::floor(std::max(cmd::to_number(page), 0.0));
        }
        if (const Json* size = entry(params, "pageSize")) {
            out.page_size = std::min(cmd::to_number(size), kMaxPageSize);
        }
        return out;
    }
    const Json* skip = pipeline::ast::param_value(ast.params, "skip", params);
    const Json* limit = pipeline::ast::param_value(ast.params, "limit", params);
    if (skip && limit && types::is_truthy(*limit)) {
        out.page = std::floor(cmd::to_number(skip) / cmd::to_number(limit));
    }
    if (limit) out.page_size = std::min(cmd::to_number(limit), kMaxPageSize);
    return out;
}

}  // namespace quillet::command::query

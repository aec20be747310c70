#include "dialect/backend.hpp"

#include "unicode_lower.hpp"

namespace quillet::dialect {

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

}  // namespace quillet::dialect

/*
 * Turns per-user field restrictions into SQL. read_gates maps projection keys to user ids, and
 * both gated_value and gated_present take that map to wrap an expression in a CASE. The CASE
 * condition is own_test, which compares the row's createdBy with the id.
 */
#include "dialect/select/own_only.hpp"

#include "pipeline/projection.hpp"

namespace quillet::dialect::select::own_only {

std::string own_test(Backend backend, std::string_view table, std::string_view user) {
    return std::string(table) + "." + backend.quote_ident("createdBy") + " = '" +
           backend.escape_literal(user) + "'";
}

Result<Gates> read_gates(const Json& projection) {
    Gates gates;
    if (!projection.is_object()) return gates;
    for (const auto& [key, value] : projection.items()) {
        auto user = pipeline::projection::own_only_user(key, value);
        if (!user) continue;
        // Skipping the key here would leave its field ungated, so the whole read fails instead.
        if (user->find('\0') != std::string::npos) {
            return fail("SQL 后端无法按含 NUL 字符的 userId 判定字段 \"" + key +
                        "\" 的创建者：拒绝返回其他用户文档上的该字段");
        }
        gates.emplace(key, std::move(*user));
    }
    return gates;
}

std::string gated_value(Backend backend, const Gates& gates, std::string_view key,
                        std::string_view table, std::string expr) {
    auto it = gates.find(key);
    if (it == gates.end()) return expr;
    // Without an ELSE, rows failing the test yield NULL.
    return "CASE WHEN " + own_test(backend, table, it->second) + " THEN " + expr + " END";
}

std::string gated_present(Backend backend, const Gates& gates, std::string_view table,
                          std::string present) {
    std::string cut = present;
    const std::string* user = nullptr;
    for (const auto& [key, gate_user] : gates) {
        if (key.find('.') != std::string::npos) continue;  // a nested leaf is not in the list
        user = &gate_user;
        // Matching both commas spares longer names: cutting b turns ",a,b,bc," into ",a,bc,".
        cut = "REPLACE(" + cut + ", '," + backend.escape_literal(key) + ",', ',')";
    }
    // Null when there are no gates or only dotted keys.
    if (!user) return present;
    return "CASE WHEN " + own_test(backend, table, *user) + " THEN " + present + " ELSE " + cut +
           " END";
}

}  // namespace quillet::dialect::select::own_only

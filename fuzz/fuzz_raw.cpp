// Hand-written SQL as raw_stmt_compile receives it, on every backend: {"sql": text, "params":
// value, "isWrite": bool or absent}. Positional and absent parameters pass the text through
// untouched; named ones bind one parameter per placeholder written, every key at least once; the
// write flag is the one given or the one inferred from the text the server will run (the compiled
// one); the same call compiles the same way twice.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "dialect/raw.hpp"
#include "input.hpp"
#include "sql.hpp"

using namespace quillet;
using dialect::Backend;

namespace {

// The placeholders compile_named writes, counted in a text that held neither "?" nor "$" before.
void check_named(Backend backend, const std::string& text, const dialect::raw::RawStmt& stmt,
                 const Json& named) {
    if (stmt.params.size() < named.size()) {
        fuzz::report_fault("a named parameter went unbound without an error");
    }
    if (text.find_first_of("?$") != std::string::npos) return;
    std::size_t marks = 0;
    std::size_t pos = 0;
    while ((pos = stmt.sql.find_first_of("?$", pos)) != std::string::npos) {
        if (backend == Backend::Postgres) {
            const std::string expected = "$" + std::to_string(marks + 1);
            if (stmt.sql.compare(pos, expected.size(), expected) != 0) {
                fuzz::report_fault("PostgreSQL placeholders out of order: " + stmt.sql);
            }
            pos += expected.size();
        } else {
            ++pos;
        }
        ++marks;
    }
    if (marks != stmt.params.size()) {
        fuzz::report_fault(std::to_string(marks) + " placeholders for " +
                           std::to_string(stmt.params.size()) + " params: " + stmt.sql);
    }
    for (const Json& p : stmt.params) {
        bool known = false;
        for (const auto& [name, value] : named.items()) known = known || value == p;
        if (!known) fuzz::report_fault("a bound value no named parameter holds: " + compact(p));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto in = fuzz::decode_json(data, size);
    if (!in || !in->is_object()) return fuzz::kReject;
    const Json& sql = fuzz::member(*in, "sql");
    if (!sql.is_string()) return 0;
    const std::string& text = sql.get_ref<const std::string&>();
    const Json& params = fuzz::member(*in, "params");
    std::optional<bool> is_write;
    if (const Json& w = fuzz::member(*in, "isWrite"); w.is_boolean()) is_write = w.get<bool>();

    for (Backend backend : fuzz::sql::kBackends) {
        auto stmt = dialect::raw::compile_raw_stmt(backend, text, params, is_write);
        auto again = dialect::raw::compile_raw_stmt(backend, text, params, is_write);
        if (stmt.has_value() != again.has_value() ||
            (stmt ? stmt->to_value() != again->to_value() : stmt.error() != again.error())) {
            fuzz::report_fault("raw compilation is not deterministic");
        }
        if (!stmt) continue;
        const bool expected_write =
            is_write ? *is_write : dialect::raw::infer_is_write(backend, stmt->sql);
        if (stmt->is_write != expected_write)
            fuzz::report_fault("write flag not as given/inferred");
        if (params.is_object()) {
            check_named(backend, text, *stmt, params);
        } else {
            if (stmt->sql != text) fuzz::report_fault("pass-through changed the text");
            const Json expected = params.is_array() ? params : Json::array();
            if (stmt->params != expected) fuzz::report_fault("pass-through changed the params");
        }
        (void)stmt->to_value().dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    return 0;
}

/*
 * Routes a command document by its "kind" string to the select or the write translator and gathers
 * what comes back. translate_parts does the routing and keeps the C++ parts; translate calls it
 * and then consumes the result into JSON, so both report the same errors. A failed translation
 * returns the error text alone: warnings gathered on the way go with the local Translation.
 */
#include "dialect/translate.hpp"

#include <string>
#include <utility>
#include <vector>

#include "dialect/ir.hpp"
#include "dialect/select/select.hpp"
#include "dialect/write/write.hpp"

namespace quillet::dialect::translate {

namespace {

bool is_read(const std::string& kind) {
    return kind == "find" || kind == "findOne" || kind == "aggregate" || kind == "countDocuments";
}

bool is_write(const std::string& kind) {
    return kind == "insertOne" || kind == "insertMany" || kind == "updateMany" ||
           kind == "deleteMany" || kind == "findOneAndUpdate";
}

}  // namespace

Result<Translation> translate_parts(Backend backend, const Json& cmd,
                                    const schema::registry::Registry& registry) {
    // Stays empty when the command is no object or has no string "kind"; neither test below
    // accepts that, so such input ends in the unsupported-kind error.
    std::string kind;
    if (cmd.is_object()) {
        if (auto it = cmd.find("kind"); it != cmd.end() && it->is_string()) {
            kind = it->get<std::string>();
        }
    }
    Translation out;
    // A starting value only: each branch below replaces it or returns.
    Result<std::vector<SqlStmt>> stmts = fail("");
    if (is_read(kind)) {
        stmts = select::translate_select(backend, cmd, registry, out.warnings, out.unsupported);
    } else if (is_write(kind)) {
        // Writes either translate exactly or fail: they report no compromises.
        stmts = write::translate_write(backend, cmd, registry);
    } else {
        return fail("translate: 未支持的命令 kind = " + kind);
    }
    if (!stmts) return fail(stmts.error());
    out.backend = std::string(backend.as_str());
    out.stmts = std::move(*stmts);
    return out;
}

Json Translation::to_value() && {
    Json out = Json::object();
    out["backend"] = std::move(backend);
    // Filled before the next key is added to `out`, so the reference is not used across a later
    // insertion.
    Json& list = out["stmts"] = Json::array();
    for (SqlStmt& stmt : stmts) list.push_back(std::move(stmt).to_value());
    out["warnings"] = std::move(warnings);
    Json& entries = out["unsupported"] = Json::array();
    for (Json& entry : unsupported) entries.push_back(std::move(entry));
    return out;
}

Result<Json> translate(Backend backend, const Json& cmd,
                       const schema::registry::Registry& registry) {
    auto parts = translate_parts(backend, cmd, registry);
    if (!parts) return fail(std::move(parts.error()));
    return std::move(*parts).to_value();
}

}  // namespace quillet::dialect::translate

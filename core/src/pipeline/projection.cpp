#include "pipeline/projection.hpp"

#include <string>
#include <string_view>
#include <vector>

#include "pipeline/util.hpp"

namespace quillet::pipeline::projection {

namespace {

using schema::Schema;

// The Unicode White_Space characters, as code points.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Decodes the UTF-8 character at `i` into `cp`, giving its length; 1 for a byte that starts no
// valid sequence (which is then no white space).
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& cp) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80           ? 1
                      : (b >> 5) == 0x6  ? 2
                      : (b >> 4) == 0xE  ? 3
                      : (b >> 3) == 0x1E ? 4
                                         : 0;
    if (len == 0 || i + len > s.size()) {
        cp = 0xFFFD;
        return 1;
    }
    cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
        const auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80) {
            cp = 0xFFFD;
            return 1;
        }
        cp = (cp << 6) | (c & 0x3F);
    }
    return len;
}

std::string_view trim_white_space(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        char32_t cp;
        const std::size_t len = decode_at(s, begin, cp);
        if (!is_white_space(cp)) break;
        begin += len;
    }
    // Scan forward, remembering where the last non-white character ended.
    std::size_t end = begin;
    for (std::size_t i = begin; i < s.size();) {
        char32_t cp;
        const std::size_t len = decode_at(s, i, cp);
        i += len;
        if (!is_white_space(cp)) end = i;
    }
    return s.substr(begin, end - begin);
}

std::string_view head_of(std::string_view path) { return path.substr(0, path.find('.')); }

bool declared(const Schema& schema, std::string_view name) { return schema.field(name) != nullptr; }

// The dependencies of the synchronous and asynchronous computed columns the caller reads,
// selected or not, except those a dotted selection already narrows (address when address.city
// is selected).
void append_compute_deps(Json& projection, const access::ModelAccess& rights,
                         const NameSet& dotted_heads) {
    for (const auto& [name, compute] : rights.schema().computes) {
        if ((!compute.fn && !compute.async_fn) || !rights.reads(name)) continue;
        for (const auto& dep : compute.depends) {
            if (dotted_heads.contains(dep)) continue;
            std::string_view key = dep;
            if (const auto brace = dep.find('{'); brace != std::string::npos) {
                // "lessons { title }" needs the relation lessons.
                key = trim_white_space(key.substr(0, brace));
                if (key.empty()) continue;
            }
            // An aggregate the caller may not compute is left out (selected_computes): no stored
            // key of its name stands in for it.
            if (projection.contains(key) || !rights.aggregate_source_right(dep)) continue;
            projection[std::string(key)] = 1;
        }
    }
}

}  // namespace

void drop_covered_children(Json& projection) {
    if (!projection.is_object()) return;
    std::vector<std::string> covered;
    for (const auto& [key, value] : projection.get_ref<const Json::object_t&>()) {
        for (std::size_t dot = key.find('.'); dot != std::string::npos;
             dot = key.find('.', dot + 1)) {
            if (projection.contains(std::string_view(key).substr(0, dot))) {
                covered.push_back(key);
                break;
            }
        }
    }
    for (const auto& key : covered) projection.erase(key);
}

Json own_only_entry(std::string_view key, const Json& own_test) {
    return Json{{"$cond", Json::array({own_test, "$" + std::string(key), "$$REMOVE"})}};
}

std::optional<std::string> own_only_user(std::string_view key, const Json& value) {
    if (!value.is_object() || value.size() != 1) return std::nullopt;
    auto cond = value.find("$cond");
    if (cond == value.end() || !cond->is_array() || cond->size() != 3) return std::nullopt;
    const Json& test = (*cond)[0];
    if ((*cond)[1] != Json("$" + std::string(key)) || (*cond)[2] != Json("$$REMOVE")) {
        return std::nullopt;
    }
    if (!test.is_object() || test.size() != 1 || !test.contains("$eq")) return std::nullopt;
    const Json& eq = test.at("$eq");
    if (!eq.is_array() || eq.size() != 2 || eq[0] != Json("$createdBy")) return std::nullopt;
    const Json& literal = eq[1];
    if (!literal.is_object() || literal.size() != 1 || !literal.contains("$literal") ||
        !literal.at("$literal").is_string()) {
        return std::nullopt;
    }
    return literal.at("$literal").get<std::string>();
}

void gate_own_only(Json& projection, const access::ModelAccess& rights) {
    if (!projection.is_object() || !rights.judges_by_creator() || rights.rows_own()) return;
    const std::optional<Json> own_test = rights.own_expression();
    std::vector<std::string> dropped;
    for (auto& [key, value] : projection.items()) {
        // A field, the documents a relation's lookup wrote into the key, an aggregate column.
        if (key == "_id" || key == "createdBy" || !rights.creator_only(key)) continue;
        if (own_test) {
            value = own_only_entry(key, *own_test);
        } else {
            dropped.push_back(key);
        }
    }
    for (const auto& key : dropped) projection.erase(key);
}

Json build_projection(const ast::Ast& ast, const access::ModelAccess& rights) {
    const Schema& schema = rights.schema();
    // The selected fields in the order written, each once: the projection's own keys tell which
    // are in already. Room for what is selected, the creator stamp included.
    Json projection = util::object_with_room(ast.fields.size() + ast.relations.size() + 2);
    projection["_id"] = 1;
    NameSet dotted_heads;
    for (const auto& name : ast.fields) {
        // A computed column is written by the pipeline or after the read, never read as a field.
        if (schema.compute(name)) continue;
        if (name.find('.') == std::string::npos) {
            if (declared(schema, name)) projection[name] = 1;
            continue;
        }
        const std::string_view head = head_of(name);
        if (schema.fields.empty() || !declared(schema, head)) continue;
        dotted_heads.emplace(head);
        if (!projection.contains(head)) projection[name] = 1;
    }

    // Parent over child: address and address.city, in either order, keep only address.
    for (const auto& head : dotted_heads) {
        if (!projection.contains(head)) continue;
        const std::string prefix = head + ".";
        projection.get_ref<Json::object_t&>().erase_if(
            [&](const auto& entry) { return entry.first.starts_with(prefix); });
    }

    append_compute_deps(projection, rights, dotted_heads);

    // Aggregate computed columns are computed by the pipeline (whole names only).
    for (const auto& name : ast.fields) {
        const auto* compute = schema.compute(name);
        if (compute && !compute->fn && !compute->async_fn && compute->agg) projection[name] = 1;
    }

    // The relation lookups write these keys.
    for (const auto& [name, rel] : ast.relations) {
        if (!projection.contains(name)) projection[name] = 1;
    }

    drop_covered_children(projection);

    // Nothing the caller may not read is fetched, a path judged by its head: the command alone
    // must not hand the host what post-processing would cut.
    projection.get_ref<Json::object_t&>().erase_if(
        [&](const auto& entry) { return !rights.reads(entry.first); });

    // A member read on the caller's own documents only is fetched on those alone; post-processing
    // still judges each document by its creator.
    gate_own_only(projection, rights);
    if (rights.judges_by_creator()) projection["createdBy"] = 1;
    return projection;
}

std::optional<Json> build_pipeline_projection(const ast::Ast& ast, const Schema& schema) {
    if (ast.fields.empty()) return std::nullopt;
    Json projection = Json::object();
    projection["_id"] = 1;
    for (const auto& name : ast.fields) {
        if (name != "_id" && declared(schema, name)) projection[name] = 1;
    }
    drop_covered_children(projection);
    return projection;
}

}  // namespace quillet::pipeline::projection

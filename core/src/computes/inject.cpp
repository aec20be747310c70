#include "computes/inject.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>

#include "computes/cache.hpp"
#include "pipeline/parse.hpp"
#include "pipeline/token.hpp"

namespace quillet::computes::inject {

namespace {

constexpr std::string_view kAll = "__all__";

bool contains(const std::vector<std::string>& list, std::string_view name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

// The Unicode White_Space characters: ASCII tab to carriage return and space, and the non-ASCII
// ones (NEL, NBSP, ogham space, the U+2000 spaces, separators, narrow and math spaces, ideographic
// space).
bool is_white_space(std::uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
           cp == 0x205F || cp == 0x3000;
}

// The code point encoded at `text[i..i+len)`, or none when those bytes are no valid sequence; the
// white-space characters all fit in three bytes, so longer sequences never matter here.
bool decode_at(std::string_view text, std::size_t i, std::size_t len, std::uint32_t& cp) {
    if (i + len > text.size()) return false;
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
    if (len == 1) {
        if (b(0) >= 0x80) return false;
        cp = b(0);
        return true;
    }
    const unsigned char lead_mask = len == 2 ? 0x1F : 0x0F;
    const unsigned char lead_tag = len == 2 ? 0xC0 : 0xE0;
    if ((b(0) & ~lead_mask) != lead_tag) return false;
    cp = b(0) & lead_mask;
    for (std::size_t k = 1; k < len; ++k) {
        if ((b(k) & 0xC0) != 0x80) return false;
        cp = (cp << 6) | (b(k) & 0x3F);
    }
    return true;
}

std::string_view trim_white_space(std::string_view text) {
    for (bool moved = true; moved && !text.empty();) {
        moved = false;
        for (std::size_t len = 1; len <= 3; ++len) {
            std::uint32_t cp = 0;
            if (decode_at(text, 0, len, cp) && is_white_space(cp)) {
                text.remove_prefix(len);
                moved = true;
                break;
            }
        }
    }
    for (bool moved = true; moved && !text.empty();) {
        moved = false;
        for (std::size_t len = 1; len <= 3 && len <= text.size(); ++len) {
            std::uint32_t cp = 0;
            if (decode_at(text, text.size() - len, len, cp) && is_white_space(cp)) {
                text.remove_suffix(len);
                moved = true;
                break;
            }
        }
    }
    return text;
}

// Every item of a JSON array as a text, in order; an item that is no text reads as "".
std::vector<std::string> collect_strings_or_empty(const Json& array) {
    std::vector<std::string> out;
    if (!array.is_array()) return out;
    for (const Json& item : array) out.push_back(item.is_string() ? item.get<std::string>() : "");
    return out;
}

// Whether an asynchronous dependency is to be ignored outright.
bool ignored(std::string_view dep) { return dep.empty() || dep == "_id"; }

// Removes `key` from an object; dotted names that came back as nested objects (a projection of
// "addr.city" returns {"addr": {"city": …}}) lose the sub-key under their head as well.
void erase_field(Json& doc, const std::string& key) {
    doc.erase(key);
    const auto dot = key.find('.');
    if (dot == std::string::npos) return;
    auto head = doc.find(key.substr(0, dot));
    if (head != doc.end() && head->is_object()) head->erase(key.substr(dot + 1));
}

void erase_keys(Json& value, const std::vector<std::string>& keys) {
    if (!value.is_object()) return;
    for (const auto& k : keys) value.erase(k);
}

// Columns computed from the result document: synchronous ones and those the host runs.
bool has_host_columns(const schema::Schema& schema) {
    return std::any_of(schema.computes.begin(), schema.computes.end(),
                       [](const auto& c) { return c.second.fn || c.second.async_fn; });
}

}  // namespace

Json RelDep::to_value() const { return Json{{"fields", fields}, {"name", name}}; }

Json InjectInfo::to_value() const {
    Json record = Json::object();
    if (!relations.empty()) {
        Json rels = Json::object();
        for (const auto& [name, injected] : relations) {
            rels[name] =
                injected.kind == Injected::All ? Json(std::string(kAll)) : Json(injected.fields);
        }
        record["relations"] = std::move(rels);
    }
    if (!fields.empty()) record["fields"] = fields;
    return Json{{"inject", std::move(record)}};
}

InjectInfo InjectInfo::from_value(const Json& v) {
    const Json* record = &v;
    if (v.is_object()) {
        if (auto wrapped = v.find("inject"); wrapped != v.end()) record = &*wrapped;
    }
    InjectInfo out;
    if (!record->is_object()) return out;
    if (auto rels = record->find("relations"); rels != record->end() && rels->is_object()) {
        for (const auto& [name, value] : sorted_items(*rels)) {
            if (value.is_array()) {
                out.relations.emplace_back(
                    name, Injected{Injected::Fields, collect_strings_or_empty(value)});
            } else if (value.is_string() && value.get_ref<const std::string&>() == kAll) {
                out.relations.emplace_back(name, Injected{Injected::All, {}});
            }
        }
    }
    if (auto fields = record->find("fields"); fields != record->end() && fields->is_array()) {
        for (const Json& item : *fields) {
            if (item.is_string()) out.fields.push_back(item.get<std::string>());
        }
    }
    return out;
}

RelDep& dep_slot(std::vector<RelDep>& deps, const std::string& name) {
    auto it =
        std::find_if(deps.begin(), deps.end(), [&](const RelDep& d) { return d.name == name; });
    if (it != deps.end()) return *it;
    return deps.emplace_back(RelDep{name, {}});
}

std::optional<std::string> relation_dependency(const schema::Schema& schema,
                                               const schema::ComputeDef& compute) {
    for (const std::string& raw : compute.depends) {
        const std::string_view dep = trim_white_space(raw);
        if (ignored(dep)) continue;
        if (const auto brace = dep.find('{'); brace != std::string_view::npos) {
            auto parsed = pipeline::parse::parse(pipeline::token::tokenize(dep));
            if (parsed && schema.relation(parsed->model)) return parsed->model;
        } else if (schema.relation(dep)) {
            return std::string(dep);
        }
    }
    return std::nullopt;
}

Result<std::vector<RelDep>> collect_rel_deps(const schema::Schema& schema,
                                             const access::Access* access) {
    std::vector<RelDep> deps;
    // Only what the caller reads: the column and the relation, its model included (a relation to
    // a model no one registered is joined for no caller).
    const auto readable_relation = [&](std::string_view rel) {
        if (!access) return true;
        return access->of(schema).reads(rel) &&
               access->registry().find(schema.relation(rel)->target) != nullptr;
    };
    // A synchronous column reads its relations as an asynchronous one does: both are computed
    // from the result document, after the read.
    for (const auto& [name, compute] : schema.computes) {
        if (!compute.fn && !compute.async_fn) continue;
        if (access && !access->of(schema).reads(name)) continue;
        for (const std::string& raw : compute.depends) {
            const std::string_view dep = trim_white_space(raw);
            if (ignored(dep)) continue;
            if (dep.find('{') != std::string_view::npos) {
                auto parsed = pipeline::parse::parse(pipeline::token::tokenize(dep));
                if (!parsed) return fail(std::move(parsed.error()));
                if (!schema.relation(parsed->model) || !readable_relation(parsed->model)) continue;
                RelDep& slot = dep_slot(deps, parsed->model);
                for (const std::string& f : parsed->fields) {
                    if (f != "_id" && !contains(slot.fields, f)) slot.fields.push_back(f);
                }
            } else if (schema.relation(dep) && readable_relation(dep)) {
                dep_slot(deps, std::string(dep));
            }
        }
    }
    return deps;
}

InjectInfo inject_into_ast(pipeline::ast::Relations& relations, const std::vector<RelDep>& deps) {
    InjectInfo info;
    for (const RelDep& dep : deps) {
        bool selected = false;
        std::vector<std::string> added;
        // A relation selected more than once is planned once per selection, so every one of them
        // must carry the dependency.
        for (auto& [name, rel] : relations) {
            if (name != dep.name) continue;
            selected = true;
            for (const std::string& f : dep.fields) {
                if (contains(rel.fields, f)) continue;
                rel.fields.push_back(f);
                if (!contains(added, f)) added.push_back(f);
            }
        }
        if (!selected) {
            pipeline::ast::RelAst rel;
            rel.fields = dep.fields;
            relations.emplace_back(dep.name, std::move(rel));
            info.relations.emplace_back(dep.name, Injected{Injected::All, {}});
        } else if (!added.empty()) {
            info.relations.emplace_back(dep.name, Injected{Injected::Fields, std::move(added)});
        }
    }
    return info;
}

Result<InjectInfo> merge_depends_into_ast(pipeline::ast::Relations& relations,
                                          const schema::Schema& schema,
                                          const access::Access* access) {
    if (!has_host_columns(schema)) return InjectInfo{};
    auto deps = collect_rel_deps(schema, access);
    if (!deps) return fail(std::move(deps.error()));
    if (deps->empty()) return InjectInfo{};
    return inject_into_ast(relations, *deps);
}

Result<Json> describe_injection(pipeline::ast::Ast& ast, const schema::Schema& schema) {
    auto deps = collect_rel_deps(schema);
    if (!deps) return fail(std::move(deps.error()));
    auto info = merge_depends_into_ast(ast.relations, schema);
    if (!info) return fail(std::move(info.error()));
    Json rel_deps = Json::array();
    for (const RelDep& dep : *deps) rel_deps.push_back(dep.to_value());
    return Json{{"ast", ast.to_value()},
                {"injectInfo", info->to_value()},
                {"relDeps", std::move(rel_deps)}};
}

std::vector<std::string> collect_field_deps(std::vector<std::string>& fields,
                                            const schema::Schema& schema,
                                            const access::Access* access) {
    // A dotted dependency under a head the query selects whole is already served by the head;
    // adding it would cut the head down to that one sub-key (and stripping would then empty it).
    // Once the query itself selects a dotted sub-field of that head, the head is cut anyway and
    // the dependency must be added.
    auto served_by_head = [&](std::string_view dep) {
        const auto dot = dep.find('.');
        if (dot == std::string_view::npos) return false;
        const std::string head(dep.substr(0, dot));
        if (!contains(fields, head)) return false;
        return std::none_of(fields.begin(), fields.end(), [&](const std::string& f) {
            return f.size() > head.size() && f.compare(0, head.size(), head) == 0 &&
                   f[head.size()] == '.';
        });
    };
    std::vector<std::string> added;
    // The asynchronous columns straight from the schema, in its order: the whole compute cache
    // (every entry copied, every default converted), built for their names and dependencies
    // alone, was a twentieth of planning a read with relations.
    for (const auto& [name, def] : schema.computes) {
        if (!def.async_fn) continue;
        if (access && !access->of(schema).reads(name)) continue;
        for (const std::string& raw : def.depends) {
            const std::string_view dep = trim_white_space(raw);
            if (ignored(dep) || dep.find('{') != std::string_view::npos) continue;
            if (schema.relation(dep) || contains(fields, dep) || served_by_head(dep)) continue;
            // A dependency the caller may not read is left out, and so is an aggregate over
            // what it may not read: the host computes the column without it.
            if (access && (!access->of(schema).reads(dep) ||
                           !access->of(schema).aggregate_source_right(dep))) {
                continue;
            }
            fields.emplace_back(dep);
            added.emplace_back(dep);
        }
    }
    return added;
}

void strip_dep_injected(Json& items, const InjectInfo& info) {
    if (info.empty() || !items.is_array()) return;
    for (Json& doc : items) {
        if (!doc.is_object()) continue;
        for (const std::string& f : info.fields) erase_field(doc, f);
        for (const auto& [name, injected] : info.relations) {
            if (injected.kind == Injected::All) {
                doc.erase(name);
                continue;
            }
            auto value = doc.find(name);
            if (value == doc.end()) continue;
            if (value->is_array()) {
                for (Json& element : *value) erase_keys(element, injected.fields);
            } else {
                erase_keys(*value, injected.fields);
            }
        }
    }
}

}  // namespace quillet::computes::inject

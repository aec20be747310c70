#include "computes/process.hpp"

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <utility>

#include "computes/defaults.hpp"
#include "pipeline/build.hpp"
#include "types.hpp"

namespace quillet::computes::run::sync {

namespace {

using access::Access;
using access::ModelAccess;
using pipeline::ast::Relations;
using schema::Schema;

constexpr std::string_view kCreatedBy = "createdBy";

struct DottedParent {
    std::string head;
    std::vector<std::string> remainders;
};

// How one document of the walk is processed.
struct Frame {
    std::size_t depth = 0;              // containers above the document
    bool whole = false;                 // keep every readable key instead of the selection
    const RootOptions* root = nullptr;  // only for the root document
    CacheMemo* memo = nullptr;          // the call's caches, shared by every document it meets
    // Related documents the caller's read would not return are left out: for a document the host
    // hands over itself, whose related documents no lookup of the caller's has chosen.
    bool judge_rows = false;
};

std::string too_deep_message() {
    return "文档嵌套超过 " + std::to_string(kMaxDepth) + " 层：拒绝处理过深的文档";
}

bool contains(const std::vector<std::string>& list, std::string_view name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

// The type default of each synchronous column still missing or null on an object.
void fill_sync_type_defaults(Json& doc, const Cache& cache) {
    if (!doc.is_object()) return;
    for (const ComputeEntry& entry : cache.sync_entries) {
        auto slot = doc.find(entry.name);
        if (slot != doc.end() && !slot->is_null()) continue;
        auto type_default = cache.compute_type_defaults.find(entry.name);
        if (type_default != cache.compute_type_defaults.end() && !type_default->is_null()) {
            doc[entry.name] = *type_default;
        }
    }
}

// The requested fields, then every dependency of a synchronous column not already there.
std::vector<std::string> working_fields(const std::vector<std::string>& fields,
                                        const Cache& cache) {
    std::vector<std::string> out = fields;
    NameSet seen(fields.begin(), fields.end());
    for (const ComputeEntry& entry : cache.sync_entries) {
        for (const std::string& dep : entry.depends) {
            if (seen.insert(dep).second) out.push_back(dep);
        }
    }
    return out;
}

std::vector<DottedParent> dotted_parents(const std::vector<std::string>& fields) {
    std::vector<DottedParent> out;
    for (const std::string& f : fields) {
        const auto dot = f.find('.');
        if (dot == std::string::npos) continue;
        std::string head = f.substr(0, dot);
        auto it = std::find_if(out.begin(), out.end(),
                               [&](const DottedParent& p) { return p.head == head; });
        if (it == out.end()) it = out.insert(out.end(), DottedParent{std::move(head), {}});
        it->remainders.push_back(f.substr(dot + 1));
    }
    return out;
}

// One level of nested defaults for a dotted name whose head is an object field declaring the
// whole remainder.
void fill_dotted_default(Json& doc, const Schema& schema, const std::string& name) {
    const auto dot = name.find('.');
    if (dot == std::string::npos) return;
    const std::string head = name.substr(0, dot);
    const std::string rest = name.substr(dot + 1);
    const schema::FieldDef* field = schema.field(head);
    if (!field || field->type != "object" || !field->fields || !field->fields->is_object()) return;
    auto def = field->fields->find(rest);
    if (def == field->fields->end()) return;
    auto parent = doc.find(head);
    if (parent == doc.end() || !parent->is_object()) return;
    auto slot = parent->find(rest);
    if (slot != parent->end() && !slot->is_null()) return;
    if (auto value = defaults::raw_field_default(*def)) (*parent)[rest] = std::move(*value);
}

Status process(Json& doc, std::vector<std::string>& fields, Relations& relations,
               const Schema& schema, const Access& access, registry::FnRegistry* fns,
               const Frame& frame);

Status process_relations(Json& doc, Relations& relations, const Schema& schema,
                         const Access& access, registry::FnRegistry* fns, const Frame& frame) {
    const ModelAccess& rights = access.of(schema);
    for (auto& [name, rel] : relations) {
        if (!rights.reads(name)) continue;
        const schema::RelationDef* def = schema.relation(name);
        if (!def) continue;
        auto target = access.registry().get(def->target);
        if (!target) return fail(std::move(target.error()));
        if (!doc.is_object()) continue;
        auto value = doc.find(name);
        if (value == doc.end() || value->is_null()) {
            doc[name] = def->is_one() ? Json(nullptr) : Json::array();
            continue;
        }
        const bool whole = frame.root && frame.root->whole_relations.contains(name);
        const bool keep_id = whole || contains(rel.fields, "_id");
        if (frame.judge_rows) {
            const ModelAccess& related = access.of(**target);
            const auto hidden = [&](const Json& child) {
                return child.is_object() && !related.shows(child);
            };
            if (value->is_array()) {
                std::erase_if(value->get_ref<Json::array_t&>(), hidden);
            } else if (hidden(*value)) {
                *value = def->is_one() ? Json(nullptr) : Json::array();
                continue;
            }
        }
        auto visit = [&](Json& child, std::size_t depth) -> Status {
            auto done = process(child, rel.fields, rel.relations, **target, access, fns,
                                Frame{depth, whole, nullptr, frame.memo, frame.judge_rows});
            if (!done) return done;
            if (!keep_id && child.is_object()) child.erase("_id");
            return {};
        };
        if (value->is_array()) {
            for (Json& child : *value) {
                if (auto done = visit(child, frame.depth + 2); !done) return done;
            }
        } else if (value->is_object()) {
            if (auto done = visit(*value, frame.depth + 1); !done) return done;
        }
    }
    return {};
}

// The names the rights step judges, as requested fields and as requested relations.
struct Requested {
    std::vector<std::string> fields;
    std::vector<std::string> relations;
};

// Only names the model declares: a key no field rule judges (a stored `createdBy` the model does
// not declare, a host's own key) is never returned, whatever else the selection names.
Requested requested_names(const Json& doc, const std::vector<std::string>& fields,
                          const Relations& relations, const Schema& schema, const Frame& frame) {
    Requested out;
    if (frame.whole) {
        for (const auto& [key, value] : doc.items()) {
            if (schema.relation(key)) {
                out.relations.push_back(key);
            } else if (schema.declares_selectable(key)) {
                out.fields.push_back(key);
            }
        }
    } else {
        const NameSet* injected = frame.root ? &frame.root->injected_fields : nullptr;
        for (const auto& f : fields) {
            if (schema.declares_selectable(f) || (injected && injected->contains(f))) {
                out.fields.push_back(f);
            }
        }
        for (const auto& [name, rel] : relations) {
            if (schema.relation(name)) out.relations.push_back(name);
        }
    }
    if (frame.root && frame.root->keep_creator && !contains(out.fields, kCreatedBy)) {
        out.fields.emplace_back(kCreatedBy);
    }
    return out;
}

// What the caller may not read on this very document leaves the keep set: a member judged by a
// "creator" entry is read on the documents the caller created only.
void apply_read_rights(NameSet& keep, const Json& doc, const Requested& req,
                       const std::vector<DottedParent>& parents, const ModelAccess& rights) {
    for (const auto& f : req.fields) {
        if (f != "_id" && !rights.reads_on(doc, f)) keep.erase(f);
    }
    for (const auto& p : parents) {
        if (!rights.reads_on(doc, p.head)) keep.erase(p.head);
    }
    for (const auto& r : req.relations) {
        if (!rights.reads_on(doc, r)) keep.erase(r);
    }
    for (const auto& [name, def] : rights.schema().computes) {
        if (keep.contains(name) && !rights.reads_on(doc, name)) keep.erase(name);
    }
}

// The temporary array an aggregate column is computed from, unless a field bears its name: it
// holds whole related rows that no field rule trimmed.
bool is_agg_array(const Schema& schema, std::string_view key) {
    if (!key.starts_with('_') || schema.field(key)) return false;
    const schema::ComputeDef* column = schema.compute(key.substr(1));
    return column && column->agg && types::is_truthy(*column->agg);
}

// Such arrays never reach the caller, even when asked for by name.
void drop_agg_arrays(NameSet& keep, const Schema& schema) {
    std::erase_if(keep, [&](const std::string& key) { return is_agg_array(schema, key); });
}

NameSet keep_set(const Json& doc, const std::vector<std::string>& fields,
                 const Relations& relations, const std::vector<DottedParent>& parents,
                 const ModelAccess& rights, const Frame& frame);

// What a callback is not handed: the keys of `doc` the caller may not read on it (undeclared keys
// and the creator stamp under a field set among them, and the arrays aggregate columns are
// computed from), and the synchronous columns it may not read there, whose values go to no later
// callback either. Empty where nothing is hidden, so the callbacks get the document itself.
NameSet unreadable_keys(const Json& doc, const ModelAccess& rights, const Cache& cache) {
    NameSet out;
    const Schema& schema = rights.schema();
    if (doc.is_object()) {
        for (const auto& [key, value] : doc.items()) {
            if (!rights.reads_on(doc, key) || is_agg_array(schema, key)) out.insert(key);
        }
    }
    for (const ComputeEntry& entry : cache.sync_entries) {
        if (!rights.reads_on(doc, entry.name)) out.insert(entry.name);
    }
    return out;
}

// run_computes for a caller: every callback gets the document without the `hidden` keys (a
// column the caller may not read is no input to the next one either); the document itself gets
// every value, and the cut removes the hidden ones afterwards.
Status run_computes_as_read(Json& doc, const Cache& cache, registry::FnRegistry* fns,
                            const NameSet& hidden) {
    if (hidden.empty()) return run_computes(doc, cache, fns);
    if (!fns) return fail(defaults::unregistered_sync_message(cache.sync_entries.front().name));
    Json view = Json::object();
    for (const auto& [key, value] : doc.items()) {
        if (!hidden.contains(key)) view[key] = value;
    }
    for (const ComputeEntry& entry : cache.sync_entries) {
        auto value = fns->call_sync(entry.fn_ref, view);
        if (!value) return fail(std::move(value.error()));
        if (!hidden.contains(entry.name)) view[entry.name] = *value;
        doc[entry.name] = std::move(*value);
    }
    fill_sync_type_defaults(doc, cache);
    return {};
}

Status process(Json& doc, std::vector<std::string>& fields, Relations& relations,
               const Schema& schema, const Access& access, registry::FnRegistry* fns,
               const Frame& frame) {
    if (doc.is_null()) return {};
    if (frame.depth >= kMaxDepth) return fail(too_deep_message());

    const Cache& cache = frame.memo->of(schema);
    pipeline::build::flatten_object_fields_impl(fields, relations, schema);
    const std::vector<std::string> working = working_fields(fields, cache);
    const std::vector<DottedParent> parents = dotted_parents(fields);

    if (doc.is_object()) {
        for (const auto& name : working) fill_defaults(doc, cache.field_defaults, name);
        for (const auto& p : parents) fill_defaults(doc, cache.field_defaults, p.head);
        for (const auto& name : working) fill_dotted_default(doc, schema, name);
    }
    // Related documents first: a column that depends on a relation sees its rows as the caller
    // will, cut by their own schema's rights.
    if (auto done = process_relations(doc, relations, schema, access, fns, frame); !done) {
        return done;
    }
    const ModelAccess& rights = access.of(schema);
    if (access.ctx() && doc.is_object() && !cache.sync_entries.empty()) {
        if (auto done = run_computes_as_read(doc, cache, fns, unreadable_keys(doc, rights, cache));
            !done) {
            return done;
        }
    } else if (auto done = run_computes(doc, cache, fns); !done) {
        return done;
    }
    // Keys are added or removed only on objects; the rest of the steps has nothing to act on.
    if (!doc.is_object()) return {};

    const NameSet keep = keep_set(doc, fields, relations, parents, rights, frame);

    doc.get_ref<Json::object_t&>().erase_if(
        [&](const auto& entry) { return !keep.contains(entry.first); });
    for (const auto& p : parents) {
        auto value = doc.find(p.head);
        if (value != doc.end()) prune_dot_subfields(*value, p.remainders);
    }
    return {};
}

// The keep set of an object document, before the cut.
NameSet keep_set(const Json& doc, const std::vector<std::string>& fields,
                 const Relations& relations, const std::vector<DottedParent>& parents,
                 const ModelAccess& rights, const Frame& frame) {
    const Schema& schema = rights.schema();
    const Requested req = requested_names(doc, fields, relations, schema, frame);
    NameSet keep(req.fields.begin(), req.fields.end());
    keep.insert(req.relations.begin(), req.relations.end());
    // A dotted parent stays with the dotted names it was made from.
    for (const auto& p : parents) {
        const std::string prefix = p.head + ".";
        if (std::any_of(req.fields.begin(), req.fields.end(),
                        [&](const std::string& f) { return f.starts_with(prefix); })) {
            keep.insert(p.head);
        }
    }
    keep.insert("_id");
    apply_read_rights(keep, doc, req, parents, rights);
    // The stamp a later stage judges creator-only columns by stays on the caller's own documents
    // even where the caller may not read it: there it holds nothing but the caller's own userId,
    // and without it those columns would go from the very documents that may show them.
    if (frame.root && frame.root->keep_creator && rights.own(doc)) keep.emplace(kCreatedBy);
    drop_agg_arrays(keep, schema);
    return keep;
}

bool has_dot(const std::vector<std::string>& names) {
    return std::any_of(names.begin(), names.end(),
                       [](const std::string& n) { return n.find('.') != std::string::npos; });
}

}  // namespace

std::optional<Recipe> root_recipe(std::vector<std::string> fields, Relations relations,
                                  const Schema& schema, const Cache& cache, const Access& access,
                                  const RootOptions& options) {
    const auto& ctx = access.ctx();
    const ModelAccess& rights = access.of(schema);
    pipeline::build::flatten_object_fields_impl(fields, relations, schema);
    if (!relations.empty() || has_dot(fields)) return std::nullopt;
    const std::vector<std::string> working = working_fields(fields, cache);
    if (has_dot(working)) return std::nullopt;
    // The recipe hands the callbacks the document as it is: only for a caller from whom nothing
    // a document may hold is hidden, on its own documents and on the others' (no member judged,
    // no field set hiding the names no schema declares, no aggregate column's rows).
    if (ctx && !cache.sync_entries.empty()) {
        if (rights.field_set()) return std::nullopt;
        const auto hidden = [&](const std::string& name) {
            return rights.reach(name) != access::Reach::All;
        };
        for (const auto& [name, def] : schema.fields) {
            if (hidden(name)) return std::nullopt;
        }
        for (const auto& [name, def] : schema.relations) {
            if (hidden(name)) return std::nullopt;
        }
        for (const auto& [name, def] : schema.computes) {
            if (hidden(name) || (def.agg && types::is_truthy(*def.agg))) return std::nullopt;
        }
    }

    const Frame frame{0, false, &options};
    // Rights hinge on the document only through creator entries, which compare its createdBy
    // with the caller: judge a document the caller created and one it did not.
    NameSet keep = keep_set(Json::object(), fields, relations, {}, rights, frame);
    if (ctx && ctx->user_id && !ctx->user_id->empty()) {
        Json own = Json::object();
        own[std::string(kCreatedBy)] = *ctx->user_id;
        if (keep_set(own, fields, relations, {}, rights, frame) != keep) return std::nullopt;
    }

    Recipe out;
    for (const auto& name : working) {
        auto value = cache.field_defaults.find(name);
        if (value != cache.field_defaults.end()) out.defaults.emplace_back(name, *value);
    }
    out.sync = cache.sync_entries;
    for (const ComputeEntry& entry : cache.sync_entries) {
        auto type_default = cache.compute_type_defaults.find(entry.name);
        if (type_default != cache.compute_type_defaults.end() && !type_default->is_null()) {
            out.sync_type_defaults.emplace_back(entry.name, *type_default);
        }
    }
    out.keep.assign(keep.begin(), keep.end());
    return out;
}

Status process_document(Json& doc, std::vector<std::string>& fields, Relations& relations,
                        const Schema& schema, const Access& access, registry::FnRegistry* fns) {
    // A document the caller's read would not return (a model it may not read, a row outside its
    // owner condition or RBAC read rows) keeps its `_id` alone, whatever the host fetched it by: a
    // write hands back what it changed, and the caller sees of it what a read would show. Its
    // related documents are judged so too, and those the read would not join are left out.
    if (doc.is_object() && access.ctx() && !access.of(schema).shows(doc)) {
        doc.get_ref<Json::object_t&>().erase_if(
            [](const auto& entry) { return entry.first != "_id"; });
        return {};
    }
    CacheMemo memo;
    return process(doc, fields, relations, schema, access, fns,
                   Frame{0, false, nullptr, &memo, access.ctx().has_value()});
}

Status process_node(Json& doc, std::vector<std::string>& fields, Relations& relations,
                    const Schema& schema, const Access& access, registry::FnRegistry* fns,
                    const RootOptions& options, CacheMemo* memo) {
    CacheMemo own;
    return process(doc, fields, relations, schema, access, fns,
                   Frame{0, false, &options, memo ? memo : &own});
}

Status run_computes(Json& doc, const Cache& cache, registry::FnRegistry* fns) {
    if (auto done = defaults::call_sync_entries(doc, cache, fns); !done) return done;
    fill_sync_type_defaults(doc, cache);
    return {};
}

void fill_defaults(Json& doc, const Json& field_defaults, const std::string& key) {
    if (!doc.is_object()) return;
    auto slot = doc.find(key);
    if (slot != doc.end() && !slot->is_null()) return;
    auto value = field_defaults.find(key);
    if (value != field_defaults.end()) doc[key] = *value;
}

namespace {

// Keeps what the dotted paths name, one segment a level, as a projection of those paths does: a
// key is kept whole when a path ends at it, and cut by the paths' rest when they run deeper. Under
// an array each element is cut alike, and what is no object there holds nothing a deeper path
// names.
void prune_paths(Json& value, const std::vector<std::string_view>& paths, std::size_t depth) {
    if (depth >= kMaxDepth) return;
    if (value.is_array()) {
        Json kept = Json::array();
        for (auto& item : value) {
            if (item.is_array() || item.is_object()) {
                prune_paths(item, paths, depth + 1);
                kept.push_back(std::move(item));
            }
        }
        value = std::move(kept);
        return;
    }
    if (!value.is_object()) return;
    std::vector<std::pair<std::string_view, std::vector<std::string_view>>> heads;
    NameSet whole;
    for (std::string_view path : paths) {
        const auto dot = path.find('.');
        const std::string_view head = path.substr(0, dot);
        if (dot == std::string_view::npos) {
            whole.insert(std::string(head));
            continue;
        }
        auto it = std::find_if(heads.begin(), heads.end(),
                               [&](const auto& entry) { return entry.first == head; });
        if (it == heads.end()) it = heads.insert(heads.end(), {head, {}});
        it->second.push_back(path.substr(dot + 1));
    }
    value.get_ref<Json::object_t&>().erase_if([&](const auto& entry) {
        if (whole.contains(entry.first)) return false;
        return std::none_of(heads.begin(), heads.end(),
                            [&](const auto& head) { return head.first == entry.first; });
    });
    for (const auto& [head, rest] : heads) {
        if (whole.contains(std::string(head))) continue;
        auto child = value.find(std::string(head));
        if (child != value.end()) prune_paths(*child, rest, depth + 1);
    }
}

}  // namespace

void prune_dot_subfields(Json& parent, const std::vector<std::string>& remainders) {
    if (!parent.is_object()) return;
    const std::vector<std::string_view> paths(remainders.begin(), remainders.end());
    prune_paths(parent, paths, 0);
}

}  // namespace quillet::computes::run::sync

namespace quillet::computes::run::async_ {

std::vector<ComputeEntry> select_async_fns(const access::ModelAccess& rights) {
    return select_async_fns(rights, ensure_cache(rights.schema()));
}

std::vector<ComputeEntry> select_async_fns(const access::ModelAccess& rights, const Cache& cache) {
    // The same rights per-document processing trims synchronous columns with: the static read
    // rules (a creator entry admits here) narrowed by the RBAC read-field set.
    std::vector<ComputeEntry> out;
    for (const ComputeEntry& entry : cache.async_entries) {
        if (rights.reads(entry.name)) out.push_back(entry);
    }
    return out;
}

std::vector<std::string> creator_only_async(const access::ModelAccess& rights) {
    std::vector<std::string> out;
    // No member read on the caller's own documents only: no such column either.
    if (!rights.judges_by_creator()) return out;
    for (const ComputeEntry& entry : select_async_fns(rights)) {
        if (rights.creator_only(entry.name)) out.push_back(entry.name);
    }
    return out;
}

}  // namespace quillet::computes::run::async_

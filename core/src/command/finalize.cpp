/*
 * Works on query results after the database has answered, guided by the `postprocess` value.
 * prepare_query processes the documents in place and returns references to the asynchronous
 * functions; strip_query comes later and removes the injected fields, plus creator-only columns on
 * documents that are not the caller's own. That order is required, since the first step keeps
 * `createdBy` for the second to judge. prepare_recipe and strip_recipe look at no documents: they
 * describe the same two steps ahead of time, or return nullopt where they cannot.
 */
#include "command/finalize.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include "computes/inject.hpp"
#include "computes/process.hpp"
#include "pipeline/ast.hpp"

namespace quillet::command::finalize {

namespace {

using computes::inject::Injected;
using computes::inject::InjectInfo;
using pipeline::ast::Ast;

constexpr std::string_view kCreatedBy = "createdBy";

// The planned query and its model.
struct Planned {
    Ast ast;
    // Handed out by the registry and not owned here, so the registry must outlive this value.
    const schema::Schema* schema = nullptr;
};

Result<Planned> read_planned(const Json& postprocess, const schema::registry::Registry& registry) {
    // Only an object is searched; for any other value the end iterator stands in and the test
    // below reports the missing ast.
    auto ast_value = postprocess.is_object() ? postprocess.find("ast") : postprocess.end();
    if (!postprocess.is_object() || ast_value == postprocess.end()) {
        return fail("postprocess 缺少 ast");
    }
    auto ast = Ast::from_value(*ast_value);
    if (!ast) return fail(std::move(ast.error()));
    auto schema = registry.get(ast->model);
    if (!schema) return fail(std::move(schema.error()));
    return Planned{std::move(*ast), *schema};
}

// A missing or null `inject` gives an empty info, so callers need no case of their own for plans
// that injected nothing.
InjectInfo read_inject(const Json& postprocess) {
    if (!postprocess.is_object()) return {};
    auto inject = postprocess.find("inject");
    if (inject == postprocess.end() || inject->is_null()) return {};
    return InjectInfo::from_value(*inject);
}

// Relations injected whole with an empty selection: the host's function wants the related
// documents themselves, so they are trimmed by read rights only.
NameSet whole_relations(const InjectInfo& info, const Ast& ast) {
    // A relation gets in when it was injected as All and the query lists it with neither fields
    // nor nested relations. If the query selects even one field of it, it stays out.
    NameSet out;
    for (const auto& [name, injected] : info.relations) {
        if (injected.kind != Injected::All) continue;
        for (const auto& [rel_name, rel] : ast.relations) {
            if (rel_name == name && rel.fields.empty() && rel.relations.empty()) out.insert(name);
        }
    }
    return out;
}

// What the root document keeps beyond its selection: relations injected whole, the fields
// injected for asynchronous columns, and `createdBy` while a creator-only asynchronous column is
// still to be judged by strip_query.
computes::run::sync::RootOptions root_options(const Json& postprocess, const Ast& ast,
                                              const access::ModelAccess& rights) {
    computes::run::sync::RootOptions options;
    const InjectInfo inject = read_inject(postprocess);
    options.whole_relations = whole_relations(inject, ast);
    options.injected_fields.insert(inject.fields.begin(), inject.fields.end());
    // strip_query decides by the same creator_only_async test whether to look at `createdBy`
    // again. The two must agree, or a field kept here would stay in the result unjudged.
    options.keep_creator = !computes::run::async_::creator_only_async(rights).empty();
    return options;
}

}  // namespace

// A null postprocess means no work and no functions. Otherwise the references are returned even
// when `items` is not an array and no document was processed.
Result<std::vector<std::string>> prepare_query(const Json& postprocess, Json& items,
                                               const schema::registry::Registry& registry,
                                               computes::registry::FnRegistry* fns,
                                               const std::optional<permission::Context>& ctx) {
    if (postprocess.is_null()) return std::vector<std::string>{};
    auto planned = read_planned(postprocess, registry);
    if (!planned) return fail(std::move(planned.error()));
    auto& [ast, schema] = *planned;

    const access::Access access(registry, ctx);
    const access::ModelAccess& rights = access.of(*schema);
    const computes::run::sync::RootOptions options = root_options(postprocess, ast, rights);
    if (items.is_array()) {
        // One memo serves the whole loop, so it must live outside it to be shared between
        // documents.
        computes::CacheMemo memo;
        for (Json& doc : items) {
            auto done = computes::run::sync::process_node(doc, ast.fields, ast.relations, *schema,
                                                          access, fns, options, &memo);
            // Documents are changed in place. If the third one fails, the first two are already
            // processed, so after an error `items` must be taken as half done.
            if (!done) return fail(std::move(done.error()));
        }
    }
    std::vector<std::string> fn_refs;
    for (auto& entry : computes::run::async_::select_async_fns(rights)) {
        fn_refs.push_back(std::move(entry.fn_ref));
    }
    return fn_refs;
}

Status strip_query(const Json& postprocess, Json& items, const schema::registry::Registry& registry,
                   const std::optional<permission::Context>& ctx) {
    if (postprocess.is_null()) return {};
    // With no caller there is no ownership to judge, so the injected fields are removed and the
    // query is not even read.
    if (!ctx) {
        computes::inject::strip_dep_injected(items, read_inject(postprocess));
        return {};
    }
    auto planned = read_planned(postprocess, registry);
    if (!planned) return fail(std::move(planned.error()));
    const access::Access access(registry, ctx);
    const access::ModelAccess& rights = access.of(*planned->schema);
    const auto gated = computes::run::async_::creator_only_async(rights);

    // Asked for, `createdBy` stays only where the model declares it and the caller reads it, as
    // any other name: prepare_query kept it on the caller's own documents for this judgement
    // whether or not the caller may read it.
    const auto& fields = planned->ast.fields;
    const bool asked_creator = planned->schema->declares_selectable(kCreatedBy) &&
                               std::find(fields.begin(), fields.end(), kCreatedBy) != fields.end();
    // Judged before stripping: an injected `createdBy` goes with the other injected fields.
    std::vector<bool> own, shows_creator;
    // Both lists run parallel to `items`. For documents created by u1 and u2 and read by u1, `own`
    // is {true, false}. With no gated column they stay empty, which ends the function after the
    // stripping.
    if (!gated.empty() && items.is_array()) {
        for (const Json& doc : items) {
            own.push_back(rights.own(doc));
            shows_creator.push_back(asked_creator && rights.reads_on(doc, kCreatedBy));
        }
    }
    computes::inject::strip_dep_injected(items, read_inject(postprocess));
    if (own.empty()) return {};

    // The verdicts are matched by index, so the stripping in between must neither drop nor reorder
    // documents.
    for (std::size_t i = 0; i < items.size(); ++i) {
        Json& doc = items[i];
        if (!doc.is_object()) continue;
        if (!own[i]) {
            for (const auto& name : gated) doc.erase(name);
        }
        // Applies to the caller's own documents too: `createdBy` goes unless the query asked for
        // it and the caller may read it there.
        if (!shows_creator[i]) doc.erase(std::string(kCreatedBy));
    }
    return {};
}

// Reads the plan and builds its options as prepare_query does, but a plan that cannot be read
// gives nullopt without a message. Null also gives nullopt, unlike in strip_recipe.
std::optional<PrepareRecipe> prepare_recipe(const Json& postprocess,
                                            const schema::registry::Registry& registry,
                                            const std::optional<permission::Context>& ctx) {
    if (postprocess.is_null()) return std::nullopt;
    auto planned = read_planned(postprocess, registry);
    if (!planned) return std::nullopt;
    const auto& [ast, schema] = *planned;
    const access::Access access(registry, ctx);
    const access::ModelAccess& rights = access.of(*schema);
    const computes::run::sync::RootOptions options = root_options(postprocess, ast, rights);
    // Fetched once, so that the recipe and the function references are drawn from the same cache.
    const computes::Cache cache = computes::ensure_cache(*schema);
    auto recipe = computes::run::sync::root_recipe(ast.fields, ast.relations, *schema, cache,
                                                   access, options);
    if (!recipe) return std::nullopt;
    PrepareRecipe out{std::move(*recipe), {}};
    for (auto& entry : computes::run::async_::select_async_fns(rights, cache)) {
        out.fn_refs.push_back(std::move(entry.fn_ref));
    }
    return out;
}

// An empty list and nullopt mean different things: nothing to strip, against work that a flat list
// of field names cannot describe.
std::optional<std::vector<std::string>> strip_recipe(const Json& postprocess,
                                                     const schema::registry::Registry& registry,
                                                     const std::optional<permission::Context>& ctx) {
    if (postprocess.is_null()) return std::vector<std::string>{};
    const InjectInfo info = read_inject(postprocess);
    if (!info.relations.empty()) return std::nullopt;
    for (const auto& f : info.fields) {
        // A dotted name such as "address.city" rules the list out, while {"price", "qty"} would be
        // returned as it is.
        if (f.find('.') != std::string::npos) return std::nullopt;
    }
    if (ctx) {
        auto planned = read_planned(postprocess, registry);
        if (!planned) return std::nullopt;
        const access::Access access(registry, ctx);
        // Creator-only columns stay or go by who owns each document, which one list for all
        // documents cannot express.
        if (!computes::run::async_::creator_only_async(access.of(*planned->schema)).empty()) {
            return std::nullopt;
        }
    }
    return info.fields;
}

}  // namespace quillet::command::finalize

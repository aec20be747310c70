// The core stages of the host's read loop. After running a plan's commands the host calls
// prepare_query (every document processed, the readable asynchronous columns listed), runs those
// columns itself, then calls strip_query (what dependency injection added goes again).
//
// The `postprocess` value of a plan is null (nothing to do) or {"ast": the planned query,
// "inject": the injection record or null}; the host hands it back unchanged to both stages.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common.hpp"
#include "computes/process.hpp"
#include "computes/registry.hpp"
#include "permission/context.hpp"
#include "schema/registry.hpp"

namespace quillet::command::finalize {

// Processes every document of `items` (a JSON array; anything else holds no documents) in place
// and gives the fnRef of every asynchronous column the caller may read, in the schema's order.
// A null `postprocess` touches nothing and lists nothing. The first error ends the stage; the
// documents are then to be discarded.
Result<std::vector<std::string>> prepare_query(const Json& postprocess, Json& items,
                                               const schema::registry::Registry& registry,
                                               computes::registry::FnRegistry* fns,
                                               const std::optional<permission::Context>& ctx);

// Removes what injection recorded. Without a context it never fails. With one, the values of
// asynchronous columns the caller may read only as creator also go from the documents it did not
// create, and so does the `createdBy` that prepare_query kept for that judgement unless the query
// asked for it; reading the query back may then fail as in prepare_query.
Status strip_query(const Json& postprocess, Json& items, const schema::registry::Registry& registry,
                   const std::optional<permission::Context>& ctx);

// The shortcut of a host that runs the document steps itself (see computes::run::sync::Recipe):
// when every object document of `items` would take the same steps, those steps and the fnRefs
// prepare_query would list. nullopt: call prepare_query (which also reports what is wrong).
struct PrepareRecipe {
    computes::run::sync::Recipe recipe;
    std::vector<std::string> fn_refs;
};
std::optional<PrepareRecipe> prepare_recipe(const Json& postprocess,
                                            const schema::registry::Registry& registry,
                                            const std::optional<permission::Context>& ctx);

// The same for strip_query: the top-level keys it removes from every object document (none: the
// documents stay as they are). nullopt: call strip_query.
std::optional<std::vector<std::string>> strip_recipe(const Json& postprocess,
                                                     const schema::registry::Registry& registry,
                                                     const std::optional<permission::Context>& ctx);

}  // namespace quillet::command::finalize

// The relations a relation's own condition names. A relation lookup's sub-pipeline tests the
// condition on the related documents as they are stored, and no stored document holds a key
// under a relation's name: a test of one matches nothing, matches every document (a missing
// member, a negation), or is an operator the server does not know. Relation predicates belong in
// the root condition, where the predicate planner serves them.
#pragma once

#include <string_view>

#include "common.hpp"
#include "schema/definition.hpp"

namespace quillet::pipeline::condition_relations {

// Refuses a condition of the relation `relation` whose related model is `target` when it names a
// relation of `target` (whole, or as the head of a dotted path; a declared field of the same
// name is a field): as a key, through logic groups and "$not"; as a field path inside `$expr`
// ("$book.title", "$$ROOT.book", "$$CURRENT.book", a path below a variable that `$let`, `$map`,
// `$filter` or `$reduce` binds to a value built from the whole document, a `$getField` of the
// document); or as a member of `$jsonSchema` (`required`, `properties`, `dependencies`, through
// `allOf`, `anyOf`, `oneOf`, `not`). The first such name in sorted key order is reported.
Status ensure_own_fields(std::string_view relation, const schema::Schema& target,
                         const Json& condition);

}  // namespace quillet::pipeline::condition_relations

// Command documents: one JSON object per database operation, in MongoDB's terms, which the host
// runs as it is against a MongoDB source or hands to the SQL translation for a SQL source.
//
// Every document holds `kind`, `collection` and the location keys `source` ("default" when the
// schema names no data source) and `namespace` (null when it names none), plus the keys of its
// kind. The location, not a model name, is how the SQL side finds the schema again, which is what
// lets the host redirect a whole plan with a route override.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common.hpp"
#include "schema/definition.hpp"

namespace quillet::command::cmd {

// Sets `source` and `namespace` from the schema, replacing keys of those names.
Json with_loc(Json doc, const schema::Schema& schema);

// The builders copy their arguments (cmd_find takes its own, moved in where the caller is done
// with them); an absent projection is written as null, never left out.
Json cmd_find(const schema::Schema& schema, Json filter, std::optional<Json> projection);
Json cmd_find_one(const schema::Schema& schema, const Json& filter,
                  const std::optional<Json>& projection);
Json cmd_aggregate(const schema::Schema& schema, const std::vector<Json>& stages);
// The same, the stages moved into the command.
Json cmd_aggregate(const schema::Schema& schema, std::vector<Json>&& stages);
Json cmd_count_documents(const schema::Schema& schema, const Json& filter);
Json cmd_insert_one(const schema::Schema& schema, const Json& doc);
Json cmd_insert_many(const schema::Schema& schema, const std::vector<Json>& docs);
Json cmd_update_many(const schema::Schema& schema, const Json& filter, const Json& update);
Json cmd_delete_many(const schema::Schema& schema, const Json& filter);
Json cmd_find_one_and_update(const schema::Schema& schema, const Json& filter, const Json& update,
                             const Json& options);

// The override a host may hand to a plan, before anything is planned: an object whose `source`,
// when present, is a non-empty string and whose `namespace`, when present, is null or a non-empty
// string, with no other key. A misspelt key or a number where the tenant's name belongs would
// otherwise leave the plan on the home tenant, or write the number into every command, without a
// word. The empty object passes and changes nothing.
Status check_route_override(const Json& override_value);

// Rewrites the location of every command document of a plan: the plan itself when it is one
// (an object with both `kind` and `collection`), else its `command`, `commands[i]`,
// `countCommand`, `findCommand`, `deleteCommand`, `needsProbe`, `preCommand` and
// `steps[i].command`, each with the `preCommand` it carries. Payloads inside a command are never
// touched. Only an object with at least one key overrides: its `source` when a non-empty string,
// its `namespace` whenever the key is present (null included). The Python methods hand it only
// overrides that passed check_route_override.
void apply_route_override(Json& value, const Json& override_value);

// The rewrite behind apply_route_override, given the override already read.
void override_walk(Json& value, const std::optional<std::string>& source, bool has_namespace,
                   const std::optional<Json>& ns);

// A paging number read from a parameter value (nullptr: the parameter is missing): numbers
// truncated toward zero, true 1, integer text exactly, other decimal text as written (NaN 0);
// everything else, and text that does not read, 0.
double to_number(const Json* value);
double to_number(const std::optional<Json>& value);

}  // namespace quillet::command::cmd

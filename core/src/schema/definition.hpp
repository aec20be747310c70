// The normalised records of one registered model. Every later area reads schemas only in this
// form; they are built once by schema::registry::build_schema and never changed afterwards.
//
// Maps are std::map so that every walk over fields, relations or computed columns runs in
// byte-wise name order and no output depends on hash order.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common.hpp"

namespace quillet::schema::definition {

// A rule list: absent means "not configured", which is not the same as an empty list.
using RoleList = std::optional<std::vector<std::string>>;

// One declared field.
struct FieldDef {
    std::string type;                   // the type word as declared; "" when none is given
    bool required = false;              // only the boolean true counts
    std::optional<Json> default_value;  // never holds null
    RoleList read;
    RoleList write;
    std::optional<Json> fields;  // nested definitions of an object field, raw; only if truthy
    std::optional<std::string> strategy;  // only "autoincrement", only on `_id`
};

// One declared relation.
struct RelationDef {
    std::string target;               // definition key `model`; may be empty
    std::string kind = "many";        // definition key `type`; only "one" marks a single document
    std::string local_field = "_id";  // definition key `localField`
    std::string foreign_field;        // definition key `foreignField`; default: relation name
    RoleList read;

    bool is_one() const { return kind == "one"; }
};

// One computed column.
struct ComputeDef {
    std::string type = "any";
    std::vector<std::string> depends;
    std::optional<std::string> fn_ref;  // never empty; readers use the column name when absent
    RoleList read;
    std::optional<Json> agg;  // validated: one of $count/$sum/$avg/$min/$max → path
    bool fn = false;          // synchronous host callback
    bool async_fn = false;    // run by the host itself

    // The callback name readers use: fnRef, else the column's own name.
    std::string_view fn_ref_or(std::string_view column) const {
        return fn_ref ? std::string_view(*fn_ref) : column;
    }
};

// Looked up by any text (std::less<>), so a lookup by a view makes no string of its own.
using FieldMap = std::map<std::string, FieldDef, std::less<>>;
using RelationMap = std::map<std::string, RelationDef, std::less<>>;
using ComputeMap = std::map<std::string, ComputeDef, std::less<>>;

// One registered model.
struct Schema {
    std::string name;
    std::string collection;
    std::string id_prefix;  // definition key `idPrefix`; "" means none
    FieldMap fields;        // top-level fields, createdAt/updatedAt included
    RelationMap relations;
    ComputeMap computes;           // walked in ascending name order
    Json indexes = Json::array();  // always an array: the definition's items, unvalidated
    RoleList read;
    RoleList write;
    std::optional<std::string> datasource;  // never empty; absent means the source "default"
    std::optional<std::string> ns;          // definition key `namespace`; never empty
    bool timestamps = true;
    bool is_archive = false;  // an archive twin, or a model registered as an archive

    // True when `_id` is declared with strategy "autoincrement".
    bool id_is_autoincrement() const;
    // The field lists of the unique indexes (`options.unique` truthy, non-empty `keys`), in the
    // order the definition gives them; malformed items are passed over.
    std::vector<std::vector<std::string>> unique_indexes() const;
    // The data-source name of the location triple: the declared one, else "default".
    std::string_view source_name() const {
        return datasource ? std::string_view(*datasource) : std::string_view("default");
    }
    // Deep copy, for callers that need an owned value.
    Schema clone() const { return *this; }

    const FieldDef* field(std::string_view n) const {
        auto it = fields.find(n);
        return it == fields.end() ? nullptr : &it->second;
    }
    const RelationDef* relation(std::string_view n) const {
        auto it = relations.find(n);
        return it == relations.end() ? nullptr : &it->second;
    }
    const ComputeDef* compute(std::string_view n) const {
        auto it = computes.find(n);
        return it == computes.end() ? nullptr : &it->second;
    }
    // Whether a name of a selection's field list is one the model declares: `_id`, a field (the
    // timestamps among them), a computed column, or a dotted path below one of these. Any other
    // selected name, a value a host stored under an undeclared key included, is neither fetched
    // nor returned: no field rule judges it. A relation is selected in relation form only.
    bool declares_selectable(std::string_view name) const;
    // Whether the head of `path` names a relation of the model and no field: a declared field of
    // the relation's name is a field.
    bool names_relation(std::string_view path) const {
        const std::string_view head = path.substr(0, path.find('.'));
        return relation(head) && !field(head);
    }
};

// Declares the creator stamp `createdBy` as a text field, so that a table holding the stamp
// undeclared reads, writes and lists it like any declared field. A declared `createdBy` stays as
// it is.
void add_creator_field(Schema& schema);

// Normalises a definition's `fields` value; nullptr (key absent), a non-object and an empty object
// give an empty map. The first failing field in ascending key order ends it with its message,
// which names `model`.
Result<FieldMap> normalize_fields(const Json* value, std::string_view model);
Result<FieldMap> normalize_fields(const Json& value, std::string_view model);

// The rule `key` ("read" or "write") of one definition object. Absent and null are "not
// configured", an array of texts is the rule (the empty one included); any other value is
// refused, since reading it as "not configured" would open the member to every caller under the
// open policy. `place` names the member in the message ("schema User 字段 email").
Result<RoleList> read_rule(const Json& obj, std::string_view key, std::string_view place);

// Refuses a `key` rule on a member that has none to enforce (a relation's or a computed column's
// `write`); null counts as absent.
Status refuse_rule(const Json& obj, std::string_view key, std::string_view place,
                   std::string_view why);

// The members of a definition that may carry rules. `_id` is a field that takes none: every read
// returns it and any caller may test it, and its value comes from the data, the host's new id or
// the database, never from an update.
enum class RuleMember { Model, Field, IdField, Relation, Compute };

// Why `member` takes no `rule` ("read" or "write") it is given: the text of its refusal. Empty
// for a rule the member takes.
std::string_view rule_refused_reason(RuleMember member, std::string_view rule);

// Refuses, in ascending key order, the keys of `obj` that a host may have meant as a rule, which
// no planner reads and which would leave the member open: one that differs from "read" or
// "write" only in case or by a trailing "s" ("Read", "writes"), and on a model "insert",
// "update", "remove", "delete" and "create" likewise (its one `write` rule covers every write).
// Also the "read" and "write" the member takes none of (`rule_refused_reason`). Every other key
// the definition does not know is ignored, as before.
Status refuse_rule_like_keys(const Json& obj, std::string_view place, RuleMember member);

}  // namespace quillet::schema::definition

namespace quillet::schema {
using definition::add_creator_field;
using definition::ComputeDef;
using definition::FieldDef;
using definition::RelationDef;
using definition::RoleList;
using definition::Schema;
}  // namespace quillet::schema

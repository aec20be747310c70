#include "command/mutation.hpp"

#include <map>
#include <utility>

#include "command/cmd.hpp"
#include "command/insert.hpp"
#include "command/read_rights.hpp"
#include "command/update.hpp"
#include "command/upsert.hpp"
#include "command/write_gate.hpp"
#include "schema/registry.hpp"

namespace quillet::command::mutation {

namespace {

using mutate::IdCursor;

Json upsert_options() { return {{"returnDocument", "after"}, {"upsert", true}}; }

Json step_of(Json command, const schema::Schema& schema) {
    Json step = Json::object();
    step["command"] = std::move(command);
    step["model"] = schema.name;
    return step;
}

Degraded relation_skipped(const schema::Schema& schema, std::string_view relation) {
    return {"relationSkipped", "授予该关系 read 权限；如需该情形显式报错，请在应用层先校验权限",
            "mutation",
            "模型 " + schema.name + " 的关系 \"" + std::string(relation) +
                "\" 不可读（read 权限不通过），其写入数据已跳过"};
}

std::string too_deep_message() {
    return "mutation 数据嵌套超过 " + std::to_string(kMaxDepth) +
           " 层：拒绝处理过深的写入数据（请拆分为多次写入）";
}

// The id a record takes from the host: only when the model names its ids with a prefix the
// database does not assign itself, and the record has no `_id` of its own: a truthy one for an
// insert, a usable one for an upsert (whose update puts the host's id in place of a blank one).
Result<std::string> take_id(const schema::Schema& schema, const Json& record, IdCursor& cursor,
                            bool upsert) {
    const bool needed = upsert ? mutate::upsert::needs_upsert_id(schema, record)
                               : mutate::needs_new_id(schema, record);
    if (!needed) return std::string();
    return cursor.next();
}

// The single related record of a "one" relation: always an upsert on the foreign key, so that a
// parent that already had one updates it instead of gaining a second.
// The child is linked by writing the parent's id into the child's foreign field. A relation
// whose foreign field is the related record's own `_id` holds its key on the parent's side (the
// parent points at the related record): linking it that way would overwrite the related record's
// id with the parent's.
// The link is always the parent's `_id`: a relation that reads join on another parent field
// would never find the children written this way.
Status ensure_child_linkable(const std::string& key, const schema::RelationDef& relation) {
    if (relation.foreign_field == "_id") {
        return fail("关系 \"" + key +
                    "\" 的 foreignField 是 _id（外键在父记录一侧）：嵌套写入会用父记录的 _id 覆盖关联记录的 "
                    "_id，拒绝生成（请先写关联记录，再把它的 _id 写入父记录）");
    }
    if (relation.local_field != "_id") {
        return fail("关系 \"" + key + "\" 的 localField 是 \"" + relation.local_field +
                    "\"（不是 _id）：嵌套写入只能以父记录的 _id 关联子记录，按该关系读取时找不到它们，"
                    "拒绝生成（请先写父记录，再单独写入子记录并填好 " +
                    relation.foreign_field + "）");
    }
    return {};
}

// A record is the document's fields: an operator key would be written as a field of that name,
// or dropped unseen as a field nobody may write. Walked sorted, so the operator named does not
// depend on the order the host wrote them in.
Status ensure_field_record(const Json& record) {
    for (const auto& [key, value] : sorted_items(record)) {
        if (key.starts_with('$')) {
            return fail("plan_mutation 的记录是字段文档，不接受操作符 \"" + key +
                        "\"：需要更新操作符时请用 plan_update");
        }
    }
    return {};
}

// The record of the step about to be planned, as messages name it.
std::string record_place(const PlanOut& plan, const schema::Schema& schema) {
    return "plan_mutation 中 steps[" + std::to_string(plan.steps.size()) + "]（模型 " +
           schema.name + "）的记录";
}

// A child record with a unique key may name a document that exists: its upsert then writes the
// link over that document's own, moving it under the new parent. That is an update of the link
// field, which the caller must be able to make as plan_update would let it.
Status ensure_link_writable(const access::Access& access, const schema::Schema& schema,
                            const std::string& field) {
    if (mutate::may_update_field(access, schema, field)) return {};
    return fail("ERR_PERMISSION:无权改写关联字段 \"" + field +
                "\"：带 _id 或唯一键的子记录可能是已有的 " + schema.name +
                " 文档，嵌套写入不能把它挂到新的父记录下");
}

// An upsert record that named fields must keep one the caller may write
// (mutate::ensure_named_field_kept). The link to the parent is left out on both sides: the
// planner writes it over whatever the caller gave there, so it is no field of the caller's.
Status ensure_field_kept_beside_link(Json given, Json kept, const std::string& link_field) {
    if (!link_field.empty()) {
        given.erase(link_field);
        kept.erase(link_field);
    }
    return mutate::ensure_named_field_kept(given, kept);
}

Status plan_one_child(const access::Access& access, const schema::Schema& target,
                      const std::string& key, const schema::RelationDef& relation,
                      const Json& value, const std::string& placeholder, std::int64_t now,
                      IdCursor& cursor, PlanOut& plan) {
    const access::ModelAccess& rights = access.of(target);
    // An upsert may insert as well as update: it needs both rights.
    if (auto st = rights.insert_right(write::kWriteDenied); !st) return st;
    if (auto st = rights.rbac_action("update"); !st) return st;
    if (auto st = ensure_child_linkable(key, relation); !st) return st;

    const Json given = mutate::object_of(value);
    if (auto st = ensure_field_record(given); !st) return st;
    if (auto st = write::ensure_field_values(record_place(plan, target), given); !st) return st;
    Json record = rights.filter_writable(write::without_creator(access, given));
    if (auto st = ensure_field_kept_beside_link(given, record, relation.foreign_field); !st) {
        return st;
    }
    // The link is the planner's, not the caller's: set after the writable filter, over any value.
    record[relation.foreign_field] = placeholder;
    auto id = take_id(target, record, cursor, true);
    if (!id) return fail(id.error());
    Json update = mutate::upsert::build_upsert_update(access, target, record, *id, now);
    write::gate_upsert_update(access, target, update);
    auto filter = write::restrict_update(
        access, target, Json{{relation.foreign_field, placeholder}}, write::kWriteDenied);
    if (!filter) return fail(filter.error());
    // The filter is the planner's link alone: the caller's condition is empty.
    if (auto st = write::ensure_upsert_insert(access, target, Json::object(), *filter, update);
        !st) {
        return st;
    }
    // The parent may have had one already, which the update changes: it stays in the rows.
    if (auto st = rights.keeps_update_rows(update); !st) return st;
    filter = write::upsert_filter(*filter);
    if (!filter) return fail(filter.error());
    plan.steps.push_back(
        step_of(cmd::cmd_find_one_and_update(target, *filter, update, upsert_options()), target));
    return {};
}

}  // namespace

Json Degraded::to_value() const {
    return {{"code", code}, {"hint", hint}, {"layer", layer}, {"message", message}};
}

Json PlanOut::to_value() const {
    Json notes = Json::array();
    for (const auto& note : degraded) notes.push_back(note.to_value());
    Json out = Json::object();
    out["degraded"] = std::move(notes);
    out["steps"] = Json(steps);
    return out;
}

std::string step_placeholder(std::size_t index) {
    return "{{step." + std::to_string(index) + "._id}}";
}

Result<PlanOut> plan_mutation(std::string_view model, const schema::registry::Registry& registry,
                              const std::optional<permission::Context>& ctx, const Json& data,
                              std::int64_t now, const std::vector<std::string>& new_ids) {
    const access::Access access(registry, ctx);
    if (auto st = write::context_gate(access); !st) return fail(st.error());
    PlanOut plan;
    IdCursor cursor{new_ids};
    if (auto st = plan_mutation_node(model, access, data, now, cursor, plan); !st) {
        return fail(st.error());
    }
    return plan;
}

Status plan_mutation_node(std::string_view model, const access::Access& access, const Json& data,
                          std::int64_t now, IdCursor& cursor, PlanOut& plan, std::size_t depth,
                          const ParentLink* link) {
    if (depth >= kMaxDepth) return fail(too_deep_message());
    auto found = access.of(model);
    if (!found) return fail(found.error());
    const access::ModelAccess& rights = **found;
    const schema::Schema& schema = rights.schema();
    if (auto st = rights.insert_right(write::kWriteDenied); !st) return st;
    if (!data.is_object()) return fail("mutation 数据必须是对象");

    Json record = Json::object();
    std::map<std::string, const Json*> children;  // kept relation data, in key order
    // The record keeps the caller's field order; relations are looked at in sorted order, so
    // the notes of skipped ones come in a fixed order.
    for (const auto& [key, value] : data.items()) {
        if (!schema.relation(key)) record[key] = value;
    }
    for (const auto& [key, value] : sorted_items(data)) {
        const schema::RelationDef* relation = schema.relation(key);
        if (!relation) continue;
        if (!rights.reads(key)) {
            plan.degraded.push_back(relation_skipped(schema, key));
            continue;
        }
        children.emplace(key, &value);
    }
    if (auto st = ensure_field_record(record); !st) return st;
    if (auto st = write::ensure_field_values(record_place(plan, schema), record); !st) return st;
    const Json given = record;
    record = rights.filter_writable(write::without_creator(access, std::move(record)));
    // Judged now, for an upsert step: before the link goes in.
    const Status kept =
        ensure_field_kept_beside_link(given, record, link ? link->field : std::string());
    // The link to the parent is the planner's, whatever the caller may write or wrote there.
    if (link) record[link->field] = link->placeholder;

    const std::string placeholder = step_placeholder(plan.steps.size());
    const std::vector<Json> conditions = mutate::upsert::build_upsert_conditions(schema, record);

    if (!conditions.empty()) {
        if (auto st = rights.rbac_action("update"); !st) return st;
        if (!kept) return kept;
        if (link) {
            if (auto st = ensure_link_writable(access, schema, link->field); !st) return st;
        }
        // The caller's condition is its record's keys, without the planner's link: the step
        // tests them on stored documents as a condition of the caller's would be.
        Json keys = Json(conditions);
        if (link) {
            for (Json& key : keys) key.erase(link->field);
        }
        const Json caller_condition = {{"$or", std::move(keys)}};
        if (auto st = query::check_write_condition_names(access, schema, caller_condition,
                                                         write::WriteAction::Update);
            !st) {
            return st;
        }
        auto id = take_id(schema, record, cursor, true);
        if (!id) return fail(id.error());
        Json update = mutate::upsert::build_upsert_update(access, schema, record, *id, now);
        write::gate_upsert_update(access, schema, update);
        auto filter = write::restrict_update(
            access, schema,
            query::own_write_condition(access, schema, Json{{"$or", Json(conditions)}},
                                       write::WriteAction::Update),
            write::kWriteDenied);
        if (!filter) return fail(filter.error());
        if (auto st =
                write::ensure_upsert_insert(access, schema, caller_condition, *filter, update);
            !st) {
            return st;
        }
        // The record's keys may name a stored document: its update stays in the caller's rows.
        if (auto st = rights.keeps_update_rows(update); !st) return st;
        filter = write::upsert_filter(*filter);
        if (!filter) return fail(filter.error());
        plan.steps.push_back(step_of(
            cmd::cmd_find_one_and_update(schema, *filter, update, upsert_options()), schema));
    } else {
        auto id = take_id(schema, record, cursor, false);
        if (!id) return fail(id.error());
        auto doc = write::build_insert_doc(access, schema, record, now, *id);
        if (!doc) return fail(doc.error());
        if (link) (*doc)[link->field] = link->placeholder;  // the insert filters its data again
        if (auto st = write::ensure_insert_doc(access, schema, *doc); !st) return st;
        plan.steps.push_back(step_of(cmd::cmd_insert_one(schema, *doc), schema));
    }

    for (const auto& [key, value] : children) {
        if (value->is_null()) continue;
        const schema::RelationDef& relation = *schema.relation(key);
        auto target = access.get(relation.target);
        if (!target) return fail(target.error());
        if (relation.kind == "one") {
            if (auto st = plan_one_child(access, **target, key, relation, *value, placeholder, now,
                                         cursor, plan);
                !st) {
                return st;
            }
            continue;
        }
        if (relation.kind != "many") {
            return fail("关系 \"" + key + "\" 的 rel_type \"" + relation.kind +
                        "\" 不被支持（仅支持 one / many；D2：绝不静默跳过）");
        }
        if (auto st = ensure_child_linkable(key, relation); !st) return st;
        const Json items = value->is_array() ? *value : Json::array({*value});
        const ParentLink child_link{relation.foreign_field, placeholder};
        for (const Json& item : items) {
            if (item.is_null()) continue;
            if (auto st = plan_mutation_node((*target)->name, access, mutate::object_of(item), now,
                                             cursor, plan, depth + 1, &child_link);
                !st) {
                return st;
            }
        }
    }
    return {};
}

}  // namespace quillet::command::mutation

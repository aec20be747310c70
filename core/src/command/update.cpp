#include "command/update.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "command/cmd.hpp"
#include "command/insert.hpp"
#include "command/read_rights.hpp"
#include "command/remove.hpp"
#include "command/upsert.hpp"
#include "permission/fields.hpp"
#include "schema/registry.hpp"
#include "types.hpp"

namespace quillet::command::mutate {

namespace {

// The Unicode White_Space characters.
bool is_white_space(std::uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
           cp == 0x205F || cp == 0x3000;
}

// Whether the UTF-8 text holds only white space; a byte that starts no valid sequence is a
// character of its own and not white space.
bool only_white_space(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b0 = static_cast<unsigned char>(text[i]);
        std::uint32_t cp = 0;
        std::size_t len = 0;
        if (b0 < 0x80) {
            cp = b0;
            len = 1;
        } else if ((b0 & 0xE0) == 0xC0) {
            cp = b0 & 0x1F;
            len = 2;
        } else if ((b0 & 0xF0) == 0xE0) {
            cp = b0 & 0x0F;
            len = 3;
        } else {
            return false;  // four-byte sequences hold no white space
        }
        if (i + len > text.size()) return false;
        for (std::size_t k = 1; k < len; ++k) {
            const auto b = static_cast<unsigned char>(text[i + k]);
            if ((b & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (b & 0x3F);
        }
        if (!is_white_space(cp)) return false;
        i += len;
    }
    return true;
}

bool names_id(std::string_view path) { return permission::path_root(path) == "_id"; }

// The fields update data names, by path, `_id` aside: in field form each key holding a value (a
// top-level null is no write there); in operator form every path of every operand, null values
// included (under an operator a null is the value written), and the new name of a `$rename`.
std::vector<std::string> named_fields(const Json& data) {
    std::vector<std::string> out;
    if (!data.is_object()) return out;
    const auto name = [&](const std::string& path) {
        if (!names_id(path) && std::find(out.begin(), out.end(), path) == out.end()) {
            out.push_back(path);
        }
    };
    if (!has_raw_operators(data)) {
        for (const auto& [key, value] : sorted_items(data)) {
            if (!value.is_null()) name(key);
        }
        return out;
    }
    for (const auto& [op, operand] : sorted_items(data)) {
        if (!operand.is_object()) continue;
        for (const auto& [path, value] : sorted_items(operand)) {
            name(path);
            if (op == "$rename" && value.is_string()) name(value.get_ref<const std::string&>());
        }
    }
    return out;
}

// Update data whose every named field was dropped for want of the right to write it is refused
// naming them: planned, the write would report a success that dropped the caller's change, and
// "nothing to update" would hide that the caller did give something.
std::string fields_not_writable(const std::vector<std::string>& fields) {
    std::string list;
    for (const auto& field : fields) list += (list.empty() ? "" : ", ") + field;
    return "ERR_PERMISSION:无权写入字段 [" + list +
           "]（字段与模型的 write 规则、RBAC 的 writeFields；只许创建者写入的字段仅可写在其本人的"
           "文档上）：更新给出的字段都不可写入，拒绝规划";
}

// Whether an update document, once trimmed to what the caller may write, changes nothing: every
// operand an empty object, the `updatedAt` stamp of a timestamped model (and what it replaces:
// the field or a path under it, wherever the caller named them) aside, and the `_id` a
// `$setOnInsert` gives a new document (it names the document, as in named_fields).
bool writes_nothing(const Json& update, bool timestamps) {
    if (!update.is_object()) return false;
    for (const auto& [op, operand] : update.items()) {
        // Malformed operands are refused before (ensure_update_shape); none counts as empty.
        if (!operand.is_object()) return false;
        for (const auto& [path, value] : operand.items()) {
            // The planner's own stamp is no change of the caller's, nor what it replaces.
            if (timestamps && permission::path_root(path) == "updatedAt") continue;
            if (op == "$setOnInsert" && names_id(path)) continue;
            return false;
        }
    }
    return true;
}

bool gives_new_id(const Json& update) {
    auto it = update.find("$setOnInsert");
    if (it == update.end() || !it->is_object()) return false;
    for (const auto& [path, value] : it->items()) {
        if (names_id(path)) return true;
    }
    return false;
}

// The options plan_update reads (and judges, where a caller's right is at stake): every other
// one would reach the database from the command unjudged, where a `projection` of
// `{"name": "$ssn"}` returns a hidden value under a readable name and a `collation` widens the
// equalities of a grant's rows.
constexpr std::array<std::string_view, 3> kReadOptions = {"returnDocument", "sort", "upsert"};

Status ensure_judged_options(const access::Access& access, const Json& options) {
    if (!access.limited() || !options.is_object()) return {};
    for (const auto& [key, value] : sorted_items(options)) {
        if (std::find(kReadOptions.begin(), kReadOptions.end(), key) != kReadOptions.end()) {
            continue;
        }
        return fail("ERR_PERMISSION:plan_update 的 options 含规划器不判定的选项 \"" + key +
                    "\"：调用方的选项只可为 returnDocument、sort 与 upsert，拒绝规划");
    }
    return {};
}

bool is_upsert_option(const Json& options) {
    if (!options.is_object()) return false;
    auto it = options.find("upsert");
    return it != options.end() && types::is_truthy(*it);
}

}  // namespace

bool has_raw_operators(const Json& data) { return types::has_update_operators(data); }

Json remove_undefined(const Json& value) {
    if (!value.is_object()) return value;
    Json out = Json::object();
    for (const auto& [key, v] : value.items()) {
        if (!v.is_null()) out[key] = v;
    }
    return out;
}

Json object_of(const Json& value) { return value.is_object() ? value : Json::object(); }

bool has_trim_str(const Json& value) {
    if (value.is_string()) return !only_white_space(value.get_ref<const std::string&>());
    return types::is_truthy(value);
}

Json build_set_data(const access::Access& access, const schema::Schema& schema, const Json& data) {
    Json writable = access.of(schema).filter_writable(data);
    Json set = object_of(remove_undefined(write::without_creator(access, std::move(writable))));
    // An update never moves a document to another id, nor writes inside it.
    Json kept = Json::object();
    for (auto& [key, value] : set.items()) {
        if (!names_id(key)) kept[key] = std::move(value);
    }
    return kept;
}

void stamp_update_time(const schema::Schema& schema, Json& update, std::int64_t now) {
    if (schema.timestamps) write::stamp_field(update, "$set", "updatedAt", json_int(now));
}

bool may_update_field(const access::Access& access, const schema::Schema& schema,
                      const std::string& field) {
    if (!build_set_data(access, schema, Json{{field, true}}).contains(field)) return false;
    const access::ModelAccess& rights = access.of(schema);
    if (rights.creator_only_writer()) return true;
    return !rights.creator_gated_fields().contains(field);
}

Json build_raw_update(const access::Access& access, const schema::Schema& schema, const Json& data,
                      std::int64_t now) {
    Json update = object_of(data);
    if (access.ctx()) {
        // Every operand trimmed to what the caller may write, a `$rename` by its targets too.
        update = access.of(schema).filter_writable(update);
    }
    // An update never moves a document to another id (on SQL that is a primary-key rewrite): no
    // operator touches `_id`, and a `$rename` neither moves it away nor onto it. Only
    // `$setOnInsert` may name it, for the document an upsert creates.
    write::drop_field_changes(update, "_id", "$setOnInsert");
    // A document's creator is the planner's stamp, `$setOnInsert` included.
    if (!access.writes_creator()) write::drop_field_changes(update, "createdBy");
    stamp_update_time(schema, update, now);
    return update;
}

Status ensure_update_writes(const access::Access& access, const schema::Schema& schema,
                            const Json& data, const Json& update, const NameSet& withheld) {
    if (!writes_nothing(update, schema.timestamps)) return {};
    const access::ModelAccess& rights = access.of(schema);
    std::vector<std::string> refused;
    for (auto& path : named_fields(data)) {
        const std::string root(permission::path_root(path));
        const bool writable = rights.writes(path) && !withheld.contains(root) &&
                              (root != "createdBy" || access.writes_creator());
        if (!writable) refused.push_back(std::move(path));
    }
    if (!refused.empty()) return fail(fields_not_writable(refused));
    // Naming no field, an upsert that only makes sure the document of that id exists is planned.
    if (gives_new_id(update)) return {};
    return fail(std::string(kNothingToUpdate));
}

Status ensure_named_field_kept(const Json& data, const Json& writable) {
    if (!named_fields(writable).empty()) return {};
    const std::vector<std::string> given = named_fields(data);
    if (given.empty()) return {};
    return fail(fields_not_writable(given));
}

Json find_one_and_update_options(const Json& options) {
    Json out = {{"returnDocument", "after"}};
    if (options.is_object()) {
        for (const auto& [key, value] : options.items()) out[key] = value;
    }
    // The plan judged the upsert by the option's truth (the insert right, the creator's stamp);
    // the command says it as the boolean every runner reads the same way, a SQL translation
    // included, which upserts on true alone.
    if (auto it = out.find("upsert"); it != out.end()) *it = is_upsert_option(options);
    return out;
}

}  // namespace quillet::command::mutate

namespace quillet::command::mutate::single {

Result<Json> plan_update(std::string_view model, const schema::registry::Registry& registry,
                         const std::optional<permission::Context>& ctx, const Json& given,
                         const Json& data, const Json& options, std::int64_t now,
                         const write::ProbeState& probe) {
    const access::Access access(registry, ctx);
    auto found = write::conditioned_target(model, access, given, write::WriteAction::Update);
    if (!found) return fail(found.error());
    const schema::Schema& schema = *found->schema;
    const access::ModelAccess& rights = access.of(schema);
    const Json& condition = found->condition;
    const bool upserting = is_upsert_option(options);
    if (auto st = ensure_judged_options(access, options); !st) return fail(st.error());
    if (options.is_object()) {
        if (auto sort = options.find("sort"); sort != options.end()) {
            if (auto st = query::check_write_sort(access, schema, *sort); !st) {
                return fail(st.error());
            }
        }
    }
    // One document named by nothing is every document: an update would change whichever the
    // database finds first, an upsert could not tell an existing document from a new one.
    if (is_blank_condition(condition)) {
        return fail(std::string(upserting ? write::kUpsertNeedsKey : write::kBulkWriteDenied));
    }
    if (has_relation_keys(schema, condition)) {
        return fail(write::relation_predicate_refused("plan_update"));
    }
    if (auto st = types::ensure_update_shape("plan_update", data); !st) return fail(st.error());
    if (auto st = write::ensure_written_keys("plan_update 的 data", data); !st) {
        return fail(st.error());
    }
    // Refused before a probe is asked for: no stored document changes what the condition writes.
    if (upserting) {
        if (auto st = write::ensure_upsert_condition(access, schema, given); !st) {
            return fail(st.error());
        }
    }

    auto check = write::check_write_perm(access, schema, condition, write::kWriteDenied, probe,
                                         write::WriteAction::Update);
    if (check.kind == write::WriteCheck::Denied) return fail(std::move(check.message));

    // What the update reads is judged before any probe: no stored document changes it.
    const bool field_form = !has_raw_operators(data);
    Json update = field_form ? Json{{"$set", build_set_data(access, schema, data)}}
                             : build_raw_update(access, schema, data, now);
    if (auto st = write::ensure_moved_values_readable(access, schema, update); !st) {
        return fail(st.error());
    }

    if (check.kind == write::WriteCheck::NeedsProbe) {
        Json out = Json::object();
        out["needsProbe"] = std::move(check.probe);
        return out;
    }

    // An upsert through the caller's options may create a document: that takes the insert right.
    if (upserting) {
        if (auto st = rights.insert_right(write::kWriteDenied); !st) return fail(st.error());
    }

    // A field writable only by a document's creator: the probe tells whether the caller created
    // the document the condition names. A creator-only caller was probed and confined already.
    bool own_document = false;
    Json held_for_insert = Json::object();  // gated "$set" values a new document may still take
    const NameSet gated = rights.creator_only_writer() ? NameSet{} : rights.creator_gated_fields();
    if (write::update_touches(update, gated)) {
        if (probe.kind == write::ProbeState::NotProbed && types::is_truthy(condition)) {
            Json out = Json::object();
            out["needsProbe"] =
                write::probe_command(access, schema, condition, write::WriteAction::Update);
            return out;
        }
        // The probe looks for a matching document the caller did not create: none found means
        // every one it may see is its own.
        own_document = probe.kind == write::ProbeState::NotFound ||
                       (probe.kind == write::ProbeState::Found && rights.own(probe.doc));
        if (!own_document) held_for_insert = write::strip_update_fields(update, gated);
    }
    if (auto st =
            ensure_update_writes(access, schema, data, update, own_document ? NameSet{} : gated);
        !st) {
        return fail(st.error());
    }
    if (field_form) stamp_update_time(schema, update, now);

    // The probe judged one document; the write must not reach others the caller may not touch
    // (a SQL UPDATE changes every row the filter matches).
    auto filter = write::restrict_update(access, schema, condition, write::kWriteDenied);
    if (!filter) return fail(filter.error());
    if (own_document) {
        Json owner = rights.owner_condition();
        filter = Json{{"$and", Json::array({std::move(*filter), std::move(owner)})}};
    }
    if (upserting) {
        // The document an upserting update creates is the caller's, as any insert is.
        write::stamp_upsert_creator(access, schema, update);
        // The document an upsert creates is the caller's own only when stamped so.
        if (auto it = update.find("$setOnInsert"); it != update.end() && it->is_object()) {
            if (rights.own(*it)) {
                for (auto& [path, value] : held_for_insert.items()) (*it)[path] = std::move(value);
            } else {
                Json only = {{"$set", std::move(*it)}};
                write::strip_update_fields(only, gated);
                *it = std::move(only["$set"]);
            }
        }
        if (auto st = write::ensure_upsert_insert(access, schema, given, *filter, update); !st) {
            return fail(st.error());
        }
        // On a model whose ids the host makes, the document an upsert creates takes its `_id`
        // from the caller: MongoDB would make one of another kind, a table none.
        if (auto st = upsert::ensure_new_document_id(
                schema, *filter, update,
                "plan_update 不生成 _id，请在条件（_id 等值）或 $setOnInsert 中给出 _id，或改用 "
                "plan_upsert 并传入非空的 new_id");
            !st) {
            return fail(st.error());
        }
        filter = write::upsert_filter(*filter);
        if (!filter) return fail(filter.error());
    }
    // The document found is changed by the update as planned: it stays in the caller's rows.
    if (auto st = rights.keeps_update_rows(update); !st) return fail(st.error());

    Json out = Json::object();
    out["command"] =
        cmd::cmd_find_one_and_update(schema, *filter, update, find_one_and_update_options(options));
    return out;
}

}  // namespace quillet::command::mutate::single

// Method group "write planning": the write plans with their permission probes, and the completion
// of a document a write returned.
#include <optional>
#include <string>
#include <vector>

#include "command/bulk.hpp"
#include "command/insert.hpp"
#include "command/mutation.hpp"
#include "command/remove.hpp"
#include "command/update.hpp"
#include "command/upsert.hpp"
#include "command/write_gate.hpp"
#include "computes/defaults.hpp"
#include "frame.hpp"
#include "methods/plan/route.hpp"
#include "permission/context.hpp"
#include "schema/registry.hpp"

namespace quillet::py {

namespace {

using methods::plan::plan_result;

// A list argument: None or anything that is not a list holds nothing.
bool docs_arg(Call& c, std::size_t i, std::vector<Json>& out) {
    Json value;
    if (!c.value(i, value)) return false;
    // Clearing first makes the result depend on this argument alone, whatever the vector held
    // before.
    out.clear();
    if (value.is_array()) {
        for (auto& item : value) out.push_back(std::move(item));
    }
    return true;
}

// The host's new ids: only the string items of a list count.
bool ids_arg(Call& c, std::size_t i, std::vector<std::string>& out) {
    Json value;
    if (!c.value(i, value)) return false;
    // Dropped items close the gap: a list of "a", 5, "b" gives "a", "b", so the second usable id
    // is "b". Since ids are handed out in order, a stray item shifts the ones after it instead of
    // leaving a hole.
    out = collect_string_items(value);
    return true;
}

// `probe_found` is type-checked with the other typed arguments; `probe_doc` converts in its turn.
PyObject* plan_insert(Call& c) {
    std::string model, new_id;
    std::int64_t now = 0;
    // The scalar arguments are converted before the JSON ones, not in positional order. With both
    // a bad now and an unconvertible data, the caller hears about now, although data comes first
    // in the signature.
    if (!c.text(0, model) || !c.integer(2, now) || !c.text_or(3, new_id)) return nullptr;
    std::optional<permission::Context> ctx;
    Json data;
    std::optional<Json> route;
    // ctx is converted ahead of data here, whereas plan_update, plan_remove, plan_update_many,
    // plan_upsert and plan_mutation convert it last. The order decides which error a caller with
    // two bad arguments sees, so keep it when editing.
    if (!c.ctx(4, ctx) || !c.value(1, data) || !c.route_override(5, route)) return nullptr;
    const auto& core = c.core();
    // The host's registered callbacks travel to the planner by pointer, so that sync computed
    // columns can be filled in the returned document. Within this group plan_insert_many and
    // apply_write_defaults pass them too; the other methods do not.
    return plan_result(command::write::plan_insert(model, core, ctx, data, now, new_id, &c.fns()),
                       route, c);
}

PyObject* plan_update(Call& c) {
    std::string model;
    std::int64_t now = 0;
    // Three states matter: unset means the host has not probed yet, false means the probe found
    // nothing, true means it found a document. A plain bool would merge the first two and break
    // the two-step protocol.
    std::optional<bool> found;
    if (!c.text(0, model) || !c.integer(4, now) || !c.maybe_flag(6, found)) return nullptr;
    Json condition, data, options;
    std::optional<Json> probe_doc, route;
    std::optional<permission::Context> ctx;
    // These run after the scalars above, with the override (index 8) ahead of ctx (index 5). A
    // failure anywhere leaves before the core is touched.
    if (!c.value(1, condition) || !c.value(2, data) || !c.value(3, options) ||
        !c.maybe_value(7, probe_doc) || !c.route_override(8, route) || !c.ctx(5, ctx)) {
        return nullptr;
    }
    const auto& core = c.core();
    // The flag and the document are folded into one probe value, and probe_doc is moved from and
    // must not be used below. Nothing is remembered between the two calls of the protocol, so the
    // host has to send model, condition, data and options again along with the probe result.
    auto probe = command::write::probe_state(found, std::move(probe_doc));
    return plan_result(command::mutate::single::plan_update(model, core, ctx, condition, data,
                                                            options, now, probe),
                       route, c);
}

PyObject* plan_remove(Call& c) {
    std::string model;
    std::optional<bool> found;
    if (!c.text(0, model) || !c.maybe_flag(3, found)) return nullptr;
    Json condition;
    std::optional<Json> probe_doc, route;
    std::optional<permission::Context> ctx;
    // Same conversion order as plan_update, with the indices shifted because there are no data,
    // options or now arguments.
    if (!c.value(1, condition) || !c.maybe_value(4, probe_doc) || !c.route_override(5, route) ||
        !c.ctx(2, ctx)) {
        return nullptr;
    }
    const auto& core = c.core();
    auto probe = command::write::probe_state(found, std::move(probe_doc));
    // No time is passed, since the deletion time enters through the now argument of
    // plan_archive_docs, which the host calls with the fetched source documents when there is an
    // archive table.
    return plan_result(command::mutate::single::plan_remove(model, core, ctx, condition, probe),
                       route, c);
}

PyObject* plan_archive_docs(Call& c) {
    std::string model;
    std::int64_t now = 0;
    if (!c.text(0, model) || !c.integer(2, now)) return nullptr;
    std::vector<Json> docs;
    std::optional<Json> route;
    // A docs value that is not a list gives an empty vector rather than an error, so the planner
    // must cope with having nothing to archive.
    if (!docs_arg(c, 1, docs) || !c.route_override(3, route)) return nullptr;
    const auto& core = c.core();
    return plan_result(command::mutate::single::plan_archive_docs(model, core, docs, now), route,
                       c);
}

PyObject* plan_insert_many(Call& c) {
    std::string model;
    std::int64_t now = 0;
    if (!c.text(0, model) || !c.integer(2, now)) return nullptr;
    std::vector<Json> docs;
    std::vector<std::string> new_ids;
    std::optional<permission::Context> ctx;
    std::optional<Json> route;
    // docs and new_ids are read separately and their lengths are not compared here. They need not
    // match, because documents that already carry an _id use up no id; the planner reports a
    // shortage.
    if (!docs_arg(c, 1, docs) || !ids_arg(c, 3, new_ids) || !c.ctx(4, ctx) ||
        !c.route_override(5, route)) {
        return nullptr;
    }
    const auto& core = c.core();
    return plan_result(
        command::mutate::many::plan_insert_many(model, core, ctx, docs, now, new_ids, &c.fns()),
        route, c);
}

PyObject* plan_update_many(Call& c) {
    std::string model;
    std::int64_t now = 0;
    if (!c.text(0, model) || !c.integer(3, now)) return nullptr;
    Json condition, data;
    std::optional<Json> route;
    std::optional<permission::Context> ctx;
    // The condition is passed on exactly as converted; refusing an empty one is the planner's job,
    // not this wrapper's.
    if (!c.value(1, condition) || !c.value(2, data) || !c.route_override(5, route) ||
        !c.ctx(4, ctx)) {
        return nullptr;
    }
    const auto& core = c.core();
    return plan_result(
        command::mutate::many::plan_update_many(model, core, ctx, condition, data, now), route,
        c);
}

PyObject* plan_upsert(Call& c) {
    std::string model, new_id;
    std::int64_t now = 0;
    if (!c.text(0, model) || !c.integer(4, now) || !c.text_or(5, new_id)) return nullptr;
    Json condition, data, options;
    std::optional<Json> route;
    std::optional<permission::Context> ctx;
    // As in plan_update, the JSON arguments follow the scalars and ctx comes last. The indices
    // differ, though: new_id takes 5, which pushes ctx to 6 and the override to 7.
    if (!c.value(1, condition) || !c.value(2, data) || !c.value(3, options) ||
        !c.route_override(7, route) || !c.ctx(6, ctx)) {
        return nullptr;
    }
    const auto& core = c.core();
    return plan_result(command::mutate::upsert::plan_upsert(model, core, ctx, condition, data,
                                                            options, now, new_id),
                       route, c);
}

PyObject* plan_mutation(Call& c) {
    std::string model;
    std::int64_t now = 0;
    if (!c.text(0, model) || !c.integer(2, now)) return nullptr;
    Json data;
    std::vector<std::string> new_ids;
    std::optional<Json> route;
    std::optional<permission::Context> ctx;
    if (!c.value(1, data) || !ids_arg(c, 3, new_ids) || !c.route_override(5, route) ||
        !c.ctx(4, ctx)) {
        return nullptr;
    }
    const auto& core = c.core();
    auto plan = command::mutation::plan_mutation(model, core, ctx, data, now, new_ids);
    // The planner returns a typed plan, so it is turned into JSON before the shared last step. The
    // explicit Result<Json> gives the conditional operator one type that the failure branch can
    // convert to; a failed plan keeps its error and is raised by plan_result.
    Result<Json> value = plan ? Result<Json>(plan->to_value()) : fail(plan.error());
    return plan_result(std::move(value), route, c);
}

PyObject* apply_write_defaults(Call& c) {
    std::string model;
    if (!c.text(0, model)) return nullptr;
    // The model is looked up before the document is converted, so an unknown model is reported
    // first.
    auto schema = c.core().get(model);
    if (!schema) return raise(schema.error());
    Json doc;
    if (!c.value(1, doc)) return nullptr;
    // The result is a document and not a command, so it goes straight to result without the route
    // override step. The first dereference of schema opens the lookup result, the second follows
    // the pointer it holds.
    return result(computes::defaults::apply_defaults_and_computes(doc, **schema, &c.fns()));
}

// The index numbers in the functions above follow these signatures, counted from 0 after $self.
// The same name sits at different places: now is 2 in plan_insert, 3 in plan_update_many and 4 in
// plan_update. A shared borrow is enough for the whole group because planning reads the core
// through a const reference.
const MethodGroup kWriteMethods{{
    {"plan_insert($self, model, data=None, now=0, new_id=None, ctx=None, route_override=None)",
     Borrow::Shared, plan_insert,
     "规划单文档插入，返回 `{command, returns}`（returns = 补默认值 / 同步计算列后的回读文档）。\n"
     "`now` 与 `new_id` 由 Host 供给：core 无时钟、无随机源。\n"
     "新文档需要 Host 供给的 `_id`（模型有 idPrefix、data 未给出 `_id`）时 `new_id` 不能为空。"},
    {"plan_insert_many($self, model, docs=None, now=0, new_ids=None, ctx=None, "
     "route_override=None)",
     Borrow::Shared, plan_insert_many,
     "批量插入，返回 `{command, returns}`；`new_ids` 由 Host 供给，按序分给缺 `_id` 的文档\n"
     "（不足报错，多余忽略）；`docs` 为空时 command 为 None。"},
    {"plan_update($self, model, condition=None, data=None, options=None, now=0, ctx=None, "
     "probe_found=None, probe_doc=None, route_override=None)",
     Borrow::Shared, plan_update,
     "更新单文档（findOneAndUpdate，返回变更后文档）。creator 写权限（模型或字段的 creator 条目）\n"
     "需探针时返回 `{needsProbe: cmd}`；Host 执行后带 `probe_found`（True/False）与 `probe_doc`\n"
     "再次调用，得到 `{command: cmd}`。"},
    {"plan_update_many($self, model, condition=None, data=None, now=0, ctx=None, "
     "route_override=None)",
     Borrow::Shared, plan_update_many,
     "批量更新（updateMany），拒绝空条件；条件含关系键时命令带 `preCommand`，Host 先执行，\n"
     "再以返回的 `_id` 列表替换 `__REL_PRED_IDS__`。"},
    {"plan_remove($self, model, condition=None, ctx=None, probe_found=None, probe_doc=None, "
     "route_override=None)",
     Borrow::Shared, plan_remove,
     "删除（归档感知）：存在归档表时返回 findCommand（Host 先取源文档再调 `plan_archive_docs`）\n"
     "与 deleteCommand；探针协议同 `plan_update`（条件含关系谓词时探针 findOne 同样带 `preCommand`）。"},
    {"plan_archive_docs($self, model, docs=None, now=0, route_override=None)", Borrow::Shared,
     plan_archive_docs, "归档：源文档补 `deletedAt` 后批量写入 `<collection>_deleted`"},
    {"plan_upsert($self, model, condition=None, data=None, options=None, now=0, new_id=None, "
     "ctx=None, route_override=None)",
     Borrow::Shared, plan_upsert,
     "按条件 upsert（findOneAndUpdate + `upsert: true`）：仅新文档获得的 `_id` / `createdAt` /\n"
     "`createdBy` 写入 `$setOnInsert`；`options.returnNew` 为假时返回变更前文档。`data` 是字段文档，\n"
     "不接受 `$` 操作符（需要时用 `plan_update` 并设 `options.upsert`）。"},
    {"plan_mutation($self, model, data=None, now=0, new_ids=None, ctx=None, route_override=None)",
     Borrow::Shared, plan_mutation,
     "嵌套写入：展开为有序 steps（父先子后），子记录外键为 `{{step.N._id}}` 占位，Host 按序执行\n"
     "并以第 N 步返回的 `_id` 替换；不可读关系的数据跳过并记入 degraded。"},
    {"apply_write_defaults($self, model, doc)", Borrow::Shared, apply_write_defaults,
     "写路径结果回喂：对 findOneAndUpdate 返回文档补默认值 / 同步计算列"},
}};

}  // namespace

}  // namespace quillet::py

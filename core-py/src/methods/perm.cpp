// Method group "access control": the static rights, the owner condition, the member sets and
// the RBAC decisions, as the host asks them one at a time. Without a context every answer is
// "full access"; these methods do not consult require_context.
#include <Python.h>

#include "frame.hpp"
#include "permission/evaluate.hpp"
#include "permission/fields.hpp"
#include "permission/owner.hpp"
#include "rbac/decide.hpp"
#include "rbac/row.hpp"
#include "schema/registry.hpp"

namespace quillet::py {

namespace {

using schema::Schema;

// The common head of every method: the model (argument 0) is looked up before `ctx` (at
// `ctx_index`) is converted, so an unknown model is reported before a bad context.
struct Target {
    const Schema* schema = nullptr;
    std::optional<permission::Context> ctx;
};

bool lookup(Call& call, const std::string& model, std::size_t ctx_index, Target& out) {
    auto found = call.core().get(model);
    if (!found) {
        raise(found.error());
        return false;
    }
    out.schema = *found;
    return call.ctx(ctx_index, out.ctx);
}

bool target(Call& call, std::size_t ctx_index, Target& out) {
    std::string model;
    return call.text(0, model) && lookup(call, model, ctx_index, out);
}

using StaticContext = std::optional<permission::Context>;
using StaticBool = bool (*)(const permission::RoleRules&, const Schema&, const StaticContext&);
using StaticSet = std::optional<NameSet> (*)(const permission::RoleRules&, const Schema&,
                                             const StaticContext&);

// A static decision over (role rules, schema, ctx), answered as a bool.
template <StaticBool decide>
PyObject* static_bool(Call& call) {
    Target t;
    if (!target(call, 1, t)) return nullptr;
    return boolean(decide(call.core().role_rules, *t.schema, t.ctx));
}

// A static member set, answered as a sorted list or None.
template <StaticSet members>
PyObject* static_set(Call& call) {
    Target t;
    if (!target(call, 1, t)) return nullptr;
    return names(members(call.core().role_rules, *t.schema, t.ctx));
}

PyObject* merge_owner_condition(Call& call) {
    Target t;
    if (!target(call, 1, t)) return nullptr;
    std::optional<Json> condition;
    if (!call.maybe_value(2, condition)) return nullptr;
    auto merged =
        permission::merge_owner_condition(call.core().role_rules, *t.schema, t.ctx, condition);
    return merged ? json(std::move(*merged)) : none();
}

PyObject* filter_writable_data(Call& call) {
    Target t;
    Json data;
    if (!target(call, 1, t) || !call.value(2, data)) return nullptr;
    auto kept = permission::filter_writable_update(call.core().role_rules, *t.schema, t.ctx,
                                                  std::move(data));
    if (!kept) return raise(kept.error());
    return json(std::move(*kept));
}

PyObject* rbac_can(Call& call) {
    std::string model;
    std::string action;
    Target t;
    if (!call.text(0, model) || !call.text(1, action) || !lookup(call, model, 2, t)) return nullptr;
    auto allowed = rbac::action_allowed(call.core(), *t.schema, t.ctx, action);
    if (!allowed) return raise(allowed.error());
    return boolean(*allowed);
}

using Overlay = std::optional<NameSet> (*)(const schema::registry::Registry&, std::string_view,
                                           const StaticContext&, const std::optional<NameSet>&);

// A static member set narrowed by the RBAC field limit of the caller's decision.
template <StaticSet members, Overlay overlay>
PyObject* rbac_set(Call& call) {
    Target t;
    if (!target(call, 1, t)) return nullptr;
    const auto& core = call.core();
    return names(overlay(core, t.schema->name, t.ctx, members(core.role_rules, *t.schema, t.ctx)));
}

PyObject* rbac_row_condition(Call& call) {
    std::string model;
    std::string action;
    if (!call.text(0, model) || !call.text(1, action)) return nullptr;
    // The action is judged before the model is looked up.
    auto known = rbac::row_action_from_str(action);
    if (!known) {
        PyErr_SetString(PyExc_ValueError, known.error().c_str());
        return nullptr;
    }
    Target t;
    if (!lookup(call, model, 2, t)) return nullptr;
    auto row = rbac::row_condition(call.core(), *t.schema, t.ctx, *known);
    return row ? json(std::move(*row)) : none();
}

const MethodGroup kPermMethods{
    {"can_read($self, model, ctx=None)", Borrow::Shared,
     static_bool<permission::can_read_schema>, ""},
    {"can_write($self, model, ctx=None)", Borrow::Shared,
     static_bool<permission::can_write_schema>, ""},
    {"should_inject_owner($self, model, ctx=None)", Borrow::Shared,
     static_bool<permission::should_inject_owner_condition>, ""},
    {"merge_owner_condition($self, model, ctx=None, condition=None)", Borrow::Shared,
     merge_owner_condition, "非 admin 用户只看自己数据时叠加 owner 条件；无上下文时原样返回"},
    {"readable_fields($self, model, ctx=None)", Borrow::Shared,
     static_set<permission::get_readable_fields>, ""},
    {"readable_relations($self, model, ctx=None)", Borrow::Shared,
     static_set<permission::get_readable_relations>, ""},
    {"readable_computes($self, model, ctx=None)", Borrow::Shared,
     static_set<permission::get_readable_computes>,
     "可读计算列（read 白名单判决与 fields/relations 同构；`ctx=None` → None 不裁剪）"},
    {"writable_fields($self, model, ctx=None)", Borrow::Shared,
     static_set<permission::get_writable_fields>, ""},
    {"filter_writable_data($self, model, ctx=None, data=None)", Borrow::Shared,
     filter_writable_data, ""},
    {"rbac_can($self, model, action, ctx=None)", Borrow::Shared, rbac_can,
     "RBAC 动作判决：`action ∈ {read, insert, update, remove}`。\n"
     "策略未注入 / RBAC 不介入（无 ctx / internal / 豁免角色 / overlay 未覆盖 /\n"
     "enforce 未受管）→ true（与 plan 链路的实际拦截结果一致）。"},
    {"rbac_readable_fields($self, model, ctx=None)", Borrow::Shared,
     rbac_set<permission::get_readable_fields, rbac::overlay_readable_fields>,
     "RBAC 叠加后的可读字段集（静态 ∩ readFields）；`ctx=None` → None 不裁剪"},
    {"rbac_writable_fields($self, model, ctx=None)", Borrow::Shared,
     rbac_set<permission::get_writable_fields, rbac::overlay_writable_fields>,
     "RBAC 叠加后的可写字段集（静态 ∩ writeFields）；`ctx=None` → None 不裁剪"},
    {"rbac_row_condition($self, model, action, ctx=None)", Borrow::Shared, rbac_row_condition,
     "RBAC 行级条件（ownerOnly / condition 的 OR 合并体）；None = 无行级收紧。\n"
     "`action ∈ {read, update, remove}`（insert 无行级语义）。"},
};

}  // namespace

}  // namespace quillet::py

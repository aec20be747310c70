// Registration and switches.
#include "frame.hpp"
#include "registry_object.hpp"
#include "schema/registry.hpp"

namespace quillet::py {
namespace {

PyObject* set_fn(Call& c) {
    std::string fn_ref;
    if (!c.text(0, fn_ref)) return nullptr;
    // The map holds raw pointers, so it needs a strong reference of its own. It is taken after the
    // last early return, which means no failure path has to give it back.
    PyObject* callback = Py_NewRef(c.arg(1));
    auto& map = *c.self()->callbacks;
    PyObject* old = nullptr;
    if (auto it = map.find(fn_ref); it != map.end()) {
        // The old callback is swapped out first and released after the call. Dropping a last
        // reference can run arbitrary Python code, which could call back into this object while
        // the exclusive borrow is still held and the map is being changed.
        old = it->second;
        it->second = callback;
    } else {
        // fn_ref is moved only on this branch, where the lookup is finished and the key is new.
        map.emplace(std::move(fn_ref), callback);
    }
    if (old) c.release_after_call(old);
    return none();
}

PyObject* clear_fns(Call& c) {
    // Emptying the map before handing over the references keeps it from holding pointers that are
    // about to be released. A moved-from map is valid but its content is unspecified, hence the
    // explicit clear. Destroying taken frees just the entries; the references themselves are given
    // up through release_after_call.
    CallbackMap taken = std::move(*c.self()->callbacks);
    c.self()->callbacks->clear();
    for (auto& [name, cb] : taken) c.release_after_call(cb);
    return none();
}

PyObject* set_require_context(Call& c) {
    bool require = false;
    if (!c.flag(0, require)) return nullptr;
    c.core().require_context = require;
    return none();
}

PyObject* require_context(Call& c) { return boolean(c.core().require_context); }

PyObject* set_profile(Call& c) {
    std::string text;
    if (!c.text(0, text)) return nullptr;
    auto parsed = schema::registry::Profile::from_str_or_err(text);
    if (!parsed) {
        PyErr_SetString(PyExc_ValueError, parsed.error().c_str());
        return nullptr;
    }
    // Reached only after a successful parse, so an unknown name leaves the current profile in
    // force.
    c.core().profile = *parsed;
    return none();
}

PyObject* profile(Call& c) { return py::text(c.core().profile.as_str()); }

// Exposed to Python as register, a reserved word in C++ that cannot name a function. It takes no
// context; register_with_ctx is the variant that passes one to the core.
PyObject* register_defn(Call& c) {
    Json defn;
    if (!c.value(0, defn)) return nullptr;
    return status(c.core().register_schema(defn));
}

PyObject* register_with_ctx(Call& c) {
    // ctx is converted before defn, so an unconvertible context fails before the definition is
    // looked at.
    std::optional<permission::Context> ctx;
    if (!c.ctx(1, ctx)) return nullptr;
    Json defn;
    if (!c.value(0, defn)) return nullptr;
    return status(c.core().register_with_ctx(defn, ctx));
}

PyObject* can_register(Call& c) {
    std::optional<permission::Context> ctx;
    if (!c.ctx(0, ctx)) return nullptr;
    // Gives the answer as a bool and registers nothing, so a refusal shows up as False and not as
    // an exception.
    return boolean(c.core().can_register(ctx));
}

PyObject* has(Call& c) {
    std::string name;
    if (!c.text(0, name)) return nullptr;
    return boolean(c.core().has(name));
}

PyObject* list(Call& c) {
    Json names = Json::array();
    for (const auto& name : c.core().names()) names.push_back(name);
    return json(std::move(names));
}

PyObject* clear_schemas(Call& c) {
    c.core().clear();
    return none();
}

PyObject* set_rbac(Call& c) {
    std::optional<Json> policy;
    // The optional carries two requests: a value is a policy to install, and None clears the
    // present one. Parsing and its errors belong to the core.
    if (!c.maybe_value(0, policy)) return nullptr;
    return status(c.core().set_rbac(policy));
}

PyObject* rbac_enabled(Call& c) { return boolean(c.core().rbac.has_value()); }

PyObject* set_exempt_roles(Call& c) {
    std::vector<std::string> roles;
    // The list is converted completely into a local first, so a bad argument leaves the core's
    // roles as they were. set_deny_write_roles works the same way.
    if (!c.roles(0, roles)) return nullptr;
    c.core().set_exempt_roles(std::move(roles));
    return none();
}

PyObject* set_deny_write_roles(Call& c) {
    std::vector<std::string> roles;
    if (!c.roles(0, roles)) return nullptr;
    c.core().set_deny_write_roles(std::move(roles));
    return none();
}

PyObject* set_unconfigured_policy(Call& c) {
    std::string text;
    if (!c.text(0, text)) return nullptr;
    return status(c.core().set_unconfigured_policy(text));
}

PyObject* set_meta_policy(Call& c) {
    bool closed = false;
    std::vector<std::string> roles;
    // Both arguments are converted before the setter runs, so the switch and its role list change
    // together or not at all.
    if (!c.flag(0, closed) || !c.roles(1, roles)) return nullptr;
    c.core().set_meta_policy(closed, std::move(roles));
    return none();
}

// The borrow kind must match what the function does: methods that change the core or the callback
// map are Exclusive, those that just read are Shared. A new setter entered as Shared could change
// state while another shared call is reading it.
const MethodGroup kRegistrationMethods{{
    {"set_fn($self, fn_ref, callback)", Borrow::Exclusive, set_fn,
     "注册同步计算列回调（schema 里 `fn: true` 的 `fnRef`，缺省为计算列名）"},
    {"clear_fns($self)", Borrow::Exclusive, clear_fns, ""},
    {"set_require_context($self, require)", Borrow::Exclusive, set_require_context,
     "「上下文强制」开关：默认关闭（fail-open）；开启后 plan 入口收到 `ctx=None` 时报\n"
     "`ERR_NO_CONTEXT`（fail-secure），内部调用须显式传 `system_context()`。"},
    {"require_context($self)", Borrow::Shared, require_context, "「上下文强制」开关当前值"},
    {"set_profile($self, profile)", Borrow::Exclusive, set_profile,
     "设置查询档位：`'standard'`（默认，功能最大化 + 跨 DB 对齐）/\n"
     "`'text2query'`（功能收缩 + 硬限制）。未知档位抛 `ValueError`（禁静默回落）。"},
    {"profile($self)", Borrow::Shared, profile,
     "当前查询档位字符串（`'standard'` / `'text2query'`）"},
    {"register($self, defn)", Borrow::Exclusive, register_defn,
     "注册 schema（自动派生 `<Name>Deleted` 归档表；`timestamps` 非 false 时补时间戳字段）"},
    {"has($self, name)", Borrow::Shared, has, ""},
    {"list($self)", Borrow::Shared, list, ""},
    {"clear_schemas($self)", Borrow::Exclusive, clear_schemas,
     "清空 schema 注册表（测试隔离 / 动态重建；不动 require_context / profile 配置开关）"},
    {"set_rbac($self, policy)", Borrow::Exclusive, set_rbac,
     "注入/清除 RBAC 动态策略（dict 或 None）；解析失败抛错（fail-fast）。\n"
     "判决唯一在 core：宿主仅透传配置与查询面，plan 链路拦截自动生效。"},
    {"rbac_enabled($self)", Borrow::Shared, rbac_enabled, "RBAC 策略是否已注入"},
    {"set_exempt_roles($self, roles)", Borrow::Exclusive, set_exempt_roles,
     "豁免角色清单（命中者在一切判决环节直接放行）。判决唯一在 core：本层零判决。"},
    {"set_deny_write_roles($self, roles)", Borrow::Exclusive, set_deny_write_roles,
     "拒写角色清单（命中者一切写路径拒绝，读不受影响）"},
    {"set_unconfigured_policy($self, policy)", Borrow::Exclusive, set_unconfigured_policy,
     "未配置姿态（\"open\" / \"closed\"）；未知值抛错（fail-fast，对齐 set_rbac）"},
    {"set_meta_policy($self, closed, roles)", Borrow::Exclusive, set_meta_policy,
     "定义层门禁策略（`closed=True` 时仅 internal 或 `roles` 白名单可注册/覆盖）。\n"
     "判决唯一在 core；默认 Open（全放行，保持既有 parity）。"},
    {"register_with_ctx($self, defn, ctx)", Borrow::Exclusive, register_with_ctx,
     "带 ctx 的 schema 注册（`ctx=None` = 无上下文）；拒绝抛 `ERR_PERMISSION:` 前缀错误。"},
    {"can_register($self, ctx)", Borrow::Shared, can_register,
     "定义层门禁的只读判决（供需要答案而不注册的宿主面；判决唯一在 core）。\n"
     "`ctx=None` = 无上下文。"},
}};

}  // namespace
}  // namespace quillet::py

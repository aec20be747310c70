#include "frame.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <utility>

#if defined(__linux__) || defined(__APPLE__)
#include <pthread.h>
#endif

#include "command/cmd.hpp"
#include "convert.hpp"
#include "pyref.hpp"
#include "registry_object.hpp"

namespace quillet::py {
namespace {

struct Method {
    std::string name;
    std::vector<std::string> params;  // without self
    std::vector<bool> optional;       // parameter has the default None
    std::string qualname;             // "Registry.<name>" for argument errors
    std::string doc;                  // signature block + docstring
    Borrow borrow;
    Impl impl;
};

std::vector<Method>& methods() {
    static std::vector<Method> all;
    return all;
}

// "name($self, a, b=None)" → name and parameters.
Method parse_signature(const MethodSpec& spec) {
    Method m;
    std::string sig = spec.signature;
    auto open = sig.find('(');
    auto close = sig.rfind(')');
    m.name = sig.substr(0, open);
    std::string inner = sig.substr(open + 1, close - open - 1);
    std::size_t pos = 0;
    while (pos <= inner.size()) {
        auto comma = inner.find(',', pos);
        if (comma == std::string::npos) comma = inner.size();
        std::string p = inner.substr(pos, comma - pos);
        while (!p.empty() && p.front() == ' ') p.erase(p.begin());
        if (!p.empty() && p != "$self") {
            auto eq = p.find('=');
            m.optional.push_back(eq != std::string::npos);
            m.params.push_back(eq == std::string::npos ? p : p.substr(0, eq));
        }
        pos = comma + 1;
    }
    m.qualname = "Registry." + m.name;
    m.doc = sig + "\n--\n\n" + spec.doc;
    m.borrow = spec.borrow;
    m.impl = spec.impl;
    return m;
}

std::string quoted_list(const std::vector<std::string>& names) {
    // CPython's wording: 'a', 'a' and 'b', 'a', 'b', and 'c'
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += names.size() > 2 ? ", " : " ";
        if (i > 0 && i + 1 == names.size()) out += "and ";
        out += "'" + names[i] + "'";
    }
    return out;
}

constexpr std::size_t kMaxParams = 12;

// Matches positional and keyword arguments to the parameter names, as CPython does for
// functions defined in Python, before anything else happens.
bool match_arguments(const Method& m, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     std::array<PyObject*, kMaxParams>& slots) {
    const std::size_t np = m.params.size();
    slots.fill(nullptr);
    if (static_cast<std::size_t>(nargs) > np) {
        std::size_t required = 0;
        for (bool opt : m.optional) required += opt ? 0 : 1;
        std::string takes = required == np ? std::to_string(np + 1)
                                           : "from " + std::to_string(required + 1) + " to " +
                                                 std::to_string(np + 1);
        PyErr_Format(PyExc_TypeError, "%s() takes %s positional argument%s but %zd %s given",
                     m.qualname.c_str(), takes.c_str(), (np == 0 && required == np) ? "" : "s",
                     nargs + 1, nargs + 1 == 1 ? "was" : "were");
        return false;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) slots[static_cast<std::size_t>(i)] = args[i];
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        const char* kname = PyUnicode_AsUTF8(key);
        if (!kname) return false;
        std::size_t idx = np;
        for (std::size_t i = 0; i < np; ++i) {
            if (m.params[i] == kname) idx = i;
        }
        if (idx == np) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%s'",
                         m.qualname.c_str(), kname);
            return false;
        }
        if (slots[idx]) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'",
                         m.qualname.c_str(), kname);
            return false;
        }
        slots[idx] = args[nargs + k];
    }
    std::vector<std::string> missing;
    for (std::size_t i = 0; i < np; ++i) {
        if (!slots[i] && !m.optional[i]) missing.push_back(m.params[i]);
    }
    if (!missing.empty()) {
        PyErr_Format(PyExc_TypeError, "%s() missing %zu required positional argument%s: %s",
                     m.qualname.c_str(), missing.size(), missing.size() == 1 ? "" : "s",
                     quoted_list(missing).c_str());
        return false;
    }
    for (std::size_t i = 0; i < np; ++i) {
        if (!slots[i]) slots[i] = Py_None;
    }
    return true;
}

// Held for the whole method call; released on every exit.
class BorrowGuard {
public:
    BorrowGuard(RegistryObject* self, Borrow kind) : self_(self), kind_(kind) {
        auto& word = self_->borrow;
        if (kind_ == Borrow::Exclusive) {
            std::intptr_t expected = 0;
            held_ = word.compare_exchange_strong(expected, -1, std::memory_order_acq_rel,
                                                 std::memory_order_acquire);
            if (!held_) PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
            return;
        }
        std::intptr_t cur = word.load(std::memory_order_acquire);
        while (cur >= 0) {
            if (word.compare_exchange_weak(cur, cur + 1, std::memory_order_acq_rel,
                                           std::memory_order_acquire)) {
                held_ = true;
                return;
            }
        }
        PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
    }
    ~BorrowGuard() {
        if (!held_) return;
        if (kind_ == Borrow::Exclusive) {
            self_->borrow.store(0, std::memory_order_release);
        } else {
            self_->borrow.fetch_sub(1, std::memory_order_release);
        }
    }
    BorrowGuard(const BorrowGuard&) = delete;
    BorrowGuard& operator=(const BorrowGuard&) = delete;
    bool held() const { return held_; }

private:
    RegistryObject* self_;
    Borrow kind_;
    bool held_ = false;
};

// Host code run inside a call (a computed-column callback, a key's __str__) may call the registry
// again, and each such call nests one more method, the core's work and the interpreter's frames on
// the thread's C stack. The interpreter's recursion limit does not bound that: raised by the host
// (sys.setrecursionlimit), it let the nesting run the stack out and the process die. So a nested
// call looks at the stack its thread has left and is refused with RecursionError while enough
// remains for anything it could do.
//
// A nested call that is let in may need what the deepest single call needs (values at the
// conversion limit, the deepest selections, the core's walks over them): that is held to 256 KiB
// of stack, and to 2 MiB under the sanitizers, whose frames carry red zones (measured: at most
// 112 KiB and 1.7 MiB, the thread's own start included). One level of nesting, a callback calling
// process_node, takes about 3 KiB, and 17 KiB under the sanitizers. The margin is twice the budget
// of one call; a thread of 8 MiB then nests some 2,600 levels (240 under the sanitizers) before
// the refusal, which then has all of the margin to travel back through every level.
#if defined(__SANITIZE_ADDRESS__)
#define QUILLET_STACK_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUILLET_STACK_SANITIZED 1
#endif
#endif
#ifdef QUILLET_STACK_SANITIZED
constexpr std::uintptr_t kStackMargin = 4u << 20;
#else
constexpr std::uintptr_t kStackMargin = 512u << 10;
#endif

// The lowest address of the calling thread's stack (stacks grow down on every platform the module
// is built for), read once per thread; 0 where it cannot be known, and then no call is refused.
std::uintptr_t stack_floor() {
    thread_local std::uintptr_t floor = 0;
    thread_local bool read = false;
    if (read) return floor;
    read = true;
#if defined(__linux__)
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        void* addr = nullptr;
        std::size_t size = 0;
        if (pthread_attr_getstack(&attr, &addr, &size) == 0) {
            floor = reinterpret_cast<std::uintptr_t>(addr);
        }
        pthread_attr_destroy(&attr);
    }
#elif defined(__APPLE__)
    auto* top = static_cast<char*>(pthread_get_stackaddr_np(pthread_self()));
    floor = reinterpret_cast<std::uintptr_t>(top - pthread_get_stacksize_np(pthread_self()));
#endif
    return floor;
}

// Counts the module's calls in progress on this thread for the life of one call. Only a nested
// call is judged: the outermost one runs whatever stack its thread has, as it always did.
class Nesting {
public:
    Nesting() : depth_(++depth()) {}
    ~Nesting() { --depth(); }
    Nesting(const Nesting&) = delete;
    Nesting& operator=(const Nesting&) = delete;

    // false with RecursionError set.
    bool admitted(const Method& m) const {
        if (depth_ == 1) return true;
        // The frame's own address: a local may live in a sanitizer's heap copy of the stack.
        const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
        const std::uintptr_t floor = stack_floor();
        if (floor == 0 || here <= floor || here - floor >= kStackMargin) return true;
        const std::string msg = "宿主回调嵌套调用本模块过深：" + m.qualname +
                                "() 在 C 栈耗尽前被拒绝（已嵌套 " + std::to_string(depth_ - 1) +
                                " 层）";
        PyErr_SetString(PyExc_RecursionError, msg.c_str());
        return false;
    }

private:
    static std::size_t& depth() {
        thread_local std::size_t d = 0;
        return d;
    }
    std::size_t depth_;
};

PyObject* dispatch(std::size_t index, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames) {
    const Method& m = methods()[index];
    Nesting nesting;
    if (!nesting.admitted(m)) return nullptr;
    std::array<PyObject*, kMaxParams> slots{};
    if (!match_arguments(m, args, nargs, kwnames, slots)) return nullptr;
    auto* obj = reinterpret_cast<RegistryObject*>(self);
    PyObject* out = nullptr;
    std::vector<PyObject*> released;
    {
        BorrowGuard guard(obj, m.borrow);
        if (!guard.held()) return nullptr;
        Call call(obj, m.qualname.c_str(), &m.params, slots.data());
        // Core operations report failures as values; this only keeps a stray C++ exception from
        // unwinding through the interpreter.
        try {
            out = m.impl(call);
        } catch (const std::bad_alloc&) {
            out = PyErr_NoMemory();
        } catch (const std::exception& e) {
            PyErr_SetString(PyExc_RuntimeError, (std::string("内部错误：") + e.what()).c_str());
            out = nullptr;
        }
        released = call.take_released();
        // A callback's KeyboardInterrupt (or SystemExit, RecursionError …) reaches the host as it
        // was raised, whatever the core returned after it.
        if (PyObject* stop = call.take_stop()) {
            Py_XDECREF(out);
            out = nullptr;
            PyErr_SetRaisedException(stop);
        }
    }
    if (!released.empty()) {
        // A __del__ run here must not clobber the call's own exception.
        PyObject* pending = PyErr_GetRaisedException();
        for (PyObject* p : released) Py_DECREF(p);
        PyErr_SetRaisedException(pending);
    }
    return out;
}

template <std::size_t I>
PyObject* trampoline(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return dispatch(I, self, args, nargs, kwnames);
}

constexpr std::size_t kMaxMethods = 96;

template <std::size_t... I>
constexpr std::array<PyCFunctionFastWithKeywords, sizeof...(I)> make_trampolines(
    std::index_sequence<I...>) {
    return {&trampoline<I>...};
}

constexpr auto kTrampolines = make_trampolines(std::make_index_sequence<kMaxMethods>{});

const char* type_name(PyObject* o) { return Py_TYPE(o)->tp_name; }

}  // namespace

MethodGroup::MethodGroup(std::initializer_list<MethodSpec> group) {
    for (const auto& spec : group) methods().push_back(parse_signature(spec));
}

PyMethodDef* method_table() {
    static std::vector<PyMethodDef> table;
    if (!table.empty()) return table.data();
    auto& all = methods();
    for (const auto& m : all) {
        if (m.params.size() > kMaxParams) {
            PyErr_Format(PyExc_SystemError, "quillet_py: Registry.%s has more parameters than the frame holds",
                         m.name.c_str());
            return nullptr;
        }
    }
    if (all.size() > kMaxMethods) {
        PyErr_SetString(PyExc_SystemError, "quillet_py: too many Registry methods for the dispatch table");
        return nullptr;
    }
    // Each group's methods keep the order of its table; groups follow one another in link order.
    for (std::size_t i = 0; i < all.size(); ++i) {
        PyMethodDef def{};
        def.ml_name = all[i].name.c_str();
        def.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(kTrampolines[i]));
        def.ml_flags = METH_FASTCALL | METH_KEYWORDS;
        def.ml_doc = all[i].doc.c_str();
        table.push_back(def);
    }
    table.push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
    return table.data();
}

// ---- Call ----

PyObject* Call::arg(std::size_t i) const { return args_[i]; }

schema::registry::Registry& Call::core() const { return *self_->core; }

computes::registry::FnRegistry& Call::fns() {
    if (!bridge_) bridge_.emplace(*self_->callbacks);
    return *bridge_;
}

bool Call::type_error(std::size_t i, const char* expected) const {
    PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be %s, not %s", method_,
                 (*names_)[i].c_str(), expected, type_name(arg(i)));
    return false;
}

bool Call::text(std::size_t i, std::string& out) const {
    PyObject* o = arg(i);
    if (!PyUnicode_Check(o)) return type_error(i, "str");
    return convert::utf8_text(o, out, (*names_)[i]);
}

bool Call::maybe_value(std::size_t i, std::optional<Json>& out) const {
    out.reset();
    if (!present(i)) return true;
    Json v;
    if (!value(i, v)) return false;
    out = std::move(v);
    return true;
}

bool Call::maybe_flag(std::size_t i, std::optional<bool>& out) const {
    out.reset();
    if (!present(i)) return true;
    bool v = false;
    if (!flag(i, v)) return false;
    out = v;
    return true;
}

bool Call::object(std::size_t i, Json& out) const {
    out = Json::object();
    if (!present(i)) return true;
    if (!value(i, out)) return false;
    if (!out.is_object()) out = Json::object();
    return true;
}

bool Call::text_or(std::size_t i, std::string& out) const {
    if (arg(i) == Py_None) return true;
    return text(i, out);
}

bool Call::integer(std::size_t i, std::int64_t& out) const {
    PyObject* o = arg(i);
    if (o == Py_None) return true;
    if (!PyLong_Check(o)) return type_error(i, "int");
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (overflow != 0) {
        PyErr_Format(PyExc_OverflowError, "%s() argument '%s' does not fit a signed 64-bit integer",
                     method_, (*names_)[i].c_str());
        return false;
    }
    if (v == -1 && PyErr_Occurred()) return false;
    out = v;
    return true;
}

bool Call::flag(std::size_t i, bool& out) const {
    PyObject* o = arg(i);
    if (PyBool_Check(o)) {
        out = (o == Py_True);
        return true;
    }
    // NumPy's boolean scalar is accepted through its truth value; plain ints are not.
    const char* name = type_name(o);
    if (std::strcmp(name, "numpy.bool") == 0 || std::strcmp(name, "numpy.bool_") == 0) {
        int t = PyObject_IsTrue(o);
        if (t < 0) return false;
        out = t != 0;
        return true;
    }
    return type_error(i, "bool");
}

bool Call::roles(std::size_t i, std::vector<std::string>& out) const {
    PyObject* o = arg(i);
    if (PyUnicode_Check(o) || !PySequence_Check(o)) return type_error(i, "a sequence of str");
    Ref seq = Ref::steal(PySequence_Tuple(o));
    if (!seq) return false;
    std::vector<std::string> names;
    const Py_ssize_t n = PyTuple_GET_SIZE(seq.get());
    names.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t k = 0; k < n; ++k) {
        PyObject* item = PyTuple_GET_ITEM(seq.get(), k);
        if (!PyUnicode_Check(item)) {
            PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be a sequence of str, not %s item",
                         method_, (*names_)[i].c_str(), type_name(item));
            return false;
        }
        std::string name;
        if (!convert::utf8_text(item, name, (*names_)[i] + "[" + std::to_string(k) + "]")) {
            return false;
        }
        names.push_back(std::move(name));
    }
    out = std::move(names);
    return true;
}

bool Call::value(std::size_t i, Json& out) const {
    return convert::py_to_json(arg(i), out, (*names_)[i]);
}

const std::string& Call::name(std::size_t i) const { return (*names_)[i]; }

convert::ResultTexts& Call::result_texts() const { return *self_->result_texts; }

bool Call::ctx(std::size_t i, std::optional<permission::Context>& out) const {
    // A user id, a role list or a number where the dict belongs would read as no context, which
    // passes every check while contexts are not required.
    if (arg(i) != Py_None && !PyDict_Check(arg(i))) return type_error(i, "dict or None");
    return convert::ctx_from(arg(i), out, (*names_)[i]);
}

bool Call::route_override(std::size_t i, std::optional<Json>& out) const {
    out.reset();
    if (!present(i)) return true;
    // The tenant's name, a list of source and namespace, or a number where the dict belongs
    // once planned against the home tenant without a word.
    if (!PyDict_Check(arg(i))) return type_error(i, "dict or None");
    Json v;
    if (!value(i, v)) return false;
    if (auto st = command::cmd::check_route_override(v); !st) {
        convert::err(st.error(), PyExc_ValueError);
        return false;
    }
    out = std::move(v);
    return true;
}

// ---- results ----

PyObject* none() { Py_RETURN_NONE; }
PyObject* boolean(bool v) { return PyBool_FromLong(v); }
PyObject* text(std::string_view v) {
    return PyUnicode_DecodeUTF8(v.data(), static_cast<Py_ssize_t>(v.size()), "replace");
}
PyObject* json(const Json& v) { return convert::json_to_py(v); }
PyObject* json(Json&& v) { return convert::to_py(std::move(v)); }
PyObject* names(const std::optional<NameSet>& set) { return convert::json_to_py(convert::sorted_set(set)); }
PyObject* raise(const std::string& message) { return convert::err(message); }
PyObject* result(Result<Json>&& r) {
    if (!r) return convert::err(r.error());
    return convert::to_py(std::move(*r));
}
PyObject* result(Result<Json>&& r, convert::ResultTexts& texts) {
    if (!r) return convert::err(r.error());
    return convert::to_py(std::move(*r), texts);
}
PyObject* status(const Status& s) {
    if (!s) return convert::err(s.error());
    Py_RETURN_NONE;
}

}  // namespace quillet::py

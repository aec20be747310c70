// The calling frame every Registry method follows: argument matching, borrowing of the object,
// typed extraction and conversion, and the mapping of core results back to Python.
//
// A method group is one source in methods/ holding one static MethodGroup table; the class picks
// every group up when the module loads, so adding a group touches nothing else.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common.hpp"
#include "fns.hpp"
#include "permission/context.hpp"

namespace quillet::schema::registry {
class Registry;
}

namespace quillet::py {

struct RegistryObject;

enum class Borrow { Shared, Exclusive };

class Call;
// A method body: returns a new reference, or nullptr with a Python exception set.
using Impl = PyObject* (*)(Call&);

struct MethodSpec {
    const char* signature;  // text signature, e.g. "resolve_datasource($self, schema_name, config=None)"
    Borrow borrow;
    Impl impl;
    const char* doc;  // the docstring that follows the signature block ("" for none)
};

struct MethodGroup {
    MethodGroup(std::initializer_list<MethodSpec> methods);
};

// One method call in progress. Arguments are indexed in signature order (without self); the
// object is borrowed for the whole life of a Call.
class Call {
public:
    Call(RegistryObject* self, const char* method, const std::vector<std::string>* names,
         PyObject* const* args)
        : self_(self), method_(method), names_(names), args_(args) {}

    // Borrowed reference; Py_None for an omitted optional argument.
    PyObject* arg(std::size_t i) const;
    // Given and not None.
    bool present(std::size_t i) const { return arg(i) != Py_None; }
    // The parameter's name, as conversion errors name the argument.
    const std::string& name(std::size_t i) const;

    schema::registry::Registry& core() const;
    // The host callback bridge over this object's callback table, for this call only.
    computes::registry::FnRegistry& fns();
    RegistryObject* self() const { return self_; }
    // The object's cache of result texts (convert::ResultTexts).
    convert::ResultTexts& result_texts() const;
    // Takes over an owned reference and releases it only after the borrow has ended, so code
    // that runs on release (a __del__) may call the object again.
    void release_after_call(PyObject* owned) { released_.push_back(owned); }
    std::vector<PyObject*> take_released() { return std::move(released_); }
    // The exception by which a host callback stopped the call, if one did (owned; null if none).
    PyObject* take_stop() { return bridge_ ? bridge_->take_stop() : nullptr; }

    // Typed extraction. false means a Python exception is set (TypeError naming the argument).
    bool text(std::size_t i, std::string& out) const;
    // An omitted or None argument leaves `out` as the caller set it (the signature's default).
    bool text_or(std::size_t i, std::string& out) const;
    bool integer(std::size_t i, std::int64_t& out) const;
    bool flag(std::size_t i, bool& out) const;
    bool roles(std::size_t i, std::vector<std::string>& out) const;
    // Any value converted to JSON (see convert.hpp); an omitted or None argument gives null.
    bool value(std::size_t i, Json& out) const;
    // Omitted or None → nothing; anything else as value() / flag() read it.
    bool maybe_value(std::size_t i, std::optional<Json>& out) const;
    bool maybe_flag(std::size_t i, std::optional<bool>& out) const;
    // An object argument; omitted, None and any other value read as {}.
    bool object(std::size_t i, Json& out) const;
    // Omitted or None → no context; a dict (a subclass too) is converted and read as a caller
    // context; anything else is a TypeError naming the argument.
    bool ctx(std::size_t i, std::optional<permission::Context>& out) const;
    // Omitted or None → no override; a dict (a subclass too) is converted and must pass the
    // core's check of its keys (ValueError with the core message); anything else is a TypeError
    // naming the argument. Every method with a `route_override` parameter reads it here.
    bool route_override(std::size_t i, std::optional<Json>& out) const;

private:
    bool type_error(std::size_t i, const char* expected) const;

    RegistryObject* self_;
    const char* method_;
    const std::vector<std::string>* names_;
    PyObject* const* args_;
    std::optional<PyFnBridge> bridge_;
    std::vector<PyObject*> released_;
};

// Result helpers: each returns a new reference, or nullptr with an exception set.
PyObject* none();
PyObject* boolean(bool v);
PyObject* text(std::string_view v);
PyObject* json(const Json& v);
PyObject* json(Json&& v);
// None for no set, else the names sorted byte-wise.
PyObject* names(const std::optional<NameSet>& set);
// Raises the core message as RuntimeError, unchanged.
PyObject* raise(const std::string& message);
// The value of a core result, or its message raised as RuntimeError.
PyObject* result(Result<Json>&& r);
// The same, the short texts shared through `texts`.
PyObject* result(Result<Json>&& r, convert::ResultTexts& texts);
PyObject* status(const Status& s);

}  // namespace quillet::py

// The host callback bridge: the core's FnRegistry over a Registry object's callback table.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <functional>
#include <map>
#include <string>

#include "computes/registry.hpp"
#include "convert.hpp"

namespace quillet::py {

// fn_ref → callback; the values are owned references.
using CallbackMap = std::map<std::string, PyObject*, std::less<>>;

// Lives for one method call; refers to the table, never copies it.
class PyFnBridge final : public computes::registry::FnRegistry {
public:
    explicit PyFnBridge(const CallbackMap& map) : map_(map) {}
    Result<Json> call_sync(std::string_view fn_ref, const Json& doc) override;
    Result<Json> call_async(std::string_view fn_ref) override;

private:
    const CallbackMap& map_;
    // One document is handed to every sync column in turn, and a batch repeats its keys.
    convert::ToPy to_py_;
};

// The text of the exception currently set, cleared from the interpreter: the qualified class name,
// ": " and str() of the exception.
std::string take_error_text();

}  // namespace quillet::py

// The host callback bridge: the core's FnRegistry over a Registry object's callback table.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <functional>
#include <map>
#include <string>

#include "computes/registry.hpp"
#include "convert.hpp"
#include "pyref.hpp"

namespace quillet::py {

// fn_ref → callback; the values are owned references.
using CallbackMap = std::map<std::string, PyObject*, std::less<>>;

// Lives for one method call; refers to the table, never copies it.
class PyFnBridge final : public computes::registry::FnRegistry {
public:
    explicit PyFnBridge(const CallbackMap& map) : map_(map) {}
    Result<Json> call_sync(std::string_view fn_ref, const Json& doc) override;
    Result<Json> call_async(std::string_view fn_ref) override;
    // The exception of a callback that asked the host to stop (see is_stop_request), taken out
    // of the bridge; null when there was none. The method call raises it in place of whatever
    // the core made of the failure.
    PyObject* take_stop();

private:
    Result<Json> failure();

    const CallbackMap& map_;
    // Once a callback asked to stop, no further callback runs in this call.
    Ref stop_;
    // One document is handed to every sync column in turn, and a batch repeats its keys.
    convert::ToPy to_py_;
};

// The text of the exception currently set, cleared from the interpreter: the qualified class name,
// ": " and str() of the exception.
std::string take_error_text();
// Whether the exception currently set is no Exception (KeyboardInterrupt, SystemExit,
// GeneratorExit, or another direct BaseException): the host asks to stop, and the exception
// travels unchanged instead of becoming a RuntimeError that a handler of errors would swallow.
bool is_stop_request();
// For a failed callback of a method body: the exception left as it is when it asks to stop, else
// its text raised as RuntimeError. Always returns nullptr.
PyObject* raise_callback_failure();

}  // namespace quillet::py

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
    // The exception of a callback that stopped the call (see travels_unchanged), taken out of
    // the bridge; null when there was none. The method call raises it in place of whatever
    // the core made of the failure.
    PyObject* take_stop();

private:
    Result<Json> failure();

    const CallbackMap& map_;
    // Once a callback stopped the call, no further callback runs in it.
    Ref stop_;
    // One document is handed to every sync column in turn, and a batch repeats its keys.
    convert::ToPy to_py_;
};

// The place a conversion error names for what the callback `fn_ref` returned.
std::string callback_result_place(std::string_view fn_ref);

// The text of the exception currently set, cleared from the interpreter: the qualified class name,
// ": " and str() of the exception.
std::string take_error_text();
// Whether the exception currently set stops the call and travels to the host unchanged instead of
// becoming a RuntimeError with its text: one that is no Exception (KeyboardInterrupt, SystemExit,
// GeneratorExit, or another direct BaseException), by which the host asks to stop and which a
// handler of errors would swallow as a RuntimeError; and a RecursionError, the stack running
// short, which callbacks that call the registry again would otherwise wrap in one more
// "RuntimeError: " per level of nesting.
bool travels_unchanged();
// For a failed callback of a method body: the exception left as it is when it travels unchanged,
// else its text raised as RuntimeError. Always returns nullptr.
PyObject* raise_callback_failure();

}  // namespace quillet::py

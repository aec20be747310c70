/*
 * Runs Python callbacks for the core and turns what they raise into error values. call_sync
 * converts the document, calls the callback and converts its return value; a Python error at any
 * of these steps goes through failure(), which either flattens it to text or parks the exception
 * itself in stop_. While stop_ is set, further call_sync calls fail before touching Python.
 */
#include "fns.hpp"

#include "computes/defaults.hpp"
#include "convert.hpp"
#include "pyref.hpp"

namespace quillet::py {

std::string take_error_text() {
    PyObject* raised = PyErr_GetRaisedException();
    if (!raised) return "SystemError: <no exception set>";
    Ref exc = Ref::steal(raised);
    std::string text;
    Ref name = Ref::steal(PyType_GetQualName(Py_TYPE(exc.get())));
    if (name) {
        if (const char* s = PyUnicode_AsUTF8(name.get())) text = s;
    }
    // A failed name lookup leaves its own exception set, which must be gone before PyObject_Str
    // runs below.
    if (!name || text.empty()) {
        PyErr_Clear();
        text = Py_TYPE(exc.get())->tp_name;
    }
    text += ": ";
    Ref str = Ref::steal(PyObject_Str(exc.get()));
    const char* s = str ? PyUnicode_AsUTF8(str.get()) : nullptr;
    if (s) {
        text += s;
    } else {
        // str() may itself raise, or give a lone surrogate that has no UTF-8 form; that second
        // error is dropped.
        PyErr_Clear();
        text += "<exception str() failed>";
    }
    return text;
}

bool travels_unchanged() {
    PyObject* raised = PyErr_Occurred();
    // RecursionError derives from Exception, so the first test alone would let it be flattened.
    return raised && (!PyErr_GivenExceptionMatches(raised, PyExc_Exception) ||
                      PyErr_GivenExceptionMatches(raised, PyExc_RecursionError));
}

PyObject* raise_callback_failure() {
    if (travels_unchanged()) return nullptr;
    return convert::err(take_error_text());
}

Result<Json> PyFnBridge::failure() {
    if (!travels_unchanged()) return fail(take_error_text());
    stop_ = Ref::steal(PyErr_GetRaisedException());
    // The core sees only this text, such as "KeyboardInterrupt"; dispatch discards the outcome and
    // raises stop_ instead.
    std::string text = "SystemError: <callback interrupted>";
    if (Ref name = Ref::steal(PyType_GetQualName(Py_TYPE(stop_.get())))) {
        if (const char* s = PyUnicode_AsUTF8(name.get())) text = s;
    }
    PyErr_Clear();
    return fail(text);
}

std::string callback_result_place(std::string_view fn_ref) {
    return "回调 \"" + std::string(fn_ref) + "\" 的返回值";
}

// Ownership passes to the caller, and PyErr_SetRaisedException in dispatch consumes it.
PyObject* PyFnBridge::take_stop() { return stop_.release(); }

Result<Json> PyFnBridge::call_sync(std::string_view fn_ref, const Json& doc) {
    if (stop_) return fail("SystemError: <callback interrupted>");
    auto it = map_.find(fn_ref);
    if (it == map_.end()) return fail(computes::defaults::unregistered_sync_message(fn_ref));
    // The table cannot change while a bridge is in use (set_fn needs an exclusive borrow), but
    // hold the callback anyway: the call may run arbitrary code.
    Ref callback = Ref::borrow(it->second);
    Ref arg = Ref::steal(to_py_(doc));
    if (!arg) return failure();
    Ref ret = Ref::steal(PyObject_CallOneArg(callback.get(), arg.get()));
    if (!ret) return failure();
    Json out;
    // A result's key __str__ is host code too, and may be interrupted as well.
    if (!convert::py_to_json(ret.get(), out, callback_result_place(fn_ref))) return failure();
    return out;
}

// Fails for every name, registered or not, without consulting the table.
Result<Json> PyFnBridge::call_async(std::string_view fn_ref) {
    return fail(computes::registry::async_must_run_on_host(fn_ref));
}

}  // namespace quillet::py

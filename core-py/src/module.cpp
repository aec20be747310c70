// Module root: initialisation, the Registry class and system_context().
#include <new>
#include <string>
#include <vector>

#include "frame.hpp"
#include "json_alloc.hpp"
#include "pyref.hpp"
#include "registry_object.hpp"
#include "schema/registry.hpp"

namespace quillet::py {

// Defined in frame.cpp: the method table built from every method group.
PyMethodDef* method_table();

// The table is emptied before a callback is released, because dropping the last reference can run
// Python code that reaches this object again. Py_CLEAR also nulls each entry in `local` before the
// decref, so no entry points at a freed object.
void release_callbacks(CallbackMap&& taken) {
    CallbackMap local = std::move(taken);
    taken.clear();
    for (auto& [name, cb] : local) Py_CLEAR(cb);
}

namespace {

// Builds the object in steps that registry_dealloc can undo at each point: tp_alloc hands back
// zeroed memory, so a member not yet set is null, and a failure just drops the one reference.
PyObject* registry_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
    if ((args && PyTuple_GET_SIZE(args) > 0) || (kwds && PyDict_GET_SIZE(kwds) > 0)) {
        PyErr_SetString(PyExc_TypeError, "Registry() takes no arguments");
        return nullptr;
    }
    auto* self = reinterpret_cast<RegistryObject*>(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    // The nothrow form keeps a C++ exception from crossing into the interpreter; the three
    // pointers are tested together further down and reported as MemoryError.
    self->core = new (std::nothrow) schema::registry::Registry();
    self->callbacks = new (std::nothrow) CallbackMap();
    self->result_texts = new (std::nothrow) convert::ResultTexts();
    // tp_alloc runs no C++ constructors, so the atomic has to be constructed in place before it is
    // used.
    new (&self->borrow) std::atomic<std::intptr_t>(0);
    self->column_templates.fill(nullptr);
    if (!self->core || !self->callbacks || !self->result_texts) {
        Py_DECREF(self);
        return PyErr_NoMemory();
    }
    self->translation_keys = make_translation_keys();
    if (!self->translation_keys) {
        Py_DECREF(self);
        return nullptr;
    }
    return reinterpret_cast<PyObject*>(self);
}

// Heap type instances own a reference to their type, so the type is visited along with the
// callbacks. The null test matters because the collector or a failed construction may meet an
// object without its table.
int registry_traverse(PyObject* op, visitproc visit, void* arg) {
    auto* self = reinterpret_cast<RegistryObject*>(op);
    Py_VISIT(Py_TYPE(op));
    if (self->callbacks) {
        for (auto& [name, cb] : *self->callbacks) Py_VISIT(cb);
    }
    return 0;
}

int registry_clear(PyObject* op) {
    auto* self = reinterpret_cast<RegistryObject*>(op);
    if (self->callbacks) release_callbacks(std::move(*self->callbacks));
    return 0;
}

// Untracking comes first so the collector can't traverse a half-destroyed object, and weak
// references are cleared while the members are still intact. registry_clear must run before the
// table it empties is deleted.
void registry_dealloc(PyObject* op) {
    auto* self = reinterpret_cast<RegistryObject*>(op);
    PyTypeObject* type = Py_TYPE(op);
    PyObject_GC_UnTrack(op);
    PyObject_ClearWeakRefs(op);
    registry_clear(op);
    delete self->callbacks;
    self->callbacks = nullptr;
    delete self->core;
    self->core = nullptr;
    Py_CLEAR(self->translation_keys);
    for (PyObject*& kept : self->column_templates) Py_CLEAR(kept);
    delete self->result_texts;
    self->result_texts = nullptr;
    type->tp_free(op);
    // The type was read before tp_free, as `op` is gone by now. The instance's reference to its
    // heap type is given up last.
    Py_DECREF(type);
}

PyObject* system_context(PyObject*, PyObject*) {
    Ref d = Ref::steal(PyDict_New());
    // PyDict_SetItemString takes its own reference to Py_True, and on failure the Ref drops the
    // dict while the Python error stays set.
    if (!d || PyDict_SetItemString(d.get(), "internal", Py_True) < 0) return nullptr;
    return d.release();
}

PyMethodDef module_functions[] = {
    {"system_context", system_context, METH_NOARGS,
     "system_context()\n--\n\n"
     "系统内部调用上下文工厂：`{\"internal\": true}` —— 权限引擎全放行、不注入 owner\n"
     "条件。供 Host 的内部路径（索引创建、归档回填、后台任务等）显式表达「系统调用」，\n"
     "与 `None`（未传上下文，`require_context` 开启时报错）区分。"},
    {nullptr, nullptr, 0, nullptr},
};

// Runs when the import system executes the module, after PyInit_quillet_py has returned. Each
// failing step returns -1 with a Python exception set.
int module_exec(PyObject* module) {
    if (!PyModule_Check(module)) {
        PyErr_SetString(PyExc_TypeError, "quillet_py: exec 需要模块对象");
        return -1;
    }
    Ref type = Ref::steal(make_registry_type(module));
    // AddObjectRef does not steal, so the module gets its own reference and `type` releases the
    // local one on both paths.
    if (!type || PyModule_AddObjectRef(module, "Registry", type.get()) < 0) return -1;
    if (PyModule_AddStringConstant(module, "__version__", QUILLET_VERSION) < 0) return -1;
    // Which heap this build's JSON values live on ("mimalloc" or "std"), for diagnostics.
    if (PyModule_AddStringConstant(module, "_json_allocator", quillet::json_heap::name()) < 0) {
        return -1;
    }
    return PyModule_AddFunctions(module, module_functions);
}

// The GIL slot tells a free-threaded interpreter that importing this module need not turn the GIL
// back on, so methods may run in parallel on one object.
PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "quillet_py",
    "",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyObject* make_registry_type(PyObject* module) {
    PyMethodDef* methods = method_table();
    if (!methods) return nullptr;
    // The slot array may live on the stack since it is read during type creation, but the method
    // table must outlive the type, which keeps pointing into it.
    PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(registry_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(registry_dealloc)},
        {Py_tp_traverse, reinterpret_cast<void*>(registry_traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(registry_clear)},
        {Py_tp_methods, methods},
        {Py_tp_doc, const_cast<char*>("Registry()\n--\n\n")},
        {0, nullptr},
    };
    PyType_Spec spec = {
        "quillet_py.Registry",
        sizeof(RegistryObject),
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_MANAGED_WEAKREF,
        slots,
    };
    return PyType_FromModuleAndSpec(module, &spec, nullptr);
}

}  // namespace quillet::py

PyMODINIT_FUNC PyInit_quillet_py() { return PyModuleDef_Init(&quillet::py::module_def); }

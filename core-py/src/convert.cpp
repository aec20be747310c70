#include "convert.hpp"

#include <cmath>
#include <string_view>

#include "pyref.hpp"

namespace quillet::convert {
namespace {

using py::Ref;

constexpr const char* kUnsupported =
    "不支持的 Python 类型（需为 None/bool/int/float/str/list/tuple/dict）";
constexpr const char* kIntRange = "整数超出 nlohmann::json 可表示范围";

bool utf8(PyObject* s, std::string& out) {
    Py_ssize_t n = 0;
    const char* data = PyUnicode_AsUTF8AndSize(s, &n);
    if (!data) return false;
    out.assign(data, static_cast<std::size_t>(n));
    return true;
}

bool too_deep() {
    const std::string msg = "值的嵌套层数超出上限（" + std::to_string(kMaxDepth) + " 层）";
    PyErr_SetString(PyExc_RecursionError, msg.c_str());
    return false;
}

bool to_json(PyObject* o, Json& out, std::size_t depth);

bool int_to_json(PyObject* o, Json& out) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (v == -1 && PyErr_Occurred()) return false;
    if (overflow == 0) {
        out = json_int(v);
        return true;
    }
    if (overflow > 0) {
        unsigned long long u = PyLong_AsUnsignedLongLong(o);
        if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
            out = Json(static_cast<std::uint64_t>(u));
            return true;
        }
        PyErr_Clear();
    }
    double d = PyLong_AsDouble(o);
    if (d == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        PyErr_SetString(PyExc_TypeError, kIntRange);
        return false;
    }
    out = Json(d);
    return true;
}

bool seq_items_to_json(PyObject* const* items, Py_ssize_t n, Json& out, std::size_t depth) {
    out = Json::array();
    auto& arr = out.get_ref<Json::array_t&>();
    arr.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        arr.emplace_back();
        if (!to_json(items[i], arr.back(), depth + 1)) return false;
    }
    return true;
}

bool list_to_json(PyObject* list, Json& out, std::size_t depth) {
    out = Json::array();
    auto& arr = out.get_ref<Json::array_t&>();
    // The list may change while a nested key's __str__ runs: read its length afresh and hold a
    // strong reference to each item while it is converted.
    for (Py_ssize_t i = 0;; ++i) {
        if (i >= PyList_GET_SIZE(list)) break;
        Ref item = Ref::steal(PyList_GetItemRef(list, i));
        if (!item) {
            if (PyErr_ExceptionMatches(PyExc_IndexError)) {
                PyErr_Clear();
                break;
            }
            return false;
        }
        arr.emplace_back();
        if (!to_json(item.get(), arr.back(), depth + 1)) return false;
    }
    return true;
}

bool iterable_to_json(PyObject* o, Json& out, std::size_t depth) {
    Ref it = Ref::steal(PyObject_GetIter(o));
    if (!it) return false;
    out = Json::array();
    auto& arr = out.get_ref<Json::array_t&>();
    while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
        arr.emplace_back();
        if (!to_json(item.get(), arr.back(), depth + 1)) return false;
    }
    return !PyErr_Occurred();
}

bool dict_to_json(PyObject* d, Json& out, std::size_t depth) {
    out = Json::object();
    auto& obj = out.get_ref<Json::object_t&>();
    bool ok = true;
    // The dict's own storage order, not an overridden items(). A key's __str__ is Python code:
    // key and value are held strongly before it runs, and a change of the dict is reported.
    Py_BEGIN_CRITICAL_SECTION(d);
    Py_ssize_t pos = 0;
    const Py_ssize_t size = PyDict_GET_SIZE(d);
    PyObject* k = nullptr;
    PyObject* v = nullptr;
    while (PyDict_Next(d, &pos, &k, &v)) {
        Ref key = Ref::borrow(k);
        Ref val = Ref::borrow(v);
        std::string text;
        if (PyUnicode_Check(key.get())) {
            ok = utf8(key.get(), text);
        } else {
            Ref s = Ref::steal(PyObject_Str(key.get()));
            ok = s && utf8(s.get(), text);
        }
        if (ok && PyDict_GET_SIZE(d) != size) {
            PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
            ok = false;
        }
        if (!ok) break;
        Json jv;
        if (!to_json(val.get(), jv, depth + 1)) {
            ok = false;
            break;
        }
        // Later entries replace earlier ones whose key text is the same.
        obj[std::move(text)] = std::move(jv);
        if (PyDict_GET_SIZE(d) != size) {
            PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
            ok = false;
            break;
        }
    }
    Py_END_CRITICAL_SECTION();
    return ok;
}

bool to_json(PyObject* o, Json& out, std::size_t depth) {
    if (o == Py_None) {
        out = nullptr;
        return true;
    }
    PyTypeObject* t = Py_TYPE(o);
    if (t == &PyBool_Type) {
        out = (o == Py_True);
        return true;
    }
    if (PyLong_Check(o)) return int_to_json(o, out);
    if (PyFloat_Check(o)) {
        double d = PyFloat_AS_DOUBLE(o);
        if (std::isfinite(d)) {
            out = d;
        } else {
            out = nullptr;
        }
        return true;
    }
    if (PyUnicode_Check(o)) {
        std::string s;
        if (!utf8(o, s)) return false;
        out = std::move(s);
        return true;
    }
    const bool is_list = PyList_Check(o);
    const bool is_tuple = !is_list && PyTuple_Check(o);
    const bool is_dict = !is_list && !is_tuple && PyDict_Check(o);
    if (!is_list && !is_tuple && !is_dict) {
        PyErr_SetString(PyExc_TypeError, kUnsupported);
        return false;
    }
    if (depth >= kMaxDepth) return too_deep();
    if (is_dict) return dict_to_json(o, out, depth);
    if (is_tuple) return seq_items_to_json(&PyTuple_GET_ITEM(o, 0), PyTuple_GET_SIZE(o), out, depth);
    if (PyList_CheckExact(o)) return list_to_json(o, out, depth);
    return iterable_to_json(o, out, depth);
}

PyObject* str_to_py(const std::string& s) {
    // Core texts are UTF-8; a cut inside a character must not fail the whole result.
    return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}

}  // namespace

bool py_to_json(PyObject* obj, Json& out) { return to_json(obj, out, 0); }

PyObject* json_to_py(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded:
            Py_RETURN_NONE;
        case Json::value_t::boolean:
            return PyBool_FromLong(v.get<bool>());
        case Json::value_t::number_unsigned:
            return PyLong_FromUnsignedLongLong(v.get<std::uint64_t>());
        case Json::value_t::number_integer:
            return PyLong_FromLongLong(v.get<std::int64_t>());
        case Json::value_t::number_float:
            return PyFloat_FromDouble(v.get<double>());
        case Json::value_t::string:
            return str_to_py(v.get_ref<const std::string&>());
        case Json::value_t::array: {
            const auto& arr = v.get_ref<const Json::array_t&>();
            Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(arr.size())));
            if (!list) return nullptr;
            Py_ssize_t i = 0;
            for (const auto& item : arr) {
                PyObject* p = json_to_py(item);
                if (!p) return nullptr;
                PyList_SET_ITEM(list.get(), i++, p);
            }
            return list.release();
        }
        case Json::value_t::object: {
            Ref dict = Ref::steal(PyDict_New());
            if (!dict) return nullptr;
            for (const auto& [key, item] : v.get_ref<const Json::object_t&>()) {
                Ref k = Ref::steal(str_to_py(key));
                if (!k) return nullptr;
                Ref p = Ref::steal(json_to_py(item));
                if (!p || PyDict_SetItem(dict.get(), k.get(), p.get()) < 0) return nullptr;
            }
            return dict.release();
        }
        case Json::value_t::binary:
            break;
    }
    Py_RETURN_NONE;
}

PyObject* to_py(Json&& v) {
    Json taken = std::move(v);
    return json_to_py(taken);
}

Json sorted_set(const std::optional<NameSet>& set) {
    if (!set) return nullptr;
    Json arr = Json::array();
    // std::set<std::string> orders by unsigned bytes, which is the order Python receives.
    for (const auto& name : *set) arr.push_back(name);
    return arr;
}

bool ctx_from(PyObject* obj, std::optional<permission::Context>& out) {
    out.reset();
    if (obj == nullptr || obj == Py_None) return true;
    Json v;
    if (!py_to_json(obj, v)) return false;
    out = permission::context_from_value(v);
    return true;
}

PyObject* err(const std::string& message) {
    Ref text = Ref::steal(str_to_py(message));
    if (text) PyErr_SetObject(PyExc_RuntimeError, text.get());
    return nullptr;
}

}  // namespace quillet::convert

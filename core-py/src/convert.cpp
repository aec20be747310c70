#include "convert.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <numeric>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "pyref.hpp"
#include "unicode_lower.hpp"

namespace quillet::convert {
namespace {

using py::Ref;

constexpr const char* kUnsupported =
    "不支持的 Python 类型（需为 None/bool/int/float/str/list/tuple/dict）";
constexpr const char* kIntRange = "整数超出 nlohmann::json 可表示范围";
constexpr const char* kNotUtf8 = "字符串无法编码为 UTF-8";

// A value no JSON value holds, and where the walk met it. Marked where it is met (its exception
// set there already), the path built while the walk unwinds, and the TypeError naming both raised
// by the entry point, which knows the argument's name. Any other exception (a key's __str__
// raising, a container changed under the walk, the nesting bound) is not marked and passes
// unchanged.
struct Refusal {
    enum class Kind { None, Type, IntRange, Surrogate, SurrogateKey };
    Kind kind = Kind::None;
    std::string detail;             // the type's name; the key's text, escaped
    std::uint32_t code_point = 0;   // the first lone surrogate of the text
    std::vector<std::string> path;  // subscripts, innermost first

    bool marked() const { return kind != Kind::None; }
};

// A text as a message shows it: in double quotes, with quotes, backslashes, control characters
// and lone surrogates escaped, so that every text has a UTF-8 form.
std::string quoted_text(PyObject* s) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    const int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || (c >= 0xD800 && c <= 0xDFFF)) {
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(c >> shift) & 0xf];
        } else if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            quillet::text::append_utf8(c, out);
        }
    }
    out += '"';
    return out;
}

// The same for a text already in UTF-8 (a converted key).
std::string quoted_utf8(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
        } else {
            out += ch;
        }
    }
    out += '"';
    return out;
}

std::uint32_t first_surrogate(PyObject* s) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    const int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c >= 0xD800 && c <= 0xDFFF) return c;
    }
    return 0;
}

// The type's name as Python spells it: module and qualified name, the module left out for
// built-in types ("datetime.datetime", "set").
std::string type_name_of(PyObject* o) {
    std::string name;
    if (Ref full = Ref::steal(PyType_GetFullyQualifiedName(Py_TYPE(o)))) {
        Py_ssize_t n = 0;
        if (const char* data = PyUnicode_AsUTF8AndSize(full.get(), &n)) {
            name.assign(data, static_cast<std::size_t>(n));
            return name;
        }
    }
    PyErr_Clear();
    return Py_TYPE(o)->tp_name;
}

// Marks a text that has no UTF-8 form (its exception is set): as a value, or as a dict's key.
bool refuse_text(Refusal* r, PyObject* s, bool key) {
    if (r == nullptr || !PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return false;
    r->kind = key ? Refusal::Kind::SurrogateKey : Refusal::Kind::Surrogate;
    r->code_point = first_surrogate(s);
    r->detail = key ? quoted_text(s) : std::string();
    r->path.clear();
    return false;
}

// One level of the path of a marked refusal, on the way out of its container.
bool at_key(Refusal* r, std::string_view key) {
    if (r != nullptr && r->marked()) r->path.push_back("[" + quoted_utf8(key) + "]");
    return false;
}

bool at_index(Refusal* r, std::size_t index) {
    if (r != nullptr && r->marked()) r->path.push_back("[" + std::to_string(index) + "]");
    return false;
}

// Replaces the exception of a marked refusal by the TypeError that names the value's place:
// `where` (the argument) and the subscripts below it.
void raise_refusal(Refusal& r, std::string_view where) {
    std::string place(where);
    for (auto it = r.path.rbegin(); it != r.path.rend(); ++it) place += *it;
    std::string message;
    switch (r.kind) {
        case Refusal::Kind::Type:
            message = std::string(kUnsupported) + "：" + place + " 的类型是 " + r.detail;
            break;
        case Refusal::Kind::IntRange:
            message = std::string(kIntRange) + "：" + place;
            break;
        case Refusal::Kind::Surrogate:
        case Refusal::Kind::SurrogateKey: {
            char cp[16];
            std::snprintf(cp, sizeof cp, "U+%04X", static_cast<unsigned>(r.code_point));
            message = std::string(kNotUtf8) + "（含孤立代理字符 " + cp + "）：" + place;
            if (r.kind == Refusal::Kind::SurrogateKey) message += " 的键 " + r.detail;
            break;
        }
        case Refusal::Kind::None:
            return;
    }
    r = Refusal();
    PyErr_Clear();
    PyErr_SetString(PyExc_TypeError, message.c_str());
}

// The UTF-8 text of a str, or null with the interpreter's exception set. An ASCII str (most keys
// and values) is its own UTF-8 and is read in place.
const char* utf8_of(PyObject* s, Py_ssize_t& n) {
    if (PyUnicode_IS_ASCII(s)) {
        n = PyUnicode_GET_LENGTH(s);
        return reinterpret_cast<const char*>(PyUnicode_DATA(s));
    }
    return PyUnicode_AsUTF8AndSize(s, &n);
}

bool utf8(PyObject* s, std::string& out) {
    Py_ssize_t n = 0;
    const char* data = utf8_of(s, n);
    if (!data) return false;
    out.assign(data, static_cast<std::size_t>(n));
    return true;
}

bool str_to_json(PyObject* s, Json& out, Refusal* refusal) {
    Py_ssize_t n = 0;
    const char* data = utf8_of(s, n);
    if (!data) return refuse_text(refusal, s, false);
    out = std::string_view(data, static_cast<std::size_t>(n));
    return true;
}

bool too_deep() {
    const std::string msg = "值的嵌套层数超出上限（" + std::to_string(kMaxDepth) + " 层）";
    PyErr_SetString(PyExc_RecursionError, msg.c_str());
    return false;
}

// Nesting and the C stack: every conversion here recurses once per level of nesting, and the
// limit admits 256 levels, which must fit a thread of 256 KiB of stack with room for the rest of
// the call. So a level keeps nothing sized by the number of keys on the stack: what a dict needs
// while its values are converted lives in per-depth working storage on the heap, whose capacity
// the next dict at that depth reuses.

// Per nesting depth, what the container being read there held when it was read: owned, so that
// nothing it held can go away while host code runs, and compared with the container again after
// host code ran. The next container at that depth reuses its capacity. Stable while deeper
// containers are handled (each level is a block of its own).
class DictScratch {
public:
    // The first `held` of `keys` and `vals` are owned references; ScratchRelease lets them go.
    // The vectors only grow, so a level written again costs no allocation.
    struct Scratch {
        std::vector<PyObject*> keys;  // a dict's keys, in storage order
        std::vector<PyObject*> vals;  // a dict's values beside them, or a list's items
        std::size_t held_keys = 0;
        std::size_t held_vals = 0;
        std::vector<std::size_t> order;  // a dict subclass: its entries in the order it iterates
    };

    Scratch& at(std::size_t depth) {
        if (depth < scratch_.size()) [[likely]] return *scratch_[depth];
        return grow(depth);
    }

    // Where the conversion using this storage marks what it refused; set by its entry point.
    Refusal* refusal = nullptr;

private:
    // Kept out of line, so that the common way above stays small enough to inline.
    [[gnu::noinline]] Scratch& grow(std::size_t depth) {
        while (scratch_.size() <= depth) scratch_.push_back(std::make_unique<Scratch>());
        return *scratch_[depth];
    }

    std::vector<std::unique_ptr<Scratch>> scratch_;
};

// Lets a level's references go when its container is done, whichever way.
struct ScratchRelease {
    DictScratch::Scratch& s;
    ~ScratchRelease() {
        const std::size_t keys = std::exchange(s.held_keys, 0);
        const std::size_t vals = std::exchange(s.held_vals, 0);
        for (std::size_t i = 0; i < keys; ++i) Py_DECREF(s.keys[i]);
        for (std::size_t i = 0; i < vals; ++i) Py_DECREF(s.vals[i]);
        s.order.clear();
    }
};

// Host code (a key's __str__, a subclass's __iter__) may change any container, the one being read
// included. Every call into it is counted; a container during whose reading the count moved is
// compared with what was read, entry by entry, and refused when it differs. While no host code
// runs nothing can change, so plain values cost no comparison. One count for all threads: another
// thread's host code only adds comparisons, and the count is read once per entry, where a
// thread-local one would cost a lookup each time.
std::atomic<std::uint64_t> host_call_count{0};

std::uint64_t host_calls() { return host_call_count.load(std::memory_order_relaxed); }
void host_code_runs() { host_call_count.fetch_add(1, std::memory_order_relaxed); }

// In the words of the interpreter's own iteration errors: a size change, or the same size with
// other keys, values or items.
constexpr const char* kDictResized = "dictionary changed size during iteration";
constexpr const char* kDictChanged = "dictionary keys changed during iteration";
constexpr const char* kListResized = "list changed size during iteration";
constexpr const char* kListChanged = "list changed during iteration";

bool changed(const char* what) {
    PyErr_SetString(PyExc_RuntimeError, what);
    return false;
}

// The entries of `d` in storage order, owned, into `s`. Runs no host code.
void read_entries(PyObject* d, DictScratch::Scratch& s) {
    Py_BEGIN_CRITICAL_SECTION(d);
    const auto n = static_cast<std::size_t>(PyDict_GET_SIZE(d));
    if (s.keys.size() < n) s.keys.resize(n);
    if (s.vals.size() < n) s.vals.resize(n);
    Py_ssize_t pos = 0;
    PyObject* k = nullptr;
    PyObject* v = nullptr;
    std::size_t i = 0;
    while (i < n && PyDict_Next(d, &pos, &k, &v)) {
        s.keys[i] = Py_NewRef(k);
        s.vals[i] = Py_NewRef(v);
        s.held_keys = s.held_vals = ++i;
    }
    Py_END_CRITICAL_SECTION();
}

// Whether `d` holds the very entries read into `s`, in the same storage order.
bool holds_entries(PyObject* d, const DictScratch::Scratch& s) {
    const std::size_t n = s.held_keys;
    if (static_cast<std::size_t>(PyDict_GET_SIZE(d)) != n) return false;
    bool same = true;
    Py_BEGIN_CRITICAL_SECTION(d);
    Py_ssize_t pos = 0;
    PyObject* k = nullptr;
    PyObject* v = nullptr;
    std::size_t i = 0;
    while (same && PyDict_Next(d, &pos, &k, &v)) {
        same = i < n && k == s.keys[i] && v == s.vals[i];
        ++i;
    }
    same = same && i == n;
    Py_END_CRITICAL_SECTION();
    return same;
}

// The items of `list` (its storage, whatever its type iterates), owned, into `s.vals`.
void read_items(PyObject* list, DictScratch::Scratch& s) {
    Py_BEGIN_CRITICAL_SECTION(list);
    const auto n = static_cast<std::size_t>(PyList_GET_SIZE(list));
    if (s.vals.size() < n) s.vals.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        s.vals[i] = Py_NewRef(PyList_GET_ITEM(list, static_cast<Py_ssize_t>(i)));
    }
    s.held_vals = n;
    Py_END_CRITICAL_SECTION();
}

// Whether `list` holds the very items read into `s.vals`, in order.
bool holds_items(PyObject* list, const DictScratch::Scratch& s) {
    const std::size_t n = s.held_vals;
    bool same = static_cast<std::size_t>(PyList_GET_SIZE(list)) == n;
    Py_BEGIN_CRITICAL_SECTION(list);
    for (std::size_t i = 0; same && i < n; ++i) {
        same = PyList_GET_ITEM(list, static_cast<Py_ssize_t>(i)) == s.vals[i];
    }
    Py_END_CRITICAL_SECTION();
    return same;
}

// Whether `d` is still as read into `s`, host code having run since the count was `calls` (none
// ran: nothing can have changed). `whole`: every entry compared, else its size alone. false: the
// error is set.
bool dict_unchanged(PyObject* d, const DictScratch::Scratch& s, std::uint64_t calls, bool whole) {
    if (host_calls() == calls) return true;
    if (static_cast<std::size_t>(PyDict_GET_SIZE(d)) != s.held_keys) return changed(kDictResized);
    return !whole || holds_entries(d, s) || changed(kDictChanged);
}

// The same for a list's items.
bool list_unchanged(PyObject* list, const DictScratch::Scratch& s, std::uint64_t calls,
                    bool whole) {
    if (host_calls() == calls) return true;
    if (static_cast<std::size_t>(PyList_GET_SIZE(list)) != s.held_vals) {
        return changed(kListResized);
    }
    return !whole || holds_items(list, s) || changed(kListChanged);
}

// A dict subclass is read in the order it iterates (an OrderedDict moved around, say), its values
// from its storage. Its iteration must name each stored key once, as the very key object; into
// `s.order`, the storage index of each entry in iteration order. false: an exception is set.
bool iteration_order(PyObject* d, DictScratch::Scratch& s) {
    std::vector<Ref> iterated;
    host_code_runs();
    {
        Ref it = Ref::steal(PyObject_GetIter(d));
        if (!it) return false;
        while (Ref key = Ref::steal(PyIter_Next(it.get()))) iterated.push_back(std::move(key));
        if (PyErr_Occurred()) return false;
    }
    read_entries(d, s);
    const std::size_t n = s.held_keys;
    if (iterated.size() != n) return changed(kDictChanged);
    std::vector<std::size_t> by_key(n);
    std::iota(by_key.begin(), by_key.end(), std::size_t{0});
    auto key_at = [&](std::size_t i) { return reinterpret_cast<std::uintptr_t>(s.keys[i]); };
    std::sort(by_key.begin(), by_key.end(),
              [&](std::size_t a, std::size_t b) { return key_at(a) < key_at(b); });
    std::vector<bool> used(n, false);
    s.order.reserve(n);
    for (const Ref& key : iterated) {
        const auto p = reinterpret_cast<std::uintptr_t>(key.get());
        auto at = std::lower_bound(by_key.begin(), by_key.end(), p,
                                   [&](std::size_t i, std::uintptr_t v) { return key_at(i) < v; });
        if (at == by_key.end() || key_at(*at) != p || used[*at]) return changed(kDictChanged);
        used[*at] = true;
        s.order.push_back(*at);
    }
    return true;
}

bool to_json(PyObject* o, Json& out, std::size_t depth, DictScratch& scratch);

bool int_to_json(PyObject* o, Json& out, Refusal* refusal) {
    if (PyLong_CheckExact(o) && PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(o))) {
        out = json_int(PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(o)));
        return true;
    }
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
        if (refusal != nullptr) {
            refusal->kind = Refusal::Kind::IntRange;
            refusal->path.clear();
        }
        return false;
    }
    out = Json(d);
    return true;
}

bool seq_items_to_json(PyObject* const* items, Py_ssize_t n, Json& out, std::size_t depth,
                       DictScratch& scratch) {
    out = Json::array();
    auto& arr = out.get_ref<Json::array_t&>();
    arr.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        arr.emplace_back();
        if (!to_json(items[i], arr.back(), depth + 1, scratch)) {
            return at_index(scratch.refusal, static_cast<std::size_t>(i));
        }
    }
    return true;
}

// A list is read once, its items held; host code run by an item (a nested key's __str__) may
// change it, which the comparison afterwards refuses.
bool list_to_json(PyObject* list, Json& out, std::size_t depth, DictScratch& scratch) {
    DictScratch::Scratch& s = scratch.at(depth);
    ScratchRelease release{s};
    const std::uint64_t calls = host_calls();
    read_items(list, s);
    const std::size_t n = s.held_vals;
    out = Json::array();
    auto& arr = out.get_ref<Json::array_t&>();
    arr.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        arr.emplace_back();
        if (!to_json(s.vals[i], arr.back(), depth + 1, scratch)) {
            return at_index(scratch.refusal, i);
        }
        if (!list_unchanged(list, s, calls, false)) return false;
    }
    return list_unchanged(list, s, calls, true);
}

// A list subclass converts what it iterates; its storage must be the same afterwards.
bool iterable_to_json(PyObject* o, Json& out, std::size_t depth, DictScratch& scratch) {
    DictScratch::Scratch& s = scratch.at(depth);
    ScratchRelease release{s};
    const std::uint64_t calls = host_calls();
    read_items(o, s);
    host_code_runs();
    Ref it = Ref::steal(PyObject_GetIter(o));
    if (!it) return false;
    out = Json::array();
    auto& arr = out.get_ref<Json::array_t&>();
    while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
        arr.emplace_back();
        if (!to_json(item.get(), arr.back(), depth + 1, scratch)) {
            return at_index(scratch.refusal, arr.size() - 1);
        }
        if (!list_unchanged(o, s, calls, false)) return false;
    }
    if (PyErr_Occurred()) return false;
    return list_unchanged(o, s, calls, true);
}

// The text a key becomes: its own for a str, its str() for anything else (host code, which
// may change the dict). false: an exception is set.
bool key_text(PyObject* key, std::string& text, Refusal* refusal) {
    if (PyUnicode_Check(key)) return utf8(key, text) || refuse_text(refusal, key, true);
    host_code_runs();
    Ref s = Ref::steal(PyObject_Str(key));
    return s && (utf8(s.get(), text) || refuse_text(refusal, s.get(), true));
}

// A dict is read once, its entries held, then converted: host code run meanwhile (a key's
// __str__, a value's __iter__) may change it, which the comparison afterwards refuses, so the
// object holds one consistent reading and never a key twice.
bool dict_to_json(PyObject* d, Json& out, std::size_t depth, DictScratch& scratch) {
    DictScratch::Scratch& s = scratch.at(depth);
    ScratchRelease release{s};
    const std::uint64_t calls = host_calls();
    const bool exact = PyDict_CheckExact(d);
    if (exact) {
        read_entries(d, s);
    } else if (!iteration_order(d, s)) {
        return false;
    }
    const std::size_t n = s.held_keys;
    out = Json::object();
    auto& obj = out.get_ref<Json::object_t&>();
    obj.reserve(n);
    // While every key so far is an exact str, the texts are distinct (the keys of one reading
    // are) and each goes straight to the end; a key made by str() may repeat an earlier text.
    bool distinct = true;
    for (std::size_t j = 0; j < n; ++j) {
        const std::size_t i = exact ? j : s.order[j];
        PyObject* k = s.keys[i];
        Json* slot = nullptr;
        std::string_view key;  // the key's text, for the place of a value refused below it
        std::string made;
        if (PyUnicode_CheckExact(k)) {
            Py_ssize_t len = 0;
            const char* data = utf8_of(k, len);
            if (!data) return refuse_text(scratch.refusal, k, true);
            key = std::string_view(data, static_cast<std::size_t>(len));
            slot = distinct ? &obj.append_new(key)->second : &obj.try_emplace(key).first->second;
        } else {
            if (!key_text(k, made, scratch.refusal) || !dict_unchanged(d, s, calls, false)) {
                return false;
            }
            distinct = false;
            key = made;
            // A later entry whose key text is the same replaces the earlier value in its place.
            slot = &obj.try_emplace(made).first->second;
        }
        if (!to_json(s.vals[i], *slot, depth + 1, scratch)) return at_key(scratch.refusal, key);
        if (!dict_unchanged(d, s, calls, false)) return false;
    }
    return dict_unchanged(d, s, calls, true);
}

bool to_json(PyObject* o, Json& out, std::size_t depth, DictScratch& scratch) {
    // The exact built-in types are disjoint, so testing them first changes no decision of the
    // ordered tests below; it only spares documents the subclass checks.
    PyTypeObject* t = Py_TYPE(o);
    if (t == &PyUnicode_Type) return str_to_json(o, out, scratch.refusal);
    if (t == &PyLong_Type) return int_to_json(o, out, scratch.refusal);
    if (t == &PyDict_Type) {
        if (depth >= kMaxDepth) return too_deep();
        return dict_to_json(o, out, depth, scratch);
    }
    if (t == &PyList_Type) {
        if (depth >= kMaxDepth) return too_deep();
        return list_to_json(o, out, depth, scratch);
    }
    if (o == Py_None) {
        out = nullptr;
        return true;
    }
    if (t == &PyBool_Type) {
        out = (o == Py_True);
        return true;
    }
    if (PyLong_Check(o)) return int_to_json(o, out, scratch.refusal);
    if (PyFloat_Check(o)) {
        double d = PyFloat_AS_DOUBLE(o);
        if (std::isfinite(d)) {
            out = d;
        } else {
            out = nullptr;
        }
        return true;
    }
    if (PyUnicode_Check(o)) return str_to_json(o, out, scratch.refusal);
    const bool is_list = PyList_Check(o);
    const bool is_tuple = !is_list && PyTuple_Check(o);
    const bool is_dict = !is_list && !is_tuple && PyDict_Check(o);
    if (!is_list && !is_tuple && !is_dict) {
        if (Refusal* r = scratch.refusal) {
            r->kind = Refusal::Kind::Type;
            r->detail = type_name_of(o);
            r->path.clear();
        }
        PyErr_SetString(PyExc_TypeError, kUnsupported);
        return false;
    }
    if (depth >= kMaxDepth) return too_deep();
    if (is_dict) return dict_to_json(o, out, depth, scratch);
    if (is_tuple) {
        return seq_items_to_json(&PyTuple_GET_ITEM(o, 0), PyTuple_GET_SIZE(o), out, depth,
                                 scratch);
    }
    if (PyList_CheckExact(o)) return list_to_json(o, out, depth, scratch);
    return iterable_to_json(o, out, depth, scratch);
}

PyObject* str_to_py(const std::string& s) {
    // Core texts are UTF-8; a cut inside a character must not fail the whole result.
    return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}

// Texts repeat from one document of a batch to the next: keys always, and values such as states
// and kinds often. Within one conversion each short text becomes one str, shared by every place
// that holds it (a key's hash is then computed once). Two ways per set: a text displaces the
// older of the two.
template <std::size_t MaxLength>
class TextCache {
public:
    TextCache() = default;
    TextCache(const TextCache&) = delete;
    TextCache& operator=(const TextCache&) = delete;
    ~TextCache() {
        for (std::size_t i = 0; i < filled_; ++i) Py_DECREF(slots_[filled_slots_[i]]);
    }

    // New reference, or nullptr with an exception set. The empty text and one ASCII character
    // are left to the interpreter, which keeps them as singletons.
    PyObject* get(const std::string& text) {
        const std::size_t n = text.size();
        const auto* p = reinterpret_cast<const unsigned char*>(text.data());
        if (n < 2 || n > MaxLength) return str_to_py(text);
        const Words w = words_of(p, n);
        const std::size_t at = set_of(w, n);
        for (const std::size_t slot : {at, at + 1}) {
            if (holds(slot, w, p, n)) return Py_NewRef(slots_[slot]);
        }
        unsigned char high = 0;
        for (std::size_t i = 0; i < n; ++i) high |= p[i];
        PyObject* s = nullptr;
        if (!(high & 0x80)) {
            s = PyUnicode_New(static_cast<Py_ssize_t>(n), 127);
            if (s) std::memcpy(PyUnicode_1BYTE_DATA(s), p, n);
        } else {
            s = str_to_py(text);
        }
        if (!s) return nullptr;
        if (slots_[at]) {
            if (!slots_[at + 1]) filled(at + 1);
            Py_XSETREF(slots_[at + 1], slots_[at]);
            words_[at + 1] = words_[at];
            lengths_[at + 1] = lengths_[at];
        } else {
            filled(at);
        }
        slots_[at] = Py_NewRef(s);
        words_[at] = w;
        lengths_[at] = static_cast<std::uint8_t>(n);
        return s;
    }

private:
    void filled(std::size_t slot) { filled_slots_[filled_++] = static_cast<std::uint8_t>(slot); }

    // A text's first and last eight bytes (overlapping, or padded with zeros, when shorter):
    // with its length, the whole of a text of at most 16 bytes.
    struct Words {
        std::uint64_t head = 0;
        std::uint64_t tail = 0;
        bool operator==(const Words&) const = default;
    };
    static constexpr std::size_t kWholeInWords = 16;

    static Words words_of(const unsigned char* p, std::size_t n) {
        Words w;
        if (n >= 8) {
            std::memcpy(&w.head, p, 8);
            std::memcpy(&w.tail, p + n - 8, 8);
        } else {
            std::memcpy(&w.head, p, n);
        }
        return w;
    }

    // The first slot of a text's set.
    static std::size_t set_of(const Words& w, std::size_t n) {
        std::uint64_t h = (w.head * 0x9E3779B97F4A7C15ull) ^ (w.tail * 0xC2B2AE3D27D4EB4Full) ^ n;
        h ^= h >> 29;
        h *= 0xBF58476D1CE4E5B9ull;
        return static_cast<std::size_t>(h >> 56) & (kSlots - 2);
    }

    // Whether the slot's str was made from these very bytes: the str of a text is always the
    // same, so the bytes that made it are compared, the longer texts' in full.
    bool holds(std::size_t slot, const Words& w, const unsigned char* p, std::size_t n) const {
        return slots_[slot] && lengths_[slot] == n && words_[slot] == w &&
               (n <= kWholeInWords || same_text(slots_[slot], p, n));
    }

    // A longer cached str stands for exactly these UTF-8 bytes. A text with malformed UTF-8
    // decodes with replacement characters, never compares equal to its bytes, and is simply made
    // anew. An ASCII str equals exactly its bytes; any other str has a byte of 0x80 or more in
    // its UTF-8.
    static bool same_text(PyObject* s, const unsigned char* p, std::size_t n) {
        if (PyUnicode_IS_ASCII(s)) {
            return static_cast<std::size_t>(PyUnicode_GET_LENGTH(s)) == n &&
                   std::memcmp(PyUnicode_1BYTE_DATA(s), p, n) == 0;
        }
        Py_ssize_t len = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(s, &len);
        if (!utf8) {
            PyErr_Clear();
            return false;
        }
        return static_cast<std::size_t>(len) == n && std::memcmp(utf8, p, n) == 0;
    }

    // Held inline: the cache lives on the stack or inside a bridge, and costs no heap block of
    // the size that makes the allocator sweep its free lists.
    static constexpr std::size_t kSlots = 256;
    static_assert(kSlots <= 256 && MaxLength < 256, "a slot's index and a length are one byte");
    std::array<PyObject*, kSlots> slots_{};
    // Beside each str in use, the words and the length of the bytes it was made from.
    std::array<Words, kSlots> words_;
    std::array<std::uint8_t, kSlots> lengths_;
    // The slots in use, so that a conversion of a few texts releases those alone rather than
    // walking every slot.
    std::array<std::uint8_t, kSlots> filled_slots_;
    std::size_t filled_ = 0;
};

}  // namespace

// Builds the Python value of JSON values. With Take the value is consumed on the way, each
// container emptied as soon as its items are converted, so releasing the whole value afterwards
// costs no second walk. Nothing it keeps is ever handed out except immutable texts.
class ToPy::Builder {
public:
    Builder() : keys_(&own_keys_.emplace()), values_(&own_values_.emplace()) {}
    // Keys and short values from caches that outlive the builder.
    Builder(TextCache<64>& keys, TextCache<32>& values) : keys_(&keys), values_(&values) {}
    Builder(const Builder&) = delete;
    Builder& operator=(const Builder&) = delete;

    template <bool Take>
    PyObject* build(std::conditional_t<Take, Json&, const Json&> v) {
        switch (v.type()) {
            case Json::value_t::null:
            case Json::value_t::discarded:
                Py_RETURN_NONE;
            case Json::value_t::boolean:
                return PyBool_FromLong(v.template get<bool>());
            case Json::value_t::number_unsigned:
                return PyLong_FromUnsignedLongLong(v.template get<std::uint64_t>());
            case Json::value_t::number_integer:
                return PyLong_FromLongLong(v.template get<std::int64_t>());
            case Json::value_t::number_float:
                return PyFloat_FromDouble(v.template get<double>());
            case Json::value_t::string:
                return values_->get(v.template get_ref<const std::string&>());
            case Json::value_t::array: {
                auto& arr = v.template get_ref<
                    std::conditional_t<Take, Json::array_t&, const Json::array_t&>>();
                Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(arr.size())));
                if (!list) return nullptr;
                Py_ssize_t i = 0;
                for (auto& item : arr) {
                    PyObject* p = build<Take>(item);
                    if (!p) return nullptr;
                    PyList_SET_ITEM(list.get(), i++, p);
                }
                if constexpr (Take) arr.clear();
                return list.release();
            }
            case Json::value_t::object: {
                auto& obj = v.template get_ref<
                    std::conditional_t<Take, Json::object_t&, const Json::object_t&>>();
                PyObject* dict = make_dict<Take>(obj);
                if constexpr (Take) {
                    if (dict) release_entries(obj);
                }
                return dict;
            }
            case Json::value_t::binary:
                break;
        }
        Py_RETURN_NONE;
    }

private:
    // Frees a converted object's entries. Freed small blocks wait on the allocator's fast lists
    // until some larger request sweeps them all; for a batch of thousands of documents that one
    // sweep walks megabytes of cold memory. A larger block taken and given back now and then
    // makes the sweep run while the freed blocks are still in cache.
    void release_entries(Json::object_t& obj) {
        released_ += obj.size();
        obj.clear();
        if (released_ >= kSweepEvery) {
            released_ = 0;
            void* volatile block = std::malloc(kSweepBlock);
            std::free(block);
        }
    }

    // Sized for its entries up front, so the table never grows while it is filled.
    template <bool Take, class Object>
    PyObject* make_dict(Object& obj) {
        Ref dict = Ref::steal(_PyDict_NewPresized(static_cast<Py_ssize_t>(obj.size())));
        if (!dict) return nullptr;
        for (auto& entry : obj) {
            Ref key = Ref::steal(keys_->get(entry.first));
            if (!key) return nullptr;
            Ref p = Ref::steal(build<Take>(entry.second));
            if (!p || PyDict_SetItem(dict.get(), key.get(), p.get()) < 0) return nullptr;
        }
        return dict.release();
    }

    static constexpr std::size_t kSweepEvery = 256;   // entries; a few dozen kilobytes
    static constexpr std::size_t kSweepBlock = 1100;  // above the allocator's small-request sizes
    std::size_t released_ = 0;

    // Made only when no caches are given: each is a few kilobytes to clear.
    std::optional<TextCache<64>> own_keys_;
    std::optional<TextCache<32>> own_values_;
    TextCache<64>* keys_;
    TextCache<32>* values_;
};

struct ResultTexts::Slots {
    TextCache<64> keys;
    TextCache<32> values;
};

ResultTexts::ResultTexts() : slots_(std::make_unique<Slots>()) {}
ResultTexts::~ResultTexts() = default;

ToPy::ToPy() : builder_(std::make_unique<Builder>()) {}
ToPy::~ToPy() = default;
PyObject* ToPy::operator()(const Json& v) { return builder_->build<false>(v); }
PyObject* ToPy::take(Json&& v) {
    Json taken = std::move(v);
    return builder_->build<true>(taken);
}

namespace {

// The working storage of the conversions of a thread, kept from one call to the next. A
// conversion started by host code while another one runs (a key's __str__ that calls the
// module) finds it taken and uses storage of its own.
thread_local std::unique_ptr<DictScratch> idle_scratch;

}  // namespace

bool py_to_json(PyObject* obj, Json& out, std::string_view where) {
    std::unique_ptr<DictScratch> scratch = std::move(idle_scratch);
    if (!scratch) scratch = std::make_unique<DictScratch>();
    Refusal refusal;
    scratch->refusal = &refusal;
    const bool ok = to_json(obj, out, 0, *scratch);
    scratch->refusal = nullptr;
    idle_scratch = std::move(scratch);
    if (!ok && refusal.marked()) raise_refusal(refusal, where);
    return ok;
}

bool utf8_text(PyObject* s, std::string& out, std::string_view where) {
    if (utf8(s, out)) return true;
    Refusal refusal;
    refuse_text(&refusal, s, false);
    if (refusal.marked()) raise_refusal(refusal, where);
    return false;
}

namespace {

// Through JSON, from the same depth: the rare values the direct copy does not handle.
PyObject* copy_via_json(PyObject* o, std::size_t depth, DictScratch& scratch) {
    Json j;
    if (!to_json(o, j, depth, scratch)) return nullptr;
    return to_py(std::move(j));
}

// A text that converts as it is (UTF-8 encodable).
bool plain_text(PyObject* s) {
    if (PyUnicode_IS_ASCII(s)) return true;
    Py_ssize_t n = 0;
    return PyUnicode_AsUTF8AndSize(s, &n) != nullptr;
}

}  // namespace

bool text_less(PyObject* a, PyObject* b) {
    if (a == b) return false;
    if (PyUnicode_IS_ASCII(a) && PyUnicode_IS_ASCII(b)) {
        const auto na = static_cast<std::size_t>(PyUnicode_GET_LENGTH(a));
        const auto nb = static_cast<std::size_t>(PyUnicode_GET_LENGTH(b));
        const int c = std::memcmp(PyUnicode_1BYTE_DATA(a), PyUnicode_1BYTE_DATA(b), std::min(na, nb));
        return c < 0 || (c == 0 && na < nb);
    }
    return PyUnicode_Compare(a, b) < 0;
}

namespace {

// A value whose copy is the value itself: an immutable scalar that converts unchanged. Anything
// else (a non-ASCII text, whose encoding must be checked, included) takes the full copy.
bool copies_as_itself(PyObject* o) {
    PyTypeObject* t = Py_TYPE(o);
    if (t == &PyUnicode_Type) return PyUnicode_IS_ASCII(o);
    if (t == &PyLong_Type) return PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(o));
    if (t == &PyFloat_Type) return std::isfinite(PyFloat_AS_DOUBLE(o));
    return o == Py_None || t == &PyBool_Type;
}

}  // namespace

// Dicts are copied in their own order, as the JSON way keeps it.
class JsonCopy::Copier {
public:
    Copier() {
        scratch_.refusal = &refusal_;
        json_scratch_.refusal = &refusal_;
    }

    PyObject* copy(PyObject* o, std::string_view where) {
        PyObject* out = value(o, 0);
        // Nothing is marked on the common way: the refusal is already as new.
        if (refusal_.marked()) {
            if (!out) raise_refusal(refusal_, where);
            refusal_ = Refusal();
        }
        return out;
    }

private:
    PyObject* value(PyObject* o, std::size_t depth) {
        PyTypeObject* t = Py_TYPE(o);
        if (t == &PyUnicode_Type) {
            if (plain_text(o)) return Py_NewRef(o);
            refuse_text(&refusal_, o, false);
            return nullptr;
        }
        if (t == &PyLong_Type) {
            if (PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(o))) return Py_NewRef(o);
            // Any int a JSON number holds exactly comes back equal; others go the JSON way.
            int overflow = 0;
            const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
            if (v == -1 && PyErr_Occurred()) return nullptr;
            if (overflow == 0) return Py_NewRef(o);
            if (overflow > 0) {
                const unsigned long long u = PyLong_AsUnsignedLongLong(o);
                if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
                    return Py_NewRef(o);
                }
                PyErr_Clear();
            }
            return copy_via_json(o, depth, json_scratch_);
        }
        if (o == Py_None || t == &PyBool_Type) return Py_NewRef(o);
        if (t == &PyFloat_Type) {
            return std::isfinite(PyFloat_AS_DOUBLE(o)) ? Py_NewRef(o) : Py_NewRef(Py_None);
        }
        if (t == &PyDict_Type || t == &PyList_Type) {
            if (depth >= kMaxDepth) {
                too_deep();
                return nullptr;
            }
            return t == &PyDict_Type ? dict(o, depth) : list(o, depth);
        }
        return copy_via_json(o, depth, json_scratch_);
    }

    // The dict is read once, its entries held, then copied; host code run by a value's copy may
    // change it, which the comparison afterwards refuses.
    PyObject* dict(PyObject* d, std::size_t depth) {
        // Looked at in place first: no host code runs until a value is copied.
        bool plain = true;
        {
            Py_ssize_t pos = 0;
            PyObject* key = nullptr;
            PyObject* val = nullptr;
            while (PyDict_Next(d, &pos, &key, &val)) {
                // Other keys become their str() text, which may run host code: the JSON way.
                if (!PyUnicode_CheckExact(key)) return copy_via_json(d, depth, json_scratch_);
                if (!plain_text(key)) {
                    refuse_text(&refusal_, key, true);
                    return nullptr;
                }
                plain = plain && copies_as_itself(val);
            }
        }
        // Nothing to convert: the copy is the dict's own table, copied, in its own order.
        if (plain) return PyDict_Copy(d);
        DictScratch::Scratch& s = scratch_.at(depth);
        ScratchRelease release{s};
        const std::uint64_t calls = host_calls();
        read_entries(d, s);
        const std::size_t n = s.held_keys;
        Ref out = Ref::steal(_PyDict_NewPresized(static_cast<Py_ssize_t>(n)));
        if (!out) return nullptr;
        for (std::size_t i = 0; i < n; ++i) {
            Ref copied = Ref::steal(value(s.vals[i], depth + 1));
            if (!copied) {
                // Every key here converted as it is (read above), so its text is at hand.
                Py_ssize_t len = 0;
                const char* text = PyUnicode_AsUTF8AndSize(s.keys[i], &len);
                if (text) at_key(&refusal_, std::string_view(text, static_cast<std::size_t>(len)));
                return nullptr;
            }
            if (PyDict_SetItem(out.get(), s.keys[i], copied.get()) < 0 ||
                !dict_unchanged(d, s, calls, false)) {
                return nullptr;
            }
        }
        return dict_unchanged(d, s, calls, true) ? out.release() : nullptr;
    }

    PyObject* list(PyObject* list, std::size_t depth) {
#ifndef Py_GIL_DISABLED
        // Nothing to convert: a shallow copy is the copy.
        bool plain = true;
        for (Py_ssize_t i = 0; plain && i < PyList_GET_SIZE(list); ++i) {
            plain = copies_as_itself(PyList_GET_ITEM(list, i));
        }
        if (plain) return PyList_GetSlice(list, 0, PyList_GET_SIZE(list));
#endif
        // As in the JSON way: read once, the items held, compared again after host code ran.
        DictScratch::Scratch& s = scratch_.at(depth);
        ScratchRelease release{s};
        const std::uint64_t calls = host_calls();
        read_items(list, s);
        const std::size_t n = s.held_vals;
        Ref out = Ref::steal(PyList_New(static_cast<Py_ssize_t>(n)));
        if (!out) return nullptr;
        for (std::size_t i = 0; i < n; ++i) {
            PyObject* copied = value(s.vals[i], depth + 1);
            if (!copied) {
                at_index(&refusal_, i);
                return nullptr;
            }
            PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), copied);
            if (!list_unchanged(list, s, calls, false)) return nullptr;
        }
        return list_unchanged(list, s, calls, true) ? out.release() : nullptr;
    }

    DictScratch scratch_;
    DictScratch json_scratch_;  // for copy_via_json, whose depths overlap the copy's own
    Refusal refusal_;           // what both storages mark
};

JsonCopy::JsonCopy() : copier_(std::make_unique<Copier>()) {}
JsonCopy::~JsonCopy() = default;
PyObject* JsonCopy::operator()(PyObject* obj, std::string_view where) {
    return copier_->copy(obj, where);
}

PyObject* json_copy(PyObject* obj, std::string_view where) {
    JsonCopy copy;
    return copy(obj, where);
}

namespace {

// A value without containers: what the builder gives, without the text caches it sets up and
// clears, which cost more than one value.
PyObject* scalar_to_py(const Json& v) {
    switch (v.type()) {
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
        default:
            Py_RETURN_NONE;
    }
}

}  // namespace

PyObject* json_to_py(const Json& v) {
    if (!v.is_structured()) return scalar_to_py(v);
    ToPy::Builder builder;
    return builder.build<false>(v);
}

PyObject* to_py(Json&& v) {
    Json taken = std::move(v);
    if (!taken.is_structured()) return scalar_to_py(taken);
    ToPy::Builder builder;
    return builder.build<true>(taken);
}

PyObject* to_py(Json&& v, ResultTexts& texts) {
#ifdef Py_GIL_DISABLED
    return to_py(std::move(v));
#else
    Json taken = std::move(v);
    if (!taken.is_structured()) return scalar_to_py(taken);
    ToPy::Builder builder(texts.slots_->keys, texts.slots_->values);
    return builder.build<true>(taken);
#endif
}

Json sorted_set(const std::optional<NameSet>& set) {
    if (!set) return nullptr;
    Json arr = Json::array();
    // std::set<std::string> orders by unsigned bytes, which is the order Python receives.
    for (const auto& name : *set) arr.push_back(name);
    return arr;
}

bool ctx_from(PyObject* obj, std::optional<permission::Context>& out, std::string_view where) {
    out.reset();
    if (obj == nullptr || obj == Py_None) return true;
    Json v;
    if (!py_to_json(obj, v, where)) return false;
    out = permission::context_from_value(v);
    return true;
}

PyObject* err(const std::string& message, PyObject* kind) {
    Ref text = Ref::steal(str_to_py(message));
    if (text) PyErr_SetObject(kind, text.get());
    return nullptr;
}

}  // namespace quillet::convert

// Method group "computed fields": per-document processing, the asynchronous columns the host
// runs, dependency injection, and the finalize stages of the host's read loop.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#include "command/finalize.hpp"
#include "computes/inject.hpp"
#include "computes/process.hpp"
#include "convert.hpp"
#include "computes/defaults.hpp"
#include "frame.hpp"
#include "pyref.hpp"
#include "registry_object.hpp"
#include "pipeline/parse.hpp"
#include "schema/registry.hpp"

namespace quillet::py {

namespace {

using pipeline::ast::Ast;

// A parsed query (argument 0) and its model's schema.
struct Query {
    Ast ast;
    const schema::Schema* schema = nullptr;
};

bool parse_query(Call& c, Query& out) {
    std::string gql;
    if (!c.text(0, gql)) return false;
    auto ast = pipeline::parse::parse_gql(gql);
    if (!ast) {
        raise(ast.error());
        return false;
    }
    auto schema = c.core().get(ast->model);
    if (!schema) {
        raise(schema.error());
        return false;
    }
    out.ast = std::move(*ast);
    out.schema = *schema;
    return true;
}

// A list argument; any other value holds no documents.
bool items_arg(Call& c, std::size_t i, Json& out) {
    if (!c.value(i, out)) return false;
    if (!out.is_array()) out = Json::array();
    return true;
}

PyObject* process_node(Call& c) {
    Query q;
    std::optional<permission::Context> ctx;
    Json doc;
    if (!parse_query(c, q) || !c.ctx(2, ctx) || !c.value(1, doc)) return nullptr;
    const access::Access access(c.core(), std::move(ctx));
    auto done = computes::run::sync::process_document(doc, q.ast.fields, q.ast.relations, *q.schema,
                                                      access, &c.fns());
    if (!done) return raise(done.error());
    return json(Json{{"doc", std::move(doc)}});
}

PyObject* async_fn_refs(Call& c) {
    std::string model;
    if (!c.text(0, model)) return nullptr;
    auto schema = c.core().get(model);
    if (!schema) return raise(schema.error());
    std::optional<permission::Context> ctx;
    if (!c.ctx(1, ctx)) return nullptr;
    Json refs = Json::array();
    const access::Access access(c.core(), std::move(ctx));
    for (auto& entry : computes::run::async_::select_async_fns(access.of(**schema))) {
        refs.push_back(std::move(entry.fn_ref));
    }
    return json(std::move(refs));
}

PyObject* inject_depends(Call& c) {
    Query q;
    if (!parse_query(c, q)) return nullptr;
    return result(computes::inject::describe_injection(q.ast, *q.schema));
}

PyObject* strip_dep_injected(Call& c) {
    Json info;
    Json items;
    if (!c.value(0, info) || !items_arg(c, 1, items)) return nullptr;
    computes::inject::strip_dep_injected(items, computes::inject::InjectInfo::from_value(info));
    return json(Json{{"items", std::move(items)}});
}

// The documents of a list argument, each copied as conversion would give it (conversion errors
// come first, as in the JSON way). false: an exception is set; an argument that is not a list
// leaves `docs` empty and `is_list` false.
bool copy_items(Call& c, std::size_t i, std::vector<Ref>& docs, bool& is_list) {
    PyObject* arg = c.arg(i);
    is_list = PyList_CheckExact(arg);
    if (!is_list) return true;
    Ref copied = Ref::steal(convert::json_copy(arg, c.name(i)));
    if (!copied) return false;
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(copied.get()); ++k) {
        docs.push_back(Ref::borrow(PyList_GET_ITEM(copied.get(), k)));
    }
    return true;
}

// No version to go by: it never matches, so the dict counts as changed (the safe side).
constexpr std::uint64_t kNoVersion = 0;

// The version CPython 3.13 keeps on each dict: the dict's own operations give it a new one
// whenever they change it, and it never comes back to an earlier value, so the same version
// means the same contents. Where the interpreter keeps none, no dict has one.
std::uint64_t dict_version(PyObject* d) {
#if PY_VERSION_HEX < 0x030E0000
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    return reinterpret_cast<PyDictObject*>(d)->ma_version_tag;
#pragma GCC diagnostic pop
#else
    (void)d;
    return kNoVersion;
#endif
}

// The version of a dict of the host's. A split table may be an instance's attribute dict whose
// values the object holds: a store to the object's attribute changes the dict and leaves its
// version as it was, so such a dict has none. (The split copies made in this call are never an
// object's attribute dict: their versions hold.)
std::uint64_t host_version(PyObject* d) {
    return reinterpret_cast<PyDictObject*>(d)->ma_values != nullptr ? kNoVersion : dict_version(d);
}

// Whether `d` is as it was when its version was `version`.
bool same_version(PyObject* d, std::uint64_t version) {
    return version != kNoVersion && dict_version(d) == version;
}

// A text that converts as it is (UTF-8 encodable). No exception is left set.
bool plain_text(PyObject* s) {
    if (PyUnicode_IS_ASCII(s)) return true;
    Py_ssize_t n = 0;
    if (PyUnicode_AsUTF8AndSize(s, &n)) return true;
    PyErr_Clear();
    return false;
}

// A dict key that converts as it is: an exact str with a UTF-8 text.
bool plain_key(PyObject* k) { return PyUnicode_CheckExact(k) && plain_text(k); }

// Whether conversion gives back `o` as it is: exact built-in types that convert unchanged, all
// the way down, within the nesting bound (`depth` counted as the copy of the list counts it).
// Anything else (subclasses, tuples, non-finite floats, ints past 64 bits, keys that are not
// texts) is left to the copy, which converts it or raises its error.
bool converts_as_is(PyObject* o, std::size_t depth) {
    PyTypeObject* t = Py_TYPE(o);
    if (t == &PyUnicode_Type) return plain_text(o);
    if (t == &PyLong_Type) {
        if (PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(o))) return true;
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (v == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
        if (overflow == 0) return true;
        if (overflow < 0) return false;
        const unsigned long long u = PyLong_AsUnsignedLongLong(o);
        if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
        return true;
    }
    if (o == Py_None || t == &PyBool_Type) return true;
    if (t == &PyFloat_Type) return std::isfinite(PyFloat_AS_DOUBLE(o));
    if (t == &PyList_Type) {
        if (depth >= kMaxDepth) return false;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(o); ++i) {
            if (!converts_as_is(PyList_GET_ITEM(o, i), depth + 1)) return false;
        }
        return true;
    }
    if (t == &PyDict_Type) {
        if (depth >= kMaxDepth) return false;
        Py_ssize_t pos = 0;
        PyObject* k = nullptr;
        PyObject* v = nullptr;
        while (PyDict_Next(o, &pos, &k, &v)) {
            if (!plain_key(k) || !converts_as_is(v, depth + 1)) return false;
        }
        return true;
    }
    return false;
}

// One top-level entry of a document: its value borrowed from the host, or made in this call in
// the form conversion gives.
struct DocEntry {
    Ref key;
    Ref value;
    bool own;  // made in this call, not the host's
};

// The top-level entries of every document of a batch read in place, in dict order, taken while
// the batch is checked: a callback that reaches a host document still to come and replaces its
// values changes nothing here, as with conversion up front (containers are copied, with
// conversion's checks, whenever they leave).
struct Snapshot {
    std::vector<DocEntry> entries;
    std::vector<std::size_t> ends;  // per document, the end of its entries
    std::vector<std::uint64_t> versions;  // per document, its host_version then
};

// The documents of a list argument read in place: when every item is a dict that converts as it
// is, the host's own dicts, borrowed (nothing of them is ever handed out or changed: whatever
// leaves the call is copied from them), with their entries in `snap`. Otherwise the copy of
// copy_items, with its errors, and `snap` empty.
bool read_items(Call& c, std::size_t i, std::vector<Ref>& docs, bool& is_list, Snapshot& snap) {
    PyObject* arg = c.arg(i);
    is_list = PyList_CheckExact(arg);
    if (!is_list) return true;
    std::size_t total = 0;
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(arg); ++k) {
        PyObject* doc = PyList_GET_ITEM(arg, k);
        if (PyDict_CheckExact(doc)) total += static_cast<std::size_t>(PyDict_GET_SIZE(doc));
    }
    snap.entries.reserve(total);
    snap.ends.reserve(static_cast<std::size_t>(PyList_GET_SIZE(arg)));
    snap.versions.reserve(static_cast<std::size_t>(PyList_GET_SIZE(arg)));
    bool as_is = true;
    for (Py_ssize_t k = 0; as_is && k < PyList_GET_SIZE(arg); ++k) {
        PyObject* doc = PyList_GET_ITEM(arg, k);
        as_is = PyDict_CheckExact(doc);
        Py_ssize_t pos = 0;
        PyObject* key = nullptr;
        PyObject* v = nullptr;
        while (as_is && PyDict_Next(doc, &pos, &key, &v)) {
            as_is = plain_key(key) && converts_as_is(v, 2);
            snap.entries.push_back({Ref::borrow(key), Ref::borrow(v), false});
        }
        snap.ends.push_back(snap.entries.size());
        if (as_is) snap.versions.push_back(host_version(doc));
    }
    if (!as_is) {
        snap = Snapshot();
        return copy_items(c, i, docs, is_list);
    }
    docs.reserve(static_cast<std::size_t>(PyList_GET_SIZE(arg)));
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(arg); ++k) {
        docs.push_back(Ref::borrow(PyList_GET_ITEM(arg, k)));
    }
    return true;
}

bool all_dicts(const std::vector<Ref>& docs) {
    for (const Ref& d : docs) {
        if (!PyDict_CheckExact(d.get())) return false;
    }
    return true;
}

// Interned: field names in the host's documents are mostly interned str, so a key made here is
// then the very object the documents hold.
Ref interned_text(const std::string& s) {
    PyObject* t = PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
    if (t) PyUnicode_InternInPlace(&t);
    return Ref::steal(t);
}

PyObject* items_result(std::vector<Ref>& docs) {
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(docs.size())));
    if (!list) return nullptr;
    for (std::size_t k = 0; k < docs.size(); ++k) {
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(k), docs[k].release());
    }
    return list.release();
}

bool is_container(PyObject* v) { return PyDict_Check(v) || PyList_Check(v); }

// A copy of a value made in this call in the form conversion gives (exact types, dict keys in
// order, nothing shared with the host): containers copied all the way down, the rest shared. No
// check is needed, and a dict or list of plain values is copied as one block. New reference, or
// nullptr with an exception set.
PyObject* clone_own(PyObject* v) {
    if (PyList_CheckExact(v)) {
        const Py_ssize_t n = PyList_GET_SIZE(v);
        Ref out = Ref::steal(PyList_GetSlice(v, 0, n));
        if (!out) return nullptr;
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* item = PyList_GET_ITEM(out.get(), i);
            if (!is_container(item)) continue;
            PyObject* copy = clone_own(item);
            if (!copy) return nullptr;
            PyList_SET_ITEM(out.get(), i, copy);
            Py_DECREF(item);
        }
        return out.release();
    }
    if (PyDict_CheckExact(v)) {
        Ref out = Ref::steal(PyDict_Copy(v));
        if (!out) return nullptr;
        Py_ssize_t pos = 0;
        PyObject* k = nullptr;
        PyObject* item = nullptr;
        while (PyDict_Next(v, &pos, &k, &item)) {
            if (!is_container(item)) continue;
            Ref copy = Ref::steal(clone_own(item));
            if (!copy || PyDict_SetItem(out.get(), k, copy.get()) < 0) return nullptr;
        }
        return out.release();
    }
    return Py_NewRef(v);
}

// Whether no item of a list, or no value of a dict, is a container.
bool holds_plain(PyObject* c) {
    if (PyList_CheckExact(c)) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(c); ++i) {
            if (is_container(PyList_GET_ITEM(c, i))) return false;
        }
        return true;
    }
    if (!PyDict_CheckExact(c)) return false;
    Py_ssize_t pos = 0;
    PyObject* k = nullptr;
    PyObject* v = nullptr;
    while (PyDict_Next(c, &pos, &k, &v)) {
        if (is_container(v)) return false;
    }
    return true;
}

// Whether two lists hold the very same items in the same order.
bool same_items(PyObject* a, PyObject* b) {
    const Py_ssize_t n = PyList_GET_SIZE(a);
    if (!PyList_CheckExact(b) || PyList_GET_SIZE(b) != n) return false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (PyList_GET_ITEM(a, i) != PyList_GET_ITEM(b, i)) return false;
    }
    return true;
}

// One document while its steps run: entries in the document's order, a new key last, as on a
// JSON object. Values are borrowed: the host's own (never changed, containers copied whenever
// they leave), or made in this call. Each callback gets a dict of the current state with every
// container copied, so nothing a callback does reaches the document, the output or the next
// callback. When a callback returns and nothing but this call holds that dict or any container
// in it, and none of them has changed since it was given, the next callback gets the same dict
// extended by the new key: what it sees is what a new copy would hold, and no one else can tell.
class WorkDoc {
public:
    explicit WorkDoc(convert::JsonCopy& json_copy) : json_copy_(json_copy) {}

    // Loads document `k` of a snapshot, the host's dict `src` (each document once), dropping
    // the previous document.
    void load(Snapshot& snap, std::size_t k, PyObject* src) {
        reset();
        const std::size_t begin = k == 0 ? 0 : snap.ends[k - 1];
        const std::size_t end = snap.ends[k];
        for (std::size_t i = begin; i < end; ++i) entries_.push_back(std::move(snap.entries[i]));
        taken_from(src, snap.versions[k]);
    }

    // Loads an exact dict (one that conversion copied), dropping the previous document: every
    // key and scalar is looked at again, and containers are copied with conversion's checks
    // whenever they leave. false: an exception is set.
    bool load(PyObject* doc) {
        reset();
        Ref copied;
        PyObject* src = doc;
        if (!read(doc)) {
            // A key that is no text any more: the document as conversion gives it.
            copied = Ref::steal(json_copy_(doc));
            if (!copied) return false;
            if (!PyDict_CheckExact(copied.get()) || !read(copied.get())) {
                PyErr_BadInternalCall();
                return false;
            }
            src = copied.get();
        }
        for (auto& e : entries_) {
            PyObject* v = e.value.get();
            if (is_container(v) || converts_as_is(v, kMaxDepth)) continue;
            Ref value = Ref::steal(json_copy_(v));
            if (!value) return false;
            e.value = std::move(value);
            e.own = true;
        }
        taken_from(src, dict_version(src));
        return true;
    }

    // The value under `key`, or nullptr.
    PyObject* get(PyObject* key) {
        auto it = find(key);
        return it != entries_.end() ? it->value.get() : nullptr;
    }

    // `value` made in this call, in the form conversion gives. false: an exception is set.
    bool set(PyObject* key, Ref value) {
        auto it = find(key);
        if (it != entries_.end()) {
            it->value = std::move(value);
            it->own = true;
            return put_arg(static_cast<std::size_t>(it - entries_.begin()));
        }
        entries_.push_back({Ref::borrow(key), std::move(value), true});
        return put_arg(entries_.size() - 1);
    }

    // What a callback receives: a dict in the entries' order, containers copied as conversion
    // copies them, held by the document until `took_back`. Borrowed, or nullptr with an
    // exception set.
    PyObject* argument() {
        // The host's containers are read once per document, at its first callback, as
        // conversion copies them; every callback then gets a plain copy of that. A callback that
        // reaches a host container through a closure so changes nothing the next one sees.
        for (auto& e : entries_) {
            if (e.own || !is_container(e.value.get())) continue;
            Ref copy = Ref::steal(json_copy_(e.value.get()));
            if (!copy) return nullptr;
            e.value = std::move(copy);
            e.own = true;
            drop_arg();
        }
        if (!arg_ && !build_arg()) {
            drop_arg();
            return nullptr;
        }
        return arg_.get();
    }

    // The callback given `argument` has returned: its argument is kept for the next one only
    // while no one else holds it or anything in it, and nothing of it has changed.
    void took_back() {
        if (arg_ && !intact()) drop_arg();
    }

    // The entries whose keys are in `keep` (sorted by text), in the entries' order, as a new
    // dict; containers copied, or handed over. The last step of a document: load the next.
    PyObject* cut(const std::vector<Ref>& keep) {
        // The documents of a batch end with the same keys: which of them stay is worked out
        // once per layout.
        bool same_keys = cut_keys_.size() == entries_.size();
        for (std::size_t i = 0; same_keys && i < entries_.size(); ++i) {
            same_keys = cut_keys_[i].get() == entries_[i].key.get();
        }
        if (!same_keys) {
            auto less = [](const Ref& a, const Ref& b) {
                return convert::text_less(a.get(), b.get());
            };
            cut_keys_.clear();
            cut_mask_.clear();
            for (const auto& e : entries_) {
                cut_keys_.push_back(Ref::borrow(e.key.get()));
                cut_mask_.push_back(std::binary_search(keep.begin(), keep.end(), e.key, less));
            }
            cut_count_ = std::count(cut_mask_.begin(), cut_mask_.end(), true);
        }
        if (PyObject* out = take_arg()) return out;
        Ref out = Ref::steal(_PyDict_NewPresized(static_cast<Py_ssize_t>(cut_count_)));
        if (!out) return nullptr;
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            if (!cut_mask_[i]) continue;
            Entry& e = entries_[i];
            // The document is done with its entries: a container made in this call that nothing
            // else holds leaves as it is, without a copy.
            PyObject* v = e.value.get();
            Ref value = e.own && is_container(v) && Py_REFCNT(v) == 1 ? std::move(e.value)
                                                                      : copy_of(e);
            if (!value || PyDict_SetItem(out.get(), e.key.get(), value.get()) < 0) return nullptr;
        }
        return out.release();
    }

private:
    using Entry = DocEntry;

    // The callbacks' argument as the output, when every entry stays: it holds every entry in
    // their order (containers as copies made in this call), and while nothing but this document
    // holds it or any container in it, and none of them has changed, nobody can tell it from a
    // new dict. (Deleting the keys that go would leave holes that make every later copy of the
    // dict take the slow way.) Null, no exception set, where a new dict is to be built.
    PyObject* take_arg() {
        const std::size_t n = entries_.size();
        if (!arg_ || cut_count_ != n || !intact() ||
            static_cast<std::size_t>(PyDict_GET_SIZE(arg_.get())) != n) {
            return nullptr;
        }
        boxes_.clear();
        return arg_.release();
    }

    // A container handed out in the argument: the copy, what it was copied from (held by its
    // entry), and what it was when given.
    struct Box {
        std::size_t index;   // its entry
        PyObject* copy;      // held by the argument
        PyObject* src;
        std::uint64_t version;  // of a dict copy
        bool plain;             // no container inside it
    };

    void reset() {
        entries_.clear();
        drop_arg();
        src_ = Ref();
    }

    // The entries were taken from `src` when it had `version`; the first of them are its own.
    void taken_from(PyObject* src, std::uint64_t version) {
        src_ = Ref::borrow(src);
        src_version_ = version;
        src_size_ = entries_.size();
    }

    // The entries of `doc`, borrowed, in dict order; false when a key is not an exact str that
    // converts as it is.
    bool read(PyObject* doc) {
        entries_.clear();
        const auto n = static_cast<std::size_t>(PyDict_GET_SIZE(doc));
        entries_.reserve(n + 8);
        Py_ssize_t pos = 0;
        PyObject* k = nullptr;
        PyObject* v = nullptr;
        while (PyDict_Next(doc, &pos, &k, &v)) {
            if (entries_.size() >= n || !plain_key(k)) return false;
            entries_.push_back({Ref::borrow(k), Ref::borrow(v), false});
        }
        return entries_.size() == n;
    }

    void drop_arg() {
        arg_ = Ref();
        boxes_.clear();
    }

    // Entry `i` as the argument holds it: a scalar itself, a container copied (and boxed).
    Ref hand(std::size_t i) {
        const Entry& e = entries_[i];
        PyObject* v = e.value.get();
        if (!is_container(v)) return Ref::borrow(v);
        Ref copy = copy_of(e);
        if (copy) {
            const bool dict = PyDict_CheckExact(copy.get());
            boxes_.push_back({i, copy.get(), v, dict ? dict_version(copy.get()) : kNoVersion,
                              holds_plain(copy.get())});
        }
        return copy;
    }

    // Whether the dict the entries were taken from holds the first of them as they are: the same
    // keys in the same order, and the same value under each one not replaced since. Its version
    // says so at once; a dict without one is compared.
    bool src_holds_entries() const {
        PyObject* src = src_.get();
        if (same_version(src, src_version_)) return true;
        if (static_cast<std::size_t>(PyDict_GET_SIZE(src)) != src_size_) return false;
        Py_ssize_t pos = 0;
        PyObject* k = nullptr;
        PyObject* v = nullptr;
        for (std::size_t i = 0; PyDict_Next(src, &pos, &k, &v); ++i) {
            const Entry& e = entries_[i];
            if (k != e.key.get() || (!e.own && v != e.value.get())) return false;
        }
        return true;
    }

    // The argument for the current entries. The dict they were taken from, while it holds the
    // first of them as they are, is copied as one block, and only what differs is set again.
    // false: an exception is set.
    bool build_arg() {
        const std::size_t n = entries_.size();
        std::size_t i = 0;
        if (src_ && src_holds_entries()) {
            arg_ = Ref::steal(PyDict_Copy(src_.get()));
            if (!arg_) return false;
            for (; i < src_size_; ++i) {
                const Entry& e = entries_[i];
                if (!e.own && !is_container(e.value.get())) continue;
                Ref value = hand(i);
                if (!value || PyDict_SetItem(arg_.get(), e.key.get(), value.get()) < 0) {
                    return false;
                }
            }
        } else {
            arg_ = Ref::steal(_PyDict_NewPresized(static_cast<Py_ssize_t>(n)));
            if (!arg_) return false;
        }
        for (; i < n; ++i) {
            Ref value = hand(i);
            if (!value || PyDict_SetItem(arg_.get(), entries_[i].key.get(), value.get()) < 0) {
                return false;
            }
        }
        arg_version_ = dict_version(arg_.get());
        return true;
    }

    // Entry `i` as the argument must now hold it. false: an exception is set.
    bool put_arg(std::size_t i) {
        if (!arg_) return true;
        for (const Box& b : boxes_) {
            if (b.index != i) continue;
            // A container given out is replaced: the argument is made again when asked.
            drop_arg();
            return true;
        }
        Ref value = hand(i);
        if (!value || PyDict_SetItem(arg_.get(), entries_[i].key.get(), value.get()) < 0) {
            drop_arg();
            return false;
        }
        arg_version_ = dict_version(arg_.get());
        return true;
    }

    // Whether this document alone holds the argument and every container in it, and none of
    // them has changed since it was given. The argument's own version comes first: while it is
    // unchanged it still holds every boxed copy.
    bool intact() const {
        PyObject* a = arg_.get();
        if (Py_REFCNT(a) != 1 || !same_version(a, arg_version_)) return false;
        for (const Box& b : boxes_) {
            if (!b.plain || Py_REFCNT(b.copy) != 1) return false;
            if (PyDict_CheckExact(b.copy) ? !same_version(b.copy, b.version)
                                          : !same_items(b.copy, b.src)) {
                return false;
            }
        }
        return true;
    }

    // A value as it may leave the call: a scalar itself, a container copied.
    Ref copy_of(const Entry& e) {
        PyObject* v = e.value.get();
        if (!is_container(v)) return Ref::borrow(v);
        return Ref::steal(e.own ? clone_own(v) : json_copy_(v));
    }
    // Equal texts; a str caches its hash, so most unequal keys part on it.
    static bool same(PyObject* a, PyObject* b) {
        if (a == b) return true;
        return text_hash(a) == text_hash(b) && PyUnicode_Compare(a, b) == 0;
    }
    // The hash a str caches, read in place (computed once when missing).
    static Py_hash_t text_hash(PyObject* s) {
        const Py_hash_t h = reinterpret_cast<PyASCIIObject*>(s)->hash;
        return h != -1 ? h : PyObject_Hash(s);
    }
    // The keys of a batch are mostly the very objects looked for: those are found by identity.
    // Else the entry of the same text, or the end.
    std::vector<Entry>::iterator find_in(PyObject* key) {
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->key.get() == key) return it;
        }
        auto it = entries_.begin();
        while (it != entries_.end() && !same(it->key.get(), key)) ++it;
        return it;
    }
    // find_in, remembering per key where it was found, or that it was missing: the documents of
    // a batch take the same steps on the same layout.
    std::vector<Entry>::iterator find(PyObject* key) {
        Hint& h = hints_[(reinterpret_cast<std::uintptr_t>(key) >> 4) % kHints];
        if (h.key.get() == key && h.found && h.pos < entries_.size() &&
            entries_[h.pos].key.get() == key) {
            return entries_.begin() + h.pos;
        }
        auto it = find_in(key);
        h.key = Ref::borrow(key);
        h.pos = static_cast<std::size_t>(it - entries_.begin());
        h.found = it != entries_.end();
        return it;
    }
    struct Hint {
        Ref key;  // held: its address must not come back as another key
        std::size_t pos = 0;
        bool found = false;
    };
    static constexpr std::size_t kHints = 16;

    convert::JsonCopy& json_copy_;
    std::array<Hint, kHints> hints_;
    std::vector<Ref> cut_keys_;  // the keys of the last document cut, and which of them stayed
    std::vector<bool> cut_mask_;
    std::size_t cut_count_ = 0;  // how many of them

    std::vector<Entry> entries_;
    Ref src_;  // the dict the entries were taken from, and its version and size then
    std::uint64_t src_version_ = 0;
    std::size_t src_size_ = 0;
    Ref arg_;  // the callbacks' argument for the current state, or null until one asks for it
    std::uint64_t arg_version_ = 0;  // its version after this document last changed it
    std::vector<Box> boxes_;         // the containers in it
};

// The steps of a recipe over the documents read in place: what the JSON way does (each callback
// gets a document of its own), without turning every document into JSON and back.
PyObject* run_prepare(Call& c, const command::finalize::PrepareRecipe& pr, std::vector<Ref>& docs,
                      Snapshot& snap) {
    const auto& recipe = pr.recipe;
    struct Fill {
        Ref key;
        const Json* value;
        Ref shared;  // a scalar default, made once: immutable values may be shared
    };
    std::vector<Fill> defaults, type_defaults;
    auto fill_of = [](const std::string& k, const Json& v) {
        Fill f{interned_text(k), &v, {}};
        if (!v.is_structured()) f.shared = Ref::steal(convert::json_to_py(v));
        return f;
    };
    for (const auto& [k, v] : recipe.defaults) defaults.push_back(fill_of(k, v));
    for (const auto& [k, v] : recipe.sync_type_defaults) type_defaults.push_back(fill_of(k, v));
    struct Column {
        Ref key;
        PyObject* callback;  // borrowed from the table, which cannot change during the call
        const std::string* fn_ref;
        std::string place;  // where a result that does not convert is said to be
    };
    std::vector<Column> columns;
    const CallbackMap& table = *c.self()->callbacks;
    for (const auto& entry : recipe.sync) {
        auto it = table.find(entry.fn_ref);
        columns.push_back({interned_text(entry.name), it == table.end() ? nullptr : it->second,
                           &entry.fn_ref, callback_result_place(entry.fn_ref)});
    }
    std::vector<Ref> keep;
    for (const auto& k : recipe.keep) keep.push_back(interned_text(k));
    for (const auto* list : {&defaults, &type_defaults}) {
        for (const auto& f : *list) {
            if (!f.key || (!f.value->is_structured() && !f.shared)) return nullptr;
        }
    }
    for (const auto& col : columns) {
        if (!col.key) return nullptr;
    }
    for (const auto& k : keep) {
        if (!k) return nullptr;
    }

    auto fill = [](WorkDoc& doc, const std::vector<Fill>& list) {
        for (const auto& f : list) {
            PyObject* cur = doc.get(f.key.get());
            if (cur && cur != Py_None) continue;
            Ref value = f.shared ? Ref::borrow(f.shared.get())
                                 : Ref::steal(convert::json_to_py(*f.value));
            if (!value) return false;
            if (!doc.set(f.key.get(), std::move(value))) return false;
        }
        return true;
    };
    convert::JsonCopy json_copy;
    WorkDoc doc(json_copy);
    const bool snapped = snap.ends.size() == docs.size();
    for (std::size_t k = 0; k < docs.size(); ++k) {
        Ref& item = docs[k];
        if (snapped) {
            doc.load(snap, k, item.get());
        } else if (!doc.load(item.get())) {
            return nullptr;
        }
        if (!fill(doc, defaults)) return nullptr;
        for (const auto& col : columns) {
            if (!col.callback) return raise(computes::defaults::unregistered_sync_message(*col.fn_ref));
            Ref callback = Ref::borrow(col.callback);
            // A container of the host's that no longer converts fails as conversion fails.
            PyObject* arg = doc.argument();
            if (!arg) return nullptr;
            Ref ret = Ref::steal(PyObject_CallOneArg(callback.get(), arg));
            if (!ret) return raise_callback_failure();
            doc.took_back();
            Ref value = Ref::steal(json_copy(ret.get(), col.place));
            if (!value) return raise_callback_failure();
            if (!doc.set(col.key.get(), std::move(value))) return nullptr;
        }
        if (!fill(doc, type_defaults)) return nullptr;
        item = Ref::steal(doc.cut(keep));
        if (!item) return nullptr;
    }
    Ref items = Ref::steal(items_result(docs));
    Ref refs = Ref::steal(PyList_New(0));
    if (!items || !refs) return nullptr;
    for (const auto& r : pr.fn_refs) {
        Ref t = interned_text(r);
        if (!t || PyList_Append(refs.get(), t.get()) < 0) return nullptr;
    }
    Ref out = Ref::steal(PyDict_New());
    if (!out || PyDict_SetItemString(out.get(), "fnRefs", refs.get()) < 0 ||
        PyDict_SetItemString(out.get(), "items", items.get()) < 0) {
        return nullptr;
    }
    return out.release();
}

PyObject* prepare_query(Call& c) {
    std::optional<permission::Context> ctx;
    Json items;
    Json postprocess;
    if (!c.ctx(2, ctx)) return nullptr;
#ifndef Py_GIL_DISABLED
    // The host's usual batch (a list of plain documents, a query without relations) takes the
    // recipe; anything else the general way.
    std::vector<Ref> docs;
    bool is_list = false;
    Snapshot snap;
    if (!read_items(c, 1, docs, is_list, snap)) return nullptr;
    if (is_list && all_dicts(docs)) {
        if (!c.value(0, postprocess)) return nullptr;
        if (auto pr = command::finalize::prepare_recipe(postprocess, c.core(), ctx)) {
            return run_prepare(c, *pr, docs, snap);
        }
        if (!items_arg(c, 1, items)) return nullptr;
    } else {
        if (!items_arg(c, 1, items) || !c.value(0, postprocess)) return nullptr;
    }
#else
    if (!items_arg(c, 1, items) || !c.value(0, postprocess)) return nullptr;
#endif
    auto fn_refs = command::finalize::prepare_query(postprocess, items, c.core(), &c.fns(), ctx);
    if (!fn_refs) return raise(fn_refs.error());
    return json(Json{{"fnRefs", std::move(*fn_refs)}, {"items", std::move(items)}});
}

// What strip_query reads of `postprocess` without a caller: its `inject` alone. A dict that
// converts as it is raises no conversion error, so the rest of it (the planned query, most of
// the value) is not converted; any other value is converted whole, with its errors.
bool strip_postprocess(Call& c, Json& out) {
#ifndef Py_GIL_DISABLED
    PyObject* pp = c.arg(0);
    if (!c.present(2) && PyDict_CheckExact(pp) && converts_as_is(pp, 0)) {
        out = Json::object();
        // Every key is an exact str: the lookup runs no host code.
        PyObject* inject = PyDict_GetItemString(pp, "inject");
        return !inject || convert::py_to_json(inject, out["inject"], c.name(0));
    }
#endif
    return c.value(0, out);
}

PyObject* strip_query(Call& c) {
    Json postprocess;
    Json items;
    std::optional<permission::Context> ctx;
    if (!strip_postprocess(c, postprocess)) return nullptr;
#ifndef Py_GIL_DISABLED
    std::vector<Ref> docs;
    bool is_list = false;
    if (!copy_items(c, 1, docs, is_list)) return nullptr;
    if (is_list) {
        if (!c.ctx(2, ctx)) return nullptr;
        if (auto drop = command::finalize::strip_recipe(postprocess, c.core(), ctx)) {
            std::vector<Ref> keys;
            for (const auto& k : *drop) {
                keys.push_back(interned_text(k));
                if (!keys.back()) return nullptr;
            }
            for (const Ref& doc : docs) {
                if (!PyDict_CheckExact(doc.get())) continue;
                for (const Ref& k : keys) {
                    if (PyDict_Pop(doc.get(), k.get(), nullptr) < 0) return nullptr;
                }
            }
            Ref list = Ref::steal(items_result(docs));
            if (!list) return nullptr;
            Ref out = Ref::steal(PyDict_New());
            if (!out || PyDict_SetItemString(out.get(), "items", list.get()) < 0) return nullptr;
            return out.release();
        }
        if (!items_arg(c, 1, items)) return nullptr;
    } else {
        if (!items_arg(c, 1, items) || !c.ctx(2, ctx)) return nullptr;
    }
#else
    if (!items_arg(c, 1, items) || !c.ctx(2, ctx)) return nullptr;
#endif
    auto done = command::finalize::strip_query(postprocess, items, c.core(), ctx);
    if (!done) return raise(done.error());
    return json(Json{{"items", std::move(items)}});
}

const MethodGroup kComputeMethods{{
    {"process_node($self, gql, doc, ctx=None)", Borrow::Shared, process_node,
     "逐条后处理文档（默认值 → 同步 fn → 递归下钻 → 权限裁剪），返回 `{doc}`"},
    {"async_fn_refs($self, model, ctx=None)", Borrow::Shared, async_fn_refs,
     "需由 Host 异步执行的计算列 `fn_ref` 列表（已按 `comp.read` 权限过滤）"},
    {"inject_depends($self, gql)", Borrow::Shared, inject_depends,
     "收集关系依赖并注入 AST，返回 `{relDeps, ast, injectInfo}`"},
    {"strip_dep_injected($self, inject_info, items)", Borrow::Shared, strip_dep_injected,
     "剥离 asyncFn 依赖注入的字段，返回 `{items}`"},
    {"prepare_query($self, postprocess, items, ctx=None)", Borrow::Shared, prepare_query,
     "finalize 第一阶段：逐条 `process_node`，返回 `{items, fnRefs}`"},
    {"strip_query($self, postprocess, items, ctx=None)", Borrow::Shared, strip_query,
     "finalize 第三阶段：剥离 asyncFn 依赖注入的字段，返回 `{items}`"},
}};

}  // namespace

}  // namespace quillet::py

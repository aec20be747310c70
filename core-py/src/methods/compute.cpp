// Method group "computed fields": per-document processing, the asynchronous columns the host
// runs, dependency injection, and the finalize stages of the host's read loop.
#include <algorithm>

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
    auto done = computes::run::sync::process_node(doc, q.ast.fields, q.ast.relations, *q.schema,
                                                  ctx, c.core(), &c.fns());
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
    for (auto& entry : computes::run::async_::select_async_fns(c.core(), **schema, ctx)) {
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
    Ref copied = Ref::steal(convert::json_copy(arg));
    if (!copied) return false;
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(copied.get()); ++k) {
        docs.push_back(Ref::borrow(PyList_GET_ITEM(copied.get(), k)));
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
Ref text(const std::string& s) {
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

// One document while its steps run: entries in the document's order, values private to the call.
class WorkDoc {
public:
    // `doc`: a dict as json_copy made it (nothing shared). The entries of the previous document
    // are dropped.
    void load(PyObject* doc) {
        entries_.clear();
        entries_.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(doc)) + 8);
        Py_ssize_t pos = 0;
        PyObject* k = nullptr;
        PyObject* v = nullptr;
        while (PyDict_Next(doc, &pos, &k, &v)) entries_.push_back({Ref::borrow(k), Ref::borrow(v)});
    }

    // The value under `key`, or nullptr.
    PyObject* get(PyObject* key) const {
        auto it = find(key);
        return it != entries_.end() ? it->value.get() : nullptr;
    }

    // A new key goes to the end, as on a JSON object; a present one keeps its place.
    void set(PyObject* key, Ref value) {
        auto it = find(key);
        if (it != entries_.end()) {
            it->value = std::move(value);
        } else {
            entries_.push_back({Ref::borrow(key), std::move(value)});
        }
    }

    // What a callback receives: a dict of its own, in the document's order, containers copied,
    // so nothing it does reaches the document or the next callback.
    PyObject* fresh(convert::JsonCopy& json_copy) const {
        Ref out = Ref::steal(_PyDict_NewPresized(static_cast<Py_ssize_t>(entries_.size())));
        if (!out) return nullptr;
        for (const auto& e : entries_) {
            PyObject* v = e.value.get();
            Ref copy = PyDict_CheckExact(v) || PyList_CheckExact(v) ? Ref::steal(json_copy(v))
                                                                    : Ref::borrow(v);
            if (!copy || PyDict_SetItem(out.get(), e.key.get(), copy.get()) < 0) return nullptr;
        }
        return out.release();
    }

    // The entries whose keys are in `keep` (sorted), in the document's order, as a new dict.
    PyObject* cut(const std::vector<Ref>& keep) const {
        Ref out = Ref::steal(PyDict_New());
        if (!out) return nullptr;
        auto less = [](const Ref& k, PyObject* key) { return convert::text_less(k.get(), key); };
        for (const auto& e : entries_) {
            auto it = std::lower_bound(keep.begin(), keep.end(), e.key.get(), less);
            if (it == keep.end() || !same(it->get(), e.key.get())) continue;
            if (PyDict_SetItem(out.get(), e.key.get(), e.value.get()) < 0) return nullptr;
        }
        return out.release();
    }

private:
    struct Entry {
        Ref key;
        Ref value;
    };
    // Equal texts; a str caches its hash, so most unequal keys part on it.
    static bool same(PyObject* a, PyObject* b) {
        return a == b || (PyObject_Hash(a) == PyObject_Hash(b) && PyUnicode_Compare(a, b) == 0);
    }
    // The keys of a batch are mostly the very objects looked for: those are found by identity
    // first, any other by text.
    template <class Entries>
    static auto find_in(Entries& entries, PyObject* key) {
        for (auto it = entries.begin(); it != entries.end(); ++it) {
            if (it->key.get() == key) return it;
        }
        for (auto it = entries.begin(); it != entries.end(); ++it) {
            if (same(it->key.get(), key)) return it;
        }
        return entries.end();
    }
    std::vector<Entry>::const_iterator find(PyObject* key) const { return find_in(entries_, key); }
    std::vector<Entry>::iterator find(PyObject* key) { return find_in(entries_, key); }
    std::vector<Entry> entries_;
};

// The steps of a recipe over private document copies: what the JSON way does (each callback gets
// a fresh document in the document's order), without turning every document into JSON and back.
PyObject* run_prepare(Call& c, const command::finalize::PrepareRecipe& pr, std::vector<Ref>& docs) {
    const auto& recipe = pr.recipe;
    struct Fill {
        Ref key;
        const Json* value;
        Ref shared;  // a scalar default, made once: immutable values may be shared
    };
    std::vector<Fill> defaults, type_defaults;
    auto fill_of = [](const std::string& k, const Json& v) {
        Fill f{text(k), &v, {}};
        if (!v.is_structured()) f.shared = Ref::steal(convert::json_to_py(v));
        return f;
    };
    for (const auto& [k, v] : recipe.defaults) defaults.push_back(fill_of(k, v));
    for (const auto& [k, v] : recipe.sync_type_defaults) type_defaults.push_back(fill_of(k, v));
    struct Column {
        Ref key;
        PyObject* callback;  // borrowed from the table, which cannot change during the call
        const std::string* fn_ref;
    };
    std::vector<Column> columns;
    const CallbackMap& table = *c.self()->callbacks;
    for (const auto& entry : recipe.sync) {
        auto it = table.find(entry.fn_ref);
        columns.push_back({text(entry.name), it == table.end() ? nullptr : it->second, &entry.fn_ref});
    }
    std::vector<Ref> keep;
    for (const auto& k : recipe.keep) keep.push_back(text(k));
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
            doc.set(f.key.get(), std::move(value));
        }
        return true;
    };
    convert::JsonCopy json_copy;
    WorkDoc doc;
    for (Ref& item : docs) {
        doc.load(item.get());
        if (!fill(doc, defaults)) return nullptr;
        for (const auto& col : columns) {
            if (!col.callback) return raise(computes::defaults::unregistered_sync_message(*col.fn_ref));
            Ref callback = Ref::borrow(col.callback);
            Ref arg = Ref::steal(doc.fresh(json_copy));
            if (!arg) return raise_callback_failure();
            Ref ret = Ref::steal(PyObject_CallOneArg(callback.get(), arg.get()));
            if (!ret) return raise_callback_failure();
            Ref value = Ref::steal(json_copy(ret.get()));
            if (!value) return raise_callback_failure();
            doc.set(col.key.get(), std::move(value));
        }
        if (!fill(doc, type_defaults)) return nullptr;
        item = Ref::steal(doc.cut(keep));
        if (!item) return nullptr;
    }
    Ref items = Ref::steal(items_result(docs));
    Ref refs = Ref::steal(PyList_New(0));
    if (!items || !refs) return nullptr;
    for (const auto& r : pr.fn_refs) {
        Ref t = text(r);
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
    if (!copy_items(c, 1, docs, is_list)) return nullptr;
    if (is_list && all_dicts(docs)) {
        if (!c.value(0, postprocess)) return nullptr;
        if (auto pr = command::finalize::prepare_recipe(postprocess, c.core(), ctx)) {
            return run_prepare(c, *pr, docs);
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

PyObject* strip_query(Call& c) {
    Json postprocess;
    Json items;
    std::optional<permission::Context> ctx;
    if (!c.value(0, postprocess)) return nullptr;
#ifndef Py_GIL_DISABLED
    std::vector<Ref> docs;
    bool is_list = false;
    if (!copy_items(c, 1, docs, is_list)) return nullptr;
    if (is_list) {
        if (!c.ctx(2, ctx)) return nullptr;
        if (auto drop = command::finalize::strip_recipe(postprocess, c.core(), ctx)) {
            std::vector<Ref> keys;
            for (const auto& k : *drop) {
                keys.push_back(text(k));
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

const MethodGroup kGroup{{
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

// Method group "SQL": translation of command documents into statements, the folding of result
// rows back into documents, and the schema tools.
#include <array>
#include <cstring>
#include <optional>

#include "convert.hpp"
#include "frame.hpp"
#include "pyref.hpp"
#include "registry_object.hpp"
#include "schema/registry.hpp"
#include "dialect/catalogue.hpp"
#include "dialect/overlay.hpp"
#include "dialect/raw.hpp"
#include "dialect/row.hpp"
#include "dialect/translate.hpp"

namespace quillet::py {

namespace {

// A translation's Python value, built from its parts: what json(Translation::to_value()) gives,
// keys in the same order. The row shape of a join has dozens of columns, and building
// them as JSON values first and converting those cost more than the translation itself.
class TranslationToPy {
public:
    // `keys`: the Registry object's tuple of key texts (make_translation_keys), borrowed;
    // `kept`: its table of column templates by flags.
    TranslationToPy(PyObject* keys, ColumnTemplates& kept)
        : keys_(&PyTuple_GET_ITEM(keys, 0)), kept_(kept) {}

    PyObject* build(dialect::translate::Translation&& t) {
        Ref stmts = Ref::steal(list_of(t.stmts, [&](auto& s) { return stmt(std::move(s)); }));
        Ref unsupported = Ref::steal(take_all(t.unsupported));
        return dict({{kBackend, Ref::steal(text(t.backend))},
                     {kStmts, std::move(stmts)},
                     {kWarnings, Ref::steal(texts(t.warnings))},
                     {kUnsupported, std::move(unsupported)}});
    }

    static PyObject* make_keys() {
        Ref keys = Ref::steal(PyTuple_New(kKeyCount));
        if (!keys) return nullptr;
        for (std::size_t i = 0; i < kKeyCount; ++i) {
            PyObject* key = PyUnicode_FromString(kKeyNames[i]);
            if (!key) return nullptr;
            PyTuple_SET_ITEM(keys.get(), static_cast<Py_ssize_t>(i), key);
        }
        return keys.release();
    }

private:
    enum Key : std::size_t {
        kAlias, kAlways, kBool, kIsArray, kJson, kOne, kOnes, kPath, kPresentList, kSubShape,
        kSum, kColumns, kPresent, kMinRows, kMaxRows, kCheckMessage, kIsWrite, kParams,
        kReturning, kRowShape, kText,
        kBackend, kStmts, kUnsupported, kWarnings, kKeyCount
    };
    static constexpr std::array<const char*, kKeyCount> kKeyNames{
        "alias", "always", "bool", "isArray", "json", "one", "ones", "path", "presentList",
        "subShape", "sum", "columns", "present", "minRows", "maxRows", "checkMessage", "isWrite",
        "params", "returning",
        "rowShape", "text",
        "backend", "stmts", "unsupported", "warnings"};

    // Core texts are UTF-8; a cut inside a character must not fail the whole result. The short
    // ASCII ones (aliases, path steps, column names: most of a row shape) are copied straight
    // into their str, without the decoder's setup.
    static PyObject* text(const std::string& s) {
        const std::size_t n = s.size();
        if (n <= kShortText) {
            unsigned char high = 0;
            for (const char c : s) high |= static_cast<unsigned char>(c);
            if (!(high & 0x80)) {
                PyObject* out = PyUnicode_New(static_cast<Py_ssize_t>(n), 127);
                if (out && n) std::memcpy(PyUnicode_1BYTE_DATA(out), s.data(), n);
                return out;
            }
        }
        return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(n), "replace");
    }
    static constexpr std::size_t kShortText = 64;

    // A list of `make(item)` for each item; a null one fails the whole list (its exception is
    // set).
    template <class Items, class Make>
    static PyObject* list_of(Items& items, Make make) {
        Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
        if (!list) return nullptr;
        for (std::size_t i = 0; i < items.size(); ++i) {
            PyObject* o = make(items[i]);
            if (!o) return nullptr;
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), o);
        }
        return list.release();
    }

    static PyObject* texts(const std::vector<std::string>& items) {
        return list_of(items, [](const std::string& s) { return text(s); });
    }

    // JSON values, consumed. Parameters are mostly scalars, which need none of the converter's
    // text caches (setting them up and clearing them cost more than a statement's values): the
    // converter is made for the first container only. Texts (ids, mostly) are made as the row
    // shape's are.
    PyObject* take_all(std::vector<Json>& values) {
        return list_of(values, [&](Json& v) {
            if (v.is_string()) return text(v.get_ref<const std::string&>());
            if (!v.is_structured()) return convert::json_to_py(v);
            if (!to_py_) to_py_.emplace();
            return to_py_->take(std::move(v));
        });
    }

    static PyObject* flag(bool b) { return Py_NewRef(b ? Py_True : Py_False); }

    // Entries in the order given; a null value fails the whole dict (its exception is set).
    PyObject* dict(std::initializer_list<std::pair<Key, Ref>> entries) {
        Ref out = Ref::steal(_PyDict_NewPresized(static_cast<Py_ssize_t>(entries.size())));
        if (!out) return nullptr;
        for (const auto& [key, value] : entries) {
            if (!value || PyDict_SetItem(out.get(), keys_[key], value.get()) < 0) {
                return nullptr;
            }
        }
        return out.release();
    }

    // Replaces one entry of a column; a null value fails (its exception is set).
    bool set(PyObject* column, Key key, Ref value) {
        return value && PyDict_SetItem(column, keys_[key], value.get()) == 0;
    }

    // The template of a column with these flags: its keys in their order, its flags, and None for
    // the entries every column sets; `presentList` only where it is true. Never handed out: each
    // column is a copy. Copying a dict clones its key table in one block, where filling a new one
    // costs a lookup and an insertion per key, and a join's row shape has dozens of columns. Kept
    // in the Registry object's table for the next column with the same flags; without the GIL,
    // where another thread may be filling the table, each call makes its own. New reference.
    PyObject* flags_template(const dialect::RowCol& c) {
        const std::size_t flags = std::size_t{c.is_array} | std::size_t{c.one} << 1 |
                                  std::size_t{c.always} << 2 | std::size_t{c.is_bool} << 3 |
                                  std::size_t{c.is_json} << 4 | std::size_t{c.is_present} << 5;
        static_assert(std::tuple_size_v<ColumnTemplates> == 64, "one per set of six flags");
#ifndef Py_GIL_DISABLED
        if (PyObject* kept = kept_[flags]) return Py_NewRef(kept);
#endif
        const auto value = [](bool b) { return b ? Py_True : Py_False; };
        const std::array<std::pair<Key, PyObject*>, 9> entries{{{kAlias, Py_None},
                                                                {kPath, Py_None},
                                                                {kIsArray, value(c.is_array)},
                                                                {kOne, value(c.one)},
                                                                {kOnes, Py_None},
                                                                {kSubShape, Py_None},
                                                                {kAlways, value(c.always)},
                                                                {kBool, value(c.is_bool)},
                                                                {kJson, value(c.is_json)}}};
        Ref out = Ref::steal(PyDict_New());
        if (!out) return nullptr;
        for (const auto& [key, v] : entries) {
            if (PyDict_SetItem(out.get(), keys_[key], v) < 0) return nullptr;
        }
        if (c.is_present && PyDict_SetItem(out.get(), keys_[kPresentList], Py_True) < 0) {
            return nullptr;
        }
#ifndef Py_GIL_DISABLED
        kept_[flags] = Py_NewRef(out.get());
#endif
        return out.release();
    }

    // A str of `s`: `known` itself when it holds the same ASCII text (a root column's alias is
    // its path's one step).
    static PyObject* text_like(const std::string& s, PyObject* known) {
        if (known && PyUnicode_IS_ASCII(known) &&
            static_cast<std::size_t>(PyUnicode_GET_LENGTH(known)) == s.size() &&
            std::memcmp(PyUnicode_1BYTE_DATA(known), s.data(), s.size()) == 0) {
            return Py_NewRef(known);
        }
        return text(s);
    }

    PyObject* column(const dialect::RowCol& c) {
        Ref like = Ref::steal(flags_template(c));
        if (!like) return nullptr;
        Ref out = Ref::steal(PyDict_Copy(like.get()));
        if (!out) return nullptr;
        PyObject* d = out.get();
        Ref steps = Ref::steal(texts(c.path));
        if (!steps) return nullptr;
        const Py_ssize_t n = PyList_GET_SIZE(steps.get());
        PyObject* last_step = n ? PyList_GET_ITEM(steps.get(), n - 1) : nullptr;
        Ref alias = Ref::steal(text_like(c.alias, last_step));
        Ref ones = Ref::steal(list_of(c.ones, [](bool b) { return flag(b); }));
        if (!set(d, kAlias, std::move(alias)) || !set(d, kPath, std::move(steps)) ||
            !set(d, kOnes, std::move(ones))) {
            return nullptr;
        }
        if (c.sub_shape && !set(d, kSubShape, Ref::steal(shape(*c.sub_shape)))) return nullptr;
        // Written only when set, as RowCol::to_value writes it.
        if (c.is_sum && !set(d, kSum, Ref::steal(flag(true)))) return nullptr;
        return out.release();
    }

    PyObject* shape(const dialect::RowShape& s) {
        Ref cols = Ref::steal(
            list_of(s.columns, [&](const dialect::RowCol& c) { return column(c); }));
        Ref out = Ref::steal(dict({{kColumns, std::move(cols)},
                                   {kPresent, Ref::steal(text(s.present.value_or("")))}}));
        if (!out) return nullptr;
        // The row bounds, as RowShape::to_value writes them: only when set.
        auto bound = [&](Key key, std::size_t n) {
            Ref value = Ref::steal(PyLong_FromSize_t(n));
            return value && PyDict_SetItem(out.get(), keys_[key], value.get()) == 0;
        };
        if (s.min_rows > 0 && !bound(kMinRows, s.min_rows)) return nullptr;
        if (s.max_rows && !bound(kMaxRows, *s.max_rows)) return nullptr;
        if (s.check_message) {
            Ref message = Ref::steal(text(*s.check_message));
            if (!message ||
                PyDict_SetItem(out.get(), keys_[kCheckMessage], message.get()) < 0)
                return nullptr;
        }
        return out.release();
    }

    PyObject* stmt(dialect::SqlStmt&& s) {
        Ref params = Ref::steal(take_all(s.params));
        Ref shape_value = Ref::steal(s.row_shape ? shape(*s.row_shape) : Py_NewRef(Py_None));
        return dict({{kText, Ref::steal(text(s.text))},
                     {kParams, std::move(params)},
                     {kIsWrite, Ref::steal(flag(s.is_write))},
                     {kRowShape, std::move(shape_value)},
                     {kReturning, Ref::steal(texts(s.returning))}});
    }

    PyObject* const* keys_;
    ColumnTemplates& kept_;
    std::optional<convert::ToPy> to_py_;
};

// The backend name is checked before the command is converted, so a bad name is reported as such
// whatever the command holds.
PyObject* dialect_translate(Call& call) {
    std::string backend_name;
    if (!call.text(0, backend_name)) return nullptr;
    auto backend = dialect::Backend::parse(backend_name);
    if (!backend) return raise(backend.error());
    Json cmd;
    if (!call.value(1, cmd)) return nullptr;
    auto parts = dialect::translate::translate_parts(*backend, cmd, call.core());
    if (!parts) return raise(parts.error());
    TranslationToPy builder(call.self()->translation_keys, call.self()->column_templates);
    return builder.build(std::move(*parts));
}

// Rows of one statement folded into documents by the statement's row shape; rows that are not a
// list fold into nothing.
PyObject* restore_rows(Call& call) {
    Json shape;
    Json rows;
    if (!call.value(0, shape) || !call.value(1, rows)) return nullptr;
    return result(dialect::row::restore_rows_json(shape, rows));
}

// Named parameters compiled into placeholders, or positional ones passed through; the write flag
// given, or inferred from the first word.
PyObject* raw_stmt_compile(Call& call) {
    std::string backend_name;
    std::string sql;
    if (!call.text(0, backend_name) || !call.text(1, sql)) return nullptr;
    std::optional<bool> is_write;
    if (!call.maybe_flag(3, is_write)) return nullptr;
    auto backend = dialect::Backend::parse(backend_name);
    if (!backend) return raise(backend.error());
    Json params;
    if (!call.value(2, params)) return nullptr;
    auto stmt = dialect::raw::compile_raw_stmt(*backend, sql, params, is_write);
    if (!stmt) return raise(stmt.error());
    return json(stmt->to_value());
}

// The backend is only validated: catalogue rows already carry what the derivation needs.
PyObject* schema_from_rows(Call& call) {
    std::string backend_name;
    if (!call.text(1, backend_name)) return nullptr;
    auto backend = dialect::Backend::parse(backend_name);
    if (!backend) return raise(backend.error());
    Json rows;
    if (!call.value(0, rows)) return nullptr;
    return json(dialect::catalogue::schema_def_from_rows(rows));
}

PyObject* merge_schema(Call& call) {
    Json base;
    Json overlay;
    if (!call.value(0, base) || !call.value(1, overlay)) return nullptr;
    return json(dialect::overlay::merge_schema(base, overlay));
}

const MethodGroup kDialectMethods{
    {"dialect_translate($self, backend, cmd)", Borrow::Shared, dialect_translate,
     "将命令文档翻译为目标 SQL 后端的语句，返回 `{backend, stmts, warnings, unsupported}`"},
    {"restore_rows($self, shape, rows)", Borrow::Shared, restore_rows,
     "按语句的 `rowShape` 把扁平结果行还原为嵌套文档（按 `_id` 分组，关系重组为数组 / 单对象）"},
    {"schema_from_rows($self, rows, backend)", Borrow::Shared, schema_from_rows,
     "由数据库目录行（tables / columns / fks）推导 schema 定义列表，按表名排序"},
    {"merge_schema($self, base, overlay)", Borrow::Shared, merge_schema,
     "将覆盖定义按 name 合并到基础定义上（fields / relations 逐项替换，权限等成员整体替换）"},
    {"raw_stmt_compile($self, backend, text, params=None, is_write=None)", Borrow::Shared,
     raw_stmt_compile, "原生 SQL 语句编译：位置档透传 / 命名档 `:name` 编译 + 读写推断（C3）"},
    // SQL METHODS
};

}  // namespace

PyObject* make_translation_keys() { return TranslationToPy::make_keys(); }

}  // namespace quillet::py

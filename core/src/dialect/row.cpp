#include "dialect/row.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <unordered_map>
#include <utility>

#include "dialect/backend.hpp"

namespace quillet::dialect::row {

namespace {

using Rows = std::vector<const Json*>;
using Columns = std::vector<const RowCol*>;

// A column path is one nesting level per segment in the restored document, and the documents go
// back to the host through recursive conversions.
std::string path_too_deep(std::string_view alias) {
    return "rowShape 列 " + std::string(alias) + " 的 path 超过 " + std::to_string(kMaxDepth) +
           " 层：拒绝处理过深的行结构";
}

// A write whose statement returns fewer rows than its shape asks for did not take place: an
// upsert that met the row of its key beside its other conditions, or another unique key's row,
// wrote nothing, where MongoDB refuses the new document as a duplicate key.
std::string too_few_rows(std::size_t wanted, std::size_t given) {
    return "写入未生效：语句应返回至少 " + std::to_string(wanted) + " 行，实际 " +
           std::to_string(given) + " 行（唯一键冲突，MongoDB 报告 duplicate key）";
}

// A check before a write found the rows that would stop it: the upsert's new row would meet a
// unique key's row that its filter does not name, which MongoDB refuses as a duplicate key.
std::string too_many_rows(std::size_t allowed) {
    return "写入被拒绝：写入前的检查应返回至多 " + std::to_string(allowed) +
           " 行（唯一键冲突，MongoDB 报告 duplicate key）";
}

const Json* cell(const Json* row, const std::string& alias) {
    if (!row->is_object()) return nullptr;
    auto it = row->find(alias);
    return it == row->end() ? nullptr : &*it;
}

// JSON text of a JSON column, parsed; text that does not parse stays the string. Nesting beyond
// kMaxDepth counts as not parsing: such a value could not travel back to the host.
Json decode_json(Json value) {
    if (!value.is_string()) return value;
    bool too_deep = false;
    Json::parser_callback_t guard = [&too_deep](int depth, Json::parse_event_t, Json&) {
        if (depth > static_cast<int>(kMaxDepth)) too_deep = true;
        return !too_deep;
    };
    Json parsed = Json::parse(value.get_ref<const std::string&>(), guard, false);
    if (too_deep || parsed.is_discarded()) return value;
    return parsed;
}

// 1 and 0, as numbers or decimal text, become booleans; every other value stays as it is.
void decode_bool(Json& value) {
    double n = 0;
    if (value.is_number()) {
        n = value.get<double>();
    } else if (value.is_string()) {
        std::string_view s = value.get_ref<const std::string&>();
        // One optional sign, "+" included, as decimal text is commonly read.
        const bool plus = !s.empty() && s.front() == '+';
        if (plus) s.remove_prefix(1);
        if (s.empty() || (plus && s.front() == '-')) return;
        auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
        if (ec != std::errc() || end != s.data() + s.size()) return;
    } else {
        return;
    }
    if (n == 1)
        value = true;
    else if (n == 0)
        value = false;
}

// MongoDB holds no integer past the 64-bit range: its sum is a double there. Below -2**63 the
// host's conversion already gives one.
void decode_sum(Json& value) {
    if (value.is_number_unsigned() &&
        value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
        value = static_cast<double>(value.get<std::uint64_t>());
    }
}

bool names_key(std::optional<std::string_view> present, std::string_view key) {
    if (!present) return false;
    std::string needle;
    needle.reserve(key.size() + 2);
    needle.append(",").append(key).append(",");
    return present->find(needle) != std::string_view::npos;
}

bool is_leaf(const RowCol& col, std::size_t depth) {
    if (col.is_present) return false;
    return col.path.size() == depth + 1 || (col.path.size() > depth + 1 && !col.is_array);
}

bool in_relation(const RowCol& col, std::size_t depth) {
    return col.is_array && col.path.size() > depth + 1;
}

// Child documents are told apart by the compact text of their id value; one that has none stands
// alone under a key no JSON text can take.
std::string lone_key(std::size_t seen) { return std::string(1, '\0') + std::to_string(seen); }

// The object levels a JSON-path column names for a missing leaf ("~2": the column and the level
// below it hold objects; SQL NULL: not even the column holds one); nothing for a value.
std::optional<std::size_t> missing_levels(const RowCol& col, std::size_t depth, const Json& v) {
    if (!col.is_json || col.is_array || col.path.size() <= depth + 1) return std::nullopt;
    if (v.is_null()) return 0;
    if (!v.is_string()) return std::nullopt;
    std::string_view s = v.get_ref<const std::string&>();
    if (!s.starts_with(kJsonMissingMark)) return std::nullopt;
    s.remove_prefix(kJsonMissingMark.size());
    std::size_t n = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec != std::errc() || end != s.data() + s.size() || n == 0) return std::nullopt;
    return std::min(n, col.path.size() - depth - 1);
}

// Objects along `path`, made where missing; a non-object on the way stops the walk.
void ensure_objects(Json& target, std::span<const std::string> path) {
    Json* at = &target;
    for (const std::string& key : path) {
        if (!at->is_object()) return;
        auto it = at->find(key);
        if (it == at->end()) it = at->emplace(key, Json::object()).first;
        at = &*it;
    }
}

}  // namespace

void merge_path(Json& target, std::span<const std::string> path, Json value,
                std::optional<std::string_view> present, bool always, bool is_bool) {
    if (is_bool) decode_bool(value);
    if (path.empty() || !target.is_object()) return;
    Json* at = &target;
    for (std::size_t i = 0; i + 1 < path.size(); ++i) {
        auto it = at->find(path[i]);
        if (it == at->end()) it = at->emplace(path[i], Json::object()).first;
        // A scalar already sitting on the way is not replaced by an object.
        if (!it->is_object()) return;
        at = &*it;
    }
    const std::string& key = path.back();
    if (value.is_null() && !always && !names_key(present, key)) return;
    (*at)[key] = std::move(value);
}

Json relation_value(const Columns& columns, const Rows& rows, std::size_t depth,
                    std::string_view key) {
    Columns rel;
    for (const RowCol* col : columns) {
        if (in_relation(*col, depth) && col->path[depth] == key) rel.push_back(col);
    }
    const RowCol& first = *rel.front();
    const bool single = first.ones.size() > depth ? first.ones[depth] : first.one;
    const RowCol* id_col = nullptr;
    const RowCol* present_col = nullptr;
    for (const RowCol* col : rel) {
        if (col->path.size() != depth + 2) continue;
        if (col->is_present) {
            if (!present_col) present_col = col;
        } else if (!id_col && col->path[depth + 1] == "_id") {
            id_col = col;
        }
    }
    // The related document's own present list, read from its first row as the root's is; a
    // shape without one leaves every null field of the related document out.
    auto child_present = [&](const Rows& child) -> std::optional<std::string_view> {
        const Json* p = present_col ? cell(child.front(), present_col->alias) : nullptr;
        if (!p || !p->is_string()) return std::nullopt;
        return p->get_ref<const std::string&>();
    };

    std::vector<Rows> children;
    std::unordered_map<std::string, std::size_t> index;
    for (const Json* row : rows) {
        if (!row->is_object()) continue;
        bool found = false;
        for (const RowCol* col : rel) {
            const Json* v = cell(row, col->alias);
            if (v && !v->is_null()) {
                found = true;
                break;
            }
        }
        // Every relation column null: the outer join met no related row.
        if (!found) continue;
        const Json* id = id_col ? cell(row, id_col->alias) : nullptr;
        std::string child = id && !id->is_null() ? compact(*id) : lone_key(index.size());
        auto [it, inserted] = index.try_emplace(std::move(child), children.size());
        if (inserted) children.emplace_back();
        children[it->second].push_back(row);
    }

    if (single) {
        if (children.empty()) return nullptr;
        return build_object(rel, children.front(), depth + 1, child_present(children.front()));
    }
    Json out = Json::array();
    for (const Rows& child : children) {
        out.push_back(build_object(rel, child, depth + 1, child_present(child)));
    }
    return out;
}

Json build_object(const Columns& columns, const Rows& rows, std::size_t depth,
                  std::optional<std::string_view> present) {
    Json doc = Json::object();
    if (rows.empty()) return doc;
    const Json* head = rows.front();
    for (const RowCol* col : columns) {
        if (!is_leaf(*col, depth)) continue;
        const Json* v = cell(head, col->alias);
        Json value = v ? *v : Json(nullptr);
        bool always = col->always;
        // The leaf sits inside a JSON column: it is missing, and only the objects on its way
        // that the document holds are made.
        if (const auto levels = missing_levels(*col, depth, value)) {
            ensure_objects(doc, std::span<const std::string>(col->path).subspan(depth, *levels));
            continue;
        }
        if (col->is_json) {
            // The JSON text "null" is a key holding null; SQL NULL is a missing key.
            const bool text = value.is_string();
            value = decode_json(std::move(value));
            always = always || (text && value.is_null());
        }
        if (col->is_sum) decode_sum(value);
        // The present list names top-level keys: a leaf deeper inside an object is not in it.
        const bool nested = col->path.size() > depth + 1;
        merge_path(doc, std::span<const std::string>(col->path).subspan(depth), std::move(value),
                   nested ? std::nullopt : present, always, col->is_bool);
    }
    std::vector<std::string_view> keys;
    for (const RowCol* col : columns) {
        if (!in_relation(*col, depth)) continue;
        std::string_view k = col->path[depth];
        if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(k);
    }
    for (std::string_view k : keys) {
        Json related = relation_value(columns, rows, depth, k);
        // An unwound lookup that joined nothing leaves no key, as `$unwind` with
        // `preserveNullAndEmptyArrays` drops the empty list.
        if (related.is_null()) continue;
        doc[std::string(k)] = std::move(related);
    }
    return doc;
}

Json restore_rows(const RowShape& shape, const Json::array_t& rows) {
    const RowCol* id_col = nullptr;
    for (const RowCol& col : shape.columns) {
        if (!col.is_array && col.path.size() == 1 && col.path[0] == "_id") {
            id_col = &col;
            break;
        }
    }
    // A row without an id value is a document of its own; its key lives apart from the id texts
    // so it can never join the document whose id happens to equal its position.
    std::vector<Rows> groups;
    std::unordered_map<std::string, std::size_t> index;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Json* row = &rows[i];
        const Json* id = id_col ? cell(row, id_col->alias) : nullptr;
        std::string key = id ? "v" + compact(*id) : "i" + std::to_string(i);
        auto [it, inserted] = index.try_emplace(std::move(key), groups.size());
        if (inserted) groups.emplace_back();
        groups[it->second].push_back(row);
    }

    Columns columns;
    columns.reserve(shape.columns.size());
    for (const RowCol& col : shape.columns) columns.push_back(&col);
    Json out = Json::array();
    auto& docs = out.get_ref<Json::array_t&>();
    docs.reserve(groups.size());
    for (const Rows& group : groups) {
        std::optional<std::string_view> present;
        if (shape.present) {
            const Json* p = cell(group.front(), *shape.present);
            if (p && p->is_string()) present = p->get_ref<const std::string&>();
        }
        docs.push_back(build_object(columns, group, 0, present));
    }
    return out;
}

Result<Json> restore_rows_json(const Json& shape, const Json& rows) {
    auto read = RowShape::from_value(shape);
    if (!read) return fail(read.error());
    for (const RowCol& col : read->columns) {
        if (col.path.size() > kMaxDepth) return fail(path_too_deep(col.alias));
    }
    const std::size_t given = rows.is_array() ? rows.size() : 0;
    if (given < read->min_rows) return fail(too_few_rows(read->min_rows, given));
    if (read->max_rows && given > *read->max_rows)
        return fail(read->check_message ? *read->check_message : too_many_rows(*read->max_rows));
    if (!rows.is_array()) return Json::array();
    return restore_rows(*read, rows.get_ref<const Json::array_t&>());
}

}  // namespace quillet::dialect::row

/*
 * Turns row shapes and their columns to and from JSON, and statements into JSON. Reading runs
 * through two functions that call each other: a shape reads its columns, and a column holding a
 * nested shape reads that one a level deeper. The first failure ends the whole read and its
 * message is passed up unchanged. Writing recurses the same way through the `to_value` methods.
 * Keys left out when unset read back as the same defaults, so the writing and reading sides have
 * to change together.
 */
#include "dialect/ir.hpp"

#include "types.hpp"

namespace quillet::dialect {

namespace {

// True only for a JSON `true`: a missing key, a null or a number such as 1 reads as false.
bool flag(const Json& obj, const char* key) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_boolean() && it->get<bool>();
}

Json strings_value(const std::vector<std::string>& items) {
    Json out = Json::array();
    for (const auto& s : items) out.push_back(s);
    return out;
}

// A shape nests through "subShape" objects; host input is depth-bounded on conversion, but a
// shape built in C++ is not, so the walk carries its own bound.
Result<RowShape> read_shape(const Json& value, std::size_t depth);

// Only the alias is required. A member of the wrong type is mostly passed over rather than
// refused, but an error inside a nested shape fails the column.
Result<RowCol> read_col(const Json& item, std::size_t depth) {
    if (!item.is_object()) return fail("列缺 alias");
    auto alias = item.find("alias");
    if (alias == item.end() || !alias->is_string()) return fail("列缺 alias");
    RowCol col;
    col.alias = alias->get<std::string>();
    if (auto p = item.find("path"); p != item.end() && p->is_array()) {
        // A segment that is not a string is dropped, so ["a", 1, "b"] becomes the path a, b.
        for (const auto& seg : *p)
            if (seg.is_string()) col.path.push_back(seg.get<std::string>());
    }
    col.is_array = flag(item, "isArray");
    col.one = flag(item, "one");
    col.always = flag(item, "always");
    col.is_bool = flag(item, "bool");
    col.is_json = flag(item, "json");
    col.is_present = flag(item, "presentList");
    col.is_sum = flag(item, "sum");
    if (auto o = item.find("ones"); o != item.end() && o->is_array()) {
        // Unlike path segments, a wrong-typed entry is kept as false: the position is the relation
        // depth, and dropping one would shift the levels after it.
        for (const auto& f : *o) col.ones.push_back(f.is_boolean() && f.get<bool>());
    } else if (col.is_array) {
        // Without a "ones" array, an array column gets one level taken from "one". An empty "ones"
        // array that is present stays empty.
        col.ones.push_back(col.one);
    }
    // Null is what `RowCol::to_value` writes for a column without a nested shape.
    if (auto s = item.find("subShape"); s != item.end() && !s->is_null()) {
        auto sub = read_shape(*s, depth + 1);
        if (!sub) return fail(sub.error());
        col.sub_shape = std::move(*sub);
    }
    return col;
}

std::optional<std::size_t> row_count(const Json& shape, const char* key) {
    auto it = shape.find(key);
    if (it == shape.end() || !it->is_number_integer()) return std::nullopt;
    // Unsigned values are taken first, since one above the signed 64-bit maximum would turn
    // negative in the signed read below and be dropped. A float such as 3.0 is no count at all.
    if (it->is_number_unsigned()) return static_cast<std::size_t>(it->get<std::uint64_t>());
    const auto n = it->get<std::int64_t>();
    if (n < 0) return std::nullopt;
    return static_cast<std::size_t>(n);
}

Result<RowShape> read_shape(const Json& value, std::size_t depth) {
    // The outermost shape has depth 0, so `kMaxDepth` nested levels are read and the next one
    // fails.
    if (depth >= kMaxDepth) return fail(types::too_deep_message());
    if (!value.is_object()) return fail("rowShape 缺少 columns");
    auto cols = value.find("columns");
    if (cols == value.end() || !cols->is_array()) return fail("rowShape 缺少 columns");
    RowShape shape;
    shape.columns.reserve(cols->size());
    for (const auto& item : *cols) {
        auto col = read_col(item, depth);
        if (!col) return fail(col.error());
        shape.columns.push_back(std::move(*col));
    }
    if (auto p = value.find("present"); p != value.end() && p->is_string()) {
        auto text = p->get<std::string>();
        // The empty text stands for "not selected" in the JSON form, so it leaves the optional
        // unset.
        if (!text.empty()) shape.present = std::move(text);
    }
    // Counts of rows: non-negative integers; anything else sets no bound.
    if (auto m = row_count(value, "minRows")) shape.min_rows = *m;
    // Zero is kept as a real bound here, distinct from an absent key; for "minRows" the two mean
    // the same.
    shape.max_rows = row_count(value, "maxRows");
    if (auto m = value.find("checkMessage"); m != value.end() && m->is_string())
        shape.check_message = m->get<std::string>();
    return shape;
}

}  // namespace

RowCol RowCol::scalar(std::string alias, std::vector<std::string> path) {
    RowCol col;
    col.alias = std::move(alias);
    col.path = std::move(path);
    return col;
}

// The column forms are built member by member: a translation of a join returns dozens of
// columns, and the initializer-list form makes a two-element array of every pair first.
Json RowCol::to_value() const {
    Json out = Json::object();
    out.emplace("alias", alias);
    out.emplace("path", strings_value(path));
    out.emplace("isArray", is_array);
    out.emplace("one", one);
    Json& ones_value = out.emplace("ones", Json::array()).first.value();
    for (bool f : ones) ones_value.push_back(f);
    out.emplace("subShape", sub_shape ? sub_shape->to_value() : Json(nullptr));
    out.emplace("always", always);
    out.emplace("bool", is_bool);
    out.emplace("json", is_json);
    if (is_present) out.emplace("presentList", true);
    if (is_sum) out.emplace("sum", true);
    return out;
}

Json RowShape::to_value() const {
    Json out = Json::object();
    Json& cols = out.emplace("columns", Json::array()).first.value();
    cols.get_ref<Json::array_t&>().reserve(columns.size());
    for (const auto& c : columns) cols.push_back(c.to_value());
    out.emplace("present", present.value_or(""));
    if (min_rows > 0) out.emplace("minRows", min_rows);
    if (max_rows) out.emplace("maxRows", *max_rows);
    if (check_message) out.emplace("checkMessage", *check_message);
    return out;
}

Result<RowShape> RowShape::from_value(const Json& value) { return read_shape(value, 0); }

// Compares nested shapes too, through the columns' own comparison. A field added to either struct
// must be added to its operator, or differing values compare equal.
bool operator==(const RowShape& a, const RowShape& b) {
    return a.columns == b.columns && a.present == b.present && a.min_rows == b.min_rows &&
           a.max_rows == b.max_rows && a.check_message == b.check_message;
}

bool operator==(const RowCol& a, const RowCol& b) {
    return a.alias == b.alias && a.path == b.path && a.is_array == b.is_array && a.one == b.one &&
           a.ones == b.ones && a.sub_shape == b.sub_shape && a.always == b.always &&
           a.is_bool == b.is_bool && a.is_json == b.is_json && a.is_present == b.is_present &&
           a.is_sum == b.is_sum;
}

// The copy is a temporary, so this call picks the rvalue overload, which empties the copy and
// leaves this statement intact.
Json SqlStmt::to_value() const& { return SqlStmt(*this).to_value(); }

Json SqlStmt::to_value() && {
    Json out = Json::object();
    out.emplace("text", std::move(text));
    Json& ps = out.emplace("params", Json::array()).first.value();
    ps.get_ref<Json::array_t&>().reserve(params.size());
    // The elements are moved out one by one, so the statement's parameters must not be read
    // afterwards; its row shape and returning list are only read.
    for (auto& p : params) ps.push_back(std::move(p));
    out.emplace("isWrite", is_write);
    out.emplace("rowShape", row_shape ? row_shape->to_value() : Json(nullptr));
    out.emplace("returning", strings_value(returning));
    return out;
}

}  // namespace quillet::dialect

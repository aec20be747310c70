#include "dialect/filter/filter.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <iterator>

#include "dialect/filter/regex.hpp"
#include "types.hpp"

namespace quillet::dialect::filter {

namespace {

// ---- messages -------------------------------------------------------------------------------

std::string not_object_message(const Json& v) {
    const char* kind = v.is_boolean()  ? "bool"
                       : v.is_number() ? "number"
                       : v.is_string() ? "string"
                                       : "array";
    return std::string("filter 必须是对象或 null，收到 ") + kind + "（拒绝静默按「无过滤」处理）";
}

std::string unknown_top_operator(std::string_view key) {
    return "不支持的过滤条件操作符: " + std::string(key) + "（SQL 侧无法安全翻译，拒绝静默丢弃）";
}

// A relation's condition may compare with the lookup's variables, which a JOIN has no value for.
std::string variable_expr_message() {
    return "SQL 后端无法翻译引用 $$ 变量的 $expr 条件（关联查询的 let 变量或系统变量在 SQL "
           "中没有对应值）：拒绝静默丢弃该条件";
}

std::string unmappable_field(std::string_view key) {
    return "SQL 后端无法翻译字段 \"" + std::string(key) +
           "\" 的过滤条件（复杂 JSON 或未声明字段）：拒绝静默丢弃后返回全表";
}

std::string unknown_field_operator(std::string_view op, std::string_view col) {
    return "不支持的过滤条件操作符: " + std::string(op) + "（字段 " + std::string(col) +
           "；SQL 侧无法安全翻译，拒绝静默丢弃）";
}

// An approximation: kept as a warning when the caller collects them, else the error.
Status warn(Warnings* warnings, std::string text) {
    if (!warnings) return fail(std::move(text));
    warnings->push_back(std::move(text));
    return {};
}

// ---- field conditions -----------------------------------------------------------------------

using JsonKind = Backend::JsonKind;

// One field as the operators see it: a plain column expression, or (path set) a path into the
// JSON document held by `col`, the whole document for an empty path. `present` is the alias
// whose present list is tested for the key (written only where a test asks for it); none without
// an alias, where IS NULL / IS NOT NULL stand in.
struct FieldSql {
    std::string_view col;
    std::string_view key;
    std::optional<std::string_view> present;
    Backend backend;
    const std::vector<std::string>* path = nullptr;
    ScalarKind kind = ScalarKind::Any;  // of a plain column
    bool floating = false;              // a plain number column of a floating-point type
    bool in_array = false;  // the path starts inside an "array" field: its elements hold it
};

std::string field_message(const FieldSql& f) {
    return "对象字段路径 \"" + std::string(f.key) +
           "\" 只能与数字、字符串、布尔值或 null 比较（数组 / 对象取值在 SQL 侧无法按 MongoDB "
           "语义翻译），拒绝静默丢弃该条件";
}

std::string embedded_document_message(const FieldSql& f) {
    return "字段 \"" + std::string(f.key) +
           "\" 的条件是嵌入文档（不含操作符的对象）：对象字段路径上的文档在 SQL 侧无法按 MongoDB "
           "的整值语义（键序敏感）比较，拒绝静默丢弃该条件";
}

// Whether a plain column can hold a value of `v`'s type: it holds scalars alone, and of its
// declared kind alone. The document database compares values of one type only (numbers of every
// width together), so a value of another type matches no row, and `$ne` / `$nin` keep every
// row; deciding that here also keeps a value the server cannot compare with the column ("text =
// smallint", a string read as bigint) out of the statement. A path types its value itself.
bool column_holds(const FieldSql& f, const Json& v) {
    if (f.path) return true;
    if (v.is_object() || v.is_array()) return false;
    switch (f.kind) {
        case ScalarKind::Any:
            return true;
        case ScalarKind::Text:
            return v.is_string();
        case ScalarKind::Number:
            return v.is_number();
        case ScalarKind::Boolean:
            return v.is_boolean();
    }
    return true;
}

// A condition that is true exactly where `c` is not: false and unknown (a NULL field) both
// count as "does not match", as a document database reads a missing or null field.
WhereClause negated(Backend backend, WhereClause c) {
    c.sql = backend.not_true(c.sql);
    return c;
}

// The expression a non-null value is compared with: the column, or the value at the path when it
// has the value's JSON type (NULL for every other type, so it matches nothing).
Result<std::string> value_expr(const FieldSql& f, const Json& v, bool text = false) {
    if (!f.path) return std::string(f.col);
    JsonKind kind;
    if (v.is_boolean())
        kind = JsonKind::Boolean;
    else if (v.is_number())
        kind = JsonKind::Number;
    else if (v.is_string())
        kind = text ? JsonKind::Text : JsonKind::String;
    else
        return fail(field_message(f));
    return f.backend.json_typed_scalar(f.col, *f.path, kind);
}

// Missing or null.
std::string null_test(const FieldSql& f) {
    if (f.path) {
        // A path through an array is missing element by element: the elements' own tests
        // decide it (value_or_element), not the path read as one.
        std::string test = f.backend.json_path_null(f.col, *f.path);
        for (std::size_t k = f.in_array ? 0 : 1; k < f.path->size(); ++k) {
            const std::vector<std::string> head(f.path->begin(), f.path->begin() + k);
            test += " AND NOT (" + f.backend.json_path_holds(f.col, head, true) + ")";
        }
        return f.path->size() > 1 || f.in_array ? "(" + test + ")" : test;
    }
    return std::string(f.col) + " IS NULL";
}

std::string not_null_test(const FieldSql& f) {
    if (f.path) return "NOT (" + f.backend.json_path_null(f.col, *f.path) + ")";
    return std::string(f.col) + " IS NOT NULL";
}

// The key is present (whatever its value): a value in its column counts even when the present
// list, written by this system's writes alone, does not name it.
std::string present_clause(const FieldSql& f) {
    // An "array" column read whole (empty path) keeps the present list: a null there is present.
    if (f.path && !f.path->empty()) return f.backend.json_path_exists(f.col, *f.path);
    if (!f.present) return std::string(f.col) + " IS NOT NULL";
    return "(" + std::string(f.col) + " IS NOT NULL OR " +
           present_test(f.backend, *f.present, f.key) + ")";
}

std::string absent_clause(const FieldSql& f) {
    if (f.path && !f.path->empty())
        return "NOT (" + f.backend.json_path_exists(f.col, *f.path) + ")";
    if (!f.present) return std::string(f.col) + " IS NULL";
    return "(" + std::string(f.col) + " IS NULL AND NOT (" +
           present_test(f.backend, *f.present, f.key) + "))";
}

// ---- integers past 2**53 beside doubles --------------------------------------------------------
// The document database compares a 64-bit integer with a double exactly; the engines convert one
// to the other's type (PostgreSQL a bigint or a JSON number to a double beside a double bound,
// PostgreSQL and MariaDB a bound integer to a double beside a double column, MariaDB every JSON
// number to a double), which rounds integers past 2**53. Every integer below 2**53 is a double,
// and every double from 2**53 on an integer, so only bounds from there on need care: a double is
// bound as the integer it is, and an integer that no double equals compares with doubles as the
// doubles beside it do.

constexpr double kExactIntegers = 9007199254740992.0;  // 2**53
constexpr double kIntegerEnd = 9223372036854775808.0;  // 2**63

// Whether the comparison of `f` with `value` is one the engines may round.
bool wide_number(const FieldSql& f, const Json& value) {
    if (!value.is_number() || (!f.path && f.kind != ScalarKind::Number)) return false;
    // A JSON text's non-negative integers parse as unsigned.
    if (value.is_number_unsigned())
        return static_cast<double>(value.get<std::uint64_t>()) >= kExactIntegers;
    if (value.is_number_integer())
        return std::fabs(static_cast<double>(value.get<std::int64_t>())) >= kExactIntegers;
    return std::fabs(value.get<double>()) >= kExactIntegers;
}

std::string beyond_integers_message(const FieldSql& f, const Json& value) {
    return "数值 " + compact(value) + " 超出 64 位整数范围：后端将它与字段 \"" + std::string(f.key) +
           "\" 的整数按双精度比较，无法与 MongoDB 的精确比较一致，拒绝翻译该条件";
}

// `col sym value` with `value` an integer, where `col` holds doubles: no double between the two
// beside the integer changes the answer.
WhereClause doubles_beside(std::string_view col, std::string_view sym, __int128 value,
                           Backend backend, std::size_t& counter) {
    const double near = static_cast<double>(value);
    const auto back = static_cast<__int128>(near);
    if (back == value) return op::binop(col, sym, Json(near), backend, counter);
    if (sym == "=") return {std::string(backend.always_false()), {}};
    const double below = back < value ? near : std::nextafter(near, -HUGE_VAL);
    const double above = back < value ? std::nextafter(near, HUGE_VAL) : near;
    if (sym.starts_with('<')) return op::binop(col, "<=", Json(below), backend, counter);
    return op::binop(col, ">=", Json(above), backend, counter);
}

// `sym` ("=", "<", "<=", ">", ">=") of a field and a number from 2**53 on (wide_number), exactly.
Result<WhereClause> wide_compare(const FieldSql& f, std::string_view sym, const Json& value,
                                 std::size_t& counter) {
    Json bound = value;
    if (value.is_number_float()) {
        const double d = value.get<double>();
        if (f.floating) return op::binop(f.col, sym, value, f.backend, counter);
        if (d < -kIntegerEnd || d >= kIntegerEnd) return fail(beyond_integers_message(f, value));
        bound = static_cast<std::int64_t>(d);
    }
    const __int128 n = bound.is_number_unsigned() ? __int128(bound.get<std::uint64_t>())
                                                  : __int128(bound.get<std::int64_t>());
    if (!f.path) {
        if (f.floating) return doubles_beside(f.col, sym, n, f.backend, counter);
        return op::binop(f.col, sym, bound, f.backend, counter);
    }
    auto split = f.backend.json_split_numbers(f.col, *f.path);
    if (!split) {
        auto expr = value_expr(f, bound);
        if (!expr) return fail(expr.error());
        return op::binop(*expr, sym, bound, f.backend, counter);
    }
    std::vector<WhereClause> parts;
    parts.push_back(op::binop(split->integers, sym, bound, f.backend, counter));
    parts.push_back(doubles_beside(split->doubles, sym, n, f.backend, counter));
    return and_group(std::move(parts), "OR");
}

Result<WhereClause> eq_clause(const Json& value, const FieldSql& f, std::size_t& counter) {
    if (value.is_null()) return WhereClause{null_test(f), {}};
    if (!column_holds(f, value)) return WhereClause{std::string(f.backend.always_false()), {}};
    if (wide_number(f, value)) return wide_compare(f, "=", value, counter);
    auto expr = value_expr(f, value);
    if (!expr) return fail(expr.error());
    return op::binop(*expr, "=", value, f.backend, counter);
}

Result<WhereClause> ne_clause(const Json& value, const FieldSql& f, std::size_t& counter) {
    if (value.is_null()) return WhereClause{not_null_test(f), {}};
    // Missing and null rows differ from the value too.
    if (!column_holds(f, value)) return WhereClause{std::string(f.backend.always_true()), {}};
    auto eq = eq_clause(value, f, counter);
    if (!eq) return eq;
    return negated(f.backend, std::move(*eq));
}

Result<WhereClause> compare_clause(std::string_view name, std::string_view sym, const Json& value,
                                   const FieldSql& f, std::size_t& counter) {
    // null sorts equal to null and missing alone: $gte/$lte null match those, $gt/$lt nothing.
    if (value.is_null()) {
        if (name == "$gte" || name == "$lte") return WhereClause{null_test(f), {}};
        return WhereClause{std::string(f.backend.always_false()), {}};
    }
    // Ordering, too, is within one type: a number is neither above nor below any string.
    if (!column_holds(f, value)) return WhereClause{std::string(f.backend.always_false()), {}};
    if (wide_number(f, value)) return wide_compare(f, sym, value, counter);
    auto expr = value_expr(f, value);
    if (!expr) return fail(expr.error());
    return op::binop(*expr, sym, value, f.backend, counter);
}

// Elements of an "$in" grouped by the expression they compare with, in order of first appearance.
using InLists = std::vector<std::pair<std::string, std::vector<const Json*>>>;

// The list of `lists` that `v` joins, added where none compares with its expression yet. A plain
// column is the expression of every value; a path's depends on the value's type.
Result<std::vector<const Json*>*> in_list_of(InLists& lists, const FieldSql& f, const Json& v) {
    if (!f.path) {
        if (lists.empty()) lists.emplace_back(std::string(f.col), std::vector<const Json*>{});
        return &lists.front().second;
    }
    auto expr = value_expr(f, v);
    if (!expr) return fail(expr.error());
    auto it =
        std::find_if(lists.begin(), lists.end(), [&](const auto& l) { return l.first == *expr; });
    if (it != lists.end()) return &it->second;
    return &lists.emplace_back(std::move(*expr), std::vector<const Json*>{}).second;
}

// "$in" over any values: one IN list per compared expression, null matching missing or null.
Result<WhereClause> in_clause(const Json& values, const FieldSql& f, std::size_t& counter) {
    if (values.empty()) return WhereClause{std::string(f.backend.always_false()), {}};
    InLists lists;
    std::vector<WhereClause> wide;
    bool with_null = false;
    for (const auto& v : values) {
        if (v.is_null()) {
            with_null = true;
            continue;
        }
        if (!column_holds(f, v)) continue;
        if (wide_number(f, v)) {
            auto c = wide_compare(f, "=", v, counter);
            if (!c) return c;
            wide.push_back(std::move(*c));
            continue;
        }
        auto list = in_list_of(lists, f, v);
        if (!list) return fail(list.error());
        (*list)->push_back(&v);
    }
    // Written first, as their placeholders were.
    std::vector<WhereClause> parts = std::move(wide);
    for (const auto& [expr, elems] : lists) {
        WhereClause c;
        c.params.reserve(elems.size());
        std::string list;
        for (const Json* v : elems) {
            if (!list.empty()) list += ", ";
            list += op::param_expr(*v, f.backend, counter);
            c.params.push_back(*v);
        }
        c.sql = expr + " IN (" + list + ")";
        parts.push_back(std::move(c));
    }
    if (with_null) parts.push_back({null_test(f), {}});
    if (parts.empty()) return WhereClause{std::string(f.backend.always_false()), {}};
    return and_group(std::move(parts), "OR");
}

Result<WhereClause> regex_clause(const Json& pattern, const Json& cond, const FieldSql& f,
                                 std::size_t& counter) {
    const std::string col(f.col);
    if (!pattern.is_string())
        return fail("$regex 需要字符串模式（字段 " + col + "），拒绝静默丢弃该条件");
    std::string options;
    std::string lost;
    if (auto o = cond.find("$options"); o != cond.end() && o->is_string()) {
        for (char ch : o->get_ref<const std::string&>())
            (std::string_view("imsx").find(ch) != std::string_view::npos ? options : lost) += ch;
    }
    if (!lost.empty())
        return fail("$regex 的 $options 含后端 " + std::string(f.backend.as_str()) +
                    " 无法表达的 flags（" + lost + "）（字段 " + col + "），拒绝静默忽略该修饰符");
    auto bound = engine_pattern(f.backend, pattern.get_ref<const std::string&>(), options, col);
    if (!bound) return fail(bound.error());
    // Patterns match strings alone: a number or boolean column matches none (and the servers
    // would refuse "bigint ~ text", or match the number's digits).
    if (f.kind == ScalarKind::Number || f.kind == ScalarKind::Boolean)
        return WhereClause{std::string(f.backend.always_false()), {}};
    // A path matches only where it holds a string.
    auto expr = value_expr(f, pattern, true);
    if (!expr) return fail(expr.error());
    // Never cast: the pattern is always text.
    const std::string ph = f.backend.placeholder(counter);
    const std::string op(f.backend.regex_match_operator());
    return WhereClause{*expr + op + ph, {std::move(*bound)}};
}

// $exists reads its value as a document database does: false, null and 0 ask for absence.
bool exists_wish(const Json& v) {
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0;
    return true;
}

std::string empty_condition(std::string_view key) {
    return "字段 " + std::string(key) +
           " 的条件是空对象 {}（MongoDB 中它只匹配值为空文档的字段）：拒绝静默按「无条件」处理";
}

// "$all" of one value is that value's equality (the document database reads "$all" as the "$and"
// of its values' equalities): the value, or none for any other operand. An "$elemMatch" member
// is no value.
const Json* sole_value(const Json& v) {
    if (!v.is_array() || v.size() != 1) return nullptr;
    const Json& only = v.front();
    if (only.is_object())
        for (const auto& [name, inner] : only.items())
            if (name.starts_with('$')) return nullptr;
    return &only;
}

std::string all_values_message(std::string_view col) {
    return "$all 仅支持单个取值（字段 " + std::string(col) +
           "；多个取值请写成各自等值条件的 $and），拒绝静默丢弃该条件";
}

// ---- names no row holds ---------------------------------------------------------------------

// The condition on a key no stored row holds (the table has no column for it), as the document
// database decides it for a missing key: true or false for every row. Operands are checked as
// for a column, so what is refused there is refused here.
Result<bool> missing_matches(const Json& c, std::string_view key, std::string_view col,
                             Warnings* warnings, std::size_t depth) {
    if (depth >= kMaxDepth) return fail(types::too_deep_message());
    // Missing equals null alone; an array or a document is never missing.
    if (!c.is_object()) return c.is_null();
    if (c.empty()) return fail(empty_condition(key));
    bool operators = false;
    for (const auto& [name, v] : c.items())
        operators = operators || (!name.empty() && name[0] == '$');
    if (!operators) return false;
    bool all = true;
    for (const auto& [op, v] : sorted_items(c)) {
        bool holds = false;
        if (op == "$eq" || op == "$gte" || op == "$lte") {
            holds = v.is_null();
        } else if (op == "$ne") {
            holds = !v.is_null();
        } else if (op == "$gt" || op == "$lt") {
            holds = false;
        } else if (op == "$in" || op == "$nin") {
            if (!v.is_array())
                return fail("$in/$nin 需要数组（字段 " + std::string(col) +
                            "），拒绝静默丢弃该条件");
            const bool listed =
                std::any_of(v.begin(), v.end(), [](const Json& e) { return e.is_null(); });
            holds = op == "$in" ? listed : !listed;
        } else if (op == "$all") {
            const Json* only = sole_value(v);
            if (!only) return fail(all_values_message(col));
            holds = only->is_null();
        } else if (op == "$not") {
            if (!v.is_object()) return fail(types::not_operand_message(v));
            if (v.empty())
                return fail("$not 需要非空条件（字段 " + std::string(col) +
                            "），拒绝静默丢弃该条件");
            for (const auto& [name, inner] : sorted_items(v))
                if (name.empty() || name[0] != '$') return fail(unknown_field_operator(name, col));
            auto inner = missing_matches(v, key, col, warnings, depth + 1);
            if (!inner) return inner;
            holds = !*inner;
        } else if (op == "$regex") {
            if (!v.is_string())
                return fail("$regex 需要字符串模式（字段 " + std::string(col) +
                            "），拒绝静默丢弃该条件");
            holds = false;
        } else if (op == "$options") {
            if (!c.contains("$regex")) {
                auto st = warn(warnings, "$options 出现在没有 $regex 的条件中（字段 " +
                                             std::string(col) + "），该修饰符无法生效");
                if (!st) return fail(st.error());
            }
            holds = true;
        } else if (op == "$exists") {
            holds = !exists_wish(v);
        } else {
            return fail(unknown_field_operator(op, col));
        }
        all = all && holds;
    }
    return all;
}

// ---- arrays -----------------------------------------------------------------------------------

// The path of a JSON value read whole: an "array" column, or one element of an array.
const std::vector<std::string> kWholeValue;

// Names the elements of the array an operator looks into, with the nesting level appended.
constexpr std::string_view kElementAlias = "__e";

// Every step of a path may hold an array, and each one doubles the test: deeper paths are refused.
constexpr std::size_t kMaxArraySteps = 6;

using Build = std::function<Result<WhereClause>(const FieldSql&)>;

WhereClause exists_element(const Backend::JsonElements& elements, WhereClause each) {
    each.sql = "EXISTS (SELECT 1 FROM " + elements.source + " WHERE " + each.sql + ")";
    return each;
}

// Where a field can hold an array (an "array" column, a path into a JSON column) a positive
// operator matches the value itself or one element of it, one level down only: an element that is
// itself an array is compared whole, never searched. An array before the last step of a path
// stands for its elements: each object among them is read at the rest of the path. The negations
// negate this whole test.
// `elements` false: the test of an array is not one of its elements' ("$exists").
Result<WhereClause> value_or_element(const FieldSql& f, const Build& build, std::size_t level = 0,
                                     bool elements = true) {
    if (f.path && f.path->size() > kMaxArraySteps)
        return fail("对象字段路径 \"" + std::string(f.key) + "\" 超过 " +
                    std::to_string(kMaxArraySteps) +
                    " 层：各层可能出现的数组在 SQL 侧展开过大，拒绝翻译该条件");
    auto whole = build(f);
    if (!whole || !f.path) return whole;
    std::vector<WhereClause> parts;
    parts.push_back(std::move(*whole));
    const std::string alias = std::string(kElementAlias) + std::to_string(level);
    if (elements) {
        const auto at = f.backend.json_elements(f.col, *f.path, alias);
        const FieldSql e{at.element, f.key, std::nullopt, f.backend, &kWholeValue};
        auto each = build(e);
        if (!each) return each;
        parts.push_back(exists_element(at, std::move(*each)));
    }
    for (std::size_t k = f.in_array && level == 0 ? 0 : 1; k < f.path->size(); ++k) {
        const std::vector<std::string> head(f.path->begin(), f.path->begin() + k);
        const std::vector<std::string> rest(f.path->begin() + k, f.path->end());
        const auto items = f.backend.json_elements(f.col, head, alias);
        const FieldSql item{items.element, f.key, std::nullopt, f.backend, &rest};
        auto inner = value_or_element(item, build, level + 1, elements);
        if (!inner) return inner;
        // Only an object holds the rest of the path; other elements yield nothing, not a miss.
        inner->sql =
            f.backend.json_path_holds(item.col, kWholeValue, false) + " AND (" + inner->sql + ")";
        parts.push_back(exists_element(items, std::move(*inner)));
    }
    return and_group(std::move(parts), "OR");
}

// Equality where an array value compares with a whole array (in order, as MongoDB compares).
Result<WhereClause> eq_value(const Json& v, const FieldSql& f, std::size_t& counter) {
    if (!v.is_array() || !f.path) return eq_clause(v, f, counter);
    auto text = json_text(v);
    if (!text) return fail(text.error());
    const std::string ph = f.backend.placeholder(counter);
    return WhereClause{f.backend.json_array_eq(f.col, *f.path, ph), {Json(*text)}};
}

// "$in" as the OR of its equalities: array members compare whole, the rest in IN lists.
Result<WhereClause> in_values(const Json& values, const FieldSql& f, std::size_t& counter) {
    if (!f.path || values.empty()) return in_clause(values, f, counter);
    Json listed = Json::array();
    std::vector<const Json*> arrays;
    for (const auto& v : values) {
        if (v.is_array())
            arrays.push_back(&v);
        else
            listed.push_back(v);
    }
    std::vector<WhereClause> parts;
    if (!listed.empty()) {
        auto c = in_clause(listed, f, counter);
        if (!c) return c;
        parts.push_back(std::move(*c));
    }
    for (const Json* a : arrays) {
        auto c = eq_value(*a, f, counter);
        if (!c) return c;
        parts.push_back(std::move(*c));
    }
    return and_group(std::move(parts), "OR");
}

Result<WhereClause> cond_at(const Json& c, const FieldSql& f, std::size_t& counter,
                            Warnings* warnings, std::size_t depth) {
    if (depth >= kMaxDepth) return fail(types::too_deep_message());
    if (!c.is_object())
        return value_or_element(f, [&](const FieldSql& g) { return eq_value(c, g, counter); });
    if (c.empty()) return fail(empty_condition(f.key));
    // An object without operators is an embedded document compared as a whole value.
    bool operators = false;
    for (const auto& [name, v] : c.items())
        operators = operators || (!name.empty() && name[0] == '$');
    if (!operators) {
        if (f.path) return fail(embedded_document_message(f));
        return eq_clause(c, f, counter);
    }
    const std::string col(f.col);
    std::vector<WhereClause> parts;
    // Operators in sorted order, so placeholders are numbered in operator order.
    for (const auto& [key, v] : sorted_items(c)) {
        static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kCmp{
            {{"$gt", ">"}, {"$gte", ">="}, {"$lt", "<"}, {"$lte", "<="}}};
        Result<WhereClause> part = WhereClause{};
        if (key == "$eq") {
            part = value_or_element(f, [&](const FieldSql& g) { return eq_value(v, g, counter); });
        } else if (key == "$ne") {
            if (f.path) {
                part = value_or_element(
                    f, [&](const FieldSql& g) { return eq_value(v, g, counter); });
                if (part) part = negated(f.backend, std::move(*part));
            } else {
                part = ne_clause(v, f, counter);
            }
        } else if (auto cmp = std::find_if(kCmp.begin(), kCmp.end(),
                                           [&](const auto& e) { return e.first == key; });
                   cmp != kCmp.end()) {
            part = value_or_element(f, [&](const FieldSql& g) {
                return compare_clause(cmp->first, cmp->second, v, g, counter);
            });
        } else if (key == "$in" || key == "$nin") {
            if (!v.is_array())
                return fail("$in/$nin 需要数组（字段 " + col + "），拒绝静默丢弃该条件");
            if (key == "$nin" && v.empty()) {
                part = WhereClause{std::string(f.backend.always_true()), {}};
            } else {
                part = value_or_element(
                    f, [&](const FieldSql& g) { return in_values(v, g, counter); });
                if (part && key == "$nin") part = negated(f.backend, std::move(*part));
            }
        } else if (key == "$all") {
            const Json* only = sole_value(v);
            if (!only) return fail(all_values_message(col));
            part =
                value_or_element(f, [&](const FieldSql& g) { return eq_value(*only, g, counter); });
        } else if (key == "$not") {
            // Any other operand is refused by the document store: no translation may answer it.
            if (!v.is_object()) return fail(types::not_operand_message(v));
            if (v.empty()) return fail("$not 需要非空条件（字段 " + col + "），拒绝静默丢弃该条件");
            // "$not" takes operators, never a document to compare with.
            for (const auto& [name, inner] : sorted_items(v))
                if (name.empty() || name[0] != '$') return fail(unknown_field_operator(name, col));
            part = cond_at(v, f, counter, warnings, depth + 1);
            if (part && !part->empty()) part = negated(f.backend, std::move(*part));
        } else if (key == "$regex") {
            part = value_or_element(
                f, [&](const FieldSql& g) { return regex_clause(v, c, g, counter); });
        } else if (key == "$options") {
            if (!c.contains("$regex")) {
                auto st = warn(warnings, "$options 出现在没有 $regex 的条件中（字段 " + col +
                                             "），该修饰符无法生效");
                if (!st) return fail(st.error());
            }
        } else if (key == "$exists" && f.path && (f.path->size() > 1 || f.in_array)) {
            // Through an array the path exists where one of its objects holds the rest.
            part = value_or_element(
                f, [&](const FieldSql& g) { return WhereClause{present_clause(g), {}}; }, 0,
                false);
            if (part && !exists_wish(v)) part = negated(f.backend, std::move(*part));
        } else if (key == "$exists") {
            part = WhereClause{exists_wish(v) ? present_clause(f) : absent_clause(f), {}};
        } else {
            return fail(unknown_field_operator(key, col));
        }
        if (!part) return part;
        parts.push_back(std::move(*part));
    }
    return and_group(std::move(parts), "AND");
}

std::optional<std::string_view> presence_of(std::string_view alias) {
    if (alias.empty()) return std::nullopt;
    return alias;
}

// ---- the filter walk ------------------------------------------------------------------------

// The owner condition of a caller without a user id: no document can match it.
constexpr std::string_view kImpossibleKey = "__rbac_impossible__";

Result<WhereClause> root_at(const Ctx& ctx, const Json& filter, std::size_t depth);

Result<std::vector<WhereClause>> logical_at(const Ctx& ctx, const Json& filter, std::size_t depth) {
    std::vector<WhereClause> out;
    for (const char* key : {"$and", "$or", "$nor"}) {
        auto it = filter.find(key);
        if (it == filter.end()) continue;
        if (!it->is_array()) return fail(std::string(key) + " 需要数组");
        // An empty list is refused as the document database refuses it, never read as "no
        // condition".
        if (it->empty()) return fail(std::string(key) + " 需要非空数组");
        const std::string_view name(key);
        std::vector<WhereClause> items;
        items.reserve(it->size());
        bool match_all = false;  // an element without condition matches every document
        // A list that collapses to a constant drops its members' parameters with their text:
        // numbering goes back to where the list began, so what follows continues from there.
        const std::size_t first = ctx.counter;
        for (const auto& element : *it) {
            auto c = root_at(ctx, element, depth + 1);
            if (!c) return fail(c.error());
            if (c->empty()) match_all = true;
            items.push_back(std::move(*c));
        }
        if (name == "$and") {
            out.push_back(and_group(std::move(items), "AND"));
        } else if (name == "$or") {
            // One element matching every document: so does the whole list.
            if (match_all) {
                ctx.counter = first;
            } else {
                out.push_back(and_group(std::move(items), "OR"));
            }
        } else if (match_all) {
            // No document escapes an element that matches every document.
            ctx.counter = first;
            out.push_back({std::string(ctx.backend.always_false()), {}});
        } else {
            out.push_back(negated(ctx.backend, and_group(std::move(items), "OR")));
        }
    }
    return out;
}

Result<WhereClause> field_at(const Ctx& ctx, const std::string& key, const Json& cond,
                             std::size_t depth) {
    if (ctx.rel_pred) {
        auto claimed = ctx.rel_pred->resolve(key, cond, ctx.counter, ctx.warnings);
        if (!claimed) return fail(claimed.error());
        if (*claimed) return std::move(**claimed);
    }
    std::optional<ColumnRef> ref = ctx.col_fn ? ctx.col_fn(key) : std::nullopt;
    if (!ref) return fail(unmappable_field(key));
    if (const auto* plain = ref->plain()) {
        const std::string col = ctx.ident_of(plain->column);
        if (plain->absent) {
            auto holds = missing_matches(cond, key, col, ctx.warnings, depth);
            if (!holds) return fail(holds.error());
            return WhereClause{
                std::string(*holds ? ctx.backend.always_true() : ctx.backend.always_false()), {}};
        }
        FieldSql f{col, key, presence_of(ctx.alias), ctx.backend};
        f.kind = plain->kind;
        f.floating = plain->floating;
        return cond_at(cond, f, ctx.counter, ctx.warnings, depth);
    }
    if (const auto* path = ref->json_path()) {
        if (auto refusal = ctx.backend.json_path_refusal(path->path)) return fail(*refusal);
        const std::string column = ctx.ident_of(path->column);
        // The present list names top-level keys only; inside a JSON column presence is whether
        // the path exists in the stored document, and values compare by their JSON type.
        FieldSql f{column, key, std::nullopt, ctx.backend, &path->path};
        f.in_array = path->in_array;
        return cond_at(cond, f, ctx.counter, ctx.warnings, depth);
    }
    const auto& whole = *ref->json_column();
    return json_cond(cond, whole, ctx.ident_of(whole.column), key, ctx.alias, ctx.backend,
                     ctx.counter, ctx.warnings);
}

Result<WhereClause> root_at(const Ctx& ctx, const Json& filter, std::size_t depth) {
    if (depth >= kMaxDepth) return fail(types::too_deep_message());
    if (filter.is_null()) return WhereClause{};
    if (!filter.is_object()) return fail(not_object_message(filter));
    if (filter.empty()) return WhereClause{};
    auto logical = logical_at(ctx, filter, depth);
    if (!logical) return fail(logical.error());
    std::vector<WhereClause> clauses = std::move(*logical);
    // Conjuncts in sorted key order: a filter gives the same statement text (and placeholder
    // numbering) whatever order its keys were written in.
    for (const auto& [key, cond] : sorted_items(filter)) {
        if (key == "$and" || key == "$or" || key == "$nor") continue;
        if (key == "$expr" && compact(cond).find("$$") != std::string::npos) {
            return fail(variable_expr_message());
        }
        if (!key.empty() && key[0] == '$') return fail(unknown_top_operator(key));
        // A command that did not come from the planner, which refuses it already.
        if (key.find('\0') != std::string::npos) return fail(types::nul_key_message(key));
        if (key == kImpossibleKey && cond.is_boolean() && cond.get<bool>()) {
            clauses.push_back({std::string(ctx.backend.always_false()), {}});
            continue;
        }
        auto c = field_at(ctx, key, cond, depth);
        if (!c) return c;
        clauses.push_back(std::move(*c));
    }
    return and_group(std::move(clauses), "AND");
}

}  // namespace

// ---- public surface -------------------------------------------------------------------------

Result<WhereClause> Ctx::root(const Json& filter) const { return root_at(*this, filter, 0); }

std::string Ctx::ident_of(std::string_view column) const {
    if (alias.empty()) return std::string(column);
    return alias + "." + backend.quote_ident(column);
}

Result<std::vector<WhereClause>> Ctx::logical_clauses(const Json& filter) const {
    if (!filter.is_object()) return std::vector<WhereClause>{};
    return logical_at(*this, filter, 0);
}

WhereClause and_group(std::vector<WhereClause> clauses, std::string_view joiner) {
    std::erase_if(clauses, [](const WhereClause& c) { return c.empty(); });
    if (clauses.empty()) return {};
    // Flat "(a OR b OR c)", each text copied once. A parser builds such a chain as one nested
    // expression per item, and SQLite bounds that nesting (1000 by default): a long list is cut
    // into runs, each its own group, so a 100,000-item "$or" nests a few hundred deep at most.
    constexpr std::size_t kRun = 64;
    const std::string sep = " " + std::string(joiner) + " ";
    while (clauses.size() > 1) {
        std::vector<WhereClause> next;
        next.reserve(clauses.size() / kRun + 1);
        for (std::size_t at = 0; at < clauses.size(); at += kRun) {
            const std::size_t stop = std::min(clauses.size(), at + kRun);
            if (stop - at == 1) {
                next.push_back(std::move(clauses[at]));
                continue;
            }
            std::size_t size = 2, count = 0;
            for (std::size_t i = at; i < stop; ++i) {
                size += clauses[i].sql.size() + sep.size();
                count += clauses[i].params.size();
            }
            WhereClause group;
            group.sql.reserve(size);
            group.params.reserve(count);
            group.sql.push_back('(');
            for (std::size_t i = at; i < stop; ++i) {
                if (i > at) group.sql += sep;
                group.sql += clauses[i].sql;
                for (auto& p : clauses[i].params) group.params.push_back(std::move(p));
            }
            group.sql.push_back(')');
            next.push_back(std::move(group));
        }
        clauses = std::move(next);
    }
    return std::move(clauses.front());
}

std::string present_test(Backend backend, std::string_view alias, std::string_view key) {
    // "%" and "_" are LIKE wildcards, and MySQL and PostgreSQL take a backslash as LIKE's escape
    // unless told otherwise: a key holding any of them (or "!", the escape chosen here) is matched
    // literally through an explicit ESCAPE, so "a_b" never finds a present "axb". "!" rather than
    // a backslash keeps the ESCAPE literal one character whatever MySQL's string mode.
    const bool special = key.find_first_of("%_!\\") != std::string_view::npos;
    std::string pattern;
    pattern.reserve(key.size() + 4);
    for (char c : key) {
        if (special && (c == '%' || c == '_' || c == '!')) pattern.push_back('!');
        pattern.push_back(c);
    }
    return "COALESCE(" + std::string(alias) + ".__present, ',') LIKE '%," +
           backend.escape_literal(pattern) + ",%'" + (special ? " ESCAPE '!'" : "");
}

Result<std::string> json_text(const Json& value) {
    // Strict: replacing invalid UTF-8 would compare a different document than the caller's.
    try {
        return json_column_text(value);
    } catch (const std::exception& e) {
        return fail(std::string("JSON 值序列化失败：") + e.what());
    }
}

Result<WhereClause> json_cond(const Json& cond, const ColumnRef::JsonColumn& column,
                              std::string_view col_view, std::string_view key,
                              std::string_view alias, Backend backend, std::size_t& counter,
                              Warnings* warnings) {
    const std::string col(col_view);
    const std::string k(key);
    std::optional<Json> compared;
    bool negate = false;
    std::optional<bool> wish;
    const FieldSql f{col, key, presence_of(alias), backend};

    std::size_t dollar_keys = 0;
    if (cond.is_object())
        for (const auto& [name, v] : cond.items())
            if (!name.empty() && name[0] == '$') ++dollar_keys;
    const auto bad_value = [&] {
        return "JSON 字段 \"" + k +
               "\" 不支持该条件取值（U1/U2）：数组字段仅支持标量 / 数组值、对象字段仅支持对象值；"
               "拒绝静默丢弃";
    };
    if (column.is_array) {
        // An array field takes the operators of a path into a JSON column, each matching the whole
        // value or one of its elements; a document value would compare with key order lost.
        if (dollar_keys > 0 && dollar_keys != cond.size())
            return fail("JSON 字段 \"" + k + "\" 的条件混用了操作符与普通键（语义歧义，拒绝翻译）");
        if (cond.is_object() && dollar_keys == 0) return fail(bad_value());
        const FieldSql whole{col, key, presence_of(alias), backend, &kWholeValue};
        return cond_at(cond, whole, counter, warnings, 0);
    }
    if (cond.is_object() && !cond.empty() && dollar_keys == cond.size()) {
        for (const auto& [name, v] : sorted_items(cond)) {
            if (name == "$exists") {
                wish = exists_wish(v);
            } else if (name == "$eq" || name == "$ne") {
                // Sorted keys: with both present "$ne" comes last and decides.
                compared = v;
                negate = name == "$ne";
            } else {
                return fail("JSON 字段 \"" + k + "\" 不支持条件操作符 " + name +
                            "（U1/U2：仅 $eq/$ne/$exists；拒绝静默丢弃）");
            }
        }
    } else if (dollar_keys > 0) {
        return fail("JSON 字段 \"" + k + "\" 的条件混用了操作符与普通键（语义歧义，拒绝翻译）");
    } else {
        compared = cond;
    }

    std::vector<WhereClause> parts;
    if (compared) {
        const Json& v = *compared;
        auto whole_eq = [&]() -> Result<WhereClause> {
            auto text = json_text(v);
            if (!text) return fail(text.error());
            const std::string ph = backend.placeholder(counter);
            WhereClause c{backend.json_value_eq(col, ph, false), {Json(*text)}};
            // A missing or null column differs from every document.
            return negate ? negated(backend, std::move(c)) : c;
        };
        Result<WhereClause> cmp = WhereClause{};
        if (v.is_null()) {
            cmp = WhereClause{negate ? not_null_test(f) : null_test(f), {}};
        } else if (v.is_object()) {
            auto st = warn(warnings,
                           "对象字段 \"" + k + "\" 的整值等值（U2）存在跨后端语义差异：" +
                               std::string(backend.as_str()) +
                               " 的对象比较键序无关，而 MongoDB 字段顺序敏感 / SQLite 保留键序 "
                               "—— 可能命中更多行；不建议用于业务查询，建议改用对象点号路径（U3）");
            if (!st) return fail(st.error());
            cmp = whole_eq();
        } else {
            return fail(bad_value());
        }
        if (!cmp) return cmp;
        parts.push_back(std::move(*cmp));
    }
    if (wish)
        parts.push_back({*wish ? present_clause(f) : absent_clause(f), {}});
    return and_group(std::move(parts), "AND");
}

namespace op {

Result<WhereClause> cond_clause(const Json& cond, std::string_view col, std::string_view key,
                                std::string_view alias, Backend backend, std::size_t& counter,
                                Warnings* warnings) {
    FieldSql f{col, key, presence_of(alias), backend};
    return cond_at(cond, f, counter, warnings, 0);
}

WhereClause null_eq_ne(const Json& value, bool negate, std::string_view col, std::string_view key,
                       std::string_view alias, Backend backend, std::size_t& counter) {
    FieldSql f{col, key, presence_of(alias), backend};
    // A plain column compares any value: neither form fails.
    auto c = negate ? ne_clause(value, f, counter) : eq_clause(value, f, counter);
    return c ? std::move(*c) : WhereClause{};
}

WhereClause binop(std::string_view col, std::string_view op, const Json& value, Backend backend,
                  std::size_t& counter) {
    std::string ph = param_expr(value, backend, counter);
    return {std::string(col) + " " + std::string(op) + " " + ph, {value}};
}

WhereClause in_list(std::string_view col, bool negate, const Json& values, Backend backend,
                    std::size_t& counter) {
    if (!values.is_array() || values.empty())
        return {std::string(negate ? backend.always_true() : backend.always_false()), {}};
    const FieldSql f{col, "", std::nullopt, backend};
    auto c = in_clause(values, f, counter);
    if (!c) return {};
    return negate ? negated(backend, std::move(*c)) : std::move(*c);
}

std::string param_expr(const Json& value, Backend backend, std::size_t& counter) {
    std::string ph = backend.placeholder(counter);
    if (value.is_number_float()) return backend.float_parameter(std::move(ph));
    return ph;
}

}  // namespace op

}  // namespace quillet::dialect::filter

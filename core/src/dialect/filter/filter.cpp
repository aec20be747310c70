#include "dialect/filter/filter.hpp"

#include <array>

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

// How "the key is present" is written for one field: the present-list test (or, for a path into
// a JSON column, the path test); none without an alias, where IS NULL / IS NOT NULL stand in.
struct FieldSql {
    std::string_view col;
    std::string_view key;
    std::optional<std::string> presence;
    Backend backend;
};

WhereClause eq_ne(const Json& value, bool negate, const FieldSql& f, std::size_t& counter) {
    const std::string col(f.col);
    if (value.is_null()) {
        if (negate) return {col + " IS NOT NULL", {}};
        return {"(" + col + " IS NULL AND " + (f.presence ? *f.presence : "TRUE") + ")", {}};
    }
    return op::binop(f.col, negate ? "<>" : "=", value, f.backend, counter);
}

WhereClause exists_clause(bool wish, const FieldSql& f) {
    if (f.presence) return {wish ? *f.presence : "NOT (" + *f.presence + ")", {}};
    return {std::string(f.col) + (wish ? " IS NOT NULL" : " IS NULL"), {}};
}

Result<WhereClause> regex_clause(const Json& pattern, const Json& cond, const FieldSql& f,
                                 std::size_t& counter, Warnings* warnings) {
    const std::string col(f.col);
    if (!pattern.is_string())
        return fail("$regex 需要字符串模式（字段 " + col + "），拒绝静默丢弃该条件");
    bool insensitive = false;
    std::string lost;
    if (auto o = cond.find("$options"); o != cond.end() && o->is_string()) {
        for (char ch : o->get_ref<const std::string&>()) {
            if (ch == 'i' && f.backend != Backend::Sqlite)
                insensitive = true;
            else
                lost.push_back(ch);
        }
    }
    if (!lost.empty()) {
        auto st = warn(warnings, "$regex 的 $options 含后端 " + std::string(f.backend.as_str()) +
                                     " 无法表达的 flags（" + lost + "），相应语义无法生效（字段 " +
                                     col + "）");
        if (!st) return fail(st.error());
    }
    // Never cast: the pattern is always text.
    const std::string ph = f.backend.placeholder(counter);
    std::string sql;
    switch (f.backend.kind) {
        case Backend::MySql:
            sql = insensitive ? "REGEXP_LIKE(" + col + ", " + ph + ", 'i')" : col + " REGEXP " + ph;
            break;
        case Backend::Postgres:
            sql = col + (insensitive ? " ~* " : " ~ ") + ph;
            break;
        case Backend::Sqlite:
            sql = col + " REGEXP " + ph;
            break;
    }
    return WhereClause{std::move(sql), {pattern}};
}

Result<WhereClause> cond_at(const Json& c, const FieldSql& f, std::size_t& counter,
                            Warnings* warnings, std::size_t depth) {
    if (depth >= kMaxDepth) return fail(types::too_deep_message());
    if (!c.is_object()) return eq_ne(c, false, f, counter);
    const std::string col(f.col);
    std::vector<WhereClause> parts;
    // Object keys come in sorted order, so placeholders are numbered in operator order.
    for (const auto& [key, v] : c.items()) {
        static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kCmp{
            {{"$gt", ">"}, {"$gte", ">="}, {"$lt", "<"}, {"$lte", "<="}}};
        if (key == "$eq" || key == "$ne") {
            parts.push_back(eq_ne(v, key == "$ne", f, counter));
            continue;
        }
        bool compared = false;
        for (const auto& [name, sym] : kCmp) {
            if (key == name) {
                parts.push_back(op::binop(f.col, sym, v, f.backend, counter));
                compared = true;
            }
        }
        if (compared) continue;
        if (key == "$in" || key == "$nin") {
            if (!v.is_array())
                return fail("$in/$nin 需要数组（字段 " + col + "），拒绝静默丢弃该条件");
            parts.push_back(op::in_list(f.col, key == "$nin", v, f.backend, counter));
        } else if (key == "$not") {
            auto inner = cond_at(v, f, counter, warnings, depth + 1);
            if (!inner) return inner;
            if (!inner->empty()) inner->sql = "NOT " + inner->sql;
            parts.push_back(std::move(*inner));
        } else if (key == "$regex") {
            auto r = regex_clause(v, c, f, counter, warnings);
            if (!r) return r;
            parts.push_back(std::move(*r));
        } else if (key == "$options") {
            if (!c.contains("$regex")) {
                auto st = warn(warnings, "$options 出现在没有 $regex 的条件中（字段 " + col +
                                             "），该修饰符无法生效");
                if (!st) return fail(st.error());
            }
        } else if (key == "$exists") {
            // Only the boolean false asks for absence; every other value counts as true.
            parts.push_back(exists_clause(!(v.is_boolean() && !v.get<bool>()), f));
        } else {
            return fail(unknown_field_operator(key, col));
        }
    }
    return and_group(std::move(parts), "AND");
}

std::optional<std::string> presence_of(Backend backend, std::string_view alias,
                                       std::string_view key) {
    if (alias.empty()) return std::nullopt;
    return present_test(backend, alias, key);
}

// ---- the filter walk ------------------------------------------------------------------------

Result<WhereClause> root_at(const Ctx& ctx, const Json& filter, std::size_t depth);

Result<std::vector<WhereClause>> logical_at(const Ctx& ctx, const Json& filter, std::size_t depth) {
    std::vector<WhereClause> out;
    for (const char* key : {"$and", "$or", "$nor"}) {
        auto it = filter.find(key);
        if (it == filter.end()) continue;
        if (!it->is_array()) return fail(std::string(key) + " 需要数组");
        const bool nor = std::string_view(key) == "$nor";
        if (nor && it->empty()) return fail("$nor 需要非空数组");
        std::vector<WhereClause> items;
        items.reserve(it->size());
        for (const auto& element : *it) {
            auto c = root_at(ctx, element, depth + 1);
            if (!c) return fail(c.error());
            items.push_back(std::move(*c));
        }
        WhereClause group =
            and_group(std::move(items), std::string_view(key) == "$and" ? "AND" : "OR");
        if (nor) {
            // Every element matching all rows: no row escapes all of them.
            if (group.empty())
                group.sql = std::string(ctx.backend.always_false());
            else
                group.sql = "NOT " + group.sql;
        }
        out.push_back(std::move(group));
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
        FieldSql f{col, key, presence_of(ctx.backend, ctx.alias, key), ctx.backend};
        return cond_at(cond, f, ctx.counter, ctx.warnings, depth);
    }
    if (const auto* path = ref->json_path()) {
        const std::string column = ctx.ident_of(path->column);
        const std::string col = ctx.backend.json_extract_scalar(column, path->path);
        // The present list names top-level keys only; inside a JSON column presence is whether
        // the path exists in the stored document.
        FieldSql f{col, key, ctx.backend.json_path_exists(column, path->path), ctx.backend};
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
    for (const auto& [key, cond] : filter.items()) {
        if (key == "$and" || key == "$or" || key == "$nor") continue;
        if (!key.empty() && key[0] == '$') return fail(unknown_top_operator(key));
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
    WhereClause acc = std::move(clauses.front());
    for (std::size_t i = 1; i < clauses.size(); ++i) {
        acc.sql = "(" + acc.sql + " " + std::string(joiner) + " " + clauses[i].sql + ")";
        for (auto& p : clauses[i].params) acc.params.push_back(std::move(p));
    }
    return acc;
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
        return value.dump();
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
    std::optional<bool> exists_wish;

    std::size_t dollar_keys = 0;
    if (cond.is_object())
        for (const auto& [name, v] : cond.items())
            if (!name.empty() && name[0] == '$') ++dollar_keys;
    if (cond.is_object() && !cond.empty() && dollar_keys == cond.size()) {
        for (const auto& [name, v] : cond.items()) {
            if (name == "$exists") {
                exists_wish = !(v.is_boolean() && !v.get<bool>());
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
        const bool scalar = v.is_boolean() || v.is_number() || v.is_string();
        auto whole_eq = [&]() -> Result<WhereClause> {
            auto text = json_text(v);
            if (!text) return fail(text.error());
            const std::string ph = backend.placeholder(counter);
            return WhereClause{backend.json_value_eq(col, ph, negate), {Json(*text)}};
        };
        Result<WhereClause> cmp = WhereClause{};
        if (column.is_array && scalar) {
            auto text = json_text(v);
            if (!text) return fail(text.error());
            const std::string ph = backend.placeholder(counter);
            WhereClause c;
            switch (backend.kind) {
                case Backend::MySql:
                    c = {"JSON_CONTAINS(" + col + ", CAST(" + ph + " AS JSON))", {Json(*text)}};
                    break;
                case Backend::Postgres:
                    c = {col + " @> " + ph + "::jsonb", {Json("[" + *text + "]")}};
                    break;
                case Backend::Sqlite:
                    c = {"EXISTS (SELECT 1 FROM json_each(" + col +
                             ") WHERE json_each.value = " + ph + ")",
                         {v}};
                    break;
            }
            if (negate) c.sql = "NOT (" + c.sql + ")";
            cmp = std::move(c);
        } else if (column.is_array && v.is_array()) {
            cmp = whole_eq();
        } else if (!column.is_array && v.is_object()) {
            auto st = warn(warnings,
                           "对象字段 \"" + k + "\" 的整值等值（U2）存在跨后端语义差异：" +
                               std::string(backend.as_str()) +
                               " 的对象比较键序无关，而 MongoDB 字段顺序敏感 / SQLite 保留键序 "
                               "—— 可能命中更多行；不建议用于业务查询，建议改用对象点号路径（U3）");
            if (!st) return fail(st.error());
            cmp = whole_eq();
        } else {
            return fail("JSON 字段 \"" + k +
                        "\" 不支持该条件取值（U1/U2）：数组字段仅支持标量 / "
                        "数组值、对象字段仅支持对象值；拒绝静默丢弃");
        }
        if (!cmp) return cmp;
        parts.push_back(std::move(*cmp));
    }
    if (exists_wish) {
        FieldSql f{col, key, presence_of(backend, alias, key), backend};
        parts.push_back(exists_clause(*exists_wish, f));
    }
    return and_group(std::move(parts), "AND");
}

namespace op {

Result<WhereClause> cond_clause(const Json& cond, std::string_view col, std::string_view key,
                                std::string_view alias, Backend backend, std::size_t& counter,
                                Warnings* warnings) {
    FieldSql f{col, key, presence_of(backend, alias, key), backend};
    return cond_at(cond, f, counter, warnings, 0);
}

WhereClause null_eq_ne(const Json& value, bool negate, std::string_view col, std::string_view key,
                       std::string_view alias, Backend backend, std::size_t& counter) {
    FieldSql f{col, key, presence_of(backend, alias, key), backend};
    return eq_ne(value, negate, f, counter);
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
    WhereClause out;
    std::string list;
    for (const auto& v : values) {
        if (!list.empty()) list += ", ";
        list += param_expr(v, backend, counter);
        out.params.push_back(v);
    }
    out.sql = std::string(col) + (negate ? " NOT IN (" : " IN (") + list + ")";
    return out;
}

std::string param_expr(const Json& value, Backend backend, std::size_t& counter) {
    std::string ph = backend.placeholder(counter);
    // PostgreSQL infers a parameter's type from its column; a fraction compared with an integer
    // column would otherwise be refused or truncated.
    if (backend == Backend::Postgres && value.is_number_float())
        return "CAST(" + ph + " AS double precision)";
    return ph;
}

}  // namespace op

}  // namespace quillet::dialect::filter

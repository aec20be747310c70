/*
 * Turns a command object into SQL statements. translate_select finds the schema, applies the
 * command's namespace and branches on `kind`: finds and aggregates go to their own translators, a
 * count is written here. The other functions are helpers for building statements: limits,
 * projected fields, column lookup, sort checks and aliases. Placeholders are numbered through a
 * counter passed by reference, so text and parameters must be produced in the same order.
 */
#include "dialect/select/select.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <span>
#include <string_view>

#include "dialect/column.hpp"
#include "dialect/select/aggregate.hpp"
#include "dialect/select/find.hpp"

namespace quillet::dialect::select {

namespace {

// The fallback covers a command that is no object, a missing key and a value that is not a string.
// An empty string that is present is returned as it is.
std::string text_key(const Json& cmd, const char* key, std::string_view fallback) {
    if (cmd.is_object()) {
        if (auto it = cmd.find(key); it != cmd.end() && it->is_string()) {
            return it->get<std::string>();
        }
    }
    return std::string(fallback);
}

// The pointer leads into `cmd` and is valid only as long as that is unchanged.
const Json* member(const Json& cmd, const char* key) {
    if (!cmd.is_object()) return nullptr;
    auto it = cmd.find(key);
    return it == cmd.end() ? nullptr : &*it;
}

// A JSON integer within the signed 64-bit range.
std::optional<std::int64_t> signed_int(const Json& v) {
    // The unsigned case comes first because the JSON library counts unsigned numbers as integers
    // too: 9223372036854775808, one above the signed maximum, would otherwise reach the plain
    // conversion below and come out negative.
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    return std::nullopt;
}

constexpr const char* kCountAlias = "count";

bool is_int(const Json& v, std::int64_t n) {
    auto i = signed_int(v);
    return i && *i == n;
}

Result<std::vector<SqlStmt>> translate_count(Backend backend, const schema::Schema& schema,
                                             const Json& filter,
                                             std::vector<std::string>& warnings) {
    // A count is a statement of its own, so its placeholders start afresh.
    std::size_t counter = 0;
    // The alias "t" given here has to match the one written after the table in the FROM.
    const filter::Ctx ctx{"t", col_fn(schema), counter, nullptr, &warnings, backend};
    auto where = ctx.root(filter);
    if (!where) return fail(where.error());
    SqlStmt stmt;
    stmt.text = "SELECT COUNT(*) AS " + backend.quote_ident(kCountAlias) + " FROM " +
                backend.qualified_table(schema.ns, schema.collection) + " t" +
                (where->sql.empty() ? "" : " WHERE " + where->sql);
    stmt.params = std::move(where->params);
    // Restored, the one row is the document {"count": n}.
    RowCol col = RowCol::scalar(kCountAlias, {kCountAlias});
    col.always = true;
    stmt.row_shape = RowShape{{std::move(col)}, std::nullopt, 0, std::nullopt, std::nullopt};
    return one_stmt(std::move(stmt));
}

}  // namespace

Result<std::vector<SqlStmt>> translate_select(Backend backend, const Json& cmd,
                                              const schema::registry::Registry& registry,
                                              std::vector<std::string>& warnings,
                                              std::vector<Json>& unsupported) {
    const std::string kind = text_key(cmd, "kind", "");
    const std::string collection = text_key(cmd, "collection", "");
    const std::string source = text_key(cmd, "source", "default");
    const Json* ns_value = member(cmd, "namespace");
    // Stays empty unless the command names a namespace as a string, which keeps "no override"
    // apart from an override.
    std::optional<std::string> ns;
    if (ns_value && ns_value->is_string()) ns = ns_value->get<std::string>();

    // The command's namespace (a route override) redirects every table reference; the structure
    // stays the located schema's.
    std::optional<schema::Schema> copy;
    // `copy` is declared outside the call because the schema pointer that comes back may refer to
    // it, and the translators below still read through that pointer.
    auto located = statement_schema(backend, registry, source, ns, collection, copy);
    if (!located) return fail(located.error());
    const schema::Schema* schema = *located;

    if (kind == "find" || kind == "findOne") {
        const Json* f = member(cmd, "filter");
        // A missing filter becomes the empty object, which selects every document.
        const Json filter = f ? *f : Json::object();
        return find::translate_find(backend, *schema, filter, member(cmd, "projection"), warnings,
                                    kind == "findOne");
    }
    if (kind == "countDocuments") {
        const Json* f = member(cmd, "filter");
        const Json filter = f ? *f : Json::object();
        return translate_count(backend, *schema, filter, warnings);
    }
    if (kind == "aggregate") {
        // The span views the command's own array without copying it. A pipeline that is missing or
        // no array leaves it empty, and the aggregate is translated with no stages.
        std::span<const Json> stages;
        if (const Json* p = member(cmd, "pipeline"); p && p->is_array()) {
            stages = p->get_ref<const Json::array_t&>();
        }
        return aggregate::translate_aggregate(backend, *schema, stages, registry, warnings,
                                              unsupported);
    }
    return fail("translate: 未知命令 kind = " + kind);
}

// With limit 10 and offset 20 the text holds LIMIT and OFFSET, each with a placeholder, and the
// parameters are 10, 20. With an offset alone there is one parameter. A limit of 0 is still
// written, while an offset of 0 or below counts as none.
LimitOffset limit_offset_sql(Backend backend, std::optional<std::int64_t> limit,
                             std::int64_t offset, std::size_t& counter) {
    LimitOffset out;
    const bool with_offset = offset > 0;
    if (limit) {
        out.text = " LIMIT " + backend.placeholder(counter);
        out.params.push_back(json_int(*limit));
    } else if (with_offset) {
        // An OFFSET needs a LIMIT on MySQL and SQLite: their "no limit" values stand in.
        out.text = backend.offset_only_limit();
    }
    if (with_offset) {
        out.text += " OFFSET " + backend.placeholder(counter);
        out.params.push_back(json_int(offset));
    }
    return out;
}

std::vector<std::string> projection_fields(const schema::Schema& schema, const Json* projection) {
    std::vector<std::string> out;
    if (projection && projection->is_object()) {
        for (const auto& [key, v] : sorted_items(*projection)) {
            // Only `true` and non-zero integers select a field: {"a": 1, "b": 0, "c": true} gives
            // a and c. Expressions, strings and fractional numbers do not.
            const bool selects =
                (v.is_boolean() && v.get<bool>()) || (signed_int(v) && !is_int(v, 0));
            if (selects) out.push_back(key);
        }
    }
    // A projection that selects nothing, a pure exclusion among them, gives all the schema's
    // fields; the exclusion itself is not applied here.
    if (out.empty()) {
        for (const auto& [name, def] : schema.fields) out.push_back(name);
    }
    return out;
}

// Recognises {"$cond": [{"$eq": [{"$ifNull": ["$qty", null]}, null]}, 0, 1]} and returns "qty".
// Any departure from that shape gives an empty optional, so that the caller can try another
// reading or refuse.
std::optional<std::string> count_field_pattern(const Json& value) {
    const Json* cond = member(value, "$cond");
    if (!cond || !cond->is_array() || cond->size() != 3) return std::nullopt;
    const Json* eq = member((*cond)[0], "$eq");
    if (!eq || !eq->is_array() || eq->size() < 2 || !(*eq)[1].is_null()) return std::nullopt;
    const Json* if_null = member((*eq)[0], "$ifNull");
    if (!if_null || !if_null->is_array() || if_null->empty()) return std::nullopt;
    const Json& ref = (*if_null)[0];
    if (!ref.is_string()) return std::nullopt;
    const auto& text = ref.get_ref<const std::string&>();
    if (text.empty() || text.front() != '$') return std::nullopt;
    // The order of the branches counts: 0 for null and 1 otherwise. Swapped, the expression would
    // count the nulls.
    if (!is_int((*cond)[1], 0) || !is_int((*cond)[2], 1)) return std::nullopt;
    return text.substr(1);
}

// The resolver keeps a pointer to the schema, not a copy, so the schema has to outlive it.
filter::ColumnResolver col_fn(const schema::Schema& schema) {
    const schema::Schema* s = &schema;
    return
        [s](std::string_view key) -> std::optional<ColumnRef> { return table_column_ref(*s, key); };
}

std::string order_direction(Backend backend, bool descending) {
    return std::string(backend.order_direction(descending));
}

Status check_sort_object(const Json& sort) {
    if (sort.is_object()) return {};
    return fail("$sort 阶段必须是对象，收到 " + compact(sort));
}

// Reports the first bad direction in key order. It expects an object, which check_sort_object
// establishes.
Status check_sort_directions(const Json& sort) {
    for (const auto& [key, direction] : sorted_items(sort)) {
        if (auto desc = sort_descending(key, direction); !desc) return fail(desc.error());
    }
    return {};
}

namespace {

// The salt changes the starting value, so the same text hashes differently on each retry; a salt
// of 0 leaves it untouched. Bytes are read unsigned, which keeps the result the same whether or
// not the platform's char is signed.
std::uint32_t fnv1a(std::string_view text, std::uint32_t salt) {
    std::uint32_t h = 2166136261u ^ salt;
    for (unsigned char c : text) {
        h ^= c;
        h *= 16777619u;
    }
    return h;
}

// The longest prefix of at most `limit` bytes that does not end inside a UTF-8 character.
std::string_view utf8_prefix(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text;
    // The byte at the cut exists, since the text is longer than `limit`. While it is a
    // continuation byte the cut moves back: a character in bytes 5 to 7 with a limit of 7 is
    // dropped whole, and the prefix ends at 5.
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

}  // namespace

std::string AliasSet::take(std::string_view wanted) {
    // MariaDB drops the leading spaces of an alias, so the row would come back under another
    // name: no alias begins with one, on any backend.
    const std::size_t lead = std::min(wanted.find_first_not_of(" \t\n\v\f\r"), wanted.size());
    // The insert stands last in the condition, so a name that is too long or begins with a blank
    // is not recorded as used. A wanted name that was already given out falls through to the
    // hashed form.
    if (lead == 0 && wanted.size() <= kMaxAlias && used_.insert(std::string(wanted)).second) {
        return std::string(wanted);
    }
    // The nine bytes set aside are for the tail, "_" and eight hex digits, so the finished alias
    // stays within kMaxAlias.
    const std::string_view head = utf8_prefix(wanted.substr(lead), kMaxAlias - 9);
    // The hash covers the whole wanted name, including blanks and the part cut off, so long names
    // with the same beginning normally get different tails. If the alias is still taken, the next
    // salt gives another. The same calls in the same order give the same aliases.
    for (std::uint32_t salt = 0;; ++salt) {
        char tail[10];
        std::snprintf(tail, sizeof tail, "_%08x", fnv1a(wanted, salt));
        std::string alias = std::string(head) + tail;
        if (used_.insert(alias).second) return alias;
    }
}

}  // namespace quillet::dialect::select

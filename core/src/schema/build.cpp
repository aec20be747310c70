// build_schema: one definition object to one normalised Schema. The keys are read in a fixed order
// because the first failing step ends the build, and because computed-column aggregates are
// checked against the relations read before them.
#include <array>

#include "permission/context.hpp"
#include "schema/registry.hpp"
#include "types.hpp"

namespace quillet::schema::registry {

namespace {

const Json* member(const Json& obj, std::string_view key) {
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

std::optional<std::string> non_empty_text(const Json& obj, std::string_view key) {
    const Json* v = member(obj, key);
    if (v == nullptr || !v->is_string() || v->get_ref<const std::string&>().empty()) {
        return std::nullopt;
    }
    return v->get<std::string>();
}

Result<bool> read_timestamps(const Json& defn) {
    const Json* v = member(defn, "timestamps");
    if (v == nullptr || v->is_null()) return true;
    if (v->is_boolean()) return v->get<bool>();
    std::string shown;
    if (v->is_string()) {
        const auto& s = v->get_ref<const std::string&>();
        // The unit is accepted but not kept: stamps are whatever `now` the host passes.
        if (s == "s" || s == "ms") return true;
        shown = debug_quoted(s);
    } else {
        shown = compact(*v);
    }
    return fail("timestamps 仅支持 true/false/'ms'/'s'，实际 " + shown);
}

Result<RelationDef> read_relation(std::string_view model, const std::string& name, const Json& v) {
    RelationDef r;
    r.foreign_field = name;
    if (!v.is_object()) return r;
    if (const Json* m = member(v, "model"); m != nullptr && m->is_string()) {
        r.target = m->get<std::string>();
    }
    if (auto t = non_empty_text(v, "type")) r.kind = std::move(*t);
    if (auto lf = non_empty_text(v, "localField")) r.local_field = std::move(*lf);
    if (auto ff = non_empty_text(v, "foreignField")) r.foreign_field = std::move(*ff);
    const std::string place = "schema " + std::string(model) + " 关系 \"" + name + "\"";
    // Writes through a relation are judged by its target model's rules: it takes no `write`.
    if (auto st = definition::refuse_rule_like_keys(v, place, definition::RuleMember::Relation);
        !st) {
        return fail(std::move(st.error()));
    }
    auto read = definition::read_rule(v, "read", place);
    if (!read) return fail(std::move(read.error()));
    r.read = std::move(*read);
    return r;
}

constexpr std::array<std::string_view, 5> kAggOps = {"$count", "$sum", "$avg", "$min", "$max"};

// The eight aggregate checks, in their order; the first failure is the build's.
Status check_agg(const std::string& c, const Json& agg, bool fn, bool async_fn,
                 const definition::RelationMap& relations) {
    const std::string col = "计算列 \"" + c + "\" ";
    if (fn || async_fn) return fail(col + "不能同时声明 agg 与 fn/asyncFn（二选一）");
    if (!agg.is_object()) {
        return fail(col + "的 agg 必须是对象，如 {\"$count\": \"lessons\"}");
    }
    if (agg.size() != 1) return fail(col + "的 agg 必须且只能声明一个算子键");
    const auto& op = agg.begin().key();
    const Json& path_v = agg.begin().value();
    bool known = false;
    for (auto k : kAggOps) known = known || op == k;
    if (!known) {
        return fail(col + "的 agg 算子 " + op + " 不在白名单（$count/$sum/$avg/$min/$max）");
    }
    if (!path_v.is_string() || path_v.get_ref<const std::string&>().empty() ||
        path_v.get_ref<const std::string&>() == "*") {
        return fail(col +
                    "的 agg 取值必须是关系路径字符串（如 \"lessons\" / \"lessons.duration\"）");
    }
    const auto& path = path_v.get_ref<const std::string&>();
    const auto dot = path.find('.');
    const std::string rel = dot == std::string::npos ? path : path.substr(0, dot);
    if (!relations.contains(rel)) {
        return fail(col + "的 agg 引用的关系 \"" + rel + "\" 未在 schema 中定义");
    }
    const bool has_field = dot != std::string::npos;
    if (has_field) {
        const std::string field = path.substr(dot + 1);
        if (field.empty() || field.find('.') != std::string::npos) {
            return fail(col + "的 agg 关系路径 \"" + path +
                        "\" 非法：仅支持单级「关系.字段」（二级路径首批不支持）");
        }
    }
    if (op == "$count") {
        if (has_field) {
            return fail(col + "的 $count 仅支持关系整行计数（如 \"lessons\"），按字段计数待 P5");
        }
    } else if (!has_field) {
        return fail(col + "的 agg 算子 " + op + " 必须引用关系字段（如 \"lessons.duration\"）");
    }
    return {};
}

Result<ComputeDef> read_compute(std::string_view model, const std::string& name, const Json& v,
                                const definition::RelationMap& relations) {
    ComputeDef c;
    if (!v.is_object()) return c;
    if (const Json* f = member(v, "fn")) c.fn = types::is_truthy(*f);
    if (const Json* f = member(v, "asyncFn")) c.async_fn = types::is_truthy(*f);
    // A falsy agg (null, false, 0, "") counts as absent, also beside fn/asyncFn.
    if (const Json* a = member(v, "agg"); a != nullptr && types::is_truthy(*a)) {
        if (auto ok = check_agg(name, *a, c.fn, c.async_fn, relations); !ok) {
            return fail(std::move(ok.error()));
        }
        c.agg = *a;
    }
    if (auto t = non_empty_text(v, "type")) c.type = std::move(*t);
    c.fn_ref = non_empty_text(v, "fnRef");
    if (const Json* d = member(v, "depends"); d != nullptr && d->is_array()) {
        c.depends = collect_string_items(*d);
    }
    const std::string place = "schema " + std::string(model) + " 计算列 \"" + name + "\"";
    // A computed column's value is never written by a caller: writes of it are refused whatever
    // the rule, so it takes no `write`.
    if (auto st = definition::refuse_rule_like_keys(v, place, definition::RuleMember::Compute);
        !st) {
        return fail(std::move(st.error()));
    }
    auto read = definition::read_rule(v, "read", place);
    if (!read) return fail(std::move(read.error()));
    c.read = std::move(*read);
    return c;
}

}  // namespace

std::string debug_quoted(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char ch = static_cast<unsigned char>(text[i]);
        switch (ch) {
            case '"':
                out += "\\\"";
                continue;
            case '\\':
                out += "\\\\";
                continue;
            case '\n':
                out += "\\n";
                continue;
            case '\r':
                out += "\\r";
                continue;
            case '\t':
                out += "\\t";
                continue;
            case '\0':
                out += "\\0";
                continue;
            default:
                break;
        }
        unsigned cp = 0;
        if (ch < 0x20 || ch == 0x7f) {
            cp = ch;
        } else if (ch == 0xc2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            // C1 control characters (U+0080..U+009F), encoded as C2 80..C2 9F.
            cp = static_cast<unsigned char>(text[++i]);
        } else {
            out += static_cast<char>(ch);
            continue;
        }
        out += "\\u{";
        if (cp >= 0x10) out += kHex[cp >> 4];
        out += kHex[cp & 0xf];
        out += "}";
    }
    out += "\"";
    return out;
}

Result<Schema> build_schema(const Json& defn, std::string_view name, std::string_view collection) {
    Schema s;
    s.name = std::string(name);
    s.collection = std::string(collection);

    // 1. timestamps
    auto ts = read_timestamps(defn);
    if (!ts) return fail(std::move(ts.error()));
    s.timestamps = *ts;

    // 2. fields
    auto fields = definition::normalize_fields(member(defn, "fields"), name);
    if (!fields) return fail(std::move(fields.error()));
    s.fields = std::move(*fields);

    // 3. time-stamp fields; a declared one keeps its own definition, whatever its type.
    if (s.timestamps) {
        for (const char* stamp : {"createdAt", "updatedAt"}) {
            if (!s.fields.contains(stamp)) {
                FieldDef f;
                f.type = "number";
                s.fields.emplace(stamp, std::move(f));
            }
        }
    }

    // 4. relations; ill-typed entries are still declared, at their defaults. Walked in name order,
    // so a refused rule is reported for the smallest name.
    if (const Json* rels = member(defn, "relations"); rels != nullptr && rels->is_object()) {
        for (const auto& [rname, rv] : sorted_items(*rels)) {
            auto r = read_relation(name, rname, rv);
            if (!r) return fail(std::move(r.error()));
            s.relations.emplace(rname, std::move(*r));
        }
    }

    // 5. computes, after relations: aggregates must name a relation of this definition.
    if (const Json* comps = member(defn, "computes"); comps != nullptr && comps->is_object()) {
        for (const auto& [cname, cv] : sorted_items(*comps)) {
            auto c = read_compute(name, cname, cv, s.relations);
            if (!c) return fail(std::move(c.error()));
            s.computes.emplace(cname, std::move(*c));
        }
    }

    // 6. idPrefix: any text, the empty one included.
    if (const Json* p = member(defn, "idPrefix"); p != nullptr && p->is_string()) {
        s.id_prefix = p->get<std::string>();
    }

    // 7., 8. model rules
    const std::string place = "schema " + std::string(name);
    if (auto st = definition::refuse_rule_like_keys(defn, place, definition::RuleMember::Model);
        !st) {
        return fail(std::move(st.error()));
    }
    auto read = definition::read_rule(defn, "read", place);
    if (!read) return fail(std::move(read.error()));
    s.read = std::move(*read);
    auto write = definition::read_rule(defn, "write", place);
    if (!write) return fail(std::move(write.error()));
    s.write = std::move(*write);

    // 9. indexes, unvalidated
    if (const Json* ix = member(defn, "indexes"); ix != nullptr && ix->is_array()) {
        s.indexes = *ix;
    }

    // 10., 11. location qualifiers; "" counts as absent.
    s.datasource = non_empty_text(defn, "datasource");
    s.ns = non_empty_text(defn, "namespace");
    return s;
}

}  // namespace quillet::schema::registry

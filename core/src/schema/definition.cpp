/*
 * Normalises the field definitions and access rules of a schema given as JSON, and answers a few
 * questions about the finished Schema. `normalize_fields` hands each object definition to
 * `field_from_object`, which refuses misplaced or misspelt rule keys before it reads the real
 * ones. `build_schema` applies the same pair, `refuse_rule_like_keys` then `read_rule`, to models,
 * relations and computed columns. Failures are returned as values and the first one ends the work;
 * keys are walked sorted, so which one is reported does not depend on input order.
 */
#include "schema/definition.hpp"

#include "permission/context.hpp"
#include "types.hpp"

namespace quillet::schema::definition {

namespace {

// Treats null as absent, unlike the function of the same name in build.cpp. The pointer leads into
// `obj` and is valid only as long as that value lives unchanged.
const Json* member(const Json& obj, std::string_view key) {
    auto it = obj.find(key);
    return it == obj.end() || it->is_null() ? nullptr : &*it;
}

bool all_texts(const Json& array) {
    for (const auto& item : array) {
        if (!item.is_string()) return false;
    }
    return true;
}

// The key folded the way a misspelt rule differs from the real one: ASCII letters lowered and
// one trailing "s" dropped ("Reads" → "read").
std::string folded_key(std::string_view key) {
    std::string out(key);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // Only one "s" goes, and a key that is just "s" stays whole: "writes" becomes "write", but
    // "readss" becomes "reads", which is no rule.
    if (out.size() > 1 && out.back() == 's') out.pop_back();
    return out;
}

// Compares exactly, so callers pass a key through `folded_key` first to catch misspellings.
bool is_rule(std::string_view key) { return key == "read" || key == "write"; }

// Rules below an object field are never judged: the object field's own rules decide for all of
// it. A host that writes one expects it to hold, so it is refused at any depth, with the place to
// move it to.
Status refuse_nested_rules(const Json& fields, const std::string& path, std::string_view model,
                           std::string_view top) {
    if (!fields.is_object()) return {};
    for (const auto& [name, def] : sorted_items(fields)) {
        if (!def.is_object()) continue;
        const std::string here = path + "." + name;
        // A misspelt rule ("Read", "writes") would not hold either.
        for (const auto& [key, value] : sorted_items(def)) {
            if (value.is_null() || !is_rule(folded_key(key))) continue;
            return fail("schema " + std::string(model) + " 字段 " + here + " 的 " + key +
                        " 规则不会生效：嵌套字段不支持 read/write，请把规则声明在对象字段 " +
                        std::string(top) + " 上");
        }
        // `here` grows with each level while `top` stays the outermost field. For a rule on lat
        // inside geo inside address, the message names address.geo.lat and advises moving the rule
        // to address.
        if (const Json* inner = member(def, "fields")) {
            if (auto st = refuse_nested_rules(*inner, here, model, top); !st) return st;
        }
    }
    return {};
}

// An ill-typed `type` or `required` is passed over and leaves the default, whereas a bad rule or
// an unknown strategy text fails the field.
Result<FieldDef> field_from_object(const std::string& name, const Json& obj,
                                   std::string_view model) {
    FieldDef f;
    if (auto it = obj.find("type"); it != obj.end() && it->is_string()) {
        f.type = it->get<std::string>();
    }
    if (auto it = obj.find("required"); it != obj.end() && it->is_boolean()) {
        f.required = it->get<bool>();
    }
    // A null default is the same as none.
    if (auto it = obj.find("default"); it != obj.end() && !it->is_null()) f.default_value = *it;
    const std::string place = "schema " + std::string(model) + " 字段 " + name;
    const RuleMember kind = name == "_id" ? RuleMember::IdField : RuleMember::Field;
    // Has to precede the `read_rule` calls: they look up the exact key only, so "Read" would go
    // unnoticed and leave the field with no rule configured.
    if (auto st = refuse_rule_like_keys(obj, place, kind); !st) {
        return fail(std::move(st.error()));
    }
    auto read = read_rule(obj, "read", place);
    if (!read) return fail(std::move(read.error()));
    f.read = std::move(*read);
    auto write = read_rule(obj, "write", place);
    if (!write) return fail(std::move(write.error()));
    f.write = std::move(*write);
    // A falsy `fields` counts as absent. A truthy one is searched for nested rules and then kept
    // as raw JSON, not turned into FieldDefs.
    if (auto it = obj.find("fields"); it != obj.end() && types::is_truthy(*it)) {
        if (auto st = refuse_nested_rules(*it, name, model, name); !st) {
            return fail(std::move(st.error()));
        }
        f.fields = *it;
    }
    if (auto it = obj.find("strategy"); it != obj.end() && it->is_string()) {
        const auto& s = it->get_ref<const std::string&>();
        // The only strategy is an auto-incremented `_id`; anything else would be silently
        // ignored by every planner, so it is refused here.
        if (s != "autoincrement" || name != "_id") {
            return fail("字段 " + name + " 的 strategy \"" + s +
                        "\" 非法（仅支持 \"autoincrement\"，且仅限 _id 字段）");
        }
        f.strategy = s;
    }
    return f;
}

}  // namespace

// Tries the full name first, then the part before the first dot, so "address.city" is accepted
// when only address is declared. Without a dot, `find` gives npos and `substr` returns the whole
// name again.
bool Schema::declares_selectable(std::string_view name) const {
    auto declared = [&](std::string_view n) {
        return n == "_id" || field(n) != nullptr || compute(n) != nullptr;
    };
    return declared(name) || declared(name.substr(0, name.find('.')));
}

void add_creator_field(Schema& schema) {
    FieldDef def;
    def.type = "string";
    // `emplace` does not replace an existing entry, so a `createdBy` declared by the schema keeps
    // its own definition.
    schema.fields.emplace("createdBy", std::move(def));
}

bool Schema::id_is_autoincrement() const {
    auto it = fields.find("_id");
    return it != fields.end() && it->second.strategy == "autoincrement";
}

// Keeps two cases apart: an absent or null key gives no rule, while [] gives a configured rule
// with an empty role list. One item that is not text refuses the whole rule, as in ["admin", 1],
// instead of being dropped.
Result<RoleList> read_rule(const Json& obj, std::string_view key, std::string_view place) {
    const Json* v = member(obj, key);
    if (v == nullptr) return std::nullopt;
    if (!v->is_array() || !all_texts(*v)) {
        return fail(std::string(place) + " 的 " + std::string(key) +
                    " 规则须为角色字符串数组（缺省或 null 为未配置），实际 " + compact(*v));
    }
    return collect_string_items(*v);
}

Status refuse_rule(const Json& obj, std::string_view key, std::string_view place,
                   std::string_view why) {
    if (member(obj, key) == nullptr) return {};
    return fail(std::string(place) + " 不接受 " + std::string(key) + " 规则：" + std::string(why));
}

// An empty text means the rule is accepted at that place. Models and ordinary fields take both
// rules, `_id` takes neither, relations and computed columns take only read. Any `rule` other than
// "write" is answered as read, so callers pass a folded rule name.
std::string_view rule_refused_reason(RuleMember member, std::string_view rule) {
    const bool write = rule == "write";
    switch (member) {
        case RuleMember::Model:
        case RuleMember::Field:
            return {};
        case RuleMember::IdField:
            return write ? "新文档的 _id 来自数据、new_id 或数据库，更新从不改写 _id；写入由模型的 "
                           "write 规则控制"
                         : "每次读取都返回 _id，任何调用方都可按它筛选、排序；读取由模型的 read "
                           "规则控制";
        case RuleMember::Relation:
            return write ? "经关系的写入按目标模型的 write 规则判定" : "";
        case RuleMember::Compute:
            return write ? "计算列的值不由调用方写入" : "";
    }
    return {};
}

Status refuse_rule_like_keys(const Json& obj, std::string_view place, RuleMember member) {
    if (!obj.is_object()) return {};
    const std::string where(place);
    for (const auto& [key, value] : sorted_items(obj)) {
        // Null is "not configured" for a rule, and so it is for a key that looks like one.
        if (value.is_null()) continue;
        const std::string rule = folded_key(key);
        // Checked for models only; in a field, relation or computed column such keys pass. Folding
        // applies here too, so "Updates" is caught as update.
        if (member == RuleMember::Model &&
            (rule == "insert" || rule == "update" || rule == "remove" || rule == "delete" ||
             rule == "create")) {
            return fail(where + " 的键 \"" + key +
                        "\" 不是规则，不会生效：模型只有 read 与 write 两条规则，一条 write "
                        "规则管所有写入（插入、更新、删除），请写作 \"write\"");
        }
        if (!is_rule(rule)) continue;
        const std::string_view refused = rule_refused_reason(member, rule);
        if (key == rule) {
            // The value is known not to be null here, so `refuse_rule` is certain to return the
            // failure.
            if (!refused.empty()) return refuse_rule(obj, key, place, refused);
            continue;
        }
        // Where the rule itself is refused, the message must not suggest the correct spelling. On
        // a relation, "Writes" is answered with the reason against write, while "Reads" falls
        // through to the advice to use "read".
        if (!refused.empty()) {
            return fail(where + " 的键 \"" + key + "\" 不是规则，不会生效，这里也不接受 " + rule +
                        " 规则：" + std::string(refused));
        }
        return fail(where + " 的键 \"" + key +
                    "\" 不是规则，不会生效：规则键区分大小写、不带 s，请写作 \"" + rule + "\"");
    }
    return {};
}

Result<FieldMap> normalize_fields(const Json* value, std::string_view model) {
    FieldMap out;
    // A missing or ill-typed `fields` gives an empty map, not a failure; only the entries inside
    // it can fail.
    if (value == nullptr || !value->is_object()) return out;
    // Walked in sorted key order, so the first failure reported is the smallest key.
    for (const auto& [name, def] : sorted_items(*value)) {
        // A bare text is shorthand for an object holding only `type`; the text is not checked
        // against known types here.
        if (def.is_string()) {
            FieldDef f;
            f.type = def.get<std::string>();
            out.emplace(name, std::move(f));
        } else if (def.is_object()) {
            auto f = field_from_object(name, def, model);
            if (!f) return fail(std::move(f.error()));
            out.emplace(name, std::move(*f));
        } else {
            return fail("字段 " + name + " 定义类型非法（须为类型字符串或对象）");
        }
    }
    return out;
}

Result<FieldMap> normalize_fields(const Json& value, std::string_view model) {
    return normalize_fields(&value, model);
}

// `build_schema` stores the indexes unvalidated, so each level is checked here and a malformed
// entry is skipped.
std::vector<std::vector<std::string>> Schema::unique_indexes() const {
    std::vector<std::vector<std::string>> out;
    if (!indexes.is_array()) return out;
    for (const Json& index : indexes) {
        if (!index.is_object()) continue;
        auto options = index.find("options");
        if (options == index.end() || !options->is_object()) continue;
        auto unique = options->find("unique");
        if (unique == options->end() || !types::is_truthy(*unique)) continue;
        auto keys = index.find("keys");
        if (keys == index.end() || !keys->is_object() || keys->empty()) continue;
        std::vector<std::string> fields;
        // Field names come out sorted, not in declared order, and the direction is dropped: {"b":
        // 1, "a": -1} gives a, b.
        for (const auto& [key, direction] : sorted_items(*keys)) fields.push_back(key);
        out.push_back(std::move(fields));
    }
    return out;
}

}  // namespace quillet::schema::definition

/*
 * Works out what one `$project` does to the known shape of a group document, without reading any
 * row. project_doc parses the specification into a Spec tree, decides from that whole tree whether
 * it is an inclusion or an exclusion, and has include or exclude build the new DocNode tree.
 * Leaves are copied together with their value index, so a renamed field still points at the same
 * value of the statement. Names, values and collisions are all checked during the parse, which is
 * why the builders return plain trees and have no failure to report.
 */
#include "dialect/select/group_shape.hpp"

#include <algorithm>

#include "types.hpp"

namespace quillet::dialect::select::group_agg {

namespace {

// Empty segments are kept: "a..b" gives "a", "", "b", and "" gives one empty segment. The result
// therefore has at least one element, which steps.back() in parse_members relies on. The views
// point into `text`, which must outlive them.
std::vector<std::string_view> split_path(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = text.find('.', start);
        if (dot == std::string_view::npos) {
            out.push_back(text.substr(start));
            return out;
        }
        out.push_back(text.substr(start, dot - start));
        start = dot + 1;
    }
}

// One entry of a `$project`, dotted names already spread into nested objects.
struct Spec {
    enum Kind { Include, Exclude, Path, Object };
    // Object is the default on purpose: a Spec{} made for an inner step of a dotted name, and an
    // entry filled by recursion, are objects without setting the kind.
    Kind kind = Object;
    std::string path;   // Path: the referenced field, without its "$"
    std::string shown;  // the entry's full dotted name, for messages
    std::vector<std::pair<std::string, Spec>> members;  // Object

    // The pointer leads into `members`, so appending to that same vector may invalidate it.
    Spec* member(std::string_view name) {
        for (auto& [key, spec] : members)
            if (key == name) return &spec;
        return nullptr;
    }
};

std::string refusal_tail() { return "：MongoDB 拒绝执行该投影"; }

std::string unsupported_value(const std::string& shown, const Json& value) {
    return "SQL 后端无法翻译 $group 之后 $project 的字段 " + shown + " = " + compact(value) +
           "（仅支持包含 1 / true、排除 0 / false 与字段路径 \"$字段\"；表达式、字面量与 $$ "
           "变量不支持）：拒绝静默改变输出";
}

bool valid_name(std::string_view name) {
    for (std::string_view seg : split_path(name))
        if (seg.empty() || seg.front() == '$') return false;
    return true;
}

// Looks at one level only; deeper objects are tested when parse_members recurses into them.
bool is_expression(const Json& object) {
    for (const auto& [key, value] : object.items())
        if (!key.empty() && key.front() == '$') return true;
    return false;
}

// `prefix` serves the messages only, while `depth` counts nested objects of the specification, not
// the steps of a dotted name.
Status parse_members(Spec& node, const Json& object, const std::string& prefix, std::size_t depth) {
    if (depth >= kMaxDepth) return fail(types::too_deep_message());
    for (const auto& [key, value] : sorted_items(object)) {
        const std::string shown = prefix.empty() ? key : prefix + "." + key;
        if (!valid_name(key)) {
            return fail("$group 之后的 $project 字段名 \"" + shown + "\" 非法（空段或以 $ 开头）" +
                        refusal_tail());
        }
        Spec entry;
        entry.shown = shown;
        if (value.is_boolean()) {
            entry.kind = value.get<bool>() ? Spec::Include : Spec::Exclude;
        } else if (value.is_number()) {
            // Read as a double so that 0.5 counts as non-zero; an integer read would truncate it
            // to 0 and turn the inclusion into an exclusion.
            entry.kind = value.get<double>() != 0 ? Spec::Include : Spec::Exclude;
        } else if (value.is_string() && value.get_ref<const std::string&>().starts_with('$') &&
                   !value.get_ref<const std::string&>().starts_with("$$") &&
                   valid_name(std::string_view(value.get_ref<const std::string&>()).substr(1))) {
            entry.kind = Spec::Path;
            entry.path = value.get_ref<const std::string&>().substr(1);
        } else if (value.is_object() && !value.empty() && !is_expression(value)) {
            if (auto st = parse_members(entry, value, shown, depth + 1); !st) return st;
        } else {
            return fail(unsupported_value(shown, value));
        }
        // "a.b" is the member b of a: every step but the last is an object of the projection.
        const auto steps = split_path(key);
        Spec* at = &node;
        // Objects made by earlier entries are shared: "a.b" creates a, and "a.c" then adds c to
        // it. With "a": 1 already present, "a.b" finds a leaf where it needs an object and is
        // refused.
        for (std::size_t i = 0; i + 1 < steps.size(); ++i) {
            Spec* next = at->member(steps[i]);
            if (!next) {
                at->members.emplace_back(std::string(steps[i]), Spec{});
                next = &at->members.back().second;
            } else if (next->kind != Spec::Object) {
                return fail("$group 之后的 $project 路径 " + shown + " 与其他字段冲突" +
                            refusal_tail());
            }
            at = next;
        }
        // Catches the same path spelled in two ways, as in {"a": {"b": 1}, "a.b": 1}, where b
        // already lies in a.
        if (at->member(steps.back())) {
            return fail("$group 之后的 $project 路径 " + shown + " 与其他字段冲突" +
                        refusal_tail());
        }
        at->members.emplace_back(std::string(steps.back()), std::move(entry));
    }
    return {};
}

// The first exclusion and the first inclusion or field path below `spec`; the top-level `_id`
// flag belongs to neither (it may be excluded from an inclusion, kept in an exclusion).
void find_modes(const Spec& spec, bool top, const Spec*& excluded, const Spec*& included) {
    for (const auto& [name, entry] : spec.members) {
        // Only a plain flag is skipped. An `_id` set from a field path, or given as an object,
        // counts like any other entry.
        if (top && name == "_id" && (entry.kind == Spec::Include || entry.kind == Spec::Exclude))
            continue;
        if (entry.kind == Spec::Object) {
            find_modes(entry, false, excluded, included);
        } else if (entry.kind == Spec::Exclude) {
            if (!excluded) excluded = &entry;
        } else if (!included) {
            included = &entry;
        }
    }
}

// True when a field path lies at any depth below `spec`; inclusions alone create nothing.
bool computes(const Spec& spec) {
    return std::any_of(spec.members.begin(), spec.members.end(), [](const auto& m) {
        return m.second.kind == Spec::Path || (m.second.kind == Spec::Object && computes(m.second));
    });
}

// An inclusion keeps what it names of `in` (none: missing or a value) and sets what its paths
// read from `root`. A nested entry keeps an object that `in` holds, and makes one where it sets a
// path, even when the path is missing and the object stays empty.
DocNode include(const Spec& spec, const DocNode* in, const DocNode& root, bool top) {
    // `in` narrows with each nested level while `root` stays the whole document, because a path
    // such as "$a.b" is read from the top wherever it is written.
    DocNode out;
    const bool names_id = std::any_of(spec.members.begin(), spec.members.end(),
                                      [](const auto& m) { return m.first == "_id"; });
    if (top && !names_id) {
        if (const DocNode* id = in ? in->member("_id") : nullptr) out.put("_id") = *id;
    }
    for (const auto& [name, entry] : spec.members) {
        const DocNode* held = in ? in->member(name) : nullptr;
        switch (entry.kind) {
            case Spec::Exclude:
                break;  // the top-level `_id` alone gets here
            case Spec::Include:
                // A missing field leaves no key at all, rather than an empty object.
                if (held) out.put(name) = *held;
                break;
            case Spec::Path:
                if (const DocNode* found = node_at(root, entry.path)) out.put(name) = *found;
                break;
            case Spec::Object: {
                // A scalar held under this name counts as no object. If x is a value, {"x": {"y":
                // 1}} drops x, while {"x": {"y": "$z"}} replaces it with an object.
                const DocNode* child = held && held->is_object() ? held : nullptr;
                if (child || computes(entry)) out.put(name) = include(entry, child, root, false);
                break;
            }
        }
    }
    return out;
}

// Edits a copy, so members not named keep their place and order. An object whose members are all
// excluded stays as an empty object. A top-level `_id` inclusion matches neither branch and is
// simply kept.
DocNode exclude(const Spec& spec, const DocNode& in) {
    DocNode out = in;
    for (const auto& [name, entry] : spec.members) {
        auto it = std::find_if(out.members.begin(), out.members.end(),
                               [&](const auto& m) { return m.first == name; });
        if (it == out.members.end()) continue;
        if (entry.kind == Spec::Exclude) {
            out.members.erase(it);
        } else if (entry.kind == Spec::Object && it->second.is_object()) {
            it->second = exclude(entry, it->second);
        }
    }
    return out;
}

}  // namespace

const DocNode* DocNode::member(std::string_view name) const {
    for (const auto& [key, node] : members)
        if (key == name) return &node;
    return nullptr;
}

// The reference holds only until the next put on the same node, which may move the members.
DocNode& DocNode::put(std::string_view name) {
    for (auto& [key, node] : members)
        if (key == name) return node;
    members.emplace_back(std::string(name), DocNode{});
    return members.back().second;
}

const DocNode* node_at(const DocNode& doc, std::string_view path) {
    const DocNode* at = &doc;
    for (std::string_view step : split_path(path)) {
        at = at->member(step);
        if (!at) return nullptr;
    }
    return at;
}

Result<DocNode> project_doc(const DocNode& doc, const Json& spec) {
    if (!spec.is_object()) {
        return fail("$group 之后的 $project 必须是对象，收到 " + compact(spec) + refusal_tail());
    }
    if (spec.empty()) return fail("$group 之后的 $project 至少需要一个输出字段" + refusal_tail());
    Spec root;
    if (auto st = parse_members(root, spec, "", 0); !st) return std::unexpected(st.error());
    const Spec* excluded = nullptr;
    const Spec* included = nullptr;
    find_modes(root, true, excluded, included);
    if (excluded && included) {
        return fail("$group 之后的 $project 混用了包含与排除（排除字段 " + excluded->shown + "）" +
                    refusal_tail());
    }
    bool inclusion = included != nullptr;
    // With neither mode found, the specification holds just the top-level `_id` flag, so the
    // lookup cannot return null: empty objects are refused earlier and any other leaf would have
    // set a mode. {"_id": 1} keeps `_id` alone; {"_id": 0} keeps everything else.
    if (!excluded && !included) inclusion = root.member("_id")->kind == Spec::Include;
    if (inclusion) return include(root, &doc, doc, true);
    return exclude(root, doc);
}

}  // namespace quillet::dialect::select::group_agg

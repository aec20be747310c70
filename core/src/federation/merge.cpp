#include "federation/merge.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "bson.hpp"

namespace quillet::federation::merge {

namespace {

std::string text_of(const Json& obj, std::string_view key) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::uint64_t row_cap(const Json& plan) {
    auto it = plan.find("maxRowsPerSource");
    if (it == plan.end()) return kDefaultMaxRows;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    // A plan built by hand may hold a non-negative cap as a signed integer.
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
        return static_cast<std::uint64_t>(it->get<std::int64_t>());
    }
    // Negative integers, fractions and every other kind fall back to the default.
    return kDefaultMaxRows;
}

// Unit key → position in "sources"; of two equal keys the later position wins.
std::map<std::string, std::size_t, std::less<>> unit_index(const Json& sources) {
    std::map<std::string, std::size_t, std::less<>> index;
    for (std::size_t i = 0; i < sources.size(); ++i) {
        const Json& entry = sources[i];
        if (!entry.is_object()) continue;
        auto it = entry.find("key");
        if (it == entry.end() || !it->is_string()) continue;
        index[it->get<std::string>()] = i;
    }
    return index;
}

// A row or parent without the key (or not an object at all) joins as null.
std::string join_key(const Json& doc, const std::string& field) {
    static const Json kNull;
    if (!doc.is_object()) return bson::id_key(kNull);
    auto it = doc.find(field);
    return bson::id_key(it == doc.end() ? kNull : *it);
}

std::vector<std::string> path_of(const Json& edge) {
    std::vector<std::string> path;
    auto it = edge.find("path");
    if (it == edge.end() || !it->is_array()) return path;
    path.reserve(it->size());
    for (const auto& item : *it) {
        path.push_back(item.is_string() ? item.get<std::string>() : std::string());
    }
    return path;
}

}  // namespace

// Level by level rather than recursively: the path comes from the caller's plan and may be of
// any length.
void collect_at_path(Json& docs, const std::vector<std::string>& path,
                     std::vector<std::reference_wrapper<Json>>& out) {
    std::vector<std::reference_wrapper<Json>> level;
    if (docs.is_array()) {
        for (auto& doc : docs) level.emplace_back(doc);
    }
    for (const auto& name : path) {
        std::vector<std::reference_wrapper<Json>> next;
        for (Json& doc : level) {
            if (!doc.is_object()) continue;
            auto it = doc.find(name);
            if (it == doc.end()) continue;
            if (it->is_array()) {
                for (auto& item : *it) next.emplace_back(item);
            } else {
                next.emplace_back(*it);
            }
        }
        level = std::move(next);
        if (level.empty()) return;
    }
    out.insert(out.end(), level.begin(), level.end());
}

namespace {

// Join keys the caller may not see come out only after every edge has joined: a unit's rows
// hold their own foreign key and the local keys of the rows below them side by side.
using Strips = std::vector<std::pair<std::vector<std::string>, std::string>>;

bool flag_of(const Json& e, std::string_view key) {
    auto it = e.find(key);
    return it != e.end() && it->is_boolean() && it->get<bool>();
}

// Every unit answered with an array of at most `cap` rows.
Status check_results(const std::vector<Json>& results, std::uint64_t cap) {
    for (std::size_t i = 0; i < results.size(); ++i) {
        if (!results[i].is_array()) {
            return fail("第 " + std::to_string(i) + " 个取数单元的结果必须是数组");
        }
        if (results[i].size() > cap) {
            return fail("第 " + std::to_string(i) + " 个取数单元返回 " +
                        std::to_string(results[i].size()) + " 行，超过联邦内存 join 上限 " +
                        std::to_string(cap) + "（拒绝静默全表拉取）");
        }
    }
    return {};
}

// One join edge as the merge reads it.
struct Edge {
    std::string rel;
    std::string local;
    std::string foreign;
    bool one = false;
    std::size_t unit = 0;  // into the results
    std::vector<std::string> path;
    // The most rows one parent receives; anything but a non-negative integer means no limit.
    std::optional<std::size_t> per_parent;
    // Over an `array` local field the parent's elements are matched one by one, as the
    // lookup of a read on one source matches them: a row joins when its foreign key equals
    // any element, once however many elements it equals, and a parent whose value there is
    // not an array joins nothing. Anywhere else the parent's whole value is the key.
    bool local_array = false;

    std::size_t attach_count(std::size_t rows) const {
        return per_parent ? std::min(rows, *per_parent) : rows;
    }
};

// The edge `edge` of the plan, its hidden join keys appended to `strips`.
Result<Edge> read_edge(const Json& edge,
                       const std::map<std::string, std::size_t, std::less<>>& index,
                       Strips& strips) {
    // A non-object edge has no rel or cardinality and is refused as such.
    static const Json kNoEdge = Json::object();
    const Json& e = edge.is_object() ? edge : kNoEdge;
    Edge out;
    out.rel = text_of(e, "rel");
    out.local = text_of(e, "local");
    out.foreign = text_of(e, "foreign");
    const std::string cardinality = text_of(e, "cardinality");
    const std::string key = text_of(e, "key");
    if (out.rel.empty() || cardinality.empty()) {
        return fail("非法 join 边：缺少 rel / cardinality");
    }
    auto unit = index.find(key);
    if (unit == index.end()) return fail("join 边引用了不存在的取数单元 key: " + key);
    out.one = cardinality == "one";
    out.unit = unit->second;
    out.path = path_of(e);
    if (auto lim = e.find("limit"); lim != e.end()) {
        if (lim->is_number_unsigned()) {
            out.per_parent = static_cast<std::size_t>(lim->get<std::uint64_t>());
        } else if (lim->is_number_integer() && lim->get<std::int64_t>() >= 0) {
            out.per_parent = static_cast<std::size_t>(lim->get<std::int64_t>());
        }
    }
    if (flag_of(e, "stripLocal") && !out.local.empty() && out.local != "_id") {
        strips.emplace_back(out.path, out.local);
    }
    if (flag_of(e, "stripForeign") && !out.foreign.empty() && out.foreign != "_id") {
        auto rows_path = out.path;
        rows_path.push_back(out.rel);
        strips.emplace_back(std::move(rows_path), out.foreign);
    }
    out.local_array = flag_of(e, "localArray");
    return out;
}

// The unit's own rows, not the merged output: a unit's result joins as fetched. Rows are kept by
// position, so the rows one parent gathers under several keys come back in the unit's order.
std::unordered_map<std::string, std::vector<std::size_t>> rows_by_key(const Edge& edge,
                                                                      const Json& unit_rows) {
    std::unordered_map<std::string, std::vector<std::size_t>> out;
    for (std::size_t r = 0; r < unit_rows.size(); ++r) {
        const Json& row = unit_rows[r];
        // A missing key never equals an element, not even null: only over an array do the
        // two come apart, since a missing scalar local key joins as null.
        if (edge.local_array && !(row.is_object() && row.contains(edge.foreign))) continue;
        out[join_key(row, edge.foreign)].push_back(r);
    }
    return out;
}

// Per parent, the row lists of its distinct keys, kept side by side in one list. Each row sits
// under one key only, so the lists of distinct keys never share a row and their sizes add up.
struct Match {
    bool parent = false;
    std::size_t first = 0;  // into `lists`
    std::size_t count = 0;
    std::size_t rows = 0;
};
struct Matches {
    std::vector<const std::vector<std::size_t>*> lists;
    std::vector<Match> matches;
};

Matches match_parents(
    const Edge& edge, const std::vector<std::reference_wrapper<Json>>& parents,
    const std::unordered_map<std::string, std::vector<std::size_t>>& rows_by_key) {
    Matches out;
    out.matches.resize(parents.size());
    std::vector<std::string> texts;
    for (std::size_t p = 0; p < parents.size(); ++p) {
        const Json& parent = parents[p];
        Match& m = out.matches[p];
        if (!parent.is_object()) continue;
        m.parent = true;
        m.first = out.lists.size();
        auto add = [&](const std::string& text) {
            auto hit = rows_by_key.find(text);
            if (hit == rows_by_key.end()) return;
            out.lists.push_back(&hit->second);
            ++m.count;
            m.rows += hit->second.size();
        };
        if (!edge.local_array) {
            add(join_key(parent, edge.local));
            continue;
        }
        auto value = parent.find(edge.local);
        if (value == parent.end() || !value->is_array()) continue;
        texts.clear();
        for (const Json& item : *value) texts.push_back(bson::id_key(item));
        std::sort(texts.begin(), texts.end());
        texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
        for (const auto& text : texts) add(text);
    }
    return out;
}

// Refuses an attaching that cannot give the one-source answer or that multiplies past `cap`.
Status check_attaching(const Edge& edge, const std::vector<Match>& matches, std::uint64_t cap) {
    if (edge.one && edge.local_array) {
        // On one source the lookup of a "one" relation is unwound: a parent whose elements
        // match several rows comes back once per row, which no attaching can give.
        for (const Match& m : matches) {
            if (m.rows <= 1) continue;
            return fail("第 " + std::to_string(edge.unit) + " 个取数单元经 one 关系 join 边 " +
                        edge.rel + " 挂接时，父文档的数组 " + edge.local + " 匹配到 " +
                        std::to_string(m.rows) +
                        " 行（单源读取会按匹配行重复该父文档，内存 join "
                        "无法给出同一结果）：请把该关系声明为 many，或保证每个父文档的数组至多"
                        "匹配一行");
        }
    }
    if (!edge.one) {
        // Parents sharing a key each receive every row under it, so the copies multiply with
        // the parents: they are held against the same cap as the unit's fetched rows before
        // any is made. A "one" edge copies at most one row per parent and cannot multiply.
        std::uint64_t attached = 0;
        for (const Match& m : matches) attached += edge.attach_count(m.rows);
        if (attached > cap) {
            return fail("第 " + std::to_string(edge.unit) + " 个取数单元经 join 边 " + edge.rel +
                        " 挂接 " + std::to_string(attached) + " 行，超过联邦内存 join 上限 " +
                        std::to_string(cap) + "（拒绝无界放大）");
        }
    }
    return {};
}

// Sets each parent's `rel`: its one row (or null), or its list of rows.
void attach_rows(const Edge& edge, std::vector<std::reference_wrapper<Json>>& parents,
                 const Matches& found, const Json& unit_rows) {
    std::vector<std::size_t> picked;
    for (std::size_t p = 0; p < parents.size(); ++p) {
        const Match& m = found.matches[p];
        if (!m.parent) continue;
        Json& parent = parents[p];
        if (edge.one) {
            parent[edge.rel] =
                m.count == 0 ? Json(nullptr) : unit_rows[found.lists[m.first]->front()];
            continue;
        }
        // The first rows in the unit's order: with several keys, at most `n` of each, merged.
        const std::size_t n = edge.attach_count(m.rows);
        picked.clear();
        for (std::size_t l = m.first; l < m.first + m.count; ++l) {
            const auto& list = *found.lists[l];
            picked.insert(picked.end(), list.begin(),
                          list.begin() + static_cast<std::ptrdiff_t>(std::min(n, list.size())));
        }
        if (m.count > 1) std::sort(picked.begin(), picked.end());
        picked.resize(std::min(n, picked.size()));
        Json many = Json::array();
        for (std::size_t r : picked) many.push_back(unit_rows[r]);
        parent[edge.rel] = std::move(many);
    }
}

// Joins one edge's unit rows onto the parents its path reaches in `out`.
Status join_edge(const Edge& edge, const std::vector<Json>& results, std::uint64_t cap,
                 Json& out) {
    const Json& unit_rows = results[edge.unit];
    const auto keyed = rows_by_key(edge, unit_rows);
    std::vector<std::reference_wrapper<Json>> parents;
    collect_at_path(out, edge.path, parents);
    const Matches found = match_parents(edge, parents, keyed);
    if (auto st = check_attaching(edge, found.matches, cap); !st) return st;
    attach_rows(edge, parents, found, unit_rows);
    return {};
}

void strip_keys(const Strips& strips, Json& out) {
    for (const auto& [path, key] : strips) {
        std::vector<std::reference_wrapper<Json>> docs;
        collect_at_path(out, path, docs);
        for (Json& doc : docs) {
            if (doc.is_object()) doc.erase(key);
        }
    }
}

}  // namespace

Result<Json> merge_federated(const Json& plan, const std::vector<Json>& results) {
    const Json* sources = nullptr;
    if (plan.is_object()) {
        auto it = plan.find("sources");
        if (it != plan.end() && it->is_array()) sources = &*it;
    }
    if (!sources) return fail("联邦计划缺少 sources");
    if (results.size() != sources->size()) {
        return fail("联邦结果数与取数单元数不一致: results = " + std::to_string(results.size()) +
                    ", sources = " + std::to_string(sources->size()));
    }
    const std::uint64_t cap = row_cap(plan);
    if (auto st = check_results(results, cap); !st) return std::unexpected(st.error());

    Json out = results.empty() ? Json::array() : results[0];
    const auto index = unit_index(*sources);

    auto join = plan.find("join");
    if (join == plan.end() || !join->is_object()) return out;
    auto edges = join->find("edges");
    if (edges == join->end() || !edges->is_array()) return out;

    Strips strips;
    for (const Json& e : *edges) {
        auto edge = read_edge(e, index, strips);
        if (!edge) return std::unexpected(edge.error());
        if (auto st = join_edge(*edge, results, cap, out); !st) return std::unexpected(st.error());
    }
    strip_keys(strips, out);
    return out;
}

}  // namespace quillet::federation::merge

// Routing of federated queries, seen from inside: which relations leave their parent's query,
// which join keys are added where, and the keys, depths and paths of the units and edges. The
// Python surface shows only the planned commands, which hide most of this.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "federation/merge.hpp"
#include "federation/route.hpp"
#include "pipeline/parse.hpp"
#include "schema/registry.hpp"

using namespace quillet;
using namespace quillet::federation::plan;
using quillet::datasource::DataSourceConfig;
using quillet::pipeline::ast::Ast;
using schema::registry::Registry;
using Strings = std::vector<std::string>;

namespace {

Json fed_json(const char* text) { return Json::parse(text); }

// A → b (one, via bId) → B → c (one, via cId) → C, and A → tags (many, via aId) → T. Each model's
// location is given as a definition fragment.
struct Locs {
    const char* a = "{}";
    const char* b = "{}";
    const char* c = "{}";
    const char* t = "{}";
    const char* c_kind = "one";
};

Registry tree(const Locs& locs) {
    Registry r;
    Json a = fed_json(
        R"({"name": "A", "timestamps": false, "fields": {"title": "string", "bId": "string"},
                   "relations": {"b": {"model": "B", "type": "one", "localField": "bId",
                                       "foreignField": "_id"},
                                 "tags": {"model": "T", "foreignField": "aId"},
                                 "ghost": {"model": "Missing"}}})");
    Json b = fed_json(
        R"({"name": "B", "timestamps": false, "fields": {"label": "string", "cId": "string"},
                   "relations": {"c": {"model": "C", "localField": "cId", "foreignField": "key"}}})");
    b["relations"]["c"]["type"] = locs.c_kind;
    Json c =
        fed_json(R"({"name": "C", "timestamps": false, "fields": {"x": "int", "key": "string"}})");
    Json t = fed_json(
        R"({"name": "T", "timestamps": false, "fields": {"aId": "string", "tag": "string"}})");
    for (auto [defn, loc] : {std::pair{&a, locs.a}, {&b, locs.b}, {&c, locs.c}, {&t, locs.t}}) {
        defn->update(fed_json(loc));
        auto ok = r.register_schema(*defn);
        EXPECT_TRUE(ok) << ok.error();
    }
    return r;
}

struct Routed {
    Ast ast;
    std::vector<UnitSpec> units;
    std::vector<EdgeSpec> edges;
    std::vector<Json> notes;
    Status status;
};

Routed route_gql(const Registry& r, const char* gql, const Json& params = Json::object(),
                 const Json& config = nullptr) {
    Routed out;
    auto ast = pipeline::parse::parse_gql(gql);
    EXPECT_TRUE(ast) << ast.error();
    out.ast = std::move(*ast);
    auto cfg = DataSourceConfig::from_json(config);
    EXPECT_TRUE(cfg) << cfg.error();
    out.status = route::walk(out.ast.model, *cfg, out.ast.fields, out.ast.relations, {}, params, r,
                             out.units, out.edges, out.notes);
    if (out.status) route::detect_cross_source_sort(out.ast, params, out.edges, out.notes);
    return out;
}

Strings rel_names(const pipeline::ast::Relations& rels) {
    Strings names;
    for (const auto& [name, _] : rels) names.push_back(name);
    return names;
}

}  // namespace

TEST(FederationRoute, OneLocationLeavesTheQueryUntouched) {
    const Registry r = tree({});
    const char* gql = "A { title b { label c { x } } tags { tag } }";
    auto routed = route_gql(r, gql);
    ASSERT_TRUE(routed.status) << routed.status.error();
    EXPECT_EQ(routed.ast, *pipeline::parse::parse_gql(gql));
    EXPECT_TRUE(routed.units.empty());
    EXPECT_TRUE(routed.edges.empty());
    EXPECT_TRUE(routed.notes.empty());
}

TEST(FederationRoute, ThreeSourcesAreRecordedInPostOrder) {
    const Registry r = tree({.a = R"({"datasource": "s1"})",
                             .b = R"({"datasource": "s2"})",
                             .c = R"({"datasource": "s3"})"});
    auto routed = route_gql(r, "A { title b { label c { x } } }");
    ASSERT_TRUE(routed.status) << routed.status.error();

    // The root keeps its fields plus the local key of b; b is gone from it.
    EXPECT_EQ(routed.ast.fields, (Strings{"title", "bId"}));
    EXPECT_TRUE(routed.ast.relations.empty());

    ASSERT_EQ(routed.units.size(), 2u);
    const UnitSpec& c = routed.units[0];
    const UnitSpec& b = routed.units[1];
    EXPECT_EQ(c.key, "1");
    EXPECT_EQ(c.model, "C");
    EXPECT_EQ(c.datasource, "s3");
    EXPECT_EQ(c.depth, 1u);
    EXPECT_EQ(c.query.model, "C");
    EXPECT_EQ(c.query.fields, (Strings{"x", "key"}));
    EXPECT_EQ(b.key, "2");
    EXPECT_EQ(b.depth, 0u);
    EXPECT_EQ(b.datasource, "s2");
    // b's own "_id" foreign key is never added; c's local key is.
    EXPECT_EQ(b.query.fields, (Strings{"label", "cId"}));
    EXPECT_TRUE(b.query.relations.empty());

    ASSERT_EQ(routed.edges.size(), 2u);
    // Routing only notes what the caller selected; the planner decides what the merge strips.
    EXPECT_EQ(sorted_keys(routed.edges[0].to_value()),
              sorted_keys(fed_json(R"({"parent": "B", "rel": "c", "local": "cId",
        "foreign": "key", "cardinality": "one", "path": ["b"], "key": "1",
        "limit": null, "localArray": false, "stripForeign": false, "stripLocal": false})")));
    EXPECT_EQ(sorted_keys(routed.edges[1].to_value()),
              sorted_keys(fed_json(R"({"parent": "A", "rel": "b", "local": "bId",
        "foreign": "_id", "cardinality": "one", "path": [], "key": "2",
        "limit": null, "localArray": false, "stripForeign": false, "stripLocal": false})")));
    // Every key here was added by routing, except "_id", which every read returns.
    EXPECT_FALSE(routed.edges[0].local_selected);
    EXPECT_FALSE(routed.edges[0].foreign_selected);
    EXPECT_FALSE(routed.edges[1].local_selected);
    EXPECT_TRUE(routed.edges[1].foreign_selected);
}

TEST(FederationRoute, RelationOnTheParentsLocationCarriesTheDeeperSplit) {
    const Registry r = tree({.a = R"({"datasource": "s1"})",
                             .b = R"({"datasource": "s1"})",
                             .c = R"({"datasource": "s3"})"});
    auto routed = route_gql(r, "A { title b { label c { x } } }");
    ASSERT_TRUE(routed.status) << routed.status.error();
    ASSERT_EQ(rel_names(routed.ast.relations), (Strings{"b"}));
    const auto& b = routed.ast.relations[0].second;
    EXPECT_EQ(b.fields, (Strings{"label", "cId"}));
    EXPECT_TRUE(b.relations.empty());
    ASSERT_EQ(routed.units.size(), 1u);
    EXPECT_EQ(routed.units[0].key, "1");
    EXPECT_EQ(routed.units[0].depth, 1u);
    ASSERT_EQ(routed.edges.size(), 1u);
    EXPECT_EQ(routed.edges[0].path, (Strings{"b"}));
    EXPECT_EQ(routed.edges[0].parent, "B");
}

// Same source, different namespaces: MongoDB cannot look up across databases, SQL joins across
// schemas itself. A source the configuration does not declare counts as not SQL.
TEST(FederationRoute, NamespacesSplitOnlyOffSql) {
    const Locs locs{.a = R"({"datasource": "main", "namespace": "n1"})",
                    .b = R"({"datasource": "main", "namespace": "n2"})"};
    const Registry r = tree(locs);
    const char* gql = "A { title b { label } }";
    struct Case {
        const char* config;
        std::size_t units;
    };
    for (const Case& c : {Case{"null", 1}, Case{R"({"sources": {"main": "mongo"}})", 1},
                          Case{R"({"sources": {"other": "mysql"}})", 1},
                          Case{R"({"sources": {"main": "mysql"}})", 0},
                          Case{R"({"sources": {"main": "sqlite"}})", 0}}) {
        auto routed = route_gql(r, gql, Json::object(), fed_json(c.config));
        ASSERT_TRUE(routed.status) << routed.status.error();
        EXPECT_EQ(routed.units.size(), c.units) << c.config;
    }

    // Equal namespaces stay together on an undeclared source.
    const Registry same = tree({.a = R"({"datasource": "x", "namespace": "n1"})",
                                .b = R"({"datasource": "x", "namespace": "n1"})"});
    EXPECT_TRUE(route_gql(same, gql).units.empty());
    // A namespace against none differs.
    const Registry one_ns = tree({.b = R"({"namespace": "n1"})"});
    EXPECT_EQ(route_gql(one_ns, gql).units.size(), 1u);
}

TEST(FederationRoute, JoinKeysAreAddedOnceAndNeverAsId) {
    const Registry r = tree({.t = R"({"datasource": "s2"})"});
    // tags joins on the root's "_id": nothing is added to the root's (empty) field list.
    auto routed = route_gql(r, "A { tags { tag } }");
    ASSERT_TRUE(routed.status);
    EXPECT_TRUE(routed.ast.fields.empty());
    EXPECT_EQ(routed.units[0].query.fields, (Strings{"tag", "aId"}));
    // A selection that already holds the foreign key keeps it once; an empty one gets it alone.
    EXPECT_EQ(route_gql(r, "A { tags { aId tag } }").units[0].query.fields,
              (Strings{"aId", "tag"}));

    // No plain field selected reads `_id` alone, so the join keys join the empty selections.
    const Registry rb = tree({.b = R"({"datasource": "s2"})", .c = R"({"datasource": "s3"})"});
    auto only_rel = route_gql(rb, "A { b { c { x } } }");
    EXPECT_EQ(only_rel.ast.fields, (Strings{"bId"}));
    EXPECT_EQ(only_rel.units[1].query.fields, (Strings{"cId"}));
    EXPECT_EQ(route_gql(rb, "A { bId b { label } }").ast.fields, (Strings{"bId"}));

    Strings none;
    route::ensure_field(none, "a");
    EXPECT_EQ(none, (Strings{"a"}));
    Strings fields{"a"};
    route::ensure_field(fields, "");
    route::ensure_field(fields, "_id");
    route::ensure_field(fields, "a");
    route::ensure_field(fields, "b");
    EXPECT_EQ(fields, (Strings{"a", "b"}));
}

TEST(FederationRoute, AdjacentSplitRelationsAreAllVisited) {
    const Registry r = tree({.b = R"({"datasource": "s2"})", .t = R"({"datasource": "s3"})"});
    auto routed = route_gql(r, "A { title b { label } tags { tag } }");
    ASSERT_TRUE(routed.status) << routed.status.error();
    EXPECT_TRUE(routed.ast.relations.empty());
    ASSERT_EQ(routed.units.size(), 2u);
    EXPECT_EQ(routed.units[0].model, "B");
    EXPECT_EQ(routed.units[1].model, "T");
    EXPECT_EQ(routed.edges[1].cardinality, "many");
}

TEST(FederationRoute, ChildPagingThatIsSetIsReported) {
    const Registry r = tree({.t = R"({"datasource": "s2"})"});
    const char* gql = "A { title tags(limit: $lim, skip: $sk, sort: $so) { tag } }";
    struct Case {
        const char* params;
        Strings keys;
    };
    for (const Case& c :
         {Case{"{}", {}}, Case{R"({"lim": null, "sk": null})", {}},
          Case{R"({"lim": 10})", {"limit"}},
          Case{R"({"lim": 10, "sk": 0, "so": {"tag": 1}})", {"sort", "skip", "limit"}}}) {
        auto routed = route_gql(r, gql, fed_json(c.params));
        ASSERT_TRUE(routed.status);
        Strings got;
        for (const auto& note : routed.notes) {
            EXPECT_EQ(note["code"], "crossSourceChildPaging");
            EXPECT_EQ(note["layer"], "federation");
            EXPECT_EQ(
                note["hint"],
                "把该关系的 $sort/$skip/$limit 上移到根查询，或由 Host 在内存 join 后自行分页");
            got.push_back(note["message"].get<std::string>());
        }
        Strings want;
        for (const auto& k : c.keys) want.push_back("跨源关系 A.tags 的 $" + k + " 无法按父下推");
        EXPECT_EQ(got, want) << c.params;
        // The unit keeps its paging: it applies to the whole fetch.
        EXPECT_EQ(routed.units[0].query.params.at("limit"), "$lim");
    }
}

TEST(FederationRoute, RootSortOnASplitRelationIsReportedOncePerKey) {
    const char* gql = "A(sort: $s) { title b { label } }";
    const Json params = fed_json(R"({"s": {"b.label": 1, "b.cId": -1, "bId": 1, "title": 1}})");
    auto split = route_gql(tree({.b = R"({"datasource": "s2"})"}), gql, params);
    ASSERT_TRUE(split.status);
    ASSERT_EQ(split.notes.size(), 2u);
    // In the order of the sort's keys.
    EXPECT_EQ(sorted_keys(split.notes[0]),
              sorted_keys(fed_json(R"({"code": "crossSourceSort", "layer": "federation",
        "message": "跨源排序无法下推: b.label", "hint": "排序改用本源字段，或由 Host 在内存 join 后自行排序"})")));
    EXPECT_EQ(split.notes[1]["message"], "跨源排序无法下推: b.cId");

    EXPECT_TRUE(route_gql(tree({}), gql, params).notes.empty());
    // A sort below the root, or a root sort that is not an object, says nothing.
    const Registry deep = tree({.c = R"({"datasource": "s2"})"});
    EXPECT_TRUE(route_gql(deep, "A(sort: $s) { b { c { x } } }", fed_json(R"({"s": {"c.x": 1}})"))
                    .notes.empty());
    EXPECT_TRUE(
        route_gql(tree({.b = R"({"datasource": "s2"})"}), gql, fed_json(R"({"s": "b.label"})"))
            .notes.empty());
}

TEST(FederationRoute, FailuresEndRouting) {
    // Only a split relation must have a federable kind.
    const Locs many_to_many{.c = R"({"datasource": "s3"})", .c_kind = "manyToMany"};
    auto bad = route_gql(tree(many_to_many), "A { b { c { x } } }");
    ASSERT_FALSE(bad.status);
    EXPECT_EQ(bad.status.error(),
              "跨源关系 B.c 的 cardinality 非法（须为 one/many，实际 \"manyToMany\"）");
    EXPECT_TRUE(route_gql(tree({.c_kind = "manyToMany"}), "A { b { c { x } } }").status);

    auto ghost = route_gql(tree({}), "A { ghost { x } }");
    ASSERT_FALSE(ghost.status);
    EXPECT_EQ(ghost.status.error(), "Schema 未注册: Missing");
    auto root = route_gql(tree({}), "Nope { x }");
    ASSERT_FALSE(root.status);
    EXPECT_EQ(root.status.error(), "Schema 未注册: Nope");
}

TEST(FederationMerge, PathCollectionEntersArraysAndSkipsTheRest) {
    Json docs = fed_json(R"([{"b": [{"c": 1}, {"c": [2, 3]}, 4]}, {"b": {"c": 5}}, {"x": 1}, 7])");
    std::vector<std::reference_wrapper<Json>> out;
    federation::merge::collect_at_path(docs, {"b", "c"}, out);
    Json got = Json::array();
    for (const Json& v : out) got.push_back(v);
    EXPECT_EQ(got, fed_json("[1, 2, 3, 5]"));
    out.clear();
    federation::merge::collect_at_path(docs, {}, out);
    EXPECT_EQ(out.size(), 4u);
}

// Python hands non-negative integers over unsigned; a plan built in C++ may hold them signed.
TEST(FederationMerge, RowCapReadsSignedIntegers) {
    const Json rows = fed_json(R"([[{}, {}]])");
    const std::vector<Json> results(rows.begin(), rows.end());
    Json plan = fed_json(R"({"sources": [{"key": "0"}]})");
    plan["maxRowsPerSource"] = Json(std::int64_t{1});
    auto capped = federation::merge::merge_federated(plan, results);
    ASSERT_FALSE(capped);
    EXPECT_EQ(capped.error(),
              "第 0 个取数单元返回 2 行，超过联邦内存 join 上限 1（拒绝静默全表拉取）");
    plan["maxRowsPerSource"] = Json(std::int64_t{-1});
    EXPECT_TRUE(federation::merge::merge_federated(plan, results));
}

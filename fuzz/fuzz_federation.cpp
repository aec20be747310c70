// A federated read and its merge as the host drives them: {"gql", "params", "ctx", "ds": the
// data-source configuration (a fixed one when absent), "t2q", "results": one array per unit,
// "plan": a plan value of the host's own to merge instead}. The models live on a MongoDB source
// in two namespaces, on a PostgreSQL source in two namespaces and on a second MongoDB source, so
// relations stay, split across sources, or split across namespaces of one source.
//
// A plan has its full shape, every unit's commands carry the unit's own location, every edge
// names a unit, and planning and merging give the same answer twice. A merge that succeeds gives
// exactly the root unit's documents.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "federation/merge.hpp"
#include "federation/plan.hpp"
#include "input.hpp"
#include "permission/context.hpp"
#include "schema/registry.hpp"

using namespace quillet;

namespace {

// The placement decides which case each relation exercises: "pets" stays beside Author, "home"
// changes only the namespace, "books" and "fans" change the source, and "reviews" changes the
// namespace within "wh". The "bookCount" compute counts over a relation that leaves its source.
// Moving a model to another source or namespace changes what is covered.
constexpr std::string_view kSchemas = R"([
  {"name": "Author", "read": ["reader", "creator"],
   "fields": {"name": "string", "cityId": "string", "rank": "int"},
   "relations": {"books": {"model": "Book", "foreignField": "authorId"},
                 "home": {"model": "City", "type": "one", "localField": "cityId",
                          "foreignField": "_id"},
                 "pets": {"model": "Pet", "foreignField": "ownerId"},
                 "fans": {"model": "Book", "type": "manyToMany", "foreignField": "fanId"}},
   "computes": {"bookCount": {"agg": {"$count": "books"}}}},
  {"name": "Book", "datasource": "wh", "namespace": "lib",
   "fields": {"title": "string", "authorId": "string", "publisherId": "string", "year": "int"},
   "relations": {"author": {"model": "Author", "type": "one", "localField": "authorId",
                            "foreignField": "_id"},
                 "reviews": {"model": "Review", "foreignField": "bookId"},
                 "publisher": {"model": "Publisher", "type": "one", "localField": "publisherId",
                               "foreignField": "_id"}}},
  {"name": "Review", "datasource": "wh", "namespace": "crit",
   "fields": {"bookId": "string", "stars": "int"}},
  {"name": "Publisher", "datasource": "lake", "namespace": "p",
   "fields": {"name": "string"},
   "relations": {"books": {"model": "Book", "foreignField": "publisherId"}}},
  {"name": "City", "namespace": "geo", "fields": {"name": "string"}},
  {"name": "Pet", "fields": {"ownerId": "string", "kind": "string"}}
])";

// The names "wh" and "lake" must stay in step with the "datasource" members in kSchemas.
constexpr std::string_view kConfig =
    R"({"sources": {"default": "mongo", "wh": "postgres", "lake": "mongodb"}})";

// Both registries are built on the first call and shared by later inputs, so they are handed out
// as const: a change made for one input would show in the next.
const schema::registry::Registry& registry(bool text2query) {
    static const auto build = [](bool t2q) {
        schema::registry::Registry r;
        for (const Json& defn : Json::parse(kSchemas)) {
            // The schemas are fixed, so a refusal here points at them or at the registry, never at
            // the input.
            if (auto st = r.register_schema(defn); !st) fuzz::report_fault(st.error());
        }
        if (t2q) r.profile.kind = schema::registry::Profile::Text2Query;
        return r;
    };
    static const schema::registry::Registry standard = build(false);
    static const schema::registry::Registry reduced = build(true);
    return text2query ? reduced : standard;
}

// Two refusals are equal only if their messages are. Testing has_value first makes the dereference
// of both sides valid once a holds a value.
bool same(const Result<Json>& a, const Result<Json>& b) {
    if (a.has_value() != b.has_value()) return false;
    return a ? *a == *b : a.error() == b.error();
}

// The t2q flag must be the one the registry was chosen with, since the expected row cap depends on
// it.
void check_plan(const Json& plan, bool t2q) {
    using fuzz::member;
    auto fault = [&](const std::string& why) {
        fuzz::report_fault("federated plan: " + why + ": " + compact(plan));
    };
    if (member(plan, "v") != federation::plan::kPlanVersion ||
        member(plan, "kind") != "federated") {
        fault("version or kind");
    }
    const std::uint64_t cap =
        t2q ? federation::plan::kMaxRowsText2Query : federation::plan::kMaxRowsStandard;
    if (member(plan, "maxRowsPerSource") != cap) fault("row cap");
    if (!member(plan, "degraded").is_array()) fault("degraded");
    const Json& sources = member(plan, "sources");
    if (!sources.is_array() || sources.empty()) fault("no sources");
    // The root unit has to come first, because check_merge takes the first result list as the root
    // documents.
    if (member(sources[0], "key") != "0" || member(sources[0], "model") != member(plan, "root")) {
        fault("root unit");
    }
    // Filled while walking the units and complete before the edges are looked up in it.
    std::set<std::string> keys;
    for (const Json& unit : sources) {
        const Json& key = member(unit, "key");
        // The insert does the duplicate test: it reports false for a key already seen. The type
        // test in front keeps get from throwing on another type.
        if (!key.is_string() || !keys.insert(key.get<std::string>()).second) fault("unit keys");
        if (!member(unit, "commands").is_array() || member(unit, "commands").empty()) {
            fault("unit without commands");
        }
        for (const Json& cmd : member(unit, "commands")) {
            if (!member(cmd, "kind").is_string() || !member(cmd, "collection").is_string() ||
                member(cmd, "source") != member(unit, "source") ||
                member(cmd, "namespace") != member(unit, "namespace")) {
                fault("command away from its unit's location");
            }
        }
    }
    const Json& join = member(plan, "join");
    if (member(join, "type") != "hash" || !member(join, "edges").is_array()) fault("join");
    std::size_t last_depth = 0;
    for (const Json& edge : member(join, "edges")) {
        const Json& key = member(edge, "key");
        // The root's key "0" is no valid target, as an edge attaches a unit to a parent and the
        // root has none.
        if (!key.is_string() || key == "0" || !keys.contains(key.get<std::string>())) {
            fault("edge to no unit");
        }
        const Json& card = member(edge, "cardinality");
        if (card != "one" && card != "many") fault("edge cardinality");
        // Parents are attached before the rows below them.
        const std::size_t depth = member(edge, "path").size();
        // Equal depths are fine: path lengths 1, 1, 2 pass, while 1, 2, 1 fails at the third edge.
        if (depth < last_depth) fault("edges not ordered by path length");
        last_depth = depth;
    }
    // The root accounts for the extra one: units "0", "1" and "2" need two edges.
    if (keys.size() != member(join, "edges").size() + 1) fault("one edge per split unit");
}

// The results resized to the plan's unit count, so the join itself runs.
std::vector<Json> fitted(std::vector<Json> results, const Json& plan) {
    // Surplus results are cut and missing ones become empty arrays: one result for three units
    // turns into that result and two empty lists. The vector is taken by value, so the caller's
    // list stays as it was.
    results.resize(fuzz::member(plan, "sources").size(), Json::array());
    return results;
}

void check_merge(const Json& plan, const std::vector<Json>& results) {
    auto merged = federation::merge::merge_federated(plan, results);
    auto again = federation::merge::merge_federated(plan, results);
    if (!same(merged, again)) fuzz::report_fault("merge is not deterministic");
    // A refusal is a valid answer for odd plans or results, provided both runs gave the same one.
    if (!merged) return;
    const std::size_t roots = results.empty() ? 0 : results.front().size();
    // Joined rows belong inside their root document, so a root with many matches must not be
    // repeated and one without a match must not be dropped.
    if (!merged->is_array() || merged->size() != roots) {
        fuzz::report_fault("merge changed the number of root documents");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto in = fuzz::decode_json(data, size);
    if (!in || !in->is_object()) return fuzz::kReject;
    using fuzz::member;

    std::vector<Json> results;
    if (const Json& r = member(*in, "results"); r.is_array()) results.assign(r.begin(), r.end());
    // The host's own plan gets the results unfitted, so the merge also has to answer when their
    // number does not suit the units. This runs before "gql" is looked at, so an input may consist
    // of a plan and results only.
    if (in->contains("plan")) check_merge((*in)["plan"], results);

    const Json& gql = member(*in, "gql");
    if (!gql.is_string()) return 0;
    // Only a JSON true selects the reduced profile; 1 or "true" does not.
    const bool t2q = member(*in, "t2q") == true;
    const auto& reg = registry(t2q);
    Json params = member(*in, "params");
    if (!params.is_object()) params = Json::object();
    std::optional<permission::Context> ctx;
    if (const Json& c = member(*in, "ctx"); !c.is_null()) ctx = permission::context_from_value(c);
    // Tested by presence, so an explicit null or any malformed configuration reaches the planner,
    // and only a missing "ds" gets the fixed one.
    const Json ds = in->contains("ds") ? (*in)["ds"] : Json::parse(kConfig);

    const std::string& text = gql.get_ref<const std::string&>();
    auto plan = federation::plan::plan_federated(text, params, reg, ctx, ds);
    auto again = federation::plan::plan_federated(text, params, reg, ctx, ds);
    if (!same(plan, again)) fuzz::report_fault("federated planning is not deterministic");
    if (!plan) return 0;
    check_plan(*plan, t2q);
    // Fitting the results keeps a mere count mismatch from ending the merge early.
    check_merge(*plan, fitted(results, *plan));
    return 0;
}

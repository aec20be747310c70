// The read and write planners as the host calls them, every entry on one input: {"gql", "params",
// "ctx", "model", "cond", "data", "opts", "docs", "ids", "now", "found", "doc", "items", "b",
// "w": the write-side models instead of the read-side ones, "t2q": the text2query profile}.
//
// Every plan answers or refuses the same way twice; every command document it hands out sits
// where the host looks for one, with a known kind and its location keys; and every one of them
// translates for the chosen SQL backend into statements that pass the SQL checks. A read plan's
// postprocess value also goes through the host's read loop (prepare, then strip) over the items.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "command/bulk.hpp"
#include "command/count.hpp"
#include "command/finalize.hpp"
#include "command/insert.hpp"
#include "command/mutation.hpp"
#include "command/read_plan.hpp"
#include "command/remove.hpp"
#include "command/update.hpp"
#include "command/upsert.hpp"
#include "command/write_gate.hpp"
#include "computes/registry.hpp"
#include "input.hpp"
#include "permission/context.hpp"
#include "sql.hpp"

using namespace quillet;

namespace {

// A blog: posts with a unique slug, creator rights and an RBAC overlay; comments with replies; a
// cover per post; accounts with several unique indexes; an autoincrement id; an archive model; a
// relation of an unknown kind and one to a model that is not registered.
constexpr std::string_view kWriteSchemas = R"([
  {"name": "Post", "collection": "posts", "idPrefix": "post",
   "write": ["editor", "clerk", "owner", "viewer", "patcher", "creator"],
   "fields": {"title": "string", "status": "string", "slug": "string", "views": "int",
              "tag": {"type": "string", "default": "general"},
              "pinned": {"type": "boolean", "write": ["editor"]},
              "body": {"type": "object", "fields": {"lang": "string"}}, "labels": "array"},
   "relations": {"comments": {"model": "Comment", "foreignField": "postId"},
                 "cover": {"model": "Cover", "type": "one", "foreignField": "postId"},
                 "audits": {"model": "Audit", "foreignField": "postId", "read": ["auditor"]}},
   "computes": {"headline": {"fn": true, "depends": ["title"]},
                "commentCount": {"agg": {"$count": "comments"}}},
   "indexes": [{"keys": {"slug": 1}, "options": {"unique": true}}]},
  {"name": "Comment", "idPrefix": "cmt", "timestamps": false,
   "fields": {"text": "string", "postId": "string", "parentId": "string"},
   "relations": {"replies": {"model": "Comment", "foreignField": "parentId"},
                 "post": {"model": "Post", "type": "one", "localField": "postId",
                          "foreignField": "_id"}}},
  {"name": "Cover", "idPrefix": "cov", "timestamps": false,
   "fields": {"url": "string", "postId": "string"}},
  {"name": "Audit", "idPrefix": "aud", "timestamps": false, "fields": {"postId": "string"}},
  {"name": "Account", "idPrefix": "acc", "read": ["creator", "staff"],
   "fields": {"email": "string", "name": "string", "plan": "string"},
   "indexes": [{"keys": {"email": 1}, "options": {"unique": true}}, {"keys": {"name": 1}},
               {"keys": {}, "options": {"unique": true}},
               {"keys": {"plan": 1, "name": 1}, "options": {"unique": 1}}]},
  {"name": "Counter", "timestamps": false,
   "fields": {"_id": {"type": "int", "strategy": "autoincrement"}, "n": "int"}},
  {"name": "Frozen", "idPrefix": "frz", "write": [], "timestamps": false,
   "fields": {"name": "string"}},
  {"name": "Log", "_isArchive": true, "timestamps": false, "fields": {"postId": "string"},
   "relations": {"post": {"model": "Post", "type": "one", "localField": "postId",
                          "foreignField": "_id"}}},
  {"name": "Odd", "idPrefix": "odd", "timestamps": false, "namespace": "misc",
   "datasource": "side", "fields": {"name": "string"},
   "relations": {"bits": {"model": "Cover", "type": "several", "foreignField": "oddId"},
                 "ghosts": {"model": "Ghost", "foreignField": "oddId"}}}
])";

// The grants deliver different verdicts on one model. Post's write list names "viewer" and
// "patcher", yet the policy grants the first only reading and the second no insert or remove, so
// the two rules can disagree. "clerk" is tied to a document condition and "owner" to ownership.
// Role names must match those in kWriteSchemas for this to work.
constexpr std::string_view kWritePolicy = R"({
  "mode": "overlay",
  "grants": [
    {"role": "clerk", "model": "Post", "actions": ["read", "insert", "update", "remove"],
     "condition": {"status": "draft"}},
    {"role": "owner", "model": "Post", "actions": ["read", "insert", "update", "remove"],
     "ownerOnly": true},
    {"role": "viewer", "model": "Post", "actions": ["read"]},
    {"role": "patcher", "model": "Post", "actions": ["read", "update"]}
  ]
})";

// Serves the models above in either profile. Both variants are built once, on the first call, and
// then shared by all later inputs, so callers get them const and a plan cannot depend on what an
// earlier input did.
const schema::registry::Registry& write_registry(bool text2query) {
    static const auto build = [](bool t2q) {
        schema::registry::Registry r;
        for (const Json& defn : Json::parse(kWriteSchemas)) {
            if (auto st = r.register_schema(defn); !st) fuzz::report_fault(st.error());
        }
        // The policy goes in after the models, so Post is already registered when the grants
        // naming it arrive.
        if (auto st = r.set_rbac(Json::parse(kWritePolicy)); !st) fuzz::report_fault(st.error());
        // "root" and "banned" occur in no model and no grant, so whatever a context with one of
        // them gets beyond other unknown roles comes from these two settings.
        r.set_exempt_roles({"root"});
        r.set_deny_write_roles({"banned"});
        if (t2q) r.profile.kind = schema::registry::Profile::Text2Query;
        return r;
    };
    static const schema::registry::Registry standard = build(false);
    static const schema::registry::Registry reduced = build(true);
    return text2query ? reduced : standard;
}

// Synchronous columns answer from the document alone, so a plan stays a function of its input;
// a column named "fail" reports the host callback's error.
struct HostFns : computes::registry::FnRegistry {
    Result<Json> call_sync(std::string_view fn_ref, const Json& doc) override {
        if (fn_ref == "fail") return fail("host: column failed");
        // The answer is the number of top-level members: {"title": "a", "views": 2} gives 2, and
        // anything but an object gives 0. No state is read or kept, which the comparison of two
        // runs depends on.
        return Json(doc.is_object() ? doc.size() : 0);
    }
    Result<Json> call_async(std::string_view fn_ref) override {
        // No asynchronous column is ever computed here; whoever calls one during planning gets the
        // registry's message as an error.
        return fail(computes::registry::async_must_run_on_host(fn_ref));
    }
};

// Turns any value into a usable timestamp: numbers outside the signed range, fractions and other
// types become 0.
std::int64_t int64_of(const Json& v) {
    // Unsigned values must be handled first, because is_number_integer is true for them as well
    // and the plain conversion could wrap. 9223372036854775807 is kept, while 9223372036854775808
    // becomes 0.
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        return u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? static_cast<std::int64_t>(u)
                   : 0;
    }
    return v.is_number_integer() ? v.get<std::int64_t>() : 0;
}

// Copies the items, so the list does not depend on the input value; anything but an array gives an
// empty list.
std::vector<Json> list_of(const Json& v) {
    return v.is_array() ? std::vector<Json>(v.begin(), v.end()) : std::vector<Json>{};
}

// Refusals take part in the comparison too: a planner that fails twice with different messages
// counts as not deterministic.
bool same(const Result<Json>& a, const Result<Json>& b) {
    if (a.has_value() != b.has_value()) return false;
    return a ? *a == *b : a.error() == b.error();
}

// Bundles what the checks of one input share. The registry is held by reference and must outlive
// the checker; it has to be the one the plans were made with, since the translation looks models
// up in it.
struct Checker {
    const schema::registry::Registry& reg;
    dialect::Backend backend;

    // Checks one command document, first its shape and then its translation. The where text grows
    // with the nesting, for example "plan_update.command.preCommand", so a fault names the exact
    // spot.
    void command(const Json& cmd, const std::string& where) const {
        // This list is closed: a planner that starts to hand out a new kind is reported until the
        // kind is added here.
        static const std::vector<std::string> kinds = {
            "find",       "findOne",    "aggregate",  "countDocuments",  "insertOne",
            "insertMany", "updateMany", "deleteMany", "findOneAndUpdate"};
        const Json& kind = fuzz::member(cmd, "kind");
        const Json& source = fuzz::member(cmd, "source");
        const Json& ns = fuzz::member(cmd, "namespace");
        const bool known_kind =
            kind.is_string() &&
            std::find(kinds.begin(), kinds.end(), kind.get<std::string>()) != kinds.end();
        // The "namespace" key must be present even when there is none, and then holds null; "" is
        // refused both there and for "source". The kind and string tests stand before the reads
        // that need a string.
        if (!cmd.is_object() || !known_kind || !fuzz::member(cmd, "collection").is_string() ||
            !source.is_string() || source.get_ref<const std::string&>().empty() ||
            !cmd.contains("namespace") ||
            !(ns.is_null() || (ns.is_string() && !ns.get_ref<const std::string&>().empty()))) {
            fuzz::report_fault(where + ": not a command document: " + compact(cmd));
        }
        // A preCommand is a full command and may carry another one, hence the recursion. Unlike
        // the optional members of a plan, a null under this key is a fault.
        if (cmd.contains("preCommand")) command(cmd["preCommand"], where + ".preCommand");
        // Translation comes last, so a malformed document is reported as such and not as a
        // translation problem.
        fuzz::sql::check_translation(backend, cmd, reg);
    }

    // An absent key and a null both mean that the plan has no such command; any other value must
    // be a complete one.
    void optional_command(const Json& plan, const char* key, const std::string& where) const {
        if (plan.contains(key) && !plan[key].is_null()) command(plan[key], where + "." + key);
    }

    // The places a host reads command documents from.
    void plan(const Result<Json>& first, const Result<Json>& second,
              const std::string& where) const {
        // The second result serves only this comparison. Once both are equal, checking the first
        // covers the two.
        if (!same(first, second)) fuzz::report_fault(where + ": plan is not deterministic");
        // Refusing is a legitimate answer to odd input, so there is nothing further to check.
        if (!first) return;
        const Json& p = *first;
        if (!p.is_object()) fuzz::report_fault(where + ": plan is no object");
        for (const char* key :
             {"command", "needsProbe", "findCommand", "deleteCommand", "countCommand"}) {
            optional_command(p, key, where);
        }
        // A null list makes the loop run zero times, so plans without this member need no test of
        // their own.
        for (const Json& cmd : fuzz::member(p, "commands")) command(cmd, where + ".commands");
        for (const Json& step : fuzz::member(p, "steps")) {
            // Steps wrap their command in an object of their own, and one whose command is null is
            // a fault.
            command(fuzz::member(step, "command"), where + ".steps");
        }
    }
};

template <class F>
void twice(const Checker& check, const std::string& where, F&& plan) {
    // C++ does not fix which of the two calls runs first, which is harmless as long as the
    // callable has no side effects. Callables passed here must therefore leave the captured values
    // alone.
    check.plan(plan(), plan(), where);
}

// Brings a query plan into the JSON result that Checker::plan compares and walks, and passes a
// refusal on with its message unchanged.
Result<Json> query_value(Result<command::query::QueryPlan> plan) {
    if (!plan) return fail(plan.error());
    return plan->to_value();
}

// The host's read loop over the plan's postprocess value: list the asynchronous columns, then
// strip what injection added. Items are the host's documents; the stages change them in place.
void read_loop(const Json& plan, const Json& items_value, const schema::registry::Registry& reg,
               const std::optional<permission::Context>& ctx) {
    // The plan is used in its JSON form, as the host gets it, and not as the planner's own type.
    const Json& post = fuzz::member(plan, "postprocess");
    HostFns fns;
    // The stages write into the items, so they get a copy and the input value stays intact.
    Json items = items_value;
    auto refs = command::finalize::prepare_query(post, items, reg, &fns, ctx);
    // Stripping follows only a successful preparation; a host that got an error has no prepared
    // items to strip.
    if (!refs) return;
    (void)command::finalize::prepare_recipe(post, reg, ctx);
    (void)command::finalize::strip_recipe(post, reg, ctx);
    (void)command::finalize::strip_query(post, items, reg, ctx);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto in = fuzz::decode_json(data, size);
    if (!in || !in->is_object()) return fuzz::kReject;
    using fuzz::member;

    const bool t2q = member(*in, "t2q") == true;
    // One flag picks the whole set of models, so every plan below, reading or writing, runs
    // against the same registry.
    const auto& reg = member(*in, "w") == true ? write_registry(t2q) : fuzz::fixture_registry(t2q);
    const Json& b = member(*in, "b");
    const dialect::Backend backend =
        fuzz::sql::kBackends[b.is_number_unsigned() ? b.get<std::uint64_t>() % 3 : 0];
    const Checker check{reg, backend};

    // No context at all is a case of its own, kept apart from a context read out of an odd value.
    std::optional<permission::Context> ctx;
    if (const Json& c = member(*in, "ctx"); !c.is_null()) ctx = permission::context_from_value(c);
    Json params = member(*in, "params");
    if (!params.is_object()) params = Json::object();
    const Json& cond = member(*in, "cond");
    const Json& data_value = member(*in, "data");
    const Json& opts = member(*in, "opts");
    // Time and ids come from the input instead of a clock or generator; otherwise two runs of one
    // planner could differ.
    const std::int64_t now = int64_of(member(*in, "now"));
    const std::vector<Json> docs = list_of(member(*in, "docs"));
    const std::vector<std::string> ids = collect_string_items(member(*in, "ids"));
    // Plans for a single document use the first id, the plans for many get the whole list. With no
    // ids the single one is empty, and the planners have to cope with that.
    const std::string new_id = ids.empty() ? std::string() : ids.front();
    // Three states are possible: true, false, and unset when the input has no boolean here.
    std::optional<bool> found;
    if (const Json& f = member(*in, "found"); f.is_boolean()) found = f.get<bool>();
    std::optional<Json> probe_doc;
    // Tested by presence, so an explicit null is passed on as a document value and differs from a
    // missing "doc".
    if (in->contains("doc")) probe_doc = (*in)["doc"];
    const auto probe = command::write::probe_state(found, probe_doc);

    if (const Json& gql = member(*in, "gql"); gql.is_string()) {
        const std::string& text = gql.get_ref<const std::string&>();
        // Kept as a named callable because it is needed three times: twice for the comparison and
        // once more to get a plan for the read loop.
        auto read = [&] { return query_value(command::query::plan_query(text, params, reg, ctx)); };
        twice(check, "plan_query", read);
        // The loop must see the same registry and context as the planning, as a host would use
        // them for one request.
        if (auto plan = read()) read_loop(*plan, member(*in, "items"), reg, ctx);
        twice(check, "plan_query_one",
              [&] { return query_value(command::query::plan_query_one(text, params, reg, ctx)); });
        // The return type is spelled out because the two return statements yield different types,
        // from which a lambda cannot deduce one.
        twice(check, "plan_query_with_count", [&]() -> Result<Json> {
            auto plan = command::count::plan_query_with_count(text, params, reg, ctx);
            if (!plan) return fail(plan.error());
            return plan->to_value();
        });
    }

    const Json& model_value = member(*in, "model");
    // The remaining planners need a model name. Names that are not registered are let through on
    // purpose, so that the planners' own refusal is exercised.
    if (!model_value.is_string()) return 0;
    const std::string& model = model_value.get_ref<const std::string&>();
    HostFns fns;
    // plan_count takes an optional filter, so a null condition becomes "no filter" there, while
    // plan_exists and the write planners below receive the raw value, null included.
    std::optional<Json> filter;
    if (!cond.is_null()) filter = cond;

    twice(check, "plan_count", [&] { return command::write::plan_count(model, reg, filter, ctx); });
    twice(check, "plan_exists", [&] { return command::write::plan_exists(model, reg, cond); });
    twice(check, "plan_insert", [&] {
        return command::write::plan_insert(model, reg, ctx, data_value, now, new_id, &fns);
    });
    // Documents and ids are independent lists here, so there may be fewer or more ids than
    // documents.
    twice(check, "plan_insert_many", [&] {
        return command::mutate::many::plan_insert_many(model, reg, ctx, docs, now, ids, &fns);
    });
    twice(check, "plan_update_many", [&] {
        return command::mutate::many::plan_update_many(model, reg, ctx, cond, data_value, now);
    });
    // Update and remove share one probe state, so depending on "found" and "doc" the same input
    // reaches them with or without an answer from an earlier lookup.
    twice(check, "plan_update", [&] {
        return command::mutate::single::plan_update(model, reg, ctx, cond, data_value, opts, now,
                                                    probe);
    });
    twice(check, "plan_remove",
          [&] { return command::mutate::single::plan_remove(model, reg, ctx, cond, probe); });
    // Takes the documents themselves and no caller context, unlike the removal above, which works
    // from a condition.
    twice(check, "plan_archive_docs",
          [&] { return command::mutate::single::plan_archive_docs(model, reg, docs, now); });
    // An upsert may end in an insert, so it gets an id along with the condition, but no probe
    // state.
    twice(check, "plan_upsert", [&] {
        return command::mutate::upsert::plan_upsert(model, reg, ctx, cond, data_value, opts, now,
                                                    new_id);
    });
    // The mutation reads its whole request from "data", the value the plain writes above take as
    // document or change.
    twice(check, "plan_mutation", [&]() -> Result<Json> {
        auto plan = command::mutation::plan_mutation(model, reg, ctx, data_value, now, ids);
        if (!plan) return fail(plan.error());
        return plan->to_value();
    });
    return 0;
}

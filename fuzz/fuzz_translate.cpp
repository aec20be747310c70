// Command documents as the host hands them to dialect_translate, over the shop registry on every
// backend. The input is {"cmd": any value} for an arbitrary document, or {"gql", "params", "ctx"}
// for a read the planner turns into its commands first (phase-one ids filled in as the host does),
// which reaches the pipelines random documents rarely spell out.
//
// Every statement of a translation must pass the SQL checks, read its row shape back unchanged and
// restore rows of its own aliases; the same command translates the same way twice; writes report
// no compromises; and for the filter, document and update kinds no string value of the command
// ever appears in a statement text.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "command/count.hpp"
#include "command/read_plan.hpp"
#include "input.hpp"
#include "permission/context.hpp"
#include "sql.hpp"

using namespace quillet;
using dialect::Backend;

namespace {

void check_all(const Json& cmd) {
    for (Backend backend : fuzz::sql::kBackends) {
        fuzz::sql::check_translation(backend, cmd, fuzz::sql::shop_registry());
    }
}

// The host's step between the two phases: the ids phase one returned go where the plan holds the
// placeholder.
void fill_phase1_ids(Json& v) {
    if (v.is_string() && v.get_ref<const std::string&>() == command::query::kPhase1Ids) {
        v = Json::array({"c1", "c2"});
    } else if (v.is_structured()) {
        for (auto& item : v) fill_phase1_ids(item);
    }
}

void check_plan_commands(Json plan) {
    fill_phase1_ids(plan);
    for (const Json& cmd : fuzz::member(plan, "commands")) check_all(cmd);
    if (plan.contains("countCommand")) check_all(plan["countCommand"]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto in = fuzz::decode_json(data, size);
    if (!in || !in->is_object()) return fuzz::kReject;

    const Json& gql = fuzz::member(*in, "gql");
    if (!gql.is_string()) {
        check_all(fuzz::member(*in, "cmd"));
        return 0;
    }
    Json params = fuzz::member(*in, "params");
    if (!params.is_object()) params = Json::object();
    std::optional<permission::Context> ctx;
    if (const Json& c = fuzz::member(*in, "ctx"); !c.is_null()) {
        ctx = permission::context_from_value(c);
    }
    const auto& reg = fuzz::sql::shop_registry();
    const std::string& text = gql.get_ref<const std::string&>();
    if (auto plan = command::query::plan_query(text, params, reg, ctx)) {
        check_plan_commands(plan->to_value());
    }
    if (fuzz::member(*in, "count") == true) {
        if (auto plan = command::count::plan_query_with_count(text, params, reg, ctx)) {
            check_plan_commands(plan->to_value());
        }
    }
    return 0;
}

// Method group "federation": one GQL read split over several data sources, and the in-memory merge
// of the per-source results the host collected.
#include "federation/merge.hpp"
#include "federation/plan.hpp"
#include "frame.hpp"
#include "schema/registry.hpp"

namespace quillet::py {

namespace {

// Arguments are converted in positional order, and the first one that fails ends the call before
// any planning starts. ds_config is read with value rather than object, so its shape is left to
// the planner to judge.
PyObject* plan_federated(Call& call) {
    std::string gql;
    if (!call.text(0, gql)) return nullptr;
    Json params;
    if (!call.object(1, params)) return nullptr;
    std::optional<permission::Context> ctx;
    if (!call.ctx(2, ctx)) return nullptr;
    Json ds_config;
    if (!call.value(3, ds_config)) return nullptr;
    return result(federation::plan::plan_federated(gql, params, call.core(), ctx, ds_config));
}

PyObject* merge_federated(Call& call) {
    Json plan;
    Json results;
    if (!call.value(0, plan) || !call.value(1, results)) return nullptr;
    // The units are moved out of the local JSON array in list order, because the merge takes a
    // vector and the array is not needed afterwards. A results value that is not a list leaves the
    // vector empty, and the merge still runs and decides the outcome.
    std::vector<Json> units;
    if (results.is_array()) {
        units.reserve(results.size());
        for (auto& unit : results) units.push_back(std::move(unit));
    }
    return result(federation::merge::merge_federated(plan, units));
}

const MethodGroup kFederationMethods{{
    {"plan_federated($self, gql, params=None, ctx=None, ds_config=None)", Borrow::Shared,
     plan_federated,
     "联邦查询计划：按数据源拆分取数单元（`sources`）与 join 边（`join.edges`）\n\n"
     "Host 在各自数据源执行每个单元的 `commands`，按 `sources` 顺序收集结果后交给 "
     "`merge_federated`。"},
    {"merge_federated($self, plan, results)", Borrow::Shared, merge_federated,
     "按 `plan_federated` 的 join 边在内存中合并各取数单元的结果，返回根文档列表"},
}};

}  // namespace

}  // namespace quillet::py

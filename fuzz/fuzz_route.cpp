// The route override as the host applies it to a ready plan: {"plan": any value, "override": any
// value}. The rewrite is held against a plain rendering of its rule (every object with both "kind"
// and "collection", at any depth, takes the override's source and namespace; what the rewrite
// wrote itself is not walked), applying it twice changes nothing more, and the paging reading of
// every value in the input answers without undefined behaviour.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "command/cmd.hpp"
#include "input.hpp"

using namespace quillet;

namespace {

struct Override {
    std::optional<std::string> source;
    bool has_namespace = false;
    Json ns;
};

void reference_walk(Json& v, const Override& o) {
    if (v.is_array()) {
        for (auto& item : v) reference_walk(item, o);
        return;
    }
    if (!v.is_object()) return;
    const bool command = v.contains("kind") && v.contains("collection");
    if (command && o.source) v["source"] = *o.source;
    if (command && o.has_namespace) v["namespace"] = o.ns;
    for (auto it = v.begin(); it != v.end(); ++it) {
        const std::string& key = it.key();
        if (command && ((key == "source" && o.source) || (key == "namespace" && o.has_namespace))) {
            continue;
        }
        reference_walk(*it, o);
    }
}

Json reference_apply(Json plan, const Json& override_value) {
    if (!override_value.is_object() || override_value.empty()) return plan;
    Override o;
    const Json& source = fuzz::member(override_value, "source");
    if (source.is_string() && !source.get_ref<const std::string&>().empty()) {
        o.source = source.get<std::string>();
    }
    if (override_value.contains("namespace")) {
        o.has_namespace = true;
        o.ns = override_value["namespace"];
    }
    reference_walk(plan, o);
    return plan;
}

// Numbers truncate toward zero, booleans count 1 and 0, containers and null 0; text reads
// however it reads, but never as NaN.
void check_to_number(const Json& v) {
    const double got = command::cmd::to_number(&v);
    if (std::isnan(got)) fuzz::report_fault("to_number gave NaN for " + compact(v));
    double expected = got;
    if (v.is_number()) {
        expected = std::trunc(v.get<double>());
    } else if (v.is_boolean()) {
        expected = v.get<bool>() ? 1 : 0;
    } else if (!v.is_string()) {
        expected = 0;
    }
    if (got != expected)
        fuzz::report_fault("to_number of " + compact(v) + " gave " + std::to_string(got));
    if (v.is_structured()) {
        for (const auto& item : v) check_to_number(item);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto in = fuzz::decode_json(data, size);
    if (!in || !in->is_object()) return fuzz::kReject;
    const Json& plan = fuzz::member(*in, "plan");
    const Json& override_value = fuzz::member(*in, "override");

    Json rewritten = plan;
    command::cmd::apply_route_override(rewritten, override_value);
    if (rewritten != reference_apply(plan, override_value)) {
        fuzz::report_fault("route override differs from its rule: " + compact(rewritten));
    }
    Json twice = rewritten;
    command::cmd::apply_route_override(twice, override_value);
    if (twice != rewritten) fuzz::report_fault("a second route override changed the plan again");

    check_to_number(*in);
    (void)command::cmd::to_number(nullptr);
    return 0;
}

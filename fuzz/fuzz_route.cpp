// The route override as the host applies it to a ready plan: {"plan": any value, "override": any
// value}. The rewrite is held against a plain rendering of its rule (the command documents at the
// places plans keep them take the override's source and namespace; payloads are never touched),
// applying it twice changes nothing more, and the paging reading of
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

bool is_command(const Json& v) {
    return v.is_object() && v.contains("kind") && v.contains("collection");
}

void reference_command(Json& v, const Override& o) {
    if (!is_command(v)) return;
    if (o.source) v["source"] = *o.source;
    if (o.has_namespace) v["namespace"] = o.ns;
    if (v.contains("preCommand")) reference_command(v["preCommand"], o);
}

// Only the plan itself when it is a command, else the places plans keep commands in.
void reference_walk(Json& v, const Override& o) {
    if (is_command(v)) return reference_command(v, o);
    if (!v.is_object()) return;
    for (const char* key :
         {"command", "countCommand", "findCommand", "deleteCommand", "needsProbe", "preCommand"}) {
        if (v.contains(key)) reference_command(v[key], o);
    }
    if (v.contains("commands") && v["commands"].is_array()) {
        for (auto& c : v["commands"]) reference_command(c, o);
    }
    if (v.contains("steps") && v["steps"].is_array()) {
        for (auto& step : v["steps"]) {
            if (step.is_object() && step.contains("command")) reference_command(step["command"], o);
        }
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

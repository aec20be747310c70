// An RBAC policy as the host injects it: parsed whole or refused with a message.
#include <cstddef>
#include <cstdint>

#include "input.hpp"
#include "rbac/policy.hpp"

using namespace quillet;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto v = fuzz::decode_json(data, size);
    if (!v) return fuzz::kReject;
    auto policy = rbac::RbacPolicy::from_json(*v);
    if (!policy) return 0;
    for (const auto& g : policy->grants) {
        if (g.role.empty() || g.model.empty()) fuzz::report_fault("grant without role or model");
        if (g.condition) (void)compact(*g.condition);
    }
    return 0;
}

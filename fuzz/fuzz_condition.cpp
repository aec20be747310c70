// Conditions, pipeline stages and sorts as the host passes them in query parameters: every check
// answers for any value, in both profiles.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "input.hpp"
#include "types.hpp"

using namespace quillet;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto v = fuzz::decode_json(data, size);
    if (!v) return fuzz::kReject;
    const auto& schema = fuzz::fixture_schema();

    (void)types::is_truthy(*v);
    (void)types::validate_condition(*v);
    (void)types::validate_pipeline_stages(*v);
    if (v->is_array()) {
        const std::vector<Json> stages(v->begin(), v->end());
        (void)types::validate_pipeline_stages(stages);
    }
    for (bool text2query : {false, true}) {
        (void)types::validate_condition_shape(schema, *v, text2query);
        (void)types::validate_sort_shape(schema, *v, text2query);
    }
    (void)types::has_relation_predicate(schema, *v);
    return 0;
}

// A schema definition as the host registers it: registration succeeds or fails with a message, a
// definition accepted once is accepted again, and a registered schema answers the read paths.
#include <cstddef>
#include <cstdint>

#include "input.hpp"
#include "schema/registry.hpp"
#include "types.hpp"

using namespace quillet;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto defn = fuzz::decode_json(data, size);
    if (!defn) return fuzz::kReject;

    schema::registry::Registry reg;
    auto st = reg.register_schema(*defn);
    if (!st) return 0;
    // Registering the same definition again replaces it (the overwrite path).
    if (auto again = reg.register_schema(*defn); !again) {
        fuzz::report_fault("re-registration refused: " + again.error());
    }
    const Json config =
        Json::parse(R"({"sources": {"warehouse": "postgres", "default": "mysql"}})");
    const Json probe = Json::parse(R"({"a.b": 1, "$or": [{"tags.x": 1}, {"address.city": "x"}]})");
    for (const auto& [name, schema] : reg.schemas()) {
        (void)reg.resolve_datasource(name, nullptr);
        (void)reg.resolve_datasource(name, config);
        (void)reg.schema_datasource(name);
        (void)types::validate_condition_shape(schema, probe, true);
        (void)types::validate_sort_shape(schema, probe, true);
        (void)types::has_relation_predicate(schema, probe);
        std::optional<std::string_view> ns;
        if (schema.ns) ns = *schema.ns;
        if (!reg.get_for_command(schema.source_name(), ns, schema.collection)) {
            fuzz::report_fault("registered schema not found at its own location");
        }
    }
    return 0;
}

#include "dialect/select/related_table.hpp"

namespace quillet::dialect::select {

std::string related_table(Backend backend, const schema::Schema& root,
                          const schema::registry::Registry& registry,
                          const schema::Schema& related) {
    // The registered schema of the root is where its model lives; `root` itself may carry the
    // command's namespace in place of that one.
    const schema::Schema* declared = registry.find(root.name);
    const bool routed = declared && declared->ns != root.ns;
    if (routed && related.source_name() == declared->source_name() && related.ns == declared->ns) {
        return backend.qualified_table(root.ns, related.collection);
    }
    return backend.qualified_table(related.ns, related.collection);
}

}  // namespace quillet::dialect::select

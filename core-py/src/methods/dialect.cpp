// Method group "SQL": translation of command documents into statements, the folding of result
// rows back into documents, and the schema tools.
#include "frame.hpp"
#include "schema/registry.hpp"

namespace quillet::py {

namespace {

const MethodGroup kDialectMethods{
    // SQL METHODS
};

}  // namespace

}  // namespace quillet::py

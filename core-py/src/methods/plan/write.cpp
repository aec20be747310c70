// Method group "write planning". For now: the completion of a document a write returned.
#include "computes/defaults.hpp"
#include "frame.hpp"
#include "schema/registry.hpp"

namespace quillet::py {

namespace {

PyObject* apply_write_defaults(Call& c) {
    std::string model;
    if (!c.text(0, model)) return nullptr;
    // The model is looked up before the document is converted, so an unknown model is reported
    // first.
    auto schema = c.core().get(model);
    if (!schema) return raise(schema.error());
    Json doc;
    if (!c.value(1, doc)) return nullptr;
    return result(computes::defaults::apply_defaults_and_computes(doc, **schema, &c.fns()));
}

const MethodGroup kGroup{{
    {"apply_write_defaults($self, model, doc)", Borrow::Shared, apply_write_defaults,
     "写路径结果回喂：对 findOneAndUpdate 返回文档补默认值 / 同步计算列"},
}};

}  // namespace

}  // namespace quillet::py

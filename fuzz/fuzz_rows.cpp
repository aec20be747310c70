// Rows handed back to restore_rows with the row shape of their statement, both as the host passes
// them: {"shape": value, "rows": value}. Any shape is read or refused with its message; a read
// shape survives its JSON form; rows fold into at most one document per row (exactly one per row
// when no column is the id column), each an object, the same way every time.
#include <cstddef>
#include <cstdint>

#include "dialect/ir.hpp"
#include "dialect/row.hpp"
#include "input.hpp"

using namespace quillet;

namespace {

bool has_id_column(const dialect::RowShape& shape) {
    for (const auto& col : shape.columns) {
        if (!col.is_array && col.path.size() == 1 && col.path.front() == "_id") return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto in = fuzz::decode_json(data, size);
    if (!in || !in->is_object()) return fuzz::kReject;
    const Json& shape_value = fuzz::member(*in, "shape");
    const Json& rows = fuzz::member(*in, "rows");

    auto docs = dialect::row::restore_rows_json(shape_value, rows);
    auto again = dialect::row::restore_rows_json(shape_value, rows);
    if (docs.has_value() != again.has_value() ||
        (docs ? *docs != *again : docs.error() != again.error())) {
        fuzz::report_fault("restoration is not deterministic");
    }
    auto shape = dialect::RowShape::from_value(shape_value);
    if (shape.has_value() != docs.has_value()) {
        fuzz::report_fault("restoration and the shape reader disagree on the shape");
    }
    if (!shape) return 0;

    auto back = dialect::RowShape::from_value(shape->to_value());
    if (!back) fuzz::report_fault("row shape refused its own JSON form: " + back.error());
    if (!(*back == *shape)) fuzz::report_fault("row shape changed through its JSON form");

    const std::size_t row_count = rows.is_array() ? rows.size() : 0;
    if (!docs->is_array()) fuzz::report_fault("restoration gave no array");
    if (docs->size() > row_count) {
        fuzz::report_fault("more documents than rows: " + std::to_string(docs->size()));
    }
    if (!has_id_column(*shape) && docs->size() != row_count) {
        fuzz::report_fault("without an id column every row must be its own document");
    }
    for (const Json& doc : *docs) {
        if (!doc.is_object()) fuzz::report_fault("restored document is no object: " + compact(doc));
    }
    (void)docs->dump(-1, ' ', false, Json::error_handler_t::replace);
    return 0;
}

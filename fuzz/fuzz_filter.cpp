// A filter document as a read or write command carries it, translated into a WHERE clause for each
// backend over the shop's customers (scalar, boolean, "array" and "object" fields; a relation key
// claimed by a predicate resolver). The input is the filter itself.
//
// Beyond "answers for any value": the clause's placeholders match its parameters and continue the
// statement's counter, no input value reaches the text, the same filter gives the same clause, and
// a translation without a warnings list fails exactly where one with a list would warn.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dialect/column.hpp"
#include "dialect/filter/filter.hpp"
#include "input.hpp"
#include "sql.hpp"

using namespace quillet;
using dialect::Backend;
using dialect::filter::Ctx;
using dialect::filter::Warnings;
using dialect::filter::WhereClause;

namespace {

// Stands in for the relation predicates of the aggregate translation: it claims "orders" and
// writes one bound placeholder of its own, so the counter must pass through it.
struct OrdersPredicate : dialect::filter::RelPredResolver {
    Result<std::optional<WhereClause>> resolve(std::string_view key, const Json& cond,
                                               std::size_t& counter, Warnings*) override {
        if (key != "orders") return std::optional<WhereClause>{};
        if (!cond.is_object()) return fail("orders: predicate needs an object");
        WhereClause c;
        c.sql = "EXISTS (SELECT 1 FROM o WHERE o.k = " + backend.placeholder(counter) + ")";
        c.params.push_back(compact(cond));
        return std::optional<WhereClause>{std::move(c)};
    }
    Backend backend;
};

// Field keys beginning with "!" stand for keys no column serves.
dialect::filter::ColumnResolver resolver(const schema::Schema& schema) {
    return [&schema](std::string_view key) -> std::optional<dialect::ColumnRef> {
        if (!key.empty() && key.front() == '!') return std::nullopt;
        return dialect::field_column_ref(schema, key);
    };
}

struct Outcome {
    Result<WhereClause> clause;
    Warnings warnings;
    std::size_t counter = 0;
};

Outcome run(Backend backend, const std::string& alias, const Json& filter, std::size_t first,
            bool keep_warnings) {
    const auto& schema = fuzz::sql::shop_schema("Customer");
    OrdersPredicate orders;
    orders.backend = backend;
    Outcome out{fail(""), {}, first};
    const Ctx ctx{
        alias,  resolver(schema), out.counter, &orders, keep_warnings ? &out.warnings : nullptr,
        backend};
    out.clause = ctx.root(filter);
    return out;
}

bool same(const Result<WhereClause>& a, const Result<WhereClause>& b) {
    if (a.has_value() != b.has_value()) return false;
    return a ? *a == *b : a.error() == b.error();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto filter = fuzz::decode_json(data, size);
    if (!filter) return fuzz::kReject;
    // Clauses are often not the first part of their statement: start numbering part-way.
    const std::size_t first = size % 3;
    Json marked = *filter;
    fuzz::sql::mark_strings(marked);

    for (Backend backend : fuzz::sql::kBackends) {
        const Outcome listed = run(backend, "t", *filter, first, true);
        const Outcome strict = run(backend, "t", *filter, first, false);
        if (listed.clause) {
            const WhereClause& c = *listed.clause;
            if (listed.counter - first != c.params.size()) {
                fuzz::report_fault("counter advanced by " + std::to_string(listed.counter - first) +
                                   " for " + std::to_string(c.params.size()) + " params: " + c.sql);
            }
            fuzz::sql::check_text(backend, c.sql, c.params.size(), first, "filter");
            // Without a list every warning is the error instead, the first one met.
            if (listed.warnings.empty()) {
                if (!strict.clause || !(*strict.clause == c)) {
                    fuzz::report_fault("no warning, yet the strict translation differs");
                }
            } else if (strict.clause || strict.clause.error() != listed.warnings.front()) {
                fuzz::report_fault("warning \"" + listed.warnings.front() +
                                   "\" is not the strict translation's error");
            }
        } else {
            // A refusal after some warnings: the strict run already stops at the first of them.
            const std::string& expected =
                listed.warnings.empty() ? listed.clause.error() : listed.warnings.front();
            if (strict.clause || strict.clause.error() != expected) {
                fuzz::report_fault("strict refusal differs: expected \"" + expected + "\"");
            }
        }
        const Outcome again = run(backend, "t", *filter, first, true);
        if (!same(again.clause, listed.clause) || again.warnings != listed.warnings) {
            fuzz::report_fault("filter translation is not deterministic");
        }

        const Outcome values = run(backend, "t", marked, first, true);
        if (values.clause && !fuzz::sql::holds_sentinel(*filter) &&
            values.clause->sql.find(fuzz::sql::kSentinel) != std::string::npos) {
            fuzz::report_fault("an input value reached the clause: " + values.clause->sql);
        }

        // HAVING clauses name their columns bare: only the translation itself is checked there.
        const Outcome bare = run(backend, "", *filter, first, true);
        const Outcome bare_again = run(backend, "", *filter, first, true);
        if (!same(bare.clause, bare_again.clause)) {
            fuzz::report_fault("alias-less filter translation is not deterministic");
        }
    }
    return 0;
}

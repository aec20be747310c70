// The parsed form of a GQL query and its JSON form, in which it travels between the planner, the
// host (`ast` of build_pipeline, the `postprocess` of query plans) and the computed-field stages.
//
// Both records are plain values: planners read and rewrite the lists and the parameter map in
// place, and a copy shares nothing with its source.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common.hpp"

namespace quillet::pipeline::ast {

struct RelAst;

// Parameter name (leading "$" removed) to the raw text of its value token. Sorted, so every walk
// over the parameters is deterministic.
using Params = std::map<std::string, std::string, std::less<>>;

// Selected relations in the order written; a name selected twice stays twice.
using Relations = std::vector<std::pair<std::string, RelAst>>;

// One selected relation, for the relation's target model.
struct RelAst {
    std::vector<std::string> fields;  // in the order written, duplicates kept
    Relations relations;
    Params params;

    // {"fields", "params", "relations"}; never fails.
    Json to_value() const;
    // "RelAst 必须是对象" for a non-object; every other malformed member reads as empty.
    static Result<RelAst> from_value(const Json& v);

    // Spelled out, not defaulted: clang checks a defaulted comparison while this record is still
    // incomplete and then lays out the pairs of `relations` wrongly (libc++ builds overrun them).
    friend bool operator==(const RelAst& a, const RelAst& b) {
        return a.fields == b.fields && a.relations == b.relations && a.params == b.params;
    }
};

struct Ast {
    std::string model;
    std::vector<std::string> fields;  // in the order written, duplicates kept
    Relations relations;
    Params params;

    // {"fields", "model", "params", "relations"}; never fails. "relations" is an object, so of two
    // relations with one name only the later survives.
    Json to_value() const;
    // "Ast 必须是对象" for a non-object. "model" that is no string reads as "", "params" keeps only
    // string members, a "fields" item that is no string reads as "", and "relations" come back in
    // name order. Nesting past kMaxDepth containers is refused, never walked.
    static Result<Ast> from_value(const Json& v);
    // A deep copy.
    Ast clone() const { return *this; }

    friend bool operator==(const Ast& a, const Ast& b) {
        return a.model == b.model && a.fields == b.fields && a.relations == b.relations &&
               a.params == b.params;
    }
};

// One object member per relation name, the last pair of a repeated name winning.
Json relations_to_value(const Relations& relations);

// The parameter reference rule: the entry of the host's parameters object that a raw parameter
// text names is the text minus its first character ("$cond" and "@cond" name cond, the bare word
// cond names ond). An empty text names nothing; a text whose first character is not ASCII (only an
// Ast read from JSON can hold one) names the empty entry.
std::optional<std::string_view> param_ref_name(std::string_view raw);

// The member a raw parameter text references, or nullptr. A member holding null is returned as
// such: callers decide (all of them treat it as absent, see param_value).
const Json* resolve_param(std::string_view raw, const Json& values);

// The value of parameter `key` of a query or relation: nullptr when the key is not written, its
// reference names no member of `values`, or that member is null.
const Json* param_value(const Params& params, std::string_view key, const Json& values);

}  // namespace quillet::pipeline::ast

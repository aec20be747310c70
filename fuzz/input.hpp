// What every fuzz target shares: turning the fuzzer's bytes into the values the core is handed
// from outside, and a fixed registry for the targets that need schemas.
//
// The Python boundary only ever delivers valid UTF-8 and JSON values at most kMaxDepth containers
// deep with integers in one form, so inputs outside that are dropped here (and kept out of the
// corpus) instead of being reported as faults the host could never trigger.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "common.hpp"
#include "schema/registry.hpp"

namespace quillet::fuzz {

// Returned by LLVMFuzzerTestOneInput for an input the host cannot produce.
inline constexpr int kReject = -1;

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Well-formed UTF-8 without surrogates or overlong forms, as a Python str encodes.
inline bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t len = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + len > n) return false;
        for (std::size_t k = 1; k < len; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        const bool overlong =
            (len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
        if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

namespace detail {

// Refuses the document as soon as it opens one container too many, before any value is built.
struct DepthCheck {
    std::size_t depth = 0;

    bool null() { return true; }
    bool boolean(bool) { return true; }
    bool number_integer(Json::number_integer_t) { return true; }
    bool number_unsigned(Json::number_unsigned_t) { return true; }
    bool number_float(Json::number_float_t, const Json::string_t&) { return true; }
    bool string(Json::string_t&) { return true; }
    bool binary(Json::binary_t&) { return false; }
    bool key(Json::string_t&) { return true; }
    bool start_object(std::size_t) { return ++depth <= kMaxDepth; }
    bool end_object() { return --depth, true; }
    bool start_array(std::size_t) { return ++depth <= kMaxDepth; }
    bool end_array() { return --depth, true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
        return false;
    }
};

// The parser gives "-0" the signed form; a converted Python value never has it.
inline void one_integer_form(Json& v) {
    if (v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() >= 0) {
        v = Json(static_cast<std::uint64_t>(v.get<std::int64_t>()));
    } else if (v.is_structured()) {
        for (auto& item : v) one_integer_form(item);
    }
}

}  // namespace detail

// The bytes as one JSON document, or none when they are no JSON, nest too deep or hold text that
// is not UTF-8 (nlohmann's lexer checks that).
inline std::optional<Json> decode_json(std::string_view text) {
    detail::DepthCheck check;
    if (!Json::sax_parse(text, &check, Json::input_format_t::json, true)) return std::nullopt;
    Json v = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (v.is_discarded()) return std::nullopt;
    detail::one_integer_form(v);
    return v;
}

inline std::optional<Json> decode_json(const std::uint8_t* data, std::size_t size) {
    return decode_json(as_text(data, size));
}

// The member `key` of an object input; null when it is missing or the input is no object.
inline const Json& member(const Json& obj, const char* key) {
    static const Json null_value;
    if (!obj.is_object()) return null_value;
    auto it = obj.find(key);
    return it == obj.end() ? null_value : *it;
}

// An invariant the input broke (or a fixture that no longer registers): abort, so libFuzzer keeps
// the input as a crash reproducer.
[[noreturn]] inline void report_fault(const std::string& why) {
    std::fprintf(stderr, "fuzz fault: %s\n", why.c_str());
    std::abort();
}

// Models covering what the builders and shape checks branch on: array and object fields with
// nested definitions, "one" and "many" relations in a cycle, aggregate and callback columns, rule
// lists, a namespace and a non-default data source.
inline constexpr std::string_view kFixtureSchemas = R"([
  {"name": "User", "fields": {
     "_id": {"type": "string"}, "name": {"type": "string", "read": ["admin", "creator"]},
     "tags": {"type": "array"}, "age": "int",
     "address": {"type": "object", "fields": {"city": "string", "zip": "string"}},
     "secret": {"type": "string", "read": ["admin"], "write": []}},
   "relations": {
     "posts": {"model": "Post", "localField": "_id", "foreignField": "authorId"},
     "team": {"model": "Team", "type": "one", "localField": "teamId", "foreignField": "_id",
              "read": ["member"]}},
   "computes": {
     "postCount": {"type": "int", "agg": {"$count": "posts"}},
     "avgScore": {"type": "double", "agg": {"$avg": "posts.score"}},
     "label": {"type": "string", "fn": true, "depends": ["name"]},
     "remote": {"asyncFn": true, "depends": ["team.name", "posts.title"], "read": ["admin"]}},
   "read": ["admin", "member", "creator"], "write": ["admin", "creator"]},
  {"name": "Post", "timestamps": "ms", "fields": {
     "title": "string", "score": "double", "authorId": "string", "status": "string",
     "meta": {"type": "object", "fields": {"lang": "string"}}},
   "relations": {
     "author": {"model": "User", "type": "one", "localField": "authorId", "foreignField": "_id"},
     "comments": {"model": "Comment", "foreignField": "postId"}},
   "computes": {"commentCount": {"agg": {"$count": "comments"}}}},
  {"name": "Comment", "fields": {"postId": "string", "body": "string", "likes": "int"},
   "relations": {"post": {"model": "Post", "type": "one", "localField": "postId",
                          "foreignField": "_id"}}},
  {"name": "Team", "datasource": "warehouse", "namespace": "hr", "collection": "teams",
   "fields": {"name": "string", "members": {"type": "array"}},
   "relations": {"users": {"model": "User", "foreignField": "teamId"}}}
])";

inline constexpr std::string_view kFixturePolicy = R"({
  "mode": "overlay",
  "roles": {"member": {}, "auditor": {}},
  "grants": [
    {"role": "member", "model": "Post", "actions": ["read"], "readFields": ["title", "score"],
     "condition": {"status": "published"}},
    {"role": "member", "model": "*", "actions": ["read", "write"], "ownerOnly": true},
    {"role": "auditor", "model": "Comment", "actions": ["read", "update"], "writeFields": ["body"]}
  ]
})";

// Built once per process and profile; the targets only read it.
inline const schema::registry::Registry& fixture_registry(bool text2query = false) {
    static const auto build = [](bool t2q) {
        schema::registry::Registry r;
        for (const Json& defn : Json::parse(kFixtureSchemas)) {
            if (auto st = r.register_schema(defn); !st) report_fault(st.error());
        }
        if (auto st = r.set_rbac(Json::parse(kFixturePolicy)); !st) report_fault(st.error());
        r.set_exempt_roles({"root"});
        if (t2q) r.profile.kind = schema::registry::Profile::Text2Query;
        return r;
    };
    static const schema::registry::Registry standard = build(false);
    static const schema::registry::Registry reduced = build(true);
    return text2query ? reduced : standard;
}

// The fixture's first model, for the checks that take one schema.
inline const schema::Schema& fixture_schema() {
    auto found = fixture_registry().get("User");
    if (!found) report_fault(found.error());
    return **found;
}

}  // namespace quillet::fuzz

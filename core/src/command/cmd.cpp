/*
 * Builds the JSON command documents for database operations, rewrites their location for a route
 * override, and reads paging numbers out of loosely typed values. Each builder starts from base,
 * adds the keys of its operation and ends in with_loc, so the location is written in one place. An
 * override should pass check_route_override first, because apply_route_override reports nothing;
 * override_walk then finds the commands in the plan and follows their chains of pre-commands.
 * Number reading stands apart from this: to_number settles JSON numbers and booleans itself and
 * passes strings to number_from_text.
 */
#include "command/cmd.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "pipeline/util.hpp"

namespace quillet::command::cmd {

namespace {

Json base(std::string_view kind, const schema::Schema& schema) {
    // Kind, collection, what the command carries and the two location members.
    Json doc = pipeline::util::object_with_room(6);
    doc["kind"] = kind;
    doc["collection"] = schema.collection;
    return doc;
}

Json projection_or_null(const std::optional<Json>& projection) {
    return projection ? *projection : Json(nullptr);
}

Json array_of(const std::vector<Json>& items) {
    Json out = Json::array();
    for (const auto& item : items) out.push_back(item);
    return out;
}

// ---- to_number ----

// One UTF-8 code point starting at `i`; false for a broken sequence.
bool decode_at(std::string_view s, std::size_t i, char32_t& cp, std::size_t& len) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        cp = b0;
        len = 1;
        return true;
    }
    // The lead byte gives the length: 0xE3 is at least 0xE0, so three bytes. A stray continuation
    // byte such as 0x80 gives 0 and fails, as does a sequence cut off by the end of the text.
    std::size_t n = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
    if (n == 0 || i + n > s.size()) return false;
    // Keeps the payload bits of the lead byte. For n = 3 the mask is 0x7F >> 3 = 0x0F, so 0xE3
    // leaves 0x03; with 0x80 0x80 behind it the loop shifts that up to U+3000, which is_space
    // accepts.
    cp = b0 & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return false;
        cp = (cp << 6) | (b & 0x3F);
    }
    len = n;
    return true;
}

// The Unicode White_Space property.
bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Cuts white space from both ends, one code point at a time. The result is a view into `s` and
// must not outlive it. Bytes that do not decode stop the trimming and stay, so number_from_text
// later gives 0 for them.
std::string_view trim_unicode(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        char32_t cp = 0;
        std::size_t len = 0;
        if (!decode_at(s, begin, cp, len) || !is_space(cp)) break;
        begin += len;
    }
    std::size_t end = s.size();
    while (end > begin) {
        // Step back to the start of the last code point.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        char32_t cp = 0;
        std::size_t len = 0;
        // The code point must end exactly at `end`. For the bytes 0x20 0x80 the step back lands on
        // the blank, whose length of 1 does not reach the end, so the stray byte is not cut off
        // with it.
        if (!decode_at(s, start, cp, len) || start + len != end || !is_space(cp)) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

// Empty text is refused, which is how is_decimal turns down an exponent without digits, such as
// "1e" or "1e+".
bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// Folds the ASCII letters of `a` alone, so `b` must be given in lower case; a capital in `b` could
// not match.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (x != b[i]) return false;
    }
    return true;
}

// Decimal text: digits with an optional point (at least one digit in all), then an optional
// exponent with at least one digit. No hex, no "nan(...)", no blanks.
bool is_decimal(std::string_view s) {
    std::size_t i = 0;
    std::size_t digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
    }
    // Refuses "." and "e5", while "5." and ".5" pass with one digit each.
    if (digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        if (!all_digits(s.substr(i))) return false;
        return true;
    }
    return i == s.size();
}

// Tries the readings in a fixed order: whole number, the words for infinity and NaN, then decimal
// text; whatever fits none gives 0. A fraction is kept, so " 2.50 " gives 2.5, whereas to_number
// truncates a JSON float.
double number_from_text(std::string_view text) {
    std::string_view s = trim_unicode(text);
    if (s.empty()) return 0;
    bool negative = false;
    std::string_view body = s;
    // One sign comes off here because from_chars takes no leading plus. A second sign stays in
    // `body` and fits none of the readings, so "+-5" gives 0.
    if (body.front() == '+' || body.front() == '-') {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    if (body.empty()) return 0;
    if (all_digits(body)) {
        std::int64_t v = 0;
        // from_chars reads the sign itself, so "-9223372036854775808" stays in range.
        std::string_view signed_text = s.front() == '+' ? body : s;
        auto [end, ec] =
            std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), v);
        // Whole numbers outside the int64 range give 0: "9223372036854775808" is one too large.
        // Written with a point it would take the decimal path and be read as a double.
        if (ec != std::errc() || end != signed_text.data() + signed_text.size()) return 0;
        return static_cast<double>(v);
    }
    if (iequals(body, "inf") || iequals(body, "infinity")) {
        return negative ? -HUGE_VAL : HUGE_VAL;
    }
    if (iequals(body, "nan")) return 0;
    if (!is_decimal(body)) return 0;
    double v = 0;
    auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
    if (ec == std::errc::result_out_of_range) {
        // Too large gives infinity, too small zero, as the text reads.
        std::string copy(body);
        // strtod needs terminated text, hence the copy. "1e400" comes out as infinity; the sign,
        // already taken off, is put back at the end.
        v = std::strtod(copy.c_str(), nullptr);
    } else if (ec != std::errc() || end != body.data() + body.size()) {
        return 0;
    }
    if (std::isnan(v)) return 0;
    return negative ? -v : v;
}

}  // namespace

// An empty namespace counts as none and becomes null. `doc` is taken by value so that the builders
// can move theirs in and get it back without a copy.
Json with_loc(Json doc, const schema::Schema& schema) {
    doc["source"] = schema.source_name();
    doc["namespace"] = schema.ns && !schema.ns->empty() ? Json(*schema.ns) : Json(nullptr);
    return doc;
}

Json cmd_find(const schema::Schema& schema, Json filter, std::optional<Json> projection) {
    Json doc = base("find", schema);
    doc["filter"] = std::move(filter);
    doc["projection"] = projection ? std::move(*projection) : Json(nullptr);
    return with_loc(std::move(doc), schema);
}

Json cmd_find_one(const schema::Schema& schema, const Json& filter,
                  const std::optional<Json>& projection) {
    Json doc = base("findOne", schema);
    doc["filter"] = filter;
    doc["projection"] = projection_or_null(projection);
    return with_loc(std::move(doc), schema);
}

// Copies the stages once and hands the temporary to the overload below, so the document is put
// together in one place.
Json cmd_aggregate(const schema::Schema& schema, const std::vector<Json>& stages) {
    return cmd_aggregate(schema, std::vector<Json>(stages));
}

Json cmd_aggregate(const schema::Schema& schema, std::vector<Json>&& stages) {
    Json doc = base("aggregate", schema);
    doc["pipeline"] = json_array(std::move(stages));
    return with_loc(std::move(doc), schema);
}

Json cmd_count_documents(const schema::Schema& schema, const Json& filter) {
    Json doc = base("countDocuments", schema);
    doc["filter"] = filter;
    return with_loc(std::move(doc), schema);
}

Json cmd_insert_one(const schema::Schema& schema, const Json& document) {
    Json doc = base("insertOne", schema);
    doc["doc"] = document;
    return with_loc(std::move(doc), schema);
}

Json cmd_insert_many(const schema::Schema& schema, const std::vector<Json>& docs) {
    Json doc = base("insertMany", schema);
    doc["docs"] = array_of(docs);
    return with_loc(std::move(doc), schema);
}

Json cmd_update_many(const schema::Schema& schema, const Json& filter, const Json& update) {
    Json doc = base("updateMany", schema);
    doc["filter"] = filter;
    doc["update"] = update;
    return with_loc(std::move(doc), schema);
}

Json cmd_delete_many(const schema::Schema& schema, const Json& filter) {
    Json doc = base("deleteMany", schema);
    doc["filter"] = filter;
    return with_loc(std::move(doc), schema);
}

Json cmd_find_one_and_update(const schema::Schema& schema, const Json& filter, const Json& update,
                             const Json& options) {
    Json doc = base("findOneAndUpdate", schema);
    doc["filter"] = filter;
    doc["update"] = update;
    doc["options"] = options;
    return with_loc(std::move(doc), schema);
}

// Stops at the first bad key in sorted order: for {"source": "", "foo": 1} the message is about
// "foo", not about the empty source.
Status check_route_override(const Json& override_value) {
    if (!override_value.is_object()) return fail("route_override 必须是对象");
    // Sorted, so the key reported first does not depend on the order the host wrote them in.
    for (const auto& item : sorted_items(override_value)) {
        const std::string& key = item.key();
        const Json& value = item.value();
        const bool text = value.is_string() && !value.get_ref<const std::string&>().empty();
        if (key == "source") {
            if (!text) return fail("route_override.source 必须是非空字符串");
        } else if (key == "namespace") {
            // `text` is false for "" as well, so an empty namespace is refused here although
            // with_loc would read one in a schema as null.
            if (!text && !value.is_null()) {
                return fail("route_override.namespace 必须是 null 或非空字符串");
            }
        } else {
            return fail("route_override 不支持的键 \"" + key + "\"（仅 source / namespace）");
        }
    }
    return {};
}

// A source that is missing, empty or not text is passed over and the commands keep theirs. The
// namespace is taken as it stands, whatever its type, which is why the check has to come first.
void apply_route_override(Json& value, const Json& override_value) {
    if (!override_value.is_object() || override_value.empty()) return;
    std::optional<std::string> source;
    if (auto it = override_value.find("source"); it != override_value.end() && it->is_string() &&
                                                 !it->get_ref<const std::string&>().empty()) {
        source = it->get<std::string>();
    }
    std::optional<Json> ns;
    // Presence and value travel separately because null is a value of its own: {"namespace": null}
    // clears the namespace of the commands, while {"source": "b"} leaves it alone.
    const bool has_namespace = override_value.contains("namespace");
    if (has_namespace) ns = override_value.at("namespace");
    override_walk(value, source, has_namespace, ns);
}

namespace {

bool is_command(const Json& value) {
    return value.is_object() && value.contains("kind") && value.contains("collection");
}

// One command document and the pre-command it may carry; nothing else inside it is looked at.
void override_command(Json& command, const std::optional<std::string>& source, bool has_namespace,
                      const std::optional<Json>& ns) {
    // Follows the chain from a command to its pre-command and ends at the first node that is no
    // command, so a null or a flag in a command's place is left unchanged.
    Json* node = &command;
    while (is_command(*node)) {
        if (source) (*node)["source"] = *source;
        if (has_namespace) (*node)["namespace"] = ns ? *ns : Json(nullptr);
        auto pre = node->find("preCommand");
        if (pre == node->end()) break;
        node = &*pre;
    }
}

}  // namespace

void override_walk(Json& value, const std::optional<std::string>& source, bool has_namespace,
                   const std::optional<Json>& ns) {
    // Only the places where plans hold command documents are rewritten. Payloads (documents to
    // insert, filters, updates, "returns", "postprocess") may well hold objects with "kind" and
    // "collection" keys of the host's own; rewriting those would change the data being written or
    // the condition being asked.
    if (is_command(value)) {
        override_command(value, source, has_namespace, ns);
        return;
    }
    if (!value.is_object()) return;
    for (const char* key : {"command", "countCommand", "findCommand", "deleteCommand",
                            "needsProbe", "preCommand"}) {
        if (auto it = value.find(key); it != value.end()) {
            override_command(*it, source, has_namespace, ns);
        }
    }
    if (auto commands = value.find("commands"); commands != value.end() && commands->is_array()) {
        for (auto& command : *commands) override_command(command, source, has_namespace, ns);
    }
    if (auto steps = value.find("steps"); steps != value.end() && steps->is_array()) {
        for (auto& step : *steps) {
            if (!step.is_object()) continue;
            if (auto it = step.find("command"); it != step.end()) {
                override_command(*it, source, has_namespace, ns);
            }
        }
    }
}

// A missing value gives 0, and so do null, arrays and objects. Integers beyond 2^53 may be
// rounded, as a double cannot hold them all.
double to_number(const Json* value) {
    if (!value) return 0;
    if (value->is_boolean()) return value->get<bool>() ? 1 : 0;
    // Must come before the signed test, since is_number_integer holds for unsigned values too:
    // read as int64, 18446744073709551615 would turn into -1.
    if (value->is_number_unsigned()) return static_cast<double>(value->get<std::uint64_t>());
    if (value->is_number_integer()) return static_cast<double>(value->get<std::int64_t>());
    if (value->is_number_float()) {
        const double v = value->get<double>();
        // 2.9 gives 2 and -2.9 gives -2. NaN becomes 0, but infinity is passed on, so callers must
        // be ready for it.
        return std::isfinite(v) ? std::trunc(v) : (std::isnan(v) ? 0 : v);
    }
    if (value->is_string()) return number_from_text(value->get_ref<const std::string&>());
    return 0;
}

double to_number(const std::optional<Json>& value) { return to_number(value ? &*value : nullptr); }

}  // namespace quillet::command::cmd

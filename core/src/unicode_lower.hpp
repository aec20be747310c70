// Full Unicode lower-casing of UTF-8 text (special casings and the final-sigma rule included), for
// the name parsers whose messages show the lower-cased text.
#pragma once

#include <string>
#include <string_view>

namespace quillet::text {

// Bytes that are not valid UTF-8 are copied unchanged.
std::string to_lower(std::string_view utf8);

// `cp`, a Unicode scalar value, appended to `out` in UTF-8.
void append_utf8(char32_t cp, std::string& out);

}  // namespace quillet::text

// The document database's patterns (PCRE) written for a backend's regular expressions: read
// natively by MySQL (MariaDB), rewritten for the others so that they match the strings PCRE
// matches, or refused where they cannot be.
#pragma once

#include <string>
#include <string_view>

#include "common.hpp"
#include "dialect/backend.hpp"

namespace quillet::dialect::filter {

// The text to bind to the backend's regular-expression operator for `pattern` under `options`
// (letters of "imsx", repeats allowed; a leading "(?imsx)" of the pattern adds to them); `col`
// names the condition's column in the messages. Refused: what the engine lacks or reads
// otherwise, naming the construct, and what PCRE itself does not compile.
Result<std::string> engine_pattern(Backend backend, std::string_view pattern,
                                   std::string_view options, std::string_view col);

}  // namespace quillet::dialect::filter

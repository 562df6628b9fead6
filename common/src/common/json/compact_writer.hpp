// Compact JSON text of a generic JSON value: no whitespace between tokens,
// object members in their stored (insertion) order. Strings escape only the
// quotation mark, the reverse solidus and U+0000..U+001F (\b \t \n \f \r as
// two-character escapes, the rest as \u00xx in lower case); the solidus,
// U+007F and non-ASCII characters are written as they are. Integers are
// written in decimal; doubles in their shortest round-trip form, always with
// a fraction or an exponent (1.0, -0.0, 1e300).
#pragma once

#include <boost/json/value.hpp>
#include <string>
#include <string_view>

namespace common::json {

void write_compact(const boost::json::value& value, std::string& out);
[[nodiscard]] std::string to_compact(const boost::json::value& value);

// Appends `text` as a JSON string literal, quotes included.
void write_string(std::string_view text, std::string& out);

}  // namespace common::json

// Percent-encoding of URL parts (RFC 3986, section 2.1).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace common::url_encoding {

// `text` with every byte outside the unreserved set (ASCII letters, digits,
// "-", ".", "_" and "~") written as "%XX" in upper-case hexadecimal, so that
// the result can stand as any one component of a URL: a query value, a path
// segment, user info.
[[nodiscard]] std::string percent_encode(std::string_view text);

// `text` with every "%XX" (hexadecimal digits of either case) turned back into
// its byte; every other character is kept as it is ("+" stays "+"). Nothing
// when a "%" is not followed by two hexadecimal digits.
[[nodiscard]] std::optional<std::string> percent_decode(std::string_view text);

}  // namespace common::url_encoding

// Turns a reply body into UTF-8 text by the character set its Content-Type
// declares.
#pragma once

#include <string>
#include <string_view>

namespace common::http {

// Decodes `body` by the `charset` parameter of `content_type` (null or
// without the parameter: UTF-8). Known labels: the UTF-8 ones, those of
// windows-1252 (which include "iso-8859-1", "latin1" and "us-ascii"), and
// UTF-16LE / UTF-16BE; an unknown label means UTF-8. A byte-order mark at the
// start wins over the declared set and is dropped. Bytes that do not decode
// become U+FFFD.
[[nodiscard]] std::string decode_text(std::string_view body, const std::string* content_type);

}  // namespace common::http

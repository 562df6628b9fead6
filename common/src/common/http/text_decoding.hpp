// Turns a reply body into UTF-8 text by the character set its Content-Type
// declares.
#pragma once

#include <string>
#include <string_view>

namespace common::http {

// Decodes `body` by the `charset` parameter of `content_type` (null or
// without the parameter: UTF-8). Labels are read as browsers read them: case
// does not matter, quotes and blanks around the label are dropped, and
// "iso-8859-1", "latin1" and "us-ascii" mean windows-1252; a label browsers
// do not know means UTF-8. A byte-order mark at the start wins over the
// declared set and is dropped. Bytes that do not decode become U+FFFD, and
// so does a sequence cut off by the end of the body.
[[nodiscard]] std::string decode_text(std::string_view body, const std::string* content_type);

}  // namespace common::http

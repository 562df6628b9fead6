// HTTP status codes.
#pragma once

#include <optional>
#include <string_view>

namespace common::http {

// The standard reason phrase of `status`, as RFC 9110 and the registered
// extensions name it ("OK" for 200, "Content Too Large" for 413); nothing for
// a code with no standard phrase (418, 599). A reply's own phrase is not
// used: HTTP/2 replies have none, and a server may send any text.
[[nodiscard]] std::optional<std::string_view> reason_phrase(long status);

}  // namespace common::http

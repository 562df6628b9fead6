// Reading the reply of a ClickHouse INSERT made over HTTP with compress=1.
//
// With compress=1 the server sends its reply body, error texts included, as
// a sequence of compressed blocks: a 16-byte checksum, a method byte (0x82
// for LZ4), a 4-byte little-endian compressed size that counts the 9 header
// bytes, a 4-byte little-endian decompressed size, then the compressed data.
// Some replies (an authentication failure, for one) come as plain text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace vigilor::clickhouse_client::detail {

// The concatenated contents of `body` read as LZ4 blocks; an empty body is an
// empty text. Nothing when `body` is not wholly a sequence of well-formed
// LZ4 blocks: a truncated header or block, another method, sizes that do not
// fit the body, a declared size that no LZ4 block of that length can reach,
// or data that does not decode to exactly the declared size. The checksum is
// not verified. Never allocates more than 255 times the body's size.
[[nodiscard]] std::optional<std::string> decompress(std::string_view body);

// The reply as readable text: decompressed when it is in the block format,
// otherwise the body as it is.
[[nodiscard]] std::string reply_text(std::string_view body);

// The server exception inside a reply text: from its "Code: " onwards, with
// trailing whitespace removed. An exception is "Code: " and a number followed
// by ", e.displayText() = " or by ". DB::Exception". Nothing when the text
// holds none.
[[nodiscard]] std::optional<std::string_view> find_exception(std::string_view text);

// The outcome of an INSERT from its reply: success for status 200 without an
// exception in the text; otherwise an error whose message carries the status
// and the server's text ("ClickHouse replied with status 500: Code: ..."), or
// the exception of a 200 reply ("ClickHouse reported an exception: Code: ...").
[[nodiscard]] common::Result<void> check_insert_reply(long status, std::string_view body);

}  // namespace vigilor::clickhouse_client::detail

#include "vigilor/clickhouse_client/detail/reply.hpp"

#include <lz4.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "common/ascii.hpp"

namespace vigilor::clickhouse_client::detail {
namespace {

constexpr std::size_t kChecksumSize = 16;
constexpr std::size_t kHeaderSize = 9;  // method byte and the two sizes
constexpr unsigned char kMethodLz4 = 0x82;
// No LZ4 block expands its input more than 255 times: every output byte past
// that ratio would need a length byte of its own.
constexpr std::uint64_t kMaxLz4Ratio = 255;

std::uint32_t read_u32_le(std::string_view bytes, std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t k = 4; k-- > 0;) v = (v << 8) | static_cast<unsigned char>(bytes[at + k]);
    return v;
}

using common::ascii::is_digit;

std::string_view trim_trailing_whitespace(std::string_view s) { return common::ascii::trim_back(s, " \t\r\n"); }

// One block of a compressed reply: where its LZ4 data lies in the body, the
// size it declares for its text, and where the next block begins.
struct Block {
    std::size_t data_at = 0;
    std::size_t data_size = 0;
    std::uint32_t decompressed_size = 0;
    std::size_t end = 0;
};

// The block at `pos` (before the end of `body`), or nothing when its header
// is cut short, names another method, or declares sizes that do not fit the
// body or that no LZ4 block of its length can reach.
std::optional<Block> block_at(std::string_view body, std::size_t pos) {
    const std::size_t left = body.size() - pos;
    if (left < kChecksumSize + kHeaderSize) return std::nullopt;
    const std::size_t header = pos + kChecksumSize;
    if (static_cast<unsigned char>(body[header]) != kMethodLz4) return std::nullopt;
    const std::uint32_t compressed_size = read_u32_le(body, header + 1);
    const std::uint32_t decompressed_size = read_u32_le(body, header + 5);
    if (compressed_size < kHeaderSize || compressed_size > left - kChecksumSize) return std::nullopt;
    const std::size_t data_size = compressed_size - kHeaderSize;
    if (data_size > static_cast<std::size_t>(LZ4_MAX_INPUT_SIZE)) return std::nullopt;
    if (decompressed_size > kMaxLz4Ratio * data_size) return std::nullopt;
    if (decompressed_size > static_cast<std::uint32_t>(LZ4_MAX_INPUT_SIZE)) return std::nullopt;
    return Block{header + kHeaderSize, data_size, decompressed_size, header + compressed_size};
}

}  // namespace

std::optional<std::string> decompress(std::string_view body) {
    // The framing first, so that the text is allocated once at its full
    // size: growing it block by block could allocate up to twice that.
    std::size_t total = 0;
    for (std::size_t pos = 0; pos < body.size();) {
        const auto block = block_at(body, pos);
        if (!block) return std::nullopt;
        total += block->decompressed_size;
        pos = block->end;
    }

    std::string out;
    out.reserve(total);
    for (std::size_t pos = 0; pos < body.size();) {
        const Block block = *block_at(body, pos);
        const std::size_t at = out.size();
        out.resize(at + block.decompressed_size);
        const int n =
            LZ4_decompress_safe(body.data() + block.data_at, out.data() + at,
                                static_cast<int>(block.data_size), static_cast<int>(block.decompressed_size));
        if (n < 0 || static_cast<std::uint32_t>(n) != block.decompressed_size) return std::nullopt;
        pos = block.end;
    }
    return out;
}

std::string reply_text(std::string_view body) {
    if (auto text = decompress(body)) return std::move(*text);
    return std::string(body);
}

std::optional<std::string_view> find_exception(std::string_view text) {
    static constexpr std::string_view kCode = "Code: ";
    static constexpr std::string_view kOldForm = ", e.displayText() = ";
    static constexpr std::string_view kNewForm = ". DB::Exception";
    for (std::size_t at = text.find(kCode); at != std::string_view::npos; at = text.find(kCode, at + 1)) {
        std::size_t p = at + kCode.size();
        const std::size_t digits = p;
        while (p < text.size() && is_digit(text[p])) ++p;
        if (p == digits) continue;
        const std::string_view rest = text.substr(p);
        if (rest.starts_with(kOldForm) || rest.starts_with(kNewForm)) {
            return trim_trailing_whitespace(text.substr(at));
        }
    }
    return std::nullopt;
}

common::Result<void> check_insert_reply(long status, std::string_view body) {
    const std::string text = reply_text(body);
    if (status != 200) {
        std::string message = "ClickHouse replied with status " + std::to_string(status);
        const std::string_view server_text = trim_trailing_whitespace(text);
        if (!server_text.empty()) {
            message += ": ";
            message += server_text;
        }
        return common::Error(std::move(message));
    }
    if (const auto exception = find_exception(text)) {
        return common::Error("ClickHouse reported an exception: " + std::string(*exception));
    }
    return {};
}

}  // namespace vigilor::clickhouse_client::detail

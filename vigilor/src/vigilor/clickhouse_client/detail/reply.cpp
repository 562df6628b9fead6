#include "vigilor/clickhouse_client/detail/reply.hpp"

#include <lz4.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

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

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

std::string_view trim_trailing_whitespace(std::string_view s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}

}  // namespace

std::optional<std::string> decompress(std::string_view body) {
    std::string out;
    std::size_t pos = 0;
    while (pos < body.size()) {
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

        const std::size_t at = out.size();
        out.resize(at + decompressed_size);
        const int n = LZ4_decompress_safe(body.data() + header + kHeaderSize, out.data() + at,
                                          static_cast<int>(data_size), static_cast<int>(decompressed_size));
        if (n < 0 || static_cast<std::uint32_t>(n) != decompressed_size) return std::nullopt;
        pos = header + compressed_size;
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

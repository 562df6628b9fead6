// A bounds-checked reader of Borsh-encoded bytes: little-endian integers,
// fixed byte arrays and strings (a u32 little-endian byte count followed by
// that many bytes of UTF-8).
//
// Every read either consumes exactly what it returns or fails without
// consuming anything, so a reader never reads past its input whatever the
// counts written into it claim.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vigilor::borsh {

// Whether `bytes` is well-formed UTF-8: no overlong forms, no surrogate code
// points, nothing above U+10FFFF, no truncated sequence.
[[nodiscard]] inline bool is_valid_utf8(std::string_view bytes) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len = 0;
        unsigned char lo = 0x80;  // bounds of the second byte
        unsigned char hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;  // overlong
            if (c == 0xED) hi = 0x9F;  // surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;  // overlong
            if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
        } else {
            return false;
        }
        if (n - i < len) return false;
        if (p[i + 1] < lo || p[i + 1] > hi) return false;
        for (std::size_t k = 2; k < len; ++k) {
            if (p[i + k] < 0x80 || p[i + k] > 0xBF) return false;
        }
        i += len;
    }
    return true;
}

class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> input) noexcept : input_(input) {}

    [[nodiscard]] std::size_t remaining() const noexcept { return input_.size() - pos_; }

    // The next `n` bytes as they are.
    [[nodiscard]] std::optional<std::span<const std::uint8_t>> fixed(std::size_t n) noexcept {
        if (remaining() < n) return std::nullopt;
        auto out = input_.subspan(pos_, n);
        pos_ += n;
        return out;
    }

    [[nodiscard]] std::optional<std::uint32_t> u32() noexcept {
        const auto bytes = fixed(4);
        if (!bytes) return std::nullopt;
        std::uint32_t v = 0;
        for (std::size_t k = 4; k-- > 0;) v = (v << 8) | (*bytes)[k];
        return v;
    }

    // A string whose bytes must be valid UTF-8.
    [[nodiscard]] std::optional<std::string> string() {
        const std::size_t start = pos_;
        const auto count = u32();
        if (!count) return std::nullopt;
        const auto bytes = fixed(*count);
        if (!bytes) {
            pos_ = start;
            return std::nullopt;
        }
        std::string text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
        if (!is_valid_utf8(text)) {
            pos_ = start;
            return std::nullopt;
        }
        return text;
    }

private:
    std::span<const std::uint8_t> input_;
    std::size_t pos_ = 0;
};

}  // namespace vigilor::borsh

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

#include "common/utf8.hpp"

namespace vigilor::clickhouse_client::detail {

class BorshReader {
public:
    explicit BorshReader(std::span<const std::uint8_t> input) noexcept : input_(input) {}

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
        if (!common::utf8::is_valid(text)) {
            pos_ = start;
            return std::nullopt;
        }
        return text;
    }

private:
    std::span<const std::uint8_t> input_;
    std::size_t pos_ = 0;
};

}  // namespace vigilor::clickhouse_client::detail

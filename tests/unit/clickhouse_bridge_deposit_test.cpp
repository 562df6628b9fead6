#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vigilor/clickhouse_client/detail/borsh.hpp"
#include "vigilor/clickhouse_client/detail/bridge_deposit.hpp"

namespace {

using vigilor::clickhouse_client::detail::BridgeDeposit;
using Bytes = std::vector<std::uint8_t>;

void put(Bytes& out, std::size_t n, std::uint8_t fill) {
    out.insert(out.end(), n, fill);
}

void put_u32(Bytes& out, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<std::uint8_t>((v >> (8 * k)) & 0xFF));
}

void put_string(Bytes& out, const std::string& s) {
    put_u32(out, static_cast<std::uint32_t>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
}

// ix_data of a bridge deposit: the tag byte, then the record with each fixed
// array filled with its own byte value.
Bytes ix_data(std::uint8_t tag, const std::string& text_1, std::uint32_t chain,
              const std::string& trace_text) {
    Bytes out{tag};
    put(out, 32, 0x11);
    put_string(out, text_1);
    put(out, 32, 0x22);
    put(out, 16, 0x33);
    put(out, 16, 0x44);
    put_u32(out, chain);
    put_string(out, trace_text);
    put(out, 32, 0x55);
    put(out, 64, 0x66);
    put(out, 32, 0x77);
    return out;
}

BridgeDeposit expected(const std::string& text_1, std::uint32_t chain, const std::string& trace_text) {
    BridgeDeposit d;
    d.bytes_1.fill(0x11);
    d.text_1 = text_1;
    d.bytes_2.fill(0x22);
    d.bytes_3.fill(0x33);
    d.bytes_4.fill(0x44);
    d.chain_number = chain;
    d.trace_text = trace_text;
    d.bytes_5.fill(0x55);
    d.bytes_6.fill(0x66);
    d.bytes_7.fill(0x77);
    return d;
}

Bytes with_extra(Bytes b, std::size_t n) {
    b.insert(b.end(), n, 0xEE);
    return b;
}

Bytes without_last(Bytes b) {
    b.pop_back();
    return b;
}

// ix_data whose string count at byte offset `at` is replaced by `count`.
Bytes with_count(Bytes b, std::size_t at, std::uint32_t count) {
    for (int k = 0; k < 4; ++k)
        b[at + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>((count >> (8 * k)) & 0xFF);
    return b;
}

constexpr std::size_t kText1CountAt = 1 + 32;
constexpr std::size_t kTraceCountAt = 1 + 32 + 4 + 32 + 16 + 16 + 4;  // text_1 empty

TEST(BridgeDeposit, DecodesFromIxDataAfterItsFirstByte) {
    struct Case {
        const char* name;
        Bytes ix;
        std::optional<BridgeDeposit> deposit;
    };
    const Case cases[] = {
        {"237 bytes with empty strings is the minimum", ix_data(3, "", 900, ""), expected("", 900, "")},
        {"236 bytes are one short", without_last(ix_data(3, "", 900, "")), std::nullopt},
        {"first byte 0x00 is ignored", ix_data(0x00, "", 900, ""), expected("", 900, "")},
        {"first byte 0xFF is ignored", ix_data(0xFF, "", 900, ""), expected("", 900, "")},
        {"extra bytes after the record are ignored", with_extra(ix_data(3, "a", 42161, "trace-42"), 17),
         expected("a", 42161, "trace-42")},
        {"non-ASCII and NUL are valid UTF-8",
         ix_data(3, std::string("\xc3\xbc\0x", 4), 8453, "\xf0\x9f\x98\x80"),
         expected(std::string("\xc3\xbc\0x", 4), 8453, "\xf0\x9f\x98\x80")},
        {"largest chain number", ix_data(3, "", 0xFFFFFFFF, "t"), expected("", 0xFFFFFFFF, "t")},
        {"empty ix_data", Bytes{}, std::nullopt},
        {"tag byte only", Bytes{3}, std::nullopt},
        {"overlong encoding in text_1", ix_data(3, "\xc0\x80", 1, "t"), std::nullopt},
        {"surrogate in trace_text", ix_data(3, "", 1, "\xed\xa0\x80"), std::nullopt},
        {"code point above U+10FFFF", ix_data(3, "", 1, "\xf4\x90\x80\x80"), std::nullopt},
        {"truncated sequence", ix_data(3, "", 1, "ab\xe2\x82"), std::nullopt},
        {"lone continuation byte", ix_data(3, "\x80", 1, "t"), std::nullopt},
        {"byte 0xFF", ix_data(3, "", 1, "\xff"), std::nullopt},
        {"text_1 count of 2^32-1", with_count(ix_data(3, "", 1, ""), kText1CountAt, 0xFFFFFFFF),
         std::nullopt},
        {"trace_text count one past the end",
         with_count(ix_data(3, "", 1, ""), kTraceCountAt, 32 + 64 + 32 + 1), std::nullopt},
        {"trace_text count swallowing the tail leaves the arrays short",
         with_count(ix_data(3, "", 1, ""), kTraceCountAt, 32 + 64 + 32), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(BridgeDeposit::from_ix_data(c.ix), c.deposit);
    }
}

TEST(BorshReader, FailedReadConsumesNothing) {
    const Bytes bytes = {2, 0, 0, 0, 'o', 'k', 5, 0, 0, 0, 'x'};
    vigilor::clickhouse_client::detail::BorshReader reader(bytes);
    EXPECT_EQ(reader.string(), std::optional<std::string>("ok"));
    EXPECT_EQ(reader.remaining(), 5u);
    EXPECT_EQ(reader.string(), std::nullopt);
    EXPECT_EQ(reader.remaining(), 5u);
    EXPECT_EQ(reader.u32(), std::optional<std::uint32_t>(5));
    EXPECT_FALSE(reader.fixed(2).has_value());
    EXPECT_EQ(reader.remaining(), 1u);
}

}  // namespace

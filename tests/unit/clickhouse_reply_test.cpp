#include <gtest/gtest.h>
#include <lz4.h>

#include <cstdint>
#include <optional>
#include <string>

#include "vigilor/clickhouse_client/detail/reply.hpp"

namespace {

using vigilor::clickhouse_client::detail::check_insert_reply;
using vigilor::clickhouse_client::detail::decompress;
using vigilor::clickhouse_client::detail::find_exception;

using namespace std::string_literals;

// A 404 reply body of ClickHouse 18.16 with compress=1 (unknown database).
const std::string kRealCompressedError =
    "\x1a\x43\xb7\x41\x5e\xb8\x3b\x03\x40\xc6\x8d\x6e\x24\xeb\x39\xb4\x82\x5f\x00\x00\x00\x61\x00\x00\x00\xf0"
    "\x37"
    "\x43\x6f\x64\x65\x3a\x20\x38\x31\x2c\x20\x65\x2e\x64\x69\x73\x70\x6c\x61\x79\x54\x65\x78\x74\x28\x29\x20"
    "\x3d"
    "\x20\x44\x42\x3a\x3a\x45\x78\x63\x65\x70\x74\x69\x6f\x6e\x3a\x20\x44\x61\x74\x61\x62\x61\x73\x65\x20\x6e"
    "\x6f"
    "\x64\x62\x20\x64\x6f\x65\x73\x6e\x27\x74\x20\x65\x78\x69\x73\x74\x3e\x00\x3b\x77\x68\x61\x37\x00\x50\x74"
    "\x69"
    "\x6f\x6e\x0a"s;
const std::string kRealErrorText =
    "Code: 81, e.displayText() = DB::Exception: Database nodb doesn't exist, e.what() = DB::Exception\n";

void put_u32(std::string& out, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) out += static_cast<char>((v >> (8 * k)) & 0xFF);
}

// One block: zero checksum, a method byte, the two sizes, then `data`.
std::string block(unsigned char method, std::uint32_t compressed_size, std::uint32_t decompressed_size,
                  const std::string& data) {
    std::string out(16, '\x00');
    out += static_cast<char>(method);
    put_u32(out, compressed_size);
    put_u32(out, decompressed_size);
    out += data;
    return out;
}

std::string lz4(const std::string& text) {
    std::string out(static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(text.size()))), '\0');
    const int n = LZ4_compress_default(text.data(), out.data(), static_cast<int>(text.size()),
                                       static_cast<int>(out.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// A well-formed LZ4 block of `text`.
std::string lz4_block(const std::string& text) {
    const std::string data = lz4(text);
    return block(0x82, static_cast<std::uint32_t>(data.size() + 9), static_cast<std::uint32_t>(text.size()),
                 data);
}

TEST(CompressedReply, DecodesWellFormedBlocksAndRejectsEverythingElse) {
    const std::string long_text(100000, 'x');
    const std::string hello = lz4("hello");
    struct Case {
        const char* name;
        std::string body;
        std::optional<std::string> text;
    };
    const Case cases[] = {
        {"real server error block", kRealCompressedError, kRealErrorText},
        {"empty body is no block at all", "", ""s},
        {"one block", lz4_block("Code: 1"), "Code: 1"s},
        {"two blocks are concatenated", lz4_block("first ") + lz4_block("second"), "first second"s},
        {"highly compressible text", lz4_block(long_text), long_text},
        {"NUL bytes inside", lz4_block("a\0b"s), "a\0b"s},
        {"plain text", "Code: 193, e.displayText() = DB::Exception: Wrong password", std::nullopt},
        {"truncated header", kRealCompressedError.substr(0, 24), std::nullopt},
        {"truncated data", kRealCompressedError.substr(0, kRealCompressedError.size() - 1), std::nullopt},
        {"trailing byte after a block", kRealCompressedError + "x", std::nullopt},
        {"method other than LZ4", block(0x90, static_cast<std::uint32_t>(hello.size() + 9), 5, hello),
         std::nullopt},
        {"uncompressed method byte", block(0x02, 14, 5, "hello"), std::nullopt},
        {"compressed size below the header", block(0x82, 8, 5, hello), std::nullopt},
        {"compressed size beyond the body", block(0x82, 0xFFFFFFFF, 5, hello), std::nullopt},
        {"hostile decompressed size",
         block(0x82, static_cast<std::uint32_t>(hello.size() + 9), 0xFFFFFFFF, hello), std::nullopt},
        {"decompressed size above the LZ4 ratio",
         block(0x82, static_cast<std::uint32_t>(hello.size() + 9),
               static_cast<std::uint32_t>(255 * hello.size() + 1), hello),
         std::nullopt},
        {"declared size larger than the data gives",
         block(0x82, static_cast<std::uint32_t>(hello.size() + 9), 6, hello), std::nullopt},
        {"declared size smaller than the data gives",
         block(0x82, static_cast<std::uint32_t>(hello.size() + 9), 4, hello), std::nullopt},
        {"garbage LZ4 data", block(0x82, 9 + 4, 100, "\xff\xff\xff\xff"), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decompress(c.body), c.text);
    }
}

// The text may take 255 times the body's size, but no more: a highly
// compressed block followed by a small one once made the text grow to twice
// the first block's size.
TEST(CompressedReply, TextOfSeveralBlocksIsAllocatedAtItsSize) {
    const std::string long_text(100000, 'x');
    const std::string body = lz4_block(long_text) + lz4_block("y");
    const auto text = decompress(body);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, long_text + "y");
    EXPECT_LE(text->capacity(), 255 * body.size());
}

TEST(ServerException, FoundInOldAndNewFormsOnly) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::string> exception;
    };
    const Case cases[] = {
        {"18.16 form, trailing line feed dropped", kRealErrorText,
         "Code: 81, e.displayText() = DB::Exception: Database nodb doesn't exist, e.what() = DB::Exception"},
        {"appended after rows of a 200 reply",
         "2949118\t0\n2949119\t0\nCode: 395, e.displayText() = DB::Exception: Value passed to 'throwIf' "
         "function is non zero, e.what() = DB::Exception\n",
         "Code: 395, e.displayText() = DB::Exception: Value passed to 'throwIf' function is non zero, "
         "e.what() = "
         "DB::Exception"},
        {"newer form", "Code: 60. DB::Exception: Table x doesn't exist. (UNKNOWN_TABLE) (version 23.8)\n",
         "Code: 60. DB::Exception: Table x doesn't exist. (UNKNOWN_TABLE) (version 23.8)"},
        {"a false start before the real one", "Code: none, Code: 7, e.displayText() = DB::Exception: x",
         "Code: 7, e.displayText() = DB::Exception: x"},
        {"empty", "", std::nullopt},
        {"Code without a number", "Code: , e.displayText() = x", std::nullopt},
        {"Code with a number but no exception", "Code: 42 is the answer", std::nullopt},
        {"lower case", "code: 60, e.displayText() = DB::Exception: x", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto found = find_exception(c.text);
        EXPECT_EQ(found ? std::optional<std::string>(*found) : std::nullopt, c.exception);
    }
}

TEST(InsertReply, FailsWithStatusAndServerText) {
    struct Case {
        const char* name;
        long status;
        std::string body;
        std::optional<std::string> error;  // none: success
    };
    const Case cases[] = {
        {"200 with an empty body", 200, "", std::nullopt},
        {"200 with harmless text", 200, "Ok.\n", std::nullopt},
        {"200 with an exception in a compressed block", 200,
         lz4_block("Code: 252, e.displayText() = DB::Exception: Too many parts, e.what() = DB::Exception\n"),
         "ClickHouse reported an exception: Code: 252, e.displayText() = DB::Exception: Too many parts, "
         "e.what() = "
         "DB::Exception"},
        {"200 with a plain-text exception", 200, "Code: 241, e.displayText() = DB::Exception: Memory limit\n",
         "ClickHouse reported an exception: Code: 241, e.displayText() = DB::Exception: Memory limit"},
        {"404 compressed by the real server", 404, kRealCompressedError,
         "ClickHouse replied with status 404: Code: 81, e.displayText() = DB::Exception: Database nodb "
         "doesn't "
         "exist, e.what() = DB::Exception"},
        {"401 in plain text", 401,
         "Code: 193, e.displayText() = DB::Exception: Wrong password for user vigilor_test, e.what() = "
         "DB::Exception\n",
         "ClickHouse replied with status 401: Code: 193, e.displayText() = DB::Exception: Wrong password for "
         "user "
         "vigilor_test, e.what() = DB::Exception"},
        {"500 from a proxy, shown as it is", 500, "<html>bad gateway</html>",
         "ClickHouse replied with status 500: <html>bad gateway</html>"},
        {"502 with no body", 502, "", "ClickHouse replied with status 502"},
        {"204 is no success", 204, "", "ClickHouse replied with status 204"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = check_insert_reply(c.status, c.body);
        if (c.error) {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error().message(), *c.error);
        } else {
            EXPECT_TRUE(result.ok());
        }
    }
}

}  // namespace

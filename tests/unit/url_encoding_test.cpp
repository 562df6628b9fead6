/*
 * Checks percent_encode and percent_decode. Encoding keeps letters, digits and -._~ and writes
 * every other byte as % with two upper-case hexadecimal digits. Decoding accepts either case,
 * leaves + as it is, decodes each escape once, and returns nullopt on a cut-off or non-hexadecimal
 * escape. The two functions round-trip over all 256 byte values.
 */
#include "common/url_encoding.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using common::url_encoding::percent_decode;
using common::url_encoding::percent_encode;

TEST(UrlEncoding, EncodesEveryByteOutsideTheUnreservedSet) {
    struct Case {
        std::string name;
        std::string text;
        std::string encoded;
    };
    const std::vector<Case> cases = {
        {"empty", "", ""},
        {"unreserved characters stay", "AZaz09-._~", "AZaz09-._~"},
        {"reserved characters",
         ":/?#[]@!$&'()*+,;=", "%3A%2F%3F%23%5B%5D%40%21%24%26%27%28%29%2A%2B%2C%3B%3D"},
        {"blank, percent and controls", " %\t\n", "%20%25%09%0A"},
        {"bytes above 0x7F, upper-case hexadecimal", "\xC3\xA9\xFF", "%C3%A9%FF"},
        {"a NUL byte", std::string("a\0b", 3), "a%00b"},
        {"a URL", "https://rpc.devnet.veltra.network", "https%3A%2F%2Frpc.devnet.veltra.network"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(percent_encode(c.text), c.encoded);
    }
}

TEST(UrlEncoding, DecodesEscapesAndRejectsBrokenOnes) {
    struct Case {
        std::string name;
        std::string text;
        std::optional<std::string> decoded;
    };
    const std::vector<Case> cases = {
        {"empty", "", ""},
        {"no escapes", "user.name", "user.name"},
        {"either case of hexadecimal", "%3a%3A%c3%A9", "::\xC3\xA9"},
        {"plus is no blank", "a+b", "a+b"},
        {"an escaped percent is not read again", "%2541", "%41"},
        {"a NUL byte", "a%00b", std::string("a\0b", 3)},
        {"percent at the end", "abc%", std::nullopt},
        {"one digit at the end", "abc%4", std::nullopt},
        {"a digit that is not hexadecimal", "%4G", std::nullopt},
        {"a sign is no digit", "%+1", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // nullopt marks a rejected input and is distinct from a successful empty result.
        EXPECT_EQ(percent_decode(c.text), c.decoded);
    }
}

TEST(UrlEncoding, DecodingUndoesEncoding) {
    std::string every_byte;
    // One string holding every byte value from 0 to 255 in order, NUL included, so the round trip
    // covers bytes that the tables leave out.
    for (int b = 0; b < 256; ++b) every_byte += static_cast<char>(b);
    EXPECT_EQ(percent_decode(percent_encode(every_byte)), every_byte);
}

}  // namespace

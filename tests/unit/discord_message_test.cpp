/*
 * Pins the exact JSON text that DiscordMessage::to_json and the compact writer in common::json
 * produce. The tests cover key order, which keys appear when empty, string escapes and number
 * formatting. Each case is compared as a whole string, so any change in spacing or order fails.
 */
#include "common/shared_structs/discord_message.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "common/json/compact_writer.hpp"

namespace {

using common::shared_structs::discord_message::DiscordEmbedFields;
using common::shared_structs::discord_message::DiscordEmbeds;
using common::shared_structs::discord_message::DiscordMessage;

struct WriterCase {
    const char* name;
    DiscordMessage message;
    std::string json;
};

// Every key is expected even when its value is empty or false. The color is an unsigned 64-bit
// value written in all its digits, as 18446744073709551615 for the maximum.
TEST(DiscordMessageWriter, WritesEveryKeyInFieldOrderWithExactEscapes) {
    const WriterCase cases[] = {
        {"empty message keeps all three keys", DiscordMessage{},
         R"({"username":"","content":"","embeds":[]})"},
        {"embed without fields keeps title and color", DiscordMessage{"u", "c", {DiscordEmbeds{"t", {}, 0}}},
         R"({"username":"u","content":"c","embeds":[{"title":"t","fields":[],"color":0}]})"},
        {"empty field name and inline false are written",
         DiscordMessage{"", "", {DiscordEmbeds{"", {DiscordEmbedFields{"", "\n\n", false}}, 16711680}}},
         R"({"username":"","content":"","embeds":[{"title":"","fields":[{"name":"","value":"\n\n","inline":false}],"color":16711680}]})"},
        {"largest color in full digits",
         DiscordMessage{"", "", {DiscordEmbeds{"", {}, std::numeric_limits<std::uint64_t>::max()}}},
         R"({"username":"","content":"","embeds":[{"title":"","fields":[],"color":18446744073709551615}]})"},
        {"inline true and several fields keep their order",
         DiscordMessage{"IntentEngine",
                        "2025-03-07 9:05:03.25 +00:00:00",
                        {DiscordEmbeds{"T", {{"a", "1", true}, {"b", "2", false}}, 3066993}}},
         R"({"username":"IntentEngine","content":"2025-03-07 9:05:03.25 +00:00:00","embeds":[{"title":"T","fields":[{"name":"a","value":"1","inline":true},{"name":"b","value":"2","inline":false}],"color":3066993}]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.message.to_json(), c.json);
    }
}

TEST(CompactWriter, EscapesOnlyQuoteBackslashAndControls) {
    struct Case {
        const char* name;
        std::string text;
        std::string json;
    };
    const Case cases[] = {
        {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
        {"short escapes", "\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {"other controls as lower-case \\u00XX", std::string("\x00\x01\x1f\x0b", 4),
         R"("\u0000\u0001\u001f\u000b")"},
        {"solidus, DEL and non-ASCII unescaped", "/\x7f\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
         "\"/\x7f\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
        {"empty", "", R"("")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        common::json::write_string(c.text, out);
        EXPECT_EQ(out, c.json);
    }
}

// Keys must come out in insertion order, not sorted. Whole doubles keep a decimal point (1.0),
// negative zero keeps its sign, and 1e300 is written in exponent form.
TEST(CompactWriter, WritesNumbersAndKeepsInsertionOrder) {
    boost::json::object o;
    o["z"] = 1;
    o["a"] = std::int64_t{-5};
    o["m"] = std::numeric_limits<std::uint64_t>::max();
    o["d"] = 1.5;
    o["w"] = 1.0;
    o["n"] = -0.0;
    o["e"] = 1e300;
    o["s"] = boost::json::array{true, false, nullptr, "x"};
    EXPECT_EQ(
        common::json::to_compact(o),
        R"({"z":1,"a":-5,"m":18446744073709551615,"d":1.5,"w":1.0,"n":-0.0,"e":1e300,"s":[true,false,null,"x"]})");
}

}  // namespace

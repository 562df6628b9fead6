/*
 * Checks common::utf8. is_valid rejects overlong forms, encoded surrogates, values above U+10FFFF
 * and cut-off sequences. lossy and append_lossy write one kFffd for each broken sequence. A byte
 * that cannot continue its sequence costs one replacement per byte: an overlong form gives two,
 * and an out-of-range second byte after ED gives three. A valid prefix that is cut short gives one
 * replacement for the whole prefix.
 */
#include "common/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The three bytes that lossy writes in place of each broken sequence.
const std::string kFffd = "\xEF\xBF\xBD";

TEST(Utf8, ChecksWellFormedness) {
    struct Case {
        std::string name;
        std::string text;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"empty", "", true},
        {"ASCII with a NUL", std::string("a\0b", 3), true},
        {"two, three and four bytes", "\xC3\xBC\xE2\x82\xAC\xF0\x9D\x84\x9E", true},
        {"the last code point", "\xF4\x8F\xBF\xBF", true},
        {"a lone continuation byte", "\x80", false},
        {"a byte that starts nothing", "\xFF", false},
        {"an overlong two-byte form", "\xC0\xAF", false},
        {"an overlong three-byte form", "\xE0\x80\xAF", false},
        {"an overlong four-byte form", "\xF0\x80\x80\xAF", false},
        {"an encoded surrogate", "\xED\xA0\x80", false},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false},
        {"cut off by the end", "\xE2\x82", false},
        {"a continuation byte missing", "\xE2\x82x", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(common::utf8::is_valid(c.text), c.valid);
    }
}

TEST(Utf8, LossyTextHasOneReplacementPerBrokenSequence) {
    struct Case {
        std::string name;
        std::string text;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"well-formed text is kept", "a\xC3\xBC\xF0\x9D\x84\x9E", "a\xC3\xBC\xF0\x9D\x84\x9E"},
        {"a byte that starts nothing", "-\xFFx", "-" + kFffd + "x"},
        {"a lone continuation byte", "\x80x", kFffd + "x"},
        {"a sequence cut off by the end", "ab\xE2\x82", "ab" + kFffd},
        {"a sequence cut off by ASCII", "\xF0\x9D\x84x", kFffd + "x"},
        {"an overlong form: two bytes that start nothing", "\xC0\xAF", kFffd + kFffd},
        {"an encoded surrogate: the second byte does not fit", "\xED\xA0\x80", kFffd + kFffd + kFffd},
        {"above U+10FFFF", "\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},
        {"a broken sequence before a whole one", "\xE2\x82\xE2\x82\xAC", kFffd + "\xE2\x82\xAC"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(common::utf8::lossy(c.text), c.shown);
        // Starts from a non-empty string to show that append_lossy adds after the existing content
        // rather than replacing it.
        std::string appended = "<";
        common::utf8::append_lossy(appended, c.text);
        EXPECT_EQ(appended, "<" + c.shown);
    }
}

}  // namespace

/*
 * Checks the common::ascii helpers against tables of cases, each named through SCOPED_TRACE.
 * to_lower and iequals may change or ignore the case of A to Z only. trim_front, trim_back and
 * trim may strip only the characters in the blank set they are given, and only at the ends they
 * name.
 */
#include "common/ascii.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(Ascii, LowerCasesOnlyAsciiLetters) {
    struct Case {
        std::string name;
        std::string text;
        std::string lower;
    };
    const std::vector<Case> cases = {
        {"empty", "", ""},
        {"letters", "Content-TYPE", "content-type"},
        {"digits and signs stay", "A1-_@[`{Z", "a1-_@[`{z"},
        {"bytes above 0x7F stay", "\xC3\x84X\xC3\xA4", "\xC3\x84x\xC3\xA4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(common::ascii::to_lower(c.text), c.lower);
    }
}

TEST(Ascii, ComparesIgnoringTheCaseOfAsciiLetters) {
    struct Case {
        std::string name;
        std::string a;
        std::string b;
        bool equal;
    };
    const std::vector<Case> cases = {
        {"empty", "", "", true},
        {"case differs", "HTTPS", "https", true},
        {"mixed case", "Content-Type", "content-type", true},
        {"a prefix is not equal", "http", "https", false},
        {"letters differ", "http", "htto", false},
        {"'@' is not '`'", "@", "`", false},
        {"non-ASCII is compared as it is", "\xC3\x84", "\xC3\xA4", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(common::ascii::iequals(c.a, c.b), c.equal);
    }
}

TEST(Ascii, TrimsOnlyTheGivenBlanksAtTheGivenEnds) {
    struct Case {
        std::string name;
        std::string text;
        std::string blanks;
        std::string front;
        std::string back;
        std::string both;
    };
    const std::vector<Case> cases = {
        {"empty", "", " \t", "", "", ""},
        {"only blanks", " \t ", " \t", "", "", ""},
        {"nothing to trim", "a b", " \t", "a b", "a b", "a b"},
        {"blanks inside stay", " \ta b\t ", " \t", "a b\t ", " \ta b", "a b"},
        {"other blanks stay", "\r\n a \r\n", " \t", "\r\n a \r\n", "\r\n a \r\n", "\r\n a \r\n"},
        {"a line end", " value\r\n", " \t\r\n", "value\r\n", " value", "value"},
        {"form feed", "\f utf-8\f", " \t\r\n\f", "utf-8\f", "\f utf-8", "utf-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(common::ascii::trim_front(c.text, c.blanks), c.front);
        EXPECT_EQ(common::ascii::trim_back(c.text, c.blanks), c.back);
        EXPECT_EQ(common::ascii::trim(c.text, c.blanks), c.both);
    }
}

}  // namespace

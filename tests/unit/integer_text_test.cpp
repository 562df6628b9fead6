/*
 * Checks common::integer_text::parse against one table of inputs. Each input is read once as an
 * 8-bit signed type and once as a 64-bit unsigned type. outcome() turns every result into a single
 * string, so one comparison covers both the value and any failure.
 */
#include "common/integer_text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace {

using common::integer_text::ParseFailure;

// The value, or "<description> (<kind>)".
template <class T>
std::string outcome(std::string_view text) {
    // parse returns a variant that holds either the parsed value or a ParseFailure; get_if gives
    // null when it holds the value.
    const auto parsed = common::integer_text::parse<T>(text);
    if (const auto* failure = std::get_if<ParseFailure>(&parsed)) {
        // A failure becomes its description followed by its kind name in parentheses, so the text
        // and the kind are checked together.
        return std::string(common::integer_text::describe(*failure)) + " (" +
               std::string(common::integer_text::name(*failure)) + ")";
    }
    return std::to_string(std::get<T>(parsed));
}

TEST(IntegerText, ReadsSignedAndUnsignedDecimals) {
    const std::string empty = "cannot parse integer from empty string (Empty)";
    const std::string digit = "invalid digit found in string (InvalidDigit)";
    const std::string large = "number too large to fit in target type (PosOverflow)";
    const std::string small = "number too small to fit in target type (NegOverflow)";
    struct Case {
        std::string name;
        std::string text;
        std::string as_int8;
        std::string as_uint64;
    };
    // The columns show that a minus sign is accepted only by the signed type, even on zero, and
    // that digits are checked left to right with the first fault deciding. "999x" already
    // overflows int8 at the third digit before it reaches x, while for uint64 it fails at x;
    // "1x999" fails at x for both types.
    const std::vector<Case> cases = {
        {"zero", "0", "0", "0"},
        {"plus sign and leading zeros", "+007", "7", "7"},
        {"minus only for a signed type", "-7", "-7", digit},
        {"minus zero", "-0", "0", digit},
        {"the bounds", "127", "127", "127"},
        {"the lower bound", "-128", "-128", digit},
        {"the largest unsigned", "18446744073709551615", large, "18446744073709551615"},
        {"one above", "18446744073709551616", large, large},
        {"one below", "-129", small, digit},
        {"empty", "", empty, empty},
        {"a sign alone", "+", digit, digit},
        {"two signs", "++1", digit, digit},
        {"blanks", " 1", digit, digit},
        {"hexadecimal", "0x10", digit, digit},
        {"the first fault decides", "999x", large, digit},
        {"a bad digit before overflow", "1x999", digit, digit},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcome<std::int8_t>(c.text), c.as_int8);
        EXPECT_EQ(outcome<std::uint64_t>(c.text), c.as_uint64);
    }
}

}  // namespace

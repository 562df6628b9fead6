// Decimal integers read from settings texts, with the failure kinds and
// descriptions that operators see in the messages about a bad setting.
#pragma once

#include <concepts>
#include <cstddef>
#include <string_view>
#include <type_traits>
#include <variant>

namespace common::integer_text {

enum class ParseFailure { Empty, InvalidDigit, PosOverflow, NegOverflow };

// An optional sign ("+", and "-" only for a signed type), then one or more
// ASCII digits and nothing else: no blanks, no separators, no other base.
// Digits are read left to right, so the first fault met decides the kind of
// failure: "99999999999999999999x" overflows before its "x" is reached.
template <std::integral T>
[[nodiscard]] constexpr std::variant<T, ParseFailure> parse(std::string_view text) noexcept {
    if (text.empty()) return ParseFailure::Empty;
    bool negative = false;
    std::size_t i = 0;
    if (text[0] == '+' || (std::is_signed_v<T> && text[0] == '-')) {
        negative = text[0] == '-';
        i = 1;
        if (text.size() == 1) return ParseFailure::InvalidDigit;
    }
    T value = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return ParseFailure::InvalidDigit;
        const T digit = static_cast<T>(c - '0');
        if (negative) {
            if (__builtin_mul_overflow(value, T{10}, &value) ||
                __builtin_sub_overflow(value, digit, &value)) {
                return ParseFailure::NegOverflow;
            }
        } else {
            if (__builtin_mul_overflow(value, T{10}, &value) ||
                __builtin_add_overflow(value, digit, &value)) {
                return ParseFailure::PosOverflow;
            }
        }
    }
    return value;
}

// "cannot parse integer from empty string", "invalid digit found in string",
// "number too large to fit in target type" or "number too small to fit in
// target type".
[[nodiscard]] constexpr std::string_view describe(ParseFailure failure) noexcept {
    switch (failure) {
        case ParseFailure::Empty:
            return "cannot parse integer from empty string";
        case ParseFailure::InvalidDigit:
            return "invalid digit found in string";
        case ParseFailure::PosOverflow:
            return "number too large to fit in target type";
        case ParseFailure::NegOverflow:
            return "number too small to fit in target type";
    }
    return {};
}

// The kind's name as written: "Empty", "InvalidDigit", "PosOverflow",
// "NegOverflow".
[[nodiscard]] constexpr std::string_view name(ParseFailure failure) noexcept {
    switch (failure) {
        case ParseFailure::Empty:
            return "Empty";
        case ParseFailure::InvalidDigit:
            return "InvalidDigit";
        case ParseFailure::PosOverflow:
            return "PosOverflow";
        case ParseFailure::NegOverflow:
            return "NegOverflow";
    }
    return {};
}

}  // namespace common::integer_text

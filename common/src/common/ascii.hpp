// ASCII case and blanks, as protocols and file formats define them: never by
// the locale, and bytes above 0x7F are left as they are.
#pragma once

#include <string>
#include <string_view>

namespace common::ascii {

[[nodiscard]] constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// The value of a hexadecimal digit of either case, or -1.
[[nodiscard]] constexpr int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

[[nodiscard]] constexpr char to_lower(char c) noexcept {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

[[nodiscard]] inline std::string to_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = to_lower(c);
    return out;
}

// Equal but for the case of ASCII letters.
[[nodiscard]] constexpr bool iequals(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (to_lower(a[i]) != to_lower(b[i])) return false;
    }
    return true;
}

// The trims take the set of blanks from the caller, since each format has
// its own (a header line ends in CR LF, a .env line may end in CR, a log
// directive has only spaces and tabs).

// `text` without the characters of `blanks` at its start.
[[nodiscard]] constexpr std::string_view trim_front(std::string_view text, std::string_view blanks) noexcept {
    const std::size_t first = text.find_first_not_of(blanks);
    return first == std::string_view::npos ? std::string_view{} : text.substr(first);
}

// `text` without the characters of `blanks` at its end.
[[nodiscard]] constexpr std::string_view trim_back(std::string_view text, std::string_view blanks) noexcept {
    const std::size_t last = text.find_last_not_of(blanks);
    return last == std::string_view::npos ? std::string_view{} : text.substr(0, last + 1);
}

// `text` without the characters of `blanks` at either end.
[[nodiscard]] constexpr std::string_view trim(std::string_view text, std::string_view blanks) noexcept {
    return trim_back(trim_front(text, blanks), blanks);
}

}  // namespace common::ascii

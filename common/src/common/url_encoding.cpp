/*
 * Encoding walks the bytes once and keeps only the unreserved set. Decoding walks once, turning
 * each %XX back into a byte, and gives up on the whole input at the first bad escape.
 */
#include "common/url_encoding.hpp"

#include "common/ascii.hpp"

namespace common::url_encoding {
namespace {

bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

using ascii::hex_value;

}  // namespace

std::string percent_encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (unreserved(c)) {
            out += ch;
        } else {
            out += '%';
            // High nibble first: the UTF-8 bytes C3 A9 become "%C3%A9".
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

std::optional<std::string> percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Two characters must follow the '%'. For a trailing "%4", i + 2 equals the size and
        // decoding fails.
        if (i + 2 >= text.size()) return std::nullopt;
        const int high = hex_value(text[i + 1]);
        const int low = hex_value(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        // For example, "%2f" gives 2 * 16 + 15 = 47, the byte '/'. The next line then skips both
        // digits.
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

}  // namespace common::url_encoding

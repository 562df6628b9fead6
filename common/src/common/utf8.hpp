// UTF-8 checks shared by every reader of outside text (RFC 3629: no overlong
// forms, no encoded surrogates, nothing above U+10FFFF).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace common::utf8 {

// U+FFFD REPLACEMENT CHARACTER in UTF-8: what lossy decoding puts in place
// of bytes it cannot read.
inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

namespace detail {

// What a first byte asks of the bytes after it: the length of the sequence it
// starts (1 for ASCII, 0 for a byte that can start none) and the bounds of
// the second byte; any later byte lies in 0x80 to 0xBF. The bounds of the
// second byte are what rules out overlong forms, encoded surrogates and code
// points above U+10FFFF.
struct Lead {
    std::size_t length = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
};

[[nodiscard]] constexpr Lead lead(unsigned char b0) noexcept {
    if (b0 < 0x80) return {1};
    if (b0 >= 0xC2 && b0 <= 0xDF) return {2};
    if (b0 == 0xE0) return {3, 0xA0};        // overlong
    if (b0 == 0xED) return {3, 0x80, 0x9F};  // surrogates
    if (b0 >= 0xE1 && b0 <= 0xEF) return {3};
    if (b0 == 0xF0) return {4, 0x90};        // overlong
    if (b0 == 0xF4) return {4, 0x80, 0x8F};  // above U+10FFFF
    if (b0 >= 0xF1 && b0 <= 0xF3) return {4};
    return {};
}

}  // namespace detail

// Length (1 to 4) of the well-formed sequence starting at `p`, or 0 when the
// bytes there are ill-formed or the sequence is cut off by `end`. `p` must be
// before `end`.
[[nodiscard]] inline std::size_t sequence_length(const char* p, const char* end) noexcept {
    const detail::Lead lead = detail::lead(static_cast<unsigned char>(*p));
    if (lead.length <= 1) return lead.length;
    if (static_cast<std::size_t>(end - p) < lead.length) return 0;
    const auto b1 = static_cast<unsigned char>(p[1]);
    if (b1 < lead.lo || b1 > lead.hi) return 0;
    for (std::size_t k = 2; k < lead.length; ++k) {
        const auto b = static_cast<unsigned char>(p[k]);
        if (b < 0x80 || b > 0xBF) return 0;
    }
    return lead.length;
}

[[nodiscard]] inline bool is_valid(std::string_view text) noexcept {
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p != end) {
        const std::size_t n = sequence_length(p, end);
        if (n == 0) return false;
        p += n;
    }
    return true;
}

// Appends `in` to `out` with each maximal ill-formed subsequence replaced by
// one U+FFFD: a lead byte with the continuation bytes that still fit it
// counts as one fault, a byte that can start nothing as one fault of its own
// (the Unicode recommendation, which browsers follow too).
inline void append_lossy(std::string& out, std::string_view in) {
    out.reserve(out.size() + in.size());
    std::size_t i = 0;
    while (i < in.size()) {
        const detail::Lead lead = detail::lead(static_cast<unsigned char>(in[i]));
        if (lead.length == 1) {
            out += in[i];
            ++i;
            continue;
        }
        // The bytes that still fit the first one: all of the sequence when it
        // is well-formed, else the maximal ill-formed subsequence (the first
        // byte alone when it can start nothing).
        std::size_t j = 1;
        unsigned char lo = lead.lo;
        unsigned char hi = lead.hi;
        for (; j < lead.length && i + j < in.size(); ++j) {
            const auto b = static_cast<unsigned char>(in[i + j]);
            if (b < lo || b > hi) break;
            lo = 0x80;
            hi = 0xBF;
        }
        if (j == lead.length) {
            out.append(in.substr(i, j));
        } else {
            out += kReplacement;
        }
        i += j;
    }
}

// `in` as append_lossy gives it: readable text whatever the bytes, for
// showing outside text (a command-line word, an environment value) back.
[[nodiscard]] inline std::string lossy(std::string_view in) {
    std::string out;
    append_lossy(out, in);
    return out;
}

// Appends the UTF-8 encoding of code point `cp` (at most U+10FFFF).
inline void append(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace common::utf8

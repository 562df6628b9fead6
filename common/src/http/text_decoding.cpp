/*
 * Converts an HTTP reply body to UTF-8. decode_text takes the charset from the Content-Type
 * parameter, lets a leading byte-order mark override it, and hands the remaining bytes to one of
 * three converters. Each converter writes U+FFFD for bytes it cannot read and never fails.
 */
#include "http/text_decoding.hpp"

#include <array>
#include <cstdint>

#include "utf8.hpp"

namespace common::http {
namespace {

enum class Charset { Utf8, Windows1252, Utf16Le, Utf16Be };

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Trims whitespace from both ends and lower-cases ASCII letters only, so labels compare
// case-insensitively.
std::string lower_trimmed(std::string_view s) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    std::string out(s);
    for (auto& c : out) c = static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
    return out;
}

// The `charset` parameter of a Content-Type value, lower-cased; empty when absent.
std::string charset_label(std::string_view content_type) {
    // The media type before the first ';' is skipped. Each turn drops through the next ';' and
    // examines one parameter: "text/html; Charset=\"UTF-8\"" yields name "charset" and value
    // "utf-8".
    std::size_t at = content_type.find(';');
    while (at != std::string_view::npos) {
        content_type.remove_prefix(at + 1);
        const auto next = content_type.find(';');
        const std::string_view param = content_type.substr(0, next);
        const auto eq = param.find('=');
        if (eq != std::string_view::npos && lower_trimmed(param.substr(0, eq)) == "charset") {
            std::string value = lower_trimmed(param.substr(eq + 1));
            // Quotes are stripped only as a matching outer pair after trimming. A lone quote
            // stays, and the label then matches no known set.
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
            return value;
        }
        at = next;
    }
    return {};
}

// Exact match on the lower-cased label. "utf-16" with no byte order counts as little-endian, and
// any unlisted label, including an empty one, falls to UTF-8.
Charset charset_for(const std::string& label) {
    static constexpr std::array<std::string_view, 17> windows1252 = {
        "ansi_x3.4-1968", "ascii",      "cp1252",       "cp819",   "csisolatin1",     "ibm819",
        "iso-8859-1",     "iso-ir-100", "iso8859-1",    "iso88591", "iso_8859-1",     "iso_8859-1:1987",
        "l1",             "latin1",     "us-ascii",     "windows-1252", "x-cp1252"};
    static constexpr std::array<std::string_view, 7> utf16le = {
        "csunicode", "iso-10646-ucs-2", "ucs-2", "unicode", "unicodefeff", "utf-16", "utf-16le"};
    static constexpr std::array<std::string_view, 2> utf16be = {"unicodefffe", "utf-16be"};
    for (auto l : windows1252) {
        if (label == l) return Charset::Windows1252;
    }
    for (auto l : utf16le) {
        if (label == l) return Charset::Utf16Le;
    }
    for (auto l : utf16be) {
        if (label == l) return Charset::Utf16Be;
    }
    return Charset::Utf8;
}

// UTF-8 with each maximal ill-formed subsequence replaced by one U+FFFD.
std::string from_utf8(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    while (i < in.size()) {
        const auto b0 = static_cast<unsigned char>(in[i]);
        if (b0 < 0x80) {
            out += static_cast<char>(b0);
            ++i;
            continue;
        }
        std::size_t need = 0;
        unsigned char lo = 0x80;
        unsigned char hi = 0xBF;
        // lo and hi bound only the second byte: E0 needs A0 or above, ED at most 9F, F0 at least
        // 90, F4 at most 8F. Leads 80 to C1 and F5 to FF start nothing.
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            need = 1;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            need = 2;
            if (b0 == 0xE0) lo = 0xA0;
            if (b0 == 0xED) hi = 0x9F;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            need = 3;
            if (b0 == 0xF0) lo = 0x90;
            if (b0 == 0xF4) hi = 0x8F;
        } else {
            out += kReplacement;
            ++i;
            continue;
        }
        // j counts bytes taken, including the lead, and the bounds widen to 80 to BF after the
        // second byte. E2 82 followed by 'A' gives one U+FFFD, then 'A'. E0 80 gives two U+FFFD,
        // since 80 fails E0's bound and then starts nothing by itself.
        std::size_t j = 1;
        for (; j <= need && i + j < in.size(); ++j) {
            const auto b = static_cast<unsigned char>(in[i + j]);
            if (b < lo || b > hi) break;
            lo = 0x80;
            hi = 0xBF;
        }
        if (j == need + 1) {
            out.append(in.substr(i, need + 1));
        } else {
            out += kReplacement;
        }
        i += j;
    }
    return out;
}

std::string from_windows1252(std::string_view in) {
    // 0x80 to 0x9F; 0 marks the five bytes the set leaves undefined, which
    // map to the C1 control of the same number.
    static constexpr std::array<std::uint16_t, 32> high = {
        0x20AC, 0, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0, 0x017D, 0,
        0, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0, 0x017E,
        0x0178};
    std::string out;
    out.reserve(in.size());
    for (char c : in) {
        const auto b = static_cast<unsigned char>(c);
        std::uint32_t cp = b;
        // Other bytes, and the table's zeros, keep their own value as the code point: E9 becomes
        // U+00E9, written C3 A9.
        if (b >= 0x80 && b <= 0x9F && high[b - 0x80] != 0) cp = high[b - 0x80];
        common::utf8::append(out, cp);
    }
    return out;
}

std::string from_utf16(std::string_view in, bool little_endian) {
    std::string out;
    out.reserve(in.size());
    const auto unit = [&](std::size_t at) -> std::uint32_t {
        const auto a = static_cast<unsigned char>(in[at]);
        const auto b = static_cast<unsigned char>(in[at + 1]);
        return little_endian ? (static_cast<std::uint32_t>(b) << 8) | a : (static_cast<std::uint32_t>(a) << 8) | b;
    };
    std::size_t i = 0;
    while (i + 1 < in.size()) {
        const std::uint32_t u = unit(i);
        i += 2;
        // A high surrogate joins a following low one: D83D DE00 gives 0x10000 + (0x3D << 10) +
        // 0x200 = 0x1F600. Without a low surrogate, only the high one becomes U+FFFD, and the next
        // unit is read on its own.
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 < in.size()) {
                const std::uint32_t next = unit(i);
                if (next >= 0xDC00 && next <= 0xDFFF) {
                    common::utf8::append(out, 0x10000 + ((u - 0xD800) << 10) + (next - 0xDC00));
                    i += 2;
                    continue;
                }
            }
            out += kReplacement;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            out += kReplacement;
        } else {
            common::utf8::append(out, u);
        }
    }
    if (i < in.size()) out += kReplacement;  // a lone trailing byte
    return out;
}

}  // namespace

std::string decode_text(std::string_view body, const std::string* content_type) {
    Charset charset = content_type ? charset_for(charset_label(*content_type)) : Charset::Utf8;
    // substr on a shorter body yields fewer bytes, so a one-byte body matches no mark.
    if (body.substr(0, 3) == "\xEF\xBB\xBF") {
        charset = Charset::Utf8;
        body.remove_prefix(3);
    } else if (body.substr(0, 2) == "\xFF\xFE") {
        charset = Charset::Utf16Le;
        body.remove_prefix(2);
    } else if (body.substr(0, 2) == "\xFE\xFF") {
        charset = Charset::Utf16Be;
        body.remove_prefix(2);
    }
    switch (charset) {
        case Charset::Windows1252: return from_windows1252(body);
        case Charset::Utf16Le: return from_utf16(body, true);
        case Charset::Utf16Be: return from_utf16(body, false);
        // UTF-8 leaves the switch, so from_utf8 also serves every unlisted label.
        case Charset::Utf8: break;
    }
    return from_utf8(body);
}

}  // namespace common::http

/*
 * Tests decode_text, which turns a response body into UTF-8 text using the charset named in its
 * Content-Type. Each case gives a body, an optional Content-Type and the expected text, and
 * expect_decoded runs the whole table. The cases cover the UTF-8 default, the replacement of
 * invalid sequences, byte-order marks that win over the declared set, single- and multi-byte
 * legacy sets, and labels that fall back to UTF-8 or to a replacement.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/http/text_decoding.hpp"

namespace {

using common::http::decode_text;

// A body, its Content-Type (none when empty) and the text it decodes to.
struct Case {
    const char* name;
    std::optional<std::string> content_type;
    std::string body;
    std::string text;
};

void expect_decoded(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The pointer refers into the optional and is only used during the call; nullopt becomes
        // nullptr, meaning no header at all, which differs from "text/plain" without a charset.
        EXPECT_EQ(decode_text(c.body, c.content_type ? &*c.content_type : nullptr), c.text);
    }
}

TEST(DecodeText, BodyIsDecodedByTheDeclaredCharset) {
    // With no Content-Type, no charset or an unknown label, the body is read as UTF-8 and invalid
    // bytes are replaced; the odd-length UTF-16 case expects two replacements, one for the lone
    // surrogate and one for the leftover byte.
    const std::vector<Case> cases = {
        {"no content type", std::nullopt, "down \xC3\xA9", "down \xC3\xA9"},
        {"no charset", std::string("text/plain"), "caf\xC3\xA9", "caf\xC3\xA9"},
        {"utf-8", std::string("text/plain; charset=utf-8"), "ok", "ok"},
        {"invalid bytes replaced", std::string("text/plain"),
         "a\xFF"
         "b\xC3",
         "a\xEF\xBF\xBD"
         "b\xEF\xBF\xBD"},
        {"truncated sequence is one replacement", std::nullopt, "\xE2\x82x", "\xEF\xBF\xBDx"},
        {"surrogate encoded in UTF-8", std::nullopt, "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"overlong form", std::nullopt, "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"latin1", std::string("text/html; charset=ISO-8859-1"), "caf\xE9", "caf\xC3\xA9"},
        {"quoted label", std::string("text/plain; charset=\"latin1\""), "\xE9", "\xC3\xA9"},
        {"windows-1252 punctuation", std::string("text/plain;charset=windows-1252"), "\x80\x93\x96",
         "\xE2\x82\xAC\xE2\x80\x9C\xE2\x80\x93"},
        {"utf-16le", std::string("text/plain; charset=utf-16le"), std::string("o\0k\0", 4), "ok"},
        {"utf-16be pair", std::string("text/plain; charset=UTF-16BE"), std::string("\xD8\x3D\xDE\x00", 4),
         "\xF0\x9F\x98\x80"},
        {"utf-16 lone surrogate and odd byte", std::string("text/plain; charset=utf-16le"),
         std::string("\x00\xDC"
                     "a",
                     3),
         "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"unknown label means UTF-8", std::string("text/plain; charset=klingon"), "\xC3\xA9", "\xC3\xA9"},
        {"byte-order mark wins", std::string("text/plain; charset=latin1"), "\xEF\xBB\xBF\xC3\xA9",
         "\xC3\xA9"},
        {"empty", std::string("text/plain"), "", ""},
    };
    expect_decoded(cases);
}

// Each case picks one byte or character that the neighbouring sets read differently, so a wrong
// table shows at once. Labels match regardless of case, spaces and quotes, other parameters such
// as format=flowed are skipped, and aliases like latin2, sjis and cp1252 resolve. UTF-16 without a
// byte-order mark reads little-endian unless the label says BE, and a mark overrides even a
// declared single-byte set. Names such as utf-7, a //TRANSLIT suffix or ebcdic are unknown and
// fall back to UTF-8, while iso-2022-kr turns any non-empty body into one replacement.
TEST(DecodeText, EachDeclaredCharsetReadsItsOwnBytes) {
    // Mostly one byte, or one character, that reads differently in the sets
    // around it.
    const std::vector<Case> cases = {
        {"windows-1252 0xA1", "text/plain; charset=windows-1252", "\xA1", "\xC2\xA1"},
        {"iso-8859-2 0xA1", "text/plain; charset=iso-8859-2", "\xA1", "\xC4\x84"},
        {"latin2 label", "text/plain; format=flowed; charset=Latin2", "\xA1", "\xC4\x84"},
        {"iso-8859-5 0xA1", "text/plain; charset=ISO_8859-5", "\xA1", "\xD0\x81"},
        {"iso-8859-15 euro", "text/plain; charset=iso-8859-15", "\xA4", "\xE2\x82\xAC"},
        {"windows-1251 0xC1", "text/plain; charset=windows-1251", "\xC1", "\xD0\x91"},
        {"koi8-r 0xC1", "text/plain; charset=koi8-r", "\xC1", "\xD0\xB0"},
        {"koi8-u 0xAE is the Belarusian short u", "text/plain; charset=koi8-u", "\xAE", "\xD1\x9E"},
        {"padded and quoted label", "text/plain; charset = \" KOI8-R \" ", "\xC1", "\xD0\xB0"},
        {"us-ascii high byte is windows-1252", "text/plain; charset=us-ascii", "\xE9\x80",
         "\xC3\xA9\xE2\x82\xAC"},
        {"windows-1252 undefined byte is its C1 control", "text/plain; charset=cp1252", "a\x81z",
         "a\xC2\x81z"},
        {"shift_jis double-byte character", "text/plain; charset=Shift_JIS", "\x82\xA0", "\xE3\x81\x82"},
        {"shift_jis 0x5C is the backslash", "text/plain; charset=sjis", "\x5C", "\\"},
        {"shift_jis half-width katakana", "text/plain; charset=shift_jis", "\xB1", "\xEF\xBD\xB1"},
        {"euc-jp", "text/plain; charset=euc-jp", "\xA4\xA2", "\xE3\x81\x82"},
        {"euc-kr", "text/plain; charset=euc-kr", "\xB0\xA1", "\xEA\xB0\x80"},
        {"gbk reads gb18030 four-byte forms", "text/plain; charset=gbk", "\x81\x30\x81\x30", "\xC2\x80"},
        {"big5", "text/plain; charset=big5", "\xA4\x40", "\xE4\xB8\x80"},
        {"iso-2022-jp escapes", "text/plain; charset=iso-2022-jp", "a\x1B$B$\"\x1B(Bb",
         "a\xE3\x81\x82"
         "b"},
        {"utf-16 without byte-order mark is little-endian", "text/plain; charset=utf-16",
         std::string("A\0\xAC\x20", 4), "A\xE2\x82\xAC"},
        {"utf-16be without byte-order mark", "text/plain; charset=utf-16be", std::string("\0A\x20\xAC", 4),
         "A\xE2\x82\xAC"},
        {"little-endian byte-order mark over a declared set", "text/plain; charset=koi8-r",
         std::string("\xFF\xFE\xC1\0", 4), "\xC3\x81"},
        {"big-endian byte-order mark without a declared set", "text/plain", std::string("\xFE\xFF\0\xC1", 4),
         "\xC3\x81"},
        {"web-only replacement set", "text/plain; charset=iso-2022-kr", "anything", "\xEF\xBF\xBD"},
        {"replacement set of an empty body", "text/plain; charset=iso-2022-kr", "", ""},
        // glibc knows these names, browsers do not: the body is UTF-8.
        {"utf-7 is unknown", "text/plain; charset=utf-7", "+AOk-", "+AOk-"},
        {"iconv suffix is unknown", "text/plain; charset=latin1//TRANSLIT", "\xE9", "\xEF\xBF\xBD"},
        {"ebcdic is unknown", "text/plain; charset=ebcdic-us", "ok", "ok"},
    };
    expect_decoded(cases);
}

// A bad byte is replaced without swallowing the following character: an ASCII byte after a
// shift_jis lead survives, and an unassigned pair is dropped whole so its second byte starts
// nothing new. In UTF-16, a lone surrogate costs one unit and the next letter is kept, and a
// cut-off high surrogate followed by an odd byte yields a single replacement.
TEST(DecodeText, UndecodableBytesOfADeclaredSetAreReplaced) {
    const std::vector<Case> cases = {
        {"byte undefined in a single-byte set", "text/plain; charset=iso-8859-3", "a\xA5z", "a\xEF\xBF\xBDz"},
        {"shift_jis lead before ASCII keeps the ASCII", "text/plain; charset=shift_jis", "\x81 a",
         "\xEF\xBF\xBD a"},
        // 0x9F 0x78 is a character of its own: the broken pair must not
        // lend its second byte to it.
        {"shift_jis unassigned pair is dropped whole", "text/plain; charset=shift_jis", "\x85\x9Fx",
         "\xEF\xBF\xBDx"},
        {"shift_jis invalid lead leaves the next character", "text/plain; charset=shift_jis", "\xA0\x82\xA0",
         "\xEF\xBF\xBD\xE3\x81\x82"},
        {"shift_jis cut off at the end", "text/plain; charset=shift_jis", "a\x82", "a\xEF\xBF\xBD"},
        {"euc-kr invalid trail", "text/plain; charset=euc-kr", "\xB0\xFF\xB0\xA1",
         "\xEF\xBF\xBD\xEA\xB0\x80"},
        {"utf-16be lone low surrogate drops one unit", "text/plain; charset=utf-16be",
         std::string("\xDC\0\0a", 4),
         "\xEF\xBF\xBD"
         "a"},
        {"utf-16le lone high surrogate before a letter", "text/plain; charset=utf-16le",
         std::string("\0\xD8"
                     "a\0",
                     4),
         "\xEF\xBF\xBD"
         "a"},
        {"utf-16le high surrogate cut off with an odd byte", "text/plain; charset=utf-16le",
         std::string("a\0\0\xD8x", 5), "a\xEF\xBF\xBD"},
    };
    expect_decoded(cases);
}

}  // namespace

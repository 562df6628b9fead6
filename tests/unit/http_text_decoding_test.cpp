#include "http/text_decoding.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using common::http::decode_text;

TEST(DecodeText, BodyIsDecodedByTheDeclaredCharset) {
    struct Case {
        const char* name;
        std::optional<std::string> content_type;
        std::string body;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"no content type", std::nullopt, "down \xC3\xA9", "down \xC3\xA9"},
        {"no charset", std::string("text/plain"), "caf\xC3\xA9", "caf\xC3\xA9"},
        {"utf-8", std::string("text/plain; charset=utf-8"), "ok", "ok"},
        {"invalid bytes replaced", std::string("text/plain"), "a\xFF" "b\xC3", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
        {"truncated sequence is one replacement", std::nullopt, "\xE2\x82x", "\xEF\xBF\xBDx"},
        {"surrogate encoded in UTF-8", std::nullopt, "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"overlong form", std::nullopt, "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"latin1", std::string("text/html; charset=ISO-8859-1"), "caf\xE9", "caf\xC3\xA9"},
        {"quoted label", std::string("text/plain; charset=\"latin1\""), "\xE9", "\xC3\xA9"},
        {"windows-1252 punctuation", std::string("text/plain;charset=windows-1252"), "\x80\x93\x96", "\xE2\x82\xAC\xE2\x80\x9C\xE2\x80\x93"},
        {"utf-16le", std::string("text/plain; charset=utf-16le"), std::string("o\0k\0", 4), "ok"},
        {"utf-16be pair", std::string("text/plain; charset=UTF-16BE"), std::string("\xD8\x3D\xDE\x00", 4),
         "\xF0\x9F\x98\x80"},
        {"utf-16 lone surrogate and odd byte", std::string("text/plain; charset=utf-16le"),
         std::string("\x00\xDC" "a", 3), "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"unknown label means UTF-8", std::string("text/plain; charset=klingon"), "\xC3\xA9", "\xC3\xA9"},
        {"byte-order mark wins", std::string("text/plain; charset=latin1"), "\xEF\xBB\xBF\xC3\xA9", "\xC3\xA9"},
        {"empty", std::string("text/plain"), "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decode_text(c.body, c.content_type ? &*c.content_type : nullptr), c.text);
    }
}

}  // namespace

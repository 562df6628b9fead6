/*
 * Checks that the strict record reader gives the same results whether it walks JSON text directly
 * or walks the generic boost::json value that the text reader builds from that text. Both paths
 * fill a Sample through a callback that receives each field's index in kSampleFields, then render
 * it with describe, so one string compares the two outcomes. A case carries a second expected
 * string only where the paths differ: the text path reports less type and length detail, and it
 * rejects a repeated key that the generic value resolves to its last occurrence.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/text_reader.hpp"
#include "common/json/value_reader.hpp"
#include "records_support.hpp"

namespace {

namespace strict = common::json::strict;
using records_test::without_position;

// A small record with a required field after an optional one.
struct Sample {
    std::string name;
    std::optional<std::string> note;
    // Index into kKinds, where 0 is "Plain"; describe indexes kKinds with it, so it must stay
    // below kKinds.size().
    std::size_t kind = 0;
};

// The order here sets both the index passed to the callbacks (0 name, 1 note, 2 kind) and the
// position in the array form. The true flag on note lets that field be absent or null.
constexpr std::array<strict::RecordField, 3> kSampleFields = {{{"name"}, {"note", true}, {"kind"}}};
// Matching is case-sensitive, as the "unknown variant `plain`" case shows; the matched position is
// what ends up in kind, so "Fancy" gives 1.
constexpr std::array<std::string_view, 2> kKinds = {"Plain", "Fancy"};
constexpr std::string_view kSampleRecord = "struct Sample";

// For example, name "a", note "n" and kind 1 give a|"n"|Fancy, and no note gives a|none|….
std::string describe(const Sample& s) {
    return s.name + "|" + (s.note ? "\"" + *s.note + "\"" : std::string("none")) + "|" +
           std::string(kKinds[s.kind]);
}

// describe() of the record read from `text`, or "error: <message>" without
// the position.
std::string from_text(std::string_view text) {
    Sample out;
    // Each field's value is read straight from the same TextReader into out; the default branch
    // covers index 2, the only field left.
    const auto read = strict::read_record(text, kSampleRecord, kSampleFields,
                                          [&out](std::size_t index, strict::TextReader& r) -> bool {
                                              switch (index) {
                                                  case 0:
                                                      return r.read_text(out.name);
                                                  case 1:
                                                      return r.read_optional_text(out.note);
                                                  default:
                                                      return r.read_unit_variant(kKinds, out.kind);
                                              }
                                          });
    // Text-path messages end with a line and column suffix; stripping it lets one expected string
    // fit both paths.
    return read ? describe(out) : "error: " + without_position(read.error().message());
}

// The same from the generic value that the text reader makes of `text`.
std::string from_value(std::string_view text) {
    strict::TextReader reader(text);
    boost::json::value value;
    // A parse failure is marked "unreadable" so it cannot pass for a record error.
    if (!reader.read_value(value)) return "unreadable: " + reader.error().message();
    Sample out;
    // Here every field read yields a Result that assign puts into the field, and its error becomes
    // read's error.
    const auto read =
        strict::read_record(value, kSampleRecord, kSampleFields,
                            [&out](std::size_t index, const boost::json::value& v) -> common::Result<void> {
                                switch (index) {
                                    case 0:
                                        return strict::assign(out.name, strict::read_text(v));
                                    case 1:
                                        return strict::assign(out.note, strict::read_optional_text(v));
                                    default:
                                        return strict::assign(out.kind, strict::read_unit_variant(v, kKinds));
                                }
                            });
    return read ? describe(out) : "error: " + read.error().message();
}

TEST(ReadRecord, TextAndValueReadersApplyTheSameForms) {
    struct Case {
        const char* name;
        std::string json;
        std::string from_text;
        std::string from_value;  // empty: the same as from_text
    };
    // Key order does not matter, and unknown keys are skipped even when repeated. A repeated known
    // key is the only case where the outcome itself differs: the generic value keeps the last
    // "name", which gives b.
    const Case cases[] = {
        {"object form", R"({"name":"a","note":"n","kind":"Fancy"})", "a|\"n\"|Fancy", ""},
        {"optional field absent", R"({"kind":{"Plain":null},"name":"a"})", "a|none|Plain", ""},
        {"optional field null", R"({"name":"a","note":null,"kind":"Plain"})", "a|none|Plain", ""},
        {"unknown keys skipped, also repeated",
         R"({"x":[1,{"y":null}],"name":"a","x":2,"Name":"b","kind":"Plain"})", "a|none|Plain", ""},
        {"array form", R"(["a","n","Fancy"])", "a|\"n\"|Fancy", ""},
        {"array form with null for the optional field", R"(["a",null,{"Plain":null}])", "a|none|Plain", ""},
        {"first missing required field named", R"({"note":"n"})", "error: missing field `name`", ""},
        {"required field after the optional one missing", R"({"name":"a","note":"n"})",
         "error: missing field `kind`", ""},
        {"empty object", "{}", "error: missing field `name`", ""},
        {"array too short", R"(["a","n"])", "error: invalid length 2, expected struct Sample with 3 elements",
         ""},
        {"empty array", "[]", "error: invalid length 0, expected struct Sample with 3 elements", ""},
        {"array too long", R"(["a","n","Plain",1])",
         "error: invalid length, expected fewer elements in array",
         "error: invalid length 4, expected fewer elements in array"},
        {"unknown variant", R"({"name":"a","kind":"plain"})",
         "error: unknown variant `plain`, expected one of `Plain`, `Fancy`", ""},
        {"field of the wrong type", R"({"name":1,"kind":"Plain"})",
         "error: invalid type: number, expected a string",
         "error: invalid type: integer `1`, expected a string"},
        {"not a record", R"("a")", "error: invalid type: string, expected struct Sample",
         "error: invalid type: string \"a\", expected struct Sample"},
        {"key repeated in the text: an error in text, the last value in a generic value",
         R"({"name":"a","kind":"Plain","name":"b"})", "error: duplicate field `name`", "b|none|Plain"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(from_text(c.json), c.from_text);
        // An empty from_value means the text path's expectation applies unchanged.
        EXPECT_EQ(from_value(c.json), c.from_value.empty() ? c.from_text : c.from_value);
    }
}

}  // namespace

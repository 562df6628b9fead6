/*
 * Checks how GenericOtelEventPayload::deserialize reads a record from text. It covers the keyed
 * object form and the nine-element positional array form, and the rules for each field. It checks
 * how attribute numbers are stored by kind, and a nesting budget that unknown keys do not use. It
 * also checks the error text produced for each rejected input. The helpers with(), without() and
 * nested() build inputs from the six required member fragments. describe() turns a result into one
 * line of text for comparison. Most rejection messages are compared after without_position strips
 * their location; one test checks the full "at line L column C" text.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "common/shared_structs/checkpoint_event_struct.hpp"
#include "records_support.hpp"

namespace {

using common::shared_structs::checkpoint_event_struct::EventPayloadPublishingSource;
using common::shared_structs::checkpoint_event_struct::fmt;
using common::shared_structs::checkpoint_event_struct::GenericOtelEventPayload;
using records_test::dump;
using records_test::without_position;

// The six required members, in declaration order.
const std::string kSource = R"("event_payload_publishing_source":"IntentEngine")";
const std::string kSpan = R"("span_id":"s1")";
const std::string kStart = R"("started_at_ms":1000)";
const std::string kEnd = R"("ended_at_ms":1600)";
const std::string kName = R"("name":"Execute Swap on Chain")";
const std::string kTerm = R"("is_trace_terminating":true)";
// The six fragments joined with commas; the base for with(), without() and the plain valid record.
const std::string kRequired = kSource + "," + kSpan + "," + kStart + "," + kEnd + "," + kName + "," + kTerm;

// The required members with `extra` appended.
std::string with(const std::string& extra) {
    // extra follows a comma, so it must be at least one member. An empty string would leave a
    // trailing comma.
    return "{" + kRequired + "," + extra + "}";
}

// The required members without the one that starts with `key`, plus `extra`.
std::string without(const std::string& key, const std::string& extra) {
    std::string out = "{";
    for (const auto* m : {&kSource, &kSpan, &kStart, &kEnd, &kName, &kTerm}) {
        // A prefix test on the quoted key. It drops only the fragment whose member name is exactly
        // `key`, and keeps all six if none match. Every kept fragment is followed by a comma, so
        // `extra` must be non-empty as well.
        if (m->rfind("\"" + key + "\"", 0) == 0) continue;
        out += *m + ",";
    }
    return out + extra + "}";
}

// Places n copies of open, then inner, then n copies of close. nested("{\"a\":", "1", "}", 2)
// gives {"a":{"a":1}}, and nested("[", "", "]", 3) gives [[[]]].
std::string nested(const std::string& open, const std::string& inner, const std::string& close,
                   std::size_t n) {
    std::string out;
    // Reserves the exact final length up front. This avoids repeated growth when n is a million.
    out.reserve(n * (open.size() + close.size()) + inner.size());
    for (std::size_t i = 0; i < n; ++i) out += open;
    out += inner;
    for (std::size_t i = 0; i < n; ++i) out += close;
    return out;
}

// Every field of a payload in one line, attributes with their number kinds.
std::string describe(const GenericOtelEventPayload& p) {
    auto opt = [](const std::optional<std::string>& s) { return s ? "\"" + *s + "\"" : std::string("none"); };
    return std::string(fmt(p.event_payload_publishing_source)) + "|" + p.span_id + "|" +
           opt(p.parent_span_id) + "|" + std::to_string(p.started_at_ms) + "|" +
           std::to_string(p.ended_at_ms) + "|" + p.name + "|" + opt(p.error) + "|" +
           (p.is_trace_terminating ? "true" : "false") + "|" +
           (p.attributes ? dump(*p.attributes) : std::string("none"));
}

// The describe() text of the kRequired record, up to the attributes slot. Cases append the
// expected attributes rendering.
const std::string kBase = "IntentEngine|s1|none|1000|1600|Execute Swap on Chain|none|true|";

struct Accepted {
    const char* name;
    std::string json;
    std::string record;  // describe() of the result
};

// Covers the accepted cases. These include explicit nulls and both forms giving the same record.
// They also include members in any order, whitespace, escaped key names, skipped unknown keys,
// attribute values of any JSON type, and string decoding.
TEST(GenericOtelEventPayloadRead, AcceptsBothFormsAndEveryFieldRule) {
    // Uses the extreme i64 times and empty strings for span, name and error. This shows that range
    // limits hold at their exact bounds and that empty texts are kept rather than treated as
    // absent.
    const std::string full_object =
        R"({"event_payload_publishing_source":"DepositIndexer","span_id":"","parent_span_id":"p",)"
        R"("started_at_ms":-9223372036854775808,"ended_at_ms":9223372036854775807,"name":"",)"
        R"("error":"","is_trace_terminating":false,"attributes":{"k":[1,-2,true,null,"v"]}})";
    // 1 is stored as unsigned and -2 as signed. The empty error prints as "", not none.
    const std::string full_record =
        R"(DepositIndexer||"p"|-9223372036854775808|9223372036854775807||""|false|{k:[u1,i-2,true,null,"v"]})";
    // The array form takes exactly nine positional values, with null for an absent optional. The
    // publishing source may also be given as a one-member object whose value is null. Duplicate
    // unknown keys and duplicate attribute keys are allowed; a repeated attribute key keeps its
    // first position but takes its last value ({"a":1,"b":2,"a":3} gives {a:u3,b:u2}). Inside a
    // skipped value, invalid UTF-8 bytes and out-of-range numbers pass, since only the syntax is
    // checked there.
    const Accepted cases[] = {
        {"six required keys only", "{" + kRequired + "}", kBase + "none"},
        {"explicit nulls for the optional fields",
         with(R"("parent_span_id":null,"error":null,"attributes":null)"), kBase + "none"},
        {"every field set, empty texts kept as texts", full_object, full_record},
        {"array form of the same record",
         R"(["DepositIndexer","","p",-9223372036854775808,9223372036854775807,"",""  ,false,{"k":[1,-2,true,null,"v"]}])",
         full_record},
        {"array form with nulls for the optional fields",
         R"(["IntentEngine","s1",null,1000,1600,"Execute Swap on Chain",null,true,null])", kBase + "none"},
        {"members in any order",
         "{" + kTerm + "," + kName + "," + kEnd + "," + kStart + "," + kSpan + "," + kSource + "}",
         kBase + "none"},
        {"whitespace around and between tokens",
         " \t\r\n{ \"event_payload_publishing_source\" : \"IntentEngine\" "
         ",\n\"span_id\":\"s1\",\"started_at_ms\": 1000 ,"
         "\"ended_at_ms\":1600,\"name\":\"Execute Swap on Chain\",\"is_trace_terminating\"\t:\ttrue } "
         "\r\n\t ",
         kBase + "none"},
        {"times in either order, -1 accepted", without("started_at_ms", R"("started_at_ms":-1)"),
         "IntentEngine|s1|none|-1|1600|Execute Swap on Chain|none|true|none"},
        {"source as a one-member object with null",
         without("event_payload_publishing_source",
                 R"("event_payload_publishing_source": { "DepositIndexer" : null })"),
         "DepositIndexer|s1|none|1000|1600|Execute Swap on Chain|none|true|none"},
        {"source VeltraProgramIndexer",
         without("event_payload_publishing_source",
                 R"("event_payload_publishing_source":"VeltraProgramIndexer")"),
         "VeltraProgramIndexer|s1|none|1000|1600|Execute Swap on Chain|none|true|none"},
        {"escaped key names its field", without("span_id", R"("span\u005fid":"s1")"), kBase + "none"},
        {"unknown keys skipped and may repeat",
         with(R"("x":1,"x":{"a":[1,2,{"b":null}]},"Span_Id":"other","x":"again")"), kBase + "none"},
        {"unknown key skipped with invalid UTF-8 and out-of-range numbers (syntax only)",
         with("\"x\":[\"\xff\xfe\",1e400,\"\\ud800\"]"), kBase + "none"},
        {"attributes as a number", with(R"("attributes":7)"), kBase + "u7"},
        {"attributes as a string", with(R"("attributes":"text")"), kBase + "\"text\""},
        {"attributes as an array", with(R"("attributes":[])"), kBase + "[]"},
        {"attributes as false", with(R"("attributes":false)"), kBase + "false"},
        {"repeated attribute key keeps first place and last value",
         with(R"("attributes":{"a":1,"b":2,"a":3})"), kBase + "{a:u3,b:u2}"},
        {"repeated keys in nested objects",
         with(R"("attributes":{"o":{"x":1,"y":2,"x":{"z":1,"z":2}},"o2":[{"q":1,"q":null}]})"),
         kBase + "{o:{x:{z:u2},y:u2},o2:[{q:null}]}"},
        {"UTF-8 of two, three and four bytes kept",
         with("\"attributes\":\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""),
         kBase + R"("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80")"},
        {"escapes decoded, surrogate pair joined",
         with(R"("attributes":"\"\\\/\b\f\n\r\t\u00e9\u20AC\ud83d\ude00\u0000")"),
         kBase + R"(""\/\x08\x0c\x0a\x0d\x09\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\x00")"},
        {"DEL is not a control character", with("\"attributes\":\"\x7f\""), kBase + R"("\x7f")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = GenericOtelEventPayload::deserialize(c.json);
        // ASSERT stops the case with the parser's message, because describe() would otherwise run
        // on a failed result.
        ASSERT_TRUE(r.ok()) << r.error().message();
        EXPECT_EQ(describe(r.value()), c.record);
    }
}

// Each number is wrapped in a one-element attributes array, so dump shows the storage kind chosen
// for that single value.
TEST(GenericOtelEventPayloadRead, StoresAttributeNumbersByKind) {
    struct Case {
        const char* text;
        std::string value;
    };
    // Integers from 0 to 18446744073709551615 are stored as unsigned, and negative integers down
    // to -9223372036854775808 as signed. Beyond either bound the value becomes a double:
    // 18446744073709551616 becomes d, and -9223372036854775809 rounds to d-9223372036854775808.
    // Negative zero, any fraction or any exponent gives a double. An underflow such as 1e-400
    // becomes 0 or -0 rather than failing.
    const Case cases[] = {
        {"0", "u0"},
        {"9223372036854775807", "u9223372036854775807"},
        {"18446744073709551615", "u18446744073709551615"},
        {"18446744073709551616", "d18446744073709551616"},
        {"-1", "i-1"},
        {"-9223372036854775808", "i-9223372036854775808"},
        {"-9223372036854775809", "d-9223372036854775808"},
        {"-0", "d-0"},
        {"-0.0", "d-0"},
        {"1.0", "d1"},
        {"1e3", "d1000"},
        {"1E+3", "d1000"},
        {"0.5", "d0.5"},
        {"-2.5e-3", "d-0.0025"},
        {"1.7976931348623157e308", "d1.7976931348623157e+308"},
        {"1e-400", "d0"},
        {"-1e-400", "d-0"},
        {"0e99999999999999999999", "d0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto r =
            GenericOtelEventPayload::deserialize(with(std::string(R"("attributes":[)") + c.text + "]"));
        ASSERT_TRUE(r.ok()) << r.error().message();
        EXPECT_EQ(dump(*r.value().attributes), "[" + c.value + "]");
    }
}

// Attributes 126 levels deep pass and 127 fail, in both the object and the array record form. The
// record's own brackets share the same budget. Values under unknown keys are skipped without that
// limit, even a million deep. They still fail when left unclosed or when a bracket is mismatched.
TEST(GenericOtelEventPayloadRead, NestingBudgetCoversRecordAndAttributes) {
    struct Case {
        const char* name;
        std::string json;
        bool ok;
    };
    const Case cases[] = {
        {"attributes 126 arrays deep", with("\"attributes\":" + nested("[", "", "]", 126)), true},
        {"attributes 127 arrays deep", with("\"attributes\":" + nested("[", "", "]", 127)), false},
        {"attributes 126 objects deep", with("\"attributes\":" + nested("{\"a\":", "1", "}", 126)), true},
        {"attributes 127 objects deep", with("\"attributes\":" + nested("{\"a\":", "1", "}", 127)), false},
        {"array form, attributes 126 deep",
         R"(["IntentEngine","s1",null,1,2,"n",null,true,)" + nested("[", "", "]", 126) + "]", true},
        {"array form, attributes 127 deep",
         R"(["IntentEngine","s1",null,1,2,"n",null,true,)" + nested("[", "", "]", 127) + "]", false},
        {"1000 levels under an unknown key", with("\"x\":" + nested("[", "", "]", 1000)), true},
        {"1000 mixed levels under an unknown key", with("\"x\":" + nested("[{\"k\":", "null", "}]", 500)),
         true},
        {"a million levels under an unknown key", with("\"x\":" + nested("[", "", "]", 1'000'000)), true},
        {"a million levels under an unknown key, never closed", with("\"x\":" + std::string(1'000'000, '[')),
         false},
        {"a million levels under an unknown key, one bracket mismatched",
         with("\"x\":" + nested("[", "", "]", 999'999).insert(999'999, "[}")), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = GenericOtelEventPayload::deserialize(c.json);
        EXPECT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.error().message());
        // Only the 127-deep cases must fail with the recursion message. The million-level failures
        // are syntax errors with other texts, and the name filter skips them.
        if (!c.ok && !r.ok() && std::string(c.name).find("127") != std::string::npos) {
            EXPECT_EQ(without_position(r.error().message()), "recursion limit exceeded");
        }
    }
}

struct Rejected {
    const char* name;
    std::string json;
    std::string message;  // without the position
};

TEST(GenericOtelEventPayloadRead, RejectsEveryBreachOfTheRules) {
    // Variant names are matched case-sensitively. The message lists all three in declaration
    // order.
    const std::string bad_source =
        "unknown variant `depositindexer`, expected one of `IntentEngine`, "
        "`DepositIndexer`, `VeltraProgramIndexer`";
    // Known fields may not repeat, even as null, unlike unknown keys and attribute keys. Times
    // must be integer tokens within i64, so 1.0, 1e3 and -0 are rejected as floating point. A
    // byte-order mark or a form feed before the record is not skipped. In the array form, leaving
    // out an optional null shifts later values into the wrong slots. Invalid UTF-8 is rejected in
    // key names and in attribute strings, even though it passes inside a skipped value. Raw
    // control characters are rejected everywhere, including inside skipped values.
    const Rejected cases[] = {
        // Body framing.
        {"empty body", "", "EOF while parsing a value"},
        {"whitespace only", " \n\t\r", "EOF while parsing a value"},
        {"byte-order mark", "\xef\xbb\xbf{" + kRequired + "}",
         "invalid type: unexpected character, expected struct GenericOtelEventPayload"},
        {"form feed is not whitespace", "\f{" + kRequired + "}",
         "invalid type: unexpected character, expected struct GenericOtelEventPayload"},
        {"a string is not a record", R"("x")",
         "invalid type: string, expected struct GenericOtelEventPayload"},
        {"null is not a record", "null", "invalid type: null, expected struct GenericOtelEventPayload"},
        {"trailing byte", "{" + kRequired + "}x", "trailing characters"},
        {"second record", "{" + kRequired + "} {" + kRequired + "}", "trailing characters"},
        {"trailing comma in the record", "{" + kRequired + ",}", "key must be a string"},
        {"comment", "{" + kRequired + "/* c */}", "expected `,` or `}`"},
        {"unclosed record", "{" + kRequired, "EOF while parsing an object"},
        // Fields.
        {"missing span_id", without("span_id", R"("Span_Id":"s1")"), "missing field `span_id`"},
        {"missing event_payload_publishing_source", without("event_payload_publishing_source", "\"x\":0"),
         "missing field `event_payload_publishing_source`"},
        {"missing is_trace_terminating", without("is_trace_terminating", "\"x\":0"),
         "missing field `is_trace_terminating`"},
        {"repeated span_id", with(R"("span_id":"s1")"), "duplicate field `span_id`"},
        {"error null twice", with(R"("error":null,"error":null)"), "duplicate field `error`"},
        {"attributes twice", with(R"("attributes":1,"attributes":1)"), "duplicate field `attributes`"},
        {"started_at_ms 1.0", without("started_at_ms", R"("started_at_ms":1.0)"),
         "invalid type: floating point `1.0`, expected i64"},
        {"started_at_ms 1e3", without("started_at_ms", R"("started_at_ms":1e3)"),
         "invalid type: floating point `1e3`, expected i64"},
        {"started_at_ms -0", without("started_at_ms", R"("started_at_ms":-0)"),
         "invalid type: floating point `-0`, expected i64"},
        {"started_at_ms as a string", without("started_at_ms", R"("started_at_ms":"1")"),
         "invalid type: string, expected i64"},
        {"started_at_ms null", without("started_at_ms", R"("started_at_ms":null)"),
         "invalid type: null, expected i64"},
        {"started_at_ms 2^63", without("started_at_ms", R"("started_at_ms":9223372036854775808)"),
         "invalid value: integer `9223372036854775808`, expected i64"},
        {"ended_at_ms below -2^63", without("ended_at_ms", R"("ended_at_ms":-9223372036854775809)"),
         "invalid value: integer `-9223372036854775809`, expected i64"},
        {"ended_at_ms far beyond 2^64",
         without("ended_at_ms", R"("ended_at_ms":123456789012345678901234567890)"),
         "invalid value: integer `123456789012345678901234567890`, expected i64"},
        {"leading zero", without("started_at_ms", R"("started_at_ms":01)"), "expected `,` or `}`"},
        {"minus without digits", without("started_at_ms", R"("started_at_ms":-)"), "invalid number"},
        {"span_id null", without("span_id", R"("span_id":null)"), "invalid type: null, expected a string"},
        {"span_id a number", without("span_id", R"("span_id":1)"), "invalid type: number, expected a string"},
        {"error a number", with(R"("error":5)"), "invalid type: number, expected a string"},
        {"is_trace_terminating as the string true",
         without("is_trace_terminating", R"("is_trace_terminating":"true")"),
         "invalid type: string, expected a boolean"},
        {"is_trace_terminating 1", without("is_trace_terminating", R"("is_trace_terminating":1)"),
         "invalid type: number, expected a boolean"},
        {"is_trace_terminating True", without("is_trace_terminating", R"("is_trace_terminating":True)"),
         "invalid type: unexpected character, expected a boolean"},
        {"is_trace_terminating tru", without("is_trace_terminating", R"("is_trace_terminating":tru)"),
         "expected ident"},
        // The publishing source.
        {"source in lower case",
         without("event_payload_publishing_source", R"("event_payload_publishing_source":"depositindexer")"),
         bad_source},
        {"source object with a value",
         without("event_payload_publishing_source",
                 R"("event_payload_publishing_source":{"DepositIndexer":1})"),
         "invalid type: number, expected unit variant"},
        {"source object with a second member",
         without("event_payload_publishing_source",
                 R"("event_payload_publishing_source":{"DepositIndexer":null,"x":1})"),
         "expected `}`"},
        {"source empty object",
         without("event_payload_publishing_source", R"("event_payload_publishing_source":{})"),
         "expected a single-key map naming a variant identifier"},
        {"source as a number",
         without("event_payload_publishing_source", R"("event_payload_publishing_source":0)"),
         "invalid type: number, expected variant identifier"},
        // Array form.
        {"array of 8", R"(["IntentEngine","s1",null,1,2,"n",null,true])",
         "invalid length 8, expected struct GenericOtelEventPayload with 9 elements"},
        {"array of 10", R"(["IntentEngine","s1",null,1,2,"n",null,true,null,null])",
         "invalid length, expected fewer elements in array"},
        {"array leaving out an optional null", R"(["IntentEngine","s1",1,2,"n",null,true,null])",
         "invalid type: number, expected a string"},
        {"empty array", "[]", "invalid length 0, expected struct GenericOtelEventPayload with 9 elements"},
        // Strings.
        {"overlong two-byte UTF-8", without("span_id", "\"span_id\":\"\xc0\xaf\""),
         "invalid unicode code point"},
        {"overlong three-byte UTF-8", without("span_id", "\"span_id\":\"\xe0\x80\xaf\""),
         "invalid unicode code point"},
        {"surrogate encoded in UTF-8", without("span_id", "\"span_id\":\"\xed\xa0\x80\""),
         "invalid unicode code point"},
        {"beyond U+10FFFF", without("span_id", "\"span_id\":\"\xf4\x90\x80\x80\""),
         "invalid unicode code point"},
        {"truncated sequence", without("span_id", "\"span_id\":\"\xe2\x82\""), "invalid unicode code point"},
        {"lone continuation byte", without("span_id", "\"span_id\":\"a\x80\""), "invalid unicode code point"},
        {"invalid UTF-8 in an unknown key", with("\"\xff\":1"), "invalid unicode code point"},
        {"invalid UTF-8 inside attributes", with("\"attributes\":{\"k\":[\"\xc3\"]}"),
         "invalid unicode code point"},
        {"invalid UTF-8 after an escape", with("\"attributes\":\"\\n\xc3\""), "invalid unicode code point"},
        {"lone high surrogate", with(R"("attributes":"\ud800")"), "lone leading surrogate in hex escape"},
        {"high surrogate then a letter", with(R"("attributes":"\ud800\u0041")"),
         "lone leading surrogate in hex escape"},
        {"lone low surrogate", with(R"("attributes":"\udc00")"), "lone trailing surrogate in hex escape"},
        {"short \\u escape", with(R"("attributes":"\u12")"), "invalid escape"},
        {"unknown escape", with(R"("attributes":"\x")"), "invalid escape"},
        {"raw control character", with("\"attributes\":\"a\x01\""),
         "control character (\\u0000-\\u001F) found while parsing a string"},
        {"raw line feed", without("name", "\"name\":\"a\nb\""),
         "control character (\\u0000-\\u001F) found while parsing a string"},
        {"raw NUL", without("name", std::string("\"name\":\"a\0b\"", 12)),
         "control character (\\u0000-\\u001F) found while parsing a string"},
        {"raw control inside a skipped value", with("\"x\":[\"\x1f\"]"),
         "control character (\\u0000-\\u001F) found while parsing a string"},
        {"unterminated string", without("name", "\"name\":\"abc"), "EOF while parsing a string"},
        // Attributes syntax.
        {"1e400 in attributes", with(R"("attributes":1e400)"), "number out of range"},
        {"-1e400 in attributes", with(R"("attributes":{"a":-1e400})"), "number out of range"},
        {"400-digit integer in attributes", with("\"attributes\":1" + std::string(400, '0')),
         "number out of range"},
        {"trailing comma in attributes", with(R"("attributes":[1,])"), "expected value"},
        {"trailing comma in an attributes object", with(R"("attributes":{"a":1,})"), "key must be a string"},
        {"NaN", with(R"("attributes":NaN)"), "expected value"},
        {"Infinity", with(R"("attributes":-Infinity)"), "invalid number"},
        {"fraction without digits", with(R"("attributes":1.)"), "invalid number"},
        {"exponent without digits", with(R"("attributes":1e+)"), "invalid number"},
        {"leading zero in attributes", with(R"("attributes":[012])"), "expected `,` or `]`"},
        {"upper-case literal", with(R"("attributes":Null)"), "expected value"},
        {"single-quoted string", with(R"("attributes":'a')"), "expected value"},
        {"unquoted key", with(R"("attributes":{a:1})"), "key must be a string"},
        {"comment in a skipped value", with(R"("x":[1 // c
])"),
         "expected `,` or `]`"},
        {"trailing comma in a skipped value", with(R"("x":[1,])"), "expected value"},
        {"missing colon in a skipped object", with(R"("x":{"a" 1})"), "expected `:`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // ASSERT_FALSE stops before error() is read, in case a case unexpectedly succeeds.
        const auto r = GenericOtelEventPayload::deserialize(c.json);
        ASSERT_FALSE(r.ok());
        // without_position removes the location suffix, so each expected message stays independent
        // of where the fault sits in the text.
        EXPECT_EQ(without_position(r.error().message()), c.message);
    }
}

TEST(GenericOtelEventPayloadRead, FailureNamesLineAndColumn) {
    struct Case {
        const char* name;
        std::string json;
        std::string message;
    };
    const Case cases[] = {
        {"empty body", "", "EOF while parsing a value at line 1 column 1"},
        {"second line", "{\n  \"span_id\": 5", "invalid type: number, expected a string at line 2 column 14"},
        {"trailing byte after a newline", "{" + kRequired + "}\n x",
         "trailing characters at line 2 column 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = GenericOtelEventPayload::deserialize(c.json);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), c.message);
    }
}

// fmt returns the variant name spelled exactly as it is read from text. describe() uses it for the
// first field.
TEST(EventPayloadPublishingSource, FmtGivesTheVariantName) {
    EXPECT_EQ(fmt(EventPayloadPublishingSource::IntentEngine), "IntentEngine");
    EXPECT_EQ(fmt(EventPayloadPublishingSource::DepositIndexer), "DepositIndexer");
    EXPECT_EQ(fmt(EventPayloadPublishingSource::VeltraProgramIndexer), "VeltraProgramIndexer");
}

}  // namespace

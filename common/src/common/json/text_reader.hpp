// Strict reading of JSON text: `TextReader`, a hand-written RFC 8259
// tokenizer over raw bytes with one walk over arrays and objects.
//
// Boost.JSON's `basic_parser` is not used because it recurses on the C++
// stack once per nesting level (so a skipped value a million levels deep
// would need a million frames), reports "-0" as an integer and "1e400" as an
// infinity, and cannot skip a value without delivering every token of it.
// The tokenizer instead:
//   - walks arrays and objects iteratively, keeping the open brackets in a
//     string rather than on the C++ stack; values skipped under unknown keys
//     are checked for syntax only (no nesting limit, no UTF-8 check);
//   - validates UTF-8 (RFC 3629: no overlongs, no encoded surrogates, nothing
//     above U+10FFFF) and \u escapes (surrogates only as a high+low pair) in
//     every string it keeps, and rejects raw U+0000..U+001F in any string;
//   - hands strings without escapes out as views into the input;
//   - builds generic values through `boost::json::value_stack`, whose objects
//     keep a repeated key at its first position with its last value.
// Nesting: the reader starts with a budget of 128 levels; every array or
// object read into a record takes one level, and opening one when a single
// level is left fails. Skipped values take no level.
#pragma once

#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace common::json::strict {

inline constexpr int kNestingBudget = 128;

// One JSON number as written: its text and, for the integer form (no
// fraction, no exponent), its sign and magnitude.
struct NumberToken {
    std::string_view text;
    bool integer_form = false;  // no fraction and no exponent
    bool negative = false;
    bool magnitude_fits = false;  // integer_form and |n| <= 2^64-1
    std::uint64_t magnitude = 0;
};

// What a handler of TextReader::walk does with a value that starts.
enum class Visit {
    walk,    // the walk reads it, calling the handler for its parts
    read,    // the handler consumed it whole
    failed,  // the handler recorded a failure
};

// A cursor over one JSON text. Every `bool` operation returns false after
// recording a failure (message and byte offset); once failed, the reader
// should not be used further except for `error()`.
//
// Not thread-safe; one reader per text. The text must outlive the reader and
// every string view handed out.
class TextReader {
public:
    explicit TextReader(std::string_view text) noexcept
        : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

    // Skips space, tab, line feed and carriage return only.
    void skip_ws() noexcept {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
    }
    [[nodiscard]] bool at_end() const noexcept { return p_ == end_; }
    // The byte at the cursor, or '\0' at the end (callers tell them apart
    // with at_end() where it matters).
    [[nodiscard]] char peek() const noexcept { return p_ == end_ ? '\0' : *p_; }
    // Skips whitespace, then consumes `c` if it is next.
    [[nodiscard]] bool try_consume(char c) noexcept;
    // Skips whitespace, then requires `c` (`what` names it in the failure).
    [[nodiscard]] bool expect(char c, std::string_view what);

    // Takes one nesting level for an array or object about to be opened.
    [[nodiscard]] bool enter_level();
    void leave_level() noexcept { ++remaining_depth_; }

    // Reads the string at the cursor (which must be at '"'), validated and
    // unescaped. `out` views the input when the string has no escape, else
    // an internal buffer that the next read_string overwrites.
    [[nodiscard]] bool read_string(std::string_view& out);
    // Reads the literal null / true / false at the cursor.
    [[nodiscard]] bool read_null();
    [[nodiscard]] bool read_bool(bool& out);
    // Reads a number at the cursor by the RFC 8259 grammar.
    [[nodiscard]] bool read_number(NumberToken& out);
    // Reads a signed 64-bit integer: integer form only, "-0" rejected.
    [[nodiscard]] bool read_int64(std::int64_t& out);

    // Skips one value of any depth, checking syntax only.
    [[nodiscard]] bool skip_value();
    // Reads one value (any type) into a generic value; arrays and objects
    // take nesting levels.
    [[nodiscard]] bool read_value(boost::json::value& out);

    // Walks one value. The walk reads the punctuation of arrays and objects
    // (commas, colons, closing brackets) and reports its failures; it keeps
    // the open brackets in a string, so depth costs no C++ stack. `handler`
    // reads the rest, each call returning false (or Visit::failed) after
    // recording a failure:
    //   Visit value(std::size_t depth)  a value starts (whitespace not yet
    //                     skipped) inside `depth` open arrays and objects;
    //   bool scalar()     the value at the cursor is no array or object (nor
    //                     the end of the text): read or reject it;
    //   bool open(char)   at the '[' or '{' of an array or object;
    //   bool key()        at the opening quote of a member's key: read it;
    //   bool close(char)  just after the ']' or '}' of an array or object.
    template <class Handler>
    [[nodiscard]] bool walk(Handler& handler);

    // Records a failure at the cursor; always returns false.
    bool fail(std::string message);
    // "invalid type: <what is at the cursor>, expected <expected>".
    bool fail_invalid_type(std::string_view expected);
    // The recorded failure, with its line and column (both from 1).
    [[nodiscard]] Error error() const;

    [[nodiscard]] std::size_t offset() const noexcept { return static_cast<std::size_t>(p_ - begin_); }

private:
    class Skipper;
    class ValueBuilder;

    bool skip_string();
    bool read_literal(std::string_view word);
    bool read_escaped_tail(const char* start, std::string_view& out);

    const char* begin_;
    const char* p_;
    const char* end_;
    int remaining_depth_ = kNestingBudget;
    std::string scratch_;
    std::string message_;
    std::size_t error_offset_ = 0;
};

// Converts a number token to the generic value's number kinds: uint64 for
// 0..2^64-1, int64 for -2^63..-1, double otherwise (and for -0 and every
// fraction or exponent). Fails beyond the range of a double.
[[nodiscard]] bool number_to_value(const NumberToken& token, boost::json::value& out);

template <class Handler>
bool TextReader::walk(Handler& handler) {
    std::string open;     // the brackets still open, innermost last
    bool member = false;  // the next value is an object member's, after its key
    for (;;) {
        if (member) {
            skip_ws();
            if (p_ == end_) return fail("EOF while parsing an object");
            if (*p_ != '"') return fail("key must be a string");
            if (!handler.key() || !expect(':', "`:`")) return false;
        }
        // A value starts here.
        const Visit visit = handler.value(open.size());
        if (visit == Visit::failed) return false;
        if (visit == Visit::walk) {
            skip_ws();
            if (p_ == end_) return fail("EOF while parsing a value");
            const char c = *p_;
            if (c != '[' && c != '{') {
                if (!handler.scalar()) return false;
            } else {
                if (!handler.open(c)) return false;
                ++p_;
                const char close = c == '[' ? ']' : '}';
                skip_ws();
                if (p_ == end_ || *p_ != close) {
                    open.push_back(c);
                    member = c == '{';
                    continue;
                }
                ++p_;
                if (!handler.close(close)) return false;
            }
        }
        // A value ended: close brackets until the next value starts.
        for (;;) {
            if (open.empty()) return true;
            const bool in_array = open.back() == '[';
            skip_ws();
            if (p_ == end_)
                return fail(in_array ? "EOF while parsing a list" : "EOF while parsing an object");
            if (*p_ == ',') {
                ++p_;
                member = !in_array;
                break;
            }
            const char close = in_array ? ']' : '}';
            if (*p_ != close) return fail(in_array ? "expected `,` or `]`" : "expected `,` or `}`");
            ++p_;
            open.pop_back();
            if (!handler.close(close)) return false;
        }
    }
}

}  // namespace common::json::strict

// Strict reading of JSON text: `TextReader`, a hand-written RFC 8259
// tokenizer over raw bytes with one walk over arrays and objects, and
// `read_record`, which reads a whole text as one record (record_fields.hpp).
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
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/error.hpp"
#include "common/json/record_fields.hpp"
#include "common/result.hpp"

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
    // Skips whitespace, then requires the end of the text ("trailing
    // characters" otherwise).
    [[nodiscard]] bool finish();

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

    // Field values of a record, each read at the cursor (whitespace already
    // skipped); `out` is set only on success.
    //
    // A string; any other value fails, null included.
    [[nodiscard]] bool read_text(std::string& out);
    // null, or a string.
    [[nodiscard]] bool read_optional_text(std::optional<std::string>& out);
    // A signed 64-bit integer: integer form only, "-0" rejected.
    [[nodiscard]] bool read_int64(std::int64_t& out);
    // null, or any value read whole into a generic value.
    [[nodiscard]] bool read_optional_value(std::optional<boost::json::value>& out);
    // A variant without data: "Name" or {"Name": null}, the object taking a
    // nesting level. Gives the index of the name in `names`.
    [[nodiscard]] bool read_unit_variant(std::span<const std::string_view> names, std::size_t& index);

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

namespace detail {

// The walk handler of read_record: the walk reads the record's own array or
// object, which takes one nesting level, and the handler reads each field
// value whole with `read_field` or skips it under an unknown key.
template <class ReadField>
class RecordHandler {
public:
    RecordHandler(TextReader& reader, std::string_view record_name, std::span<const RecordField> fields,
                  ReadField& read_field)
        : r_(reader), record_name_(record_name), fields_(fields), read_field_(read_field) {}

    Visit value(std::size_t depth) {
        if (depth == 0) return Visit::walk;  // the record itself
        std::optional<std::size_t> index = member_;
        if (form_ == '[') {
            if (count_ == fields_.size()) {
                (void)r_.fail("invalid length, expected fewer elements in array");
                return Visit::failed;
            }
            index = count_++;
        }
        r_.skip_ws();
        if (!index) return r_.skip_value() ? Visit::read : Visit::failed;
        if (!read_field_(*index, r_)) return Visit::failed;
        seen_ |= std::uint64_t{1} << *index;
        return Visit::read;
    }

    bool scalar() { return r_.fail_invalid_type(record_name_); }

    bool open(char bracket) {
        form_ = bracket;
        return r_.enter_level();
    }

    bool key() {
        std::string_view key;
        if (!r_.read_string(key)) return false;
        member_ = find_field(fields_, key);
        if (member_ && (seen_ & (std::uint64_t{1} << *member_)) != 0) {
            return r_.fail("duplicate field `" + std::string(fields_[*member_].name) + "`");
        }
        return true;
    }

    bool close(char /*bracket*/) {
        r_.leave_level();
        if (form_ == '{') {
            if (const auto* missing = first_missing(fields_, seen_)) {
                return r_.fail(missing_field(*missing).message());
            }
        } else if (count_ < fields_.size()) {
            return r_.fail(too_few_elements(count_, record_name_, fields_.size()).message());
        }
        return true;
    }

private:
    TextReader& r_;
    std::string_view record_name_;
    std::span<const RecordField> fields_;
    ReadField& read_field_;
    char form_ = '{';
    std::optional<std::size_t> member_;  // the field that the current key names
    std::size_t count_ = 0;              // array form: elements read
    std::uint64_t seen_ = 0;             // bit i: field i has a value
};

}  // namespace detail

// Reads `text` as one record with `fields`: an object in object form or an
// array in array form, with nothing but whitespace around it; any other type
// fails with "expected <record_name>". `read_field(index, reader)` reads one
// field value at the reader's cursor (whitespace skipped) and returns false
// after recording a failure. A failure carries its line and column.
template <class ReadField>
Result<void> read_record(std::string_view text, std::string_view record_name,
                         std::span<const RecordField> fields, ReadField&& read_field) {
    TextReader reader(text);
    detail::RecordHandler<std::remove_reference_t<ReadField>> handler(reader, record_name, fields,
                                                                      read_field);
    if (!reader.walk(handler) || !reader.finish()) return reader.error();
    return {};
}

}  // namespace common::json::strict

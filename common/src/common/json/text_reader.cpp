/*
 * Reads JSON text strictly through a cursor p_ running from begin_ to end_. Each read_* method
 * consumes one token or value and returns false on failure, and only the first failure's message
 * and offset are kept for error(). A string is returned as a view into the input when it holds no
 * escape, and as a view of scratch_ otherwise, so that view lasts only until the next escaped
 * string is read. skip_value and read_value both hand a visitor to walk: Skipper checks syntax
 * only, while ValueBuilder pushes onto a boost value_stack, counting levels through enter_level
 * and leave_level.
 */
#include "common/json/text_reader.hpp"

#include <array>
#include <boost/json/value_stack.hpp>
#include <charconv>
#include <cstring>
#include <limits>
#include <system_error>
#include <utility>

#include "common/ascii.hpp"
#include "common/utf8.hpp"

namespace common::json::strict {

namespace {

using ascii::hex_value;
using ascii::is_digit;

// Byte classes inside a string.
enum : unsigned char { kPlain = 0, kQuote = 1, kBackslash = 2, kControl = 3, kNonAscii = 4 };

// Classes every byte once, so the scanning loops need one table lookup per byte; for example 0x1F
// is kControl, 0x7F is kPlain and 0xC3 is kNonAscii.
constexpr std::array<unsigned char, 256> make_string_classes() {
    std::array<unsigned char, 256> t{};
    for (int c = 0; c < 256; ++c) {
        if (c < 0x20) {
            t[c] = kControl;
        } else if (c == '"') {
            t[c] = kQuote;
        } else if (c == '\\') {
            t[c] = kBackslash;
        } else if (c >= 0x80) {
            t[c] = kNonAscii;
        } else {
            t[c] = kPlain;
        }
    }
    return t;
}
constexpr auto kStringClass = make_string_classes();

inline unsigned char byte(char c) noexcept {
    return static_cast<unsigned char>(c);
}

// Decimal exponent of the leading significant digit of a number text whose
// value is not zero; used only to tell overflow from underflow. Saturates far
// beyond any double's range.
long long decimal_magnitude(std::string_view text) noexcept {
    // Counts integer digits from the first nonzero one, or minus the leading zeros of the
    // fraction, then adds the exponent. "123e2" gives 3+2=5 and "0.00012e3" gives -3+3=0, so a
    // result above zero means a value of at least one. "1e400" gives 401 (overflow) and "1e-400"
    // gives -399 (underflow).
    std::size_t i = 0;
    if (i < text.size() && text[i] == '-') ++i;
    long long int_digits = 0;
    bool int_nonzero = false;
    for (; i < text.size() && is_digit(text[i]); ++i) {
        if (text[i] != '0') int_nonzero = true;
        if (int_nonzero) ++int_digits;
    }
    long long frac_zeros = 0;
    bool frac_nonzero = false;
    if (i < text.size() && text[i] == '.') {
        for (++i; i < text.size() && is_digit(text[i]); ++i) {
            if (text[i] != '0') frac_nonzero = true;
            if (!frac_nonzero) ++frac_zeros;
        }
    }
    long long exponent = 0;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        bool neg = false;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) neg = text[i++] == '-';
        for (; i < text.size() && is_digit(text[i]); ++i) {
            // The cap stops the exponent itself from overflowing on very long exponent digit
            // strings.
            if (exponent < 1'000'000'000'000LL) exponent = exponent * 10 + (text[i] - '0');
        }
        if (neg) exponent = -exponent;
    }
    return (int_nonzero ? int_digits : -frac_zeros) + exponent;
}

}  // namespace

// ---------------------------------------------------------------- TextReader

bool TextReader::try_consume(char c) noexcept {
    // Whitespace is skipped even when the character does not match, so a failure leaves the cursor
    // on the next token.
    skip_ws();
    if (p_ != end_ && *p_ == c) {
        ++p_;
        return true;
    }
    return false;
}

bool TextReader::expect(char c, std::string_view what) {
    if (try_consume(c)) return true;
    // Tells running out of input apart from a wrong character, e.g. "EOF while expecting `:`"
    // versus "expected `:`".
    if (p_ == end_) return fail("EOF while expecting " + std::string(what));
    return fail("expected " + std::string(what));
}

bool TextReader::finish() {
    skip_ws();
    return p_ == end_ || fail("trailing characters");
}

bool TextReader::enter_level() {
    // Fails while one level is still left, so the last unit of the budget is never taken.
    if (remaining_depth_ <= 1) return fail("recursion limit exceeded");
    --remaining_depth_;
    return true;
}

// Only the first failure is recorded, so outer callers that fail again keep the innermost message
// and offset. It always returns false, which lets callers write return fail(...).
bool TextReader::fail(std::string message) {
    if (message_.empty()) {
        message_ = std::move(message);
        error_offset_ = offset();
    }
    return false;
}

bool TextReader::fail_invalid_type(std::string_view expected) {
    // The next byte is classified without being consumed; for example "[1]" where a string is
    // wanted gives "invalid type: sequence, expected a string".
    std::string_view found = "unexpected character";
    if (p_ == end_) {
        return fail("EOF while parsing a value, expected " + std::string(expected));
    }
    switch (*p_) {
        case '{':
            found = "map";
            break;
        case '[':
            found = "sequence";
            break;
        case '"':
            found = "string";
            break;
        case 't':
        case 'f':
            found = "boolean";
            break;
        case 'n':
            found = "null";
            break;
        default:
            if (*p_ == '-' || is_digit(*p_)) found = "number";
    }
    return fail("invalid type: " + std::string(found) + ", expected " + std::string(expected));
}

Error TextReader::error() const {
    std::size_t line = 1;
    std::size_t column = 1;
    for (const char* q = begin_; q != begin_ + error_offset_; ++q) {
        if (*q == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    return Error(message_ + " at line " + std::to_string(line) + " column " + std::to_string(column));
}

bool TextReader::read_string(std::string_view& out) {
    // Precondition: the cursor is on the opening quote.
    const char* start = ++p_;  // past the opening quote
    for (;;) {
        while (p_ != end_ && kStringClass[byte(*p_)] == kPlain) ++p_;
        if (p_ == end_) return fail("EOF while parsing a string");
        switch (kStringClass[byte(*p_)]) {
            case kQuote:
                // No escape was met, so the result is a view straight into the input and nothing
                // is copied.
                out = std::string_view(start, static_cast<std::size_t>(p_ - start));
                ++p_;
                return true;
            case kBackslash:
                return read_escaped_tail(start, out);
            case kControl:
                return fail("control character (\\u0000-\\u001F) found while parsing a string");
            default: {
                // A length of zero from the UTF-8 check is treated as an invalid sequence;
                // otherwise the whole sequence is stepped over at once.
                const std::size_t n = common::utf8::sequence_length(p_, end_);
                if (n == 0) return fail("invalid unicode code point");
                p_ += n;
            }
        }
    }
}

// Continues a string from its first escape (at the cursor), unescaping into
// the scratch buffer.
bool TextReader::read_escaped_tail(const char* start, std::string_view& out) {
    // The prefix already scanned is copied into scratch_, and run marks the start of the next span
    // to copy verbatim.
    scratch_.assign(start, p_);
    const char* run = p_;
    auto read_hex4 = [this](std::uint32_t& v) {
        if (end_ - p_ < 4) {
            // The cursor is moved to the end so that the recorded offset points at the end of
            // input.
            p_ = end_;
            return fail("EOF while parsing a string");
        }
        v = 0;
        for (int i = 0; i < 4; ++i, ++p_) {
            const int h = hex_value(*p_);
            // The cursor has advanced one step per digit, so the error offset lands on the bad hex
            // digit.
            if (h < 0) return fail("invalid escape");
            v = (v << 4) | static_cast<std::uint32_t>(h);
        }
        return true;
    };
    for (;;) {
        while (p_ != end_ && kStringClass[byte(*p_)] == kPlain) ++p_;
        if (p_ == end_) return fail("EOF while parsing a string");
        switch (kStringClass[byte(*p_)]) {
            case kQuote:
                scratch_.append(run, p_);
                out = scratch_;
                ++p_;
                return true;
            case kControl:
                return fail("control character (\\u0000-\\u001F) found while parsing a string");
            case kNonAscii: {
                const std::size_t n = common::utf8::sequence_length(p_, end_);
                if (n == 0) return fail("invalid unicode code point");
                p_ += n;
                continue;
            }
            default:
                break;
        }
        // A backslash.
        scratch_.append(run, p_);
        ++p_;
        if (p_ == end_) return fail("EOF while parsing a string");
        const char e = *p_++;
        switch (e) {
            case '"':
                scratch_ += '"';
                break;
            case '\\':
                scratch_ += '\\';
                break;
            case '/':
                scratch_ += '/';
                break;
            case 'b':
                scratch_ += '\b';
                break;
            case 'f':
                scratch_ += '\f';
                break;
            case 'n':
                scratch_ += '\n';
                break;
            case 'r':
                scratch_ += '\r';
                break;
            case 't':
                scratch_ += '\t';
                break;
            case 'u': {
                std::uint32_t cp = 0;
                if (!read_hex4(cp)) return false;
                if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone trailing surrogate in hex escape");
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') {
                        return fail("lone leading surrogate in hex escape");
                    }
                    p_ += 2;
                    std::uint32_t low = 0;
                    if (!read_hex4(low)) return false;
                    if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in hex escape");
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                common::utf8::append(scratch_, cp);
                break;
            }
            default:
                // Steps back so the error offset points at the character after the backslash.
                --p_;
                return fail("invalid escape");
        }
        // The escape has been unescaped into scratch_, so verbatim copying resumes after it.
        run = p_;
    }
}

bool TextReader::skip_string() {
    ++p_;  // the opening quote
    for (;;) {
        while (p_ != end_ && (kStringClass[byte(*p_)] == kPlain || kStringClass[byte(*p_)] == kNonAscii))
            ++p_;
        if (p_ == end_) return fail("EOF while parsing a string");
        const unsigned char k = kStringClass[byte(*p_)];
        if (k == kQuote) {
            ++p_;
            return true;
        }
        if (k == kControl) return fail("control character (\\u0000-\\u001F) found while parsing a string");
        ++p_;  // the backslash
        if (p_ == end_) return fail("EOF while parsing a string");
        switch (*p_++) {
            case '"':
            case '\\':
            case '/':
            case 'b':
            case 'f':
            case 'n':
            case 'r':
            case 't':
                break;
            case 'u':
                for (int i = 0; i < 4; ++i, ++p_) {
                    if (p_ == end_) return fail("EOF while parsing a string");
                    if (hex_value(*p_) < 0) return fail("invalid escape");
                }
                break;
            default:
                --p_;
                return fail("invalid escape");
        }
    }
}

bool TextReader::read_literal(std::string_view word) {
    // Compares exact bytes and does not look at the byte after the word: "truex" consumes "true"
    // and leaves the x for the next token.
    if (static_cast<std::size_t>(end_ - p_) >= word.size() &&
        std::memcmp(p_, word.data(), word.size()) == 0) {
        p_ += word.size();
        return true;
    }
    return fail("expected ident");
}

bool TextReader::read_null() {
    return read_literal("null");
}

bool TextReader::read_bool(bool& out) {
    // out is set before the literal is checked, so it may change even when the read fails.
    if (p_ != end_ && *p_ == 't') {
        out = true;
        return read_literal("true");
    }
    if (p_ != end_ && *p_ == 'f') {
        out = false;
        return read_literal("false");
    }
    return fail_invalid_type("a boolean");
}

bool TextReader::read_number(NumberToken& out) {
    const char* start = p_;
    out = NumberToken{};
    // Grammar: an optional minus, then a single "0" or a run of digits. A leading zero ends the
    // integer part, so "01" reads as "0" and leaves "1" behind.
    if (p_ != end_ && *p_ == '-') {
        out.negative = true;
        ++p_;
    }
    if (p_ == end_ || !is_digit(*p_)) return fail("invalid number");
    bool fits = true;
    std::uint64_t magnitude = 0;
    if (*p_ == '0') {
        ++p_;
    } else {
        for (; p_ != end_ && is_digit(*p_); ++p_) {
            const auto d = static_cast<std::uint64_t>(*p_ - '0');
            // For 18446744073709551616 the last step has magnitude 1844674407370955161, d = 6 and
            // bound (2^64-1-6)/10 = 1844674407370955160, so fits becomes false. With d = 5 the
            // bound is ...161 and the value still fits.
            if (magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / 10) fits = false;
            if (fits) magnitude = magnitude * 10 + d;
        }
    }
    bool integer_form = true;
    if (p_ != end_ && *p_ == '.') {
        integer_form = false;
        ++p_;
        if (p_ == end_ || !is_digit(*p_)) return fail("invalid number");
        while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
        integer_form = false;
        ++p_;
        if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
        if (p_ == end_ || !is_digit(*p_)) return fail("invalid number");
        while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    out.text = std::string_view(start, static_cast<std::size_t>(p_ - start));
    out.integer_form = integer_form;
    // Any fraction or exponent clears magnitude_fits, so "1.0" and "1e2" never count as integers.
    out.magnitude_fits = integer_form && fits;
    out.magnitude = out.magnitude_fits ? magnitude : 0;
    return true;
}

bool TextReader::read_int64(std::int64_t& out) {
    if (p_ == end_ || !(*p_ == '-' || is_digit(*p_))) return fail_invalid_type("i64");
    const char* start = p_;
    NumberToken t;
    if (!read_number(t)) return false;
    constexpr auto kMaxPositive = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // Rewinds to the start of the token so the error points at the number's first byte.
    auto fail_at_start = [&](std::string message) {
        p_ = start;
        return fail(std::move(message));
    };
    // "-0" is reported as floating point because an int64 has no negative zero.
    if (!t.integer_form || (t.negative && t.magnitude_fits && t.magnitude == 0)) {
        return fail_at_start("invalid type: floating point `" + std::string(t.text) + "`, expected i64");
    }
    // A positive magnitude may reach 2^63-1 and a negative one 2^63, so 9223372036854775808 fails
    // but its negative is accepted.
    if (!t.magnitude_fits || t.magnitude > kMaxPositive + (t.negative ? 1 : 0)) {
        return fail_at_start("invalid value: integer `" + std::string(t.text) + "`, expected i64");
    }
    if (!t.negative) {
        out = static_cast<std::int64_t>(t.magnitude);
    } else if (t.magnitude == kMaxPositive + 1) {
        // 2^63 cannot be negated inside int64, so the minimum is assigned directly.
        out = std::numeric_limits<std::int64_t>::min();
    } else {
        out = -static_cast<std::int64_t>(t.magnitude);
    }
    return true;
}

namespace {

// Pushes a number token as one of the generic value's number kinds: uint64
// for 0..2^64-1, int64 for -2^63..-1, double otherwise (and for -0 and every
// fraction or exponent). Fails beyond the range of a double.
bool push_number_token(const NumberToken& t, boost::json::value_stack& stack) {
    // kMinMagnitude is 2^63, the magnitude of the smallest int64.
    constexpr auto kMinMagnitude = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
    if (t.magnitude_fits) {
        if (!t.negative) {
            stack.push_uint64(t.magnitude);
            return true;
        }
        if (t.magnitude == 0) {
            stack.push_double(-0.0);
            return true;
        }
        if (t.magnitude < kMinMagnitude) {
            stack.push_int64(-static_cast<std::int64_t>(t.magnitude));
            return true;
        }
        if (t.magnitude == kMinMagnitude) {
            stack.push_int64(std::numeric_limits<std::int64_t>::min());
            return true;
        }
    }
    double d = 0.0;
    const auto r = std::from_chars(t.text.data(), t.text.data() + t.text.size(), d);
    // from_chars reports out of range both above the largest double and below the smallest, and
    // decimal_magnitude tells the two apart: "1e400" fails, while "-1e-400" becomes -0.0.
    if (r.ec == std::errc::result_out_of_range) {
        if (decimal_magnitude(t.text) > 0) return false;  // beyond the largest double
        d = t.negative ? -0.0 : 0.0;                      // below the smallest: rounds to zero
    } else if (r.ec != std::errc{} || r.ptr != t.text.data() + t.text.size()) {
        return false;
    }
    stack.push_double(d);
    return true;
}

}  // namespace

// Skips a value, checking its syntax only: strings are not checked for UTF-8
// nor numbers converted, and arrays and objects take no nesting level.
class TextReader::Skipper {
public:
    explicit Skipper(TextReader& reader) noexcept : r_(reader) {}

    // Every value is walked into; nothing is pruned.
    Visit value(std::size_t /*depth*/) const noexcept { return Visit::walk; }

    // Dispatches on the first byte of the scalar; a number is parsed for syntax and then
    // discarded.
    bool scalar() {
        switch (*r_.p_) {
            case '"':
                return r_.skip_string();
            case 't':
                return r_.read_literal("true");
            case 'f':
                return r_.read_literal("false");
            case 'n':
                return r_.read_literal("null");
            default: {
                if (*r_.p_ != '-' && !is_digit(*r_.p_)) return r_.fail("expected value");
                NumberToken ignored;
                return r_.read_number(ignored);
            }
        }
    }

    bool open(char /*bracket*/) const noexcept { return true; }
    bool key() { return r_.skip_string(); }
    bool close(char /*bracket*/) const noexcept { return true; }

private:
    TextReader& r_;
};

// Builds a generic value on a value_stack; arrays and objects take nesting
// levels.
class TextReader::ValueBuilder {
public:
    ValueBuilder(TextReader& reader, boost::json::value_stack& stack) noexcept : r_(reader), stack_(stack) {}

    Visit value(std::size_t /*depth*/) noexcept {
        // depth_ is zero only for the top-level value; inside a container, each value adds one to
        // that container's count.
        if (depth_ != 0) ++counts_[depth_ - 1];
        return Visit::walk;
    }

    bool scalar() {
        switch (*r_.p_) {
            case '"': {
                std::string_view s;
                if (!r_.read_string(s)) return false;
                stack_.push_string(s);
                return true;
            }
            case 't':
                if (!r_.read_literal("true")) return false;
                stack_.push_bool(true);
                return true;
            case 'f':
                if (!r_.read_literal("false")) return false;
                stack_.push_bool(false);
                return true;
            case 'n':
                if (!r_.read_null()) return false;
                stack_.push_null();
                return true;
            default: {
                if (*r_.p_ != '-' && !is_digit(*r_.p_)) return r_.fail("expected value");
                NumberToken t;
                return r_.read_number(t) && push_number(t);
            }
        }
    }

    bool open(char /*bracket*/) {
        if (!r_.enter_level()) return false;
        // Every new array or object starts its own count at the next free slot.
        counts_[depth_++] = 0;
        return true;
    }

    bool key() {
        std::string_view key;
        if (!r_.read_string(key)) return false;
        stack_.push_key(key);
        return true;
    }

    bool close(char bracket) {
        r_.leave_level();
        // value_stack's push_array and push_object gather the n values (and keys) pushed most
        // recently into a single container.
        const std::size_t n = counts_[--depth_];
        if (bracket == ']') {
            stack_.push_array(n);
        } else {
            stack_.push_object(n);
        }
        return true;
    }

private:
    bool push_number(const NumberToken& t) {
        // A number beyond the range of a double becomes the failure "number out of range".
        return push_number_token(t, stack_) || r_.fail("number out of range");
    }

    TextReader& r_;
    boost::json::value_stack& stack_;
    // Elements or members read so far in each open array or object; the
    // nesting budget bounds the depth.
    std::size_t depth_ = 0;
    std::array<std::size_t, kNestingBudget> counts_;
};

bool TextReader::skip_value() {
    Skipper skipper(*this);
    return walk(skipper);
}

bool TextReader::read_value(boost::json::value& out) {
    unsigned char temp[4096];
    // The 4096-byte stack buffer holds temporary storage first. reset() must be called before
    // pushing, and release() hands the finished value out in the default storage.
    boost::json::value_stack stack({}, temp, sizeof temp);
    stack.reset();
    ValueBuilder builder(*this, stack);
    if (!walk(builder)) return false;
    out = stack.release();
    return true;
}

// ------------------------------------------------------------- field values

bool TextReader::read_text(std::string& out) {
    // A null is rejected here as an invalid type; read_optional_text accepts it.
    if (peek() != '"') return fail_invalid_type("a string");
    std::string_view s;
    if (!read_string(s)) return false;
    out.assign(s);
    return true;
}

bool TextReader::read_optional_text(std::optional<std::string>& out) {
    // Only the first byte is used to decide on null, so read_null still requires the exact word
    // "null".
    if (peek() == 'n') {
        out.reset();
        return read_null();
    }
    if (peek() != '"') return fail_invalid_type("a string");
    std::string_view s;
    if (!read_string(s)) return false;
    out.emplace(s);
    return true;
}

bool TextReader::read_optional_value(std::optional<boost::json::value>& out) {
    if (peek() == 'n') {
        out.reset();
        return read_null();
    }
    // Any other value, including one of the wrong kind, is read whole as a generic value.
    boost::json::value v;
    if (!read_value(v)) return false;
    out = std::move(v);
    return true;
}

// Accepts either "Name" or the single-member map {"Name": null}, and stores the position of Name
// in names.
bool TextReader::read_unit_variant(std::span<const std::string_view> names, std::size_t& index) {
    std::string_view name;
    auto find = [&] {
        const auto i = find_name(names, name);
        if (!i) return fail(unknown_variant(name, names).message());
        index = *i;
        return true;
    };
    if (peek() == '"') return read_string(name) && find();
    if (peek() != '{') return fail_invalid_type("variant identifier");
    // A level is taken before the brace is consumed and given back only after the closing brace,
    // so a failure inside the map leaves it taken.
    if (!enter_level()) return false;
    ++p_;
    skip_ws();
    // An empty map or a key that is not a string is rejected here.
    if (peek() != '"') return fail("expected a single-key map naming a variant identifier");
    if (!read_string(name) || !find() || !expect(':', "`:`")) return false;
    skip_ws();
    // The payload must be null: {"Red": 1} gives "invalid type: number, expected unit variant".
    if (peek() != 'n') return fail_invalid_type("unit variant");
    if (!read_null() || !expect('}', "`}`")) return false;
    leave_level();
    return true;
}

}  // namespace common::json::strict

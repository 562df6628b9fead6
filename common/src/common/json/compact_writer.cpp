/*
 * Serializes a generic JSON value into compact text by recursive descent. write_compact switches
 * on the value's kind: scalars are appended directly, while arrays and objects recurse into their
 * elements and members with a comma before every one but the first. write_string quotes both
 * string values and object keys. Everything is appended to a caller-owned string, and to_compact
 * only supplies a fresh one.
 */
#include "common/json/compact_writer.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <charconv>
#include <cstring>

namespace common::json {

void write_string(std::string_view text, std::string& out) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    // Bytes that need no escape are copied in bulk. Whenever a byte must be escaped, the pending
    // run [run, i) is flushed first and run moves past that byte.
    std::size_t run = 0;  // start of the pending unescaped run
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Bytes 0x80 and above pass this test, so UTF-8 sequences are copied unchanged and never
        // validated here.
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(text.data() + run, i - run);
        run = i + 1;
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0xF];
        }
    }
    out.append(text.data() + run, text.size() - run);
    out += '"';
}

namespace {

template <class N>
void write_integer(N n, std::string& out) {
    // 32 bytes hold any 64-bit integer in decimal (at most 20 digits plus a sign), so the result
    // code is not consulted.
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, end);
}

void write_double(double d, std::string& out) {
    char buf[64];
    // Without a format argument, to_chars gives the shortest text that reads back to the same
    // double, e.g. 1.0 as "1" and 1e300 as "1e+300".
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
    std::string_view text(buf, static_cast<std::size_t>(end - buf));
    const auto e = text.find('e');
    if (e == std::string_view::npos) {
        out += text;
        // Appends ".0" to a bare integer form, so "1" becomes "1.0" and "-0" becomes "-0.0", and
        // the number is still read back as a double.
        if (text.find('.') == std::string_view::npos) out += ".0";
        return;
    }
    out += text.substr(0, e + 1);
    std::string_view exponent = text.substr(e + 1);
    // Only a '+' sign is dropped ("1e+300" becomes "1e300"); a '-' on the exponent is kept.
    if (!exponent.empty() && exponent.front() == '+') exponent.remove_prefix(1);
    out += exponent;
}

}  // namespace

void write_compact(const boost::json::value& v, std::string& out) {
    switch (v.kind()) {
        case boost::json::kind::null:
            out += "null";
            break;
        case boost::json::kind::bool_:
            out += v.get_bool() ? "true" : "false";
            break;
        case boost::json::kind::int64:
            write_integer(v.get_int64(), out);
            break;
        case boost::json::kind::uint64:
            write_integer(v.get_uint64(), out);
            break;
        case boost::json::kind::double_:
            write_double(v.get_double(), out);
            break;
        case boost::json::kind::string: {
            const auto& s = v.get_string();
            write_string(std::string_view(s.data(), s.size()), out);
            break;
        }
        case boost::json::kind::array: {
            out += '[';
            bool first = true;
            for (const auto& item : v.get_array()) {
                if (!first) out += ',';
                first = false;
                write_compact(item, out);
            }
            out += ']';
            break;
        }
        case boost::json::kind::object: {
            out += '{';
            bool first = true;
            for (const auto& member : v.get_object()) {
                if (!first) out += ',';
                first = false;
                write_string(std::string_view(member.key().data(), member.key().size()), out);
                out += ':';
                write_compact(member.value(), out);
            }
            out += '}';
            break;
        }
    }
}

std::string to_compact(const boost::json::value& v) {
    std::string out;
    write_compact(v, out);
    return out;
}

}  // namespace common::json

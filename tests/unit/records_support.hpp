// Helpers shared by the records_*_test files.
#pragma once

#include <boost/json/value.hpp>
#include <charconv>
#include <cstdio>
#include <regex>
#include <string>

namespace records_test {

// A text form of a generic value that shows every number's kind: u7 (uint64),
// i-7 (int64), d-0 (double); strings quoted with non-ASCII and controls as
// \xNN; objects in their stored member order.
inline std::string dump(const boost::json::value& v) {
    switch (v.kind()) {
        case boost::json::kind::null:
            return "null";
        case boost::json::kind::bool_:
            return v.get_bool() ? "true" : "false";
        case boost::json::kind::uint64:
            return "u" + std::to_string(v.get_uint64());
        case boost::json::kind::int64:
            return "i" + std::to_string(v.get_int64());
        case boost::json::kind::double_: {
            char buf[64];
            const auto r = std::to_chars(buf, buf + sizeof buf, v.get_double());
            return "d" + std::string(buf, r.ptr);
        }
        case boost::json::kind::string: {
            std::string out = "\"";
            for (const char c : v.get_string()) {
                const auto b = static_cast<unsigned char>(c);
                if (b < 0x20 || b >= 0x7f) {
                    char hex[8];
                    std::snprintf(hex, sizeof hex, "\\x%02x", b);
                    out += hex;
                } else {
                    out += c;
                }
            }
            return out + "\"";
        }
        case boost::json::kind::array: {
            std::string out = "[";
            bool first = true;
            for (const auto& e : v.get_array()) {
                if (!first) out += ",";
                first = false;
                out += dump(e);
            }
            return out + "]";
        }
        case boost::json::kind::object: {
            std::string out = "{";
            bool first = true;
            for (const auto& m : v.get_object()) {
                if (!first) out += ",";
                first = false;
                out += std::string(m.key()) + ":" + dump(m.value());
            }
            return out + "}";
        }
    }
    return "?";
}

// A failure message without its " at line L column C" suffix.
inline std::string without_position(const std::string& message) {
    static const std::regex suffix(" at line [0-9]+ column [0-9]+$");
    return std::regex_replace(message, suffix, "");
}

}  // namespace records_test

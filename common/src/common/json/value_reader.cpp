/*
 * Turns a generic JSON value into typed field values, or into failure messages built from
 * `describe`, which names the value as found. `invalid_type` gives the common message shape, and
 * `read_unsigned` keeps "invalid value" for integers out of range. `read_unit_variant` builds on
 * `read_variant` and adds the rule that the object form must carry null.
 */
#include "common/json/value_reader.hpp"

#include <charconv>

namespace common::json::strict {

std::string describe(const boost::json::value& value) {
    switch (value.kind()) {
        case boost::json::kind::null:
            return "null";
        case boost::json::kind::bool_:
            return value.get_bool() ? "boolean `true`" : "boolean `false`";
        case boost::json::kind::int64:
            return "integer `" + std::to_string(value.get_int64()) + "`";
        case boost::json::kind::uint64:
            return "integer `" + std::to_string(value.get_uint64()) + "`";
        // std::to_chars without a format gives the shortest text that reads back to the same
        // double, which fits easily in 64 bytes.
        case boost::json::kind::double_: {
            char buf[64];
            const auto r = std::to_chars(buf, buf + sizeof buf, value.get_double());
            return "floating point `" + std::string(buf, r.ptr) + "`";
        }
        case boost::json::kind::string:
            return "string \"" + std::string(value.get_string()) + "\"";
        case boost::json::kind::array:
            return "sequence";
        case boost::json::kind::object:
            return "map";
    }
    // Reached only when the kind matches none of the cases above.
    return "value";
}

Error invalid_type(const boost::json::value& value, std::string_view expected) {
    return Error("invalid type: " + describe(value) + ", expected " + std::string(expected));
}

Result<std::string> read_text(const boost::json::value& value) {
    if (const auto* s = value.if_string()) return std::string(*s);
    return invalid_type(value, "a string");
}

Result<std::optional<std::string>> read_optional_text(const boost::json::value& value) {
    if (value.is_null()) return std::optional<std::string>{};
    if (const auto* s = value.if_string()) return std::optional<std::string>(std::string(*s));
    return invalid_type(value, "a string or null");
}

// The uint64 kind is checked before the int64 kind, so a non-negative integer is accepted
// whichever kind holds it. A negative int64 has the right type but the wrong range, so it fails as
// an invalid value: -3 with max 255 gives "invalid value: integer `-3`, expected an integer from 0
// to 255". Doubles and all other kinds fail as invalid type.
Result<std::uint64_t> read_unsigned(const boost::json::value& value, std::uint64_t max) {
    std::uint64_t n = 0;
    if (const auto* u = value.if_uint64()) {
        n = *u;
    } else if (const auto* i = value.if_int64(); i != nullptr && *i >= 0) {
        n = static_cast<std::uint64_t>(*i);
    } else if (value.is_int64()) {
        return Error("invalid value: " + describe(value) + ", expected an integer from 0 to " +
                     std::to_string(max));
    } else {
        return invalid_type(value, "an unsigned integer");
    }
    // An integer above the cap fails as an invalid value: 300 with max 255 fails, and 255 passes.
    if (n > max) {
        return Error("invalid value: " + describe(value) + ", expected an integer from 0 to " +
                     std::to_string(max));
    }
    return n;
}

Result<VariantValue> read_variant(const boost::json::value& value, std::span<const std::string_view> names) {
    if (const auto* s = value.if_string()) {
        if (auto i = find_name(names, *s)) return VariantValue{*i, nullptr};
        return unknown_variant(*s, names);
    }
    if (const auto* o = value.if_object()) {
        // An object with zero keys or two keys fails here, before any name is looked up.
        if (o->size() != 1) return Error("invalid value: map, expected map with a single key");
        const auto& member = *o->begin();
        const auto i = find_name(names, member.key());
        if (!i) return unknown_variant(member.key(), names);
        // `data` points into `value`'s own object, so it is valid only while `value` lives.
        return VariantValue{*i, &member.value()};
    }
    return invalid_type(value, "string or map");
}

Error unit_variant_without_data() { return Error("invalid type: unit variant, expected newtype variant"); }

Result<std::size_t> read_unit_variant(const boost::json::value& value,
                                      std::span<const std::string_view> names) {
    auto variant = read_variant(value, names);
    // A read_variant failure (unknown name, wrong shape or wrong type) is passed on unchanged.
    if (!variant) return std::move(variant).error();
    // {"Name": null} is accepted like "Name". {"Name": 1} fails as "invalid type: integer `1`,
    // expected unit variant".
    if (variant->data != nullptr && !variant->data->is_null()) return invalid_type(*variant->data, "unit variant");
    return variant->index;
}

}  // namespace common::json::strict

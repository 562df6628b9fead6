// Readers of record fields from a generic JSON value (`boost::json::value`),
// and `read_record`, which applies the object form and the array form of a
// record (record_fields.hpp) to a value. They never modify the value they
// read, and fail with a message only: a value has no position.
#pragma once

#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.hpp"
#include "common/json/record_fields.hpp"
#include "common/result.hpp"

namespace common::json::strict {

// "string \"x\"", "integer `7`", "floating point `7.0`", "map", "sequence",
// "boolean `true`", "null": how failure messages name a value.
[[nodiscard]] std::string describe(const boost::json::value& value);
[[nodiscard]] Error invalid_type(const boost::json::value& value, std::string_view expected);

[[nodiscard]] Result<std::string> read_text(const boost::json::value& value);
[[nodiscard]] Result<std::optional<std::string>> read_optional_text(const boost::json::value& value);
// A non-negative integer (whichever integer kind holds it) not above `max`;
// every double, -0 included, fails.
[[nodiscard]] Result<std::uint64_t> read_unsigned(const boost::json::value& value, std::uint64_t max);

// An enum variant, as "Name" (no data) or {"Name": data}: the index of its
// name in `names` and its data, nullptr for the string form. A name not in
// `names` is an unknown variant.
struct VariantValue {
    std::size_t index = 0;
    const boost::json::value* data = nullptr;
};
[[nodiscard]] Result<VariantValue> read_variant(const boost::json::value& value,
                                                std::span<const std::string_view> names);

// What a variant that must carry data reads as when given as a bare name.
[[nodiscard]] Error unit_variant_without_data();

// A variant without data: "Name" or {"Name": null}. Gives the index.
[[nodiscard]] Result<std::size_t> read_unit_variant(const boost::json::value& value,
                                                    std::span<const std::string_view> names);

// Stores a field value that was read, or passes its read failure on; the
// usual body of a `read_field` case of read_record.
template <class T>
Result<void> assign(T& target, Result<T>&& read) {
    if (!read) return std::move(read).error();
    target = std::move(read).value();
    return {};
}

// Reads `value` as a record with `fields`: an object in object form or an
// array in array form; any other type fails with "expected <record_name>".
// `read_field(index, element)` reads one field and returns Result<void>.
template <class ReadField>
Result<void> read_record(const boost::json::value& value, std::string_view record_name,
                         std::span<const RecordField> fields, ReadField&& read_field) {
    if (const auto* obj = value.if_object()) {
        std::uint64_t seen = 0;
        for (const auto& member : *obj) {
            const auto index = find_field(fields, member.key());
            if (!index) continue;
            if (auto r = read_field(*index, member.value()); !r) return r;
            seen |= std::uint64_t{1} << *index;
        }
        if (const auto* missing = first_missing(fields, seen)) return missing_field(*missing);
        return {};
    }
    if (const auto* arr = value.if_array()) {
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (i == arr->size()) {
                return too_few_elements(i, record_name, fields.size());
            }
            if (auto r = read_field(i, (*arr)[i]); !r) return r;
        }
        if (arr->size() > fields.size()) {
            return Error("invalid length " + std::to_string(arr->size()) +
                         ", expected fewer elements in array");
        }
        return {};
    }
    return invalid_type(value, record_name);
}

}  // namespace common::json::strict

// The fields of a record and the names of an enum's variants, as both record
// readers see them: `read_record` from JSON text (text_reader.hpp) and from a
// generic JSON value (value_reader.hpp). A record is described once, as a table
// of RecordField in declaration order, and both readers apply the same two forms
// to it:
//   - object form: members in any order, keys compared byte for byte after
//     unescaping, unknown keys skipped, every required field present, absent
//     optional fields left alone; a key repeated in the text is an error (a
//     generic value holds each key once already);
//   - array form: exactly one element per field, in declaration order,
//     optional fields included.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "common/error.hpp"

namespace common::json::strict {

// One field of a record: its JSON key and whether it may be absent.
struct RecordField {
    std::string_view name;
    bool optional = false;
};

// Index of the field named `key`, or nullopt.
[[nodiscard]] inline std::optional<std::size_t> find_field(std::span<const RecordField> fields,
                                                           std::string_view key) noexcept {
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].name == key) return i;
    }
    return std::nullopt;
}

// The first required field whose bit is clear in `seen` (bit i for field i;
// records have far fewer than 64 fields), or nullptr.
[[nodiscard]] inline const RecordField* first_missing(std::span<const RecordField> fields,
                                                    std::uint64_t seen) noexcept {
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (!fields[i].optional && (seen & (std::uint64_t{1} << i)) == 0) return &fields[i];
    }
    return nullptr;
}

// "missing field `x`".
[[nodiscard]] Error missing_field(const RecordField& field);

// "invalid length N, expected R with M elements": the array form of record
// `record_name` ended after `count` of its `fields` elements.
[[nodiscard]] Error too_few_elements(std::size_t count, std::string_view record_name, std::size_t fields);

// Index of `name` in `names`, or nullopt.
[[nodiscard]] std::optional<std::size_t> find_name(std::span<const std::string_view> names,
                                                   std::string_view name) noexcept;
// "unknown variant `x`, expected one of `A`, `B`".
[[nodiscard]] Error unknown_variant(std::string_view name, std::span<const std::string_view> names);

}  // namespace common::json::strict

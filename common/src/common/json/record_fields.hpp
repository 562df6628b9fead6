// The fields of a record and the names of an enum's variants, shared by the
// record readers from JSON text (text_reader.hpp) and from a generic JSON
// value (value_reader.hpp). Both apply the same two forms of a record:
//   - object form: members in any order, keys compared byte for byte after
//     unescaping, unknown keys skipped, every required field present, absent
//     optional fields left alone; a key repeated in the text is an error (a
//     generic value holds each key once already);
//   - array form: exactly one element per field, in declaration order,
//     optional fields included.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "common/error.hpp"

namespace common::json::strict {

struct FieldSpec {
    std::string_view name;
    bool optional = false;
};

// Index of `name` in `names`, or nullopt.
[[nodiscard]] std::optional<std::size_t> find_name(std::span<const std::string_view> names,
                                                   std::string_view name) noexcept;
// "unknown variant `x`, expected one of `A`, `B`".
[[nodiscard]] Error unknown_variant(std::string_view name, std::span<const std::string_view> names);

}  // namespace common::json::strict

/*
 * Builds the error values the record readers report for missing fields, short array forms and
 * unknown variant names, and looks a variant name up by linear search.
 */
#include "common/json/record_fields.hpp"

#include <string>
#include <utility>

namespace common::json::strict {

Error missing_field(const RecordField& field) {
    return Error("missing field `" + std::string(field.name) + "`");
}

// For example, count 2, record "Point" and fields 3 give "invalid length 2, expected Point with 3
// elements".
Error too_few_elements(std::size_t count, std::string_view record_name, std::size_t fields) {
    return Error("invalid length " + std::to_string(count) + ", expected " + std::string(record_name) + " with " +
                 std::to_string(fields) + " elements");
}

std::optional<std::size_t> find_name(std::span<const std::string_view> names,
                                     std::string_view name) noexcept {
    // Linear scan in which the first equal name wins, so a repeated name never yields its later
    // index.
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == name) return i;
    }
    return std::nullopt;
}

Error unknown_variant(std::string_view name, std::span<const std::string_view> names) {
    std::string m = "unknown variant `" + std::string(name) + "`, expected one of ";
    // Names are listed in table order, each in backticks and separated by ", "; with an empty
    // table the message ends at "expected one of ".
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i != 0) m += ", ";
        m += '`';
        m += names[i];
        m += '`';
    }
    return Error(std::move(m));
}

}  // namespace common::json::strict

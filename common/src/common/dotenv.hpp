// The optional `.env` file: the first file named `.env` found in the working
// directory or one of its parents is loaded; each NAME=value line sets that
// environment variable unless it is already set. Blank lines and lines
// starting with "#" are skipped; an optional "export " prefix is allowed; a
// value in matching single or double quotes loses the quotes. Lines that are
// not of that form are skipped. Nothing is ever reported: a missing or
// unreadable file is simply not loaded.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common::dotenv {

// One NAME=value line of the file.
struct Entry {
    std::string name;
    std::string value;

    bool operator==(const Entry&) const = default;
};

// The entries of a file's text, one per NAME=value line, in the order of the
// lines; a name may come more than once. Lines end at a line feed; spaces and
// tabs before and after the name and the value are dropped, and so are
// carriage returns after them. A name is letters, digits, "_" and "." and
// does not start with a digit. Never fails: lines of no known form give no
// entry.
[[nodiscard]] std::vector<Entry> parse(std::string_view text);

// Loads the file with `parse`: the first entry of a name sets that variable
// unless the process environment has it already. Returns the path of the
// file that was loaded, if any.
std::optional<std::filesystem::path> load();

}  // namespace common::dotenv

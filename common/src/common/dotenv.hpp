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

namespace common::dotenv {

// Returns the path of the file that was loaded, if any.
std::optional<std::filesystem::path> load();

}  // namespace common::dotenv

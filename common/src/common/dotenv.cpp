/*
 * Reads `.env` text line by line into name-value entries and loads the nearest `.env` file into
 * the environment. `load` walks from the working directory up to the file-system root and passes
 * the first regular file named `.env` to `load_file`. `load_file` reads the file whole and hands
 * it to `parse`, which splits it at line feeds and keeps what `parse_line` accepts.
 */
#include "common/dotenv.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "common/ascii.hpp"

namespace common::dotenv {
namespace {

// Spaces and tabs around a part of a line, and at the end also the CR of a
// file written with CR LF line ends.
std::string_view trim(std::string_view s) {
    return ascii::trim_back(ascii::trim_front(s, " \t"), " \t\r");
}

bool valid_name(std::string_view name) {
    if (name.empty() || (name.front() >= '0' && name.front() <= '9')) return false;
    for (char c : name) {
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
              c == '.'))
            return false;
    }
    return true;
}

std::optional<Entry> parse_line(std::string_view line) {
    std::string_view l = trim(line);
    if (l.empty() || l.front() == '#') return std::nullopt;
    // Only "export" followed by a space is a prefix, so "export=1" keeps "export" as the name.
    if (l.substr(0, 7) == "export ") l = trim(l.substr(7));
    // The split is at the first '=', so "A=b=c" gives value "b=c".
    const auto eq = l.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string_view name = trim(l.substr(0, eq));
    std::string_view value = trim(l.substr(eq + 1));
    if (!valid_name(name)) return std::nullopt;
    // Quotes come off only when both ends hold the same quote character, so 'a" stays as it is.
    // The inside is not trimmed again, so a quoted " a " keeps its spaces.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        value = value.substr(1, value.size() - 2);
    return Entry{std::string(name), std::string(value)};
}

void load_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened reads as empty text and sets nothing.
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // Overwrite 0: a name the process environment already has, or an earlier
    // line of the file gave, keeps its value.
    for (const auto& entry : parse(text)) ::setenv(entry.name.c_str(), entry.value.c_str(), 0);
}

}  // namespace

std::vector<Entry> parse(std::string_view text) {
    std::vector<Entry> entries;
    while (!text.empty()) {
        const auto end = text.find('\n');
        if (auto entry = parse_line(text.substr(0, end))) entries.push_back(std::move(*entry));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return entries;
}

std::optional<std::filesystem::path> load() {
    std::error_code ec;
    std::filesystem::path dir = std::filesystem::current_path(ec);
    if (ec) return std::nullopt;
    for (;;) {
        const auto candidate = dir / ".env";
        if (std::filesystem::is_regular_file(candidate, ec)) {
            load_file(candidate);
            return candidate;
        }
        // At the root, the parent path equals the path itself, which ends the climb.
        if (!dir.has_parent_path() || dir.parent_path() == dir) return std::nullopt;
        dir = dir.parent_path();
    }
}

}  // namespace common::dotenv

// libFuzzer target of the .env reader: every input is the text of a file.
//
// Beyond "no crash, no leak, no undefined behaviour" it checks that
//   - every entry has a valid name (letters, digits, "_" and ".", not
//     starting with a digit), and neither name nor value holds a line feed;
//   - a value outside quotes has no blanks at either end;
//   - there are no more entries than lines, and reading the text line by
//     line gives the same entries as reading it whole;
//   - entries written back as NAME='value' lines read again as themselves.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/dotenv.hpp"
#include "require.hpp"

namespace {

using common::dotenv::Entry;
using common::dotenv::parse;

using fuzz_support::require;

bool valid_name(std::string_view name) {
    if (name.empty() || (name.front() >= '0' && name.front() <= '9')) return false;
    for (const char c : name) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                        c == '_' || c == '.';
        if (!ok) return false;
    }
    return true;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::vector<Entry> entries = parse(text);

    std::size_t lines = 0;
    std::vector<Entry> by_line;
    for (std::string_view rest = text; !rest.empty();) {
        const auto end = rest.find('\n');
        ++lines;
        for (auto& e : parse(rest.substr(0, end))) by_line.push_back(std::move(e));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    require(entries.size() <= lines, "at most one entry per line");
    require(by_line == entries, "line by line gives the same entries");

    std::string written;
    for (const auto& e : entries) {
        require(valid_name(e.name), "entry names are valid");
        require(e.value.find('\n') == std::string::npos, "values hold no line feed");
        require(text.find(e.name) != std::string_view::npos, "names come from the text");
        require(text.find(e.value) != std::string_view::npos, "values come from the text");
        const bool quoted = text.find("\"" + e.value + "\"") != std::string_view::npos ||
                            text.find("'" + e.value + "'") != std::string_view::npos;
        if (!quoted && !e.value.empty()) {
            require(!is_blank(e.value.front()) && !is_blank(e.value.back()), "unquoted values are trimmed");
        }
        written += e.name + "='" + e.value + "'\n";
    }
    require(parse(written) == entries, "entries written back read again as themselves");
    return 0;
}

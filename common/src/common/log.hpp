// The service's log output: one text line per event on standard output with
// a UTC time stamp, the level, the target (the emitting module's path) and
// the message. Colour unless NO_COLOR is set to a non-empty value.
//
// The level filter comes from the VIGILOR_LOG environment variable: a
// comma-separated list of directives, each a level name (off, error, warn,
// info, debug, trace) for every target, or `target=level` for the targets
// under that path prefix (the longest matching prefix wins). Invalid
// directives are skipped with a warning on standard error; without a valid
// directive only ERROR lines pass.
#pragma once

#include <string>
#include <string_view>

namespace common::log {

enum class Level { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

inline constexpr const char* kFilterVariable = "VIGILOR_LOG";

// Reads VIGILOR_LOG and NO_COLOR once and installs the output. Before it is
// called only ERROR lines pass, without colour.
void init_from_env();

// Installs a filter from a directive text (what init_from_env reads from the
// variable) and the colour choice; used by tests.
void init(std::string_view directives, bool colour);

[[nodiscard]] bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

inline void error(std::string_view target, std::string_view message) {
    write(Level::Error, target, message);
}
inline void warn(std::string_view target, std::string_view message) {
    write(Level::Warn, target, message);
}
inline void info(std::string_view target, std::string_view message) {
    write(Level::Info, target, message);
}
inline void debug(std::string_view target, std::string_view message) {
    write(Level::Debug, target, message);
}

}  // namespace common::log

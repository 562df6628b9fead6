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
//
// Tests may install a sink that takes the lines in place of standard output.
#pragma once

#include <functional>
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

// Takes each written line whole, final newline included, exactly as it would
// go to standard output. Lines are written from several threads; the sink is
// called with the output's lock held, so it gets one line at a time.
using Sink = std::function<void(std::string_view line)>;

// Installs `sink` in place of standard output and gives back the sink it
// replaces (empty: standard output). An empty sink restores standard output.
// No line is given to a sink after the call that replaced it has returned.
Sink set_sink(Sink sink);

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

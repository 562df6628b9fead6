/*
 * Filters and writes log lines. `init` parses comma-separated directives (a bare level, or
 * target=level) into a Filter, which it publishes through an atomic pointer. `enabled` and `write`
 * read that pointer without a lock, and fall back to an empty filter that passes only errors until
 * `init` runs. `write` formats a line with a UTC timestamp, the level, the target and optional
 * ANSI colours outside any lock. It then takes the write mutex to hand the line to the sink set by
 * `set_sink`, or to standard output. Installed filters are kept for the life of the process, so a
 * replaced filter stays valid for readers still holding it.
 */
#include "common/log.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "common/ascii.hpp"

namespace common::log {
namespace {

struct Directive {
    std::string target;  // empty: every target
    Level level;
};

struct Filter {
    std::vector<Directive> directives;  // empty: only ERROR
    bool colour = false;

    // A target directive matches when the target equals it or continues with "::" after it, and
    // the longest match wins; with equal lengths, the later directive wins. A bare level applies
    // only while no target directive has matched, and a later bare level replaces an earlier one.
    // Example with "warn,net=debug,net::tcp=trace": "net::tcp::conn" gets trace, "network" gets
    // warn because "wo" is not "::", and "disk" gets warn.
    [[nodiscard]] Level level_for(std::string_view target) const {
        Level level = Level::Error;
        std::size_t best = 0;
        bool matched = false;
        for (const auto& d : directives) {
            if (d.target.empty()) {
                if (!matched) level = d.level;
                continue;
            }
            const bool prefix =
                target.size() >= d.target.size() && target.substr(0, d.target.size()) == d.target &&
                (target.size() == d.target.size() || target.substr(d.target.size(), 2) == "::");
            if (prefix && (!matched || d.target.size() >= best)) {
                best = d.target.size();
                level = d.level;
                matched = true;
            }
        }
        return level;
    }

    // Whether a line of `level` from `target` is written.
    [[nodiscard]] bool passes(Level level, std::string_view target) const {
        // Off is never written, whatever the filter says; otherwise the line's level is compared
        // to the target's level by their enum values.
        return level != Level::Off && static_cast<int>(level) <= static_cast<int>(level_for(target));
    }
};

// Null until init. It is stored with release and loaded with acquire in current(), so a reader
// sees the filter fully built.
std::atomic<const Filter*> g_filter{nullptr};
std::mutex g_write_mutex;
// Guarded by g_write_mutex; empty: standard output. Never destroyed, like
// the filters below, so that lines written while the process exits find it.
auto* const g_sink = new Sink();

// Every filter ever installed: readers hold no lock, so a replaced filter
// must stay alive, and it stays reachable from here rather than leaked. The
// list is never destroyed, so lines written while the process exits still
// find their filter.
std::mutex g_installed_mutex;
// Owns every filter; only `init` appends, under g_installed_mutex.
auto* const g_installed = new std::vector<std::unique_ptr<const Filter>>();

std::optional<Level> parse_level(std::string_view text) {
    if (ascii::iequals(text, "off")) return Level::Off;
    if (ascii::iequals(text, "error")) return Level::Error;
    if (ascii::iequals(text, "warn")) return Level::Warn;
    if (ascii::iequals(text, "info")) return Level::Info;
    if (ascii::iequals(text, "debug")) return Level::Debug;
    if (ascii::iequals(text, "trace")) return Level::Trace;
    return std::nullopt;
}

// The parts of a directive may have spaces and tabs around them.
std::string_view trim(std::string_view s) {
    // Only spaces and tabs are removed.
    return ascii::trim(s, " \t");
}

bool valid_target(std::string_view t) {
    // An empty target is rejected, so "=debug" is ignored rather than read as a bare level.
    if (t.empty()) return false;
    for (char c : t) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '_' || c == ':' || c == '-';
        if (!ok) return false;
    }
    return true;
}

const char* level_name(Level l) {
    switch (l) {
        case Level::Error:
            return "ERROR";
        case Level::Warn:
            // Names are padded to five characters so that the columns after them line up.
            return " WARN";
        case Level::Info:
            return " INFO";
        case Level::Debug:
            return "DEBUG";
        case Level::Trace:
            return "TRACE";
        case Level::Off:
            break;
    }
    return "";
}

const char* level_colour(Level l) {
    switch (l) {
        case Level::Error:
            // The usual ANSI foreground colours: red, yellow, green, blue and magenta.
            return "\x1b[31m";
        case Level::Warn:
            return "\x1b[33m";
        case Level::Info:
            return "\x1b[32m";
        case Level::Debug:
            return "\x1b[34m";
        case Level::Trace:
            return "\x1b[35m";
        case Level::Off:
            break;
    }
    return "";
}

const Filter& current() {
    // Has no directives, so before init only Error lines pass.
    static const Filter fallback{};
    const Filter* f = g_filter.load(std::memory_order_acquire);
    return f ? *f : fallback;
}

}  // namespace

void init(std::string_view text, bool colour) {
    auto filter = std::make_unique<Filter>();
    filter->colour = colour;
    while (!text.empty()) {
        const auto comma = text.find(',');
        std::string_view item = trim(text.substr(0, comma));
        // With no comma left, the text becomes empty and the loop ends after this item.
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        // Empty items are skipped, so "info,,net=debug" and a trailing comma are accepted.
        if (item.empty()) continue;
        const auto eq = item.find('=');
        if (eq == std::string_view::npos) {
            if (auto level = parse_level(item)) {
                filter->directives.push_back({std::string(), *level});
                continue;
            }
        } else {
            std::string_view target = trim(item.substr(0, eq));
            if (auto level = parse_level(trim(item.substr(eq + 1))); level && valid_target(target)) {
                filter->directives.push_back({std::string(target), *level});
                continue;
            }
        }
        // An unknown level or a bad target only warns on standard error. For "info,net=loud", info
        // is kept and "net=loud" is reported.
        std::fprintf(stderr, "warning: ignoring invalid %s directive '%.*s'\n", kFilterVariable,
                     static_cast<int>(item.size()), item.data());
    }
    // Installed once per process (tests may install again).
    const Filter* const installed = filter.get();
    {
        std::lock_guard lock(g_installed_mutex);
        g_installed->push_back(std::move(filter));
    }
    // Published only after the list owns the filter, so a filter is never visible before it is
    // kept alive.
    g_filter.store(installed, std::memory_order_release);
}

void init_from_env() {
    const char* directives = std::getenv(kFilterVariable);
    const char* no_colour = std::getenv("NO_COLOR");
    // NO_COLOR disables colour only when it is set and non-empty. If the filter variable is unset,
    // the filter is empty and only errors pass.
    init(directives ? directives : "", !(no_colour && *no_colour));
}

bool enabled(Level level, std::string_view target) { return current().passes(level, target); }

void write(Level level, std::string_view target, std::string_view message) {
    const Filter& f = current();
    if (!f.passes(level, target)) return;

    const auto now = std::chrono::system_clock::now();
    const auto secs = std::chrono::time_point_cast<std::chrono::seconds>(now);
    // Whole seconds plus the remainder: a time 12.345678 s past the epoch gives secs at 12 s and
    // micros 345678.
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now - secs).count();
    const std::time_t t = std::chrono::system_clock::to_time_t(secs);
    std::tm tm{};
    // gmtime_r is the reentrant POSIX form, so it is safe while other threads format lines; the
    // stamp is UTC, hence the 'Z'.
    gmtime_r(&t, &tm);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<long long>(micros));

    std::string line;
    // 64 bytes cover the fixed parts: stamp, level, separators and the colour escapes, which
    // together take about 62 bytes.
    line.reserve(64 + target.size() + message.size());
    if (f.colour) line += "\x1b[2m";
    line += stamp;
    if (f.colour) line += "\x1b[0m";
    line += ' ';
    if (f.colour) line += level_colour(level);
    line += level_name(level);
    if (f.colour) line += "\x1b[0m";
    line += ' ';
    if (f.colour) line += "\x1b[2m";
    line += target;
    line += ':';
    if (f.colour) line += "\x1b[0m";
    line += ' ';
    line += message;
    line += '\n';

    // Only the output is locked, and formatting happens before the lock, so whole lines from
    // different threads never interleave.
    std::lock_guard lock(g_write_mutex);
    // A non-empty sink receives the whole line, escapes and newline included, and standard output
    // is not touched.
    if (*g_sink) {
        (*g_sink)(line);
        return;
    }
    std::fwrite(line.data(), 1, line.size(), stdout);
    // Each line is flushed at once, so output is not held back in the buffer.
    std::fflush(stdout);
}

// Returns the previous sink so that a caller can put it back; passing an empty Sink restores
// standard output.
Sink set_sink(Sink sink) {
    std::lock_guard lock(g_write_mutex);
    std::swap(*g_sink, sink);
    return sink;
}

}  // namespace common::log

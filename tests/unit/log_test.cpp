/*
 * Tests the process-wide log filter and writer. init() parses a comma-separated directive string
 * into levels per target, enabled() answers queries against that filter, and write() prints a
 * stamped, optionally coloured line to standard output. While a test_support::CaptureLog is alive,
 * it takes the lines instead of standard output. Because the filter and the colour setting are
 * shared global state, each test calls init() first and captures standard error so that directive
 * warnings stay out of the test output. The capture tests reset the filter to empty when they
 * finish. init_from_env() reads the filter variable and NO_COLOR only at the moment it is called.
 */
#include "common/log.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/capture_log.hpp"

namespace {

using common::log::Level;

// A target that no directive matches falls back to the bare level name, or to ERROR when none is
// given. That is why "vigilorx" still passes ERROR under "vigilor=debug".
TEST(LogFilter, Directives) {
    struct Probe {
        Level level;
        const char* target;
        bool enabled;
    };
    struct Case {
        const char* name;
        const char* directives;
        std::vector<Probe> probes;
    };
    // A directive is either a level name or target=level. It is dropped when the target is
    // missing, the level is unknown, there are two '=' signs or the target holds a blank. Matching
    // picks the longest target prefix that ends on a '::' boundary, whatever the order of the
    // directives.
    const Case cases[] = {
        {"empty: only ERROR",
         "",
         {{Level::Error, "vigilor", true}, {Level::Warn, "vigilor", false}, {Level::Info, "other", false}}},
        {"a level name applies to every target",
         "info",
         {{Level::Info, "vigilor", true},
          {Level::Info, "vigilor::background::heartbeat", true},
          {Level::Warn, "lapin", true},
          {Level::Debug, "vigilor", false}}},
        {"level names ignore case",
         "DeBuG",
         {{Level::Debug, "vigilor", true}, {Level::Trace, "vigilor", false}}},
        {"trace lets everything through", "trace", {{Level::Trace, "x", true}}},
        {"off silences even ERROR", "off", {{Level::Error, "vigilor", false}}},
        {"a target directive covers the target and its children",
         "vigilor=debug",
         {{Level::Debug, "vigilor", true},
          {Level::Debug, "vigilor::processor", true},
          {Level::Trace, "vigilor::processor", false}}},
        {"a target prefix matches only on '::' boundaries",
         "vigilor=debug",
         {{Level::Warn, "vigilorx", false},
          {Level::Error, "vigilorx", true},
          {Level::Warn, "vigilor_extra::x", false},
          {Level::Warn, "other", false}}},
        {"a prefix of several segments",
         "vigilor::background=info",
         {{Level::Info, "vigilor::background::heartbeat", true},
          {Level::Info, "vigilor::background", true},
          {Level::Info, "vigilor::backgroundx", false},
          {Level::Info, "vigilor", false}}},
        {"a target directive wins over the level for every target",
         "info,vigilor::background=off",
         {{Level::Error, "vigilor::background::heartbeat", false}, {Level::Info, "vigilor", true}}},
        {"the same, with the level name last",
         "vigilor::background=off,info",
         {{Level::Error, "vigilor::background::heartbeat", false}, {Level::Info, "vigilor", true}}},
        {"the longest matching prefix wins whatever the order",
         "vigilor::background=trace,vigilor=warn",
         {{Level::Trace, "vigilor::background::heartbeat", true},
          {Level::Info, "vigilor", false},
          {Level::Warn, "vigilor::processor", true}}},
        {"of two level names the later wins", "warn,info", {{Level::Info, "vigilor", true}}},
        {"only invalid directives: only ERROR",
         "bogus,=info,vigilor=loud,vigilor=info=debug,a b=info",
         {{Level::Error, "vigilor", true}, {Level::Warn, "vigilor", false}}},
        {"invalid directives are skipped, valid ones kept",
         "bogus,info,vigilor=loud",
         {{Level::Info, "vigilor", true}, {Level::Debug, "vigilor", false}}},
        {"blanks around directives and empty items are allowed",
         " warn , vigilor = debug ,,",
         {{Level::Warn, "lapin", true},
          {Level::Info, "lapin", false},
          {Level::Debug, "vigilor::processor", true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases with invalid directives print warnings here, and those warnings are thrown
        // away.
        testing::internal::CaptureStderr();
        common::log::init(c.directives, false);
        testing::internal::GetCapturedStderr();
        for (const auto& p : c.probes) {
            SCOPED_TRACE(std::string(p.target) + " level " + std::to_string(static_cast<int>(p.level)));
            EXPECT_EQ(common::log::enabled(p.level, p.target), p.enabled);
        }
    }
}

TEST(LogFilter, InvalidDirectivesAreReportedOnStandardError) {
    struct Case {
        const char* name;
        const char* directives;
        std::string warnings;
    };
    // Warnings go to standard error, one per line and in input order. Each quotes the invalid
    // directive with its surrounding blanks trimmed, and valid directives in the same string
    // produce no output.
    const Case cases[] = {
        {"valid directives say nothing", "info,vigilor=debug", ""},
        {"each invalid directive is named", "bogus,info, vigilor=loud ,=warn",
         "warning: ignoring invalid VIGILOR_LOG directive 'bogus'\n"
         "warning: ignoring invalid VIGILOR_LOG directive 'vigilor=loud'\n"
         "warning: ignoring invalid VIGILOR_LOG directive '=warn'\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStderr();
        common::log::init(c.directives, false);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warnings);
    }
}

// Sets or unsets one variable for the life of the object.
class ScopedEnv {
public:
    // Saves any current value before changing it, so the destructor can put it back; a variable
    // that was unset is unset again rather than set to empty. Only the name pointer is kept, so
    // the name must outlive the object.
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    // Copying is forbidden because two copies would each restore the variable when destroyed.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

// Returns exactly what write() sends to standard output for one call, which is empty when the
// filter drops the line.
std::string written_line(Level level, const char* target, const char* message) {
    testing::internal::CaptureStdout();
    common::log::write(level, target, message);
    return testing::internal::GetCapturedStdout();
}

// Matches ANSI SGR colour sequences (ESC, '[', digits and semicolons, then 'm') so they can be
// stripped before the text is compared.
const std::regex kAnsi("\x1b\\[[0-9;]*m");

TEST(LogOutput, EnvironmentChoosesFilterAndColour) {
    struct Case {
        const char* name;
        std::optional<std::string> filter;
        std::optional<std::string> no_color;
        bool info_written;
        bool colour;
    };
    // NO_COLOR turns colour off only when it is set to a non-empty value. A filter that is unset,
    // empty or made only of invalid directives leaves only ERROR, so INFO is dropped.
    const Case cases[] = {
        {"filter unset", std::nullopt, "1", false, false},
        {"filter empty", "", "1", false, false},
        {"filter with only invalid directives", "loud", "1", false, false},
        {"filter info", "info", "1", true, false},
        {"NO_COLOR unset: colour", "info", std::nullopt, true, true},
        {"NO_COLOR empty: colour", "info", "", true, true},
        {"NO_COLOR non-empty: no colour", "info", "0", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // Both variables get their old values back when this block ends, before any line is
            // written.
            ScopedEnv filter(common::log::kFilterVariable, c.filter);
            ScopedEnv no_color("NO_COLOR", c.no_color);
            testing::internal::CaptureStderr();
            common::log::init_from_env();
            testing::internal::GetCapturedStderr();
        }
        // Read once: later changes of the variables do not matter.
        const std::string info = written_line(Level::Info, "vigilor", "Establishing AMQP connection...");
        const std::string error = written_line(Level::Error, "vigilor", "Failed to create AMQP consumer: x");
        // 27 is the width of the stamp: YYYY-MM-DDTHH:MM:SS.ffffffZ is 4+1+2+1+2+1+2+1+2+1+2+1+6+1
        // characters. After it comes a space and the level right-aligned to five characters, so
        // ERROR has one leading blank and INFO two.
        EXPECT_EQ(std::regex_replace(error, kAnsi, "").substr(27),
                  " ERROR vigilor: Failed to create AMQP consumer: x\n");
        EXPECT_EQ(error.find('\x1b') != std::string::npos, c.colour) << error;
        if (c.info_written) {
            EXPECT_EQ(std::regex_replace(info, kAnsi, "").substr(27),
                      "  INFO vigilor: Establishing AMQP connection...\n");
        } else {
            EXPECT_EQ(info, "");
        }
    }
}

TEST(LogOutput, LineHoldsUtcStampLevelTargetAndMessage) {
    struct Case {
        const char* name;
        Level level;
        const char* target;
        const char* message;
        std::string after_stamp;
    };
    const Case cases[] = {
        {"error", Level::Error, "vigilor", "boom", " ERROR vigilor: boom\n"},
        {"warn", Level::Warn, "vigilor::background::discord_notification_publisher", "w",
         "  WARN vigilor::background::discord_notification_publisher: w\n"},
        {"info", Level::Info, "vigilor::processor", "hello: world",
         "  INFO vigilor::processor: hello: world\n"},
        {"debug", Level::Debug, "lapin::x", "", " DEBUG lapin::x: \n"},
    };
    testing::internal::CaptureStderr();
    // Filtering at debug lets all four cases through while trace stays out.
    common::log::init("debug", false);
    testing::internal::GetCapturedStderr();
    const std::regex stamp(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z)");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string line = written_line(c.level, c.target, c.message);
        // This is an ASSERT because substr(27) would throw on a line shorter than the stamp.
        ASSERT_GE(line.size(), 27u) << line;
        EXPECT_TRUE(std::regex_search(line.substr(0, 27), stamp)) << line;
        EXPECT_EQ(line.substr(27), c.after_stamp);
    }
    EXPECT_EQ(written_line(Level::Trace, "vigilor", "not written"), "");
}

TEST(LogOutput, ACaptureTakesTheLinesInPlaceOfStandardOutput) {
    testing::internal::CaptureStderr();
    // The true second argument is what turns colour on here, and the later check for ESC in the
    // captured text relies on it.
    common::log::init("info", true);
    testing::internal::GetCapturedStderr();
    std::string captured;
    std::string standard_output;
    {
        // While this object lives, write() sends lines to it instead of standard output. Filtering
        // still applies, so the debug line is not captured.
        test_support::CaptureLog log;
        testing::internal::CaptureStdout();
        common::log::write(Level::Warn, "vigilor::processor", "to the capture");
        common::log::write(Level::Debug, "vigilor", "filtered out");
        standard_output = testing::internal::GetCapturedStdout();
        captured = log.text();
    }
    EXPECT_EQ(standard_output, "");
    // The same text as on standard output: stamp, colours and newline.
    const std::string reference = written_line(Level::Warn, "vigilor::processor", "to the capture");
    const std::regex stamp(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z)");
    // The two writes carry different timestamps, so both are replaced by the same marker before
    // comparing.
    EXPECT_EQ(std::regex_replace(captured, stamp, "<stamp>"),
              std::regex_replace(reference, stamp, "<stamp>"));
    EXPECT_NE(captured.find('\x1b'), std::string::npos) << captured;
    EXPECT_EQ(std::regex_replace(captured, kAnsi, "").substr(27),
              "  WARN vigilor::processor: to the capture\n");
    // Once the capture has ended, lines go to standard output again.
    EXPECT_NE(written_line(Level::Info, "vigilor", "back on standard output"), "");
    // Resets the shared filter and colour so later tests start from ERROR only and no colour.
    common::log::init("", false);
}

TEST(LogOutput, ACaptureGetsWholeLinesFromSeveralThreads) {
    testing::internal::CaptureStderr();
    common::log::init("info", false);
    testing::internal::GetCapturedStderr();
    // 4 threads × 500 lines gives 2000 lines. Each must match the whole-line pattern, which would
    // fail if text from two writers were interleaved.
    constexpr int kThreads = 4;
    constexpr int kLines = 500;
    std::vector<std::string> lines;
    {
        test_support::CaptureLog log;
        std::vector<std::thread> writers;
        for (int t = 0; t < kThreads; ++t) {
            writers.emplace_back([t] {
                for (int i = 0; i < kLines; ++i) {
                    common::log::write(Level::Info, "vigilor",
                                       "thread " + std::to_string(t) + " line " + std::to_string(i));
                }
            });
        }
        for (auto& w : writers) w.join();
        // Lines are read after every writer has joined, while the capture still exists.
        lines = log.lines();
    }
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
    // next[t] holds the line number expected next from thread t.
    std::vector<int> next(kThreads, 0);
    const std::regex whole(
        R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z  INFO vigilor: thread (\d) line (\d+)$)");
    for (const auto& line : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, whole)) << line;
        const int t = std::stoi(m[1]);
        // Each thread's lines arrive in the order it wrote them.
        EXPECT_EQ(std::stoi(m[2]), next[static_cast<std::size_t>(t)]++) << line;
    }
    // Puts the shared filter back to empty, as the previous test does.
    common::log::init("", false);
}

}  // namespace

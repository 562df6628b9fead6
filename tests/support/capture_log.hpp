// Collects the log lines written while it lives, in place of standard
// output, and gives standard output (or the sink it replaced) back when it
// ends. The lines are the text the log output would have written.
#pragma once

#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/log.hpp"

namespace test_support {

class CaptureLog {
public:
    CaptureLog()
        : previous_(common::log::set_sink([this](std::string_view line) {
              std::lock_guard lock(mutex_);
              text_ += line;
          })) {}

    ~CaptureLog() { common::log::set_sink(std::move(previous_)); }

    CaptureLog(const CaptureLog&) = delete;
    CaptureLog& operator=(const CaptureLog&) = delete;

    // Everything written so far, each line with its newline.
    [[nodiscard]] std::string text() const {
        std::lock_guard lock(mutex_);
        return text_;
    }

    // The lines written so far, without their newlines.
    [[nodiscard]] std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::istringstream in(text());
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

    // The lines written so far without their time stamps, as
    // "LEVEL target: message" (written without colours).
    [[nodiscard]] std::vector<std::string> unstamped_lines() const {
        std::vector<std::string> out;
        for (const auto& line : lines()) out.push_back(without_stamp(line));
        return out;
    }

    // The messages of the lines that `target` wrote so far, in order.
    [[nodiscard]] std::vector<std::string> lines_of(std::string_view target) const {
        std::vector<std::string> out;
        for (const auto& line : lines()) {
            const std::string rest = without_stamp(line);
            const auto level_end = rest.find(' ');
            if (level_end == std::string::npos) continue;
            const std::string_view written = std::string_view(rest).substr(level_end + 1);
            if (written.starts_with(target) && written.substr(target.size()).starts_with(": ")) {
                out.emplace_back(written.substr(target.size() + 2));
            }
        }
        return out;
    }

private:
    // "<stamp> <level padded on the left> target: message" without the stamp
    // and the padding.
    static std::string without_stamp(const std::string& line) {
        const auto stamp_end = line.find(' ');
        if (stamp_end == std::string::npos) return line;
        const auto level = line.find_first_not_of(' ', stamp_end);
        return level == std::string::npos ? std::string() : line.substr(level);
    }

    mutable std::mutex mutex_;
    std::string text_;
    common::log::Sink previous_;
};

}  // namespace test_support

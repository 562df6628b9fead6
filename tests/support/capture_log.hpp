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

private:
    mutable std::mutex mutex_;
    std::string text_;
    common::log::Sink previous_;
};

}  // namespace test_support

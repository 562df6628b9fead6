// The service's error value: its own message plus a chain of causes.
//
// A log line shows `message()` only. `detailed()` is the message followed,
// when there are causes, by a blank line, "Caused by:" and one indented line
// per cause (numbered from 0 when there are two or more).
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace common {

class Error {
public:
    Error() = default;
    explicit Error(std::string message) : message_(std::move(message)) {}
    Error(std::string message, std::vector<std::string> causes)
        : message_(std::move(message)), causes_(std::move(causes)) {}

    // Wraps `cause`: the new error's chain is the cause's message followed by
    // the cause's own chain.
    static Error wrap(std::string message, const Error& cause);

    [[nodiscard]] const std::string& message() const noexcept { return message_; }
    [[nodiscard]] const std::vector<std::string>& causes() const noexcept { return causes_; }
    [[nodiscard]] std::string detailed() const;

private:
    std::string message_;
    std::vector<std::string> causes_;
};

}  // namespace common

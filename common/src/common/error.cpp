/*
 * Wraps errors into one flat, outermost-first list of causes and renders an error with that list
 * as text for detailed logs.
 */
#include "common/error.hpp"

#include <cstdio>

namespace common {

// Wrapping an error with message "b" and causes ["c"] under "a" gives causes ["b", "c"]: the
// cause's message comes first, then its own chain.
Error Error::wrap(std::string message, const Error& cause) {
    std::vector<std::string> chain;
    chain.reserve(cause.causes_.size() + 1);
    chain.push_back(cause.message_);
    chain.insert(chain.end(), cause.causes_.begin(), cause.causes_.end());
    return Error(std::move(message), std::move(chain));
}

std::string Error::detailed() const {
    std::string out = message_;
    if (causes_.empty()) return out;
    out += "\n\nCaused by:";
    if (causes_.size() == 1) {
        out += "\n    ";
        out += causes_.front();
        return out;
    }
    // With several causes the number, right-aligned in five columns, takes
    // the place of the indentation.
    for (std::size_t i = 0; i < causes_.size(); ++i) {
        char number[32];
        // For i = 3 this writes "    3: ", which is seven characters.
        std::snprintf(number, sizeof number, "%5zu: ", i);
        out += "\n";
        out += number;
        out += causes_[i];
    }
    return out;
}

}  // namespace common

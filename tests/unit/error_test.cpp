/*
 * Checks how common::Error renders itself: detailed() gives the message and, when there are
 * causes, a "Caused by:" block after a blank line, while message() gives the top message alone.
 */
#include "common/error.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Error, DetailedFormListsCauses) {
    struct Case {
        const char* name;
        common::Error error;
        std::string detailed;
    };
    // A single cause is indented with no number; two or more are numbered from 0, and wrap puts
    // the wrapped error's own message ahead of that error's causes.
    const Case cases[] = {
        {"no cause", common::Error("top"), "top"},
        {"one cause is indented, not numbered", common::Error("top", {"inner"}),
         "top\n\nCaused by:\n    inner"},
        {"several causes are numbered from 0, right-aligned in five columns",
         common::Error("top", {"a", "b", "c"}), "top\n\nCaused by:\n    0: a\n    1: b\n    2: c"},
        {"wrap puts the wrapped message first",
         common::Error::wrap("outer", common::Error("middle", {"root"})),
         "outer\n\nCaused by:\n    0: middle\n    1: root"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.error.detailed(), c.detailed);
    }
}

TEST(Error, MessageIsOwnMessageOnly) {
    const auto e = common::Error::wrap("outer", common::Error("inner"));
    EXPECT_EQ(e.message(), "outer");
}

}  // namespace

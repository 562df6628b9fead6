/*
 * Expects next_reconnect_delay(current, cap) to double the current delay and never return more
 * than the cap, both taken from a table of cases and along the sequence that starts at 5000 with a
 * cap of 60000. The table also covers zero delays, a zero cap and doublings that pass the 64-bit
 * maximum.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "vigilor/consume_loop.hpp"

namespace {

// kMax is odd, so doubling kMax / 2 gives kMax - 1 without wrapping, while doubling kMax / 2 + 1
// would wrap; that case expects the result to stay at kMax.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(NextReconnectDelay, DoublesUpToTheCap) {
    struct Case {
        const char* name;
        std::uint64_t current;
        std::uint64_t cap;
        std::uint64_t next;
    };
    const std::vector<Case> cases = {
        {"doubles below the cap", 5000, 60000, 10000},
        {"doubling reaches the cap exactly", 30000, 60000, 60000},
        {"doubling passes the cap", 40000, 60000, 60000},
        {"stays at the cap", 60000, 60000, 60000},
        {"a first delay above the cap falls to the cap", 10000, 1000, 1000},
        {"zero stays zero", 0, 60000, 0},
        {"zero cap", 5000, 0, 0},
        {"largest doubling without overflow", kMax / 2, kMax, kMax - 1},
        {"overflowing doubling saturates", kMax / 2 + 1, kMax, kMax},
        {"overflowing doubling is still capped", kMax, 60000, 60000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(vigilor::next_reconnect_delay(c.current, c.cap), c.next);
    }
}

// 5000 doubles to 10000, 20000 and 40000. The next doubling, 80000, passes the cap, so the delay
// becomes 60000 and stays there.
TEST(NextReconnectDelay, FollowsTheDefaultSequence) {
    std::vector<std::uint64_t> waits;
    std::uint64_t delay = 5000;
    for (int i = 0; i < 7; ++i) {
        waits.push_back(delay);
        delay = vigilor::next_reconnect_delay(delay, 60000);
    }
    EXPECT_EQ(waits, (std::vector<std::uint64_t>{5000, 10000, 20000, 40000, 60000, 60000, 60000}));
}

}  // namespace

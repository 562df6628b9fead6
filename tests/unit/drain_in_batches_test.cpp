#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <string>
#include <vector>

#include "common/mpsc.hpp"
#include "support/run_awaitable.hpp"
#include "vigilor/background/run_concurrently.hpp"

namespace {

boost::asio::awaitable<int> doubled(int value) {
    co_return value * 2;
}

struct Drained {
    std::vector<std::size_t> batch_sizes;  // in the order the batches were taken
    std::vector<int> handled;              // the results, in the order they were handled
};

// Queues 0 .. items-1, closes the queue and drains it with `limit`. A batch
// is recognised by how many results had been handled when its sends began:
// all sends of one batch begin before any of its results is handled.
Drained drain(int items, std::size_t limit) {
    boost::asio::io_context io(4);
    auto [sender, receiver] = common::mpsc::channel<int>(io.get_executor());
    {
        const auto last_sender = std::move(sender);
        for (int i = 0; i < items; ++i) EXPECT_FALSE(last_sender.send(i).has_value());
    }
    Drained drained;
    std::vector<std::size_t> handled_at_send;
    test_support::run_on(io, vigilor::background::drain_in_batches(
                                 receiver, limit,
                                 [&](int item) {
                                     handled_at_send.push_back(drained.handled.size());
                                     return doubled(item);
                                 },
                                 [&](int result) { drained.handled.push_back(result); }));
    for (std::size_t i = 0; i < handled_at_send.size();) {
        std::size_t j = i;
        while (j < handled_at_send.size() && handled_at_send[j] == handled_at_send[i]) ++j;
        drained.batch_sizes.push_back(j - i);
        i = j;
    }
    return drained;
}

TEST(DrainInBatches, TakesBatchesUpToTheLimitAndHandlesResultsInQueueOrder) {
    struct Case {
        std::string name;
        int items;
        std::size_t limit;
        std::vector<std::size_t> batch_sizes;
    };
    const std::vector<Case> cases = {
        {"a closed, empty queue ends at once", 0, 100, {}},
        {"one item", 1, 100, {1}},
        {"exactly one full batch", 100, 100, {100}},
        {"a last, partial batch", 250, 100, {100, 100, 50}},
        {"a limit of one sends one at a time", 3, 1, {1, 1, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Drained drained = drain(c.items, c.limit);
        EXPECT_EQ(drained.batch_sizes, c.batch_sizes);
        std::vector<int> expected;
        for (int i = 0; i < c.items; ++i) expected.push_back(i * 2);
        EXPECT_EQ(drained.handled, expected);
    }
}

}  // namespace

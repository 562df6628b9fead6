/*
 * Tests common::mpsc, a queue with many producers and one consumer. channel() returns a copyable
 * Sender and a Receiver bound to an executor. send() returns an empty optional on success and an
 * error once the receiver is gone. recv_many(limit) is awaited in a coroutine and yields up to
 * limit queued values, oldest first, or an empty batch once every sender is gone and the queue is
 * drained.
 */
#include "common/mpsc.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;

// Runs one recv_many on io to completion. restart() is needed because run() does nothing on an
// io_context that has already returned until it is restarted. done confirms the coroutine finished
// rather than being left suspended.
template <class T>
std::vector<T> run_recv(asio::io_context& io, common::mpsc::Receiver<T>& rx, std::size_t limit) {
    std::vector<T> out;
    bool done = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            out = co_await rx.recv_many(limit);
            done = true;
        },
        asio::detached);
    io.restart();
    io.run();
    EXPECT_TRUE(done);
    return out;
}

TEST(Mpsc, BatchesTakeWhatIsQueuedUpToTheLimitOldestFirst) {
    asio::io_context io;
    auto [tx, rx] = common::mpsc::channel<int>(io.get_executor());
    // 250 values taken with a limit of 100 split into batches of 100, 100 and 50.
    for (int i = 0; i < 250; ++i) ASSERT_FALSE(tx.send(i).has_value());
    const auto a = run_recv(io, rx, 100);
    const auto b = run_recv(io, rx, 100);
    const auto c = run_recv(io, rx, 100);
    ASSERT_EQ(a.size(), 100u);
    ASSERT_EQ(b.size(), 100u);
    ASSERT_EQ(c.size(), 50u);
    EXPECT_EQ(a.front(), 0);
    EXPECT_EQ(b.front(), 100);
    EXPECT_EQ(c.back(), 249);
}

TEST(Mpsc, ValuesQueuedBeforeTheLastSenderGoesAreStillReceivedThenTheQueueEnds) {
    asio::io_context io;
    auto pair = common::mpsc::channel<std::string>(io.get_executor());
    auto rx = std::move(pair.second);
    {
        auto tx = std::move(pair.first);
        ASSERT_FALSE(tx.send("a").has_value());
        // The copy counts as a further sender, so the queue ends only after both copy and tx are
        // destroyed at the closing brace.
        auto copy = tx;
        ASSERT_FALSE(copy.send("b").has_value());
    }
    EXPECT_EQ(run_recv(io, rx, 100), (std::vector<std::string>{"a", "b"}));
    // The empty batch is the end signal, given once the queued values have been taken.
    EXPECT_TRUE(run_recv(io, rx, 100).empty());
}

TEST(Mpsc, SendFailsWithChannelClosedOnceTheReceiverIsGone) {
    asio::io_context io;
    auto pair = common::mpsc::channel<int>(io.get_executor());
    auto tx = pair.first;
    { auto rx = std::move(pair.second); }
    const auto err = tx.send(1);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->message(), "channel closed");
}

TEST(Mpsc, AReceiverMovedOverAnotherClosesTheQueueItReplaces) {
    asio::io_context io;
    auto [replaced_tx, rx] = common::mpsc::channel<int>(io.get_executor());
    auto [moved_tx, moved_rx] = common::mpsc::channel<int>(io.get_executor());
    ASSERT_FALSE(replaced_tx.send(1).has_value());
    ASSERT_FALSE(moved_tx.send(2).has_value());
    // Move-assigning drops rx's old queue, so its pending 1 is never received.
    rx = std::move(moved_rx);

    struct Case {
        const char* name;
        const common::mpsc::Sender<int>& sender;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {"the replaced queue has no receiver any more", replaced_tx, "channel closed"},
        {"the moved queue keeps its receiver", moved_tx, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto err = c.sender.send(3);
        EXPECT_EQ(err ? std::optional<std::string>(err->message()) : std::nullopt, c.error);
    }
    EXPECT_EQ(run_recv(io, rx, 100), (std::vector<int>{2, 3}));
}

TEST(Mpsc, ReceiverWakesForValuesSentFromOtherThreads) {
    asio::thread_pool pool(4);
    auto [tx, rx] = common::mpsc::channel<int>(pool.get_executor());
    std::promise<int> total;
    asio::co_spawn(
        pool,
        [&rx = rx, &total]() -> asio::awaitable<void> {
            int sum = 0, n = 0;
            while (n < 4000) {
                auto batch = co_await rx.recv_many(100);
                EXPECT_LE(batch.size(), 100u);
                for (int v : batch) sum += v;
                n += static_cast<int>(batch.size());
            }
            total.set_value(sum);
        },
        asio::detached);
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p) {
        // Each producer captures its own Sender copy.
        producers.emplace_back([tx = tx] {
            for (int i = 0; i < 1000; ++i) {
                EXPECT_FALSE(tx.send(1).has_value());
                if (i % 97 == 0) std::this_thread::yield();
            }
        });
    }
    for (auto& t : producers) t.join();
    auto fut = total.get_future();
    // A bounded wait turns a missed wake-up into a test failure instead of a hang.
    ASSERT_EQ(fut.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(fut.get(), 4000);
    pool.join();
}

}  // namespace

// Runs one coroutine to completion on a fresh io_context served by
// `threads` threads and returns its result. Code that runs on the service's
// workers, each an io_context of one thread, is tested with 1.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace test_support {

template <class T>
T run_awaitable(boost::asio::awaitable<T> task, int threads = 4) {
    boost::asio::io_context io(threads);
    std::optional<T> result;
    auto done = boost::asio::co_spawn(
        io,
        [&result, task = std::move(task)]() mutable -> boost::asio::awaitable<void> {
            result.emplace(co_await std::move(task));
        },
        boost::asio::use_future);
    std::vector<std::thread> workers;
    for (int i = 0; i < threads; ++i) workers.emplace_back([&io] { io.run(); });
    for (auto& w : workers) w.join();
    done.get();
    return std::move(*result);
}

inline void run_awaitable(boost::asio::awaitable<void> task, int threads = 4) {
    boost::asio::io_context io(threads);
    auto done = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    std::vector<std::thread> workers;
    for (int i = 0; i < threads; ++i) workers.emplace_back([&io] { io.run(); });
    for (auto& w : workers) w.join();
    done.get();
}

// Runs `task` on `io` (which may already hold other work, such as queues
// bound to its executor) with several threads until `io` runs out of work.
inline void run_on(boost::asio::io_context& io, boost::asio::awaitable<void> task, int threads = 4) {
    auto done = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    std::vector<std::thread> workers;
    for (int i = 0; i < threads; ++i) workers.emplace_back([&io] { io.run(); });
    for (auto& w : workers) w.join();
    done.get();
}

}  // namespace test_support

// Runs one coroutine to completion on a fresh io_context served by
// `threads` threads and returns its result. Code that runs on the service's
// workers, each an io_context of one thread, is tested with 1.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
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

// Starts `per_context` coroutines `task()` together on each of `contexts`
// io_contexts, each run by a thread of its own as the service's workers
// are, and returns their results once every io_context has run out of work.
template <class Task>
auto run_on_workers(int contexts, int per_context, Task task) {
    using T = typename std::invoke_result_t<Task&>::value_type;
    std::vector<std::unique_ptr<boost::asio::io_context>> ios;
    std::vector<std::future<T>> done;
    for (int c = 0; c < contexts; ++c) {
        ios.push_back(std::make_unique<boost::asio::io_context>(1));
        for (int i = 0; i < per_context; ++i)
            done.push_back(boost::asio::co_spawn(*ios.back(), task(), boost::asio::use_future));
    }
    std::vector<std::thread> threads;
    for (auto& io : ios) threads.emplace_back([&io] { io->run(); });
    for (auto& thread : threads) thread.join();
    std::vector<T> results;
    for (auto& d : done) results.push_back(d.get());
    return results;
}

}  // namespace test_support

// Runs a list of operations concurrently inside one task and gives their
// results in list order once the last of them has finished; and, built on
// that, the publishers' loop that drains a queue in concurrent batches.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/mpsc.hpp"

namespace vigilor::background {

namespace detail {

template <class T>
struct ConcurrentRun {
    ConcurrentRun(const boost::asio::any_io_executor& executor, std::size_t n)
        : results(n), left(n), done(executor, 1) {}

    std::vector<std::optional<T>> results;  // slot i is written only by operation i
    std::atomic<std::size_t> left;
    std::mutex failure_mutex;
    std::exception_ptr failure;
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> done;

    void finished(const std::exception_ptr& e) {
        if (e) {
            std::lock_guard lock(failure_mutex);
            if (!failure) failure = e;
        }
        if (left.fetch_sub(1, std::memory_order_acq_rel) == 1) done.try_send(boost::system::error_code{});
    }
};

template <class T>
boost::asio::awaitable<void> run_one(std::shared_ptr<ConcurrentRun<T>> run, std::size_t index,
                                     boost::asio::awaitable<T> operation) {
    run->results[index].emplace(co_await std::move(operation));
}

}  // namespace detail

// Starts every operation at once on the calling coroutine's executor and
// waits for all of them. An exception of an operation is rethrown once all
// have finished.
template <class T>
boost::asio::awaitable<std::vector<T>> run_concurrently(std::vector<boost::asio::awaitable<T>> operations) {
    std::vector<T> results;
    if (operations.empty()) co_return results;

    const auto executor = co_await boost::asio::this_coro::executor;
    auto run = std::make_shared<detail::ConcurrentRun<T>>(executor, operations.size());
    for (std::size_t i = 0; i < operations.size(); ++i) {
        boost::asio::co_spawn(executor, detail::run_one<T>(run, i, std::move(operations[i])),
                              [run](std::exception_ptr e) { run->finished(e); });
    }
    boost::system::error_code ignored;  // the channel is never closed or cancelled
    auto token = boost::asio::redirect_error(boost::asio::use_awaitable, ignored);
    co_await run->done.async_receive(token);

    if (run->failure) std::rethrow_exception(run->failure);
    results.reserve(run->results.size());
    for (auto& slot : run->results) results.push_back(std::move(*slot));
    co_return results;
}

// Takes up to `batch_limit` queued items at a time, starts `send(item)` for
// every item of the batch at once (run_concurrently), waits for the last of
// them and then calls `handle(result)` for each result in batch order, before
// taking the next batch; so at most `batch_limit` sends are ever in flight.
// Returns once the queue is closed and empty. `send` takes an item by value
// and gives an awaitable; `handle` takes a const reference to its result.
// An exception of a send or of `handle` ends the loop and is rethrown.
template <class T, class Send, class Handle>
boost::asio::awaitable<void> drain_in_batches(common::mpsc::Receiver<T>& receiver, std::size_t batch_limit,
                                              Send send, Handle handle) {
    using Operation = std::invoke_result_t<Send&, T&&>;
    for (;;) {
        std::vector<T> batch = co_await receiver.recv_many(batch_limit);
        if (batch.empty()) co_return;  // closed and drained

        std::vector<Operation> operations;
        operations.reserve(batch.size());
        for (auto& item : batch) operations.push_back(send(std::move(item)));

        const auto results = co_await run_concurrently(std::move(operations));
        for (const auto& result : results) handle(result);
    }
}

}  // namespace vigilor::background

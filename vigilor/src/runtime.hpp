// The service's run time: one io_context per worker thread, one worker
// thread per available CPU, each running its io_context for the life of the
// process.
//
// A task spawned on a worker stays on that worker's thread, together with
// everything it opens there (its ClickHouse connections, its timers), so its
// steps never cross threads. The thread that starts the per-delivery tasks
// spreads them over the workers in turn with `next_worker`.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace vigilor {

class Runtime {
public:
    // Starts `workers` threads (at least one). Throws when a thread cannot
    // be started, after stopping the ones already started.
    explicit Runtime(std::size_t workers);
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    ~Runtime();

    [[nodiscard]] std::size_t workers() const noexcept { return contexts_.size(); }

    // The executor of worker `index` (modulo the number of workers).
    [[nodiscard]] boost::asio::any_io_executor worker(std::size_t index) const;

    // The executor of the next worker in turn. For one thread only.
    [[nodiscard]] boost::asio::any_io_executor next_worker();

private:
    using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

    std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
    std::vector<WorkGuard> guards_;
    std::vector<std::thread> threads_;
    std::size_t next_ = 0;
};

}  // namespace vigilor

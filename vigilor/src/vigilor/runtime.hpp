// The service's run time: one io_context per worker thread, one worker
// thread per available CPU, each running its io_context for the life of the
// process.
//
// A task spawned on a worker stays on that worker's thread, together with
// everything it opens there (its ClickHouse connections, its timers), so its
// steps never cross threads. The thread that starts the per-delivery tasks
// hands them out with `spawn`.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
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

    // Starts `task` detached on the first worker, in order, that has not
    // fallen behind (a few tasks spawned on it and not yet started), or on
    // worker 0 when all have. Under a light load one worker does the work and
    // each of its wake-ups serves more than one task, which matters because
    // waking a thread costs more than a task's own work; under a heavy load
    // the tasks spill over to the following workers. May be called from any
    // thread.
    void spawn(boost::asio::awaitable<void> task);

private:
    using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

    std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
    std::vector<WorkGuard> guards_;
    std::vector<std::thread> threads_;
    // Per worker: the tasks spawned on it that have not started yet.
    std::unique_ptr<std::atomic<int>[]> waiting_;
};

}  // namespace vigilor

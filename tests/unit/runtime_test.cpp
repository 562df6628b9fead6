/*
 * Tests how vigilor::Runtime places spawned coroutines on its workers: a light load stays on
 * worker 0, and a stalled worker 0 pushes later spawns to worker 1. Starts records, under a mutex,
 * the thread each task began on by spawn index. thread_of posts a probe to a worker and waits for
 * its thread id, so recorded ids can be matched to workers.
 */
#include "vigilor/runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using vigilor::Runtime;
using namespace std::chrono_literals;

// The thread that each spawned task started on, in spawn order.
class Starts {
public:
    boost::asio::awaitable<void> record(std::size_t index, std::promise<void>* started) {
        {
            const std::lock_guard lock(mutex_);
            // Tasks may start out of spawn order, so the slot is created on demand.
            if (threads_.size() <= index) threads_.resize(index + 1);
            threads_[index] = std::this_thread::get_id();
        }
        // Signalled after the id is stored, so a waiter always finds it recorded.
        if (started) started->set_value();
        co_return;
    }

    std::vector<std::thread::id> threads() {
        const std::lock_guard lock(mutex_);
        return threads_;
    }

private:
    std::mutex mutex_;
    std::vector<std::thread::id> threads_;
};

std::thread::id thread_of(Runtime& runtime, std::size_t worker) {
    std::promise<std::thread::id> id;
    // Blocks until that worker runs the probe, so it is called only once no worker is held up.
    boost::asio::post(runtime.worker(worker), [&id] { id.set_value(std::this_thread::get_id()); });
    return id.get_future().get();
}

TEST(Runtime, ALightLoadStaysOnTheFirstWorker) {
    Runtime runtime(4);
    Starts starts;
    for (std::size_t i = 0; i < 20; ++i) {
        std::promise<void> started;
        runtime.spawn(starts.record(i, &started));
        // Waiting before the next spawn means each task is spawned with none still pending.
        started.get_future().wait();
    }
    const auto first = thread_of(runtime, 0);
    for (const auto& id : starts.threads()) EXPECT_EQ(id, first);
}

TEST(Runtime, TasksSpillOverOnceAWorkerFallsBehind) {
    Runtime runtime(3);
    // Worker 0 is held up, so the tasks spawned on it do not start.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Occupies worker 0's thread until release is set.
    boost::asio::post(runtime.worker(0), [released] { released.wait(); });
    Starts starts;
    std::vector<std::promise<void>> started(10);
    // Four wait on worker 0; the fifth goes to worker 1, which keeps up, and
    // so do the rest.
    for (std::size_t i = 0; i < started.size(); ++i) {
        runtime.spawn(starts.record(i, &started[i]));
        // The first four are not waited on, since they cannot start while worker 0 is blocked.
        if (i >= 4) started[i].get_future().wait();
    }
    release.set_value();
    // Tasks 0 to 3 run only after the release, still on worker 0.
    for (std::size_t i = 0; i < 4; ++i) started[i].get_future().wait();

    const auto threads = starts.threads();
    const auto worker0 = thread_of(runtime, 0);
    const auto worker1 = thread_of(runtime, 1);
    for (std::size_t i = 0; i < threads.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(threads[i], i < 4 ? worker0 : worker1);
    }
}

}  // namespace

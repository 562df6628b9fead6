#include "vigilor/runtime.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <utility>

namespace vigilor {
namespace {

// A worker with this many tasks spawned on it and not yet started has
// fallen behind: the next task goes to the following worker.
constexpr int kBehind = 4;

}  // namespace

Runtime::Runtime(std::size_t workers) {
    workers = std::max<std::size_t>(workers, 1);
    waiting_ = std::make_unique<std::atomic<int>[]>(workers);
    contexts_.reserve(workers);
    guards_.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) {
        // One thread per io_context: Asio then needs no locking between
        // threads inside the context beyond the hand-over of posted work.
        contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
        guards_.emplace_back(contexts_.back()->get_executor());
    }
    threads_.reserve(workers);
    try {
        for (auto& context : contexts_) threads_.emplace_back([io = context.get()] { io->run(); });
    } catch (...) {
        // Joinable threads must not be destroyed: stop and join the ones
        // already started so that the failure can be reported.
        for (auto& context : contexts_) context->stop();
        for (auto& thread : threads_) thread.join();
        throw;
    }
}

Runtime::~Runtime() {
    for (auto& context : contexts_) context->stop();
    for (auto& thread : threads_) thread.join();
}

boost::asio::any_io_executor Runtime::worker(std::size_t index) const {
    return contexts_[index % contexts_.size()]->get_executor();
}

void Runtime::spawn(boost::asio::awaitable<void> task) {
    std::size_t index = 0;
    for (std::size_t i = 0; i < contexts_.size(); ++i) {
        if (waiting_[i].load(std::memory_order_relaxed) < kBehind) {
            index = i;
            break;
        }
    }
    std::atomic<int>& waiting = waiting_[index];
    waiting.fetch_add(1, std::memory_order_relaxed);
    boost::asio::co_spawn(
        *contexts_[index],
        [&waiting, task = std::move(task)]() mutable -> boost::asio::awaitable<void> {
            waiting.fetch_sub(1, std::memory_order_relaxed);
            co_await std::move(task);
        },
        boost::asio::detached);
}

}  // namespace vigilor

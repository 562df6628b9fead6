#include "runtime.hpp"

#include <algorithm>

namespace vigilor {

Runtime::Runtime(std::size_t workers) {
    workers = std::max<std::size_t>(workers, 1);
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

boost::asio::any_io_executor Runtime::next_worker() {
    const std::size_t index = next_;
    next_ = (next_ + 1) % contexts_.size();
    return contexts_[index]->get_executor();
}

}  // namespace vigilor

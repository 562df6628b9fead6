// Unbounded multi-producer single-consumer queue between tasks.
//
// `Sender::send` never waits; it fails with "channel closed" only once the
// receiver is gone (the value is then dropped). `Receiver::recv_many` waits
// until at least one value is queued and takes, oldest first, up to `limit`
// of the values queued at that moment; it yields an empty batch once every
// sender is gone and nothing is left. Values still queued when the last
// sender goes are received first.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <algorithm>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace common::mpsc {

namespace detail {

template <class T>
struct Shared {
    explicit Shared(const boost::asio::any_io_executor& ex) : wake(ex, 1) {}

    std::mutex mutex;
    std::deque<T> items;
    std::size_t senders = 0;
    bool receiver_alive = true;
    // Holds at most one pending wake-up; a full buffer already means "look again".
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;

    void notify() { wake.try_send(boost::system::error_code{}); }
};

}  // namespace detail

template <class T>
class Sender {
public:
    explicit Sender(std::shared_ptr<detail::Shared<T>> s) : s_(std::move(s)) {
        std::lock_guard lock(s_->mutex);
        ++s_->senders;
    }
    Sender(const Sender& other) : Sender(other.s_) {}
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(Sender other) noexcept {
        std::swap(s_, other.s_);
        return *this;
    }
    ~Sender() { release(); }

    // Queues `value`; fails with "channel closed" when the receiver is gone.
    [[nodiscard]] std::optional<Error> send(T value) const {
        {
            std::lock_guard lock(s_->mutex);
            if (!s_->receiver_alive) return Error("channel closed");
            s_->items.push_back(std::move(value));
        }
        s_->notify();
        return std::nullopt;
    }

private:
    void release() noexcept {
        if (!s_) return;
        bool last = false;
        {
            std::lock_guard lock(s_->mutex);
            last = --s_->senders == 0;
        }
        if (last) s_->notify();
        s_.reset();
    }

    std::shared_ptr<detail::Shared<T>> s_;
};

template <class T>
class Receiver {
public:
    explicit Receiver(std::shared_ptr<detail::Shared<T>> s) : s_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    // The queue this receiver was reading from loses its receiver, so it is
    // closed like on destruction.
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            close();
            s_ = std::move(other.s_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    // Waits for at least one value; returns up to `limit` values, or an empty
    // batch when the queue is closed (no sender left) and empty.
    boost::asio::awaitable<std::vector<T>> recv_many(std::size_t limit) {
        for (;;) {
            {
                std::lock_guard lock(s_->mutex);
                if (!s_->items.empty()) co_return take_locked(limit);
                if (s_->senders == 0) co_return std::vector<T>{};
            }
            boost::system::error_code ec;
            co_await s_->wake.async_receive(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        }
    }

    // Takes what is queued now without waiting (empty when nothing is).
    std::vector<T> try_recv_many(std::size_t limit) {
        std::lock_guard lock(s_->mutex);
        return take_locked(limit);
    }

private:
    // Up to `limit` values from the front of the queue; the caller holds
    // its lock.
    std::vector<T> take_locked(std::size_t limit) {
        std::vector<T> batch;
        batch.reserve(std::min(limit, s_->items.size()));
        while (!s_->items.empty() && batch.size() < limit) {
            batch.push_back(std::move(s_->items.front()));
            s_->items.pop_front();
        }
        return batch;
    }

    // From now on sends fail and what is still queued is dropped.
    void close() noexcept {
        if (!s_) return;
        std::lock_guard lock(s_->mutex);
        s_->receiver_alive = false;
        s_->items.clear();
    }

    std::shared_ptr<detail::Shared<T>> s_;
};

// Creates a queue whose receiver waits on `ex`.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(const boost::asio::any_io_executor& ex) {
    auto s = std::make_shared<detail::Shared<T>>(ex);
    return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace common::mpsc

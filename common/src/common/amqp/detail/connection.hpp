// The broker connections underneath common/amqp.hpp, private to it: one
// connection with its lock and channel bookkeeping, the pool that hands
// connections out, and the channel that acknowledgements go to, with the
// hand-over of an acknowledgement that finds the connection's lock taken.
#pragma once

#include <amqp.h>

#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace common::amqp::detail {

inline constexpr const char* kChannelClosed = "the delivery's channel is closed";

// A view of `text` for rabbitmq-c, which only reads it.
[[nodiscard]] amqp_bytes_t bytes_of(std::string_view text);
[[nodiscard]] std::string text_of(amqp_bytes_t bytes);

class Connection;
class AckChannel;

using AckCompletion = boost::asio::any_completion_handler<void(Result<void>)>;

// An acknowledgement that found its connection's lock taken: sent by whoever
// releases the lock next; its result goes to `completion` on `work`.
struct HandedOverAck {
    std::shared_ptr<AckChannel> channel;
    std::uint64_t tag = 0;
    AckCompletion completion;
    boost::asio::any_io_executor work;  // keeps the acknowledger's executor busy
};

// The lock of one broker connection. Releasing it also sends the
// acknowledgements handed over while it was held, so that an acknowledger
// never waits for the lock (which the reading thread holds while rabbitmq-c
// reads a whole message) and its acknowledgement still goes out as soon as
// the lock is free.
class ConnectionMutex {
public:
    explicit ConnectionMutex(Connection& connection) : connection_(connection) {}
    void lock() { mutex_.lock(); }
    bool try_lock() { return mutex_.try_lock(); }
    void unlock();

private:
    Connection& connection_;
    std::mutex mutex_;
};

// One broker connection. Every use of `state` and of the fields below
// happens under `mutex`. `connected` turns false for good once the
// connection failed or the broker closed it.
//
// Its owners, the pool and the channels, all live on the thread that opened
// it and share the handle that `open` returns. When the last of them lets
// go, that owner's thread closes the connection (connection.close, reply
// code 200, when it is still up) and frees rabbitmq-c's state, under the
// lock. The acknowledgement channels only hold the object itself, weakly
// (`weak_from_this`; `shared_from_this` too gives such a reference, which
// does not keep the connection open): a worker holds it for the moment of
// one basic.ack and may be the last to let go of it, but then finds it
// closed and has nothing left to do but free the memory.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    explicit Connection(amqp_connection_state_t s) : state(s) {}
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Acknowledgements still handed over fail.
    ~Connection();

    // The owners' handle of a new connection.
    static Result<std::shared_ptr<Connection>> open(const std::string& url);

    Result<std::uint16_t> open_channel();
    void close_channel(std::uint16_t number);

    // Converts a failed reply into an error and keeps the bookkeeping true:
    // a broker's channel.close or connection.close is answered with its
    // close-ok, and a library failure marks the connection as gone (after
    // one, rabbitmq-c's connection state cannot be trusted).
    Error failure(std::string what, const amqp_rpc_reply_t& reply, std::uint16_t channel);

    void acknowledge_channel_close(std::uint16_t channel);
    void acknowledge_connection_close();

    // Whether the connection can be reused. With no channel open nobody
    // reads it, so what the broker sent meanwhile (heartbeats, or a
    // connection.close) is read here first.
    bool still_connected();

    // Queues `ack` and sends it at once when the lock is free; otherwise the
    // lock's holder sends it when it releases the lock.
    void hand_over(HandedOverAck ack);
    // Sends the acknowledgements handed over so far; the caller holds the
    // lock.
    void send_handed_over();

    ConnectionMutex mutex{*this};
    std::mutex handed_over_mutex;
    std::vector<HandedOverAck> handed_over;
    std::atomic<bool> has_handed_over{false};

    amqp_connection_state_t state;
    bool connected = false;
    std::set<std::uint16_t> open_channels;
    std::uint16_t channel_max = 65535;
    std::uint16_t next_channel = 1;
};

// The pool: at most `max_size` connections, idle ones reused oldest first,
// waiting without limit when all are taken.
class Pool {
public:
    Pool(std::string url, std::size_t max_size) : url_(std::move(url)), max_size_(max_size) {}

    Result<std::shared_ptr<Connection>> take() {
        std::unique_lock lock(mutex_);
        for (;;) {
            while (!idle_.empty()) {
                std::shared_ptr<Connection> candidate = std::move(idle_.front());
                idle_.pop_front();
                lock.unlock();
                bool usable = false;
                {
                    const std::lock_guard connection_lock(candidate->mutex);
                    usable = candidate->still_connected();
                }
                if (usable) return candidate;
                candidate.reset();
                lock.lock();
                --size_;
            }
            if (size_ < max_size_) {
                ++size_;
                lock.unlock();
                auto opened = Connection::open(url_);
                if (!opened) {
                    lock.lock();
                    --size_;
                    changed_.notify_one();
                }
                return opened;
            }
            changed_.wait(lock);
        }
    }

    void give_back(std::shared_ptr<Connection> connection) {
        {
            const std::lock_guard lock(mutex_);
            idle_.push_back(std::move(connection));
        }
        changed_.notify_one();
    }

private:
    const std::string url_;
    const std::size_t max_size_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::shared_ptr<Connection>> idle_;  // front: idle longest
    std::size_t size_ = 0;                          // idle plus taken
};

// Where the acknowledgers of one delivery stream send their basic.ack: the
// stream's channel on its connection. It does not keep the connection
// alive; once the connection has gone, or the stream has ended or been
// released, every acknowledgement fails.
class AckChannel {
public:
    AckChannel(const std::shared_ptr<Connection>& connection, std::uint16_t number)
        : connection_(connection->weak_from_this()), number_(number) {}

    // basic.ack of `tag`, multiple = false, sent by the calling thread when
    // the connection's lock is free; nothing when it is taken.
    std::optional<Result<void>> try_send(std::uint64_t tag) {
        const std::shared_ptr<Connection> connection = connection_.lock();
        if (!connection) return Result<void>(Error(kChannelClosed));
        std::unique_lock lock(connection->mutex, std::try_to_lock);
        if (!lock) return std::nullopt;
        return send_locked(*connection, tag);
    }

    // basic.ack of `tag` sent by the calling thread, which may wait for the
    // connection's lock: for the reading thread itself.
    Result<void> send(std::uint64_t tag) {
        const std::shared_ptr<Connection> connection = connection_.lock();
        if (!connection) return Error(kChannelClosed);
        const std::lock_guard lock(connection->mutex);
        return send_locked(*connection, tag);
    }

    // Hands `tag` over to the connection, to be sent by whoever holds its
    // lock when that one releases it; `completion` gets the result on
    // `executor`.
    static void hand_over(const std::shared_ptr<AckChannel>& self, std::uint64_t tag,
                          AckCompletion completion, const boost::asio::any_io_executor& executor) {
        HandedOverAck ack{self, tag, std::move(completion),
                          boost::asio::prefer(executor, boost::asio::execution::outstanding_work.tracked)};
        if (const std::shared_ptr<Connection> connection = self->connection_.lock()) {
            connection->hand_over(std::move(ack));
        } else {
            complete(std::move(ack), Error(kChannelClosed));
        }
    }

    // basic.ack of `tag` on this channel; the caller holds `connection`'s
    // lock.
    Result<void> send_locked(Connection& connection, std::uint64_t tag) {
        if (closed_.load(std::memory_order_acquire) || !connection.connected ||
            connection.open_channels.count(number_) == 0) {
            return Error(kChannelClosed);
        }
        if (const int status = amqp_basic_ack(connection.state, number_, tag, 0); status != AMQP_STATUS_OK) {
            connection.connected = false;
            return Error("failed to send basic.ack", {amqp_error_string2(status)});
        }
        return {};
    }

    // Hands `result` to the acknowledger that waits for it.
    static void complete(HandedOverAck ack, Result<void> result) {
        auto work = std::move(ack.work);
        boost::asio::post(work,
                          [completion = std::move(ack.completion), result = std::move(result)]() mutable {
                              std::move(completion)(std::move(result));
                          });
    }

    // From now on every acknowledgement fails, those handed over and not yet
    // sent included. Called by the stream when it ends and before it closes
    // its channel.
    void close() noexcept { closed_.store(true, std::memory_order_release); }

private:
    const std::weak_ptr<Connection> connection_;
    const std::uint16_t number_;
    std::atomic<bool> closed_{false};
};

// What the copies of one delivery's acknowledger share.
struct AckState {
    AckState(std::shared_ptr<AckChannel> c, std::uint64_t t) : channel(std::move(c)), tag(t) {}
    const std::shared_ptr<AckChannel> channel;
    const std::uint64_t tag;
    std::atomic<bool> used{false};
};

}  // namespace common::amqp::detail

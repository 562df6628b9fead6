// The broker layer against the local RabbitMQ (127.0.0.1:5672, guest/guest):
// set-up failures, exchange kinds, prefetch, acknowledgement rules, the end
// of a stream when the broker closes the connection, and the pool's reuse.
// Each test uses exchange and queue names of its own and deletes them.
#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/amqp.hpp"
#include "common/amqp/detail/connection.hpp"
#include "common/clients/amqp_consumer.hpp"

namespace {

using common::Result;
using common::amqp::Acknowledger;
using common::amqp::AmqpConnection;
using common::amqp::Delivery;
using common::amqp::DeliveryStream;
using common::amqp::ExchangeKind;
using common::amqp::FieldTable;
using common::clients::amqp_consumer::AmqpConsumer;

constexpr const char* kUrl = "amqp://guest:guest@127.0.0.1:5672/%2f";

std::string unique_name(const std::string& prefix) {
    static std::mt19937_64 random{std::random_device{}()};
    std::ostringstream out;
    out << prefix << "_" << std::hex << random();
    return out.str();
}

std::string run(const std::string& command) {
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return output;
    char buffer[4096];
    while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    ::pclose(pipe);
    return output;
}

std::vector<std::vector<std::string>> rabbitmqctl_rows(const std::string& arguments) {
    std::vector<std::vector<std::string>> rows;
    std::istringstream lines(run("rabbitmqctl -q " + arguments + " 2>/dev/null"));
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> fields;
        std::istringstream cells(line);
        for (std::string cell; std::getline(cells, cell, '\t');) fields.push_back(cell);
        rows.push_back(std::move(fields));
    }
    return rows;
}

// (ready, unacknowledged) of a queue; nothing when the queue does not exist.
std::optional<std::pair<int, int>> queue_counts(const std::string& queue) {
    for (const auto& row : rabbitmqctl_rows("list_queues name messages_ready messages_unacknowledged")) {
        if (row.size() == 3 && row[0] == queue) return std::pair{std::stoi(row[1]), std::stoi(row[2])};
    }
    return std::nullopt;
}

std::optional<std::string> exchange_type(const std::string& exchange) {
    for (const auto& row : rabbitmqctl_rows("list_exchanges name type")) {
        if (row.size() == 2 && row[0] == exchange) return row[1];
    }
    return std::nullopt;
}

struct OwnConnection {
    std::string name;  // as the broker names it: "127.0.0.1:PORT -> 127.0.0.1:5672"
    long unread = 0;   // bytes received and not yet read
};

// This process's connections to the broker.
std::vector<OwnConnection> own_connections() {
    std::vector<OwnConnection> connections;
    const std::string owner = "pid=" + std::to_string(::getpid()) + ",";
    std::istringstream lines(run("ss -tnpH state established '( dport = :5672 )'"));
    for (std::string line; std::getline(lines, line);) {
        if (line.find(owner) == std::string::npos) continue;
        std::istringstream fields(line);
        long unread = 0;
        long unsent = 0;
        std::string local, peer;
        fields >> unread >> unsent >> local >> peer;
        connections.push_back({local + " -> " + peer, unread});
    }
    return connections;
}

std::vector<std::string> own_connection_names() {
    std::vector<std::string> names;
    for (const auto& connection : own_connections()) names.push_back(connection.name);
    return names;
}

void close_connection_by_broker(const std::string& name) {
    for (const auto& row : rabbitmqctl_rows("list_connections pid name")) {
        if (row.size() == 2 && row[1] == name) {
            run("rabbitmqctl -q close_connection '" + row[0] + "' 'closed by test'");
        }
    }
}

bool wait_until(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// Plain rabbitmq-c on channel 1, for what the tests do around the code
// under test. Every step is expected to succeed.
class Admin {
public:
    Admin() : state_(amqp_new_connection()) {
        amqp_socket_t* socket = amqp_tcp_socket_new(state_);
        EXPECT_EQ(amqp_socket_open(socket, "127.0.0.1", 5672), AMQP_STATUS_OK);
        EXPECT_EQ(
            amqp_login(state_, "/", 0, AMQP_DEFAULT_FRAME_SIZE, 0, AMQP_SASL_METHOD_PLAIN, "guest", "guest")
                .reply_type,
            AMQP_RESPONSE_NORMAL);
        EXPECT_NE(amqp_channel_open(state_, 1), nullptr);
    }
    Admin(const Admin&) = delete;
    Admin& operator=(const Admin&) = delete;
    ~Admin() {
        (void)amqp_channel_close(state_, 1, AMQP_REPLY_SUCCESS);
        (void)amqp_connection_close(state_, AMQP_REPLY_SUCCESS);
        amqp_destroy_connection(state_);
    }

    void declare_exchange(const std::string& name, const char* type) {
        EXPECT_NE(amqp_exchange_declare(state_, 1, amqp_cstring_bytes(name.c_str()), amqp_cstring_bytes(type),
                                        0, 1, 0, 0, amqp_empty_table),
                  nullptr);
    }
    void declare_queue(const std::string& name, bool durable) {
        EXPECT_NE(amqp_queue_declare(state_, 1, amqp_cstring_bytes(name.c_str()), 0, durable ? 1 : 0, 0, 0,
                                     amqp_empty_table),
                  nullptr);
    }
    void publish_to_queue(const std::string& queue, const std::string& body) {
        amqp_bytes_t bytes{body.size(), const_cast<char*>(body.data())};
        EXPECT_EQ(amqp_basic_publish(state_, 1, amqp_empty_bytes, amqp_cstring_bytes(queue.c_str()), 0, 0,
                                     nullptr, bytes),
                  AMQP_STATUS_OK);
    }
    void delete_queue(const std::string& name) {
        EXPECT_NE(amqp_queue_delete(state_, 1, amqp_cstring_bytes(name.c_str()), 0, 0), nullptr);
    }
    void delete_exchange(const std::string& name) {
        EXPECT_NE(amqp_exchange_delete(state_, 1, amqp_cstring_bytes(name.c_str()), 0), nullptr);
    }

private:
    amqp_connection_state_t state_;
};

// Deletes the test's exchange and queue however the test ends.
struct Names {
    std::string exchange = unique_name("amqp_test_ex");
    std::string queue = unique_name("amqp_test_q");
    Names() = default;
    Names(const Names&) = delete;
    Names& operator=(const Names&) = delete;
    ~Names() {
        Admin admin;
        admin.delete_queue(queue);
        admin.delete_exchange(exchange);
    }
};

// A worker thread running an io_context, standing in for the service's
// worker pool.
class Worker {
public:
    Worker() : guard_(io_.get_executor()), thread_([this] { io_.run(); }) {}
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;
    ~Worker() {
        guard_.reset();
        thread_.join();
    }

    // Acknowledges from a coroutine on the worker; the future holds the result.
    std::future<Result<void>> ack(Acknowledger acknowledger) {
        auto promise = std::make_shared<std::promise<Result<void>>>();
        auto result = promise->get_future();
        boost::asio::co_spawn(io_, ack_into(std::move(acknowledger), promise), boost::asio::detached);
        return result;
    }

private:
    static boost::asio::awaitable<void> ack_into(Acknowledger acknowledger,
                                                 std::shared_ptr<std::promise<Result<void>>> promise) {
        Result<void> result = co_await acknowledger.ack();
        promise->set_value(std::move(result));
    }

    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    std::thread thread_;
};

std::string outcome(const Result<void>& result) {
    return result ? "ok" : result.error().detailed();
}

// A consumer on a fresh queue holding `count` published messages, with the
// given prefetch.
struct Consuming {
    Names names;
    std::optional<AmqpConsumer> consumer;
    std::optional<DeliveryStream> stream;

    Consuming(int count, std::uint16_t prefetch) {
        auto created =
            AmqpConsumer::create(ExchangeKind::fanout(), kUrl, names.exchange, names.queue, "", {});
        if (!created) {
            ADD_FAILURE() << created.error().message();
            return;
        }
        consumer.emplace(std::move(created).value());
        {
            Admin admin;
            for (int i = 0; i < count; ++i)
                admin.publish_to_queue(names.queue, "message " + std::to_string(i));
        }
        auto opened = consumer->consume(prefetch);
        if (!opened) {
            ADD_FAILURE() << opened.error().message();
            return;
        }
        stream.emplace(std::move(opened).value());
    }

    // Throws (failing the test) when the stream yields no delivery.
    Delivery next_delivery() {
        auto item = stream->next();
        if (!item) throw std::runtime_error("the stream ended");
        if (!item->ok()) throw std::runtime_error(item->error().detailed());
        return std::move(*item).value();
    }
};

TEST(AmqpConsumerCreate, ReportsTheFailingStep) {
    struct Case {
        const char* name;
        std::string url;
        ExchangeKind kind;
        FieldTable arguments;
        std::string routing_key;
        std::function<void(Admin&, const Names&)> prepare;
        // Built from the test's names.
        std::function<std::string(const Names&)> message;
        bool queue_declared;
    };
    const auto nothing = [](Admin&, const Names&) {};
    const std::vector<Case> cases = {
        {"broker unreachable",
         "amqp://guest:guest@127.0.0.1:1/%2f",
         ExchangeKind::fanout(),
         {},
         "",
         nothing,
         [](const Names&) {
             return std::string(
                 "[AmqpConsumerClient] Failed to declare exchange: failed to connect to the broker at "
                 "127.0.0.1:1\n"
                 "\n"
                 "Caused by:\n"
                 "    a socket error occurred");
         },
         false},
        {"not an AMQP URL",
         "http://127.0.0.1:5672/",
         ExchangeKind::fanout(),
         {},
         "",
         nothing,
         [](const Names&) {
             return std::string(
                 "[AmqpConsumerClient] Failed to declare exchange: the broker URL is not a valid amqp or "
                 "amqps URL");
         },
         false},
        {"login refused",
         "amqp://guest:wrong@127.0.0.1:5672/%2f",
         ExchangeKind::fanout(),
         {},
         "",
         nothing,
         [](const Names&) {
             return std::string(
                 "[AmqpConsumerClient] Failed to declare exchange: failed to log in to the broker at "
                 "127.0.0.1:5672\n"
                 "\n"
                 "Caused by:\n"
                 "    the broker closed the connection: 403 ACCESS_REFUSED - Login was refused using "
                 "authentication "
                 "mechanism PLAIN. For details see the broker logfile.");
         },
         false},
        {"exchange exists with another type",
         kUrl,
         ExchangeKind::fanout(),
         {},
         "",
         [](Admin& admin, const Names& n) { admin.declare_exchange(n.exchange, "direct"); },
         [](const Names& n) {
             return "[AmqpConsumerClient] Failed to declare exchange: exchange.declare of exchange '" +
                    n.exchange +
                    "' failed\n\nCaused by:\n    the broker closed the channel: 406 PRECONDITION_FAILED - "
                    "inequivalent arg 'type' for exchange '" +
                    n.exchange + "' in vhost '/': received 'fanout' but current is 'direct'";
         },
         false},
        {"queue exists with other properties",
         kUrl,
         ExchangeKind::fanout(),
         {},
         "",
         [](Admin& admin, const Names& n) { admin.declare_queue(n.queue, /*durable=*/false); },
         [](const Names& n) {
             return "[AmqpConsumerClient] Failed to create consumer queue: queue.declare of queue '" +
                    n.queue +
                    "' failed\n\nCaused by:\n    the broker closed the channel: 406 PRECONDITION_FAILED - "
                    "inequivalent arg 'durable' for queue '" +
                    n.queue + "' in vhost '/': received 'true' but current is 'false'";
         },
         true},
        {"binding refused",
         kUrl,
         ExchangeKind::headers(),
         {{"x-match", std::string("neither")}},
         "route.key",
         nothing,
         [](const Names& n) {
             return "[AmqpConsumerClient] Failed to bind queue: " + n.queue + " to routing key: route.key";
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Names names;
        {
            Admin admin;
            c.prepare(admin, names);
        }
        auto created =
            AmqpConsumer::create(c.kind, c.url, names.exchange, names.queue, c.routing_key, c.arguments);
        ASSERT_FALSE(created);
        EXPECT_EQ(created.error().message(), c.message(names));
        EXPECT_EQ(queue_counts(names.queue).has_value(), c.queue_declared);
        EXPECT_EQ(own_connection_names(), std::vector<std::string>{}) << "the attempt left a connection open";
    }
}

TEST(AmqpConnectionCreateExchange, SendsTheKindAsTheExchangeType) {
    struct Case {
        const char* name;
        ExchangeKind kind;
        std::string outcome;  // "ok" or the error's detailed form, "@" standing for the exchange name
        std::optional<std::string> type;  // as the broker lists it afterwards
    };
    const std::vector<Case> cases = {
        {"direct", ExchangeKind::direct(), "ok", "direct"},
        {"fanout", ExchangeKind::fanout(), "ok", "fanout"},
        {"headers", ExchangeKind::headers(), "ok", "headers"},
        {"topic", ExchangeKind::topic(), "ok", "topic"},
        {"custom type the broker lacks", ExchangeKind::custom("x-vigilor-missing"),
         "exchange.declare of exchange '@' failed\n\nCaused by:\n    the broker closed the connection: 503 "
         "COMMAND_INVALID - unknown exchange type 'x-vigilor-missing'",
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Names names;
        auto connection = AmqpConnection::create(kUrl, names.exchange, names.queue);
        ASSERT_TRUE(connection);
        std::string expected = c.outcome;
        if (const auto at = expected.find('@'); at != std::string::npos)
            expected.replace(at, 1, names.exchange);
        EXPECT_EQ(outcome(connection->create_exchange(c.kind, {})), expected);
        EXPECT_EQ(exchange_type(names.exchange), c.type);
    }
}

TEST(AmqpConsumerConsume, HoldsBackDeliveriesBeyondThePrefetchCount) {
    Consuming consuming(60, 50);
    ASSERT_TRUE(consuming.stream);
    std::vector<Delivery> held;
    for (int i = 0; i < 50; ++i) held.push_back(consuming.next_delivery());
    EXPECT_EQ(held.front().body, "message 0");
    EXPECT_EQ(held.back().body, "message 49");
    // With 50 held the broker keeps the other 10 back (a broken prefetch
    // would have sent all 60 and never reach this state).
    ASSERT_TRUE(wait_until([&] {
        return queue_counts(consuming.names.queue) == std::pair{10, 50};
    })) << "queue counts "
        << queue_counts(consuming.names.queue)->first << " ready, "
        << queue_counts(consuming.names.queue)->second << " unacknowledged";

    // The ack goes out from the worker while nobody reads the stream.
    Worker worker;
    EXPECT_EQ(outcome(worker.ack(held[7].acknowledger).get()), "ok");
    ASSERT_TRUE(wait_until([&] { return queue_counts(consuming.names.queue) == std::pair{9, 50}; }));
    const Delivery fifty_first = consuming.next_delivery();
    EXPECT_EQ(fifty_first.body, "message 50");
    EXPECT_FALSE(fifty_first.redelivered);
}

TEST(AmqpConsumerConsume, ReadsOnWhileWorkersAcknowledge) {
    // More messages than the prefetch lets through at once: reading goes on
    // only as the workers' acks arrive at the broker.
    constexpr int kMessages = 500;
    Consuming consuming(kMessages, 50);
    ASSERT_TRUE(consuming.stream);
    std::vector<std::unique_ptr<Worker>> workers;
    for (int i = 0; i < 4; ++i) workers.push_back(std::make_unique<Worker>());
    std::vector<std::future<Result<void>>> acks;
    for (int i = 0; i < kMessages; ++i) {
        const Delivery delivery = consuming.next_delivery();
        ASSERT_EQ(delivery.body, "message " + std::to_string(i));
        acks.push_back(workers[static_cast<std::size_t>(i) % workers.size()]->ack(delivery.acknowledger));
    }
    for (auto& acked : acks) EXPECT_EQ(outcome(acked.get()), "ok");
    ASSERT_TRUE(wait_until([&] { return queue_counts(consuming.names.queue) == std::pair{0, 0}; }));
}

// Acknowledges on the worker, then reads a message published only once the
// ack has completed, while the stream is being read.
std::string ack_through_worker(Consuming& consuming, Worker& worker, const Acknowledger& acknowledger) {
    std::shared_future<Result<void>> result = worker.ack(acknowledger).share();
    std::thread publisher([&] {
        result.wait();
        Admin admin;
        admin.publish_to_queue(consuming.names.queue, "published after the ack");
    });
    const Delivery next = consuming.next_delivery();
    publisher.join();
    EXPECT_EQ(next.body, "published after the ack");
    return outcome(result.get());
}

TEST(Acknowledger, AcceptsOneAcknowledgementPerDelivery) {
    struct Case {
        const char* name;
        // Acknowledges the delivery twice, in some way; both outcomes.
        std::function<std::pair<std::string, std::string>(Consuming&, Worker&, const Delivery&)> twice;
        int unacknowledged_after;  // the message published after a worker's ack stays unacknowledged
    };
    const std::vector<Case> cases = {
        {"the same acknowledger twice",
         [](Consuming& consuming, Worker& worker, const Delivery& d) {
             auto first = ack_through_worker(consuming, worker, d.acknowledger);
             return std::pair{first, outcome(worker.ack(d.acknowledger).get())};
         },
         1},
        {"a copy after the original",
         [](Consuming& consuming, Worker& worker, const Delivery& d) {
             const Acknowledger copy = d.acknowledger;
             auto first = ack_through_worker(consuming, worker, d.acknowledger);
             return std::pair{first, outcome(worker.ack(copy).get())};
         },
         1},
        {"on the reading thread, then on the worker",
         [](Consuming& consuming, Worker& worker, const Delivery& d) {
             auto first = outcome(consuming.stream->ack(d.acknowledger));
             return std::pair{first, outcome(worker.ack(d.acknowledger).get())};
         },
         0},
        {"on the worker, then on the reading thread",
         [](Consuming& consuming, Worker& worker, const Delivery& d) {
             auto first = ack_through_worker(consuming, worker, d.acknowledger);
             return std::pair{first, outcome(consuming.stream->ack(d.acknowledger))};
         },
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Consuming consuming(1, 50);
        ASSERT_TRUE(consuming.stream);
        Worker worker;
        const Delivery delivery = consuming.next_delivery();
        const auto [first, second] = c.twice(consuming, worker, delivery);
        EXPECT_EQ(first, "ok");
        EXPECT_EQ(second, "the delivery has already been acknowledged");
        ASSERT_TRUE(wait_until([&] {
            return queue_counts(consuming.names.queue) == std::pair{0, c.unacknowledged_after};
        }));
    }
}

TEST(Acknowledger, FailsOnceItsStreamIsReleased) {
    struct Case {
        const char* name;
        bool release_consumer;  // the pool and its connection go too
    };
    const std::vector<Case> cases = {
        {"stream released", false},
        {"stream and consumer released", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Consuming consuming(3, 50);
        ASSERT_TRUE(consuming.stream);
        Worker worker;
        const Delivery first = consuming.next_delivery();
        const Delivery second = consuming.next_delivery();
        const Delivery third = consuming.next_delivery();
        EXPECT_EQ(outcome(worker.ack(first.acknowledger).get()), "ok");
        consuming.stream.reset();
        if (c.release_consumer) {
            consuming.consumer.reset();
            EXPECT_EQ(own_connection_names(), std::vector<std::string>{})
                << "an acknowledger kept the connection";
        }
        EXPECT_EQ(outcome(worker.ack(second.acknowledger).get()), "the delivery's channel is closed");
        EXPECT_EQ(outcome(worker.ack(second.acknowledger).get()),
                  "the delivery has already been acknowledged");
        // The broker took back the two that were not acknowledged.
        ASSERT_TRUE(wait_until([&] { return queue_counts(consuming.names.queue) == std::pair{2, 0}; }));
        (void)third;
    }
}

TEST(DeliveryStream, EndsWhenTheBrokerClosesTheConnection) {
    Consuming consuming(5, 50);
    ASSERT_TRUE(consuming.stream);
    std::vector<Delivery> held;
    for (int i = 0; i < 5; ++i) held.push_back(consuming.next_delivery());
    const auto names = own_connection_names();
    ASSERT_EQ(names.size(), 1u);
    close_connection_by_broker(names.front());

    EXPECT_FALSE(consuming.stream->next().has_value());
    EXPECT_FALSE(consuming.stream->next().has_value()) << "an ended stream stays ended";
    Worker worker;
    EXPECT_EQ(outcome(worker.ack(held.front().acknowledger).get()), "the delivery's channel is closed");
    EXPECT_EQ(outcome(consuming.stream->ack(held.back().acknowledger)), "the delivery's channel is closed");
    const std::string old_tag = consuming.stream->consumer_tag();
    consuming.stream.reset();
    consuming.consumer.reset();

    // A new consumer gets every unacknowledged message again.
    auto created = AmqpConsumer::create(ExchangeKind::fanout(), kUrl, consuming.names.exchange,
                                        consuming.names.queue, "", {});
    ASSERT_TRUE(created) << created.error().message();
    auto stream = created->consume(50);
    ASSERT_TRUE(stream) << stream.error().message();
    EXPECT_NE(stream->consumer_tag(), old_tag);
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        auto item = stream->next();
        ASSERT_TRUE(item && item->ok());
        EXPECT_EQ((*item)->body, "message " + std::to_string(i));
        EXPECT_TRUE((*item)->redelivered);
        EXPECT_EQ(outcome(stream->ack((*item)->acknowledger)), "ok");
    }
    ASSERT_TRUE(wait_until([&] { return queue_counts(consuming.names.queue) == std::pair{0, 0}; }));
}

// A worker sending a basic.ack holds the connection for a moment, through
// its acknowledgement channel. When the owners let go meanwhile, the last
// owner closes the connection there and then, on its own thread; the worker
// is left with a closed connection and never runs the blocking close itself.
TEST(BrokerConnection, IsClosedByItsLastOwnerWhileAWorkerStillHoldsIt) {
    auto opened = common::amqp::detail::Connection::open(kUrl);
    ASSERT_TRUE(opened) << opened.error().message();
    std::shared_ptr<common::amqp::detail::Connection> owner = std::move(opened).value();
    ASSERT_EQ(own_connection_names().size(), 1u);
    // What an acknowledgement channel takes of the connection while it sends.
    std::shared_ptr<common::amqp::detail::Connection> held = owner->weak_from_this().lock();
    ASSERT_TRUE(held);
    owner.reset();
    EXPECT_EQ(own_connection_names(), std::vector<std::string>{}) << "the last owner left it open";
    EXPECT_FALSE(held->connected);
    // The worker lets go last, on its own thread: nothing is left to close.
    std::thread([last = std::move(held)]() mutable { last.reset(); }).join();
}

TEST(AmqpConnectionGetChannel, ReplacesAPooledConnectionTheBrokerClosed) {
    Names names;
    auto connection = AmqpConnection::create(kUrl, names.exchange, names.queue);
    ASSERT_TRUE(connection);
    ASSERT_EQ(outcome(connection->create_exchange(ExchangeKind::fanout(), {})), "ok");
    const auto before = own_connection_names();
    ASSERT_EQ(before.size(), 1u);
    ASSERT_EQ(outcome(connection->create_queue({})), "ok");
    EXPECT_EQ(own_connection_names(), before) << "the idle connection is reused";

    close_connection_by_broker(before.front());
    // Wait for the broker's connection.close to arrive, unread, on the idle
    // connection.
    ASSERT_TRUE(wait_until([&] {
        const auto now = own_connections();
        return now.size() == 1 && now.front().unread > 0;
    }));
    EXPECT_EQ(outcome(connection->bind_queue("", {})), "ok");
    const auto after = own_connection_names();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_NE(after, before);
}

}  // namespace

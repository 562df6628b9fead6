// A small threaded HTTP/1.1 server on 127.0.0.1 for the unit tests: it
// stands in for the webhook, the Bot API and the heartbeat monitor, records
// every request and answers through a handler that can delay, refuse or
// hang. One thread per connection; keep-alive is honoured.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace test_support {

struct RecordedRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
    std::string body{};
    std::chrono::steady_clock::time_point received;
    std::chrono::steady_clock::time_point answered;  // set just before the reply (or the close) goes out

    [[nodiscard]] std::string header(const std::string& name) const {
        for (const auto& [n, v] : headers) {
            if (n == name) return v;
        }
        return {};
    }
};

struct StubReply {
    enum class Action { Reply, Close, Hang, Garbage };  // Garbage: a reply that is not HTTP
    int status = 200;
    std::string body{};
    std::vector<std::pair<std::string, std::string>> headers{};
    std::chrono::milliseconds delay{0};  // before the reply is written
    Action action = Action::Reply;
    // Sends the status line and headers, then waits this long before the body.
    std::chrono::milliseconds body_delay{0};
    // Announces more body bytes than it sends, then closes the connection.
    bool truncate_body = false;
    // When not empty, written as it is in place of the status line, headers
    // and body (for chunked or otherwise hand-made replies).
    std::string raw{};
    // Closes the connection once the reply is out.
    bool close_after = false;

    static StubReply hang() {
        StubReply r;
        r.action = Action::Hang;
        return r;
    }
    static StubReply garbage() {
        StubReply r;
        r.action = Action::Garbage;
        return r;
    }
    static StubReply close() {
        StubReply r;
        r.action = Action::Close;
        return r;
    }
};

class HttpTestServer {
public:
    using Handler = std::function<StubReply(const RecordedRequest&)>;

    explicit HttpTestServer(Handler handler = {}) : handler_(std::move(handler)) {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (listen_fd_ < 0) throw std::runtime_error("socket");
        int one = 1;
        ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            throw std::runtime_error("bind");
        if (::listen(listen_fd_, 512) != 0) throw std::runtime_error("listen");
        socklen_t len = sizeof addr;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }

    ~HttpTestServer() {
        stopping_ = true;
        ::shutdown(listen_fd_, SHUT_RDWR);
        acceptor_.join();
        ::close(listen_fd_);
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(mutex_);
            threads.swap(connections_);
        }
        for (auto& t : threads) t.join();
    }

    HttpTestServer(const HttpTestServer&) = delete;
    HttpTestServer& operator=(const HttpTestServer&) = delete;

    [[nodiscard]] std::uint16_t port() const { return port_; }
    [[nodiscard]] std::string url(const std::string& path = "/") const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

    [[nodiscard]] std::vector<RecordedRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

    // Waits until at least `n` requests have been answered (or have arrived,
    // when `answered` is false); false after `timeout`.
    bool wait_for(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(30),
                  bool answered = true) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] {
            const auto count =
                std::count_if(requests_.begin(), requests_.end(), [&](const RecordedRequest& r) {
                    return !answered || r.answered != std::chrono::steady_clock::time_point{};
                });
            return static_cast<std::size_t>(count) >= n;
        });
    }

    // Connections accepted so far.
    [[nodiscard]] int accepted() const { return accepted_.load(); }

    // Waits until the server has closed at least `n` connections (after a
    // reply with close_after, a Close action, or the client's close); false
    // after `timeout`.
    bool wait_closed(int n, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return closed_ >= n; });
    }

    // Peak number of requests that were being handled at the same time.
    [[nodiscard]] int peak_in_flight() const { return peak_in_flight_.load(); }

    // A port on which nothing listens (bound, then closed).
    static std::uint16_t closed_port() {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        ::close(fd);
        return ntohs(addr.sin_port);
    }

    static std::string reason(int status) {
        switch (status) {
            case 200:
                return "OK";
            case 204:
                return "No Content";
            case 400:
                return "Bad Request";
            case 404:
                return "Not Found";
            case 429:
                return "Too Many Requests";
            case 500:
                return "Internal Server Error";
            case 503:
                return "Service Unavailable";
            default:
                return "Status";
        }
    }

private:
    void accept_loop() {
        for (;;) {
            const int fd = ::accept(listen_fd_, nullptr, nullptr);
            if (fd < 0) {
                if (stopping_) return;
                continue;
            }
            ++accepted_;
            std::lock_guard lock(mutex_);
            connections_.emplace_back([this, fd] {
                serve(fd);
                ::close(fd);
                {
                    std::lock_guard closed_lock(mutex_);
                    ++closed_;
                }
                changed_.notify_all();
            });
        }
    }

    // Waits up to 50 ms for input; false once the server is stopping.
    bool readable(int fd) const {
        pollfd p{fd, POLLIN, 0};
        while (!stopping_) {
            if (::poll(&p, 1, 50) > 0) return true;
        }
        return false;
    }

    void pause(std::chrono::milliseconds d) const {
        const auto until = std::chrono::steady_clock::now() + d;
        while (!stopping_ && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    static bool write_all(int fd, const std::string& data) {
        std::size_t done = 0;
        while (done < data.size()) {
            const auto n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    static std::string lower(std::string s) {
        for (auto& c : s) c = static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
        return s;
    }

    void serve(int fd) {
        std::string buffer;
        char chunk[16384];
        for (;;) {
            std::size_t head_end;
            while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
                if (!readable(fd)) return;
                const auto n = ::recv(fd, chunk, sizeof chunk, 0);
                if (n <= 0) return;
                buffer.append(chunk, static_cast<std::size_t>(n));
            }
            RecordedRequest req;
            req.received = std::chrono::steady_clock::now();
            const std::string head = buffer.substr(0, head_end);
            std::size_t line_end = head.find("\r\n");
            const std::string request_line = head.substr(0, line_end);
            const auto sp1 = request_line.find(' ');
            const auto sp2 = request_line.find(' ', sp1 + 1);
            req.method = request_line.substr(0, sp1);
            req.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
            std::size_t content_length = 0;
            while (line_end != std::string::npos && line_end < head.size()) {
                const std::size_t start = line_end + 2;
                line_end = head.find("\r\n", start);
                const std::string line =
                    head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
                const auto colon = line.find(':');
                if (colon == std::string::npos) continue;
                std::string value = line.substr(colon + 1);
                while (!value.empty() && value.front() == ' ') value.erase(0, 1);
                req.headers.emplace_back(lower(line.substr(0, colon)), value);
                if (lower(line.substr(0, colon)) == "content-length") content_length = std::stoul(value);
            }
            buffer.erase(0, head_end + 4);
            while (buffer.size() < content_length) {
                if (!readable(fd)) return;
                const auto n = ::recv(fd, chunk, sizeof chunk, 0);
                if (n <= 0) return;
                buffer.append(chunk, static_cast<std::size_t>(n));
            }
            req.body = buffer.substr(0, content_length);
            buffer.erase(0, content_length);

            std::size_t index;
            {
                std::lock_guard lock(mutex_);
                index = requests_.size();
                requests_.push_back(req);
            }
            changed_.notify_all();
            const int now_in_flight = ++in_flight_;
            int peak = peak_in_flight_.load();
            while (now_in_flight > peak && !peak_in_flight_.compare_exchange_weak(peak, now_in_flight)) {
            }

            StubReply reply = handler_ ? handler_(req) : StubReply{};
            pause(reply.delay);
            if (reply.action == StubReply::Action::Hang) {
                pause(std::chrono::hours(1));
                --in_flight_;
                return;
            }
            if (reply.action == StubReply::Action::Close) {
                mark_answered(index);
                --in_flight_;
                return;
            }
            if (reply.action == StubReply::Action::Garbage) {
                mark_answered(index);
                write_all(fd, "SSH-2.0-OpenSSH\r\n\r\n");
                --in_flight_;
                return;
            }
            if (!reply.raw.empty()) {
                mark_answered(index);
                const bool sent = write_all(fd, reply.raw);
                --in_flight_;
                if (!sent || reply.close_after) return;
                continue;
            }
            std::string head_out =
                "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
            bool has_type = false;
            for (const auto& [n, v] : reply.headers) {
                head_out += n + ": " + v + "\r\n";
                has_type = has_type || lower(n) == "content-type";
            }
            if (!has_type) head_out += "Content-Type: text/plain\r\n";
            head_out +=
                "Content-Length: " + std::to_string(reply.body.size() + (reply.truncate_body ? 10 : 0)) +
                "\r\n\r\n";
            mark_answered(index);
            bool ok = write_all(fd, head_out);
            if (ok && reply.body_delay.count() > 0) pause(reply.body_delay);
            ok = ok && write_all(fd, reply.body);
            if (reply.truncate_body || reply.close_after) ok = false;
            --in_flight_;
            if (!ok) return;
        }
    }

    void mark_answered(std::size_t index) {
        {
            std::lock_guard lock(mutex_);
            requests_[index].answered = std::chrono::steady_clock::now();
        }
        changed_.notify_all();
    }

    Handler handler_;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> in_flight_{0};
    std::atomic<int> accepted_{0};
    std::atomic<int> peak_in_flight_{0};
    std::thread acceptor_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<RecordedRequest> requests_;
    int closed_ = 0;  // guarded by mutex_
    std::vector<std::thread> connections_;
};

// A handler that holds each of the first `n` requests until `n` have
// arrived (but no longer than `limit`), then answers every request through
// `reply`. A client gets all of them through at once only when it has the
// `n` requests in flight at the same time.
inline HttpTestServer::Handler hold_first(int n, HttpTestServer::Handler reply,
                                          std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    struct Hold {
        std::mutex mutex;
        std::condition_variable arrival;
        int arrived = 0;
    };
    auto hold = std::make_shared<Hold>();
    return [hold, n, limit, reply = std::move(reply)](const RecordedRequest& r) {
        {
            std::unique_lock lock(hold->mutex);
            if (++hold->arrived <= n) {
                hold->arrival.notify_all();
                hold->arrival.wait_for(lock, limit, [&] { return hold->arrived >= n; });
            }
        }
        return reply(r);
    };
}

}  // namespace test_support

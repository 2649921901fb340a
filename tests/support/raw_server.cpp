// The plain-socket HTTP server declared in tests/support/raw_server.h.

#include "tests/support/raw_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace test_support {
namespace {

// Waits at most 50 ms for `fd` to become readable, so the loops notice a stop.
bool readable(int fd) {
    // A timeout and a poll error both give false. A hang-up gives true, and the recv() that
    // follows then reports the end.
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 50) > 0;
}

// send() may take only part of the bytes, so the loop goes on from `sent`. MSG_NOSIGNAL turns a
// vanished peer into an error return, where SIGPIPE would end the test process.
void send_all(int fd, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return;
        }
        sent += static_cast<size_t>(n);
    }
}

std::string status_line(int status) {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\n";
}

} // namespace

// One acceptor thread starts one worker per connection. The mutex guards the steps, the records
// and the worker list, while `stopping` is atomic so that the loops can check it without locking.
struct RawServer::Impl {
    int listener = -1;
    int port = 0;
    std::atomic<bool> stopping{false};
    std::thread acceptor;
    mutable std::mutex mutex;
    std::vector<std::thread> workers;
    std::deque<Step> steps;
    Step fallback;
    std::vector<std::string> bodies;
    std::size_t connections = 0;

    // Storing the body and taking the step under one lock pairs them by arrival: with two steps
    // pushed, the third request gets `fallback`.
    Step next_step(const std::string& body) {
        std::lock_guard lock(mutex);
        bodies.push_back(body);
        if (steps.empty()) {
            return fallback;
        }
        Step step = steps.front();
        steps.pop_front();
        return step;
    }

    // Reads one request whole into `body`; false when the peer went away or the server stops.
    bool read_request(int fd, std::string& buffer, std::string& body) {
        // `buffer` outlives the call, so bytes of a following request that came in the same read
        // are found here before the socket is read again.
        size_t header_end;
        while ((header_end = buffer.find("\r\n\r\n")) == std::string::npos) {
            if (!fill(fd, buffer)) {
                return false;
            }
        }
        // Stays 0 without a Content-Length header, which makes the body empty.
        size_t length = 0;
        std::string headers = buffer.substr(0, header_end);
        for (size_t at = 0; at < headers.size();) {
            size_t eol = headers.find("\r\n", at);
            // The last header line has no "\r\n" left, since the text was cut before the blank
            // line; npos as the length then takes the rest.
            std::string line = headers.substr(at, eol == std::string::npos ? eol : eol - at);
            if (strncasecmp(line.c_str(), "Content-Length:", 15) == 0) {
                length = std::strtoul(line.c_str() + 15, nullptr, 10);
            }
            at = eol == std::string::npos ? headers.size() : eol + 2;
        }
        // The 4 is the blank-line separator: headers of 60 bytes and a body of 20 need 84 bytes in
        // the buffer.
        size_t total = header_end + 4 + length;
        while (buffer.size() < total) {
            if (!fill(fd, buffer)) {
                return false;
            }
        }
        body = buffer.substr(header_end + 4, length);
        buffer.erase(0, total);
        return true;
    }

    // Appends one chunk of at most 4096 bytes, so callers loop until they have enough. A quiet
    // socket is polled again until data comes or the server stops.
    bool fill(int fd, std::string& buffer) {
        while (!stopping) {
            if (!readable(fd)) {
                continue;
            }
            char chunk[4096];
            ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) {
                return false;
            }
            buffer.append(chunk, static_cast<size_t>(n));
            return true;
        }
        return false;
    }

    // Handles one connection until it ends. Only Act::Answer goes back for another request; the
    // other acts reach the break and close the socket, after the request has been recorded.
    void serve(int fd) {
        std::string buffer, body;
        while (read_request(fd, buffer, body)) {
            Step step = next_step(body);
            if (step.act == Act::Answer) {
                send_all(fd, status_line(step.status) +
                                 "Content-Type: application/json\r\nContent-Length: " +
                                 std::to_string(step.body.size()) + "\r\n\r\n" + step.body);
                continue;
            }
            if (step.act == Act::Partial) {
                // Content-Length names the full size while half is sent: the default "{}" promises
                // 2 bytes and delivers 1.
                send_all(fd, status_line(step.status) +
                                 "Content-Type: application/json\r\nContent-Length: " +
                                 std::to_string(step.body.size()) + "\r\n\r\n" +
                                 step.body.substr(0, step.body.size() / 2));
            } else if (step.act == Act::Silent) {
                // Sleeps in 10 ms slices so that a stop cuts a long silence short and the
                // destructor's join stays quick.
                auto until = std::chrono::steady_clock::now() + step.silence;
                while (!stopping && std::chrono::steady_clock::now() < until) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
            }
            break;
        }
        ::close(fd);
    }
};

RawServer::RawServer() : impl_(std::make_unique<Impl>()) {
    Impl& s = *impl_;
    s.listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the kernel picks a free one at bind(); getsockname() then reads it back
    // into `address`.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (s.listener < 0 ||
        ::bind(s.listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(s.listener, 16) != 0 ||
        ::getsockname(s.listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        throw std::runtime_error("raw server: cannot listen on 127.0.0.1");
    }
    s.port = ntohs(address.sin_port);
    s.acceptor = std::thread([&s] {
        while (!s.stopping) {
            if (!readable(s.listener)) {
                continue;
            }
            int fd = ::accept4(s.listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                continue;
            }
            // A connection counts once accepted, even if no request ever arrives on it.
            std::lock_guard lock(s.mutex);
            ++s.connections;
            s.workers.emplace_back([&s, fd] { s.serve(fd); });
        }
    });
}

RawServer::~RawServer() {
    // The flag comes first, or the joins would not end. The acceptor is joined before the workers
    // because it alone adds to the list, which can then be walked without the lock.
    impl_->stopping = true;
    impl_->acceptor.join();
    for (std::thread& worker : impl_->workers) {
        worker.join();
    }
    ::close(impl_->listener);
}

void RawServer::push(Step step) {
    std::lock_guard lock(impl_->mutex);
    impl_->steps.push_back(std::move(step));
}

void RawServer::set_default(Step step) {
    std::lock_guard lock(impl_->mutex);
    impl_->fallback = std::move(step);
}

std::string RawServer::base_url() const {
    return "http://127.0.0.1:" + std::to_string(impl_->port);
}

std::size_t RawServer::request_count() const {
    std::lock_guard lock(impl_->mutex);
    // Counts requests read whole, before their step is carried out.
    return impl_->bodies.size();
}

std::size_t RawServer::connection_count() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->connections;
}

std::vector<std::string> RawServer::request_bodies() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->bodies;
}

} // namespace test_support

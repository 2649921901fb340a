// A loopback HTTP server on plain sockets, for faults a server library will not make.

#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace test_support {

// A loopback HTTP/1.1 server on plain sockets, for the faults a well-behaved server library
// cannot stage: closing the connection right after reading a request, sending half an answer,
// going silent. Each request is read whole (headers and Content-Length body) before the step
// for it is taken. Serves on its own threads from construction to destruction.
class RawServer {
public:
    enum class Act {
        Answer,  // a whole answer; the connection stays open for the next request
        Close,   // close the connection without a byte of answer
        Partial, // headers promising the whole body, half of it, then close
        Silent,  // say nothing for `silence`, then close
    };
    struct Step {
        Act act = Act::Answer;
        int status = 200;
        std::string body = "{}";
        std::chrono::milliseconds silence{0};
    };

    RawServer();
    ~RawServer();
    RawServer(const RawServer&) = delete;
    RawServer& operator=(const RawServer&) = delete;

    // Steps are taken by successive requests in order; once they run out, the default step.
    void push(Step step);
    void set_default(Step step);

    // "http://127.0.0.1:PORT", no trailing "/".
    std::string base_url() const;
    std::size_t request_count() const;
    std::size_t connection_count() const;
    // The bodies of the requests received, in order of arrival.
    std::vector<std::string> request_bodies() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace test_support

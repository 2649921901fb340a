// The HTTP client over libcurl (one easy handle per Client) and its transport errors.

#pragma once

#include "common/error.h"

#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace common::http {

// A transfer that did not produce a whole answer: bad address, no connection, TLS failure,
// time-out, a connection closed mid-answer, an answer over its size limit, a redirect. The
// message never contains the query string of the address.
class TransportError : public common::Error {
public:
    // `reason`: the cause alone, in Spanish ("se agotó el tiempo de espera").
    // `outcome_unknown`: the request went out and no whole answer came back, so the server may
    // have acted on it.
    // `received`: the bytes of the answer that did arrive before the failure.
    TransportError(const std::string& message, std::string reason = {},
                   bool outcome_unknown = false, std::string received = {})
        : common::Error(message), reason_(std::move(reason)), outcome_unknown_(outcome_unknown),
          received_(std::move(received)) {}

    const std::string& reason() const { return reason_; }
    bool outcome_unknown() const { return outcome_unknown_; }
    const std::string& received() const { return received_; }

private:
    std::string reason_;
    bool outcome_unknown_;
    std::string received_;
};

struct FormPart {
    std::string name;
    std::string filename;     // empty for a plain field
    std::string content_type; // empty for the library's default
    std::string data;
};

struct Request {
    std::string url; // may carry a query string
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;           // raw body (used when `form` is empty)
    std::string content_type;   // header for `body`; empty means none
    std::vector<FormPart> form; // multipart/form-data body when not empty
    // When above 0: the transfer fails once no byte has moved for this many seconds (a
    // service that stops sending while the whole-transfer limit may be off).
    long low_speed_time_seconds = 0;
    long connect_timeout_seconds = 30;
    long timeout_seconds = 120; // whole transfer
    // A request that changes state at the server: sent on a new connection that is closed
    // afterwards, so the library can never replay it on a connection that died.
    bool fresh_connection = false;
    // A longer answer is abandoned with a TransportError (but see max_failure_body_bytes).
    std::size_t max_response_bytes = 16u << 20;
    // When below max_response_bytes: of an answer whose status is not 200, only the first
    // this many bytes of the body are kept; the rest is read and dropped as it arrives (so the
    // connection can serve the next request) and Response::body_cut says so. Such an answer longer
    // than max_response_bytes is no transport failure: the transfer ends there and the answer is
    // returned as it stands, cut.
    std::size_t max_failure_body_bytes = std::numeric_limits<std::size_t>::max();
    // When set, the body of a 200 answer is handed to it piece by piece as it arrives instead
    // of being kept in Response::body (which stays empty); max_response_bytes still applies.
    // An exception it throws ends the transfer and post() throws it again.
    std::function<void(std::string_view)> on_success_body;
    // A 3xx answer is returned like any other status (still never followed) instead of
    // failing: for a caller that reports every status but its success with the body itself.
    bool redirect_is_answer = false;
};

struct Response {
    long status = 0;
    std::string body;
    std::string content_type;
    // The body is only the first Request::max_failure_body_bytes of a longer one.
    bool body_cut = false;
};

// One client keeps its connection open between requests to the same host (unless a request
// asks for a fresh one). TLS peers are always verified; the setting CURL_CA_BUNDLE, when set,
// names the trusted certificates, and the proxy settings (https_proxy, http_proxy, all_proxy,
// no_proxy, in either letter case) are passed to libcurl from the settings store. Plain http
// is refused unless the host is a loopback address: the requests carry credentials. Redirects
// are not followed: a 3xx answer (or a status below 200) is a TransportError that does not
// show the body; it is no final answer to a request that went out, so its outcome is unknown
// and received() holds the status, the target and the body. Not shared between threads.
class Client {
public:
    Client();
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Throws TransportError when no whole answer arrived. Any status but 3xx is an answer (3xx
    // too with Request::redirect_is_answer).
    Response post(const Request& request);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The address without its query string (and fragment): safe to show.
std::string strip_query(std::string_view url);

// The address as a failure text may show it: no query string, no "user:password@".
// "https://u:p@host/a?k=v" -> "https://host/a".
std::string shown_address(const std::string& url);

// application/x-www-form-urlencoded value: letters, digits and "_.-~" stay, a blank becomes
// "+", every other byte "%XX" with upper-case hex.
std::string form_encode(std::string_view value);

} // namespace common::http

#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace common::http {

// A transfer that did not produce an answer: bad address, no connection, TLS failure,
// time-out. The message never contains the query string of the address.
class TransportError : public common::Error {
public:
    using common::Error::Error;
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
};

struct Response {
    long status = 0;
    std::string body;
    std::string content_type;
};

// One client keeps its connection open between requests to the same host. TLS peers are
// always verified; CURL_CA_BUNDLE, when set, names the trusted certificates. Not shared
// between threads.
class Client {
public:
    Client();
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Throws TransportError when no answer arrived. Any status counts as an answer.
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

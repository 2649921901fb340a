// A fake HTTPS service on loopback with canned answers, recording every request.

#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

struct RecordedFile {
    std::string name;
    std::string filename;
    std::string content_type;
    std::string content;
};

// One request as the fake service received it.
struct RecordedRequest {
    std::string method;
    std::string path;  // without the query string
    std::string query; // raw query string as sent, without "?"; empty when none
    std::vector<std::pair<std::string, std::string>> params; // decoded, sorted by name
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;                // raw body (empty for a multipart form)
    std::vector<RecordedFile> files; // multipart parts, sorted by name
    int remote_port = 0;             // the client's port: one value per TCP connection

    // First value of a header (name compared without case), "" when absent.
    std::string header(const std::string& name) const;
    // First value of a decoded query or form parameter, "" when absent.
    std::string param(const std::string& name) const;
    bool has_param(const std::string& name) const;
};

// What the fake service answers to one request.
struct CannedAnswer {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::chrono::milliseconds delay{0}; // wait this long before answering
};

// A real HTTP (or HTTPS) server on 127.0.0.1 with an ephemeral port, serving on its own
// thread from construction to destruction. Each request is recorded and answered by the
// handler when one is set, else by the next queued answer, else by the default answer.
// Keep-alive is unlimited, so a client that reuses its connection shows up as one
// connection however many requests it sends.
class FakeServer {
public:
    enum class Tls { Off, On };
    using Handler = std::function<CannedAnswer(const RecordedRequest&)>;

    // With Tls::On a throwaway self-signed certificate for CN=127.0.0.1 (subjectAltName
    // IP:127.0.0.1) is generated; certificate_path() names its PEM file.
    explicit FakeServer(Tls tls = Tls::Off);
    ~FakeServer();
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;

    int port() const;
    // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT", no trailing "/".
    std::string base_url() const;
    // PEM of the server's certificate (Tls::On only): point CURL_CA_BUNDLE at it to trust it.
    std::filesystem::path certificate_path() const;

    void set_handler(Handler handler);
    void push_answer(CannedAnswer answer);
    void set_default_answer(CannedAnswer answer);

    std::vector<RecordedRequest> requests() const;
    std::size_t request_count() const;
    // Distinct TCP connections over which requests arrived.
    std::size_t connection_count() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A self-signed certificate that no server uses, written as PEM to `path`: pointing
// CURL_CA_BUNDLE at it makes every other certificate untrusted.
void write_unrelated_certificate(const std::filesystem::path& path);

} // namespace test_support

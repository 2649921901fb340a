#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace sim {

// Where each service listens (the programs' default endpoints).
inline constexpr const char* kCertifierPath = "/api/v1/token_sign/";
inline constexpr const char* kInvoicingPath = "/api/v1/factura/";
inline constexpr const char* kPdfPath = "/pdf/";

struct ServerOptions {
    int port = 8787; // 0: any free port
    // Both set: HTTPS with this PEM certificate and key; both empty: plain HTTP.
    std::filesystem::path https_certificate;
    std::filesystem::path https_key;
    std::chrono::milliseconds latency{0}; // waited before every answer
    double fail_rate = 0.0;               // share of requests answered 503, 0..1
    std::optional<std::uint64_t> seed;    // fixes tokens, CAEs and failures; random otherwise
    std::filesystem::path state_file = "quenfa-sim-estado.json"; // last invoice numbers
    // Receives one line per request: "14:03:07 facturador 200 12 ms aprobada 3-1-12".
    std::function<void(const std::string&)> log;
};

// The three services on 127.0.0.1: the certifier, the invoicing service and the PDF service.
// The constructor binds the port (throws common::Error when it cannot, or when the state
// file or the HTTPS files are unusable); start() serves on a thread of its own until stop()
// or destruction.
class Server {
public:
    explicit Server(ServerOptions options);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    int port() const;
    // "http://127.0.0.1:PORT" (or https), no trailing "/".
    std::string base_url() const;
    void start();
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace sim

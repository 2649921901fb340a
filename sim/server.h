// The cpp-httplib server that puts the three simulated services on loopback.

#pragma once

#include <chrono>
#include <cstddef>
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

// The largest request body any service accepts, however it is framed (with a length or
// chunked); a larger one is answered 413 without being read to its end.
inline constexpr std::size_t kMaxRequestBytes = std::size_t{16} << 20;
// Connections served at once: the program's ten PDF workers, the invoice run and the
// certifier together, with room for a second program.
inline constexpr std::size_t kWorkers = 32;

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
    // When set, every issued invoice is appended to this file as one line, flushed before
    // its answer goes out, so that a client killed at any moment cannot have a CAE the file
    // lacks. Fields separated by tabs: local date and time, CUIT, point of sale, type,
    // number, CAE, receiver's document number, ImpTotal, and the print of the request
    // (SHA-256 of the compact request document without "Auth"; equal for a document sent
    // twice).
    std::filesystem::path issued_log;
    // The longest a client may keep one connection, from its start to its end: a client
    // that sends or reads a byte now and then (each read and write alone has a 5 s limit)
    // is cut off after it. A connection serves up to 5 requests, so the latency is added
    // five times on top.
    std::chrono::milliseconds connection_time_limit{std::chrono::seconds(60)};
};

// The three services on 127.0.0.1: the certifier, the invoicing service and the PDF service,
// kWorkers connections at once. The constructor binds the port (throws common::Error when it
// cannot, or when the state file, the issued-invoices log or the HTTPS files are unusable); start()
// serves on a thread of its own until stop() or destruction.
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

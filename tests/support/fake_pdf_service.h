// A fake PDF service on loopback that records the uploads.

#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

// A one-page PDF, the fake service's default answer.
extern const std::string kSmallPdf;

// One part of a multipart upload as it arrived.
struct UploadPart {
    std::string name;
    std::string filename;     // empty for a plain field
    std::string content_type; // empty when the part had no Content-Type
    std::string content;
    bool operator==(const UploadPart&) const = default;
};

// One upload as the fake PDF service received it.
struct PdfUpload {
    std::string path;  // without the query string
    std::string query; // raw query string as sent, without "?"
    std::vector<std::pair<std::string, std::string>> headers;
    std::string content_type;      // of the whole body
    std::vector<UploadPart> parts; // in the order received
    std::string body;              // raw body when it was not a multipart form
    int remote_port = 0;           // one value per TCP connection

    // First value of a header (name compared without case), "" when absent.
    std::string header(const std::string& name) const;
    // The first part named `name`, nullptr when absent.
    const UploadPart* part(const std::string& name) const;
    // The field names of the parts in order: {"subtotal_incluido_iva", "json_file", ...}.
    std::vector<std::string> part_names() const;
};

struct PdfAnswer {
    int status = 200;
    std::string body = kSmallPdf;
    std::string content_type = "application/pdf";
    // Nothing is sent before this has passed (or the service is destroyed): a long delay is
    // a service that stops sending.
    std::chrono::milliseconds delay{0};
};

// The PDF service on 127.0.0.1 with an ephemeral port, serving on its own threads (enough
// for every upload of ten workers to be in flight at once) from construction to destruction.
// Records every upload with its parts in order, answers with the handler's answer when one is
// set, else with the default answer, and counts connections and uploads in flight.
class FakePdfService {
public:
    using Handler = std::function<PdfAnswer(const PdfUpload&)>;

    FakePdfService();
    ~FakePdfService();
    FakePdfService(const FakePdfService&) = delete;
    FakePdfService& operator=(const FakePdfService&) = delete;

    // "http://127.0.0.1:PORT", no trailing "/".
    std::string base_url() const;

    void set_handler(Handler handler);
    void set_default_answer(PdfAnswer answer);

    std::vector<PdfUpload> uploads() const;
    std::size_t upload_count() const;
    // Distinct TCP connections over which uploads arrived.
    std::size_t connection_count() const;
    // The most uploads that were being handled at the same moment.
    std::size_t max_in_flight() const;
    // The most uploads that were being handled at the same moment on one connection.
    std::size_t max_in_flight_per_connection() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace test_support

// The fake PDF service declared in tests/support/fake_pdf_service.h.

#include "tests/support/fake_pdf_service.h"

// Runs an HTTP server inside the test process that takes a POST on any path, records it and
// answers as the test scripted. Pool threads go through Impl::serve, which counts the upload,
// reads its body, stores it, picks the answer, waits out its delay and counts it out again. The
// test thread sets answers and reads records meanwhile, so both sides share that state under one
// mutex. The define comes before httplib.h because the header reads it when included.
#define CPPHTTPLIB_TCP_NODELAY true
#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace test_support {

const std::string kSmallPdf = "%PDF-1.4\n"
                              "1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n"
                              "2 0 obj << /Type /Pages /Kids [3 0 R] /Count 1 >> endobj\n"
                              "3 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] >> "
                              "endobj\n"
                              "trailer << /Root 1 0 R >>\n"
                              "%%EOF\n";

namespace {

bool same_name(const std::string& a, const std::string& b) {
    // The sizes are compared first because std::equal takes its length from a alone and would read
    // past a shorter b.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // std::tolower is undefined for negative values, which a plain char above 127 can
               // be.
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Uploads of ten workers stay connected between uploads, each holding a server thread.
constexpr std::size_t kServerThreads = 32;

} // namespace

std::string PdfUpload::header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (same_name(key, name)) {
            return value;
        }
    }
    return {};
}

// The pointer leads into this upload's own parts, so keep the PdfUpload in a variable while using
// it; uploads() returns copies that die with the statement.
const UploadPart* PdfUpload::part(const std::string& name) const {
    for (const UploadPart& p : parts) {
        if (p.name == name) {
            return &p;
        }
    }
    return nullptr;
}

std::vector<std::string> PdfUpload::part_names() const {
    std::vector<std::string> names;
    for (const UploadPart& p : parts) {
        names.push_back(p.name);
    }
    return names;
}

struct FakePdfService::Impl {
    httplib::Server server;
    std::thread thread;
    int port = 0;

    // Held for the handler, the default answer, the records, the counters and stopping, but never
    // while a body is read or a handler runs, so uploads can overlap.
    mutable std::mutex mutex;
    Handler handler;
    PdfAnswer default_answer;
    std::vector<PdfUpload> uploads;
    // Entries are address and client port and are not removed on close, so the size is a total
    // over the service's life.
    std::set<std::pair<std::string, int>> connections;
    std::size_t in_flight = 0;
    std::size_t max_in_flight = 0;
    std::map<std::pair<std::string, int>, std::size_t> in_flight_by_connection;
    std::size_t max_per_connection = 0;
    std::condition_variable stop_waiting; // ends the delays when the service is destroyed
    bool stopping = false;

    void serve(const httplib::Request& req, httplib::Response& res,
               const httplib::ContentReader& reader) {
        const std::pair<std::string, int> connection{req.remote_addr, req.remote_port};
        {
            // Counted before the body is read, so slow uploads overlap too. With two at once
            // in_flight goes 1, 2 and the maximum stays 2 after one ends.
            std::lock_guard lock(mutex);
            connections.insert(connection);
            max_in_flight = std::max(max_in_flight, ++in_flight);
            max_per_connection =
                std::max(max_per_connection, ++in_flight_by_connection[connection]);
        }
        PdfUpload upload;
        upload.path = req.path;
        // The target is the raw request line, so "/pdf?a=1%202" gives the query "a=1%202", still
        // escaped.
        auto q = req.target.find('?');
        if (q != std::string::npos) {
            upload.query = req.target.substr(q + 1);
        }
        for (const auto& [key, value] : req.headers) {
            upload.headers.emplace_back(key, value);
        }
        upload.content_type = req.get_header_value("Content-Type");
        upload.remote_port = req.remote_port;
        if (req.is_multipart_form_data()) {
            // The first callback opens a part and the second may run several times for it, so
            // content is appended to the last part opened.
            reader(
                [&](const httplib::MultipartFormData& header) {
                    upload.parts.push_back({header.name, header.filename, header.content_type, {}});
                    return true;
                },
                [&](const char* data, std::size_t length) {
                    upload.parts.back().content.append(data, length);
                    return true;
                });
        } else {
            reader([&](const char* data, std::size_t length) {
                upload.body.append(data, length);
                return true;
            });
        }

        PdfAnswer answer;
        Handler current;
        {
            std::lock_guard lock(mutex);
            // Recorded before the handler and the delay, so a test can see an upload whose answer
            // is still held back.
            uploads.push_back(upload);
            current = handler;
            answer = default_answer;
        }
        // Called on a copy without the lock, so a handler may itself call uploads() or
        // set_handler(). Several threads can be in it at once, so state it captures needs its own
        // locking.
        if (current) {
            answer = current(upload);
        }
        if (answer.delay.count() > 0) {
            std::unique_lock lock(mutex);
            // Waiting releases the mutex, so other uploads go on. The predicate also ends the wait
            // at once if stopping was set before it began.
            stop_waiting.wait_for(lock, answer.delay, [this] { return stopping; });
        }
        res.status = answer.status;
        res.set_content(answer.body, answer.content_type.c_str());
        // The counts drop before httplib sends the answer, so a client that waits for each answer
        // never shows two uploads on one connection.
        std::lock_guard lock(mutex);
        --in_flight;
        --in_flight_by_connection[connection];
    }
};

FakePdfService::FakePdfService() : impl_(std::make_unique<Impl>()) {
    httplib::Server& server = impl_->server;
    server.new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
    // httplib closes a connection once it has served this many requests; a huge limit leaves
    // connection_count() to show the client's own reuse.
    server.set_keep_alive_max_count(1000000);
    server.set_keep_alive_timeout(5);
    server.set_tcp_nodelay(true);
    // 256u << 20 is 268435456 bytes, or 256 MiB; httplib refuses a larger body.
    server.set_payload_max_length(256u << 20);
    server.Post(".*", [impl = impl_.get()](const httplib::Request& req, httplib::Response& res,
                                           const httplib::ContentReader& reader) {
        impl->serve(req, res, reader);
    });
    // Binding before the thread starts means the port is known, and base_url() valid, when the
    // constructor returns.
    impl_->port = server.bind_to_any_port("127.0.0.1");
    if (impl_->port <= 0) {
        throw std::runtime_error("fake PDF service: cannot bind");
    }
    impl_->thread = std::thread([&server] { server.listen_after_bind(); });
    // httplib's stop() does nothing on a server that is not yet running, so a quick destruction
    // would otherwise wait forever in join.
    while (!server.is_running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

FakePdfService::~FakePdfService() {
    {
        // Delayed uploads are woken first, because the listening thread ends only after its pool
        // has finished and join would otherwise last the whole delay. Setting the flag under the
        // lock keeps a thread about to wait from missing it.
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
    }
    impl_->stop_waiting.notify_all();
    impl_->server.stop();
    if (impl_->thread.joinable()) {
        impl_->thread.join();
    }
}

std::string FakePdfService::base_url() const {
    return "http://127.0.0.1:" + std::to_string(impl_->port);
}

// An empty handler brings back the default answer. Uploads that already took their copy keep the
// old one.
void FakePdfService::set_handler(Handler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->handler = std::move(handler);
}

void FakePdfService::set_default_answer(PdfAnswer answer) {
    std::lock_guard lock(impl_->mutex);
    impl_->default_answer = std::move(answer);
}

std::vector<PdfUpload> FakePdfService::uploads() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->uploads;
}

// Counts uploads whose body has been read, while connection_count() includes those still arriving.
std::size_t FakePdfService::upload_count() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->uploads.size();
}

std::size_t FakePdfService::connection_count() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->connections.size();
}

std::size_t FakePdfService::max_in_flight() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->max_in_flight;
}

std::size_t FakePdfService::max_in_flight_per_connection() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->max_per_connection;
}

} // namespace test_support

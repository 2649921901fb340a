// The fake HTTPS service declared in tests/support/fake_server.h.

#include "tests/support/fake_server.h"

#include "sim/certificates.h"

// Answers leave at once instead of waiting for the client's delayed acknowledgement.
#define CPPHTTPLIB_TCP_NODELAY true
#include <httplib.h>
#include <openssl/pem.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <deque>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>

namespace test_support {
namespace {

// Runs an httplib server on a background thread and turns each request into a RecordedRequest
// before choosing its answer. The constructor builds the server, routes four HTTP methods to
// Impl::serve, binds a port and returns once the listener runs. Server threads and the test's
// thread meet in Impl, where one mutex guards the handler, the queued and default answers and the
// records. Port, TLS flag and paths are set before the thread starts, so they are read without the
// lock. Destruction stops the server, joins the thread and then deletes the certificate folder.
struct FileDeleter {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

void require(bool ok, const char* what) {
    if (!ok) {
        throw std::runtime_error(std::string("test certificate: ") + what);
    }
}

// A P-256 key and a self-signed certificate for CN=127.0.0.1 (subjectAltName IP:127.0.0.1),
// valid for a day: the simulator's own throwaway certificates.
sim::KeyAndCertificate make_self_signed() {
    return sim::make_self_signed("127.0.0.1", 24);
}

// Writes only the certificate, never the key. An existing file is overwritten, and the handle
// closes on a throw too.
void write_pem(const std::filesystem::path& path, X509* cert) {
    std::unique_ptr<std::FILE, FileDeleter> file(std::fopen(path.c_str(), "wb"));
    require(file != nullptr, "open PEM file");
    require(PEM_write_X509(file.get(), cert) == 1, "write PEM");
}

std::filesystem::path make_private_folder() {
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto candidate = std::filesystem::temp_directory_path() /
                         ("quenfa-fake-server-" + std::to_string(random()));
        // create_directory returns false when the folder already exists, so a name in use leads to
        // another random number instead of a shared folder.
        if (std::filesystem::create_directory(candidate)) {
            return candidate;
        }
    }
    throw std::runtime_error("test certificate: no temporary folder");
}

bool same_name(const std::string& a, const std::string& b) {
    // The sizes are compared first because this form of std::equal reads as many characters from
    // `b` as `a` has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // std::tolower is undefined for negative values, hence the casts for bytes above
               // 127.
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

} // namespace

std::string RecordedRequest::header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (same_name(key, name)) {
            return value;
        }
    }
    return {};
}

std::string RecordedRequest::param(const std::string& name) const {
    for (const auto& [key, value] : params) {
        if (key == name) {
            return value;
        }
    }
    return {};
}

// Tells an absent parameter from one sent empty, as in "a=": param() returns "" for both.
bool RecordedRequest::has_param(const std::string& name) const {
    return std::any_of(params.begin(), params.end(),
                       [&](const auto& p) { return p.first == name; });
}

struct FakeServer::Impl {
    std::unique_ptr<httplib::Server> server;
    std::thread thread;
    int port = 0;
    bool tls = false;
    std::filesystem::path folder;
    std::filesystem::path cert_path;

    // Guards the members below it; mutable so that the const accessors can lock it.
    mutable std::mutex mutex;
    Handler handler;
    std::deque<CannedAnswer> queue;
    CannedAnswer default_answer{200, "{}", "application/json", {}};
    std::vector<RecordedRequest> requests;
    // Address and port of each client socket. Three requests from port 50000 and one from 50001
    // leave two entries.
    std::set<std::pair<std::string, int>> connections;

    void serve(const httplib::Request& req, httplib::Response& res) {
        RecordedRequest rec;
        rec.method = req.method;
        rec.path = req.path;
        // The query is cut from the raw target, so "/a?x=%20" records "x=%20" here while params
        // holds the decoded space.
        auto q = req.target.find('?');
        if (q != std::string::npos) {
            rec.query = req.target.substr(q + 1);
        }
        for (const auto& [key, value] : req.params) {
            rec.params.emplace_back(key, value);
        }
        for (const auto& [key, value] : req.headers) {
            rec.headers.emplace_back(key, value);
        }
        rec.body = req.body;
        for (const auto& [key, file] : req.files) {
            rec.files.push_back({file.name, file.filename, file.content_type, file.content});
        }
        rec.remote_port = req.remote_port;

        CannedAnswer answer;
        Handler current;
        {
            // Recording and choosing share one lock, so concurrent requests take queued answers in
            // the order in which they appear in `requests`.
            std::lock_guard lock(mutex);
            requests.push_back(rec);
            connections.emplace(req.remote_addr, req.remote_port);
            if (handler) {
                // The handler is copied and called after the lock is released, so it may itself
                // call request_count() or push_answer() without a deadlock. Queued answers stay
                // untouched while a handler is set.
                current = handler;
            } else if (!queue.empty()) {
                answer = queue.front();
                queue.pop_front();
            } else {
                answer = default_answer;
            }
        }
        if (current) {
            answer = current(rec);
        }
        // Sleeping outside the lock delays this answer alone; other requests are still recorded
        // and answered meanwhile.
        if (answer.delay.count() > 0) {
            std::this_thread::sleep_for(answer.delay);
        }
        res.status = answer.status;
        res.set_content(answer.body, answer.content_type.c_str());
    }
};

FakeServer::FakeServer(Tls tls) : impl_(std::make_unique<Impl>()) {
    impl_->tls = tls == Tls::On;
    if (impl_->tls) {
        impl_->folder = make_private_folder();
        impl_->cert_path = impl_->folder / "server-cert.pem";
        sim::KeyAndCertificate kc = make_self_signed();
        write_pem(impl_->cert_path, kc.cert.get());
        // SSLServer takes its own references to the certificate and key.
        impl_->server = std::make_unique<httplib::SSLServer>(kc.cert.get(), kc.key.get());
    } else {
        impl_->server = std::make_unique<httplib::Server>();
    }
    if (!impl_->server->is_valid()) {
        throw std::runtime_error("fake server: not valid");
    }
    // A low limit would make the server close a reused connection after some requests, and
    // connection_count() would then rise without the client's doing.
    impl_->server->set_keep_alive_max_count(1000000);
    impl_->server->set_keep_alive_timeout(30);
    // Answers go out in several writes; without this each request waits for a delayed ACK.
    impl_->server->set_tcp_nodelay(true);
    auto route = [impl = impl_.get()](const httplib::Request& req, httplib::Response& res) {
        impl->serve(req, res);
    };
    // The pattern matches every path. A method without a route here, such as PATCH, never reaches
    // serve() and is not recorded.
    impl_->server->Post(".*", route);
    impl_->server->Get(".*", route);
    impl_->server->Put(".*", route);
    impl_->server->Delete(".*", route);
    // Binding happens before the thread starts, so the port is known and a failure throws here, in
    // the constructor.
    impl_->port = impl_->server->bind_to_any_port("127.0.0.1");
    if (impl_->port <= 0) {
        throw std::runtime_error("fake server: cannot bind");
    }
    impl_->thread = std::thread([server = impl_->server.get()] { server->listen_after_bind(); });
    // stop() acts only on a running server. Returning earlier could let a quick destructor call it
    // too soon and then wait in join() without end.
    while (!impl_->server->is_running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Once join() returns, no thread uses Impl any more, so its members can be destroyed.
FakeServer::~FakeServer() {
    impl_->server->stop();
    if (impl_->thread.joinable()) {
        impl_->thread.join();
    }
    if (!impl_->folder.empty()) {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(impl_->folder, ignored);
    }
}

int FakeServer::port() const {
    return impl_->port;
}

std::string FakeServer::base_url() const {
    return std::string(impl_->tls ? "https" : "http") +
           "://127.0.0.1:" + std::to_string(impl_->port);
}

std::filesystem::path FakeServer::certificate_path() const {
    return impl_->cert_path;
}

void FakeServer::set_handler(Handler handler) {
    // Applies from the next request to take the lock; one already past it keeps its own copy. An
    // empty handler brings the queue and default answer back into use.
    std::lock_guard lock(impl_->mutex);
    impl_->handler = std::move(handler);
}

void FakeServer::push_answer(CannedAnswer answer) {
    std::lock_guard lock(impl_->mutex);
    impl_->queue.push_back(std::move(answer));
}

void FakeServer::set_default_answer(CannedAnswer answer) {
    std::lock_guard lock(impl_->mutex);
    impl_->default_answer = std::move(answer);
}

std::vector<RecordedRequest> FakeServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

std::size_t FakeServer::request_count() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests.size();
}

std::size_t FakeServer::connection_count() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->connections.size();
}

void write_unrelated_certificate(const std::filesystem::path& path) {
    sim::KeyAndCertificate kc = make_self_signed();
    write_pem(path, kc.cert.get());
}

} // namespace test_support

// The simulator's server declared in sim/server.h: routes, body caps and connection limits.

#include "sim/server.h"

#include "common/error.h"
#include "sim/certifier.h"
#include "sim/invoicing.h"
#include "sim/pdf.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string_view>
#include <thread>

namespace sim {

namespace {

// The local time now, as strftime writes it with `format`.
std::string local_time_text(const char* format) {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, format, &tm);
    return text;
}

std::string clock_text() {
    return local_time_text("%H:%M:%S");
}

std::string date_time_text() {
    return local_time_text("%Y-%m-%d %H:%M:%S");
}

// cpp-httplib 0.11 limits each read and write of a connection, never a connection as a
// whole, and never hands the program a connection's socket. This thread looks for the
// server's connected sockets among the process's descriptors a few times a second and shuts
// down each one open for longer than the limit; its worker then sees the connection end and
// is free again.
class ConnectionWatch {
public:
    ConnectionWatch(int port, std::chrono::milliseconds limit) : port_(port), limit_(limit) {
        thread_ = std::thread([this] { run(); });
    }
    ~ConnectionWatch() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    ConnectionWatch(const ConnectionWatch&) = delete;
    ConnectionWatch& operator=(const ConnectionWatch&) = delete;

private:
    void run() {
        std::unique_lock lock(mutex_);
        while (
            !wake_.wait_for(lock, std::chrono::milliseconds(100), [this] { return stopping_; })) {
            scan();
        }
    }

    // True when `fd` is a connection accepted by this server: a socket whose own address has
    // the server's port and which has a peer (the listening socket has none).
    bool is_served_connection(int fd) const {
        sockaddr_in local{};
        socklen_t size = sizeof local;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0 ||
            local.sin_family != AF_INET || ntohs(local.sin_port) != port_) {
            return false;
        }
        sockaddr_in peer{};
        size = sizeof peer;
        return ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) == 0;
    }

    // The inode of the socket that descriptor `name` of this process is, from its link in
    // /proc/self/fd ("socket:[12345]"), or nothing for anything else. Read from the link, not
    // with fstat: the descriptor belongs to another thread, which may be opening or closing it.
    static std::optional<ino_t> socket_inode(const char* name) {
        const std::string link = std::string("/proc/self/fd/") + name;
        char target[64];
        const ssize_t size = ::readlink(link.c_str(), target, sizeof target - 1);
        if (size <= 0) {
            return std::nullopt;
        }
        // "socket:[12345]"
        constexpr std::string_view kPrefix = "socket:[";
        const std::string_view text(target, static_cast<std::size_t>(size));
        if (text.size() <= kPrefix.size() + 1 || text.substr(0, kPrefix.size()) != kPrefix ||
            text.back() != ']') {
            return std::nullopt;
        }
        const char* digits_end = text.data() + text.size() - 1;
        unsigned long long inode = 0;
        const auto [end, error] = std::from_chars(text.data() + kPrefix.size(), digits_end, inode);
        if (error != std::errc() || end != digits_end) {
            return std::nullopt;
        }
        return static_cast<ino_t>(inode);
    }

    void scan() {
        DIR* dir = ::opendir("/proc/self/fd");
        if (dir == nullptr) {
            return;
        }
        const auto now = std::chrono::steady_clock::now();
        std::map<ino_t, std::chrono::steady_clock::time_point> still_open;
        while (const dirent* entry = ::readdir(dir)) {
            char* end = nullptr;
            long fd = std::strtol(entry->d_name, &end, 10);
            std::optional<ino_t> socket;
            if (end == entry->d_name || *end != '\0' || fd == ::dirfd(dir) ||
                !(socket = socket_inode(entry->d_name)) ||
                !is_served_connection(static_cast<int>(fd))) {
                continue;
            }
            auto known = first_seen_.find(*socket);
            const auto since = known == first_seen_.end() ? now : known->second;
            still_open.emplace(*socket, since);
            if (now - since > limit_) {
                ::shutdown(static_cast<int>(fd), SHUT_RDWR);
            }
        }
        ::closedir(dir);
        first_seen_ = std::move(still_open);
    }

    const int port_;
    const std::chrono::milliseconds limit_;
    std::map<ino_t, std::chrono::steady_clock::time_point> first_seen_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

// Reads a request's body, or the parts of a form, through `reader`: at most kMaxRequestBytes
// in all, whatever the framing. False when the body is larger or ends early.
bool read_body(const httplib::Request& req, const httplib::ContentReader& reader,
               std::size_t& received, std::string& body, std::vector<FormPart>& parts) {
    auto take = [&received](std::string& into, const char* data, std::size_t size) {
        received += size;
        if (received > kMaxRequestBytes) {
            return false;
        }
        into.append(data, size);
        return true;
    };
    if (req.is_multipart_form_data()) {
        return reader(
            [&parts](const httplib::MultipartFormData& header) {
                parts.push_back({header.name, header.filename, header.content_type, {}});
                return true;
            },
            [&](const char* data, std::size_t size) {
                return !parts.empty() && take(parts.back().content, data, size);
            });
    }
    return reader([&](const char* data, std::size_t size) { return take(body, data, size); });
}

} // namespace

struct Server::Impl {
    ServerOptions options;
    std::unique_ptr<httplib::Server> server;
    std::thread thread;
    NumberBook book;
    SeriesInFlight in_flight;
    std::mutex random_mutex;
    std::mt19937_64 random;
    int port = 0;
    bool tls = false;
    std::mutex issued_mutex;
    std::FILE* issued_log = nullptr;
    std::unique_ptr<ConnectionWatch> watch;

    explicit Impl(ServerOptions o) : options(std::move(o)), book(options.state_file) {
        if (!options.issued_log.empty()) {
            issued_log = std::fopen(options.issued_log.c_str(), "ae");
            if (issued_log == nullptr) {
                throw common::Error("No se pudo abrir el registro de facturas emitidas " +
                                    options.issued_log.string() + ".");
            }
        }
        if (options.seed) {
            random.seed(*options.seed);
        } else {
            std::random_device device;
            random.seed((static_cast<std::uint64_t>(device()) << 32) ^ device());
        }
    }

    ~Impl() {
        if (issued_log != nullptr) {
            std::fclose(issued_log);
        }
    }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    // Appends the issued invoice's line and hands it to the system before the answer goes
    // out. A line that cannot be written is an error of the simulator, not a lost record.
    void record_issued(const std::string& line) {
        if (issued_log == nullptr || line.empty()) {
            return;
        }
        std::lock_guard lock(issued_mutex);
        const std::string text = date_time_text() + "\t" + line + "\n";
        if (std::fwrite(text.data(), 1, text.size(), issued_log) != text.size() ||
            std::fflush(issued_log) != 0) {
            throw common::Error("No se pudo escribir el registro de facturas emitidas.");
        }
    }

    // Reads the body through `reader`, then answers like serve(); a body over the limit is
    // answered 413 and one that ends early 400, without calling `handler`.
    // With `series`, the request's numbering series is in flight from the end of its body to
    // its answer (the latency included); `handler` hears whether another request of the
    // series already was.
    void serve_body(
        const char* service, const httplib::Request& req, httplib::Response& res,
        const httplib::ContentReader& reader,
        const std::function<Answer(std::mt19937_64&, const std::string& body,
                                   const std::vector<FormPart>& parts, bool series_busy)>& handler,
        SeriesInFlight* series = nullptr) {
        std::size_t received = 0;
        std::string body;
        std::vector<FormPart> parts;
        if (!read_body(req, reader, received, body, parts)) {
            const bool too_large = received > kMaxRequestBytes || res.status == 413;
            serve(service, res, [too_large](std::mt19937_64&) {
                return too_large
                           ? json_error(413, "El pedido supera el máximo de " +
                                                 std::to_string(kMaxRequestBytes >> 20) + " MiB.")
                           : json_error(400, "El pedido terminó antes de tiempo.");
            });
            // The rest of the body is never read: the connection ends with this answer.
            res.set_header("Connection", "close");
            return;
        }
        bool busy = false;
        SeriesInFlight::Pass pass =
            series != nullptr ? series->enter(body, busy) : SeriesInFlight::Pass();
        serve(service, res,
              [&](std::mt19937_64& random) { return handler(random, body, parts, busy); });
    }

    // A private generator for one request, drawn from the shared one.
    std::mt19937_64 fork_random(bool& fail) {
        std::lock_guard lock(random_mutex);
        fail = std::uniform_real_distribution<double>(0.0, 1.0)(random) < options.fail_rate;
        return std::mt19937_64(random());
    }

    void serve(const char* service, httplib::Response& res,
               const std::function<Answer(std::mt19937_64&)>& handler) {
        const auto started = std::chrono::steady_clock::now();
        if (options.latency.count() > 0) {
            std::this_thread::sleep_for(options.latency);
        }
        bool fail = false;
        std::mt19937_64 own = fork_random(fail);
        Answer answer;
        if (fail) {
            answer = json_error(503, "Falla simulada del servicio (--fail-rate).");
        } else {
            try {
                answer = handler(own);
                record_issued(answer.issued);
            } catch (const std::exception& e) {
                answer = json_error(500, std::string("Error interno del simulador: ") + e.what());
            }
        }
        res.status = answer.status;
        res.set_content(answer.body, answer.content_type.c_str());
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - started)
                            .count();
        if (options.log) {
            options.log(clock_text() + " " + service + " " + std::to_string(answer.status) + " " +
                        std::to_string(ms) + " ms" +
                        (answer.detail.empty() ? "" : " " + answer.detail));
        }
    }
};

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
    const ServerOptions& o = impl_->options;
    if (o.https_certificate.empty() != o.https_key.empty()) {
        throw common::Error("--https necesita el certificado y la llave.");
    }
    if (!o.https_certificate.empty()) {
        impl_->tls = true;
        impl_->server =
            std::make_unique<httplib::SSLServer>(o.https_certificate.c_str(), o.https_key.c_str());
    } else {
        impl_->server = std::make_unique<httplib::Server>();
    }
    if (!impl_->server->is_valid()) {
        throw common::Error("No se pudo preparar el servidor HTTPS con " +
                            o.https_certificate.string() + " y " + o.https_key.string() + ".");
    }
    // A body with a length is refused by the library past the limit; a chunked one is counted
    // while it is read (serve_body).
    impl_->server->set_payload_max_length(kMaxRequestBytes);
    impl_->server->set_tcp_nodelay(true);
    impl_->server->new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };

    Impl* impl = impl_.get();
    using httplib::ContentReader;
    using httplib::Request;
    using httplib::Response;
    impl_->server->Post(kCertifierPath, [impl](const Request& req, Response& res,
                                               const ContentReader& reader) {
        impl->serve_body(
            "certificador", req, res, reader,
            [&](std::mt19937_64& random, const std::string&, const std::vector<FormPart>&, bool) {
                return certify(req.params, std::chrono::system_clock::now(), random);
            });
    });
    impl_->server->Post(
        kInvoicingPath, [impl](const Request& req, Response& res, const ContentReader& reader) {
            impl->serve_body(
                "facturador", req, res, reader,
                [&](std::mt19937_64& random, const std::string& body, const std::vector<FormPart>&,
                    bool series_busy) {
                    return invoice(req.params, body, impl->book, std::chrono::system_clock::now(),
                                   random, series_busy);
                },
                &impl->in_flight);
        });
    impl_->server->Post(kPdfPath,
                        [impl](const Request& req, Response& res, const ContentReader& reader) {
                            impl->serve_body("pdf", req, res, reader,
                                             [&](std::mt19937_64&, const std::string&,
                                                 const std::vector<FormPart>& parts,
                                                 bool) { return render_pdf(req.params, parts); });
                        });
    auto unknown = [impl](const httplib::Request& req, httplib::Response& res) {
        impl->serve("desconocido", res, [&](std::mt19937_64&) {
            Answer a = json_error(404, "No hay ningún servicio en " + req.path + ".");
            return a;
        });
    };
    impl_->server->Post(".*", unknown);
    impl_->server->Get(".*", unknown);

    if (o.port == 0) {
        impl_->port = impl_->server->bind_to_any_port("127.0.0.1");
    } else if (impl_->server->bind_to_port("127.0.0.1", o.port)) {
        impl_->port = o.port;
    }
    if (impl_->port <= 0) {
        throw common::Error("No se pudo escuchar en 127.0.0.1:" + std::to_string(o.port) +
                            " (¿el puerto está en uso?).");
    }
}

Server::~Server() {
    stop();
}

int Server::port() const {
    return impl_->port;
}

std::string Server::base_url() const {
    return std::string(impl_->tls ? "https" : "http") +
           "://127.0.0.1:" + std::to_string(impl_->port);
}

void Server::start() {
    impl_->watch = std::make_unique<ConnectionWatch>(
        impl_->port, impl_->options.connection_time_limit + 5 * impl_->options.latency);
    impl_->thread = std::thread([server = impl_->server.get()] { server->listen_after_bind(); });
    // Bounded: a listener that never comes up is an error, not a hang.
    for (int waited = 0; !impl_->server->is_running(); ++waited) {
        if (waited == 5000) {
            stop();
            throw common::Error("El servidor no empezó a escuchar.");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void Server::stop() {
    impl_->server->stop();
    if (impl_->thread.joinable()) {
        impl_->thread.join();
    }
    impl_->watch.reset();
}

} // namespace sim

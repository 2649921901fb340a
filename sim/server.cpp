#include "sim/server.h"

#include <httplib.h>

#include <ctime>
#include <mutex>
#include <random>
#include <thread>

#include "common/error.h"
#include "sim/certifier.h"
#include "sim/invoicing.h"
#include "sim/pdf.h"

namespace sim {

namespace {

std::string clock_text() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char text[16];
    std::strftime(text, sizeof text, "%H:%M:%S", &tm);
    return text;
}

} // namespace

struct Server::Impl {
    ServerOptions options;
    std::unique_ptr<httplib::Server> server;
    std::thread thread;
    NumberBook book;
    std::mutex random_mutex;
    std::mt19937_64 random;
    int port = 0;
    bool tls = false;

    explicit Impl(ServerOptions o) : options(std::move(o)), book(options.state_file) {
        if (options.seed) {
            random.seed(*options.seed);
        } else {
            std::random_device device;
            random.seed((static_cast<std::uint64_t>(device()) << 32) ^ device());
        }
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
    impl_->server->set_payload_max_length(16 * 1024 * 1024);
    impl_->server->set_tcp_nodelay(true);

    Impl* impl = impl_.get();
    impl_->server->Post(
        kCertifierPath, [impl](const httplib::Request& req, httplib::Response& res) {
            impl->serve("certificador", res, [&](std::mt19937_64& random) {
                return certify(req.params, std::chrono::system_clock::now(), random);
            });
        });
    impl_->server->Post(kInvoicingPath,
                        [impl](const httplib::Request& req, httplib::Response& res) {
                            impl->serve("facturador", res, [&](std::mt19937_64& random) {
                                return invoice(req.params, req.body, impl->book,
                                               std::chrono::system_clock::now(), random);
                            });
                        });
    impl_->server->Post(kPdfPath, [impl](const httplib::Request& req, httplib::Response& res) {
        impl->serve("pdf", res, [&](std::mt19937_64&) {
            std::vector<FormPart> parts;
            for (const auto& [name, part] : req.files) {
                parts.push_back({part.name, part.filename, part.content_type, part.content});
            }
            return render_pdf(req.params, parts);
        });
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
}

} // namespace sim

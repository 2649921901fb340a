// quenfa-sim: the certifier, invoicing and PDF services on 127.0.0.1, to try Quenfa without
// an account. See sim/server.h for what each service checks and answers.

#include "common/error.h"
#include "sim/certificates.h"
#include "sim/server.h"

#include <signal.h>
#include <sys/stat.h>

#include <charconv>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Writes to the stream it is given, so --help can send the text to standard output while usage()
// sends the same text to standard error.
void print_usage(std::ostream& out) {
    out << "Uso:\n"
           "  quenfa-sim [--port N] [--https CERT LLAVE] [--latency MS] [--fail-rate R]\n"
           "             [--seed S] [--estado ARCHIVO] [--registro-emitidas ARCHIVO]\n"
           "  quenfa-sim --generar-certificado CERT LLAVE [--cn NOMBRE]\n"
           "\n"
           "Simula en 127.0.0.1 el certificador ("
        << sim::kCertifierPath << "), el facturador (" << sim::kInvoicingPath
        << ")\ny el servicio de PDF (" << sim::kPdfPath
        << ").\n"
           "  --port N          puerto (8787 por defecto; 0 elige uno libre)\n"
           "  --https CERT LLAVE  sirve HTTPS con ese certificado y llave PEM\n"
           "  --latency MS      espera MS milisegundos antes de cada respuesta\n"
           "  --fail-rate R     responde 503 a una fracción R (0 a 1) de los pedidos\n"
           "  --seed S          semilla fija para tokens, CAE y fallas\n"
           "  --estado ARCHIVO  últimos números emitidos (quenfa-sim-estado.json)\n"
           "  --registro-emitidas ARCHIVO  agrega a ARCHIVO una línea por factura emitida,\n"
           "                    antes de responder: fecha y hora, CUIT, punto de venta, tipo,\n"
           "                    número, CAE, documento del receptor, ImpTotal y huella del\n"
           "                    pedido (SHA-256 del pedido compacto sin Auth), separados por\n"
           "                    tabuladores\n"
           "  --generar-certificado CERT LLAVE  escribe un certificado y una llave\n"
           "                    inventados (autofirmados, válidos un año) y termina\n"
           "  -h, --help        muestra esta ayuda\n"
           "  --version         muestra la versión\n";
}

// Returns the exit status 2 so that main can end with "return usage()"; failures at run time end
// with 1 instead.
int usage() {
    print_usage(std::cerr);
    return 2;
}

// The whole text must be one number: for "80a" from_chars stops at the "a", so `end` falls short
// and the result is false. Empty text, leading blanks, a plus sign and values too large for T are
// refused as well.
template <typename T> bool parse_number(const std::string& text, T& out) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

// stod throws when there is no number or it is out of range, and `used` exposes trailing text such
// as "0.5x". A NaN fails both comparisons, so it is refused too. `out` may have been written even
// when the result is false.
bool parse_rate(const std::string& text, double& out) {
    try {
        std::size_t used = 0;
        out = std::stod(text, &used);
        return used == text.size() && out >= 0.0 && out <= 1.0;
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace

int main(int argc, char** argv) {
    // The state file and generated keys are for this user only.
    ::umask(077);
    std::vector<std::string> args(argv + 1, argv + argc);
    // Help and version count only as the sole argument; next to others they reach the loop below
    // and end in usage().
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
        print_usage(std::cout);
        return std::cout.flush() ? 0 : 1;
    }
    if (args.size() == 1 && args[0] == "--version") {
        std::cout << "quenfa-sim " << QUENFA_VERSION << std::endl;
        return std::cout ? 0 : 1;
    }
    sim::ServerOptions options;
    std::string make_cert, make_key;
    std::string common_name = "Representante de prueba (inventado)";
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Moves `i` on to the value, so the loop does not read it again as an option. At the end
        // of the arguments it returns false and leaves `i` alone. `a` stays bound to the option
        // itself, so the later branches still compare the right text.
        auto next = [&](std::string& out) {
            if (i + 1 >= args.size()) {
                return false;
            }
            out = args[++i];
            return true;
        };
        std::string value, second;
        if (a == "--port" && next(value)) {
            if (!parse_number(value, options.port) || options.port < 0 || options.port > 65535) {
                return usage();
            }
        } else if (a == "--https" && next(value) && next(second)) {
            options.https_certificate = value;
            options.https_key = second;
        } else if (a == "--latency" && next(value)) {
            long ms = 0;
            if (!parse_number(value, ms) || ms < 0) {
                return usage();
            }
            options.latency = std::chrono::milliseconds(ms);
        } else if (a == "--fail-rate" && next(value)) {
            if (!parse_rate(value, options.fail_rate)) {
                return usage();
            }
        } else if (a == "--seed" && next(value)) {
            std::uint64_t seed = 0;
            // With an unsigned type from_chars accepts no minus sign, so no range test is needed
            // here as it is for the port and the latency.
            if (!parse_number(value, seed)) {
                return usage();
            }
            options.seed = seed;
        } else if (a == "--estado" && next(value)) {
            options.state_file = value;
        } else if (a == "--registro-emitidas" && next(value)) {
            options.issued_log = value;
        } else if (a == "--generar-certificado" && next(make_cert)) {
            if (!next(make_key)) {
                return usage();
            }
        } else if (a != "--cn" || !next(common_name)) {
            // Reached by an unknown option and by one whose value is missing, since its own
            // condition then fails and the chain runs on to here. A --cn with a name makes the
            // condition false, having already stored the name.
            return usage();
        }
    }

    // Generating a certificate ends the program before any server is set up, so server options
    // given with it have no effect.
    if (!make_cert.empty()) {
        try {
            sim::write_self_signed(make_cert, make_key, common_name, 365L * 24);
        } catch (const std::exception& e) {
            std::cerr << "Error: " << e.what() << std::endl;
            return 1;
        }
        std::cout << "Certificado inventado en " << make_cert << " y llave en " << make_key
                  << std::endl;
        return 0;
    }

    // SIGINT and SIGTERM are taken by sigwait below, never by a handler on a server thread.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    // Must come before the server starts: new threads inherit this mask, and a thread with the
    // signals unblocked could take one and end the process before sigwait sees it.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    // Declared outside the try block so that it outlives the server, whose log function refers to
    // it.
    std::mutex log_mutex;
    options.log = [&log_mutex](const std::string& line) {
        std::lock_guard lock(log_mutex);
        std::cout << line << std::endl;
    };
    try {
        sim::Server server(options);
        server.start();
        {
            // The server is already running and may be logging. The inner block frees the mutex
            // before the wait below, which would otherwise hold up every log line.
            std::lock_guard lock(log_mutex);
            std::cout << "Escuchando en " << server.base_url() << std::endl;
        }
        int received = 0;
        sigwait(&stop_signals, &received);
        // Stops before the mutex is taken, so a request still finishing can write its log line
        // instead of waiting on a lock held here.
        server.stop();
        std::lock_guard lock(log_mutex);
        std::cout << "Simulador detenido." << std::endl;
    } catch (const std::exception& e) {
        std::cerr << "Error: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}

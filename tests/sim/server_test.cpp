// Tests of the simulator's server: logging, failure rate, HTTPS and its limits.

#include "common/json.h"
#include "sim/certificates.h"
#include "sim/server.h"
#include "tests/sim/sample_document.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

namespace {

namespace json = common::json;

const std::string kInvoiceTarget = std::string(sim::kInvoicingPath) +
                                   "?mail=m@x.com&api_key=SECRETO&cuit_representante=20123456786";

struct Logged {
    std::mutex mutex;
    std::vector<std::string> lines;
};

sim::ServerOptions options(Logged& logged) {
    sim::ServerOptions o;
    o.port = 0;
    o.state_file = "estado.json";
    o.log = [&logged](const std::string& line) {
        std::lock_guard lock(logged.mutex);
        logged.lines.push_back(line);
    };
    return o;
}

// A plain TCP connection to the server, for requests the HTTP clients do not send.
class RawConnection {
public:
    explicit RawConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ =
            fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        timeval wait{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    }
    ~RawConnection() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool connected() const { return connected_; }
    // False once the server no longer takes bytes (it closed the connection).
    bool send(const std::string& bytes) {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }
    // One answer: its head and the Content-Length bytes after it (or what arrived before the
    // server closed, or 10 s passed without a byte).
    std::string read_answer() {
        std::string out;
        char buffer[4096];
        ssize_t n;
        while ((n = ::recv(fd_, buffer, sizeof buffer, 0)) > 0) {
            out.append(buffer, static_cast<std::size_t>(n));
            const std::size_t head_end = out.find("\r\n\r\n");
            const std::size_t length_at = out.find("Content-Length: ");
            if (head_end != std::string::npos && length_at != std::string::npos &&
                length_at < head_end &&
                out.size() >= head_end + 4 + std::stoul(out.substr(length_at + 16))) {
                break;
            }
        }
        return out;
    }

private:
    int fd_;
    bool connected_ = false;
};

std::vector<std::string> lines_of(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

class SimServer : public test_support::InTempDir {
protected:
    Logged logged_;
};

TEST_F(SimServer, LogsOneLinePerRequestWithoutTheQuery) {
    sim::Server server(options(logged_));
    server.start();
    httplib::Client client("127.0.0.1", server.port());
    auto issued = client.Post(kInvoiceTarget, sim_test::kDocument, "application/json");
    ASSERT_TRUE(issued);
    EXPECT_EQ(issued->status, 200);
    auto unknown = client.Post("/otra/?api_key=SECRETO", "", "application/json");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->status, 404);
    EXPECT_EQ(json::parse(unknown->body).find("error")->as_string(),
              "No hay ningún servicio en /otra/.");
    server.stop();
    ASSERT_EQ(logged_.lines.size(), 2u);
    EXPECT_TRUE(std::regex_match(logged_.lines[0],
                                 std::regex("[0-9]{2}:[0-9]{2}:[0-9]{2} facturador 200 [0-9]+ ms "
                                            "aprobada 3-1-1")))
        << logged_.lines[0];
    EXPECT_TRUE(std::regex_match(logged_.lines[1],
                                 std::regex("[0-9:]{8} desconocido 404 [0-9]+ ms No hay ningún "
                                            "servicio en /otra/\\.")))
        << logged_.lines[1];
}

TEST_F(SimServer, AFailRateOfOneAnswersEveryRequestWithAServiceErrorAndIssuesNothing) {
    sim::ServerOptions o = options(logged_);
    o.fail_rate = 1.0;
    o.seed = 3;
    sim::Server server(o);
    server.start();
    httplib::Client client("127.0.0.1", server.port());
    for (int i = 0; i < 3; ++i) {
        auto res = client.Post(kInvoiceTarget, sim_test::kDocument, "application/json");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 503);
        EXPECT_EQ(res->body, "{\n  \"error\": \"Falla simulada del servicio (--fail-rate).\"\n}");
    }
    EXPECT_FALSE(std::filesystem::exists("estado.json"));
}

TEST_F(SimServer, ServesHttpsWithTheGivenCertificate) {
    sim::write_self_signed("servidor.pem", "servidor.key", "127.0.0.1", 24);
    sim::ServerOptions o = options(logged_);
    o.https_certificate = "servidor.pem";
    o.https_key = "servidor.key";
    sim::Server server(o);
    server.start();
    EXPECT_EQ(server.base_url(), "https://127.0.0.1:" + std::to_string(server.port()));
    httplib::SSLClient client("127.0.0.1", server.port());
    client.set_ca_cert_path("servidor.pem");
    client.enable_server_certificate_verification(true);
    auto res = client.Post(kInvoiceTarget, sim_test::kDocument, "application/json");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);

    sim::ServerOptions half = options(logged_);
    half.https_certificate = "servidor.pem";
    EXPECT_THROW(sim::Server{half}, common::Error);
}

TEST_F(SimServer, AppendsEachIssuedInvoiceToTheIssuedLogBeforeAnswering) {
    sim::ServerOptions o = options(logged_);
    o.issued_log = "emitidas.tsv";
    std::string first_cae;
    {
        sim::Server server(o);
        server.start();
        httplib::Client client("127.0.0.1", server.port());
        auto issued = client.Post(kInvoiceTarget, sim_test::kDocument, "application/json");
        ASSERT_TRUE(issued);
        ASSERT_EQ(issued->status, 200);
        first_cae = json::parse(issued->body)
                        .find("Response")
                        ->find("Envelope")
                        ->find("Body")
                        ->find("FECAESolicitarResponse")
                        ->find("FECAESolicitarResult")
                        ->find("FeDetResp")
                        ->find("FECAEDetResponse")
                        ->find("CAE")
                        ->as_string();
        // Read while the server still runs: the line is there once the answer is.
        ASSERT_EQ(lines_of("emitidas.tsv").size(), 1u);
        auto refused = client.Post(kInvoiceTarget, "{\"Auth\": {}}", "application/json");
        ASSERT_TRUE(refused);
        EXPECT_EQ(lines_of("emitidas.tsv").size(), 1u) << "a rejection is not issued";
    }
    {
        // Appended across restarts; the same document again has the same print, whatever
        // its token.
        sim::Server server(o);
        server.start();
        httplib::Client client("127.0.0.1", server.port());
        std::string other_token = sim_test::kDocument;
        other_token.replace(other_token.find("\"TOK\""), 5, "\"OTRO\"");
        auto again = client.Post(kInvoiceTarget, other_token, "application/json");
        ASSERT_TRUE(again);
        ASSERT_EQ(again->status, 200);
    }
    std::vector<std::string> lines = lines_of("emitidas.tsv");
    ASSERT_EQ(lines.size(), 2u);
    std::vector<std::vector<std::string>> fields;
    for (const std::string& line : lines) {
        std::vector<std::string> parts;
        std::istringstream in(line);
        for (std::string part; std::getline(in, part, '\t');) {
            parts.push_back(part);
        }
        ASSERT_EQ(parts.size(), 9u) << line;
        EXPECT_TRUE(std::regex_match(parts[0], std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2} "
                                                          "[0-9]{2}:[0-9]{2}:[0-9]{2}")))
            << line;
        EXPECT_TRUE(std::regex_match(parts[8], std::regex("[0-9a-f]{64}"))) << line;
        fields.push_back(parts);
    }
    EXPECT_EQ(std::vector<std::string>(fields[0].begin() + 1, fields[0].begin() + 6),
              (std::vector<std::string>{"30715554441", "3", "1", "1", first_cae}));
    EXPECT_EQ(fields[0][6], "\"30700000016\"");
    EXPECT_EQ(fields[0][7], "132.05");
    EXPECT_EQ(fields[1][4], "2");
    EXPECT_NE(fields[1][5], first_cae);
    EXPECT_EQ(fields[0][8], fields[1][8]);
}

TEST_F(SimServer, RefusesAChunkedBodyOverTheLimitWhileReadingIt) {
    sim::Server server(options(logged_));
    server.start();
    RawConnection connection(server.port());
    ASSERT_TRUE(connection.connected());
    ASSERT_TRUE(connection.send("POST " + kInvoiceTarget +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json"
                                "\r\nTransfer-Encoding: chunked\r\n\r\n"));
    // One MiB chunks, one past the limit; the server may stop taking them once it refused.
    const std::string chunk = "100000\r\n" + std::string(std::size_t{1} << 20, ' ') + "\r\n";
    for (std::size_t sent = 0; sent <= sim::kMaxRequestBytes; sent += std::size_t{1} << 20) {
        if (!connection.send(chunk)) {
            break;
        }
    }
    connection.send("0\r\n\r\n");
    const std::string answer = connection.read_answer();
    EXPECT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << answer.substr(0, 200);
    EXPECT_NE(answer.find("El pedido supera el máximo de 16 MiB."), std::string::npos);
}

TEST_F(SimServer, AChunkedBodyWithinTheLimitIsServed) {
    sim::Server server(options(logged_));
    server.start();
    RawConnection connection(server.port());
    ASSERT_TRUE(connection.connected());
    const std::string document = sim_test::kDocument;
    std::ostringstream request;
    request << "POST " << kInvoiceTarget
            << " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
               "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
            << std::hex << 10 << "\r\n"
            << document.substr(0, 10) << "\r\n"
            << (document.size() - 10) << "\r\n"
            << document.substr(10) << "\r\n0\r\n\r\n";
    ASSERT_TRUE(connection.send(request.str()));
    const std::string answer = connection.read_answer();
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer.substr(0, 300);
    EXPECT_NE(answer.find("\"CAE\": \"7"), std::string::npos);
}

TEST_F(SimServer, ClientsThatTrickleBytesAreCutOffAndCannotStallTheOthers) {
    sim::ServerOptions o = options(logged_);
    o.connection_time_limit = std::chrono::milliseconds(1000);
    sim::Server server(o);
    server.start();
    // More slow clients than workers, each sending a byte of its body now and then, well
    // within the 5 s a single read may wait.
    std::vector<std::unique_ptr<RawConnection>> slow;
    for (std::size_t i = 0; i < sim::kWorkers + 8; ++i) {
        slow.push_back(std::make_unique<RawConnection>(server.port()));
        ASSERT_TRUE(slow.back()->connected());
        slow.back()->send("POST /pdf/ HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n\r\n");
    }
    std::atomic<bool> done{false};
    std::thread trickle([&] {
        while (!done.load()) {
            for (auto& connection : slow) {
                connection->send("x");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    });
    // Each slow client is cut off after a second; its worker then serves this one. It comes
    // half a second later than they do: the limit counts from when a connection is first seen,
    // so one that waited in the queue since the slow ones came would be cut off with them.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    httplib::Client client("127.0.0.1", server.port());
    client.set_connection_timeout(5);
    client.set_read_timeout(5);
    auto res = client.Post(kInvoiceTarget, sim_test::kDocument, "application/json");
    done.store(true);
    trickle.join();
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
}

TEST_F(SimServer, ServesTenKeptOpenPdfConnectionsAndTheInvoiceRunAtOnce) {
    sim::Server server(options(logged_));
    server.start();
    // Ten connections that each had an answer and stay open for their next request, as the
    // PDF workers keep theirs: each holds a worker until it is used again or times out.
    std::vector<std::unique_ptr<RawConnection>> kept;
    for (int i = 0; i < 10; ++i) {
        kept.push_back(std::make_unique<RawConnection>(server.port()));
        ASSERT_TRUE(kept.back()->connected());
        ASSERT_TRUE(kept.back()->send("GET /nada HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    }
    // The invoice run and the certifier, one after the other, each with less time than the
    // kept connections hold their workers.
    for (int i = 0; i < 2; ++i) {
        httplib::Client client("127.0.0.1", server.port());
        client.set_read_timeout(3);
        client.set_write_timeout(3);
        auto res = client.Post(kInvoiceTarget, sim_test::kDocument, "application/json");
        ASSERT_TRUE(res) << httplib::to_string(res.error());
        EXPECT_EQ(res->status, 200);
    }
}

// The document of sim_test::kDocument with another point of sale: another numbering series.
std::string document_of_point_of_sale(const std::string& point_of_sale) {
    json::Value document = json::parse(sim_test::kDocument);
    document.find("FeCAEReq")->find("FeCabReq")->as_object().set("PtoVta", point_of_sale);
    return json::write_compact(document);
}

struct Served {
    int status = 0;
    std::string result; // "A" or "R"
    std::string number;
    std::string first_observation;
};

Served post_invoice(int port, const std::string& body) {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(30);
    auto res = client.Post(kInvoiceTarget, body, "application/json");
    Served out;
    if (!res) {
        return out;
    }
    out.status = res->status;
    const json::Value answer = json::parse(res->body);
    const json::Value* detail = answer.find("Response")
                                    ->find("Envelope")
                                    ->find("Body")
                                    ->find("FECAESolicitarResponse")
                                    ->find("FECAESolicitarResult")
                                    ->find("FeDetResp")
                                    ->find("FECAEDetResponse");
    out.result = detail->find("Resultado")->as_string();
    out.number = json::write_compact(*detail->find("CbteDesde"));
    if (const json::Value* obs = detail->find("Observaciones"); obs->is_object()) {
        out.first_observation = obs->find("Obs")->as_array().at(0).find("Msg")->as_string();
    }
    return out;
}

TEST_F(SimServer, ServesSeriesSideBySideAndRefusesASecondRequestOfASeriesInFlight) {
    // Each request waits its own latency: requests of different series are served at once,
    // and a second request of one series arriving while the first waits is a race the real
    // service answers with a numbering error. Two seconds leave the threads below ample time
    // to overlap.
    sim::ServerOptions o = options(logged_);
    o.latency = std::chrono::milliseconds(2000);
    sim::Server server(o);
    server.start();
    const std::vector<std::string> bodies = {
        document_of_point_of_sale("3"), document_of_point_of_sale("3"),
        document_of_point_of_sale("4"), document_of_point_of_sale("5")};
    std::vector<Served> served(bodies.size());
    std::vector<std::thread> clients;
    for (std::size_t i = 0; i < bodies.size(); ++i) {
        clients.emplace_back([&, i] { served[i] = post_invoice(server.port(), bodies[i]); });
    }
    for (std::thread& t : clients) {
        t.join();
    }
    // Point of sale 3: exactly one of the two is approved, as number 1; the other is refused
    // without a number taken, saying why.
    ASSERT_EQ(served[0].status, 200);
    ASSERT_EQ(served[1].status, 200);
    const Served& approved = served[0].result == "A" ? served[0] : served[1];
    const Served& refused = served[0].result == "A" ? served[1] : served[0];
    EXPECT_EQ(approved.result, "A");
    EXPECT_EQ(approved.number, "1");
    EXPECT_EQ(refused.result, "R");
    EXPECT_EQ(refused.first_observation,
              "Hay otro pedido en curso de la misma serie (CUIT 30715554441, punto de venta 3, "
              "tipo 1): el comprobante no corresponde al próximo a autorizar. Los comprobantes "
              "de una serie se piden de a uno.");
    // The other series were served beside them, each approved as its first number.
    for (std::size_t i : {2u, 3u}) {
        EXPECT_EQ(served[i].result, "A") << i;
        EXPECT_EQ(served[i].number, "1") << i;
    }
    // Once answered, the series takes its next request again, and the refusal took no number.
    const Served next = post_invoice(server.port(), bodies[0]);
    EXPECT_EQ(next.result, "A");
    EXPECT_EQ(next.number, "2");
}

} // namespace

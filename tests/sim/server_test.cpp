#include "sim/certificates.h"
#include "sim/server.h"

#include "common/json.h"
#include "tests/sim/sample_document.h"
#include "tests/support/temp_dir.h"

#include <httplib.h>

#include <gtest/gtest.h>

#include <mutex>
#include <regex>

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

} // namespace

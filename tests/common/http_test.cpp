// Tests of the HTTP client against loopback servers.

#include "common/http.h"
#include "tests/support/env_guard.h"
#include "tests/support/fake_server.h"
#include "tests/support/raw_server.h"
#include "tests/support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <string_view>

namespace {

using common::http::Client;
using common::http::Request;
using common::http::Response;
using common::http::TransportError;
using test_support::CannedAnswer;
using test_support::EnvGuard;
using test_support::FakeServer;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kSecretQuery = "api_key=S3cr3t-KEY&llave_privada=PRIVATE";

// Runs `request` and returns the TransportError's text; fails the test if none is thrown.
std::string failure_text(Client& client, const Request& request) {
    try {
        client.post(request);
    } catch (const TransportError& e) {
        return e.what();
    }
    ADD_FAILURE() << "no TransportError for " << request.url;
    return {};
}

// A bodyless POST to `url` with 5-second limits.
Request at(const std::string& url) {
    Request request;
    request.url = url;
    request.connect_timeout_seconds = 5;
    request.timeout_seconds = 5;
    return request;
}

void expect_free_of_query(const std::string& text) {
    EXPECT_THAT(text, Not(HasSubstr("S3cr3t")));
    EXPECT_THAT(text, Not(HasSubstr("PRIVATE")));
    EXPECT_THAT(text, Not(HasSubstr("?")));
}

TEST(FormEncode, KeepsUnreservedAndEscapesTheRest) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"abcXYZ019_.-~", "abcXYZ019_.-~"},
        {"a b", "a+b"},
        {"QUJD+/==", "QUJD%2B%2F%3D%3D"},
        {"mail+tag@x.com", "mail%2Btag%40x.com"},
        {"a&b=c?d#e%f", "a%26b%3Dc%3Fd%23e%25f"},
        {"ñ", "%C3%B1"},
        {std::string("\n\0", 2), "%0A%00"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(common::http::form_encode(in), out) << in;
    }
}

TEST(StripQuery, DropsQueryAndFragment) {
    const std::pair<std::string, std::string> cases[] = {
        {"https://h/p?a=1&b=2", "https://h/p"},
        {"https://h/p#frag", "https://h/p"},
        {"https://h/p?a=1#frag", "https://h/p"},
        {"https://h/p", "https://h/p"},
        {"", ""},
        {"?only", ""},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(common::http::strip_query(in), out) << in;
    }
}

TEST(HttpClient, PostsRawBodyWithHeadersAndReadsTheAnswer) {
    FakeServer server;
    server.push_answer({201, "{\"ok\": true}", "application/json; charset=utf-8", {}});
    Client client;
    Request request;
    request.url = server.base_url() + "/api/v1/invoice?user=a%2Bb&x=1+2";
    request.headers = {{"Accept", "application/json"}, {"X-Custom", "valor"}};
    request.body = "{\"n\": 1}";
    request.content_type = "application/json";

    auto response = client.post(request);

    EXPECT_EQ(response.status, 201);
    EXPECT_EQ(response.body, "{\"ok\": true}");
    EXPECT_EQ(response.content_type, "application/json; charset=utf-8");
    auto received = server.requests();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].method, "POST");
    EXPECT_EQ(received[0].path, "/api/v1/invoice");
    EXPECT_EQ(received[0].query, "user=a%2Bb&x=1+2");
    EXPECT_EQ(received[0].param("user"), "a+b");
    EXPECT_EQ(received[0].param("x"), "1 2");
    EXPECT_EQ(received[0].header("Accept"), "application/json");
    EXPECT_EQ(received[0].header("X-Custom"), "valor");
    EXPECT_EQ(received[0].header("Content-Type"), "application/json");
    EXPECT_EQ(received[0].body, "{\"n\": 1}");
}

TEST(HttpClient, PostsEmptyBody) {
    FakeServer server;
    Client client;
    Request request;
    request.url = server.base_url() + "/t?a=1";
    auto response = client.post(request);
    EXPECT_EQ(response.status, 200);
    auto received = server.requests();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].method, "POST");
    EXPECT_EQ(received[0].body, "");
    EXPECT_EQ(received[0].header("Content-Length"), "0");
}

TEST(HttpClient, PostsMultipartForm) {
    FakeServer server;
    Client client;
    Request request;
    request.url = server.base_url() + "/pdf";
    std::string binary("PNG\0\x01\xff", 6);
    request.form = {
        {"json_file", "factura.json", "application/json", "{\"a\": \"ñ\"}"},
        {"logo", "logo.png", "image/png", binary},
        {"campo", "", "", "texto plano"},
    };
    auto response = client.post(request);
    EXPECT_EQ(response.status, 200);
    auto received = server.requests();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_THAT(received[0].header("Content-Type"), HasSubstr("multipart/form-data"));
    ASSERT_EQ(received[0].files.size(), 3u);
    // Parts come back sorted by name.
    EXPECT_EQ(received[0].files[0].name, "campo");
    EXPECT_EQ(received[0].files[0].filename, "");
    EXPECT_EQ(received[0].files[0].content, "texto plano");
    EXPECT_EQ(received[0].files[1].name, "json_file");
    EXPECT_EQ(received[0].files[1].filename, "factura.json");
    EXPECT_EQ(received[0].files[1].content_type, "application/json");
    EXPECT_EQ(received[0].files[1].content, "{\"a\": \"ñ\"}");
    EXPECT_EQ(received[0].files[2].name, "logo");
    EXPECT_EQ(received[0].files[2].content_type, "image/png");
    EXPECT_EQ(received[0].files[2].content, binary);
}

TEST(HttpClient, ErrorStatusesAreAnswersButARedirectIsAFailureThatHidesItsBody) {
    FakeServer server;
    server.set_handler([](const test_support::RecordedRequest& req) {
        if (req.path == "/moved") {
            return CannedAnswer{302, "<a href=\"https://otro\">aquí</a>", "text/html", {}};
        }
        return CannedAnswer{500, "<html>fallo</html>", "text/html", {}};
    });
    Client client;
    auto failed = client.post(at(server.base_url() + "/x"));
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body, "<html>fallo</html>");
    EXPECT_EQ(failed.content_type, "text/html");
    std::string text = failure_text(client, at(server.base_url() + "/moved?" + kSecretQuery));
    EXPECT_EQ(text, "La dirección " + server.base_url() +
                        "/moved respondió con una redirección (estado HTTP 302); revise la "
                        "dirección configurada.");
    EXPECT_EQ(server.request_count(), 2u);
}

TEST(HttpClient, AFailureBodyIsKeptUpToItsCapAndTheRestIsReadAndDropped) {
    FakeServer server;
    const std::string big(3u << 20, 'e'); // 3 MiB
    server.set_handler([&big](const test_support::RecordedRequest& req) {
        if (req.path == "/ok") {
            return CannedAnswer{200, big, "application/pdf", {}};
        }
        if (req.path == "/small") {
            return CannedAnswer{500, "breve", "text/plain", {}};
        }
        return CannedAnswer{req.path == "/huge" ? 500 : 404, big, "text/plain", {}};
    });
    struct Case {
        const char* path;
        std::size_t failure_cap;
        std::size_t limit;
        long status;
        std::size_t kept;
        bool cut;
    } cases[] = {
        // The failure body is cut at the cap; the answer still counts as whole.
        {"/huge", 64u << 10, 16u << 20, 500, 64u << 10, true},
        {"/missing", 1000, 16u << 20, 404, 1000, true},
        {"/small", 64u << 10, 16u << 20, 500, 5, false},
        // A 200 answer is never cut by the failure cap.
        {"/ok", 64u << 10, 16u << 20, 200, 3u << 20, false},
        // A failure answer longer than the whole limit ends there, as an answer.
        {"/huge", 64u << 10, 1u << 20, 500, 64u << 10, true},
        // Without a cap a failure body is held whole, as before.
        {"/huge", std::numeric_limits<std::size_t>::max(), 16u << 20, 500, 3u << 20, false},
    };
    Client client;
    for (const Case& c : cases) {
        Request request = at(server.base_url() + c.path);
        request.max_failure_body_bytes = c.failure_cap;
        request.max_response_bytes = c.limit;
        Response response = client.post(request);
        EXPECT_EQ(response.status, c.status) << c.path;
        const std::string expected =
            c.path == std::string("/small") ? std::string("breve") : big.substr(0, c.kept);
        EXPECT_TRUE(response.body == expected) << c.path << " " << c.limit;
        EXPECT_EQ(response.body.size(), c.kept) << c.path << " " << c.limit;
        EXPECT_EQ(response.body_cut, c.cut) << c.path << " " << c.limit;
    }
    // A client whose answer was read through keeps serving.
    EXPECT_EQ(client.post(at(server.base_url() + "/small")).body, "breve");
    EXPECT_EQ(server.request_count(), std::size(cases) + 1);
}

TEST(HttpClient, TheBodyOfA200AnswerCanBeTakenAsItArrivesInsteadOfHeld) {
    FakeServer server;
    std::string pdf;
    for (int i = 0; pdf.size() < (2u << 20); ++i) {
        pdf += std::to_string(i) + ",";
    }
    server.set_handler([&pdf](const test_support::RecordedRequest& req) {
        if (req.path == "/falla") {
            return CannedAnswer{500, "fallo", "text/plain", {}};
        }
        return CannedAnswer{200, pdf, "application/pdf", {}};
    });
    Client client;
    std::string taken;
    std::size_t pieces = 0;
    Request request = at(server.base_url() + "/pdf");
    request.on_success_body = [&](std::string_view bytes) {
        taken += bytes;
        ++pieces;
    };
    Response response = client.post(request);
    EXPECT_EQ(response.status, 200);
    EXPECT_TRUE(response.body.empty());
    EXPECT_TRUE(taken == pdf);
    EXPECT_GT(pieces, 1u);

    // A failure answer is held as always, never handed on.
    taken.clear();
    request.url = server.base_url() + "/falla";
    response = client.post(request);
    EXPECT_EQ(response.status, 500);
    EXPECT_EQ(response.body, "fallo");
    EXPECT_EQ(taken, "");

    // What the taker throws ends the transfer and comes out of post().
    request.url = server.base_url() + "/pdf";
    request.on_success_body = [](std::string_view) { throw std::runtime_error("disco lleno"); };
    try {
        client.post(request);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "disco lleno");
    }
    // A longer answer than the limit is still a transport failure.
    request.on_success_body = [](std::string_view) {};
    request.max_response_bytes = 1u << 20;
    EXPECT_THROW(client.post(request), TransportError);
}

// The outcome of a request that went out and got no whole answer, as the client reports it.
struct Outcome {
    std::string reason;
    bool unknown = false;
};

Outcome failure_outcome(Client& client, const Request& request) {
    try {
        client.post(request);
    } catch (const TransportError& e) {
        return {e.reason(), e.outcome_unknown()};
    }
    ADD_FAILURE() << "no TransportError for " << request.url;
    return {};
}

TEST(HttpClient, AFreshConnectionRequestIsNeverReplayedWhenTheServerDropsIt) {
    // The server answers the first request, then reads the second and closes without a byte.
    // On a reused connection libcurl would take that as a stale connection and send the
    // request again on a new one: the server would then see it twice.
    test_support::RawServer server;
    server.push({});
    server.push({test_support::RawServer::Act::Close});
    server.set_default({test_support::RawServer::Act::Answer, 200, "{\"segunda\": true}"});
    Client client;
    Request request;
    request.url = server.base_url() + "/factura";
    request.body = "{\"n\": 1}";
    request.fresh_connection = true;
    ASSERT_EQ(client.post(request).status, 200);
    request.body = "{\"n\": 2}";
    Outcome outcome = failure_outcome(client, request);
    EXPECT_TRUE(outcome.unknown);
    EXPECT_EQ(outcome.reason, "el servidor cerró la conexión sin responder");
    EXPECT_EQ(server.request_bodies(), (std::vector<std::string>{"{\"n\": 1}", "{\"n\": 2}"}));
    EXPECT_EQ(server.connection_count(), 2u);
}

TEST(HttpClient, AnswersThatDoNotArriveWholeLeaveTheOutcomeUnknown) {
    using Act = test_support::RawServer::Act;
    struct Case {
        test_support::RawServer::Step step;
        std::size_t limit;
        const char* reason;
    };
    const std::string long_body(4096, 'x');
    const Case cases[] = {
        {{Act::Partial, 200, "{\"CAE\": \"74123456789012\"}"},
         16u << 20,
         "la respuesta llegó incompleta"},
        {{Act::Silent, 200, "", std::chrono::milliseconds(3000)},
         16u << 20,
         "se agotó el tiempo de espera"},
        {{Act::Answer, 200, long_body}, 1024, "la respuesta supera el límite de 1024 bytes"},
        {{Act::Answer, 200, std::string((1u << 20) + 1, 'x')},
         1u << 20,
         "la respuesta supera el límite de 1 MiB"},
    };
    for (const Case& c : cases) {
        test_support::RawServer server;
        server.push(c.step);
        Client client;
        Request request;
        request.url = server.base_url() + "/f?" + kSecretQuery;
        request.timeout_seconds = 1;
        request.max_response_bytes = c.limit;
        Outcome outcome = failure_outcome(client, request);
        EXPECT_TRUE(outcome.unknown) << c.reason;
        EXPECT_EQ(outcome.reason, c.reason);
        EXPECT_EQ(server.request_count(), 1u);
    }
}

TEST(HttpClient, FailuresBeforeTheRequestLeftDoNotLeaveTheOutcomeUnknown) {
    int closed_port;
    {
        FakeServer gone;
        closed_port = gone.port();
    }
    Client client;
    Outcome refused =
        failure_outcome(client, at("http://127.0.0.1:" + std::to_string(closed_port) + "/x"));
    EXPECT_FALSE(refused.unknown);
    EXPECT_EQ(refused.reason, "no se pudo conectar con el servidor");
}

TEST(HttpClient, PlainHttpIsRefusedUnlessTheHostIsThisMachine) {
    Client client;
    for (const char* url : {"http://facturador.example.invalid/api?", "HTTP://10.1.2.3:8080/x?",
                            "http://127.0.0.1.example.invalid/x?"}) {
        std::string text = failure_text(client, at(url + std::string(kSecretQuery)));
        EXPECT_EQ(text, "La dirección " + common::http::strip_query(url) +
                            " no usa https: las credenciales viajarían sin cifrar.");
    }
    int closed_port;
    {
        FakeServer gone;
        closed_port = gone.port();
    }
    const std::string port = std::to_string(closed_port);
    for (const std::string& url : {"http://127.0.0.1:" + port, "http://localhost:" + port,
                                   "http://[::1]:" + port, "http://127.8.9.10:" + port}) {
        EXPECT_THAT(failure_text(client, at(url + "/x")), Not(HasSubstr("no usa https"))) << url;
    }
}

TEST(HttpClient, ReusesOneConnectionForManyRequests) {
    FakeServer server;
    Client client;
    for (int i = 0; i < 25; ++i) {
        Request request;
        request.url = server.base_url() + "/n?i=" + std::to_string(i);
        request.body = "{}";
        request.content_type = "application/json";
        ASSERT_EQ(client.post(request).status, 200);
    }
    EXPECT_EQ(server.request_count(), 25u);
    EXPECT_EQ(server.connection_count(), 1u);
}

TEST(HttpClient, SeparateClientsOpenSeparateConnections) {
    FakeServer server;
    {
        Client first;
        first.post(at(server.base_url() + "/a"));
    }
    Client second;
    second.post(at(server.base_url() + "/b"));
    EXPECT_EQ(server.connection_count(), 2u);
}

TEST(HttpClient, TimeOutIsATransportErrorWithoutQuery) {
    FakeServer server;
    server.push_answer({200, "{}", "application/json", std::chrono::milliseconds(1800)});
    Client client;
    Request request;
    request.url = server.base_url() + "/slow?" + kSecretQuery;
    request.timeout_seconds = 1;
    auto started = std::chrono::steady_clock::now();
    std::string text = failure_text(client, request);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1700));
    EXPECT_THAT(text, HasSubstr(server.base_url() + "/slow"));
    EXPECT_THAT(text, HasSubstr("se agotó el tiempo de espera"));
    expect_free_of_query(text);
}

TEST(HttpClient, RefusedConnectionAndBadAddressesAreTransportErrorsWithoutQuery) {
    int closed_port;
    {
        FakeServer gone;
        closed_port = gone.port();
    }
    Client client;
    const std::string urls[] = {
        "http://127.0.0.1:" + std::to_string(closed_port) + "/x?" + kSecretQuery,
        std::string("ftp://127.0.0.1/x?") + kSecretQuery,
        std::string("no es una dirección?") + kSecretQuery,
        std::string("http://[::1/x?") + kSecretQuery,
    };
    const char* reasons[] = {"no se pudo conectar con el servidor",
                             "la dirección no usa http ni https", "", ""};
    for (size_t i = 0; i < std::size(urls); ++i) {
        std::string text = failure_text(client, at(urls[i]));
        EXPECT_THAT(text, HasSubstr(common::http::strip_query(urls[i]))) << urls[i];
        EXPECT_THAT(text, HasSubstr(reasons[i])) << urls[i];
        expect_free_of_query(text);
    }
    // A password in the address is not shown either.
    std::string text = failure_text(
        client, at("http://ana:S3cr3t@127.0.0.1:" + std::to_string(closed_port) + "/x?a=1"));
    EXPECT_THAT(text, HasSubstr("http://127.0.0.1:" + std::to_string(closed_port) + "/x"));
    expect_free_of_query(text);
}

class HttpsClient : public test_support::InTempDir {
protected:
    EnvGuard env_{"CURL_CA_BUNDLE"};
    FakeServer server_{FakeServer::Tls::On};
};

TEST_F(HttpsClient, TrustedCertificateAnswers) {
    test_support::set_setting("CURL_CA_BUNDLE", server_.certificate_path().c_str());
    Client client;
    for (int i = 0; i < 3; ++i) {
        auto response = client.post(at(server_.base_url() + "/ok?a=1"));
        EXPECT_EQ(response.status, 200);
    }
    EXPECT_EQ(server_.request_count(), 3u);
    EXPECT_EQ(server_.connection_count(), 1u);
}

TEST_F(HttpsClient, UntrustedCertificateIsRefusedWithoutQuery) {
    test_support::write_unrelated_certificate("other-ca.pem");
    test_support::set_setting("CURL_CA_BUNDLE", (dir_.path() / "other-ca.pem").c_str());
    Client client;
    std::string text = failure_text(client, at(server_.base_url() + "/x?" + kSecretQuery));
    EXPECT_THAT(text, HasSubstr(server_.base_url() + "/x"));
    EXPECT_THAT(text, HasSubstr("el certificado del servidor no es de confianza"));
    expect_free_of_query(text);
    EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(HttpsClient, SystemStoreDoesNotTrustTheThrowawayCertificate) {
    test_support::unset_setting("CURL_CA_BUNDLE");
    Client client;
    EXPECT_THROW(client.post(at(server_.base_url() + "/x")), TransportError);
    EXPECT_EQ(server_.request_count(), 0u);
}

} // namespace

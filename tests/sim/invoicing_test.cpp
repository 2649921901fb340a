// Tests of the simulated invoicing service.

#include "common/error.h"
#include "common/text.h"
#include "facturador/invoicing_client.h"
#include "sim/certifier.h"
#include "sim/invoicing.h"
#include "tests/sim/sample_document.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

namespace {

namespace json = common::json;
using sim_test::kDocument;
using std::chrono::system_clock;
using test_support::read_text;
using test_support::write_text;

// 2024-05-01 13:00:00 UTC.
const system_clock::time_point kNow = system_clock::from_time_t(1714568400);

// The three query parameters the service asks for. Both send() helpers pass them, so those tests
// vary only the document; the test of error answers builds incomplete sets of its own.
const sim::Params kQuery = {
    {"mail", "yo@estudio.com"}, {"api_key", "K1"}, {"cuit_representante", "20123456786"}};

// Follows the path one member at a time and returns a reference into doc, so assigning to the
// result edits the document in place. Each step must already exist, the last one included: a
// misspelt name throws with that name instead of adding a member or dereferencing null. An empty
// path gives doc itself.
json::Value& member(json::Value& doc, std::initializer_list<const char*> path) {
    json::Value* v = &doc;
    for (const char* step : path) {
        v = v->find(step);
        if (v == nullptr) {
            throw std::runtime_error(std::string("no member ") + step);
        }
    }
    return *v;
}

// Goes down to the part of the answer that holds the outcome, for issued and rejected invoices
// alike. The steps are not checked for null, so callers look at the status first or send a
// document known to get this shape. The reference points into answer, which has to outlive it.
const json::Value& detail(const json::Value& answer) {
    return *answer.find("Response")
                ->find("Envelope")
                ->find("Body")
                ->find("FECAESolicitarResponse")
                ->find("FECAESolicitarResult")
                ->find("FeDetResp")
                ->find("FECAEDetResponse");
}

// Calls the simulated service directly, with no process or network. The book, the random generator
// and the fixed time kNow are shared by the sends of one test, so numbers carry on from one send
// to the next, while another test starts with its own book.
class SimInvoicing : public test_support::InTempDir {
protected:
    sim::NumberBook book_{"estado.json"};
    // The fixed seed gives the same sequence on each run, so a failure can be repeated.
    std::mt19937_64 random_{11};

    sim::Answer send(const std::string& body) {
        return sim::invoice(kQuery, body, book_, kNow, random_);
    }
    sim::Answer send(const json::Value& doc) { return send(json::write_compact(doc)); }
};

TEST_F(SimInvoicing, IssuesConsecutiveNumbersPerTaxpayerPointOfSaleAndTypeAcrossRestarts) {
    const json::Value doc = json::parse(kDocument);
    // Each variant changes one of the three parts of the numbering key, which shows that each part
    // alone starts a separate sequence.
    json::Value other_point = doc;
    member(other_point, {"FeCAEReq", "FeCabReq", "PtoVta"}) = "4";
    json::Value other_type = doc;
    member(other_type, {"FeCAEReq", "FeCabReq", "CbteTipo"}) = "6";
    json::Value other_cuit = doc;
    member(other_cuit, {"Auth", "Cuit"}) = "27412345679";

    // The sequences are interleaved on purpose: the last send of doc must get 3, although three
    // sends with other keys came after its 2.
    const std::pair<const json::Value*, const char*> sends[] = {
        {&doc, "1"},        {&doc, "2"},        {&other_point, "1"},
        {&other_type, "1"}, {&other_cuit, "1"}, {&doc, "3"},
    };
    for (const auto& [sent, number] : sends) {
        sim::Answer a = send(*sent);
        ASSERT_EQ(a.status, 200) << a.body;
        const json::Value answer = json::parse(a.body);
        EXPECT_EQ(*answer.find("Request"), *sent);
        const json::Value& d = detail(answer);
        EXPECT_EQ(d.find("Resultado")->as_string(), "A");
        EXPECT_EQ(d.find("CbteDesde")->integer_digits(), number);
        // An answer covers a single invoice, so the first and last number of its range are equal.
        EXPECT_EQ(d.find("CbteHasta")->integer_digits(), number);
        const std::string& cae = d.find("CAE")->as_string();
        EXPECT_EQ(cae.size(), 14u);
        EXPECT_EQ(cae.find_first_not_of("0123456789"), std::string::npos) << cae;
        // Ten days after 1 May 2024, the day of kNow.
        EXPECT_EQ(d.find("CAEFchVto")->as_string(), "20240511");
        // The program reads the number and the CAE from this answer.
        facturador::ServiceAnswer read;
        facturador::read_answer(a.body, read);
        EXPECT_EQ(read.number, number);
        // Stops here when there is no CAE, because the next line dereferences the optional.
        ASSERT_TRUE(read.cae.has_value());
        EXPECT_EQ(read.cae->as_string(), cae);
    }
    // Keys are CUIT, point of sale and type, in order of first use rather than sorted: 4-1 comes
    // before 3-6. The values are the last numbers given, not the next ones.
    EXPECT_EQ(read_text("estado.json"), "{\n"
                                        "    \"ultimos_numeros\": {\n"
                                        "        \"30715554441-3-1\": 3,\n"
                                        "        \"30715554441-4-1\": 1,\n"
                                        "        \"30715554441-3-6\": 1,\n"
                                        "        \"27412345679-3-1\": 1\n"
                                        "    }\n"
                                        "}");
    // A second book on the same file stands for a restart: it knows only what the first one wrote
    // to disk.
    sim::NumberBook restarted("estado.json");
    // peek() tells the next number without using it up, here 4 after a stored 3; take() hands it
    // out, here 2 after a stored 1.
    EXPECT_EQ(restarted.peek(sim::NumberBook::key("30715554441", "3", "1")), 4);
    EXPECT_EQ(restarted.take(sim::NumberBook::key("30715554441", "4", "1")), 2);
}

TEST_F(SimInvoicing, RejectsADocumentThatFailsACheckWithoutTakingANumber) {
    // One edit to a valid document and the exact messages it must cause, in order.
    struct Case {
        std::function<void(json::Value&)> change;
        std::vector<std::string> observations;
    };
    const Case cases[] = {
        {[](json::Value& d) { member(d, {"Auth"}).as_object().erase("Token"); },
         {"Falta Auth.Token."}},
        {[](json::Value& d) {
             member(d, {"Auth", "Sign"}) = "";
         },
         {"Auth.Sign está vacío."}},
        {[](json::Value& d) {
             // Text in place of a boolean: the type counts, not how the value reads.
             member(d, {"Auth", "testing"}) = "false";
         },
         {"Auth.testing debe ser true o false."}},
        {[](json::Value& d) {
             // Only the type is reported. The sums that use this amount add no message of their
             // own, though text cannot be added up.
             member(d, {"FeCAEReq", "FeDetReq", "ImpNeto"}) = "110";
         },
         {"FeCAEReq.FeDetReq.ImpNeto debe ser un número."}},
        {[](json::Value& d) {
             // The index in the message counts from 0, so Items[1] is the second item.
             member(d, {"FeCAEReq", "FeDetReq", "Items"}).as_array()[1].as_object().erase("IVA");
         },
         {"Falta FeCAEReq.FeDetReq.Items[1].IVA."}},
        {[](json::Value& d) {
             member(d, {"FeCAEReq", "FeDetReq", "Iva"}) = json::Object();
         },
         {"FeCAEReq.FeDetReq.Iva debe ser una lista."}},
        {[](json::Value& d) {
             // Two cents above the sum of the parts, 132.05; messages write amounts with a decimal
             // comma.
             member(d, {"FeCAEReq", "FeDetReq", "ImpTotal"}) = 132.07;
         },
         {"ImpTotal (132,07) no coincide con ImpTotConc + ImpNeto + ImpOpEx + ImpTrib + ImpIVA "
          "(132,05)."}},
        {[](json::Value& d) {
             // One wrong amount breaks two rules. The parts now add up to 132.05 - 22.05 + 21.00 =
             // 131.00, which no longer matches the total, and 21.00 differs from the 22.05 of the
             // Iva list.
             member(d, {"FeCAEReq", "FeDetReq", "ImpIVA"}) = 21.0;
         },
         {"ImpTotal (132,05) no coincide con ImpTotConc + ImpNeto + ImpOpEx + ImpTrib + ImpIVA "
          "(131,00).",
          "ImpIVA (21,00) no coincide con la suma de los importes de Iva (22,05)."}},
        {[](json::Value& d) {
             // The total follows the changed VAT, the Iva list does not.
             member(d, {"FeCAEReq", "FeDetReq", "ImpIVA"}) = 22.06;
             // Raised by the same cent as the VAT, 110.00 + 22.06 = 132.06, so the rule on the
             // total holds and just the one on the Iva list fails.
             member(d, {"FeCAEReq", "FeDetReq", "ImpTotal"}) = 132.06;
         },
         {"ImpIVA (22,06) no coincide con la suma de los importes de Iva (22,05)."}},
        {[](json::Value& d) {
             // A total one cent off: the invoicing service refuses it, and so does validar.
             member(d, {"FeCAEReq", "FeDetReq", "ImpTotal"}) = 132.06;
         },
         {"ImpTotal (132,06) no coincide con ImpTotConc + ImpNeto + ImpOpEx + ImpTrib + ImpIVA "
          "(132,05)."}},
        {[](json::Value& d) {
             // Without an Iva list the VAT must be 0.
             member(d, {"FeCAEReq", "FeDetReq"}).as_object().erase("Iva");
         },
         {"ImpIVA (22,05) no coincide con la suma de los importes de Iva (0,00)."}},
        {[](json::Value& d) {
             member(d, {"FeCAEReq", "FeDetReq", "CbteFch"}) = "1/5/2024";
         },
         {"La fecha del comprobante debe tener la forma AAAAMMDD (\"1/5/2024\")."}},
        {[](json::Value& d) {
             // Two independent faults in one document: both are reported, the date before the
             // items.
             member(d, {"FeCAEReq", "FeDetReq", "Items"}) = json::Array();
             member(d, {"FeCAEReq", "FeDetReq", "CbteFch"}) = "";
         },
         {"La fecha del comprobante debe tener la forma AAAAMMDD (\"\").",
          "La factura no tiene ítems."}},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // Parsed anew for each case, so that one edit does not carry over into the next.
        json::Value doc = json::parse(kDocument);
        cases[i].change(doc);
        sim::Answer a = send(doc);
        // A rejection is a normal answer with status 200; the outcome is in the document, not in
        // the HTTP status.
        ASSERT_EQ(a.status, 200) << i;
        const json::Value answer = json::parse(a.body);
        // The request is echoed as it was sent, even when its shape is wrong.
        EXPECT_EQ(*answer.find("Request"), doc) << i;
        const json::Value& d = detail(answer);
        EXPECT_EQ(d.find("Resultado")->as_string(), "R") << i;
        EXPECT_TRUE(d.find("CAE")->is_null()) << i;
        // A rejection still names the number the invoice would have had. It stays 1 through all
        // the cases because none of them uses it up.
        EXPECT_EQ(d.find("CbteDesde")->integer_digits(), "1") << i;
        std::vector<std::string> messages;
        for (const json::Value& obs : d.find("Observaciones")->find("Obs")->as_array()) {
            messages.push_back(obs.find("Msg")->as_string());
        }
        EXPECT_EQ(messages, cases[i].observations) << i;
        // The short text for the log gives only the first observation, even when there are
        // several.
        EXPECT_EQ(a.detail, "rechazada: " + cases[i].observations[0]) << i;
        facturador::ServiceAnswer read;
        facturador::read_answer(a.body, read);
        EXPECT_FALSE(read.cae.has_value()) << i;
    }
    // The next number is still 1 after all the rejections, so they leave no gap in the sequence.
    EXPECT_EQ(book_.peek(sim::NumberBook::key("30715554441", "3", "1")), 1);

    // Amounts whose sum carries the binary error of adding cents are accepted.
    json::Value sum = json::parse(kDocument);
    // A billionth over the total passes while the one cent of the case above is refused, so the
    // comparison needs a tolerance between the two.
    member(sum, {"FeCAEReq", "FeDetReq", "ImpTotal"}) = 132.05 + 1e-9;
    EXPECT_EQ(detail(json::parse(send(sum).body)).find("Resultado")->as_string(), "A");
}

TEST_F(SimInvoicing, ATokenIsAcceptedOnlyInTheEnvironmentItWasHandedOutFor) {
    const std::string testing_token = sim::environment_token(true, random_);
    const std::string production_token = sim::environment_token(false, random_);
    // Comparing an optional with a bool holds only if it has a value and that value is equal, so a
    // token that is not recognised would fail here.
    EXPECT_EQ(sim::token_environment(testing_token), true);
    EXPECT_EQ(sim::token_environment(production_token), false);
    EXPECT_EQ(sim::token_environment("TOKEN"), std::nullopt);
    // The right prefix and encoding are not enough: an unknown environment name also counts as no
    // environment.
    EXPECT_EQ(sim::token_environment(common::text::base64_encode("quenfa-sim|otro|x")),
              std::nullopt);
    struct Case {
        std::string token;
        bool testing;
        const char* resultado;
        const char* observation; // of a rejection
    };
    const Case cases[] = {
        {testing_token, true, "A", ""},
        {production_token, false, "A", ""},
        {"TOKEN", true, "A", ""}, // not one of the simulator's: taken as it is
        {testing_token, false, "R",
         "ValidacionDeToken: el token fue otorgado para el ambiente de homologación y la "
         "factura se pidió en el de producción (Auth.testing)."},
        {production_token, true, "R",
         "ValidacionDeToken: el token fue otorgado para el ambiente de producción y la factura "
         "se pidió en el de homologación (Auth.testing)."},
    };
    for (const Case& c : cases) {
        json::Value doc = json::parse(kDocument);
        member(doc, {"Auth", "Token"}) = c.token;
        // The environment the invoice asks for, to be matched against the one inside the token.
        member(doc, {"Auth", "testing"}) = c.testing;
        const json::Value answer = json::parse(send(doc).body);
        const json::Value& d = detail(answer);
        EXPECT_EQ(d.find("Resultado")->as_string(), c.resultado) << c.observation;
        // The message is compared for rejections only; approved cases have none to look up.
        if (std::string(c.resultado) == "R") {
            EXPECT_TRUE(d.find("CAE")->is_null());
            EXPECT_EQ(d.find("Observaciones")->find("Obs")->as_array()[0].find("Msg")->as_string(),
                      c.observation);
        }
    }
}

TEST_F(SimInvoicing, AnswersAnErrorToWhatIsNoDocumentOrLacksTheQuery) {
    struct Case {
        sim::Params query;
        std::string body;
        int status;
        std::string error;
    };
    // The first two cases have a good query and a bad body, answered with 400; the other two have
    // a good body and a bad query, answered with 401. An empty parameter is reported like an
    // absent one.
    const Case cases[] = {
        {kQuery, "<html>", 400, "El cuerpo no es JSON válido: "},
        {kQuery, "[1]", 400, "El cuerpo debe ser un objeto JSON."},
        {{{"mail", "m"}, {"api_key", "k"}},
         kDocument,
         401,
         "Falta el parámetro cuit_representante."},
        {{{"mail", ""}, {"api_key", "k"}, {"cuit_representante", "1"}},
         kDocument,
         401,
         "Falta el parámetro mail."},
    };
    for (const Case& c : cases) {
        // Calls the service itself because send() would fill in the complete query.
        sim::Answer a = sim::invoice(c.query, c.body, book_, kNow, random_);
        EXPECT_EQ(a.status, c.status) << c.body;
        // rfind() from position 0 can match only at the start, which makes this a prefix test. The
        // first case needs it, as its message ends with a colon and the parser's own words may
        // follow.
        EXPECT_EQ(json::parse(a.body).find("error")->as_string().rfind(c.error, 0), 0u) << a.body;
    }
    // Neither making the book nor answering these errors writes the state file.
    EXPECT_FALSE(std::filesystem::exists("estado.json"));
}

TEST_F(SimInvoicing, AStateFileOfAnotherShapeIsRefused) {
    // In turn: broken JSON, no list of numbers, a number given as text, and a negative number.
    // Refusing them matters because starting again from 1 would hand out numbers already used.
    for (const char* text :
         {"{", "{}", R"({"ultimos_numeros": {"a": "1"}})", R"({"ultimos_numeros": {"a": -1}})"}) {
        write_text("malo.json", text);
        EXPECT_THROW(sim::NumberBook("malo.json"), common::Error) << text;
    }
}

} // namespace

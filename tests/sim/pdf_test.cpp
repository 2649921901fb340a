// Tests of the simulated PDF service.

#include "common/fs.h"
#include "common/json.h"
#include "sim/pdf.h"
#include "sim/server.h"
#include "tests/sim/process.h"
#include "tests/sim/sample_document.h"
#include "tests/support/build_paths.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <httplib.h>

namespace {

namespace json = common::json;
using sim_test::pdf_pages;
using sim_test::pdf_text;
using test_support::write_text;

// The simulator in this process on a free port, and an invoice issued by it whose answer is
// kept as the program keeps result files (indented JSON).
class SimPdf : public test_support::InTempDir {
protected:
    // The lambda fills the options in place because the server takes them at construction. Port 0
    // leaves the choice of a free port to the system, so the real number is read from
    // server_.port() once it runs. Declared before client_, the server is destroyed after it.
    sim::Server server_{[] {
        sim::ServerOptions o;
        o.port = 0;
        o.state_file = "estado.json";
        return o;
    }()};
    std::unique_ptr<httplib::Client> client_;
    // The answer to the invoice issued in SetUp(). A later issue() does not change it, so a test
    // that wants another invoice rendered must upload the string that call returned.
    std::string result_;
    // Unlike result_, this follows every issue() whose answer has a CAE string, not just the one
    // in SetUp().
    std::string cae_;
    std::string logo_ =
        common::fs::read_file(std::string(test_support::examples_dir()) + "/logo_ejemplo.png");

    void SetUp() override {
        server_.start();
        client_ = std::make_unique<httplib::Client>("127.0.0.1", server_.port());
        client_->set_read_timeout(60, 0);
        // This is the first invoice of a fresh server, which is why the rendering test can expect
        // number 00000001.
        result_ = issue(sim_test::kDocument);
    }

    // Posts the document and returns the whole answer, approved or rejected, re-indented for use
    // in json_part(). It also updates cae_ as a side effect.
    std::string issue(const std::string& document) {
        auto res = client_->Post(std::string(sim::kInvoicingPath) +
                                     "?mail=m@x.com&api_key=K&cuit_representante=20123456786",
                                 document, "application/json");
        // ASSERT_TRUE can't be used in a function that returns a value, so a failed request is
        // recorded here and the function then leaves with an empty string.
        EXPECT_TRUE(res);
        if (!res) {
            return {};
        }
        json::Value answer = json::parse(res->body);
        // No step of this path is checked for null, so the answer must have every level down to
        // CAE, even for a rejection.
        const json::Value* cae = answer.find("Response")
                                     ->find("Envelope")
                                     ->find("Body")
                                     ->find("FECAESolicitarResponse")
                                     ->find("FECAESolicitarResult")
                                     ->find("FeDetResp")
                                     ->find("FECAEDetResponse")
                                     ->find("CAE");
        // When CAE is not a string, cae_ keeps the value from the previous invoice.
        if (cae->is_string()) {
            cae_ = cae->as_string();
        }
        return json::write_indented(answer);
    }

    // The upload of the render: query and text field subtotal_incluido_iva, then json_file,
    // logo_file and template_file.
    httplib::Result upload(const httplib::MultipartFormDataItems& items,
                           const std::string& flag = "false") {
        // The flag goes into the query only and is not escaped. The text field of the same name
        // has to be among the items, which lets a test leave it out or make the two disagree.
        return client_->Post(std::string(sim::kPdfPath) + "?subtotal_incluido_iva=" + flag,
                             httplib::Headers{{"Accept", "application/pdf,application/json;q=0.9,"
                                                         "*/*;q=0.8"}},
                             items);
    }

    // A part whose name and type are both acceptable. The cases about a wrong name or type build
    // theirs by hand.
    httplib::MultipartFormData json_part(const std::string& content) const {
        return {"json_file", content, "1-30700000016-1-3-1-.json", "application/json"};
    }
};

// An empty file name and content type make this a plain text field instead of a file. Its value
// matches the default flag of upload().
const httplib::MultipartFormData kFlagOff{"subtotal_incluido_iva", "false", "", ""};

TEST_F(SimPdf, RendersOnePageThatPopplerReadsAndThatShowsTheInvoice) {
    auto res =
        upload({kFlagOff,
                json_part(result_),
                {"logo_file", logo_, "logo_ejemplo.png", "image/png"},
                {"template_file", "<html></html>", "invoice_template_custom.html", "text/html"}});
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/pdf");
    // The Poppler tools read from disk, so the body is saved in the current folder, where
    // run_program() starts them.
    write_text("factura.pdf", res->body);
    EXPECT_EQ(pdf_pages("factura.pdf"), 1);
    const std::string text = pdf_text("factura.pdf");
    // With an empty cae_ the first search below would be satisfied by the label alone.
    ASSERT_EQ(cae_.size(), 14u);
    // These follow from kDocument: net 100,00 + 10,00 = 110,00, VAT 21,00 + 1,05 = 22,05, total
    // 132,05. Point of sale 3 is padded to five digits, the invoice number to eight and type 1 to
    // three; the date 20240501 becomes 01/05/2024, and amounts use a decimal comma.
    for (const std::string& expected : {std::string("CAE N°: ") + cae_,
                                        std::string("FACTURA"),
                                        std::string("COD. 001"),
                                        std::string("Panadería La Ñata SRL"),
                                        std::string("Punto de Venta: 00003"),
                                        std::string("Comp. Nro: 00000001"),
                                        std::string("Fecha de Emisión: 01/05/2024"),
                                        std::string("CUIT: 30715554441"),
                                        std::string("Cliente SA"),
                                        std::string("Pan"),
                                        std::string("Libro"),
                                        std::string("10,5%"),
                                        std::string("Importe Neto Gravado: $"),
                                        std::string("110,00"),
                                        std::string("22,05"),
                                        std::string("1,05"),
                                        std::string("Importe Total: $"),
                                        std::string("132,05"),
                                        std::string("Fecha de Vto. de CAE:"),
                                        std::string("sin validez fiscal")}) {
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
    }
    // The heading that pdfimages prints does not contain the word "image", so finding it means
    // that at least one picture is listed.
    sim_test::ProgramResult images = sim_test::run_program({"pdfimages", "-list", "factura.pdf"});
    EXPECT_NE(images.out.find("image"), std::string::npos) << images.out;

    // The same invoice without logo and template must list no picture, which ties the one found
    // above to the logo.
    auto plain = upload({kFlagOff, json_part(result_)});
    ASSERT_TRUE(plain);
    write_text("sin_logo.pdf", plain->body);
    images = sim_test::run_program({"pdfimages", "-list", "sin_logo.pdf"});
    EXPECT_EQ(images.out.find("image"), std::string::npos) << images.out;
}

TEST_F(SimPdf, TheLetterAndNameFollowTheInvoiceTypeAndSubtotalsShowWhenAsked) {
    json::Value doc = json::parse(sim_test::kDocument);
    // Only the type changes, so the items and amounts are still those of kDocument.
    doc.find("FeCAEReq")->find("FeCabReq")->as_object().set("CbteTipo", "6");
    const std::string b = issue(json::write_compact(doc));
    // Query and text field must both say "true", since the service refuses a form where they
    // differ.
    auto res = upload({{"subtotal_incluido_iva", "true", "", ""}, json_part(b)}, "true");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    write_text("b.pdf", res->body);
    const std::string text = pdf_text("b.pdf");
    EXPECT_NE(text.find("COD. 006"), std::string::npos) << text;
    EXPECT_NE(text.find("Subtotal"), std::string::npos) << text;
    EXPECT_NE(text.find("121,00"), std::string::npos) << text; // 100 + 21 on the first item
}

TEST_F(SimPdf, RefusesAFormThatIsNotTheRenderUpload) {
    json::Value rejected = json::parse(sim_test::kDocument);
    // An empty Sign gets the invoice rejected. The answer still has its authorization detail but
    // no CAE, so it reaches a different refusal from the "{}" case.
    rejected.find("Auth")->as_object().set("Sign", "");
    const std::string no_cae = issue(json::write_compact(rejected));
    struct Case {
        const char* what;
        httplib::MultipartFormDataItems items;
        std::string flag;
        int status;
        std::string error;
    };
    // Status 400 stands for a malformed form or parameter, 415 for a wrong part type and 422 for a
    // readable form whose content can't be rendered. In "bad flag" the field also differs from the
    // query, so its message shows that the parameter's value is checked first. In "not utf-8" the
    // byte F1 is followed by a quote, which is no valid sequence. The "bad png" logo is the 8-byte
    // PNG signature plus 4 bytes of text, 12 in all, so a check of the signature alone would
    // accept it.
    const Case cases[] = {
        {"no json_file", {kFlagOff}, "false", 400, "Falta el archivo json_file."},
        {"no text field",
         {json_part(result_)},
         "false",
         400,
         "Falta el campo de texto subtotal_incluido_iva del formulario."},
        {"field differs",
         {kFlagOff, json_part(result_)},
         "true",
         400,
         "El campo subtotal_incluido_iva no coincide con el parámetro."},
        {"bad flag",
         {kFlagOff, json_part(result_)},
         "si",
         400,
         "El parámetro subtotal_incluido_iva debe ser \"true\" o \"false\"."},
        {"json type",
         {kFlagOff, {"json_file", result_, "r.json", "text/plain"}},
         "false",
         415,
         "json_file debe tener el tipo application/json."},
        {"json name",
         {kFlagOff, {"json_file", result_, "r.txt", "application/json"}},
         "false",
         400,
         "json_file debe ser un archivo .json (se recibió \"r.txt\")."},
        {"not utf-8",
         {kFlagOff, json_part("{\"a\": \"\xf1\"}")},
         "false",
         400,
         "json_file no está en UTF-8."},
        {"no cae",
         {kFlagOff, json_part(no_cae)},
         "false",
         422,
         "La factura no tiene CAE: no se genera el PDF."},
        {"no detail",
         {kFlagOff, json_part("{}")},
         "false",
         422,
         "json_file no tiene el detalle de autorización (FECAEDetResponse)."},
        {"unknown part",
         {kFlagOff, json_part(result_), {"otro", "x", "", ""}},
         "false",
         400,
         "Parte desconocida en el formulario: \"otro\"."},
        {"bad png",
         {kFlagOff,
          json_part(result_),
          {"logo_file", std::string("\x89PNG\r\n\x1a\nroto", 12), "l.png", "image/png"}},
         "false",
         422,
         "El logo no es una imagen PNG válida."},
    };
    for (const Case& c : cases) {
        auto res = upload(c.items, c.flag);
        ASSERT_TRUE(res) << c.what;
        EXPECT_EQ(res->status, c.status) << c.what;
        // The message is compared whole, so rewording an error in the service means changing it
        // here too.
        EXPECT_EQ(json::parse(res->body).find("error")->as_string(), c.error) << c.what;
    }
}

} // namespace

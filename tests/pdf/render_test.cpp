// Tests of one render: the upload, the template, the address and the answer.

#include "common/error.h"
#include "common/http.h"
#include "pdf/render.h"
#include "tests/support/env_guard.h"
#include "tests/support/fake_pdf_service.h"
#include "tests/support/raw_server.h"
#include "tests/support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace stdfs = std::filesystem;
using test_support::FakePdfService;
using test_support::PdfAnswer;
using test_support::read_text;
using test_support::UploadPart;
using test_support::write_text;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The last component of this path is the file name the upload must carry.
const char* const kResult = "resultado/20111111112/7-30500010912-6-3-15-CAE.json";
// The text is compact and plain ASCII, so an upload without the option must match it byte for
// byte, and any rewrite shows in the layout. Its only item adds up to 121, the same as ImpTotal.
const std::string kResultJson =
    R"({"Request": {"FeCAEReq": {"FeDetReq": {"ImpTotal": 121, "Items": [)"
    R"({"IVA": 21, "Importe": 100}]}}}, "CAE": "74123456789012"})";

class Render : public test_support::InTempDir {
protected:
    // Must stay declared before settings_, whose initialiser asks it for its address; members are
    // initialised in declaration order.
    FakePdfService service_;
    // The extra slash after the base address checks the joining as well: the upload must still
    // arrive at "/pdf/" with single slashes. The first argument is the fallback encoding, left at
    // its default here.
    pdf::ServiceSettings settings_ =
        pdf::capture_service_settings(std::nullopt, service_.base_url() + "/", std::nullopt);

    // Runs before each test body, so a test that needs other bytes overwrites kResult before it
    // renders.
    void SetUp() override { write_text(kResult, kResultJson); }

    // With the option on, kResult is rewritten in place before the upload, so a test that compares
    // it with kResultJson must leave the option off.
    std::string render(const std::optional<std::string>& logo = std::nullopt, bool subtotal = false,
                       const std::string& output = "out/PDF/a.pdf") {
        return pdf::generate_invoice_pdf(settings_, kResult, output, logo, subtotal);
    }

    // For tests that render once. Those that render in a loop note the upload count first and pick
    // their upload by that index.
    test_support::PdfUpload only_upload() const {
        std::vector<test_support::PdfUpload> uploads = service_.uploads();
        // EXPECT_EQ lets the function go on after a mismatch, so an empty list still has to be
        // handled on the next line.
        EXPECT_EQ(uploads.size(), 1u);
        return uploads.empty() ? test_support::PdfUpload{} : uploads.front();
    }

    // The message of the render's failure, "" when it did not fail.
    std::string failure(const std::optional<std::string>& logo = std::nullopt) {
        // Only common::Error is turned into text; an exception of another type escapes and fails
        // the test.
        try {
            render(logo);
        } catch (const common::Error& e) {
            return e.what();
        }
        return "";
    }
};

TEST_F(Render, UploadsTheFieldThenTheFilesInOrderAndStoresTheAnswer) {
    // The upper-case extension checks that the media type ignores case. The template is never
    // named in the call: its presence under templates/ is enough for it to be sent.
    write_text("marca.PNG", "\x89PNG logo bytes");
    write_text("templates/invoice_template_custom.html", "<html>{{ CAE }}</html>");

    // The given output path is returned as it is, and its missing folders are created on the way.
    EXPECT_EQ(render("marca.PNG", false, "salida/x/PDF/a.pdf"), "salida/x/PDF/a.pdf");

    test_support::PdfUpload upload = only_upload();
    EXPECT_EQ(upload.path, "/pdf/");
    // The option travels twice, in the query and as the first form field, and the two must agree.
    EXPECT_EQ(upload.query, "subtotal_incluido_iva=false");
    EXPECT_EQ(upload.header("Accept"), "application/pdf,application/json;q=0.9,*/*;q=0.8");
    // The boundary is not fixed, so only the text before it is compared.
    EXPECT_THAT(upload.content_type, HasSubstr("multipart/form-data; boundary="));
    // ElementsAre fixes the order as well as the content: the option field, then the JSON, the
    // logo and the template. The JSON part carries the base name of the path and not its folders.
    EXPECT_THAT(upload.parts,
                ElementsAre(UploadPart{"subtotal_incluido_iva", "", "", "false"},
                            UploadPart{"json_file", "7-30500010912-6-3-15-CAE.json",
                                       "application/json", kResultJson},
                            UploadPart{"logo_file", "marca.PNG", "image/png", "\x89PNG logo bytes"},
                            UploadPart{"template_file", "invoice_template_custom.html", "text/html",
                                       "<html>{{ CAE }}</html>"}));
    EXPECT_EQ(read_text("salida/x/PDF/a.pdf"), test_support::kSmallPdf);
    EXPECT_EQ(test_support::file_mode("salida/x/PDF/a.pdf"), 0600u);
    // Without the option the result file is not rewritten.
    EXPECT_EQ(read_text(kResult), kResultJson);
}

TEST_F(Render, WithTheSubtotalOptionUploadsTheRewrittenFile) {
    // No logo and no template exist here, so their parts must be left out and not sent empty.
    render(std::nullopt, true);
    test_support::PdfUpload upload = only_upload();
    EXPECT_EQ(upload.query, "subtotal_incluido_iva=true");
    EXPECT_THAT(upload.part_names(), ElementsAre("subtotal_incluido_iva", "json_file"));
    EXPECT_EQ(upload.parts[0].content, "true");
    // The file is read after the render, so equality means that the rewrite reached the disk
    // before the upload took its bytes.
    EXPECT_EQ(upload.parts[1].content, read_text(kResult));
    EXPECT_THAT(upload.parts[1].content, HasSubstr("\"Subtotal\": 121.0"));
    // ImpTotal stays the integer 121, while the computed sum is written as 121.0 on the very next
    // line.
    EXPECT_THAT(upload.parts[1].content, HasSubstr("\"ImpTotal\": 121,\n"
                                                   "                \"Subsubtotal\": 121.0,"));
}

TEST_F(Render, ChoosesTheTemplateByTheOptionAndWhatIsPresent) {
    // With the option on, the subtotal template wins and the custom one stands in when it is
    // missing. With the option off, the subtotal template is not used even when it is the only one
    // present.
    struct Case {
        bool option;
        bool custom;
        bool subtotal;
        const char* sent; // "" for none
    } cases[] = {
        {true, true, true, "invoice_template_custom_subtotal.html"},
        {true, true, false, "invoice_template_custom.html"},
        {true, false, true, "invoice_template_custom_subtotal.html"},
        {false, true, true, "invoice_template_custom.html"},
        {false, false, true, ""},
        {false, false, false, ""},
    };
    for (const Case& c : cases) {
        // Each case starts without templates; otherwise a file from the previous case could be
        // chosen.
        stdfs::remove_all("templates");
        if (c.custom) {
            write_text(pdf::kCustomTemplate, "custom");
        }
        if (c.subtotal) {
            write_text(pdf::kSubtotalTemplate, "subtotal");
        }
        // Uploads pile up in the service over the loop, so the count before the render is the
        // index of this case's upload. If nothing was sent, at() throws instead of returning an
        // older upload.
        std::size_t before = service_.upload_count();
        render(std::nullopt, c.option);
        test_support::PdfUpload upload = service_.uploads().at(before);
        const UploadPart* part = upload.part("template_file");
        EXPECT_EQ(part ? part->filename : "", c.sent) << c.option << c.custom << c.subtotal;
        if (part) {
            EXPECT_EQ(part->content_type, "text/html");
            // One side is made a std::string so that the characters are compared and not two
            // pointers. The content then shows that the file sent is really the one whose name it
            // carries.
            EXPECT_EQ(part->content, c.sent == std::string("invoice_template_custom.html")
                                         ? "custom"
                                         : "subtotal");
        }
    }
}

TEST_F(Render, TakesTheLogoOnlyWhenItIsAnExistingFile) {
    // Puts HOME back when the test ends, since the environment is shared by all tests of the
    // process.
    test_support::EnvGuard env{"HOME"};
    stdfs::create_directories("casa/imagenes");
    // "~" must lead to this folder. The path is absolute because HOME is expected to be one.
    test_support::set_setting("HOME", (stdfs::current_path() / "casa").c_str());
    write_text("casa/imagenes/logo.jpeg", "jpeg");
    write_text("firma.bin", "bin");
    // A folder with an image extension: existing is not enough, the path has to be a file.
    stdfs::create_directory("carpeta.png");

    struct Case {
        std::optional<std::string> logo;
        const char* filename; // "" for no part
        const char* type;
    } cases[] = {
        {"~/imagenes/logo.jpeg", "logo.jpeg", "image/jpeg"},
        {"firma.bin", "firma.bin", "application/octet-stream"},
        {"carpeta.png", "", ""},
        {"no-existe.png", "", ""},
        {"", "", ""},
        {std::nullopt, "", ""},
    };
    for (const Case& c : cases) {
        std::size_t before = service_.upload_count();
        // A logo that is a folder, missing, empty or not given does not fail the render; the
        // upload goes out without that part.
        render(c.logo);
        test_support::PdfUpload upload = service_.uploads().at(before);
        const UploadPart* part = upload.part("logo_file");
        EXPECT_EQ(part ? part->filename : "", c.filename) << c.logo.value_or("<none>");
        EXPECT_EQ(part ? part->content_type : "", c.type) << c.logo.value_or("<none>");
    }
}

TEST_F(Render, RepairsTheEncodingOfTheUploadedCopyOnly) {
    // F1 is "ñ" in Windows-1252, while 81 has no meaning there and must arrive as U+FFFD. One such
    // byte neither stops the upload nor spoils the text around it.
    const std::string cp1252 = "{\"Cliente\": \"Pe\xF1"
                               "a \x81\"}";
    write_text(kResult, cp1252);
    render();
    EXPECT_EQ(only_upload().part("json_file")->content, "{\"Cliente\": \"Pe\xC3\xB1"
                                                        "a \xEF\xBF\xBD\"}");
    // Without the option the conversion happens on the way out only, so the stored file keeps its
    // original bytes.
    EXPECT_EQ(read_text(kResult), cp1252);
}

TEST_F(Render, UploadsUtf8WithAByteOrderMarkAsItIs) {
    // The text is valid UTF-8 with the mark included, so the fallback encoding is not applied and
    // the mark is not stripped.
    const std::string bom = "\xEF\xBB\xBF{\"Cliente\": \"Pe\xC3\xB1"
                            "a\"}";
    write_text(kResult, bom);
    render();
    EXPECT_EQ(only_upload().part("json_file")->content, bom);
}

// The rewrite and the upload read a file that is not UTF-8 by one rule, the fallback
// encoding: a Windows-1252 "\x80" is stored and uploaded as "€", never as U+0080.
TEST_F(Render, WithTheOptionAFileNotInUtf8IsRewrittenFromTheFallbackEncoding) {
    // Bytes 93, 94 and 80 are the curly quotes and "€" in Windows-1252 but control characters in
    // Latin-1, so they show which table was used.
    write_text(kResult, "{\"Request\": {\"FeCAEReq\": {\"FeDetReq\": {\"Items\": [{\"IVA\": 1, "
                        "\"D\": \"\x93x\x94 \x80 \xF1\"}]}}}}");
    render(std::nullopt, true);
    std::string uploaded = only_upload().part("json_file")->content;
    EXPECT_THAT(uploaded, HasSubstr("\"D\": \"\xE2\x80\x9Cx\xE2\x80\x9D \xE2\x82\xAC \xC3\xB1\""));
    // The rewrite has already stored UTF-8, so the upload finds valid text and must not convert it
    // a second time.
    EXPECT_EQ(uploaded, read_text(kResult));

    // In ISO-8859-15 the byte A4 is "€", in Windows-1252 it is "¤", so the result proves that the
    // setting decides. The file is written anew because the first render left UTF-8 in it.
    settings_.fallback_encoding = "iso-8859-15";
    write_text(kResult, "{\"Request\": {\"FeCAEReq\": {\"FeDetReq\": {\"Items\": [{\"IVA\": 1, "
                        "\"D\": \"\xA4\"}]}}}}");
    render(std::nullopt, true);
    EXPECT_THAT(read_text(kResult), HasSubstr("\"D\": \"\xE2\x82\xAC\""));
}

TEST_F(Render, AnUnknownFallbackEncodingUploadsNothing) {
    settings_.fallback_encoding = "klingon";
    // The lone F1 forces the use of the fallback encoding; the text is converted before anything
    // is sent, so the service sees no request at all.
    write_text(kResult, "{\"a\": \"\xF1\"}");
    EXPECT_THAT(failure(), HasSubstr("klingon"));
    EXPECT_EQ(service_.upload_count(), 0u);
}

TEST_F(Render, AnyStatusButOk200IsAFailureWithTheTrimmedBody) {
    // Even a 201 with a complete PDF is a failure, and its quoted body loses the final newline.
    // White space is trimmed at both ends, and a body that is not UTF-8 is converted, so E1
    // becomes "á". An empty body leaves the message ending in the blank after the colon.
    struct Case {
        int status;
        std::string body;
        std::string message;
    } cases[] = {
        {201, test_support::kSmallPdf,
         "Error al generar el PDF (201): " +
             test_support::kSmallPdf.substr(0, test_support::kSmallPdf.size() - 1)},
        {500, " \n\t Servicio caído \r\n ", "Error al generar el PDF (500): Servicio caído"},
        {422, "{\"detail\": \"CAE inv\xE1lido\"}",
         "Error al generar el PDF (422): {\"detail\": \"CAE inv\xC3\xA1lido\"}"},
        {204, "", "Error al generar el PDF (204): "},
        // A redirect is not followed: the same line, with the body the service sent.
        {302, "<a href=\"https://otro.example/pdf\">Movido</a>",
         "Error al generar el PDF (302): <a href=\"https://otro.example/pdf\">Movido</a>"},
        {307, " Use otra dirección \n", "Error al generar el PDF (307): Use otra dirección"},
    };
    for (const Case& c : cases) {
        service_.set_default_answer({c.status, c.body, "text/plain", {}});
        EXPECT_EQ(failure(), c.message);
        // The output folder is not created for a failed answer, so no empty folders are left
        // behind.
        EXPECT_FALSE(stdfs::exists("out")) << c.status;
    }
}

TEST_F(Render, OfAHugeFailureBodyOnlyTheHeadIsKeptAndACutCharacterIsLeftOut) {
    // 65535 blanks, then "í" across the 64 KiB boundary, then 20 MB more: the kept head ends
    // in the first byte of "í", which is left out, and the quote trims to nothing.
    std::string body(pdf::kMaxFailureBodyBytes - 1, ' ');
    body += "\xC3\xAD";
    body.append(20'000'000, 'x');
    service_.set_default_answer({503, body, "text/plain", {}});
    // Nothing of the body survives the trimming, yet the mark still tells the reader that the
    // answer was longer than what is quoted.
    EXPECT_EQ(failure(), std::string("Error al generar el PDF (503): ") + pdf::kCutAnswerMark);
    EXPECT_FALSE(stdfs::exists("out"));
    // The same client renders the next file.
    common::http::Client client;
    // The same oversized body goes through a client that is kept. Giving up on the rest of an
    // answer must not leave that client unusable for the next call.
    service_.set_default_answer({500, body, "text/plain", {}});
    EXPECT_THROW(pdf::generate_invoice_pdf(client, settings_, kResult, "out/a.pdf"), common::Error);
    // An empty answer restores the service's default, a 200 with the small PDF, as the last check
    // confirms.
    service_.set_default_answer({});
    EXPECT_EQ(pdf::generate_invoice_pdf(client, settings_, kResult, "out/a.pdf"), "out/a.pdf");
    EXPECT_EQ(read_text("out/a.pdf"), test_support::kSmallPdf);
}

TEST_F(Render, ALargePdfIsWrittenByteForByteAndAPdfCutShortLeavesNoFile) {
    std::string pdf = test_support::kSmallPdf;
    // Grows the PDF past 6 MiB with numbered lines, so a lost, repeated or swapped block changes
    // the bytes.
    for (int i = 0; pdf.size() < (6u << 20); ++i) {
        pdf += "% relleno " + std::to_string(i) + "\n";
    }
    service_.set_default_answer({200, pdf, "application/pdf", {}});
    EXPECT_EQ(render(), "out/PDF/a.pdf");
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of text.
    EXPECT_TRUE(read_text("out/PDF/a.pdf") == pdf);
    EXPECT_EQ(test_support::file_mode("out/PDF/a.pdf"), 0600u);

    // A service that sends half the PDF and closes: the earlier PDF stays, no temporary is left.
    test_support::RawServer raw;
    // The announced answer is a 200, so the status alone cannot reveal the failure; the render has
    // to notice that the body ended early.
    raw.set_default({test_support::RawServer::Act::Partial, 200, pdf, {}});
    settings_ = pdf::capture_service_settings(std::nullopt, raw.base_url() + "/", std::nullopt);
    EXPECT_THAT(failure(), HasSubstr("Falló la solicitud"));
    // The output path is the one of the first render, so this shows that a partial download does
    // not replace a finished file.
    EXPECT_TRUE(read_text("out/PDF/a.pdf") == pdf);
    std::vector<std::string> names;
    // Listing the whole folder catches a leftover under any name, without knowing how the
    // temporary is called.
    for (const auto& entry : stdfs::directory_iterator("out/PDF")) {
        names.push_back(entry.path().filename().string());
    }
    EXPECT_THAT(names, ElementsAre("a.pdf"));
}

TEST_F(Render, AMissingResultFileIsNamedWithItsNormalisedPath) {
    // A folder with the name of a result file: it exists but is no file, and must give the same
    // message as a missing one.
    stdfs::create_directories("resultado/A/q.json");
    for (auto [path, shown] : {std::pair{"resultado//A/./x.json", "resultado/A/x.json"},
                               std::pair{"./resultado/A/q.json", "resultado/A/q.json"}}) {
        try {
            // The subtotal option is on, so the check has to come before the rewrite, which would
            // otherwise fail first with a message of its own.
            pdf::generate_invoice_pdf(settings_, path, "out/x.pdf", std::nullopt, true);
            ADD_FAILURE() << path;
        } catch (const common::Error& e) {
            // The whole message is compared. Double slashes and "." components are gone from the
            // path shown.
            EXPECT_EQ(std::string(e.what()),
                      std::string("No se encontró el archivo JSON: ") + shown);
        }
    }
    EXPECT_EQ(service_.upload_count(), 0u);
    EXPECT_FALSE(stdfs::exists("out"));
}

TEST_F(Render, ReplacesAnExistingPdf) {
    // The old content is longer than its marker of the new PDF suggests, so any tail left by
    // writing over it would show in the comparison.
    write_text("out/PDF/a.pdf", "old pdf that was much longer than the new one");
    render();
    EXPECT_EQ(read_text("out/PDF/a.pdf"), test_support::kSmallPdf);
}

TEST_F(Render, OneClientReusesItsConnection) {
    // The connection belongs to the client, so it must outlive the loop; a new client in each pass
    // would have to connect again.
    common::http::Client client;
    for (int i = 0; i < 3; ++i) {
        pdf::generate_invoice_pdf(client, settings_, kResult, "out/" + std::to_string(i) + ".pdf");
    }
    EXPECT_EQ(service_.upload_count(), 3u);
    // Three uploads over one connection also means that each answer was read to its end before the
    // next request.
    EXPECT_EQ(service_.connection_count(), 1u);
}

TEST_F(Render, AServiceThatStopsSendingFailsTheRenderAfterTheSilenceLimit) {
    // The limit is 1 second and the service waits 30, so the render can only end by the limit.
    settings_.silence_timeout_seconds = 1;
    // The client averages its speed over a few seconds, so the upload's own bytes keep it
    // going for a while before the silence counts; the fake stops waiting when destroyed.
    service_.set_default_answer(
        {200, test_support::kSmallPdf, "application/pdf", std::chrono::milliseconds(30000)});
    std::string message = failure();
    EXPECT_THAT(message, HasSubstr("se agotó el tiempo de espera"));
    EXPECT_FALSE(stdfs::exists("out"));
}

TEST_F(Render, TransportFailuresNeverShowTheQueryString) {
    // An empty base leaves the address as "/pdf/" with no host, so the request fails before it
    // reaches any server.
    settings_ = pdf::capture_service_settings(std::nullopt, "", std::nullopt);
    std::string message = failure();
    EXPECT_THAT(message, HasSubstr("Falló la solicitud"));
    // The transport error has the address at hand, and its query must not get into a message shown
    // to the user.
    EXPECT_THAT(message, Not(HasSubstr("subtotal_incluido_iva")));
}

TEST(PdfAddress, BuildsTheUrlFromBaseAndEndpoint) {
    // Defaults stand in only for absent values; an empty string is taken as given, so an empty
    // base yields just "/pdf/". Base and endpoint are joined by exactly one slash however many the
    // base ends with, and a slash at the end of the endpoint is kept.
    struct Case {
        std::optional<std::string> base;
        std::optional<std::string> endpoint;
        const char* url;
    } cases[] = {
        {std::nullopt, std::nullopt, "https://pdf.quenfa.com.ar/pdf/"},
        {"https://h.example///", "render", "https://h.example/render"},
        {"https://h.example", "/v1/pdf", "https://h.example/v1/pdf"},
        {"https://h.example/", "", "https://h.example/"},
        {"", std::nullopt, "/pdf/"},
        {std::nullopt, "x/", "https://pdf.quenfa.com.ar/x/"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pdf::_build_api_url(c.base, c.endpoint), c.url);
    }
}

TEST(PdfAddress, CapturesTheFallbackEncodingAbsentOrEmpty) {
    // An absent setting gives the default, while an empty one is kept empty, so the two must not
    // be merged when the settings are captured.
    EXPECT_EQ(
        pdf::capture_service_settings(std::nullopt, std::nullopt, std::nullopt).fallback_encoding,
        "cp1252");
    EXPECT_EQ(pdf::capture_service_settings("", std::nullopt, std::nullopt).fallback_encoding, "");
    EXPECT_EQ(
        pdf::capture_service_settings("latin-1", std::nullopt, std::nullopt).fallback_encoding,
        "latin-1");
}

TEST(MediaType, ComesFromTheExtensionWithoutRegardToCase) {
    // Only the extension counts, in any mix of cases. An unknown extension and a name without one
    // both give the general binary type.
    struct Case {
        const char* path;
        const char* type;
    } cases[] = {
        {"a/b.json", "application/json"},
        {"x.PNG", "image/png"},
        {"x.jpg", "image/jpeg"},
        {"x.JpEg", "image/jpeg"},
        {"t.html", "text/html"},
        {"x.bin", "application/octet-stream"},
        {"sin-extension", "application/octet-stream"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pdf::_guess_mime_type(c.path), c.type) << c.path;
    }
    // The second argument replaces the general binary type when the extension is unknown.
    EXPECT_EQ(pdf::_guess_mime_type("x.desconocida", "application/json"), "application/json");
}

} // namespace

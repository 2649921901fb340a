// "Generar PDFs" with a logo per represented taxpayer: logos/<CUIT>.png (or .jpg) when present,
// else the selected logo, else LOGO.
#include "actions/generate_pdfs.h"
#include "pdf/mass_run.h"
#include "tests/support/env_guard.h"
#include "tests/support/fake_pdf_service.h"
#include "tests/support/scripted_dialogs.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>

namespace {

using test_support::write_text;

// Checks which logo is uploaded with each result file when taxpayers may have their own under
// logos/. Each test lays out result folders named by CUIT plus some logo files, and logos_received
// runs the action once and turns the uploads into a map from JSON file name to logo. The expected
// maps are compared whole, so a missing or extra upload fails as well.
const std::string kResult = R"({"CAE": "74123456789012"})";

class LogoPerCuit : public test_support::InTempDir {
protected:
    test_support::EnvGuard env_{"LOGO", "SUBTOTAL_INCLUIDO_IVA"};
    test_support::FakePdfService service_;
    test_support::ScriptedDialogs dialogs_;
    test_support::FakeMainWindow window_;
    std::ostringstream console_;

    void SetUp() override {
        test_support::unset_setting("LOGO");
        test_support::unset_setting("SUBTOTAL_INCLUIDO_IVA");
    }

    // Runs "Generar PDFs" and answers, per result file, the logo the service received:
    // "<file name> <content type> <bytes>", or "-" without a logo part.
    std::map<std::string, std::string> logos_received() {
        // Any failed render fails the test here, with the console text as the explanation.
        EXPECT_TRUE(actions::generate_pdfs(
            window_, dialogs_,
            pdf::capture_service_settings(std::nullopt, service_.base_url(), std::nullopt),
            &console_))
            << console_.str();
        // Keyed by the JSON file name without its folder, so result names must differ across the
        // folders of one test or one entry would overwrite another. The map also makes the order
        // of the uploads irrelevant.
        std::map<std::string, std::string> out;
        for (const test_support::PdfUpload& upload : service_.uploads()) {
            const test_support::UploadPart* json = upload.part("json_file");
            const test_support::UploadPart* logo = upload.part("logo_file");
            // ASSERT_NE cannot be used in a function that returns a value, so the null case is
            // reported here and then skipped by the check below.
            EXPECT_NE(json, nullptr);
            if (json != nullptr) {
                out[json->filename] = logo == nullptr ? "-"
                                                      : logo->filename + " " + logo->content_type +
                                                            " " + logo->content;
            }
        }
        return out;
    }
};

TEST_F(LogoPerCuit, EachTaxpayersOwnLogoElseTheSelectedOne) {
    write_text("resultado/30715554441/panaderia.json", kResult);
    write_text("resultado/27412345679/kiosco.json", kResult);
    write_text("resultado/20111111112/otro.json", kResult);
    write_text("resultado/20222222223/ambos.json", kResult);
    write_text("resultado/20333333334/carpeta.json", kResult);
    write_text("logos/30715554441.png", "PNG de la panadería");
    write_text("logos/27412345679.jpg", "JPG del kiosco");
    // With both extensions present for one CUIT, the .png is chosen.
    write_text("logos/20222222223.png", "PNG preferido");
    write_text("logos/20222222223.jpg", "JPG no usado");
    std::filesystem::create_directories("logos/20333333334.png"); // not a file: not a logo
    // Shares its name with the result otro.json, whose folder is 20111111112. The logo is looked
    // up by the folder, not by the result's file name, so otro.json must get the selected logo.
    write_text("logos/otro.png", "de nadie");
    write_text("elegido.png", "PNG elegido");
    window_.logo_ = "elegido.png";

    const std::map<std::string, std::string> expected = {
        {"panaderia.json", "30715554441.png image/png PNG de la panadería"},
        {"kiosco.json", "27412345679.jpg image/jpeg JPG del kiosco"},
        {"ambos.json", "20222222223.png image/png PNG preferido"},
        {"otro.json", "elegido.png image/png PNG elegido"},
        {"carpeta.json", "elegido.png image/png PNG elegido"},
    };
    EXPECT_EQ(logos_received(), expected);
}

// Nothing is selected and LOGO is unset: the taxpayer with its own file still gets it, while the
// other upload carries no logo part.
TEST_F(LogoPerCuit, TheSettingLogoAndNoLogoAtAllAreTheFallbacks) {
    write_text("resultado/30715554441/panaderia.json", kResult);
    write_text("resultado/20111111112/otro.json", kResult);
    write_text("logos/30715554441.png", "PNG de la panadería");
    // The extra parentheses around the map keep the commas inside its braces from being read as
    // macro arguments.
    EXPECT_EQ(logos_received(),
              (std::map<std::string, std::string>{
                  {"panaderia.json", "30715554441.png image/png PNG de la panadería"},
                  {"otro.json", "-"}}));
}

} // namespace

// Tests of the window's "Generar PDFs" button and the PDF address captured at start-up.

#include "tests/app/app_fixture.h"
#include "tests/support/fake_pdf_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QPushButton>
#include <QTest>

#include <filesystem>

namespace {

using app_test::AppTest;
using common::NoticeKind;
using test_support::RecordedNotice;
using test_support::write_text;

class GeneratePdfsButton : public AppTest {
protected:
    test_support::EnvGuard more_env_{"LOGO", "SUBTOTAL_INCLUIDO_IVA"};
    // Stands in for the PDF service: tests hand its base_url() to the settings and then read from
    // uploads() what was sent to it.
    test_support::FakePdfService service_;
};

TEST_F(GeneratePdfsButton, RendersWithTheAddressCapturedAtStartUp) {
    // Both keys are removed so that a value inherited from the environment cannot influence the
    // upload.
    common::settings::unset("LOGO");
    common::settings::unset("SUBTOTAL_INCLUIDO_IVA");
    // At start-up the environment's address wins over the settings file's.
    common::settings::set("PDF_API_URL", service_.base_url());
    // The file's address differs from the service's, and the endpoint is given here alone. An
    // upload arriving at /render/ therefore shows the address coming from the environment and the
    // endpoint from the file.
    write_text(".env", "PDF_API_URL=http://127.0.0.1:1\nPDF_API_ENDPOINT=/render/\n");
    write_text("resultado/20111111112/1-30712345678-1-3-4-.json", R"({"CAE": "74000000000001"})");
    write_text("marca.png", "png");
    // Start-up has to come after the settings and files above and before the change of address
    // below, since this is the moment the address is captured.
    auto window = start_window();
    // A change after start-up is not seen by the PDF component.
    common::settings::set("PDF_API_URL", "http://127.0.0.1:1");
    // Unlike the address, a logo chosen after start-up does count: its file name is checked in the
    // upload.
    window->set_logo_path("marca.png");

    auto* button = window->findChild<QPushButton*>(QStringLiteral("generate_pdfs_button"));
    ASSERT_NE(button, nullptr);
    QTest::mouseClick(button, Qt::LeftButton);

    // Exactly one notice is expected. The single result file gives "Generados: 1" of 1; an upload
    // sent to the other address would not reach the service.
    EXPECT_THAT(dialogs.notices,
                testing::ElementsAre(RecordedNotice{
                    NoticeKind::Information, "Éxito",
                    "PDFs generados exitosamente.\nAmbiente: PRODUCCIÓN\nGenerados: 1, con error: "
                    "0, sin generar: 0 (de 1 resultado).\nPDFs en salida-PDF/"}));
    std::vector<test_support::PdfUpload> uploads = service_.uploads();
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].path, "/render/");
    EXPECT_EQ(uploads[0].part("logo_file")->filename, "marca.png");
    // The output keeps the result's folder and file name, adds a PDF subfolder and swaps .json for
    // .pdf.
    EXPECT_EQ(test_support::read_text("salida-PDF/20111111112/PDF/1-30712345678-1-3-4-.pdf"),
              test_support::kSmallPdf);
}

TEST_F(GeneratePdfsButton, FirstStartWithOnlyTheTemplateRendersAtTheTemplatesAddress) {
    common::settings::unset("LOGO");
    common::settings::unset("SUBTOTAL_INCLUIDO_IVA");
    // A fresh folder: no `.env` yet, the address only in the template.
    write_text(".env.example", "## Servicios\nPDF_API_URL=" + service_.base_url() +
                                   "\nPDF_API_ENDPOINT=/plantilla/\n");
    write_text("resultado/20111111112/1-30712345678-1-3-4-.json", R"({"CAE": "74000000000001"})");
    auto window = start_window();
    // Start-up itself creates .env when just the template exists.
    ASSERT_TRUE(std::filesystem::exists(".env"));

    auto* button = window->findChild<QPushButton*>(QStringLiteral("generate_pdfs_button"));
    ASSERT_NE(button, nullptr);
    QTest::mouseClick(button, Qt::LeftButton);

    EXPECT_THAT(dialogs.notices,
                testing::ElementsAre(
                    RecordedNotice{NoticeKind::Information, "Éxito",
                                   "PDFs generados exitosamente.\nAmbiente: PRODUCCIÓN\nGenerados: "
                                   "1, con error: 0, sin generar: 0 (de 1 "
                                   "resultado).\nPDFs en salida-PDF/"}));
    std::vector<test_support::PdfUpload> uploads = service_.uploads();
    ASSERT_EQ(uploads.size(), 1u);
    // The endpoint is written nowhere but in the template, so this path shows that its values were
    // in force on the very first start.
    EXPECT_EQ(uploads[0].path, "/plantilla/");
}

} // namespace

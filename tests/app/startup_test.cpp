// Tests of the window program's start-up: the logo file and the window it opens.

#include "app/logo_data.h"
#include "common/error.h"
#include "tests/app/app_fixture.h"
#include "tests/support/build_paths.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QImage>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;
using app_test::AppTest;
using common::settings::get;
using common::settings::set;
using test_support::file_mode;
using test_support::read_text;
using test_support::write_text;

// Byte 0xE9 opens a three-byte sequence in UTF-8, but a newline follows it, so this text cannot be
// decoded. In Latin-1 the same byte is é.
const std::string kNotUtf8 = "MAIL_FACTURADOR=caf\xe9\n";

TEST_F(AppTest, StartupWritesTheEmbeddedLogoAsAPalettePngWithTransparency) {
    startup();
    ASSERT_TRUE(fs::exists(app::kTempLogoFile));
    QImage logo(QString::fromUtf8(app::kTempLogoFile), "PNG");
    EXPECT_EQ(logo.width(), 342);
    EXPECT_EQ(logo.height(), 74);
    EXPECT_EQ(logo.format(), QImage::Format_Indexed8);
    // Qt reports an alpha channel for an indexed image only if some colour of its palette is not
    // opaque.
    EXPECT_TRUE(logo.hasAlphaChannel());
}

// The settings checks themselves are tested in tests/actions/startup_test.cpp; here only that
// a failed start-up leaves no logo behind.
TEST_F(AppTest, FailedSettingsStopBeforeTheLogoIsWritten) {
    // Each pass removes its file at the end, so the second one fails because of .env alone and not
    // because of the bad template.
    for (const char* file : {".env.example", ".env"}) {
        write_text(file, kNotUtf8);
        EXPECT_THROW(startup(), common::Error) << file;
        EXPECT_FALSE(fs::exists(app::kTempLogoFile)) << file;
        fs::remove(file);
    }
}

TEST_F(AppTest, TheLogoIsNeverWrittenThroughALinkAtItsName) {
    write_text("ajeno.txt", "contenido ajeno");
    // A relative target would be resolved from the folder of the link, hence the absolute path.
    fs::create_symlink(fs::absolute("ajeno.txt"), app::kTempLogoFile);
    startup();
    EXPECT_EQ(read_text("ajeno.txt"), "contenido ajeno");
    EXPECT_FALSE(fs::is_symlink(app::kTempLogoFile));
    EXPECT_EQ(QImage(QString::fromUtf8(app::kTempLogoFile), "PNG").width(), 342);
}

TEST_F(AppTest, UnwritableLogoStopsTheStartup) {
    // A directory can be neither opened for writing nor replaced by a plain file, even by root,
    // whom a read-only mode would not stop.
    fs::create_directory(app::kTempLogoFile);
    EXPECT_THROW(startup(), common::Error);
}

struct ProgramRun {
    // Stays -1 when the program cannot be started or is ended by a signal; a normal exit gives 0
    // to 255.
    int exit_code = -1;
    std::string err;
};

ProgramRun run_program() {
    // The order of the redirections matters: 2>&1 first ties stderr to the pipe, then >/dev/null
    // drops stdout alone, so `err` holds just the error stream. The offscreen platform lets Qt
    // start without a display.
    std::string command = std::string("QT_QPA_PLATFORM=offscreen '") +
                          test_support::desktop_program() + "' </dev/null 2>&1 >/dev/null";
    ProgramRun run;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << "cannot start " << test_support::desktop_program();
        return run;
    }
    char buffer[512];
    size_t n = 0;
    // Read to end of file before pclose, which waits for the child: a child blocked on a full pipe
    // would never end.
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        run.err.append(buffer, n);
    }
    int status = ::pclose(pipe);
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

TEST_F(AppTest, ProgramWithNonUtf8TemplateExitsWithItsMessage) {
    write_text(".env.example", kNotUtf8);
    // The child inherits the current folder, so it finds the template written above.
    ProgramRun run = run_program();
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_THAT(run.err,
                testing::HasSubstr("El archivo .env.example no está codificado en UTF-8.\n"));
    EXPECT_FALSE(fs::exists(".env"));
    EXPECT_FALSE(fs::exists(app::kTempLogoFile));
}

} // namespace

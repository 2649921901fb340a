#include "common/error.h"
#include "common/fs.h"

#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

using test_support::InTempDir;

TEST(SafeName, ReplacesSeparatorsAndDotNames) {
    const std::pair<std::string, std::string> cases[] = {
        {"20123456789", "20123456789"},
        {"a/b", "a_b"},
        {"a\\b", "a_b"},
        {std::string("a\0b", 3), "a_b"},
        {".", "_"},
        {"..", "_"},
        {"...", "..."},
        {"../x", ".._x"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(common::fs::safe_name(in), out) << in;
    }
}

class AtomicWrite : public InTempDir {};

TEST_F(AtomicWrite, ReplacesWholeFileOwnerOnlyAndLeavesNoTemporary) {
    test_support::write_text("f.json", "old content that is longer");
    common::fs::write_file_atomic("f.json", "new", common::fs::Mode::OwnerOnly);
    EXPECT_EQ(test_support::read_text("f.json"), "new");
    EXPECT_EQ(test_support::file_mode("f.json"), 0600u);
    int entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(".")) {
        ++entries;
    }
    EXPECT_EQ(entries, 1);
}

TEST_F(AtomicWrite, FailedRenameNamesThePathAndLeavesNoTemporary) {
    // A folder in the way makes the final rename fail, also for root.
    test_support::write_text("f.txt/keep", "keep");
    try {
        common::fs::write_file_atomic("f.txt", "new");
        FAIL() << "expected a failure";
    } catch (const common::Error& e) {
        EXPECT_NE(std::string(e.what()).find("f.txt"), std::string::npos) << e.what();
    }
    EXPECT_EQ(test_support::read_text("f.txt/keep"), "keep");
    int entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(".")) {
        ++entries;
    }
    EXPECT_EQ(entries, 1);
}

TEST_F(AtomicWrite, MissingFolderIsASpanishError) {
    EXPECT_THROW(common::fs::write_file_atomic("no/such/dir/f.txt", "x"), common::Error);
    EXPECT_THROW(common::fs::read_file("missing.txt"), common::Error);
}

} // namespace

namespace {

TEST_F(AtomicWrite, ALinkLeftAtTheTemporaryNameIsNotFollowed) {
    test_support::write_text("outside.txt", "keep");
    std::filesystem::create_symlink("outside.txt", "f.json.tmp-" + std::to_string(::getpid()));
    common::fs::write_file_atomic("f.json", "new", common::fs::Mode::OwnerOnly);
    EXPECT_EQ(test_support::read_text("f.json"), "new");
    EXPECT_EQ(test_support::read_text("outside.txt"), "keep");
}

} // namespace

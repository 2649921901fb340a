// Tests of the file system helpers: safe names, the atomic writer, safe reads, locks.

#include "common/error.h"
#include "common/fs.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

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
    std::filesystem::create_symlink("outside.txt", "f.json" + common::fs::atomic_temp_suffix());
    common::fs::write_file_atomic("f.json", "new", common::fs::Mode::OwnerOnly);
    EXPECT_EQ(test_support::read_text("f.json"), "new");
    EXPECT_EQ(test_support::read_text("outside.txt"), "keep");
}

// The run's workers write beside each other in one folder: each writer's temporary is its own,
// so two threads writing at once never replace or remove each other's file.
TEST_F(AtomicWrite, WritersOnTwoThreadsAtOnceEachKeepTheirOwnTemporary) {
    const std::string target = "resultado.json";
    std::string first_suffix, second_suffix;
    std::thread([&] { first_suffix = common::fs::atomic_temp_suffix(); }).join();
    std::thread([&] { second_suffix = common::fs::atomic_temp_suffix(); }).join();
    EXPECT_NE(first_suffix, second_suffix);
    EXPECT_EQ(common::fs::atomic_temp_suffix(), common::fs::atomic_temp_suffix());

    // Two files open at once on two threads for one target: both temporaries exist side by
    // side, and each commit puts its own bytes in place.
    std::mutex mutex;
    std::condition_variable both_open;
    int open = 0;
    std::vector<std::string> failures;
    auto writer = [&](const std::string& bytes) {
        try {
            common::fs::AtomicFile file(target, common::fs::Mode::OwnerOnly);
            file.write(bytes);
            std::unique_lock lock(mutex);
            ++open;
            both_open.notify_all();
            both_open.wait(lock, [&] { return open == 2; });
            lock.unlock();
            file.commit();
        } catch (const common::Error& e) {
            std::lock_guard lock(mutex);
            failures.push_back(e.what());
        }
    };
    std::thread a(writer, std::string(100000, 'a'));
    std::thread b(writer, std::string(100000, 'b'));
    a.join();
    b.join();
    EXPECT_TRUE(failures.empty()) << failures.front();
    const std::string written = test_support::read_text(target);
    EXPECT_TRUE(written == std::string(100000, 'a') || written == std::string(100000, 'b'));
    for (const auto& entry : std::filesystem::directory_iterator(".")) {
        EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos)
            << entry.path();
    }
}

} // namespace

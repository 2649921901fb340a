// The temporary working folders declared in tests/support/temp_dir.h.

#include "tests/support/temp_dir.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace test_support {

namespace {

// Gives a test its own working directory and data folder, and holds the helpers that write, read
// and inspect files there. The constructor changes the process-wide directory and XDG_DATA_HOME,
// and the destructor puts both back, so lifetimes must nest and not overlap across threads. The
// file helpers report failures to the running test rather than throw for them.
std::filesystem::path make_temp_folder(const char* name) {
    std::string templ = (std::filesystem::temp_directory_path() / name).string();
    // mkdtemp overwrites the trailing X's in place, so `templ` then holds the real folder name.
    if (::mkdtemp(templ.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    return templ;
}

} // namespace

TempDir::TempDir() : previous_(std::filesystem::current_path()) {
    path_ = make_temp_folder("quenfa-test-XXXXXX");
    data_home_ = make_temp_folder("quenfa-datos-XXXXXX");
    // Left empty when the variable was unset, so the destructor can tell that from a variable set
    // to "".
    if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr) {
        previous_data_home_ = data;
    }
    // Set before the code under test starts, as test_support::set_setting does.
    ::setenv("XDG_DATA_HOME", data_home_.c_str(), 1);
    std::filesystem::current_path(path_);
}

TempDir::~TempDir() {
    std::error_code ec;
    if (previous_data_home_) {
        ::setenv("XDG_DATA_HOME", previous_data_home_->c_str(), 1);
    } else {
        ::unsetenv("XDG_DATA_HOME");
    }
    std::filesystem::remove_all(data_home_, ec);
    // Leaves the folder before it is removed; the error code keeps these calls from throwing out
    // of the destructor.
    std::filesystem::current_path(previous_, ec);
    // A test may have taken away the owner's rights on this folder, which would block deleting its
    // entries.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

void write_text(const std::filesystem::path& path, const std::string& bytes) {
    if (path.has_parent_path()) {
        std::filesystem::create_directories(path.parent_path());
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out) {
        ADD_FAILURE() << "cannot write " << path;
    }
}

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        ADD_FAILURE() << "cannot read " << path;
        return {};
    }
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

unsigned file_mode(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        ADD_FAILURE() << "cannot stat " << path;
        return 0;
    }
    // Drops the file type bits: 0100600 becomes 0600.
    return st.st_mode & 07777;
}

} // namespace test_support

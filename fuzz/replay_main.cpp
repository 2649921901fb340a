// Replays the fuzz corpus through the ordinary build: every file of fuzz/corpus/<entry>/ is
// fed to that entry once, so an input that once failed keeps being checked.
//
//   fuzz_replay CORPUS_DIR
//
// Exit 0 when every entry has a corpus folder and every folder an entry; a broken property
// aborts (the failing file is named on standard error first).
#include "fuzz/fuzz_entry.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace fuzz_support {
namespace {

std::map<std::string, EntryFunction>& registry() {
    static std::map<std::string, EntryFunction> entries;
    return entries;
}

} // namespace

bool register_entry(const char* name, EntryFunction function) {
    registry().emplace(name, function);
    return true;
}

} // namespace fuzz_support

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
        return 2;
    }
    const fs::path root = argv[1];
    int problems = 0;
    for (const auto& [name, function] : fuzz_support::registry()) {
        const fs::path folder = root / name;
        std::vector<fs::path> files;
        std::error_code ec;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            if (it->is_regular_file()) {
                files.push_back(it->path());
            }
        }
        if (files.empty()) {
            std::fprintf(stderr, "%s: no corpus in %s\n", name.c_str(), folder.c_str());
            ++problems;
            continue;
        }
        std::sort(files.begin(), files.end());
        for (const fs::path& file : files) {
            std::ifstream in(file, std::ios::binary);
            std::string bytes((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
            std::fprintf(stderr, "%s: %s\n", name.c_str(), file.filename().c_str());
            // A copy of exactly the file's size, so a read past the end is caught by ASan.
            std::vector<std::uint8_t> data(bytes.begin(), bytes.end());
            function(data.empty() ? nullptr : data.data(), data.size());
        }
        std::printf("%-22s %zu inputs\n", name.c_str(), files.size());
    }
    std::error_code ec;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_directory() && !fuzz_support::registry().contains(it->path().filename())) {
            std::fprintf(stderr, "%s: a corpus without an entry\n", it->path().c_str());
            ++problems;
        }
    }
    return problems == 0 ? 0 : 1;
}

// The leftover sweep declared in facturador/leftovers.h.

#include "facturador/leftovers.h"

#include "common/error.h"
#include "common/fs.h"
#include "common/settings.h"
#include "common/working_folder.h"
#include "facturador/result_files.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string_view>

namespace facturador {
namespace {

namespace wf = common::working_folder;

// ".tmp-", the mark of a temporary name.
constexpr std::string_view kTemporaryMark = wf::kTemporaryMark;

// The pid of "{anything}.tmp-{pid}-{tid}" (the atomic writer's temporary) or of
// "{anything}.tmp-{pid}" (the writability probe, and the writer of older versions), or nothing.
std::optional<pid_t> atomic_temp_pid(const std::string& name) {
    const auto at = name.rfind(kTemporaryMark);
    if (at == std::string::npos || at == 0 || at + kTemporaryMark.size() == name.size()) {
        return std::nullopt;
    }
    auto digits = [](std::string_view text) {
        return !text.empty() && text.size() <= 9 &&
               text.find_first_not_of("0123456789") == std::string_view::npos;
    };
    std::string_view rest = std::string_view(name).substr(at + kTemporaryMark.size());
    const auto dash = rest.find('-');
    std::string_view pid = rest.substr(0, dash);
    if (!digits(pid) || (dash != std::string_view::npos && !digits(rest.substr(dash + 1)))) {
        return std::nullopt;
    }
    return static_cast<pid_t>(std::stol(std::string(pid)));
}

// The pid of "temp_from_excel-{digits}-XXXXXX.csv" (and its own temporary files), or nothing.
std::optional<pid_t> conversion_pid(const std::string& name) {
    static const std::string prefix = wf::kConversionPrefix;
    if (name.rfind(prefix, 0) != 0) {
        return std::nullopt;
    }
    const auto dash = name.find('-', prefix.size());
    if (dash == std::string::npos || dash == prefix.size() ||
        name.find(".csv", dash) == std::string::npos) {
        return std::nullopt;
    }
    long long pid = 0;
    for (std::size_t i = prefix.size(); i < dash; ++i) {
        if (name[i] < '0' || name[i] > '9' || pid > 100000000) {
            return std::nullopt;
        }
        pid = pid * 10 + (name[i] - '0');
    }
    return static_cast<pid_t>(pid);
}

// Gone, or this process (which is between two actions when the run starts). A pid now taken
// by another process keeps the file: the safe side.
bool owner_gone(pid_t pid) {
    if (pid <= 0) {
        return false;
    }
    if (pid == ::getpid()) {
        return true;
    }
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// A temporary result file: completed into its place when it holds a CAE that the final file
// does not; kept raw when cut short but mentioning a CAE; otherwise removed.
void settle_result_temp(const std::filesystem::path& temp, const std::string& final_name,
                        Leftovers& out) {
    std::string bytes;
    try {
        bytes = common::fs::read_plain_file(temp, kMaxResultFileBytes);
    } catch (const common::Error&) {
        return; // not a regular file or unreadable: left alone
    }
    ServiceAnswer answer;
    read_answer(bytes, answer);
    const std::filesystem::path folder = temp.parent_path();
    const std::string id = final_name.substr(0, final_name.find('-'));
    if (answer.parsed && answer.cae) {
        const std::filesystem::path target = folder / final_name;
        try {
            if (common::fs::entry_kind(target) == common::fs::EntryKind::Regular) {
                ServiceAnswer existing;
                read_answer(common::fs::read_plain_file(target, kMaxResultFileBytes), existing);
                if (existing.cae && *existing.cae == *answer.cae) {
                    std::filesystem::remove(temp);
                    out.removed.push_back(temp.string());
                    return;
                }
            }
            const std::filesystem::path place = free_result_path(target, id);
            // Written again whole and flushed: the temporary file may never have been.
            common::fs::write_file_atomic(place, bytes, common::fs::Mode::OwnerOnly);
            common::fs::sync_directory(folder);
            std::filesystem::remove(temp);
            out.completed.push_back(place.string());
        } catch (const std::exception&) {
            // Left where it is: the CAE stays on disk.
        }
        return;
    }
    if (!answer.parsed && bytes.find("\"CAE\"") != std::string::npos &&
        bytes.find("\"CAE\": null") == std::string::npos) {
        try {
            out.kept_raw.push_back(keep_raw_answer(folder.filename().string(), id, bytes));
            std::filesystem::remove(temp);
        } catch (const std::exception&) {
        }
        return;
    }
    std::error_code ec;
    if (std::filesystem::remove(temp, ec)) {
        out.removed.push_back(temp.string());
    }
}

// In the working folder, which also holds the user's own files, only the program's names:
// the failure list, the settings and credentials files, the writability probe, conversions.
bool program_temp_in_working_folder(const std::string& name) {
    static const std::string prefixes[] = {
        std::string(wf::kErrorListFile) + wf::kTemporaryMark,
        std::string(wf::kPdfFailureListFile) + wf::kTemporaryMark,
        std::string(common::settings::kEnvFile) + wf::kTemporaryMark,
        wf::kWritabilityProbe,
        wf::kConversionPrefix,
    };
    for (const std::string& prefix : prefixes) {
        if (name.rfind(prefix, 0) == 0) {
            return true;
        }
    }
    const auto at = name.rfind(kTemporaryMark);
    return at != std::string::npos && at >= 5 && name.compare(at - 5, 5, ".json") == 0;
}

void sweep(const std::filesystem::path& folder, bool results, const std::string& in_use,
           Leftovers& out) {
    std::error_code ec;
    std::vector<std::filesystem::path> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        names.push_back(entry.path());
    }
    for (const auto& path : names) {
        const std::string name = path.filename().string();
        std::optional<pid_t> pid = atomic_temp_pid(name);
        if (!pid) {
            pid = conversion_pid(name);
        }
        const bool working_folder = folder == "." || folder == wf::kTestingRoot;
        if (!pid || !owner_gone(*pid) || (working_folder && name == in_use) ||
            (working_folder && !program_temp_in_working_folder(name)) ||
            common::fs::entry_kind(path) != common::fs::EntryKind::Regular) {
            continue;
        }
        const std::string final_name = name.substr(0, name.rfind(kTemporaryMark));
        if (results && atomic_temp_pid(name) && final_name.size() > 5 &&
            final_name.compare(final_name.size() - 5, 5, ".json") == 0) {
            settle_result_temp(path, final_name, out);
            continue;
        }
        if (std::filesystem::remove(path, ec)) {
            out.removed.push_back(path.string());
        }
    }
}

// The sub-folders of `folder`, links not followed.
std::vector<std::filesystem::path> subfolders(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        if (entry.is_directory(ec) && !entry.is_symlink(ec)) {
            out.push_back(entry.path());
        }
    }
    return out;
}

} // namespace

std::string conversion_prefix() {
    return wf::kConversionPrefix + std::to_string(::getpid()) + "-";
}

Leftovers clear_leftovers(const std::string& in_use) {
    Leftovers out;
    sweep(".", false, std::filesystem::path(in_use).filename().string(), out);
    for (bool testing : {false, true}) {
        std::error_code ec;
        if (testing &&
            std::filesystem::is_directory(std::filesystem::symlink_status(wf::kTestingRoot, ec))) {
            sweep(wf::kTestingRoot, false, {}, out);
        }
        for (const auto& folder : subfolders(wf::in(testing, wf::kRequestsFolder))) {
            sweep(folder, false, {}, out);
        }
        for (const auto& folder : subfolders(wf::in(testing, wf::kResultsFolder))) {
            sweep(folder, true, {}, out);
            if (std::filesystem::is_directory(
                    std::filesystem::symlink_status(folder / wf::kRawAnswersFolder, ec))) {
                sweep(folder / wf::kRawAnswersFolder, false, {}, out);
            }
        }
        // The PDFs of a killed PDF run: salida-PDF/{CUIT}/PDF/{name}.pdf.tmp-{pid}.
        for (const auto& folder : subfolders(wf::in(testing, wf::kPdfFolder))) {
            if (std::filesystem::is_directory(
                    std::filesystem::symlink_status(folder / wf::kPdfSubfolder, ec))) {
                sweep(folder / wf::kPdfSubfolder, false, {}, out);
            }
        }
    }
    return out;
}

} // namespace facturador

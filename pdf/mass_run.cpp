// The PDF run declared in pdf/mass_run.h.

#include "pdf/mass_run.h"

#include "common/error.h"
#include "common/fs.h"
#include "common/numbers.h"
#include "common/settings.h"
#include "common/text.h"
#include "common/working_folder.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <iostream>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace pdf {
namespace stdfs = std::filesystem;

namespace {

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Both listing steps report through here, so a folder that cannot be opened and one that breaks
// off halfway give the same kind of message, built from the system's text for the code.
[[noreturn]] void fail_listing(const stdfs::path& folder, const std::error_code& ec) {
    throw common::Error("No se pudo leer la carpeta " + folder.string() + ": " +
                        common::fs::error_text(ec.value()));
}

// Names of the entries of `folder` in directory order; `folders_only` keeps the entries that
// are folders (links followed).
std::vector<std::string> list_names(const stdfs::path& folder, bool folders_only) {
    std::vector<std::string> names;
    std::error_code ec;
    stdfs::directory_iterator it(folder, ec);
    if (ec) {
        fail_listing(folder, ec);
    }
    for (; it != stdfs::directory_iterator(); it.increment(ec)) {
        if (ec) {
            fail_listing(folder, ec);
        }
        // A failed type check leaves is_directory false, so with `folders_only` an entry that
        // cannot be examined is dropped and the listing goes on.
        std::error_code ignored;
        if (!folders_only || it->is_directory(ignored)) {
            names.push_back(it->path().filename().string());
        }
    }
    // When increment(ec) fails, the iterator becomes the end iterator and the loop simply ends.
    // Without this check a partly read folder would pass for a complete list.
    if (ec) {
        fail_listing(folder, ec);
    }
    return names;
}

// A name between quotes as the folders line shows it: 'A', "d'Ana", 'a\\b', 'x\ny',
// control characters as \xNN and bytes that are not UTF-8 as \udcNN.
std::string quoted(const std::string& name) {
    // Double quotes are chosen only for a name with ' and no ". A name holding both stays in
    // single quotes and has its ' escaped below: d'A"b becomes 'd\'A"b'.
    char quote =
        name.find('\'') != std::string::npos && name.find('"') == std::string::npos ? '"' : '\'';
    std::string out(1, quote);
    char hex[16];
    for (std::size_t i = 0; i < name.size();) {
        auto byte = static_cast<unsigned char>(name[i]);
        // Sequence length as the lead byte announces it. A stray continuation byte (0x80..0xBF)
        // also gets 2 here, but the validity check then rejects it.
        std::size_t length = byte < 0x80 ? 1 : byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
        if (byte >= 0x80 &&
            (i + length > name.size() ||
             !common::text::is_valid_utf8(std::string_view(name).substr(i, length)))) {
            std::snprintf(hex, sizeof hex, "\\udc%02x", byte);
            out += hex;
            ++i;
            continue;
        }
        if (length > 1) {
            // C1 controls (U+0080..U+009F) are not printable either.
            bool c1 = byte == 0xC2 && static_cast<unsigned char>(name[i + 1]) < 0xA0;
            // U+0080..U+009F are encoded as C2 followed by the code itself, so the second byte is
            // the number to print: C2 85 becomes \x85. Reading name[i + 1] stays in range because
            // the whole sequence was checked above.
            if (c1) {
                std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(name[i + 1]));
                out += hex;
            } else {
                out.append(name, i, length);
            }
        } else if (byte == '\\' || byte == static_cast<unsigned char>(quote)) {
            out += '\\';
            out += static_cast<char>(byte);
        } else if (byte == '\n') {
            out += "\\n";
        } else if (byte == '\r') {
            out += "\\r";
        } else if (byte == '\t') {
            out += "\\t";
        } else if (byte < 0x20 || byte == 0x7F) {
            std::snprintf(hex, sizeof hex, "\\x%02x", byte);
            out += hex;
        } else {
            out += static_cast<char>(byte);
        }
        i += length;
    }
    out += quote;
    return out;
}

std::string bracketed(const std::vector<std::string>& names) {
    std::string out = "[";
    for (std::size_t i = 0; i < names.size(); ++i) {
        out += (i > 0 ? ", " : "") + quoted(names[i]);
    }
    return out + "]";
}

// A folder that already exists is no error to create_directories, so a repeated run goes on into
// the same tree.
void create_folder(const stdfs::path& folder) {
    std::error_code ec;
    stdfs::create_directories(folder, ec);
    if (ec) {
        throw common::Error("No se pudo crear la carpeta " + folder.string() + ": " +
                            common::fs::error_text(ec.value()));
    }
}

// What a worker hands back for one task.
struct Finished {
    // Position in the folder's file list. Renders finish in any order, so this is what ties an
    // outcome back to its file.
    std::size_t index;
    bool ok;
    std::string message; // output path or failure message
};

// The workers of one folder. Each takes the next task not yet taken, renders it over its own
// client and hands the outcome to the collecting thread. Before taking a task a worker asks
// `stop`; once it answers true, no task is taken any more. The destructor lets the tasks in
// progress end, starts no new one and joins the threads, so an exception on the collecting
// thread never leaves a worker running.
class FolderPool {
public:
    using Task = std::function<std::string(common::http::Client&, std::size_t)>;

    // `clients` must hold at least `workers` entries, and they must outlive the pool: the threads
    // keep plain pointers to them. Worker i is the only one to use client i while the pool lives,
    // so two threads never share a connection.
    FolderPool(std::vector<std::unique_ptr<common::http::Client>>& clients, std::size_t workers,
               std::size_t tasks, Task task, std::function<bool()> stop)
        : tasks_(tasks), task_(std::move(task)), stop_(std::move(stop)) {
        threads_.reserve(workers);
        try {
            for (std::size_t i = 0; i < workers; ++i) {
                {
                    // Counted before the thread starts, since a quick worker could otherwise end
                    // and decrement `running_` before it was ever counted.
                    std::lock_guard lock(mutex_);
                    ++running_;
                }
                try {
                    threads_.emplace_back([this, client = clients[i].get()] { work(*client); });
                } catch (...) {
                    std::lock_guard lock(mutex_);
                    --running_;
                    throw;
                }
            }
        } catch (const std::system_error& e) {
            // The destructor does not run for an object whose constructor throws, so the threads
            // already started are joined here; destroying a joinable std::thread would terminate
            // the program.
            stop_and_join();
            throw common::Error(std::string("No se pudieron iniciar los workers: ") + e.what());
        }
    }

    ~FolderPool() { stop_and_join(); }

    FolderPool(const FolderPool&) = delete;
    FolderPool& operator=(const FolderPool&) = delete;

    // The next task to finish, in the order of finishing; blocks until there is one. Empty
    // once every worker has ended and every outcome was taken (all tasks done, or stopped).
    std::optional<Finished> take() {
        std::unique_lock lock(mutex_);
        // Waiting outcomes are tested along with `running_`, so those queued by workers that have
        // since ended are still handed out before the empty answer.
        ready_.wait(lock, [this] { return !finished_.empty() || running_ == 0; });
        if (finished_.empty()) {
            return std::nullopt;
        }
        Finished out = std::move(finished_.front());
        finished_.pop_front();
        return out;
    }

private:
    void stop_and_join() {
        // Moving the counter to the end makes each worker leave at its next check. A worker that
        // has already passed that check draws an index of at least `tasks_` and leaves as well.
        next_.store(tasks_);
        for (std::thread& thread : threads_) {
            thread.join();
        }
        threads_.clear();
    }

    void work(common::http::Client& client) {
        while (true) {
            // The counter is looked at first, so `stop_` is not asked once no task is left.
            if (next_.load() >= tasks_ || (stop_ && stop_())) {
                break;
            }
            std::size_t index = next_.fetch_add(1);
            // Two workers can both pass the check above with one task left. With 5 tasks and the
            // counter at 4, one draws index 4 and the other 5, which must not be run.
            if (index >= tasks_) {
                break;
            }
            Finished outcome{index, false, {}};
            // Everything a task throws becomes a failed outcome, because an exception leaving a
            // thread function ends the program. It also means each index drawn below `tasks_`
            // yields one outcome, which the caller relies on when it compares its count with the
            // number of files.
            try {
                outcome.message = task_(client, index);
                outcome.ok = true;
            } catch (const std::exception& e) {
                outcome.message = e.what();
            } catch (...) {
                outcome.message = "Error desconocido.";
            }
            {
                std::lock_guard lock(mutex_);
                finished_.push_back(std::move(outcome));
            }
            ready_.notify_one();
        }
        {
            std::lock_guard lock(mutex_);
            --running_;
        }
        // Needed besides the notification per outcome: when the last worker ends without a further
        // task, this is what wakes a take() that would otherwise wait forever.
        ready_.notify_all();
    }

    // This and the two callables are set before the first thread starts and never change, so the
    // workers read them without the lock.
    const std::size_t tasks_;
    const Task task_;
    const std::function<bool()> stop_;
    // Next index to draw; it can run past `tasks_`, so compare with >= and not with ==.
    std::atomic<std::size_t> next_{0};
    // Guards `finished_` and `running_`, the two things the condition in take() depends on.
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Finished> finished_;
    std::size_t running_ = 0; // workers not yet ended
    std::vector<std::thread> threads_;
};

} // namespace

std::optional<std::string> _logo_for_folder(const std::string& folder,
                                            const std::optional<std::string>& fallback) {
    // The order is the preference: with both files present the .png wins. The path takes no
    // account of the testing environment, so test runs look in the same logos folder.
    for (const char* extension : {".png", ".jpg"}) {
        std::string own =
            std::string(common::working_folder::kLogosFolder) + "/" + folder + extension;
        std::error_code ec;
        if (stdfs::is_regular_file(own, ec)) {
            return own;
        }
    }
    return fallback;
}

std::vector<stdfs::path> _iter_json_files(const stdfs::path& directory) {
    std::vector<stdfs::path> files;
    for (const std::string& name : list_names(directory, false)) {
        if (ends_with(name, ".json") && !common::working_folder::is_failed_result_name(name)) {
            files.push_back(directory / name);
        }
    }
    return files;
}

std::string _generate_pdf_for_file(common::http::Client& client, const ServiceSettings& service,
                                   const stdfs::path& json_file, const stdfs::path& destination_dir,
                                   const std::optional<std::string>& logo_path,
                                   bool subtotal_incluido_iva) {
    stdfs::path output = destination_dir / json_file.stem();
    // Appended to the stem instead of using replace_extension, which would cut a second time:
    // "a.b.json" has the stem "a.b", and replacing its extension would give "a.pdf".
    output += ".pdf";
    return generate_invoice_pdf(client, service, json_file.string(), output.string(), logo_path,
                                subtotal_incluido_iva);
}

RunResult genacion_masiva_pdf(const RunOptions& options) {
    std::ostream& out = options.console != nullptr ? *options.console : std::cout;
    auto line = [&out](const std::string& text) { out << text << '\n' << std::flush; };
    const std::string rule(70, '=');

    line("🚀 Iniciando generación masiva de PDFs con " + std::to_string(options.max_workers) +
         " workers...");
    auto started = std::chrono::steady_clock::now();
    const bool subtotal = options.subtotal_incluido_iva;
    // Must come before the cast to std::size_t below. With 0 workers a pool would have nobody to
    // wait for, take() would answer empty at once and the folder would look stopped.
    if (options.max_workers < 1) {
        throw common::Error("El número de workers debe ser mayor que 0.");
    }

    namespace wf = common::working_folder;
    const std::string results = wf::in(options.testing, wf::kResultsFolder);
    const std::string failure_list_path = wf::in(options.testing, wf::kPdfFailureListFile);
    std::error_code ec;
    if (!stdfs::exists(results, ec)) {
        throw common::Error("No se encontró la carpeta './" + results + "'.");
    }
    std::vector<std::string> folders = list_names(results, true);
    // Printed before the sort, so this line shows the directory's order while the folders are
    // worked through in sorted order.
    line("📁 Carpetas encontradas: " + bracketed(folders));
    std::sort(folders.begin(), folders.end());

    RunResult result;
    // The failure list, opened at the first failure.
    std::unique_ptr<common::fs::AtomicFile> failure_list;
    // One client per worker, kept over the folders: worker i of every pool uses client i.
    std::vector<std::unique_ptr<common::http::Client>> clients;

    // Counts the result files of the folders after `from` that the stop leaves untouched.
    auto count_not_started = [&](std::size_t from) {
        for (std::size_t i = from; i < folders.size(); ++i) {
            // The failure is swallowed because the run is already stopping and must still reach
            // the report and the commit of the failure list.
            try {
                result.not_reached +=
                    _iter_json_files(stdfs::path(results + "/" + folders[i])).size();
            } catch (const std::exception&) {
                // A folder that cannot be listed has no count to give.
            }
        }
    };

    for (std::size_t folder_index = 0; folder_index < folders.size(); ++folder_index) {
        const std::string& folder = folders[folder_index];
        // Catches a stop that arrives between folders, including one set after the previous
        // folder's last file was taken. This folder has not been counted in `found`, so counting
        // starts with it.
        if (options.stop_requested && options.stop_requested()) {
            result.stopped = true;
            count_not_started(folder_index);
            break;
        }
        line("");
        line("📂 Procesando CUIT representado: " + folder);
        // Joined as text so that a task's path reads "resultado/<name>/<file>".
        std::string folder_path = results;
        folder_path += '/';
        folder_path += folder;
        std::vector<stdfs::path> files = _iter_json_files(stdfs::path(folder_path));
        if (files.empty()) {
            line("   ⚠️  No hay archivos JSON para procesar");
            continue;
        }
        const std::size_t n = files.size();
        result.found += n;
        line("   📄 " + std::to_string(n) + " archivos JSON encontrados");
        if (options.on_folder_started) {
            options.on_folder_started(folder, n);
        }
        const stdfs::path destination =
            stdfs::path(wf::in(options.testing, wf::kPdfFolder)) / folder / wf::kPdfSubfolder;
        // Done once before the workers start. A failure here ends the run instead of turning into
        // one failed render per file.
        create_folder(destination);
        const std::optional<std::string> logo = _logo_for_folder(folder, options.logo);

        // No more threads than files: 3 files with 10 workers allowed start 3.
        std::size_t workers = std::min(n, static_cast<std::size_t>(options.max_workers));
        // The list only grows, so a small folder after a large one keeps the open clients for
        // later. It must be filled before the pool is built, which reads clients[i].
        while (clients.size() < workers) {
            clients.push_back(std::make_unique<common::http::Client>());
        }
        std::size_t k = 0;
        {
            // The task refers to `files`, `destination` and `logo` by reference. They are declared
            // outside this block, so the pool's destructor joins the workers before any of them
            // goes away, also when a write or callback below throws.
            FolderPool pool(
                clients, workers, n,
                [&](common::http::Client& client, std::size_t index) {
                    return _generate_pdf_for_file(client, options.service, files[index],
                                                  destination, logo, subtotal);
                },
                options.stop_requested);
            while (std::optional<Finished> finished = pool.take()) {
                // Counts finishes, not positions: if the fifth file is done first, it is printed
                // as 1/n.
                ++k;
                std::string name = files[finished->index].filename().string();
                if (finished->ok) {
                    ++result.made;
                    line("   ✓ PDF " + std::to_string(k) + "/" + std::to_string(n) + ": " + name);
                } else {
                    ++result.failures;
                    if (!failure_list) {
                        // The names carry the clients' document numbers: owner-only.
                        failure_list = std::make_unique<common::fs::AtomicFile>(
                            failure_list_path, common::fs::Mode::OwnerOnly);
                    }
                    failure_list->write(name + ": " + finished->message + "\n");
                    line("   ❌ Error " + std::to_string(k) + "/" + std::to_string(n) + ": " + name +
                         " - " + finished->message);
                }
                if (options.on_file_finished) {
                    // The message is moved out here, so any further use of it has to come before
                    // this call.
                    options.on_file_finished(
                        {folder, name, k, n, finished->ok, std::move(finished->message)});
                }
            }
        }
        // take() answers empty only when all workers have ended, and each drawn task gives an
        // outcome, so a shortfall means a stop. With n = 10 and k = 7, three files are added to
        // `not_reached`. A stop that comes after the last file was drawn leaves k equal to n, and
        // the folder counts as complete.
        if (k < n) {
            // The workers stopped taking files: the folder is not complete.
            result.stopped = true;
            result.not_reached += n - k;
            // Starts one folder further on, because the rest of this one was just added.
            count_not_started(folder_index + 1);
            break;
        }
        line("   ✅ Completado: " + std::to_string(n) + " PDFs procesados");
    }

    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    line("");
    line(rule);
    line("⏱️  Tiempo total: " + common::numbers::fixed2(seconds) + " segundos");
    line("📊 Resumen:");
    line("   • Total archivos procesados: " + std::to_string(result.found));
    line("   • PDFs generados exitosamente: " + std::to_string(result.made));
    line("   • Errores: " + std::to_string(result.failures));
    if (result.found > 0) {
        line("   • Velocidad: " +
             common::numbers::fixed2(static_cast<double>(result.found) / seconds) +
             " PDFs/segundo");
    }
    line(rule);

    if (failure_list) {
        // Comes after the report, and the flag and the closing line follow it, so neither claims a
        // list whose commit threw.
        failure_list->commit();
        result.failure_list_written = true;
        line("⚠️  Archivo de errores generado: " + failure_list_path);
    }
    return result;
}

} // namespace pdf

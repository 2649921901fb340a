// The PDF run: every result file of every CUIT folder rendered by a pool of workers, with its
// failure list.

#pragma once

#include "common/http.h"
#include "pdf/render.h"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace pdf {

inline constexpr int kDefaultWorkers = 10;

// One finished render, as the collecting thread sees it.
struct FileOutcome {
    std::string folder;  // the CUIT folder's name
    std::string file;    // the result file's own name
    std::size_t done;    // renders of the folder finished so far, this one included (k)
    std::size_t total;   // result files of the folder (n)
    bool ok;             // the render succeeded
    std::string message; // the PDF's path on success, the failure's message otherwise
};

struct RunOptions {
    ServiceSettings service;
    // The environment whose results are rendered: with testing, every folder and file named
    // below lies under "pruebas/" (pruebas/resultado/ to pruebas/salida-PDF/).
    bool testing = false;
    // The logo of every render, unless the represented taxpayer has its own (_logo_for_folder).
    std::optional<std::string> logo;
    // Each result file first gets its per-item subtotals (netteador) and the subtotal
    // template is preferred (the setting SUBTOTAL_INCLUIDO_IVA, read by the action).
    bool subtotal_incluido_iva = false;
    int max_workers = kDefaultWorkers;
    std::ostream* console = nullptr; // the report's lines; nullptr means standard output
    // Called on the collecting thread after each finished render has been printed.
    std::function<void(const FileOutcome&)> on_file_finished;
    // Called on the calling thread when a folder with result files starts, after its
    // "archivos JSON encontrados" line: the folder's name and its count of files (n).
    std::function<void(const std::string& folder, std::size_t files)> on_folder_started;
    // Asked by each worker before it takes its next file, so it runs on the worker threads,
    // several at once: it must be safe to call concurrently (meant to read a
    // std::atomic<bool> that the GUI's "Detener" or a SIGINT handler sets). Once it answers
    // true no further file is handed to a worker and no further folder starts; the renders
    // in flight finish and are printed, then the report and the failure list follow with
    // the counts reached, and the result says stopped.
    std::function<bool()> stop_requested;
};

struct RunResult {
    std::size_t found = 0;    // result files collected over the folders worked on
    std::size_t made = 0;     // renders that succeeded
    std::size_t failures = 0; // lines of the failure list
    bool stopped = false;     // stop_requested ended the run before every file was rendered
    // Files never handed to the service because of the stop: the rest of the folder it
    // stopped in and every result file of the folders after it.
    std::size_t not_reached = 0;
    bool failure_list_written = false; // this run wrote errores_generacion_pdf.txt
};

// Renders every result file under resultado/<CUIT>/ to salida-PDF/<CUIT>/PDF/<stem>.pdf.
// The CUIT folders are taken in code-point order of their names ("A" < "B" < "a", "10" <
// "9"), one after the other; each gets a pool of max_workers threads, every one with its own
// connection that it reuses for its next uploads, and all its tasks at once. The calling
// thread takes the renders as they finish, prints the report, and writes
// errores_generacion_pdf.txt (owner-only) when some render failed (an earlier list stays
// otherwise). The list is written as the failures come, to a temporary file renamed into place
// at the end, so a run with any number of failures holds none of them in memory. A failed render
// never stops the run. Throws common::Error, ending the run, when resultado/ is missing ("No se
// encontró la carpeta './resultado'."), when a folder cannot be listed or created, or the failure
// list cannot be written.
//
// A stopped run prints no "Completado" line for the folder it stopped in and no line for the
// folders after it; `found` counts every file of the folder it stopped in, so found - made -
// failures files were not rendered; `not_reached` counts them with the files of the folders
// never started.
RunResult genacion_masiva_pdf(const RunOptions& options);

// The result files of one folder, in directory order: entries whose name ends in ".json"
// (lower case), without those whose name ends in "error.json" in any letter case. Entries
// are not checked for being files. "x.json" yes; "x-error.JSON", "x-ERROR.json",
// "myerror.json", "x.txt" no. Throws common::Error when the folder cannot be listed.
std::vector<std::filesystem::path> _iter_json_files(const std::filesystem::path& directory);

// One task: renders `json_file` to `destination_dir`/<stem>.pdf ("a.b.json" -> "a.b.pdf")
// over `client`'s connection; returns that path or throws the render's failure.
std::string _generate_pdf_for_file(common::http::Client& client, const ServiceSettings& service,
                                   const std::filesystem::path& json_file,
                                   const std::filesystem::path& destination_dir,
                                   const std::optional<std::string>& logo_path,
                                   bool subtotal_incluido_iva);

// The logo of the PDFs of CUIT folder `folder`: logos/<folder>.png, else logos/<folder>.jpg,
// when that is a file (links followed); otherwise `fallback` (the selected logo, else LOGO).
std::optional<std::string> _logo_for_folder(const std::string& folder,
                                            const std::optional<std::string>& fallback);

} // namespace pdf

#pragma once

#include "common/json.h"
#include "facturador/failure_list.h"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// The files an invoicing run leaves in the working folder, and how an answer is read back
// from them: their names and paths, the "-N" rule for a result name already taken by an
// issued invoice, the raw answers kept under "respuestas/", and the failure list. The journal
// and the leftover take-in read result files through this; the invoicing client writes them.
namespace facturador {

// A result file is an invoicing answer: far below this. Nothing reads more of one.
inline constexpr std::size_t kMaxResultFileBytes = 64u << 20;

// What the invoicing service answered for one invoice.
struct ServiceAnswer {
    long status = 0;
    std::string body;
    // The number for the result file name: CbteDesde as text, or "Error" when the answer is
    // not JSON or the authorisation detail cannot be reached.
    std::string number;
    // The authorisation code; absent when the answer has none or it is null. An empty text
    // counts as present.
    std::optional<common::json::Value> cae;
    // The decoded answer; absent when the body is not JSON.
    std::optional<common::json::Value> parsed;
    // What the service says about a rejection: the codes and texts of the observations of
    // the authorisation detail and of the errors of the result ("10016: Fecha inválida"),
    // "; " between them, at most 500 characters. Empty when it says nothing.
    std::string observations;
};

// Decodes an answer body and reads the invoice number and the CAE from it.
void read_answer(std::string_view body, ServiceAnswer& answer);

// The CAE as the journal keeps it: a text as it stands, anything else in its compact JSON,
// "" when the answer has none.
std::string cae_text(const ServiceAnswer& answer);

// Every path below is relative to the working folder; with `testing` it lies under
// "pruebas/" (common/working_folder.h).

// "{top}/{CUIT}" (under "pruebas/" with `testing`): the folder of one represented taxpayer in
// an environment's requests or results.
std::string taxpayer_folder(const char* top, const std::string& cuit, bool testing);

// "facturasRequest/{CUIT}/{ID}-request.json"
std::string request_file_path(const std::string& cuit, const std::string& id, bool testing = false);
// "resultado/{CUIT}/{ID}-{DocNro}-{CbteTipo}-{PtoVta}-{number}-{mark}.json"
std::string result_file_path(const std::string& cuit, const std::string& id,
                             const std::string& doc_nro, const std::string& tipo_cbte,
                             const std::string& punto_venta, const std::string& number,
                             bool has_cae, bool testing = false);

// "resultado/{CUIT}/respuestas": raw answers that could not be kept as result files. Not a
// result file: the PDF run does not collect them.
std::string raw_answer_folder(const std::string& cuit, bool testing = false);

// "error.txt", or "pruebas/error.txt" with `testing`.
std::string error_list_path(bool testing = false);

// True when the regular file at `path` records an issued invoice, or cannot be read well
// enough to tell (then it is kept too). An empty file holds nothing. Never follows a link,
// never blocks, never reads more than kMaxResultFileBytes.
bool holds_cae(const std::filesystem::path& path);

// `path` itself, or "{stem}-2.json", "{stem}-3.json"... when an issued invoice's result file
// already has that name, or something that is not a regular file is there (a folder, a link,
// a pipe, a device: never read nor followed). Throws common::Error naming `id`.
std::filesystem::path free_result_path(const std::filesystem::path& path, const std::string& id);

// Keeps `bytes` raw as "resultado/{CUIT}/respuestas/{ID}-{n}.txt" (under "pruebas/" with
// `testing`; owner-only, flushed) and returns that path. Throws common::Error.
std::string keep_raw_answer(const std::string& cuit, const std::string& id, std::string_view bytes,
                            bool testing = false);

// Replaces error_list_path(testing) with the heading line and one line per failed ID, then,
// when some outcome is unknown, the line "Facturas con resultado desconocido (verificar antes
// de reenviar):" and one line per such ID.
void write_error_list(const FailureList& list, bool testing = false);

} // namespace facturador

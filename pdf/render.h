#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/http.h"

namespace pdf {

inline constexpr const char* DEFAULT_API_URL = "https://pdf.quenfa.com.ar";
inline constexpr const char* DEFAULT_API_ENDPOINT = "/pdf/";
inline constexpr const char* DEFAULT_FALLBACK_ENCODING = "cp1252";

inline constexpr const char* kCustomTemplate = "templates/invoice_template_custom.html";
inline constexpr const char* kSubtotalTemplate = "templates/invoice_template_custom_subtotal.html";
inline constexpr const char* kAcceptHeader = "application/pdf,application/json;q=0.9,*/*;q=0.8";

// What the PDF component captures once when the program starts and only reads afterwards.
struct ServiceSettings {
    std::string api_url;           // address of every upload, without a query string
    std::string fallback_encoding; // decoding of result files that are not UTF-8
    // Limits of one upload: connecting, and each wait for answer bytes. There is no limit on
    // the whole exchange.
    long connect_timeout_seconds = 120;
    long silence_timeout_seconds = 120;
};

// The upload address from the two settings, absent meaning the default; a present empty
// value is used as it is:
//   ("https://h//", "pdf")   -> "https://h/pdf"
//   (absent, absent)          -> DEFAULT_API_URL + "/pdf/"
//   ("", absent)              -> "/pdf/" (every upload then fails in the HTTP client)
std::string _build_api_url(const std::optional<std::string>& pdf_api_url,
                           const std::optional<std::string>& pdf_api_endpoint);

// The component's start-up capture from the values of JSON_FILE_FALLBACK_ENCODING,
// PDF_API_URL and PDF_API_ENDPOINT (absent keys give the defaults).
ServiceSettings capture_service_settings(const std::optional<std::string>& fallback_encoding,
                                         const std::optional<std::string>& pdf_api_url,
                                         const std::optional<std::string>& pdf_api_endpoint);

// The media type registered for the extension of `path`, compared without case (.json ->
// application/json, .PNG -> image/png, .jpg/.jpeg -> image/jpeg, .html -> text/html), else
// `fallback`. Safe to call from several threads.
std::string _guess_mime_type(const std::filesystem::path& path,
                             const std::string& fallback = "application/octet-stream");

// The result file's bytes after the encoding repair (see repair_encoding), labelled with the
// file's own name and media type. Throws common::Error when the file cannot be read or the
// fallback encoding does not exist.
common::http::FormPart _prepare_json_payload(const std::filesystem::path& json_path,
                                             const std::string& fallback_encoding);

// The file parts in upload order: json_file, then logo_file and template_file when their
// path is given and names an existing regular file (links followed). Contents are read whole;
// they are released with the returned vector.
std::vector<common::http::FormPart>
_open_files_for_request(const std::filesystem::path& json_path,
                        const std::optional<std::filesystem::path>& logo_path,
                        const std::optional<std::filesystem::path>& template_path,
                        const std::string& fallback_encoding);

// Renders one result file through the PDF service and writes the answer to `output_pdf`
// (owner-only, its folders created, an existing file replaced); returns `output_pdf`. With the
// subtotal option the result file is first rewritten in place with per-item subtotals. The logo may
// start with "~"; a logo that is not an existing regular file is left out without a message.
// The template is the subtotal one (option on, when present), else the custom one, else none.
// Uses `client`'s connection, which stays open for the caller's next render. Throws
// common::Error with the message to list: "No se encontró el archivo JSON: {path}", "Error al
// generar el PDF ({status}): {body}", the HTTP client's and the file system's failures.
std::string generate_invoice_pdf(common::http::Client& client, const ServiceSettings& service,
                                 const std::string& json_path, const std::string& output_pdf,
                                 const std::optional<std::string>& logo_path = std::nullopt,
                                 bool subtotal_incluido_iva = false);

// The same with a connection of its own.
std::string generate_invoice_pdf(const ServiceSettings& service, const std::string& json_path,
                                 const std::string& output_pdf,
                                 const std::optional<std::string>& logo_path = std::nullopt,
                                 bool subtotal_incluido_iva = false);

} // namespace pdf

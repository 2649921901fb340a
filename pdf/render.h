// One invoice's PDF: the PDF service's settings and address, and the upload of one result file.

#pragma once

#include "common/http.h"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pdf {

inline constexpr const char* kCustomTemplate = "templates/invoice_template_custom.html";
inline constexpr const char* kSubtotalTemplate = "templates/invoice_template_custom_subtotal.html";
inline constexpr const char* kAcceptHeader = "application/pdf,application/json;q=0.9,*/*;q=0.8";

// The largest result file a render reads. A result file is a few kilobytes (one invoice and
// its answer); 16 MiB is what the simulator takes in one upload (quenfa-sim's request cap),
// so a larger file could never be rendered and is not read at all.
inline constexpr std::size_t kMaxResultFileBytes = std::size_t{16} << 20;
// The most characters of the service's answer a failure message quotes.
inline constexpr std::size_t kAnswerQuoteChars = 500;
// The most bytes of a failure answer's body that a render keeps; the rest is dropped as it
// arrives, so a service that answers with a huge error page costs no memory.
inline constexpr std::size_t kMaxFailureBodyBytes = std::size_t{64} << 10;
// Ends the failure message of an answer whose body was longer than kMaxFailureBodyBytes.
inline constexpr const char* kCutAnswerMark =
    " [respuesta del servicio de más de 64 KiB: se leyeron solo sus primeros 64 KiB]";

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
//   (absent, absent)          -> "https://pdf.quenfa.com.ar/pdf/" (the settings' defaults)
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

// The bytes of a result file, read without following a symbolic link and without blocking on
// something that is not a regular file (a FIFO, a device); a file larger than
// kMaxResultFileBytes is not read. Throws common::Error naming the path and the reason.
std::string _read_result_file(const std::filesystem::path& json_path);

// The failure text of an answer: its body as text (common::text::utf8_else_latin1: UTF-8
// where it is valid UTF-8, Latin-1 elsewhere; with `cut`, the body being only the head of a
// longer one, a UTF-8 sequence cut at its end is left out), trimmed, every occurrence of a secret
// (as it is and with "/" escaped as JSON may write it) replaced by "[oculto]", then cut to
// kAnswerQuoteChars characters with "…" after a cut. Secrets shorter than 6 characters are not
// looked for.
std::string _quoted_answer(const std::string& body, const std::vector<std::string>& secrets,
                           bool cut = false);

// The secrets a service that echoes the upload could show: the values of every member named
// "Token", "Sign" or "api_key" (any letter case) in the uploaded result file, and the settings
// API_KEY_FACTURADOR and API_KEY_CERTIFICADOR.
std::vector<std::string> _upload_secrets(const std::string& json_text);

// The result file's bytes after the encoding repair (common::text::repair_encoding), labelled with
// the file's own name and media type. Throws common::Error when the file cannot be read (see
// _read_result_file) or the fallback encoding does not exist.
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
// (owner-only, its folders created, an existing file replaced) as it arrives, through a
// temporary file renamed into place once the answer is whole; returns `output_pdf`. With the
// subtotal option the result file is first rewritten in place with per-item subtotals, read by
// the same encoding rule as the upload. The logo may
// start with "~"; a logo that is not an existing regular file is left out without a message.
// The template is the subtotal one (option on, when present), else the custom one, else none.
// Uses `client`'s connection, which stays open for the caller's next render. Throws
// common::Error with the message to list: "No se encontró el archivo JSON: {path}", "Error al
// generar el PDF ({status}): {answer}" (the answer as _quoted_answer gives it, without the
// upload's secrets, from at most kMaxFailureBodyBytes of its body; kCutAnswerMark after it
// when the body was longer), "No se lee {path}: es un enlace simbólico; se omite.", the HTTP
// client's and the file system's failures. A result file that is a symbolic link is never read,
// rewritten nor uploaded.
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

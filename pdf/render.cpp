// The render of one result file by the PDF service, declared in pdf/render.h.

#include "pdf/render.h"

#include "common/error.h"
#include "common/fs.h"
#include "common/json.h"
#include "common/setting_keys.h"
#include "common/settings.h"
#include "common/text.h"
#include "pdf/netteador/netteador.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <string_view>
#include <system_error>
#include <utility>

namespace pdf {
namespace stdfs = std::filesystem;

namespace {

// The PDF of a long invoice is larger than the client's default answer limit.
constexpr std::size_t kMaxPdfBytes = std::size_t{64} << 20;

void allow_pdf_answer(common::http::Request& request) {
    request.max_response_bytes = kMaxPdfBytes;
}

// The error_code overload turns a missing or unreachable path into false where the other overload
// would throw.
bool names_regular_file(const stdfs::path& path) {
    std::error_code ec;
    return stdfs::is_regular_file(path, ec); // follows links
}

// This asks about the path itself, not its target, so a link whose target is gone still counts as
// a link.
bool is_symbolic_link(const stdfs::path& path) {
    std::error_code ec;
    return stdfs::is_symlink(path, ec);
}

std::string skipped_link(const stdfs::path& path) {
    return "No se lee " + path.string() + ": es un enlace simbólico; se omite.";
}

// Rounds up to whole MiB, so a file one byte over the 16 MiB limit is reported as 17 MiB and not
// as 16, which would make the message contradict itself. Exactly 16 MiB stays 16.
std::string megabytes(std::uintmax_t bytes) {
    return std::to_string((bytes + (std::uintmax_t{1} << 20) - 1) >> 20) + " MiB";
}

[[noreturn]] void too_large(const stdfs::path& path, std::uintmax_t bytes) {
    throw common::Error("No se lee " + path.string() + ": pesa " + megabytes(bytes) +
                        ", más que los " + megabytes(kMaxResultFileBytes) +
                        " que acepta el servicio de PDF.");
}

// Walks the whole document, going one call deeper for each level of nesting, and appends to what
// the caller already has in `out`.
void collect_secrets(const common::json::Value& value, std::vector<std::string>& out) {
    if (value.is_object()) {
        for (const auto& [name, member] : value.as_object()) {
            std::string lower = common::text::to_lower_ascii(name);
            // Only a string is taken as a secret. A member with one of these names that holds an
            // object or array is searched like the others.
            if ((lower == "token" || lower == "sign" || lower == "api_key") && member.is_string()) {
                out.push_back(member.as_string());
            } else {
                collect_secrets(member, out);
            }
        }
    } else if (value.is_array()) {
        for (const common::json::Value& item : value.as_array()) {
            collect_secrets(item, out);
        }
    }
}

// The search resumes after the inserted text. Replacing "/" with "\/" depends on this, since the
// new text contains "/" and would otherwise be found again without end. `what` must not be empty:
// an empty string matches at every position, and with a non-empty `with` the loop would not
// finish.
void replace_all(std::string& text, const std::string& what, const std::string& with) {
    for (std::size_t at = text.find(what); at != std::string::npos;
         at = text.find(what, at + with.size())) {
        text.replace(at, what.size(), with);
    }
}

// "resultado//A/./x.json" -> "resultado/A/x.json"; "" -> ".".
std::string normalised(const std::string& path) {
    // Works on the text alone and does not touch the disk, so links are not resolved. The loop
    // below drops trailing slashes but keeps the single one of the root folder.
    std::string out = stdfs::path(path).lexically_normal().string();
    while (out.size() > 1 && out.back() == '/') {
        out.pop_back();
    }
    return out.empty() ? "." : out;
}

// An empty name means the current user: the home setting comes first, and the password database is
// asked only when it is absent. A named user goes straight to the database.
std::optional<std::string> home_of(const std::string& user) {
    if (user.empty()) {
        if (auto home = common::settings::get(common::settings::key::kHome.name)) {
            return home;
        }
    }
    // sysconf gives -1 when the system states no size, and 16384 bytes are used then.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
    passwd entry{};
    passwd* found = nullptr;
    int err = user.empty()
                  ? ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found)
                  : ::getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found);
    if (err != 0 || found == nullptr || found->pw_dir == nullptr) {
        return std::nullopt;
    }
    // pw_dir points into `buffer`, which ends with this function, so the text has to be copied
    // out.
    return std::string(found->pw_dir);
}

// "~/logo.png" -> "$HOME/logo.png"; "~ana/logo.png" -> ana's home folder + "/logo.png";
// anything else, or an unknown user, as it stands.
std::string expand_user(const std::string& path) {
    if (path.empty() || path[0] != '~') {
        return path;
    }
    // In "~ana/logo.png" the slash is at 4, so the name is the 3 characters from position 1,
    // "ana". In "~/logo.png" the slash is at 1 and the name is empty, as it is for "~" alone.
    std::size_t slash = path.find('/');
    std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    std::optional<std::string> home = home_of(user);
    if (!home) {
        return path;
    }
    // The rest of the path brings its own slash, so a home of "/" must shrink to "" to give
    // "/logo.png" and not "//logo.png". For "~" alone that leaves nothing, which the last line
    // turns back into "/".
    while (!home->empty() && home->back() == '/') {
        home->pop_back();
    }
    std::string out = *home + (slash == std::string::npos ? "" : path.substr(slash));
    return out.empty() ? "/" : out;
}

// The answer's body as text for a failure message: UTF-8 where it is, Latin-1 elsewhere; a
// cut body without the cut character at its end.
std::string body_text(std::string_view body, bool cut) {
    // This has to come before the conversion: the first bytes of a character cut in half are not
    // valid UTF-8 and would be shown as stray Latin-1 characters.
    if (cut) {
        body = body.substr(0, common::text::utf8_whole_length(body));
    }
    const std::string text = common::text::utf8_else_latin1(body);
    return std::string(common::text::trim_unicode(text));
}

common::http::FormPart file_part(const char* field, const stdfs::path& path,
                                 std::string content_type) {
    return {field, path.filename().string(), std::move(content_type), common::fs::read_file(path)};
}

void create_folder(const stdfs::path& folder) {
    // A bare name such as "x.pdf" has an empty parent path, meaning the working folder, and there
    // is nothing to create.
    if (folder.empty()) {
        return;
    }
    std::error_code ec;
    stdfs::create_directories(folder, ec);
    if (ec) {
        throw common::Error("No se pudo crear la carpeta " + folder.string() + ": " +
                            common::fs::error_text(ec.value()));
    }
}

} // namespace

std::string _build_api_url(const std::optional<std::string>& pdf_api_url,
                           const std::optional<std::string>& pdf_api_endpoint) {
    std::string base =
        pdf_api_url.value_or(std::string(common::settings::key::kPdfApiUrl.default_value));
    while (!base.empty() && base.back() == '/') {
        base.pop_back();
    }
    std::string path = pdf_api_endpoint.value_or(
        std::string(common::settings::key::kPdfApiEndpoint.default_value));
    if (path.empty() || path.front() != '/') {
        path.insert(path.begin(), '/');
    }
    return base + path;
}

ServiceSettings capture_service_settings(const std::optional<std::string>& fallback_encoding,
                                         const std::optional<std::string>& pdf_api_url,
                                         const std::optional<std::string>& pdf_api_endpoint) {
    ServiceSettings settings;
    settings.fallback_encoding = fallback_encoding.value_or(
        std::string(common::settings::key::kJsonFileFallbackEncoding.default_value));
    // The address is joined once here, so a render only has to add its query string. The two time
    // limits keep the defaults of their declarations.
    settings.api_url = _build_api_url(pdf_api_url, pdf_api_endpoint);
    return settings;
}

std::string _guess_mime_type(const stdfs::path& path, const std::string& fallback) {
    static const std::pair<std::string_view, std::string_view> kTypes[] = {
        {".json", "application/json"}, {".png", "image/png"},
        {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},
        {".jpe", "image/jpeg"},        {".gif", "image/gif"},
        {".bmp", "image/bmp"},         {".webp", "image/webp"},
        {".svg", "image/svg+xml"},     {".tif", "image/tiff"},
        {".tiff", "image/tiff"},       {".ico", "image/vnd.microsoft.icon"},
        {".html", "text/html"},        {".htm", "text/html"},
        {".txt", "text/plain"},        {".csv", "text/csv"},
        {".css", "text/css"},          {".js", "text/javascript"},
        {".xml", "text/xml"},          {".pdf", "application/pdf"},
    };
    // Only the last extension counts, so "a.html.png" is an image. A name without one gives an
    // empty string, which matches no entry and yields the fallback.
    std::string extension = common::text::to_lower_ascii(path.extension().string());
    for (const auto& [known, type] : kTypes) {
        if (extension == known) {
            return std::string(type);
        }
    }
    return fallback;
}

std::string _read_result_file(const stdfs::path& json_path) {
    // O_NOFOLLOW: a link is refused by the open itself, whatever it was checked to be before.
    // O_NONBLOCK: a FIFO would otherwise wait for a writer forever.
    int fd = ::open(json_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // O_NOFOLLOW makes open fail with ELOOP when the last part of the path is a link. Links
        // among the folders above it are still followed.
        if (errno == ELOOP) {
            throw common::Error(skipped_link(json_path));
        }
        throw common::Error("No se pudo abrir el archivo " + json_path.string() + ": " +
                            common::fs::error_text(errno));
    }
    // Closes the descriptor on each way out below, the throws included. It is set up only after
    // open has succeeded, so it does not see a negative descriptor.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    // The checks ask the open descriptor and not the path, so the file that was checked is the one
    // that is read, even if another takes its name meanwhile.
    if (::fstat(fd, &info) != 0) {
        throw common::Error("No se pudo leer el archivo " + json_path.string() + ": " +
                            common::fs::error_text(errno));
    }
    if (!S_ISREG(info.st_mode)) {
        throw common::Error(
            "No se pudo leer el archivo " + json_path.string() + ": " +
            (S_ISDIR(info.st_mode) ? "es una carpeta, no un archivo" : "no es un archivo común"));
    }
    if (static_cast<std::uintmax_t>(info.st_size) > kMaxResultFileBytes) {
        too_large(json_path, static_cast<std::uintmax_t>(info.st_size));
    }
    std::string data;
    // The size is only a hint that saves reallocations; the loop reads until read returns 0, so a
    // file that changes length is still taken to its end.
    data.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[1 << 16];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A signal interrupted the read before any byte arrived, so it is tried again and not
        // reported as a failure.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            throw common::Error("No se pudo leer el archivo " + json_path.string() + ": " +
                                common::fs::error_text(errno));
        }
        if (n == 0) {
            return data;
        }
        // The limit is checked after each piece, so `data` goes past it by at most one buffer, 64
        // KiB, before the throw.
        data.append(buffer, static_cast<std::size_t>(n));
        if (data.size() > kMaxResultFileBytes) { // grew while being read
            too_large(json_path, data.size());
        }
    }
}

// Secrets are replaced before the text is shortened. In the other order, a secret lying across
// character 500 would be cut, no longer match, and leave its first part in the message.
std::string _quoted_answer(const std::string& body, const std::vector<std::string>& secrets,
                           bool cut) {
    std::string text = body_text(body, cut);
    for (const std::string& secret : secrets) {
        // Replacing very short values would blot out ordinary words of the answer. The check also
        // keeps an empty setting away from replace_all, which must not be given an empty search
        // text.
        if (secret.size() < 6) {
            continue;
        }
        replace_all(text, secret, "[oculto]");
        // The service may send the value back inside JSON, where "ab/cd12" can appear as
        // "ab\/cd12". A value without a slash has no second form and is searched once.
        std::string escaped = secret;
        replace_all(escaped, "/", "\\/");
        if (escaped != secret) {
            replace_all(text, escaped, "[oculto]");
        }
    }
    std::size_t chars = 0;
    // Steps from character to character, so the cut does not fall inside a UTF-8 sequence. The
    // minimum step of 1 keeps the loop moving if the sequence length comes back as 0. Text of
    // exactly 500 characters is returned whole; the mark is added only where a 501st begins.
    for (std::size_t at = 0; at < text.size();
         at += std::max<std::size_t>(1, common::text::utf8_sequence_length(text, at))) {
        if (chars++ == kAnswerQuoteChars) {
            return text.substr(0, at) + "…";
        }
    }
    return text;
}

std::vector<std::string> _upload_secrets(const std::string& json_text) {
    std::vector<std::string> secrets;
    for (std::string_view setting : {common::settings::key::kApiKeyFacturador.name,
                                     common::settings::key::kApiKeyCertificador.name}) {
        // A key that is not set is simply left out, and the values found in the document are added
        // after these.
        if (std::optional<std::string> value = common::settings::get(setting)) {
            secrets.push_back(*value);
        }
    }
    try {
        collect_secrets(common::json::parse(json_text), secrets);
    } catch (const std::exception&) {
        // Not JSON: only the settings' keys are known.
    }
    return secrets;
}

common::http::FormPart _prepare_json_payload(const stdfs::path& json_path,
                                             const std::string& fallback_encoding) {
    common::http::FormPart part{"json_file", json_path.filename().string(),
                                _guess_mime_type(json_path, "application/json"),
                                _read_result_file(json_path)};
    // The same repair is used by process_file. After a subtotal rewrite the file is already UTF-8,
    // so this step then leaves the bytes alone.
    part.data = common::text::repair_encoding(std::move(part.data), fallback_encoding);
    return part;
}

std::vector<common::http::FormPart>
_open_files_for_request(const stdfs::path& json_path, const std::optional<stdfs::path>& logo_path,
                        const std::optional<stdfs::path>& template_path,
                        const std::string& fallback_encoding) {
    std::vector<common::http::FormPart> parts;
    // The JSON part must stay first: generate_invoice_pdf puts one form field before these parts
    // and then reads the JSON text back from form[1].
    parts.push_back(_prepare_json_payload(json_path, fallback_encoding));
    if (logo_path && names_regular_file(*logo_path)) {
        parts.push_back(file_part("logo_file", *logo_path, _guess_mime_type(*logo_path)));
    }
    if (template_path && names_regular_file(*template_path)) {
        parts.push_back(file_part("template_file", *template_path, "text/html"));
    }
    return parts;
}

std::string generate_invoice_pdf(common::http::Client& client, const ServiceSettings& service,
                                 const std::string& json_path, const std::string& output_pdf,
                                 const std::optional<std::string>& logo_path,
                                 bool subtotal_incluido_iva) {
    // This check has to precede the next one, which follows links and would accept a link to a
    // regular file. The subtotal rewrite would then work on a file reached through it.
    if (is_symbolic_link(json_path)) {
        throw common::Error(skipped_link(normalised(json_path)));
    }
    if (!names_regular_file(json_path)) {
        throw common::Error("No se encontró el archivo JSON: " + normalised(json_path));
    }
    // Checked before the subtotal rewrite, which reads the whole file and has no size check of its
    // own. If the size cannot be told, the render goes on and _read_result_file applies the limit
    // to the opened file.
    std::error_code size_error;
    const std::uintmax_t size = stdfs::file_size(json_path, size_error);
    if (!size_error && size > kMaxResultFileBytes) {
        too_large(normalised(json_path), size);
    }
    // Must run before the parts are read, so that the upload carries the new subtotals. The
    // returned count is not used: a file with nothing to update is uploaded as it stands, while a
    // thrown error ends the render.
    if (subtotal_incluido_iva) {
        netteador::process_file(json_path, service.fallback_encoding);
    }

    std::optional<stdfs::path> logo;
    if (logo_path && !logo_path->empty()) {
        logo = expand_user(*logo_path);
    }
    std::optional<stdfs::path> template_file;
    // Both template paths are relative, so they depend on the working folder of the process. The
    // subtotal template is looked for second and replaces the custom one if it exists; if it does
    // not, the custom one stays chosen.
    if (names_regular_file(kCustomTemplate)) {
        template_file = kCustomTemplate;
    }
    if (subtotal_incluido_iva && names_regular_file(kSubtotalTemplate)) {
        template_file = kSubtotalTemplate;
    }

    const char* option = subtotal_incluido_iva ? "true" : "false";
    common::http::Request request;
    request.url = service.api_url + (service.api_url.find('?') == std::string::npos ? "?" : "&") +
                  "subtotal_incluido_iva=" + option;
    request.headers.emplace_back("Accept", kAcceptHeader);
    // The option travels both in the query and as a form field. This field takes index 0, which is
    // why the JSON text is at index 1 below; a part added before or right after it would shift
    // that index.
    request.form.push_back({"subtotal_incluido_iva", "", "", option});
    // The parts are moved, not copied, so the file contents exist once in memory.
    for (common::http::FormPart& part :
         _open_files_for_request(json_path, logo, template_file, service.fallback_encoding)) {
        request.form.push_back(std::move(part));
    }
    // Known before the upload: a service that echoes it must not show them in a failure.
    const std::vector<std::string> secrets = _upload_secrets(request.form[1].data);
    request.connect_timeout_seconds = service.connect_timeout_seconds;
    request.timeout_seconds = 0; // no limit on the whole exchange, only on silence
    request.low_speed_time_seconds = service.silence_timeout_seconds;
    allow_pdf_answer(request);
    request.max_failure_body_bytes = kMaxFailureBodyBytes;
    // A redirect is not followed; it fails like any other status, with its own body.
    request.redirect_is_answer = true;
    // The PDF goes to a temporary file beside its name as it arrives, so no worker holds a
    // whole PDF; the file is renamed into place only once the answer is whole. The invoice
    // names the client: owner-only. A PDF can be made again by the next run, so it is not
    // flushed to the disk (which would bind the run to the disk instead of the service).
    std::unique_ptr<common::fs::AtomicFile> pdf_file;
    // Shared by the two places that may need the file: the first bytes of an answer and an answer
    // without any. The lambdas hold references to locals of this function, which is enough because
    // the request is used only until post returns.
    auto open_pdf = [&] {
        create_folder(stdfs::path(output_pdf).parent_path());
        pdf_file =
            std::make_unique<common::fs::AtomicFile>(output_pdf, common::fs::Mode::OwnerOnly);
    };
    request.on_success_body = [&](std::string_view bytes) {
        // The body arrives in pieces, and only the first one opens the file; later ones are
        // appended to it.
        if (!pdf_file) {
            open_pdf();
        }
        pdf_file->write(bytes);
    };

    common::http::Response response = client.post(request);
    // Done before the status is looked at. The failure message can still hide the secrets because
    // `secrets` holds its own copies.
    request.form.clear(); // the uploaded contents are not needed any longer

    // Only 200 counts as success, so a 201 or 204 fails as well. The throw comes before commit, so
    // a PDF already stored under output_pdf stays as it was.
    if (response.status != 200) {
        throw common::Error("Error al generar el PDF (" + std::to_string(response.status) +
                            "): " + _quoted_answer(response.body, secrets, response.body_cut) +
                            (response.body_cut ? kCutAnswerMark : ""));
    }
    // Without a body the callback has not run and pdf_file is still null, so it must be created
    // before commit uses it.
    if (!pdf_file) {
        open_pdf(); // an empty answer
    }
    pdf_file->commit(common::fs::Durability::Deferred);
    return output_pdf;
}

std::string generate_invoice_pdf(const ServiceSettings& service, const std::string& json_path,
                                 const std::string& output_pdf,
                                 const std::optional<std::string>& logo_path,
                                 bool subtotal_incluido_iva) {
    // The client lives for this one call, so its connection is not reused. A caller with many
    // files should keep one client and use the other overload.
    common::http::Client client;
    return generate_invoice_pdf(client, service, json_path, output_pdf, logo_path,
                                subtotal_incluido_iva);
}

} // namespace pdf

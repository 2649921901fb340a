#include "common/http.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <mutex>

namespace common::http {
namespace {

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct MimeDeleter {
    void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;
using MimePtr = std::unique_ptr<curl_mime, MimeDeleter>;

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
            throw TransportError("No se pudo iniciar la biblioteca de red (libcurl).");
        }
    });
}

size_t append_body(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// "Content-Type: text/plain" -> appended to `list`; throws when curl cannot allocate.
void append_header(SlistPtr& list, const std::string& line) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown == nullptr) {
        throw TransportError("No se pudo preparar la solicitud (memoria insuficiente).");
    }
    (void)list.release();
    list.reset(grown);
}

// libcurl's error buffer may quote the address it was given. Keep its detail only when the
// query string cannot appear in it.
std::string scrub_detail(const std::string& detail, const std::string& url) {
    auto query_start = url.find_first_of("?#");
    if (query_start == std::string::npos) {
        return detail;
    }
    std::string query = url.substr(query_start + 1);
    if (detail.find('?') != std::string::npos || detail.find('#') != std::string::npos ||
        (!query.empty() && detail.find(query) != std::string::npos)) {
        return {};
    }
    return detail;
}

} // namespace

std::string shown_address(const std::string& url) {
    std::string out = strip_query(url);
    auto scheme = out.find("://");
    if (scheme == std::string::npos) {
        return out;
    }
    auto start = scheme + 3;
    auto end = out.find('/', start);
    auto at = out.rfind('@', end == std::string::npos ? std::string::npos : end - 1);
    if (at != std::string::npos && at >= start) {
        out.erase(start, at + 1 - start);
    }
    return out;
}

namespace {

// The usual transfer failures in the user's words; nullptr for the rest, which keep
// libcurl's own description.
const char* spanish_reason(CURLcode code) {
    switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
        return "la dirección no usa http ni https";
    case CURLE_URL_MALFORMAT:
        return "la dirección no es válida";
    case CURLE_COULDNT_RESOLVE_HOST:
        return "no se encontró el servidor";
    case CURLE_COULDNT_CONNECT:
        return "no se pudo conectar con el servidor";
    case CURLE_OPERATION_TIMEDOUT:
        return "se agotó el tiempo de espera";
    case CURLE_PEER_FAILED_VERIFICATION:
        return "el certificado del servidor no es de confianza";
    case CURLE_SSL_CONNECT_ERROR:
        return "falló la conexión segura (TLS)";
    case CURLE_SSL_CACERT_BADFILE:
        return "no se pudieron leer los certificados de confianza";
    case CURLE_SEND_ERROR:
        return "falló el envío de datos";
    case CURLE_RECV_ERROR:
        return "falló la recepción de datos";
    case CURLE_GOT_NOTHING:
        return "el servidor no devolvió respuesta";
    default:
        return nullptr;
    }
}

std::string describe_failure(CURLcode code, const char* errbuf, const std::string& url) {
    std::string address = shown_address(url);
    if (const char* reason = spanish_reason(code)) {
        return "Falló la solicitud a " + address + ": " + reason + ".";
    }
    std::string message = curl_easy_strerror(code);
    // Any user information in the address keeps the library's own detail out.
    bool had_userinfo = address != strip_query(url);
    std::string detail = had_userinfo ? std::string() : scrub_detail(errbuf, url);
    if (!detail.empty() && detail != message) {
        message += " (" + detail + ")";
    }
    return "Falló la solicitud a " + address + ": " + message;
}

void check(CURLcode code, const char* what) {
    if (code != CURLE_OK) {
        throw TransportError(std::string("No se pudo preparar la solicitud: ") + what + ": " +
                             curl_easy_strerror(code));
    }
}

} // namespace

struct Client::Impl {
    EasyPtr easy;
};

Client::Client() : impl_(std::make_unique<Impl>()) {
    global_init();
    impl_->easy.reset(curl_easy_init());
    if (!impl_->easy) {
        throw TransportError("No se pudo iniciar la conexión (libcurl).");
    }
}

Client::~Client() = default;

Response Client::post(const Request& request) {
    CURL* easy = impl_->easy.get();
    // Reset forgets the previous request's options but keeps the open connections, so the
    // next request to the same host reuses them.
    curl_easy_reset(easy);

    char errbuf[CURL_ERROR_SIZE] = {};
    Response response;
    std::string content_type;

    check(curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf), "errorbuffer");
    check(curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str()), "url");
    check(curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https"), "protocols");
    check(curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L), "nosignal");
    check(curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L), "followlocation");
    check(curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L), "verifypeer");
    check(curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L), "verifyhost");
    if (const char* bundle = std::getenv("CURL_CA_BUNDLE"); bundle != nullptr && *bundle != 0) {
        check(curl_easy_setopt(easy, CURLOPT_CAINFO, bundle), "cainfo");
    }
    check(curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, request.connect_timeout_seconds),
          "connecttimeout");
    check(curl_easy_setopt(easy, CURLOPT_TIMEOUT, request.timeout_seconds), "timeout");
    if (request.low_speed_time_seconds > 0) {
        check(curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L), "lowspeedlimit");
        check(curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, request.low_speed_time_seconds),
              "lowspeedtime");
    }
    check(curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &append_body), "writefunction");
    check(curl_easy_setopt(easy, CURLOPT_WRITEDATA, &response.body), "writedata");

    SlistPtr headers;
    for (const auto& [name, value] : request.headers) {
        append_header(headers, name + ": " + value);
    }
    // Without this, curl waits for "100 Continue" before sending a large upload.
    append_header(headers, "Expect:");

    MimePtr mime;
    if (!request.form.empty()) {
        mime.reset(curl_mime_init(easy));
        if (!mime) {
            throw TransportError("No se pudo preparar la solicitud (memoria insuficiente).");
        }
        for (const FormPart& part : request.form) {
            curl_mimepart* field = curl_mime_addpart(mime.get());
            if (field == nullptr) {
                throw TransportError("No se pudo preparar la solicitud (memoria insuficiente).");
            }
            check(curl_mime_name(field, part.name.c_str()), "mime name");
            check(curl_mime_data(field, part.data.data(), part.data.size()), "mime data");
            if (!part.filename.empty()) {
                check(curl_mime_filename(field, part.filename.c_str()), "mime filename");
            }
            if (!part.content_type.empty()) {
                check(curl_mime_type(field, part.content_type.c_str()), "mime type");
            }
        }
        check(curl_easy_setopt(easy, CURLOPT_MIMEPOST, mime.get()), "mimepost");
    } else {
        check(curl_easy_setopt(easy, CURLOPT_POST, 1L), "post");
        check(curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                               static_cast<curl_off_t>(request.body.size())),
              "postfieldsize");
        check(curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data()), "postfields");
        if (!request.content_type.empty()) {
            append_header(headers, "Content-Type: " + request.content_type);
        }
    }
    check(curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get()), "httpheader");

    CURLcode code = curl_easy_perform(easy);
    // The options point at this call's headers, form and buffers; drop them before return.
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(easy, CURLOPT_MIMEPOST, nullptr);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
    if (code != CURLE_OK) {
        throw TransportError(describe_failure(code, errbuf, request.url));
    }

    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &response.status);
    char* type = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type != nullptr) {
        response.content_type = type;
    }
    return response;
}

std::string strip_query(std::string_view url) {
    auto cut = url.find_first_of("?#");
    return std::string(url.substr(0, cut));
}

std::string form_encode(std::string_view value) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size() * 3);
    for (char c : value) {
        auto byte = static_cast<unsigned char>(c);
        bool plain = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                     (byte >= '0' && byte <= '9') || byte == '_' || byte == '.' || byte == '-' ||
                     byte == '~';
        if (plain) {
            out.push_back(c);
        } else if (byte == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(kHex[byte >> 4]);
            out.push_back(kHex[byte & 0x0F]);
        }
    }
    return out;
}

} // namespace common::http

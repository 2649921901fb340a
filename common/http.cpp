// The libcurl client declared in common/http.h: address checks, proxy and CA bundle from the
// settings, caps and errors.

#include "common/http.h"

#include "common/free_with.h"
#include "common/setting_keys.h"
#include "common/settings.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

namespace common::http {
namespace {

namespace key = settings::key;

using EasyPtr = std::unique_ptr<CURL, common::FreeWith<curl_easy_cleanup>>;
using SlistPtr = std::unique_ptr<curl_slist, common::FreeWith<curl_slist_free_all>>;
using MimePtr = std::unique_ptr<curl_mime, common::FreeWith<curl_mime_free>>;

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
            throw TransportError("No se pudo iniciar la biblioteca de red (libcurl).");
        }
    });
}

// The answer's bytes, up to a limit; past it the transfer is abandoned (CURLE_WRITE_ERROR).
// When `failure_limit` is below `limit`, the body of an answer whose status is not 200 is kept
// only up to `failure_limit` bytes and the rest dropped as it arrives; such an answer that passes
// `limit` ends the transfer too, but as an answer (`failure_ended`), not as a failure. The body of
// a 200 answer that declares its length is given its room once, so it is never held twice while it
// grows; with `stream`, it is handed on as it arrives instead.
struct Sink {
    CURL* easy;
    std::string* body;
    std::size_t limit;
    std::size_t failure_limit;
    const std::function<void(std::string_view)>* stream;
    bool streaming = false;                    // the body goes to `stream`
    std::size_t streamed = 0;                  // bytes handed to `stream`
    std::exception_ptr stream_error = nullptr; // what `stream` threw
    bool started = false;                      // the first bytes of the body arrived
    bool failure = false;                      // the status is not 200 and failure_limit applies
    std::size_t dropped = 0;                   // bytes of a failure body read and not kept
    bool over_limit = false;                   // a 200 answer passed `limit`
    bool failure_ended = false;                // a failure answer passed `limit`
};

void start_body(Sink& sink) {
    sink.started = true;
    long status = 0;
    curl_easy_getinfo(sink.easy, CURLINFO_RESPONSE_CODE, &status);
    // Without a cap below the limit, every body is held alike.
    sink.failure = status != 200 && sink.failure_limit < sink.limit;
    sink.streaming = status == 200 && *sink.stream;
    if (sink.streaming) {
        return;
    }
    curl_off_t declared = -1;
    if (curl_easy_getinfo(sink.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared) != CURLE_OK ||
        declared <= 0) {
        return;
    }
    const std::size_t cap = sink.failure ? sink.failure_limit : sink.limit;
    sink.body->reserve(static_cast<std::size_t>(
        std::min<std::uint64_t>(static_cast<std::uint64_t>(declared), cap)));
}

size_t append_body(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    size_t n = size * count;
    if (!sink->started) {
        start_body(*sink);
    }
    if (sink->streaming) {
        if (n > sink->limit - std::min(sink->limit, sink->streamed)) {
            sink->over_limit = true;
            return 0;
        }
        try {
            (*sink->stream)(std::string_view(data, n));
        } catch (...) {
            sink->stream_error = std::current_exception();
            return 0;
        }
        sink->streamed += n;
        return n;
    }
    const std::size_t held = sink->body->size();
    if (sink->failure) {
        const std::size_t keep =
            std::min(n, sink->failure_limit - std::min(sink->failure_limit, held));
        sink->body->append(data, keep);
        sink->dropped += n - keep;
        if (held + sink->dropped + keep > sink->limit) {
            sink->failure_ended = true;
            return 0;
        }
        return n;
    }
    if (n > sink->limit - std::min(sink->limit, held)) {
        sink->over_limit = true;
        return 0;
    }
    sink->body->append(data, n);
    return n;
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

// Set when the connection is up and the request is about to go out: from then on a failure
// leaves the server's outcome unknown.
int note_request_start(void* user, char*, char*, int, int) {
    *static_cast<bool*>(user) = true;
    return CURL_PREREQFUNC_OK;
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

// Every transfer failure in the user's words.
std::string spanish_reason(CURLcode code) {
    switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
        return "la dirección no usa http ni https";
    case CURLE_URL_MALFORMAT:
        return "la dirección no es válida";
    case CURLE_COULDNT_RESOLVE_HOST:
        return "no se encontró el servidor";
    case CURLE_COULDNT_RESOLVE_PROXY:
        return "no se encontró el proxy";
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
        return "se cortó la conexión mientras llegaba la respuesta";
    case CURLE_GOT_NOTHING:
        return "el servidor cerró la conexión sin responder";
    case CURLE_PARTIAL_FILE:
        return "la respuesta llegó incompleta";
    case CURLE_WEIRD_SERVER_REPLY:
        return "el servidor respondió algo que no es HTTP";
    case CURLE_BAD_CONTENT_ENCODING:
        return "la respuesta llegó con una codificación inválida";
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
        return "falló la comunicación HTTP/2 con el servidor";
    case CURLE_OUT_OF_MEMORY:
        return "memoria insuficiente";
    default:
        return "falló la comunicación con el servidor (código " +
               std::to_string(static_cast<int>(code)) + " de libcurl)";
    }
}

void check(CURLcode code, const char* what) {
    if (code != CURLE_OK) {
        throw TransportError(std::string("No se pudo preparar la solicitud (") + what +
                             "): " + spanish_reason(code) + ".");
    }
}

bool is_loopback_host(std::string host) {
    for (char& c : host) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (host == "localhost" || host == "[::1]" || host == "::1") {
        return true;
    }
    // Dotted IPv4 in 127.0.0.0/8 (libcurl normalises the host of an IPv4 address).
    if (host.rfind("127.", 0) != 0) {
        return false;
    }
    int dots = 0;
    for (char c : host) {
        if (c == '.') {
            ++dots;
        } else if (c < '0' || c > '9') {
            return false;
        }
    }
    return dots == 3;
}

// Refuses plain http to anything but this machine. Addresses libcurl cannot parse are left
// to the transfer, which reports them.
void require_encryption(const std::string& url) {
    std::unique_ptr<CURLU, common::FreeWith<curl_url_cleanup>> parsed(curl_url());
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
        return;
    }
    char* scheme = nullptr;
    char* host = nullptr;
    std::string scheme_text, host_text;
    if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) {
        scheme_text = scheme;
        curl_free(scheme);
    }
    if (curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK) {
        host_text = host;
        curl_free(host);
    }
    if (scheme_text == "http" && !is_loopback_host(host_text)) {
        throw TransportError("La dirección " + shown_address(url) +
                                 " no usa https: las credenciales viajarían sin cifrar.",
                             "la dirección no usa https");
    }
}

// The first non-empty setting of `keys`, or nullopt.
std::optional<std::string> first_setting(std::initializer_list<const settings::Key*> keys) {
    for (const settings::Key* wanted : keys) {
        std::optional<std::string> value = settings::get(wanted->name);
        if (value && !value->empty()) {
            return value;
        }
    }
    return std::nullopt;
}

// libcurl would read the proxy from the process environment on its own; the settings store is
// where settings live, so they are handed over explicitly (an empty proxy means none).
void set_proxy(CURL* easy, const std::string& url) {
    bool https = url.rfind("https:", 0) == 0 || url.rfind("HTTPS:", 0) == 0;
    std::optional<std::string> proxy =
        https ? first_setting({&key::kHttpsProxy, &key::kHttpsProxyUpper, &key::kAllProxy,
                               &key::kAllProxyUpper})
              : first_setting({&key::kHttpProxy, &key::kAllProxy, &key::kAllProxyUpper});
    check(curl_easy_setopt(easy, CURLOPT_PROXY, proxy ? proxy->c_str() : ""), "proxy");
    std::optional<std::string> no_proxy = first_setting({&key::kNoProxy, &key::kNoProxyUpper});
    check(curl_easy_setopt(easy, CURLOPT_NOPROXY, no_proxy ? no_proxy->c_str() : nullptr),
          "noproxy");
}

// 16777216 -> "16 MiB"; 1000 -> "1000 bytes".
std::string size_text(std::size_t bytes) {
    if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) {
        return std::to_string(bytes >> 20) + " MiB";
    }
    return std::to_string(bytes) + " bytes";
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
    require_encryption(request.url);

    CURL* easy = impl_->easy.get();
    // Reset forgets the previous request's options but keeps the open connections, so the
    // next request to the same host reuses them.
    curl_easy_reset(easy);

    Response response;
    Sink sink{easy, &response.body, request.max_response_bytes, request.max_failure_body_bytes,
              &request.on_success_body};
    bool request_started = false;

    check(curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str()), "url");
    check(curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https"), "protocols");
    check(curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L), "nosignal");
    check(curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L), "followlocation");
    check(curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L), "verifypeer");
    check(curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L), "verifyhost");
    if (std::optional<std::string> bundle = first_setting({&key::kCurlCaBundle})) {
        check(curl_easy_setopt(easy, CURLOPT_CAINFO, bundle->c_str()), "cainfo");
    }
    set_proxy(easy, request.url);
    if (request.fresh_connection) {
        check(curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L), "fresh_connect");
        check(curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L), "forbid_reuse");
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
    check(curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink), "writedata");
    check(curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &note_request_start), "prereqfunction");
    check(curl_easy_setopt(easy, CURLOPT_PREREQDATA, &request_started), "prereqdata");

    SlistPtr headers;
    for (const auto& [name, value] : request.headers) {
        std::string line = name;
        line += ": ";
        line += value;
        append_header(headers, line);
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
    // The options point at this call's headers, form, buffers and flags; drop them first.
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(easy, CURLOPT_MIMEPOST, nullptr);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, nullptr);
    if (sink.stream_error) {
        std::rethrow_exception(sink.stream_error);
    }
    const std::string address = shown_address(request.url);
    response.body_cut = sink.dropped > 0;
    if (code == CURLE_WRITE_ERROR && sink.failure_ended) {
        code = CURLE_OK; // the answer's status and its first bytes are all that is kept of it
    }
    if (code != CURLE_OK) {
        std::string reason = sink.over_limit ? "la respuesta supera el límite de " +
                                                   size_text(request.max_response_bytes)
                                             : spanish_reason(code);
        throw TransportError("Falló la solicitud a " + address + ": " + reason + ".", reason,
                             request_started, std::move(response.body));
    }

    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &response.status);
    const bool redirect = response.status >= 300 && response.status < 400;
    if ((redirect && !request.redirect_is_answer) || response.status < 200) {
        // The request went out and this is no final answer: the server may have acted on it.
        // (A caller that takes a redirect as an answer, the PDF render, gets it as one.)
        // The body of a redirect may come from anywhere the address points; it is not shown,
        // only handed back raw with the status and the target, for the caller to keep.
        std::string reason = redirect ? "respondió con una redirección (estado HTTP " +
                                            std::to_string(response.status) + ")"
                                      : "no respondió con una respuesta final (estado HTTP " +
                                            std::to_string(response.status) + ")";
        std::string raw = "HTTP " + std::to_string(response.status) + "\n";
        char* target = nullptr;
        if (curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &target) == CURLE_OK &&
            target != nullptr) {
            raw += "Location: " + std::string(target) + "\n";
        }
        raw += "\n" + response.body;
        throw TransportError("La dirección " + address + " " + reason +
                                 "; revise la dirección configurada.",
                             reason, true, std::move(raw));
    }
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

#include "facturador/invoicing_client.h"

#include "common/error.h"
#include "common/fs.h"
#include "common/numbers.h"
#include "common/settings.h"

#include <cmath>
#include <filesystem>

namespace facturador {
namespace json = common::json;

std::string _build_api_url() {
    std::optional<std::string> base = common::settings::get("URL_FACTURADOR");
    if (!base) {
        throw common::Error("Falta la variable URL_FACTURADOR en .env");
    }
    while (!base->empty() && base->back() == '/') {
        base->pop_back();
    }
    return *base + common::settings::get("ENDPOINT_FACTURADOR", DEFAULT_API_ENDPOINT);
}

namespace {

// The authorisation detail, or nullptr when a step of its path is missing or not an object.
const json::Value* authorisation_detail(const json::Value& answer) {
    static constexpr const char* kPath[] = {
        "Response",  "Envelope",        "Body", "FECAESolicitarResponse", "FECAESolicitarResult",
        "FeDetResp", "FECAEDetResponse"};
    const json::Value* node = &answer;
    for (const char* key : kPath) {
        node = node->find(key);
        if (node == nullptr) {
            return nullptr;
        }
    }
    return node->is_object() ? node : nullptr;
}

// CbteDesde as it goes into a file name: digits of a whole number, a text unchanged,
// "Error" for anything else (null, a fraction, a truth value, a list).
std::string number_text(const json::Value& value) {
    if (value.is_integer()) {
        return value.integer_digits();
    }
    if (value.is_string()) {
        return value.as_string();
    }
    if (value.is_double()) {
        double d = value.as_double();
        if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e15) {
            return std::to_string(static_cast<long long>(d));
        }
    }
    return "Error";
}

} // namespace

void read_answer(std::string_view body, ServiceAnswer& answer) {
    answer.number = "Error";
    answer.cae.reset();
    answer.parsed.reset();
    try {
        answer.parsed = json::parse(body);
    } catch (const json::ParseError&) {
        return;
    }
    const json::Value* detail = authorisation_detail(*answer.parsed);
    if (detail == nullptr) {
        return;
    }
    if (const json::Value* desde = detail->find("CbteDesde")) {
        answer.number = number_text(*desde);
    }
    if (const json::Value* code = detail->find("CAE"); code != nullptr && !code->is_null()) {
        answer.cae = *code;
    }
}

ServiceAnswer facturador(common::http::Client& client, const std::string& url,
                         const std::string& mail, const std::string& api_key,
                         const std::string& cuit_representante, const json::Value& data) {
    common::http::Request request;
    request.url =
        url + "?mail=" + mail + "&api_key=" + api_key + "&cuit_representante=" + cuit_representante;
    request.body = json::write_compact(data);
    request.content_type = "application/json";
    request.connect_timeout_seconds = 30;
    request.timeout_seconds = 120;
    common::http::Response response = client.post(request);

    ServiceAnswer answer;
    answer.status = response.status;
    answer.body = std::move(response.body);
    read_answer(answer.body, answer);
    return answer;
}

std::string request_file_path(const std::string& cuit, const std::string& id) {
    return "facturasRequest/" + common::fs::safe_name(cuit) + "/" +
           common::fs::safe_name(id + "-request.json");
}

std::string result_file_path(const std::string& cuit, const std::string& id,
                             const std::string& doc_nro, const std::string& tipo_cbte,
                             const std::string& punto_venta, const std::string& number,
                             bool has_cae) {
    std::string name = id + "-" + doc_nro + "-" + tipo_cbte + "-" + punto_venta + "-" + number +
                       "-" + (has_cae ? "" : "Error") + ".json";
    return "resultado/" + common::fs::safe_name(cuit) + "/" + common::fs::safe_name(name);
}

void write_error_list(const std::vector<std::string>& ids) {
    std::string text = "Error en las siguientes IDs de facturas:\n";
    for (const std::string& id : ids) {
        text += id + "\n";
    }
    common::fs::write_file_atomic(kErrorListFile, text);
}

namespace {

void create_folder(const std::string& path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) {
        throw common::Error("No se pudo crear la carpeta " + path + ": " +
                            common::fs::error_text(ec.value()));
    }
}

} // namespace

bool ServiceSender::send_invoice(const InvoiceRecord& record, const std::string& id,
                                 const json::Value& document, const std::string& mail,
                                 const std::string& api_key,
                                 const std::string& cuit_representante) {
    const std::string cuit_folder = common::fs::safe_name(record.CUIT_Representado);
    create_folder("facturasRequest/" + cuit_folder);
    create_folder("resultado/" + cuit_folder);
    common::fs::write_file_atomic(request_file_path(record.CUIT_Representado, id),
                                  json::write_indented(document), common::fs::Mode::OwnerOnly,
                                  common::fs::Durability::Deferred);

    const std::string url = _build_api_url();
    ServiceAnswer answer = facturador(client_, url, mail, api_key, cuit_representante, document);

    // The answer echoes the request, token and sign included: owner-only as well.
    const std::string result_path =
        result_file_path(record.CUIT_Representado, id, record.doc_nro, record.tipo_cbte,
                         record.punto_venta, answer.number, answer.cae.has_value());
    try {
        common::fs::write_file(result_path, "", common::fs::Mode::OwnerOnly);
        if (answer.parsed) {
            common::fs::write_file_atomic(result_path, json::write_indented(*answer.parsed),
                                          common::fs::Mode::OwnerOnly,
                                          common::fs::Durability::Deferred);
        }
    } catch (const common::Error& e) {
        if (!answer.cae) {
            throw;
        }
        // The invoice exists at the tax authority: its number and CAE must not be lost.
        throw common::Error("La factura " + id + " fue emitida (número " + answer.number +
                            ", CAE " + json::write_compact(*answer.cae) +
                            ") pero no se pudo guardar su resultado: " + e.what());
    }
    if (!answer.parsed) {
        throw common::Error("La respuesta del servicio de facturación para la factura " + id +
                            " no es JSON válido (estado HTTP " + std::to_string(answer.status) +
                            ").");
    }
    return answer.cae.has_value();
}

ServiceSender::~ServiceSender() {
    // One flush for every request and result file of the run.
    common::fs::sync_filesystem(".");
}

void ServiceSender::write_error_list(const std::vector<std::string>& ids) {
    facturador::write_error_list(ids);
}

} // namespace facturador

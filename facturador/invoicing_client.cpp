// The invoicing service's client: its address, the call, and the sender that claims, files,
// posts and records each invoice of a run.

#include "facturador/invoicing_client.h"

#include "common/error.h"
#include "common/fs.h"
#include "common/text.h"
#include "common/working_folder.h"

#include <filesystem>
#include <string_view>

namespace facturador {
namespace json = common::json;
namespace wf = common::working_folder;

std::optional<std::string> build_api_url(std::optional<std::string> url,
                                         const std::string& endpoint) {
    if (!url) {
        return std::nullopt;
    }
    while (!url->empty() && url->back() == '/') {
        url->pop_back();
    }
    return *url + endpoint;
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
    // Issuing changes state at the provider: never on a connection the library might replay.
    request.fresh_connection = true;
    common::http::Response response = client.post(request);

    ServiceAnswer answer;
    answer.status = response.status;
    answer.body = std::move(response.body);
    read_answer(answer.body, answer);
    return answer;
}

namespace {

using Fate = InvoiceStop::Fate;

// The longest number a result name is expected to carry: a 20-digit CbteDesde, "-NN" for a
// name already taken by an issued invoice, and the atomic writer's temporary suffix.
constexpr std::size_t kNumberRoom = 20;
constexpr std::size_t kRepeatRoom = 3;

// Stops before sending when the result of this invoice could not be stored: the folder is not
// writable, or the result's name (with room for the number) is longer than the file system
// accepts.
void check_result_can_be_stored(const InvoiceRecord& record, const std::string& id, bool testing) {
    const std::filesystem::path folder =
        taxpayer_folder(wf::kResultsFolder, record.CUIT_Representado, testing);
    try {
        common::fs::check_writable(folder);
    } catch (const common::Error& e) {
        throw InvoiceStop(Fate::NotSent, id,
                          "La factura " + id + " no se envió: su resultado no podría guardarse. " +
                              e.what());
    }
    std::string longest =
        std::filesystem::path(result_file_path(record.CUIT_Representado, id, record.doc_nro,
                                               record.tipo_cbte, record.punto_venta,
                                               std::string(kNumberRoom, '0'), false, testing))
            .filename()
            .string();
    std::size_t length = longest.size() + kRepeatRoom + common::fs::atomic_temp_suffix().size();
    std::size_t limit = common::fs::max_name_length(folder);
    if (length > limit) {
        throw InvoiceStop(Fate::NotSent, id,
                          "La factura " + id +
                              " no se envió: el nombre de su archivo de resultado sería "
                              "demasiado largo para el sistema de archivos (" +
                              std::to_string(length) + " caracteres; el máximo es " +
                              std::to_string(limit) + ").");
    }
}

// " La respuesta recibida quedó guardada en {path}." or why it could not be kept.
std::string keep_raw_answer_sentence(const std::string& cuit, const std::string& id,
                                     std::string_view bytes, bool testing) {
    try {
        return " La respuesta recibida quedó guardada en " +
               keep_raw_answer(cuit, id, bytes, testing) + ".";
    } catch (const std::exception& e) {
        return " Tampoco se pudo guardar la respuesta recibida: " + std::string(e.what());
    }
}

// " La respuesta recibida quedó guardada en {path}." also in the journal's reason.
std::string unknown_reason(const std::string& cause, const std::string& kept) {
    return "sin respuesta completa del servicio (" + cause + ")." + kept;
}

// What the user is told about an invoice whose journal vanished after its answer.
std::string fate_text(const std::string& id, const ServiceAnswer& answer,
                      const std::string& result_file) {
    if (answer.cae) {
        return "La factura " + id + " fue emitida (número " + answer.number + ", CAE " +
               json::write_compact(*answer.cae) + ") y su resultado está en " + result_file;
    }
    return "La factura " + id + " no fue emitida (resultado en " + result_file + ")";
}

// The journal's outcome of an answer (its result file apart).
Outcome outcome_of(const ServiceAnswer& answer) {
    Outcome outcome;
    outcome.number = answer.number;
    outcome.cae = cae_text(answer);
    if (answer.cae) {
        outcome.state = EntryState::Issued;
    } else if (answer.status >= 500) {
        // The service did not decide: nothing was issued, and it is no rejection either.
        outcome.state = EntryState::Unavailable;
        outcome.reason = "estado HTTP " + std::to_string(answer.status) +
                         (answer.observations.empty() ? "" : ": " + answer.observations);
    } else {
        outcome.state = EntryState::Rejected;
        outcome.reason = answer.observations;
    }
    return outcome;
}

} // namespace

// One invoice in hand, from its claim to its outcome. Each step either returns or throws the
// stop that tells the invoice's fate, its journal entry settled as far as it can be: released
// while nothing went out, left "enviando" with why when the answer did not come back whole.
class ServiceSender::InHand {
public:
    InHand(ServiceSender& sender, const PreparedInvoice& invoice, bool testing)
        : sender_(sender), journal_(sender.journal_), invoice_(invoice), id_(invoice.id),
          cuit_(invoice.record.CUIT_Representado), testing_(testing),
          request_folder_(taxpayer_folder(wf::kRequestsFolder, cuit_, testing)),
          result_folder_(taxpayer_folder(wf::kResultsFolder, cuit_, testing)) {}

    // The invoice's folders exist and its result can be stored; else it stops, not sent.
    void make_room() {
        common::fs::create_folders_durably(request_folder_);
        common::fs::create_folders_durably(result_folder_);
        check_result_can_be_stored(invoice_.record, id_, testing_);
    }

    // The claim comes first: an invoice another entry holds is not sent (what the journal
    // holds it as is returned), and its holder's request file is left as it is.
    std::optional<SendResult> claim_or_skip() {
        if (journal_ == nullptr) {
            return std::nullopt;
        }
        Claim claim;
        try {
            journal_->check_in_place();
            ClaimRequest request;
            request.cuit = cuit_;
            request.id = id_;
            request.document = &document();
            request.print =
                invoice_.ticket.print.empty() ? fingerprint(document()) : invoice_.ticket.print;
            request.occurrence = invoice_.ticket.occurrence;
            request.fresh_above = invoice_.ticket.in_sheet;
            claim = journal_->claim(request);
        } catch (const common::Error& e) {
            std::string why = e.what();
            if (!why.empty() && why.back() == '.') {
                why.pop_back();
            }
            throw InvoiceStop(Fate::NotSent, id_,
                              "La factura " + id_ + " no se envió: " + why +
                                  ". Se detuvo la emisión antes de enviarla.");
        }
        if (claim.taken) {
            return claim.taken_issued ? SendResult::TakenIssued : SendResult::TakenInFlight;
        }
        entry_ = claim.entry;
        return std::nullopt;
    }

    // The request file (owner-only: it holds token and sign) and the service's address. Until
    // the request goes out, a failure releases the claim.
    void write_request() {
        try {
            sender_.remove_earlier_error_list(testing_);
            common::fs::write_file_atomic(request_file_path(cuit_, id_, testing_),
                                          json::write_indented(document()),
                                          common::fs::Mode::OwnerOnly);
            common::fs::sync_directory(request_folder_);
            if (!sender_.api_url_) {
                throw common::Error("Falta la variable URL_FACTURADOR en .env");
            }
            url_ = *sender_.api_url_;
        } catch (const std::exception&) {
            forget();
            throw;
        }
    }

    // The service's answer, decoded. When none came back whole, or it is not JSON, the invoice
    // may exist: what arrived is kept raw and the entry stays "enviando" with why.
    ServiceAnswer post(const Credentials& credentials) {
        ServiceAnswer answer;
        try {
            std::unique_ptr<common::http::Client> client = sender_.take_client();
            answer = facturador(*client, url_, credentials.mail, credentials.api_key,
                                credentials.cuit_representante, document());
            sender_.give_back(std::move(client));
        } catch (const common::http::TransportError& e) {
            if (!e.outcome_unknown()) {
                forget();
                throw InvoiceStop(Fate::NotSent, id_, e.what());
            }
            // Part of an answer, or a redirect, may already say how it went.
            const std::string kept =
                e.received().empty() ? ""
                                     : keep_raw_answer_sentence(cuit_, id_, e.received(), testing_);
            note_unknown(unknown_reason(e.reason(), kept));
            std::string text = "La factura " + id_ +
                               " puede haber sido emitida: no llegó la respuesta completa del "
                               "servicio (" +
                               e.reason() +
                               "). Verifique en el servicio antes de volver a enviarla." + kept;
            throw InvoiceStop(Fate::Unknown, id_, text);
        }
        if (!answer.parsed) {
            const std::string kept = keep_raw_answer_sentence(cuit_, id_, answer.body, testing_);
            note_unknown("la respuesta no es JSON válido (estado HTTP " +
                         std::to_string(answer.status) + ")." + kept);
            throw InvoiceStop(Fate::Unknown, id_,
                              "La respuesta del servicio de facturación para la factura " + id_ +
                                  " no es JSON válido (estado HTTP " +
                                  std::to_string(answer.status) +
                                  "): la factura puede haber sido emitida. Verifique en el "
                                  "servicio antes de volver a enviarla." +
                                  kept);
        }
        return answer;
    }

    // The result file (owner-only: the answer echoes the request, token and sign included),
    // never over an issued invoice's. When it cannot be written, the answer is kept raw, the
    // journal records it without a result file, and the invoice stops with its number and CAE.
    std::filesystem::path store_answer(const ServiceAnswer& answer) {
        std::filesystem::path result_path;
        try {
            try {
                result_path = free_result_path(
                    result_file_path(cuit_, id_, invoice_.record.doc_nro, invoice_.record.tipo_cbte,
                                     invoice_.record.punto_venta, answer.number,
                                     answer.cae.has_value(), testing_),
                    id_);
                common::fs::write_file_atomic(result_path, json::write_indented(*answer.parsed),
                                              common::fs::Mode::OwnerOnly);
                common::fs::sync_directory(result_folder_);
            } catch (const common::Error&) {
                throw;
            } catch (const std::exception& e) {
                // Nothing in the library's own words reaches the user alone.
                throw common::Error("No se pudo escribir el resultado de la factura " + id_ +
                                    " (error interno: " + e.what() + ")");
            }
        } catch (const common::Error& e) {
            std::string kept = keep_raw_answer_sentence(cuit_, id_, answer.body, testing_);
            if (journal_ != nullptr) {
                try {
                    journal_->record_answer(entry_, outcome_of(answer));
                } catch (const common::Error&) {
                    // The notice below carries number and CAE; the entry stays "enviando".
                }
            }
            if (!answer.cae) {
                throw InvoiceStop(
                    Fate::Rejected, id_,
                    "La factura " + id_ +
                        " fue rechazada y no se pudo guardar su resultado: " + e.what() + kept);
            }
            // The invoice exists at the tax authority: its number and CAE must not be lost.
            throw InvoiceStop(Fate::Issued, id_,
                              "La factura " + id_ + " fue emitida (número " + answer.number +
                                  ", CAE " + json::write_compact(*answer.cae) +
                                  ") pero no se pudo guardar su resultado: " + e.what() + kept);
        }
        return result_path;
    }

    // The answer in the journal entry, with its result file. A journal removed or replaced
    // while this invoice was out keeps its answer nowhere the next run looks but in the result
    // file: the run stops before the next invoice.
    void record_outcome(const ServiceAnswer& answer, const std::filesystem::path& result_path) {
        if (journal_ == nullptr) {
            return;
        }
        const Fate fate = answer.cae ? Fate::Issued : Fate::Rejected;
        Outcome outcome = outcome_of(answer);
        outcome.result_file = result_path.string();
        try {
            journal_->record_answer(entry_, outcome);
        } catch (const common::Error& e) {
            throw InvoiceStop(
                fate, id_,
                "La factura " + id_ + " tiene su resultado en " + result_path.string() +
                    ", pero no se pudo anotar en el registro de emisiones: " + e.what());
        }
        try {
            journal_->check_in_place();
        } catch (const common::Error& e) {
            throw InvoiceStop(fate, id_,
                              fate_text(id_, answer, result_path.string()) + ", pero " + e.what() +
                                  ": se detuvo la emisión antes de la siguiente factura. La "
                                  "próxima emisión incorporará los archivos de resultado/ al "
                                  "registro.");
        }
    }

private:
    const json::Value& document() const { return *invoice_.document; }

    // Releases the claim of an invoice that did not go out.
    void forget() {
        if (journal_ == nullptr) {
            return;
        }
        try {
            journal_->forget(entry_);
        } catch (const common::Error&) {
            // Left as "enviando": the next run asks about it, which is the safe side.
        }
    }

    void note_unknown(const std::string& reason) {
        if (journal_ == nullptr) {
            return;
        }
        try {
            journal_->record_unknown(entry_, reason);
        } catch (const common::Error&) {
            // The entry stays "enviando" without its reason; the notice carries it.
        }
    }

    ServiceSender& sender_;
    Journal* const journal_;
    const PreparedInvoice& invoice_;
    const std::string& id_;
    const std::string& cuit_;
    const bool testing_;
    const std::string request_folder_;
    const std::string result_folder_;
    std::int64_t entry_ = 0; // the claim's entry in the journal
    std::string url_;
};

SendResult ServiceSender::send_invoice(const PreparedInvoice& invoice,
                                       const Credentials& credentials) {
    // A testing invoice never touches a production file, nor the other way round.
    testing_ = credentials.testing;
    InHand hand(*this, invoice, credentials.testing);
    hand.make_room();
    if (const std::optional<SendResult> taken = hand.claim_or_skip()) {
        return *taken;
    }
    hand.write_request();
    const ServiceAnswer answer = hand.post(credentials);
    const std::filesystem::path result_path = hand.store_answer(answer);
    hand.record_outcome(answer, result_path);
    return answer.cae ? SendResult::Issued : SendResult::Failed;
}

std::unique_ptr<common::http::Client> ServiceSender::take_client() {
    {
        std::lock_guard lock(clients_mutex_);
        if (!idle_clients_.empty()) {
            std::unique_ptr<common::http::Client> client = std::move(idle_clients_.back());
            idle_clients_.pop_back();
            return client;
        }
    }
    return std::make_unique<common::http::Client>();
}

void ServiceSender::give_back(std::unique_ptr<common::http::Client> client) {
    std::lock_guard lock(clients_mutex_);
    idle_clients_.push_back(std::move(client));
}

std::unique_ptr<SeriesHold> ServiceSender::hold_series(const Series& series,
                                                       const SeriesWait& wait) {
    // An if, not ?: the analyzer loses track of a unique_ptr made in one arm of a conditional
    // and reports it leaked.
    if (journal_ == nullptr) {
        return std::make_unique<SeriesHold>();
    }
    return journal_->hold_series(series, wait);
}

std::unordered_map<std::string, Previous>
ServiceSender::earlier(const std::vector<std::string>& fingerprints) {
    return journal_ != nullptr ? journal_->lookup(fingerprints)
                               : std::unordered_map<std::string, Previous>{};
}

void ServiceSender::remove_earlier_error_list(bool testing) {
    std::lock_guard lock(error_list_mutex_);
    if (earlier_error_list_removed_) {
        return;
    }
    const std::string path = error_list_path(testing);
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (ec) {
        throw common::Error("No se pudo borrar " + path + ": " +
                            common::fs::error_text(ec.value()) + ".");
    }
    earlier_error_list_removed_ = true;
}

void ServiceSender::write_error_list(const FailureList& list) {
    facturador::write_error_list(list, testing_);
}

} // namespace facturador

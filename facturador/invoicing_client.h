// The invoicing service's client: its address, the call, and the sender that issues a run's
// invoices through it.

#pragma once

#include "common/http.h"
#include "common/json.h"
#include "facturador/journal/journal.h"
#include "facturador/prepared_invoice.h"
#include "facturador/result_files.h"
#include "facturador/run.h"

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace facturador {

// The invoicing service's address: `url` (URL_FACTURADOR) without trailing "/", then
// `endpoint` (ENDPOINT_FACTURADOR) as it stands; nullopt when `url` is absent.
// ("https://svc.example//", "/api/v1/factura/") -> "https://svc.example/api/v1/factura/".
std::optional<std::string> build_api_url(std::optional<std::string> url,
                                         const std::string& endpoint);

// Sends one document: POST {url}?mail=..&api_key=..&cuit_representante=.. with the compact
// JSON body. The query values are inserted as they stand (the service expects them so).
// Throws common::http::TransportError when no answer arrived; its text never holds the query.
ServiceAnswer facturador(common::http::Client& client, const std::string& url,
                         const std::string& mail, const std::string& api_key,
                         const std::string& cuit_representante, const common::json::Value& data);

// The real sender. Requests that issue invoices are never replayed: each goes on a connection
// of its own. Every file of an invoice is on disk before the next one is sent. Safe to use
// from several workers at once: each invoice is sent on an HTTP client no other worker is
// using, and the journal takes one writer at a time.
class ServiceSender : public InvoiceSender {
public:
    // With a journal, every invoice is claimed just before its request goes out: an invoice
    // that another entry holds as issued or in flight is not sent (a journal that cannot be
    // written, or that was removed or replaced since the run opened it, stops the run before
    // sending); the entry is then updated with the answer, and an invoice whose answer did not
    // come back whole stays "enviando" with why.
    // `api_url` is where every invoice goes (see build_api_url); when absent, each invoice
    // stops the run as the address is needed, after its request file was written.
    explicit ServiceSender(std::optional<std::string> api_url, Journal* journal = nullptr)
        : api_url_(std::move(api_url)), journal_(journal) {}
    ServiceSender(const ServiceSender&) = delete;
    ServiceSender& operator=(const ServiceSender&) = delete;

    // The files of an invoice go where the environment of its credentials keeps them
    // (credentials.testing: under "pruebas/"); the failure list beside them.
    //
    // Checks that the result can be stored, creates the folders, writes the request file
    // (owner-only: it holds token and sign), sends, and writes the result file; a result file
    // that already holds a CAE is never replaced (the new one gets "-2", "-3"... before
    // ".json"), and neither is anything but a regular file at a result name (it is never read
    // nor followed). Throws to stop the run: InvoiceStop when the invoice is in hand (not
    // sent, outcome unknown, an answer that is not JSON or whose result file cannot be
    // written, whose raw bytes are then kept under raw_answer_folder()), common::Error when
    // URL_FACTURADOR is absent or a file cannot be written before sending.
    //
    // The steps, in order: the folders and the room for the result, the claim (or the skip of
    // an invoice the journal holds), the request file, the post, the result file, the outcome
    // in the journal. Before the first request file of the sender, the failure list of an
    // earlier run (error_list_path) is removed: a run that sends nothing keeps it.
    SendResult send_invoice(const PreparedInvoice& invoice,
                            const Credentials& credentials) override;
    void write_error_list(const FailureList& list) override;
    std::unordered_map<std::string, Previous>
    earlier(const std::vector<std::string>& fingerprints) override;
    // The journal's hold (nothing to hold without a journal).
    std::unique_ptr<SeriesHold> hold_series(const Series& series, const SeriesWait& wait) override;

private:
    // One invoice in hand, from its claim to its outcome (invoicing_client.cpp).
    class InHand;

    // An idle HTTP client (one libcurl handle), made when none is idle; back with give_back.
    std::unique_ptr<common::http::Client> take_client();
    void give_back(std::unique_ptr<common::http::Client> client);

    std::mutex clients_mutex_;
    std::vector<std::unique_ptr<common::http::Client>> idle_clients_;
    const std::optional<std::string> api_url_;
    Journal* journal_;
    std::atomic<bool> testing_{false}; // the environment of the invoices sent so far

    // Removes an earlier run's failure list once, before the first invoice goes out.
    void remove_earlier_error_list(bool testing);
    std::mutex error_list_mutex_;
    bool earlier_error_list_removed_ = false;
};

} // namespace facturador

#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "facturador/invoice_record.h"
#include "facturador/journal.h"

namespace facturador {

// Who issues and how: the main window's fields as they stand when the run starts.
struct Credentials {
    std::string mail;
    std::string api_key;
    std::string cuit_representante; // the representative, not the represented taxpayer
    std::string token;
    std::string sign;
    bool testing = false;
};

// A failure that stops the run while one invoice was in hand, saying what became of it.
class InvoiceStop : public common::Error {
public:
    enum class Fate {
        NotSent,  // nothing reached the service
        Rejected, // the service answered without a CAE
        Issued,   // the service answered with a CAE (the message carries number and CAE)
        Unknown,  // the request went out and no usable answer came back: it may exist
    };
    InvoiceStop(Fate fate, std::string id, const std::string& message)
        : common::Error(message), fate_(fate), id_(std::move(id)) {}
    Fate fate() const { return fate_; }
    const std::string& id() const { return id_; }

private:
    Fate fate_;
    std::string id_;
};

// The failure list of a run: IDs that got no CAE, and IDs whose outcome is unknown.
struct FailureList {
    std::vector<std::string> failed;
    std::vector<std::string> unknown;
    bool empty() const { return failed.empty() && unknown.empty(); }
};

// Which of the identical invoices of a print one invoice is, for its claim in the journal:
// invoice k of a print in sheet order claims occurrence k; an invoice the user chose to send
// again ("Emitir todas") claims a fresh one (occurrence 0), above the `in_sheet` invoices of
// its print in this sheet.
struct ClaimTicket {
    std::string print;
    std::int64_t occurrence = 0;
    std::int64_t in_sheet = 0;
};

// What became of one invoice handed to the sender.
enum class SendResult {
    Issued,        // answered with a CAE
    Failed,        // answered without a CAE
    TakenIssued,   // not sent: the journal already holds it as issued
    TakenInFlight, // not sent: the journal holds it as in flight or of unknown outcome
};

// What the run needs from the invoicing service client: issuing one invoice and writing the
// failure list. The real one claims the invoice in the journal, stores the request file,
// sends, and stores the result file.
class InvoiceSender {
public:
    virtual ~InvoiceSender() = default;

    // Issues one invoice. Throws to stop the run (InvoiceStop when the invoice's fate is worth
    // telling).
    virtual SendResult send_invoice(const InvoiceRecord& record, const std::string& id,
                                    const common::json::Value& document,
                                    const Credentials& credentials, const ClaimTicket& ticket) = 0;

    // Writes "error.txt": the IDs that got no CAE in processing order, then those whose
    // outcome is unknown under their own heading.
    virtual void write_error_list(const FailureList& list) = 0;

    // What earlier runs did with these fingerprints (see fingerprint()); none by default.
    virtual std::unordered_map<std::string, Previous>
    earlier(const std::vector<std::string>& fingerprints) {
        (void)fingerprints;
        return {};
    }
};

// The invoices of a sheet that earlier runs issued or left without an answer.
struct EarlierEmissions {
    std::size_t total = 0;            // invoices in the sheet
    std::vector<std::string> issued;  // IDs issued with a CAE before
    std::vector<std::string> unknown; // IDs sent before without a usable answer
};

enum class EarlierChoice { Skip, SendAll, Cancel };

struct RunOutcome {
    bool some_failed = false; // the failure list was written
    std::size_t skipped = 0;  // invoices left out as issued before (at the question)
    // Invoices not sent because, when their turn came, the journal held them (another run in
    // this folder, or one since the question): issued, or in flight / of unknown outcome.
    std::vector<std::string> taken_issued;
    std::vector<std::string> taken_in_flight;
    bool cancelled = false; // nothing was sent
    bool stopped = false;   // the caller asked the run to stop between two invoices
    std::size_t issued = 0; // invoices answered with a CAE
    std::size_t failed = 0; // invoices answered without a CAE
    std::size_t left = 0;   // invoices not sent because of the stop (skipped ones apart)
};

// Where an invoice run stands, as its watcher sees it.
struct InvoiceProgress {
    std::size_t position = 0; // 1-based place of this invoice among those to send (i)
    std::size_t total = 0;    // invoices the run sends, those left out as issued before apart (n)
    std::string id;
    std::string cuit_representado; // the represented taxpayer who issues it
    std::size_t issued = 0;        // invoices answered with a CAE so far
    std::size_t failed = 0;        // invoices answered without a CAE so far
};

// How a caller watches an invoice run and asks it to stop. Every member is optional and is
// called on the thread that runs the run, which is not the caller's GUI thread when the run
// is in a worker: whatever a callback touches must be safe from there.
//
// stop_requested is asked before each invoice (the first one included), never while a
// request is in flight: an invoice that was sent always gets its result file. It is meant to
// read a std::atomic<bool> that another thread (the GUI's "Detener", a SIGINT handler) sets.
struct RunControl {
    // Before invoice i of n is built and sent; issued/failed count the invoices before it.
    std::function<void(const InvoiceProgress&)> on_invoice_starting;
    // After invoice i has its result file; issued/failed count it.
    std::function<void(const InvoiceProgress&)> on_invoice_finished;
    std::function<bool()> stop_requested;
};

// The invoice run with the duplicate guard: after reading, every document is built and its
// fingerprint looked up; when some were issued or left unanswered before, `ask` decides once,
// before anything is sent (Skip leaves them out: neither sent nor listed; SendAll sends them
// as new claims). Each invoice is then claimed by the sender at its turn; one the journal
// holds by then is not sent and is counted in taken_issued / taken_in_flight. Otherwise
// exactly procesar_csv_facturas.
//
// With `control`, the run reports each invoice before and after it is sent and asks before
// each one whether to stop. On a stop nothing more is sent, the failure list (the IDs that
// got no CAE before the stop) is written exactly as at the end of a run, and the outcome says
// stopped with the counts issued, failed and left. When that list cannot be written the run
// throws common::Error naming the counts and the IDs.
RunOutcome run_invoices(const std::filesystem::path& archivo, const Credentials& credentials,
                        InvoiceSender& sender,
                        const std::function<EarlierChoice(const EarlierEmissions&)>& ask,
                        const RunControl& control = {});

// The invoice run over the pipe CSV `archivo`: reads every record (nothing is sent when
// reading fails), then builds and sends one invoice at a time in first-seen ID order. Returns
// true when some invoice got no CAE and the failure list was written, false otherwise.
// When building or sending stops the run, the failure list is still written when it is not
// empty (the stopped invoice included when it was rejected or its outcome is unknown), and the
// failure is rethrown. When the list cannot be written, the thrown text names its IDs.
bool procesar_csv_facturas(const std::filesystem::path& archivo, const Credentials& credentials,
                           InvoiceSender& sender);

} // namespace facturador

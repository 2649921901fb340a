// The invoice run: reading and preparing a sheet's invoices, the guard's question, and sending
// prepared invoices through an InvoiceSender, one series at a time.

#pragma once

#include "common/error.h"
#include "common/json.h"
#include "facturador/failure_list.h"
#include "facturador/invoice_record.h"
#include "facturador/journal/journal.h"
#include "facturador/prepared_invoice.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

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

// What a run that stopped on a failure came to, counted by the run itself: with several
// invoices in flight, more than the one named may have been in hand.
struct RunTally {
    std::size_t issued = 0;   // answered with a CAE (the stopped invoices included)
    std::size_t rejected = 0; // answered without a CAE (the stopped invoices included)
    std::size_t unknown = 0;  // sent without a usable answer
    std::size_t left = 0;     // not sent
    std::size_t taken = 0;    // not sent: the journal held them when their turn came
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
    // Set by run_invoices on the stop it throws at the end of a run.
    const std::optional<RunTally>& tally() const { return tally_; }
    void set_tally(const RunTally& tally) { tally_ = tally; }

private:
    Fate fate_;
    std::string id_;
    std::optional<RunTally> tally_;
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
//
// With RunControl::parallel above 1, send_invoice and hold_series are called from several
// threads at once (never two invoices of one series at once): an implementation must be safe
// for that. earlier() and write_error_list() are called alone.
class InvoiceSender {
public:
    virtual ~InvoiceSender() = default;

    // Issues one invoice, whose document was built (invoice.document is set). Throws to stop
    // the run (InvoiceStop when the invoice's fate is worth telling; common::Error when nothing
    // reached the service).
    virtual SendResult send_invoice(const PreparedInvoice& invoice,
                                    const Credentials& credentials) = 0;

    // Writes "error.txt": the IDs that got no CAE in processing order, then those whose
    // outcome is unknown under their own heading.
    virtual void write_error_list(const FailureList& list) = 0;

    // What earlier runs did with these fingerprints (see fingerprint()); none by default.
    virtual std::unordered_map<std::string, Previous>
    earlier(const std::vector<std::string>& fingerprints) {
        (void)fingerprints;
        return {};
    }

    // Held by the run while it sends the invoices of `series` (Journal::hold_series);
    // nullptr when `wait` gave up. Nothing to hold by default.
    virtual std::unique_ptr<SeriesHold> hold_series(const Series& series, const SeriesWait& wait) {
        (void)series;
        (void)wait;
        return std::make_unique<SeriesHold>();
    }
};

// The numbering series of an invoice: its represented CUIT, point of sale and type.
Series series_of(const InvoiceRecord& record);

// The invoices of a sheet that earlier runs issued or left without an answer.
struct EarlierEmissions {
    std::size_t total = 0;            // invoices in the sheet
    std::vector<std::string> issued;  // IDs issued with a CAE before
    std::vector<std::string> unknown; // IDs sent before without a usable answer
};

enum class EarlierChoice { Skip, SendAll, Cancel };

struct RunOutcome {
    bool some_failed = false;        // the failure list was written
    std::size_t skipped = 0;         // invoices left out at the question (issued or unknown before)
    std::size_t skipped_unknown = 0; // of those, the ones an earlier run left without an answer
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
    std::size_t position = 0; // invoices handed out so far, this one included (i)
    std::size_t total = 0;    // invoices the run sends, those left out as issued before apart (n)
    std::string id;
    std::string cuit_representado; // the represented taxpayer who issues it
    std::size_t issued = 0;        // invoices answered with a CAE so far
    std::size_t failed = 0;        // invoices answered without a CAE so far
    std::size_t done = 0;          // invoices finished so far (answered, or found taken)
    std::size_t in_flight = 0;     // handed out and not finished (a finished one not counted)
    std::size_t parallel = 1;      // the most invoices the run keeps in flight
};

// The most invoices a run keeps in flight at once (EMISION_PARALELA, --paralelo).
inline constexpr std::size_t kMaxParallel = 8;

// A whole number 1..kMaxParallel as written in the setting or the option ("4", " 4 "); nullopt
// for anything else. An empty text is 1 (one invoice at a time).
std::optional<std::size_t> parse_parallel(std::string_view text);

// How a caller watches an invoice run and asks it to stop. Every member is optional. The
// callbacks are called one at a time, from the run's workers (the thread that called
// run_invoices among them), which are not the caller's GUI thread when the run is in a
// worker: whatever a callback touches must be safe from there.
//
// stop_requested is asked before each invoice is handed out (the first one included), never
// while a request is in flight: an invoice that was sent always gets its result file. It is
// meant to read a std::atomic<bool> that another thread (the GUI's "Detener", a SIGINT
// handler) sets.
struct RunControl {
    // Before invoice i of n is sent; issued/failed/done count the invoices finished before.
    std::function<void(const InvoiceProgress&)> on_invoice_starting;
    // After invoice i has its result file; issued/failed/done count it.
    std::function<void(const InvoiceProgress&)> on_invoice_finished;
    std::function<bool()> stop_requested;
    // While a worker waits for a series another run holds (InvoiceSender::hold_series): the
    // text to show, series_wait_text ("Esperando: otra emisión ({machine}, {folder}) está
    // enviando la serie {CUIT}/{PtoVta}/{tipo}"); called only when that text changes, and
    // with "" once no worker waits any more. With several workers waiting, the text is that
    // of the first waiting series (by CUIT, point of sale, type).
    std::function<void(const std::string& text)> on_waiting;
    // How many invoices may be in flight at once (1..kMaxParallel), never two of one series.
    std::size_t parallel = 1;
};

// The sending half of the invoice run, with the duplicate guard, over prepared invoices in
// their order (a sheet's, or invoices made in memory: each goes through the same guard,
// claim, files and journal). Every built document's fingerprint is looked up; when some were
// issued or left unanswered before, `ask` decides once, before anything is sent (Skip leaves
// them out: neither sent nor listed; SendAll sends them as new claims). Each invoice is then
// claimed by the sender at its turn; one the journal holds by then is not sent and is counted in
// taken_issued / taken_in_flight. Otherwise exactly procesar_csv_facturas.
//
// With `control`, the run reports each invoice before and after it is sent and asks before
// each one whether to stop. On a stop nothing more is sent, the failure list (the IDs that
// got no CAE before the stop) is written exactly as at the end of a run, and the outcome says
// stopped with the counts issued, failed and left. When that list cannot be written the run
// throws common::Error naming the counts and the IDs.
//
// With control.parallel = N above 1, up to N invoices are in flight at once, never two of one
// numbering series (series_of), and within a series in sheet order: the next invoice handed
// out is always the next one of the series whose next invoice comes first in the sheet. The
// sender holds each series (InvoiceSender::hold_series) while the run sends in it. A failure
// that stops the run stops handing out invoices; those in flight finish; the stop thrown
// names the first stopped invoice in sheet order, carries every stopped invoice's text in
// sheet order and the run's tally. Every list (the failure list, taken_issued,
// taken_in_flight) is in sheet order, whatever order the invoices finished in.
//
// Each invoice's `row` is set to its place in `invoices`; an invoice without a document is a
// barrier: the invoices before it are sent, then the run throws its build_failure.
// `credentials` are those the documents were built with: their environment decides where the
// files go.
RunOutcome send_prepared(std::vector<PreparedInvoice> invoices, const Credentials& credentials,
                         InvoiceSender& sender,
                         const std::function<EarlierChoice(const EarlierEmissions&)>& ask,
                         const RunControl& control = {});

// Builds every record's document and claim ticket, in the table's order: invoice k of a print
// claims occurrence k. A document that cannot be built leaves `document` absent and says why
// in `build_failure`; nothing is sent or written.
std::vector<PreparedInvoice> prepare_invoices(InvoiceTable& table, const Credentials& credentials);

// Reads the pipe CSV `archivo` whole (throws when reading fails) and prepares its invoices.
std::vector<PreparedInvoice> read_and_prepare(const std::filesystem::path& archivo,
                                              const Credentials& credentials);

// read_and_prepare, then send_prepared.
RunOutcome run_invoices(const std::filesystem::path& archivo, const Credentials& credentials,
                        InvoiceSender& sender,
                        const std::function<EarlierChoice(const EarlierEmissions&)>& ask,
                        const RunControl& control = {});

// The invoice run over the pipe CSV `archivo`: reads every record (nothing is sent when
// reading fails), then builds every document and sends one invoice at a time in first-seen ID
// order; an invoice whose document cannot be built stops the run at its turn. Returns
// true when some invoice got no CAE and the failure list was written, false otherwise.
// When building or sending stops the run, the failure list is still written when it is not
// empty (the stopped invoice included when it was rejected or its outcome is unknown), and the
// failure is rethrown. When the list cannot be written, the thrown text names its IDs.
bool procesar_csv_facturas(const std::filesystem::path& archivo, const Credentials& credentials,
                           InvoiceSender& sender);

} // namespace facturador

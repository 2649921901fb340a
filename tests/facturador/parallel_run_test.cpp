// Several invoices in flight at once, one per numbering series: against the simulator (which
// refuses a second request of a series in flight and numbers each series on its own) and
// against a loopback fake that records when each request arrives and is answered.
#include "common/error.h"
#include "common/json.h"
#include "common/setting_keys.h"
#include "facturador/invoicing_client.h"
#include "facturador/journal/sqlite_journal.h"
#include "facturador/run.h"
#include "sim/server.h"
#include "tests/support/fake_server.h"
#include "tests/support/invoice_sheet.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace json = common::json;
using test_support::read_text;

// The address of the invoicing service at `base`, with the endpoint the settings default to.
std::string invoicing_url(const std::string& base) {
    return base + std::string(common::settings::key::kEndpointFacturador.default_value);
}

const facturador::Credentials kCredentials{"yo@mail.com", "KEY", "20999999990", "T", "S", false};

// Eight numbering series: four represented taxpayers, two points of sale each.
struct SeriesCells {
    const char* cuit;
    const char* point_of_sale;
};
constexpr SeriesCells kSeries[] = {
    {"20111111112", "3"}, {"20111111112", "4"}, {"27222222223", "3"}, {"27222222223", "4"},
    {"30333333334", "3"}, {"30333333334", "4"}, {"23444444445", "3"}, {"23444444445", "4"},
};

// Invoice k (0-based, "F01" is k = 0) of a sheet of `per_series` invoices in each of
// `series` series, in an order fixed by a seeded shuffle (so that invoices of one series
// sometimes come one right after the other, sometimes far apart), and a receiver's number that
// tells the invoice apart.
struct SheetInvoice {
    std::string id;
    std::size_t series;
    std::string doc_nro;
};

std::vector<SheetInvoice> sheet_invoices(std::size_t series, std::size_t per_series) {
    std::vector<std::size_t> order;
    for (std::size_t k = 0; k < series * per_series; ++k) {
        order.push_back(k % series);
    }
    std::mt19937 random(24);
    for (std::size_t k = order.size(); k > 1; --k) {
        std::swap(order[k - 1], order[random() % k]);
    }
    std::vector<SheetInvoice> out;
    for (std::size_t k = 0; k < order.size(); ++k) {
        const std::string n = (k + 1 < 10 ? "0" : "") + std::to_string(k + 1);
        out.push_back({"F" + n, order[k], "307000000" + n});
    }
    return out;
}

// The pipe CSV of those invoices; the IDs in `rejected` carry a date the service refuses.
std::string sheet_text(const std::vector<SheetInvoice>& invoices,
                       const std::set<std::string>& rejected = {},
                       const std::string& unbuildable = "") {
    std::vector<invoice_sheet::Row> rows;
    for (const SheetInvoice& invoice : invoices) {
        invoice_sheet::Row row =
            invoice_sheet::row({{"ID", invoice.id},
                                {"CUIT Representado", kSeries[invoice.series].cuit},
                                {"Punto de Venta", kSeries[invoice.series].point_of_sale},
                                {"Doc Nro", invoice.doc_nro}});
        if (rejected.count(invoice.id) != 0) {
            row["Fecha del comprobante"] = "5/3/24";
        }
        if (invoice.id == unbuildable) {
            row["Alicuota IVA"] = "e"; // outside the rate table: the document cannot be built
        }
        rows.push_back(row);
    }
    return invoice_sheet::pipe_csv(rows);
}

// Every regular file under `folder`, by its path relative to it, with its bytes.
std::map<std::string, std::string> files_under(const fs::path& folder) {
    std::map<std::string, std::string> out;
    if (!fs::exists(folder)) {
        return out;
    }
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) {
            out[fs::relative(entry.path(), folder).string()] = read_text(entry.path());
        }
    }
    return out;
}

// A result file without what differs from one run to the next: the time of processing and the
// authorisation code with its due date.
std::string without_times_and_cae(const std::string& text) {
    std::istringstream in(text);
    std::string out;
    for (std::string line; std::getline(in, line);) {
        if (line.find("\"FchProceso\"") == std::string::npos &&
            line.find("\"CAE\"") == std::string::npos &&
            line.find("\"CAEFchVto\"") == std::string::npos) {
            out += line + "\n";
        }
    }
    return out;
}

// What one run in a folder of its own, against a simulator of its own, came to.
struct SimRun {
    facturador::RunOutcome outcome;
    std::string failure; // the text of what the run threw, "" when it ended
    std::size_t most_in_flight = 0;
    std::vector<std::string> issued_log; // the simulator's ground truth, one line per CAE
    std::vector<std::string> log;        // the simulator's request log
};

class ParallelRunAgainstTheSimulator : public test_support::InTempDir {
protected:
    SimRun run_in(const std::string& folder, const std::string& sheet, std::size_t parallel) {
        const fs::path home = fs::current_path();
        fs::create_directories(folder);
        fs::current_path(folder);
        SimRun result;
        {
            std::mutex log_mutex;
            sim::ServerOptions options;
            options.port = 0;
            options.latency = std::chrono::milliseconds(60);
            options.state_file = fs::absolute("sim-estado.json");
            options.issued_log = fs::absolute("sim-emitidas.log");
            options.log = [&](const std::string& line) {
                std::lock_guard lock(log_mutex);
                result.log.push_back(line);
            };
            sim::Server server(options);
            server.start();
            test_support::write_text("facturas.csv", sheet);

            std::unique_ptr<facturador::Journal> journal =
                facturador::sqlite_journal::open_for_run();
            facturador::ServiceSender sender(invoicing_url(server.base_url()), journal.get());
            facturador::RunControl control;
            control.parallel = parallel;
            control.on_invoice_starting = [&](const facturador::InvoiceProgress& p) {
                result.most_in_flight = std::max(result.most_in_flight, p.in_flight);
            };
            try {
                result.outcome =
                    facturador::run_invoices("facturas.csv", kCredentials, sender, {}, control);
            } catch (const std::exception& e) {
                result.failure = e.what();
            }
            server.stop();
            std::istringstream issued(read_text("sim-emitidas.log"));
            for (std::string line; std::getline(issued, line);) {
                result.issued_log.push_back(line);
            }
        }
        fs::current_path(home);
        return result;
    }
};

// The journal's entries of a folder, without what differs between two runs (time, CAE).
std::vector<std::string> journal_rows(const std::string& folder) {
    auto journal =
        facturador::sqlite_journal::open_read_only(fs::path(folder) / facturador::kJournalFile);
    std::vector<std::string> rows;
    for (const facturador::JournalEntry& e : journal->list({})) {
        rows.push_back(e.cuit + "|" + e.id + "|" + e.receiver + "|" + e.type + "|" +
                       e.point_of_sale + "|" + e.total + "|" + e.number + "|" + e.result_file +
                       "|" + facturador::state_text(e) + "|" + e.fingerprint + "|" +
                       std::to_string(e.occurrence) + "|" + e.reason + "|" +
                       (e.cae.empty() ? "sin CAE" : "con CAE"));
    }
    std::sort(rows.begin(), rows.end());
    return rows;
}

TEST_F(ParallelRunAgainstTheSimulator, FourAtOnceLeaveWhatOneAtATimeLeaves) {
    // 8 series x 5 invoices; two rejections (in two series) stop nothing.
    const std::vector<SheetInvoice> invoices = sheet_invoices(8, 5);
    const std::string sheet = sheet_text(invoices, {"F10", "F23"});
    const SimRun one = run_in("uno", sheet, 1);
    const SimRun four = run_in("cuatro", sheet, 4);

    for (const SimRun* run : {&one, &four}) {
        EXPECT_EQ(run->failure, "");
        EXPECT_EQ(run->outcome.issued, 38u);
        EXPECT_EQ(run->outcome.failed, 2u);
        EXPECT_TRUE(run->outcome.some_failed);
        // The simulator refuses a second request of a series in flight: it never had to.
        for (const std::string& line : run->log) {
            EXPECT_EQ(line.find("otro pedido en curso"), std::string::npos) << line;
        }
        // In each series the numbers follow the sheet: the k-th invoice issued in a series is
        // its k-th unrejected invoice in sheet order, and takes number k.
        std::map<std::string, std::vector<std::string>> expected, got; // series -> receivers
        for (const SheetInvoice& invoice : invoices) {
            if (invoice.id != "F10" && invoice.id != "F23") {
                expected[std::string(kSeries[invoice.series].cuit) + "-" +
                         kSeries[invoice.series].point_of_sale]
                    .push_back("\"" + invoice.doc_nro + "\"");
            }
        }
        std::map<std::string, std::vector<std::pair<long, std::string>>> numbered;
        for (const std::string& line : run->issued_log) {
            // date, CUIT, point of sale, type, number, CAE, receiver, total, print
            std::vector<std::string> fields;
            std::istringstream in(line);
            for (std::string field; std::getline(in, field, '\t');) {
                fields.push_back(field);
            }
            ASSERT_EQ(fields.size(), 9u) << line;
            numbered[fields[1] + "-" + fields[2]].emplace_back(std::stol(fields[4]), fields[6]);
        }
        for (auto& [series, list] : numbered) {
            std::sort(list.begin(), list.end());
            for (std::size_t k = 0; k < list.size(); ++k) {
                EXPECT_EQ(list[k].first, static_cast<long>(k + 1)) << series;
                got[series].push_back(list[k].second);
            }
        }
        EXPECT_EQ(got, expected);
    }
    EXPECT_EQ(one.most_in_flight, 1u);
    EXPECT_LE(four.most_in_flight, 4u);

    // The same files, apart from times and CAE; the same journal; the same error list.
    EXPECT_EQ(files_under("cuatro/facturasRequest"), files_under("uno/facturasRequest"));
    std::map<std::string, std::string> results_one = files_under("uno/resultado");
    std::map<std::string, std::string> results_four = files_under("cuatro/resultado");
    ASSERT_EQ(results_one.size(), 40u);
    ASSERT_EQ(results_four.size(), results_one.size());
    for (const auto& [name, text] : results_one) {
        ASSERT_EQ(results_four.count(name), 1u) << name;
        EXPECT_EQ(without_times_and_cae(results_four[name]), without_times_and_cae(text)) << name;
    }
    EXPECT_EQ(journal_rows("cuatro"), journal_rows("uno"));
    EXPECT_EQ(read_text("cuatro/error.txt"), read_text("uno/error.txt"));
    EXPECT_EQ(read_text("uno/error.txt"), "Error en las siguientes IDs de facturas:\nF10\nF23\n");
}

// A loopback invoicing service that numbers each series and records, per request, the order of
// arrivals and answers; a test decides per request (by receiver number) how long it is held
// and what it answers.
class RecordingService {
public:
    struct Seen {
        std::string doc_nro;
        std::string series;
        std::size_t arrived = 0;  // event number of the arrival
        std::size_t answered = 0; // event number of the answer
    };
    // Called with the receiver number before answering; returns the status to answer with
    // (200 issues), after waiting as long as it likes.
    std::function<int(const std::string& doc_nro)> hold = [](const std::string&) { return 200; };

    RecordingService() {
        server_.set_handler([this](const test_support::RecordedRequest& request) {
            const json::Value document = json::parse(request.body);
            const json::Value& cab = *document.find("FeCAEReq")->find("FeCabReq");
            const std::string series = document.find("Auth")->find("Cuit")->as_string() + "-" +
                                       cab.find("PtoVta")->as_string() + "-" +
                                       cab.find("CbteTipo")->as_string();
            const std::string doc_nro =
                document.find("FeCAEReq")->find("FeDetReq")->find("DocNro")->as_string();
            std::size_t at = 0;
            {
                std::lock_guard lock(mutex_);
                if (!in_flight_.insert(series).second) {
                    violations_.push_back(doc_nro);
                }
                at = seen_.size();
                seen_.push_back({doc_nro, series, ++events_, 0});
                changed_.notify_all();
            }
            const int status = hold(doc_nro);
            std::lock_guard lock(mutex_);
            in_flight_.erase(series);
            seen_[at].answered = ++events_;
            changed_.notify_all();
            if (status != 200) {
                return test_support::CannedAnswer{status, "{}"};
            }
            const long number = ++numbers_[series];
            return test_support::CannedAnswer{
                200,
                R"({"Response": {"Envelope": {"Body": {"FECAESolicitarResponse": {)"
                R"("FECAESolicitarResult": {"FeDetResp": {"FECAEDetResponse": {"CbteDesde": )" +
                    std::to_string(number) + R"(, "CAE": "74000000000001"}}}}}}}})"};
        });
    }

    std::string base_url() const { return server_.base_url(); }
    // Waits (at most 20 s) until every receiver number of `docs` has arrived; false otherwise.
    bool wait_arrived(const std::vector<std::string>& docs) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] {
            return std::all_of(docs.begin(), docs.end(), [&](const std::string& doc) {
                return std::any_of(seen_.begin(), seen_.end(),
                                   [&](const Seen& s) { return s.doc_nro == doc; });
            });
        });
    }
    // Waits (at most 20 s) until `doc` was answered.
    bool wait_answered(const std::string& doc) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] {
            return std::any_of(seen_.begin(), seen_.end(),
                               [&](const Seen& s) { return s.doc_nro == doc && s.answered != 0; });
        });
    }
    std::vector<Seen> seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    std::vector<std::string> violations() const {
        std::lock_guard lock(mutex_);
        return violations_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::set<std::string> in_flight_;
    std::map<std::string, long> numbers_;
    std::vector<Seen> seen_;
    std::vector<std::string> violations_;
    std::size_t events_ = 0;
    test_support::FakeServer server_;
};

class ParallelRun : public test_support::InTempDir {
protected:
    RecordingService service_;
    std::vector<SheetInvoice> invoices_ = plain_order(4, 5);
    std::unique_ptr<facturador::Journal> journal_;

    // Series 0, 1, 2, 3, 0, 1, 2, 3...: the k-th invoice of every series in one block.
    static std::vector<SheetInvoice> plain_order(std::size_t series, std::size_t per_series) {
        std::vector<SheetInvoice> out = sheet_invoices(series, per_series);
        for (std::size_t k = 0; k < out.size(); ++k) {
            out[k].series = k % series;
        }
        return out;
    }
    std::string doc(const std::string& id) const {
        for (const SheetInvoice& invoice : invoices_) {
            if (invoice.id == id) {
                return invoice.doc_nro;
            }
        }
        return "";
    }
    std::string id_of(const std::string& doc_nro) const {
        for (const SheetInvoice& invoice : invoices_) {
            if (invoice.doc_nro == doc_nro) {
                return invoice.id;
            }
        }
        return "";
    }
    std::vector<std::string> ids_sent() const {
        std::vector<std::string> ids;
        for (const RecordingService::Seen& s : service_.seen()) {
            ids.push_back(id_of(s.doc_nro));
        }
        std::sort(ids.begin(), ids.end());
        return ids;
    }
    // The journal (read beside the run) holds why `id`'s outcome is unknown.
    static bool unknown_noted(const std::string& id) {
        auto journal = facturador::sqlite_journal::open_read_only();
        for (const facturador::JournalEntry& e : journal->list({})) {
            if (e.id == id && e.state == facturador::EntryState::Sending && !e.reason.empty()) {
                return true;
            }
        }
        return false;
    }
    std::size_t result_files() const {
        std::size_t n = 0;
        for (const auto& [name, text] : files_under("resultado")) {
            if (fs::path(name).extension() == ".json") {
                ++n;
                EXPECT_NO_THROW(json::parse(text)) << name;
            }
        }
        return n;
    }

    void SetUp() override {
        test_support::write_text("facturas.csv", sheet_text(invoices_));
        journal_ = facturador::sqlite_journal::open_for_run();
    }

    facturador::RunOutcome run(std::size_t parallel, facturador::RunControl control = {}) {
        facturador::ServiceSender sender(invoicing_url(service_.base_url()), journal_.get());
        control.parallel = parallel;
        return facturador::run_invoices("facturas.csv", kCredentials, sender, {}, control);
    }
};

TEST_F(ParallelRun, AnUnknownOutcomeInOneSeriesStopsEverySeriesOnceThoseInFlightFinish) {
    // Four at once: F01..F04 are all in flight before any is answered. F09 (the third of its
    // series) gets a redirect, which says nothing of what became of it; it is answered only
    // once F10, F11 and F12 are in flight too, and those are answered together once the run
    // has noted F09's unknown outcome in the journal (the run stops right after that note,
    // long before an answer is stored and its invoice finished).
    service_.hold = [this](const std::string& doc_nro) {
        const std::string id = id_of(doc_nro);
        if (id <= "F04") {
            service_.wait_arrived({doc("F01"), doc("F02"), doc("F03"), doc("F04")});
        }
        if (id == "F09") {
            service_.wait_arrived({doc("F10"), doc("F11"), doc("F12")});
            return 302;
        }
        if (id == "F10" || id == "F11" || id == "F12") {
            service_.wait_answered(doc("F09"));
            for (int i = 0; i < 4000 && !unknown_noted("F09"); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        return 200;
    };
    try {
        run(4);
        FAIL() << "the run should have stopped";
    } catch (const facturador::InvoiceStop& stop) {
        EXPECT_EQ(stop.fate(), facturador::InvoiceStop::Fate::Unknown);
        EXPECT_EQ(stop.id(), "F09");
        EXPECT_NE(std::string(stop.what()).find("La factura F09 puede haber sido emitida"),
                  std::string::npos)
            << stop.what();
        ASSERT_TRUE(stop.tally().has_value());
        EXPECT_EQ(stop.tally()->issued, 11u);
        EXPECT_EQ(stop.tally()->unknown, 1u);
        EXPECT_EQ(stop.tally()->rejected, 0u);
        EXPECT_EQ(stop.tally()->left, 8u);
    }
    EXPECT_EQ(service_.violations(), std::vector<std::string>{});
    // Exactly the invoices handed out before the stop were sent, and nothing after.
    EXPECT_EQ(ids_sent(), (std::vector<std::string>{"F01", "F02", "F03", "F04", "F05", "F06", "F07",
                                                    "F08", "F09", "F10", "F11", "F12"}));
    // The three in flight finished with their result files; F09 is named unknown.
    EXPECT_EQ(result_files(), 11u);
    EXPECT_EQ(read_text("error.txt"), "Error en las siguientes IDs de facturas:\n"
                                      "Facturas con resultado desconocido (verificar antes de "
                                      "reenviar):\nF09\n");
    std::map<std::string, facturador::EntryState> states;
    for (const facturador::JournalEntry& e : journal_->list({})) {
        states[e.id] = e.state;
    }
    EXPECT_EQ(states.size(), 12u);
    EXPECT_EQ(states["F09"], facturador::EntryState::Sending);
    EXPECT_EQ(states["F12"], facturador::EntryState::Issued);
}

TEST_F(ParallelRun, AStopHandsOutNothingMoreAndLetsThoseInFlightFinish) {
    // "Detener" (or Ctrl-C, which sets the same flag) while F06 is in flight.
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> arrived_after_stop{0};
    service_.hold = [&](const std::string& doc_nro) {
        if (stop.load()) {
            ++arrived_after_stop;
        }
        if (id_of(doc_nro) == "F06") {
            stop.store(true);
            // The others in flight arrive while F06 is held (or have been answered already).
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return 200;
    };
    facturador::RunControl control;
    control.stop_requested = [&] { return stop.load(); };
    std::vector<std::string> finished;
    control.on_invoice_finished = [&](const facturador::InvoiceProgress& p) {
        finished.push_back(p.id);
    };
    const facturador::RunOutcome outcome = run(3, control);
    EXPECT_TRUE(outcome.stopped);
    const std::vector<RecordingService::Seen> seen = service_.seen();
    // Every invoice sent was answered and has its result file; none was handed out after the
    // stop was asked (those that arrived after it were handed out before).
    EXPECT_EQ(outcome.issued, seen.size());
    EXPECT_EQ(finished.size(), seen.size());
    EXPECT_EQ(result_files(), seen.size());
    EXPECT_LE(arrived_after_stop.load(), 2u);
    EXPECT_EQ(outcome.left, invoices_.size() - seen.size());
    EXPECT_LT(seen.size(), invoices_.size());
    EXPECT_FALSE(fs::exists("error.txt"));
    EXPECT_EQ(service_.violations(), std::vector<std::string>{});
}

TEST_F(ParallelRun, EachSeriesGoesInSheetOrderOneAtATimeAndTheEarliestNextGoesFirst) {
    // Eight at once over four series: never more than four in flight (one per series), and
    // an invoice is handed out only after the one before it in its series was answered.
    const facturador::RunOutcome outcome = run(8);
    EXPECT_EQ(outcome.issued, invoices_.size());
    EXPECT_EQ(service_.violations(), std::vector<std::string>{});
    std::map<std::string, std::vector<RecordingService::Seen>> by_series;
    for (const RecordingService::Seen& s : service_.seen()) {
        by_series[s.series].push_back(s);
    }
    ASSERT_EQ(by_series.size(), 4u);
    for (auto& [series, list] : by_series) {
        std::sort(list.begin(), list.end(),
                  [](const auto& a, const auto& b) { return a.arrived < b.arrived; });
        for (std::size_t k = 0; k < list.size(); ++k) {
            // Sheet order within the series (receiver numbers grow down the sheet).
            if (k > 0) {
                EXPECT_LT(list[k - 1].doc_nro, list[k].doc_nro) << series;
                EXPECT_LT(list[k - 1].answered, list[k].arrived) << series;
            }
        }
    }
}

TEST_F(ParallelRun, AnInvoiceThatCannotBeBuiltLetsNothingOfALaterRowGo) {
    // F06 cannot be built: F01..F05 are sent (several at once), nothing after F06 in any
    // series, and the run stops naming it.
    test_support::write_text("facturas.csv", sheet_text(invoices_, {}, "F06"));
    try {
        run(4);
        FAIL() << "the run should have stopped";
    } catch (const facturador::InvoiceStop&) {
        FAIL() << "nothing was in hand";
    } catch (const common::Error& e) {
        EXPECT_NE(std::string(e.what()).find("(factura con ID \"F06\")"), std::string::npos)
            << e.what();
    }
    EXPECT_EQ(ids_sent(), (std::vector<std::string>{"F01", "F02", "F03", "F04", "F05"}));
    EXPECT_EQ(result_files(), 5u);
}

// A sender that throws something no sender is meant to throw for one invoice, after sending
// the others for real.
class ThrowingSender : public facturador::ServiceSender {
public:
    ThrowingSender(const std::string& url, facturador::Journal* journal)
        : ServiceSender(url, journal) {}
    facturador::SendResult send_invoice(const facturador::InvoiceRecord& record,
                                        const std::string& id, const json::Value& document,
                                        const facturador::Credentials& credentials,
                                        const facturador::ClaimTicket& ticket) override {
        if (id == "F03") {
            throw std::runtime_error("vector::_M_range_check");
        }
        return ServiceSender::send_invoice(record, id, document, credentials, ticket);
    }
};

TEST_F(ParallelRun, AWorkerThatThrowsAnythingStopsTheRunNamingItsInvoiceAsUnknown) {
    ThrowingSender sender(invoicing_url(service_.base_url()), journal_.get());
    facturador::RunControl control;
    control.parallel = 4;
    try {
        facturador::run_invoices("facturas.csv", kCredentials, sender, {}, control);
        FAIL() << "the run should have stopped";
    } catch (const facturador::InvoiceStop& stop) {
        EXPECT_EQ(stop.fate(), facturador::InvoiceStop::Fate::Unknown);
        EXPECT_EQ(stop.id(), "F03");
        EXPECT_NE(std::string(stop.what()).find("La factura F03 puede haber sido emitida"),
                  std::string::npos)
            << stop.what();
    }
    EXPECT_NE(read_text("error.txt").find("reenviar):\nF03\n"), std::string::npos);
    // Those in flight beside it finished; nothing after the stop.
    EXPECT_EQ(result_files(), service_.seen().size());
    EXPECT_LT(service_.seen().size(), invoices_.size());
}

// A journal shared with other runs holds series: one of them is held elsewhere for good.
class HoldingSender : public facturador::ServiceSender {
public:
    HoldingSender(const std::string& url, facturador::Journal* journal)
        : ServiceSender(url, journal) {}

    class CountedHold : public facturador::SeriesHold {
    public:
        explicit CountedHold(std::atomic<int>& released) : released_(released) {}
        ~CountedHold() override { ++released_; }

    private:
        std::atomic<int>& released_;
    };

    std::unique_ptr<facturador::SeriesHold>
    hold_series(const facturador::Series& series, const facturador::SeriesWait& wait) override {
        {
            std::lock_guard lock(mutex_);
            ++asked_[series.cuit + "-" + series.point_of_sale];
        }
        if (series.cuit == "20111111112" && series.point_of_sale == "4") {
            while (wait("PC-CONTADORA, /home/ana/Quenfa")) {
                ++waits_;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            return nullptr;
        }
        return std::make_unique<CountedHold>(released_);
    }

    std::map<std::string, int> asked() const {
        std::lock_guard lock(mutex_);
        return asked_;
    }
    std::atomic<int> waits_{0};
    std::atomic<int> released_{0};

private:
    mutable std::mutex mutex_;
    std::map<std::string, int> asked_;
};

TEST_F(ParallelRun, ASeriesHeldElsewhereWaitsWithoutHoldingUpTheOthersUntilTheUserStops) {
    HoldingSender sender(invoicing_url(service_.base_url()), journal_.get());
    std::atomic<bool> stop{false};
    std::atomic<int> finished{0};
    facturador::RunControl control;
    control.parallel = 4;
    control.stop_requested = [&] { return stop.load(); };
    control.on_invoice_finished = [&](const facturador::InvoiceProgress&) {
        // The other three series go on while the held one waits.
        if (++finished == 9) {
            stop.store(true);
        }
    };
    // Told once, however often the sender asks, and told again when the wait ends.
    std::vector<std::string> shown;
    control.on_waiting = [&](const std::string& text) { shown.push_back(text); };
    const facturador::RunOutcome outcome =
        facturador::run_invoices("facturas.csv", kCredentials, sender, {}, control);
    EXPECT_TRUE(outcome.stopped);
    EXPECT_GT(sender.waits_.load(), 0);
    EXPECT_EQ(shown, (std::vector<std::string>{"Esperando: otra emisión (PC-CONTADORA, "
                                               "/home/ana/Quenfa) está enviando la serie "
                                               "20111111112/4/1",
                                               ""}));
    // Nothing of the held series (F02, F06, ...) was sent; the others were, each series asked
    // for once and let go at the end.
    for (const std::string& id : ids_sent()) {
        EXPECT_NE((std::stoi(id.substr(1)) - 1) % 4, 1) << id;
    }
    EXPECT_GE(outcome.issued, 9u);
    EXPECT_EQ(outcome.left, invoices_.size() - outcome.issued);
    const std::map<std::string, int> asked = sender.asked();
    EXPECT_EQ(asked, (std::map<std::string, int>{{"20111111112-3", 1},
                                                 {"20111111112-4", 1},
                                                 {"27222222223-3", 1},
                                                 {"27222222223-4", 1}}));
    EXPECT_EQ(sender.released_.load(), 3);
}

TEST(ParallelSetting, AcceptsAWholeNumberFromOneToEight) {
    const std::vector<std::pair<std::string, std::optional<std::size_t>>> cases = {
        {"", 1},     {"1", 1},
        {" 4 ", 4},  {"8", 8},
        {"0", {}},   {"9", {}},
        {"12", {}},  {"-1", {}},
        {"4.0", {}}, {"cuatro", {}},
        {"4 5", {}}, {"08", 8},
        {"+4", {}},  {"999999999999", {}},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(facturador::parse_parallel(text), expected) << "\"" << text << "\"";
    }
}

} // namespace

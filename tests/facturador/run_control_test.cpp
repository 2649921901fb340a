// Watching an invoice run and stopping it between invoices, against the real sender and a
// loopback invoicing service that counts the requests it receives.
#include "common/error.h"
#include "common/setting_keys.h"
#include "facturador/invoicing_client.h"
#include "facturador/run.h"
#include "tests/support/fake_server.h"
#include "tests/support/invoice_sheet.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using test_support::CannedAnswer;
using test_support::FakeServer;
using test_support::read_text;

// The address of the invoicing service at `base`, with the endpoint the settings default to.
std::string invoicing_address(const std::string& base) {
    // The default endpoint is a path appended to the fake server's base address, so the real
    // sender reaches the loopback service.
    return base + std::string(common::settings::key::kEndpointFacturador.default_value);
}

// Builds the nested reply the sender unpacks. A null CAE is how a rejected invoice is simulated;
// the HTTP status stays 200 in both cases.
std::string answer(int number, bool with_cae) {
    return R"({"Response": {"Envelope": {"Body": {"FECAESolicitarResponse": {)"
           R"("FECAESolicitarResult": {"FeDetResp": {"FECAEDetResponse": {"CbteDesde": )" +
           std::to_string(number) +
           (with_cae ? R"(, "CAE": "74000000000001")" : R"(, "CAE": null)") + "}}}}}}}}";
}

// One line of the log the watcher keeps: "start 2/10 id=2 cuit=... 1+0" or "end ...".
std::string describe(const char* what, const facturador::InvoiceProgress& p) {
    // The closing pair is issued+failed at the moment of the call: a "start" line shows the counts
    // before the invoice, its "end" line includes it.
    return std::string(what) + " " + std::to_string(p.position) + "/" + std::to_string(p.total) +
           " id=" + p.id + " cuit=" + p.cuit_representado + " " + std::to_string(p.issued) + "+" +
           std::to_string(p.failed);
}

// Fixture with ten invoices in facturas.csv, a fake service and a stop flag. Tests start from
// control() and replace single callbacks to choose the moment of the stop. Files are named by
// relative paths, so input, results and error.txt share the working directory.
class StoppedRun : public test_support::InTempDir {
protected:
    FakeServer server_;
    // Atomic because the server's handler may set it while the run is waiting for that same answer
    // and will read it afterwards.
    std::atomic<bool> stop_{false};
    std::vector<std::string> log_;

    void SetUp() override {
        // Invoice "2" (the second request) is rejected; the others get a CAE.
        server_.set_handler([this](const test_support::RecordedRequest&) {
            // The count already includes the request being answered, so n is 1 for the first
            // invoice.
            std::size_t n = server_.request_count();
            return CannedAnswer{200, answer(static_cast<int>(n), n != 2)};
        });
        std::vector<invoice_sheet::Row> rows;
        for (int id = 1; id <= 10; ++id) {
            // The last digit of the CUIT follows the ID (10 gives 0), so every invoice has its own
            // CUIT and therefore its own series and result folder.
            rows.push_back(invoice_sheet::row(
                {{"ID", std::to_string(id)},
                 {"CUIT Representado", "2011111111" + std::to_string(id % 10)}}));
        }
        test_support::write_text("facturas.csv", invoice_sheet::pipe_csv(rows));
    }

    // The callbacks capture the fixture, so the returned object must not outlive the test. It is
    // returned by value, and tests can swap callbacks without affecting one another.
    facturador::RunControl control() {
        facturador::RunControl c;
        c.on_invoice_starting = [this](const auto& p) { log_.push_back(describe("start", p)); };
        c.on_invoice_finished = [this](const auto& p) { log_.push_back(describe("end", p)); };
        // Reads the flag at each call, so a change made in the middle of a run is seen the next
        // time the run asks.
        c.stop_requested = [this] { return stop_.load(); };
        return c;
    }

    // The empty fourth argument is the callback that decides about invoices issued earlier; only
    // the test with a journal of past emissions supplies one.
    facturador::RunOutcome run(facturador::InvoiceSender& sender) {
        return facturador::run_invoices("facturas.csv",
                                        {"yo@mail.com", "KEY", "20999999990", "T", "S", false},
                                        sender, {}, control());
    }
};

TEST_F(StoppedRun, AStopAskedWhileTheThirdIsInFlightIssuesExactlyThree) {
    // "Detener" pressed while the third request is at the service: it is answered and stored.
    server_.set_handler([this](const test_support::RecordedRequest&) {
        std::size_t n = server_.request_count();
        if (n == 3) {
            // The flag is set before the answer leaves, so the run receives the third reply with
            // the stop already pending and must still store and count it.
            stop_ = true;
        }
        return CannedAnswer{200, answer(static_cast<int>(n), n != 2)};
    });
    facturador::ServiceSender sender(invoicing_address(server_.base_url()));
    facturador::RunOutcome outcome = run(sender);

    EXPECT_EQ(server_.request_count(), 3u);
    EXPECT_TRUE(outcome.stopped);
    EXPECT_TRUE(outcome.some_failed);
    // A stopped run is reported apart from a cancelled one.
    EXPECT_FALSE(outcome.cancelled);
    EXPECT_EQ(outcome.issued, 2u);
    EXPECT_EQ(outcome.failed, 1u);
    // Issued, failed and left add up to the sheet: 2 + 1 + 7 = 10.
    EXPECT_EQ(outcome.left, 7u);
    EXPECT_EQ(read_text("error.txt"), "Error en las siguientes IDs de facturas:\n2\n");
    // The invoice that was in flight has its result on disk; the rejected one is stored as well,
    // under a name ending in "Error".
    EXPECT_TRUE(fs::exists("resultado/20111111113/3-30712345678-1-3-3-.json"));
    EXPECT_TRUE(fs::exists("resultado/20111111112/2-30712345678-1-3-2-Error.json"));
    // The fourth invoice leaves no request folder, so the stop is honoured before anything is
    // written for it.
    EXPECT_FALSE(fs::exists("facturasRequest/20111111114"));
    // The absence of a "start 4/10" line shows that the stop is checked before an invoice is
    // announced.
    EXPECT_EQ(log_, (std::vector<std::string>{
                        "start 1/10 id=1 cuit=20111111111 0+0",
                        "end 1/10 id=1 cuit=20111111111 1+0",
                        "start 2/10 id=2 cuit=20111111112 1+0",
                        "end 2/10 id=2 cuit=20111111112 1+1",
                        "start 3/10 id=3 cuit=20111111113 1+1",
                        "end 3/10 id=3 cuit=20111111113 2+1",
                    }));
}

TEST_F(StoppedRun, StopsOnlyBetweenInvoicesAndCountsWhatIsLeft) {
    struct Case {
        std::size_t stop_after; // finished invoices before the stop is asked
        std::size_t requests;
        std::size_t issued, failed, left;
        bool stopped;
        std::string error_list; // "" when none is written
    };
    // In each row requests equals issued plus failed, and requests plus left is 10. Invoice "2"
    // fails, so an error list is expected from the third row on.
    const Case cases[] = {
        {0, 0, 0, 0, 10, true, ""},
        {1, 1, 1, 0, 9, true, ""},
        {2, 2, 1, 1, 8, true, "Error en las siguientes IDs de facturas:\n2\n"},
        {9, 9, 8, 1, 1, true, "Error en las siguientes IDs de facturas:\n2\n"},
        // Asked after the last invoice: nothing was left, the run simply ends.
        {10, 10, 9, 1, 0, false, "Error en las siguientes IDs de facturas:\n2\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stop_after);
        // Removes what the previous case left, so that an error.txt found below can only come from
        // this one.
        fs::remove_all("resultado");
        fs::remove("error.txt");
        // The server's counter keeps growing across the cases, so each one measures from its own
        // starting point.
        std::size_t before = server_.request_count();
        // Also clears the flag left set by the previous case. With 0 the stop is pending before
        // the run begins, and nothing may be sent.
        stop_ = c.stop_after == 0;
        facturador::ServiceSender sender(invoicing_address(server_.base_url()));
        facturador::RunControl watch = control();
        std::size_t finished = 0;
        // The flag is true only right after the chosen invoice finishes. If the run missed it and
        // went on, the next finish would clear it again and the counts below would differ.
        watch.on_invoice_finished = [&](const auto&) { stop_ = ++finished == c.stop_after; };
        // Each case numbers its requests from 1 again.
        server_.set_handler([&](const test_support::RecordedRequest&) {
            // Handler and callback refer to variables of this iteration, so both are set anew for
            // every case before its run.
            int n = static_cast<int>(server_.request_count() - before);
            return CannedAnswer{200, answer(n, n != 2)};
        });
        facturador::RunOutcome outcome = facturador::run_invoices(
            "facturas.csv", {"m", "k", "c", "T", "S", false}, sender, {}, watch);
        EXPECT_EQ(server_.request_count() - before, c.requests);
        EXPECT_EQ(outcome.stopped, c.stopped);
        EXPECT_EQ(outcome.issued, c.issued);
        EXPECT_EQ(outcome.failed, c.failed);
        EXPECT_EQ(outcome.left, c.left);
        EXPECT_EQ(outcome.some_failed, !c.error_list.empty());
        // A missing file is read as "", the value the table uses for runs without failures.
        EXPECT_EQ(fs::exists("error.txt") ? read_text("error.txt") : "", c.error_list);
    }
}

// Stands in for the client when the failure list cannot be written.
class ListFailsSender : public facturador::InvoiceSender {
public:
    std::size_t sent = 0;
    // Rejects the same invoice as the fake service does, but without network or files, so `sent`
    // is the only trace of a send.
    facturador::SendResult send_invoice(const facturador::PreparedInvoice& invoice,
                                        const facturador::Credentials&) override {
        ++sent;
        return invoice.id != "2" ? facturador::SendResult::Issued : facturador::SendResult::Failed;
    }
    void write_error_list(const facturador::FailureList&) override {
        throw common::Error("disco lleno");
    }
};

TEST_F(StoppedRun, AStoppedRunWhoseListCannotBeWrittenNamesCountsAndIds) {
    ListFailsSender sender;
    facturador::RunControl watch = control();
    // Position 4 means that 1, 3 and 4 are issued, 2 fails and 6 remain, which are the numbers in
    // the message below.
    watch.on_invoice_finished = [this](const auto& p) { stop_ = p.position == 4; };
    try {
        facturador::run_invoices("facturas.csv", {"m", "k", "c", "T", "S", false}, sender, {},
                                 watch);
        FAIL() << "no error";
    } catch (const common::Error& e) {
        // With error.txt unwritable, the exception is what carries the result, so it must hold the
        // counts, the reason and the failed IDs.
        EXPECT_EQ(std::string(e.what()),
                  "Se detuvo la emisión: 3 facturas emitidas, 1 con error y 6 sin enviar. No se "
                  "pudo escribir error.txt (disco lleno). Facturas sin CAE: 2.");
    }
    EXPECT_EQ(sender.sent, 4u);
}

TEST_F(StoppedRun, InvoicesLeftOutAsIssuedBeforeAreNeitherCountedNorLeft) {
    // The sender's journal says "1" and "5" were issued before; the user keeps them out.
    class EarlierSender : public ListFailsSender {
    public:
        std::unordered_map<std::string, facturador::Previous>
        earlier(const std::vector<std::string>& prints) override {
            std::unordered_map<std::string, facturador::Previous> out;
            // `prints` follows the order of the sheet, so indexes 0 and 4 belong to IDs "1" and
            // "5".
            out[prints[0]].held[1] = true;
            out[prints[4]].held[1] = true;
            return out;
        }
        // Undoes the throwing override of the base class, so that the failure of "2" does not end
        // this run with an error.
        void write_error_list(const facturador::FailureList&) override {}
    } sender;
    facturador::RunControl watch = control();
    watch.on_invoice_finished = [this](const auto& p) {
        log_.push_back(describe("end", p));
        // Positions are counted among the eight invoices that remain: 2, 3 and 4 are positions 1
        // to 3, so the stop comes after ID "4".
        stop_ = p.position == 3;
    };
    facturador::RunOutcome outcome = facturador::run_invoices(
        "facturas.csv", {"m", "k", "c", "T", "S", false}, sender,
        [](const facturador::EarlierEmissions&) { return facturador::EarlierChoice::Skip; }, watch);
    // The skipped invoices are kept apart from the rest: 2 skipped + 2 issued + 1 failed + 5 left
    // = 10.
    EXPECT_TRUE(outcome.stopped);
    EXPECT_EQ(outcome.skipped, 2u); // "5" too, though the stop came before it
    EXPECT_EQ(outcome.issued, 2u);  // "3" and "4"
    EXPECT_EQ(outcome.failed, 1u);  // "2"
    EXPECT_EQ(outcome.left, 5u);    // "6" to "10"
    EXPECT_EQ(log_.back(), "end 3/8 id=4 cuit=20111111114 2+1");
}

// A journal shared with other runs: invoice "2"'s series (CUIT 20111111112, point of sale 3,
// type 1) is held elsewhere, first by one machine and then by another; `script` says what its
// hold_series does.
class WaitingSender : public ListFailsSender {
public:
    enum class Script { WaitThenHold, WaitUntilStopped, WaitThenFail };
    explicit WaitingSender(Script script) : script_(script) {}

    // Contract used here: `wait` is called with the current holder for as long as the series is
    // taken and returns false once the run wants to give up. A null result then means that the
    // series was not obtained.
    std::unique_ptr<facturador::SeriesHold>
    hold_series(const facturador::Series& series, const facturador::SeriesWait& wait) override {
        // Other series are granted at once, so only invoice "2" ever waits.
        if (series.cuit != "20111111112") {
            return std::make_unique<facturador::SeriesHold>();
        }
        switch (script_) {
        case Script::WaitThenHold:
            // Three calls name one holder and two name another, so a run that reported every call
            // would show five messages instead of two.
            for (const char* holder :
                 {"PC-ANA, /home/ana/Quenfa", "PC-ANA, /home/ana/Quenfa",
                  "PC-ANA, /home/ana/Quenfa", "PC-LUIS, /srv/facturas", "PC-LUIS, /srv/facturas"}) {
                ++waits;
                if (!wait(holder)) {
                    return nullptr;
                }
            }
            return std::make_unique<facturador::SeriesHold>();
        case Script::WaitUntilStopped:
            // Ends only when `wait` returns false, so a run that ignored the stop here would hang
            // the test.
            while (wait("PC-ANA, /home/ana/Quenfa")) {
                ++waits;
            }
            return nullptr;
        case Script::WaitThenFail:
            // The answer of `wait` is dropped on purpose: the failure must come out even when a
            // stop has been asked during the wait.
            ++waits;
            (void)wait("PC-ANA, /home/ana/Quenfa");
            throw common::Error("Se perdió la conexión con el registro de emisiones.");
        }
        // Not reached by any Script value, as each case returns or throws; it gives the function a
        // result on its last path.
        return nullptr;
    }
    void write_error_list(const facturador::FailureList&) override {}

    int waits = 0;

private:
    Script script_;
};

// The series is written as CUIT/point of sale/type, hence 20111111112/3/1.
const std::string kWaitAna = "Esperando: otra emisión (PC-ANA, /home/ana/Quenfa) está enviando "
                             "la serie 20111111112/3/1";
const std::string kWaitLuis = "Esperando: otra emisión (PC-LUIS, /srv/facturas) está enviando "
                              "la serie 20111111112/3/1";

TEST_F(StoppedRun, AWaitForASeriesHeldElsewhereIsShownOncePerHolderAndClearedWhenItEnds) {
    WaitingSender sender(WaitingSender::Script::WaitThenHold);
    facturador::RunControl watch = control();
    watch.on_waiting = [this](const std::string& text) { log_.push_back("waiting " + text); };
    const facturador::RunOutcome outcome = facturador::run_invoices(
        "facturas.csv", {"m", "k", "c", "T", "S", false}, sender, {}, watch);
    // All five calls were made, which shows that the shorter log below comes from the run merging
    // repeats.
    EXPECT_EQ(sender.waits, 5);
    EXPECT_FALSE(outcome.stopped);
    // The slice below reads entries 2 to 6, so the log has to be long enough before iterators are
    // advanced into it.
    ASSERT_GE(log_.size(), 8u);
    // Between the start of invoice 2 and its end: who holds the series, each holder once, then
    // the wait is over.
    EXPECT_EQ(std::vector<std::string>(log_.begin() + 2, log_.begin() + 7),
              (std::vector<std::string>{"start 2/10 id=2 cuit=20111111112 1+0",
                                        "waiting " + kWaitAna, "waiting " + kWaitLuis, "waiting ",
                                        "end 2/10 id=2 cuit=20111111112 1+1"}));
    // Counted over the whole log: two holders and one clearing, so invoices that never waited
    // produce no message at all.
    EXPECT_EQ(std::count_if(log_.begin(), log_.end(),
                            [](const std::string& line) { return line.rfind("waiting", 0) == 0; }),
              3);
}

TEST_F(StoppedRun, AStopAskedWhileWaitingForASeriesEndsTheWaitAndTheRun) {
    for (const auto script :
         {WaitingSender::Script::WaitUntilStopped, WaitingSender::Script::WaitThenFail}) {
        SCOPED_TRACE(static_cast<int>(script));
        // Both scripts run in the same fixture, so the log and the stop flag of the first must not
        // reach the second.
        log_.clear();
        stop_ = false;
        WaitingSender sender(script);
        facturador::RunControl watch = control();
        std::vector<std::string> shown;
        watch.on_waiting = [&](const std::string& text) {
            shown.push_back(text);
            // "Detener" pressed while the run waits.
            stop_ = !text.empty();
        };
        try {
            const facturador::RunOutcome outcome = facturador::run_invoices(
                "facturas.csv", {"m", "k", "c", "T", "S", false}, sender, {}, watch);
            // A normal return is right only for the script that gives up the wait; for the other
            // one the error has to win over the pending stop.
            EXPECT_EQ(script, WaitingSender::Script::WaitUntilStopped);
            EXPECT_TRUE(outcome.stopped);
            EXPECT_EQ(outcome.issued, 1u);
            // Invoice "2" was announced but never sent, so it counts as left and not as failed: 1
            // issued + 9 left.
            EXPECT_EQ(outcome.left, 9u);
        } catch (const common::Error& e) {
            EXPECT_EQ(script, WaitingSender::Script::WaitThenFail);
            // The sender's message comes through unchanged, without the counts that are added when
            // error.txt cannot be written.
            EXPECT_EQ(std::string(e.what()), "Se perdió la conexión con el registro de emisiones.");
        }
        // The message is cleared in both outcomes, including the one where the wait ends by an
        // exception.
        EXPECT_EQ(shown, (std::vector<std::string>{kWaitAna, ""}));
        // Only invoice "1" was sent; without its series, "2" must not go out.
        EXPECT_EQ(sender.sent, 1u);
    }
}

} // namespace

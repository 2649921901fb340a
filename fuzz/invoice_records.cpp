// Invoice records from the pipe CSV, and the request document of each record; the sheet
// check's streamed reading against the reading that keeps the whole table.
#include "common/error.h"
#include "common/json.h"
#include "facturador/invoice_record.h"
#include "facturador/request_document.h"
#include "fuzz/fuzz_entry.h"

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace {

// What a reading tells its observer, as text, and the invoices a streamed one hands over.
class Log : public facturador::CompleteInvoiceObserver {
public:
    // Faults and kept rows go into one list, so comparing two logs also compares the order in
    // which they were reported.
    std::vector<std::string> events;
    // Each entry is the invoice's position in the table and a summary of it, in the order of
    // completion, which need not be the table's.
    std::vector<std::pair<std::size_t, std::string>> completed;

    void fault(const facturador::ReadFault& f) override {
        events.push_back("fault " + std::to_string(static_cast<int>(f.kind)) + " " +
                         std::to_string(f.line) + " " + std::to_string(f.record) + " " +
                         std::string(f.column) + "|" + f.cell);
    }
    void kept_row(const facturador::KeptRow& k) override {
        events.push_back("kept " + std::to_string(k.record) + " " + std::string(k.id) + "|" +
                         std::to_string(k.invoice) + (k.first_of_invoice ? "f" : "") +
                         (k.faulty ? "x" : ""));
    }
    void invoice_complete(std::size_t invoice, const std::string& id,
                          facturador::InvoiceRecord&& record) override {
        // The summary must be spelled exactly as the string the entry builds from the table: id,
        // item count and total, such as "7|2|121.000000". std::to_string keeps six decimals, so a
        // smaller difference in the total does not show.
        completed.emplace_back(invoice, id + "|" + std::to_string(record.items.size()) + "|" +
                                            std::to_string(record.total_importe.as_double()));
    }
};

} // namespace

QUENFA_FUZZ_ENTRY(invoice_records) {
    const std::string_view text = fuzz_support::as_text(data, size);
    {
        // Neither reading stands in a try block: a faulty sheet has to come out as fault events,
        // and an exception from either one would end the process.
        Log whole;
        facturador::InvoiceTable table = facturador::read_invoice_records_observed(text, whole);
        Log streamed;
        const std::size_t invoices = facturador::read_invoice_records_streamed(text, streamed);
        FUZZ_CHECK(streamed.events == whole.events);
        FUZZ_CHECK(invoices == table.size());
        FUZZ_CHECK(streamed.completed.size() == table.size());
        // Summaries are put back by position before they are compared. An empty string marks a
        // free slot, which works because a summary holds at least its two "|". A position given
        // twice is therefore caught, and with the counts already equal no slot can stay empty.
        std::vector<std::string> by_position(table.size());
        for (auto& [position, what] : streamed.completed) {
            FUZZ_CHECK(position < by_position.size() && by_position[position].empty());
            by_position[position] = std::move(what);
        }
        std::size_t position = 0;
        // A position is the invoice's index in the table's own iteration order.
        for (const auto& [id, record] : table) {
            FUZZ_CHECK(by_position[position++] ==
                       id + "|" + std::to_string(record.items.size()) + "|" +
                           std::to_string(record.total_importe.as_double()));
        }
    }
    facturador::InvoiceTable table;
    try {
        table = facturador::read_invoice_records_from_text(text);
    } catch (const common::Error&) {
        return 0;
    }
    for (auto& [id, record] : table) {
        // The try is inside the loop, so a record whose document cannot be built does not keep the
        // later ones from being checked.
        try {
            common::json::Value document =
                facturador::build_request_document(record, "token", "sign", false);
            std::string body = common::json::write_compact(document);
            FUZZ_CHECK(common::json::parse(body) == document);
        } catch (const common::Error&) {
        }
    }
    return 0;
}

// One invoice ready to be sent, whatever made it (a sheet's row, or a document built in
// memory): what the run's guard, its claim, its files and its journal entry are made from.

#pragma once

#include "common/json.h"
#include "facturador/invoice_record.h"
#include "facturador/journal/journal.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace facturador {

// Which of the identical invoices of a print one invoice is, for its claim in the journal:
// invoice k of a print in sheet order claims occurrence k; an invoice the user chose to send
// again ("Emitir todas") claims a fresh one (occurrence 0), above the `in_sheet` invoices of
// its print in this sheet.
struct ClaimTicket {
    std::string print;
    std::int64_t occurrence = 0;
    std::int64_t in_sheet = 0;
};

// One invoice from its preparation to its sending: its document is built and printed once,
// before anything is sent.
struct PreparedInvoice {
    std::size_t row = 0; // place among the run's invoices, in first-seen ID order
    std::string id;
    InvoiceRecord record; // the result file's name and the series come from it
    std::optional<common::json::Value> document; // absent when it could not be built
    std::string build_failure;                   // then why, naming the ID
    ClaimTicket ticket;
    Series series;
    bool skip = false; // left out at the guard's question
};

} // namespace facturador

// The console's progress of an invoice run while it waits for a series another run holds: on a
// terminal the line says so in place; without one, each wait is a line of its own.
#include "cli/progress_line.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

const std::string kWait = "Esperando: otra emisión (PC-ANA, /home/ana/Quenfa) está enviando la "
                          "serie 20111111112/3/1";

facturador::InvoiceProgress second_of_ten() {
    facturador::InvoiceProgress p;
    p.position = 2;
    p.total = 10;
    p.id = "2";
    p.cuit_representado = "20111111112";
    return p;
}

TEST(ConsoleWaiting, OnATerminalTheWaitTakesThePlaceOfTheInvoiceUntilItEnds) {
    std::ostringstream out;
    cli::ProgressLine line(out, true, 200);
    cli::ConsoleRunMonitor monitor(line);
    monitor.invoice_starting(second_of_ten());
    monitor.invoices_waiting(kWait);
    monitor.invoices_waiting("");
    EXPECT_EQ(out.str(), "\r[0/10] ID 2 · CUIT 20111111112 · calculando\x1b[K"
                         "\r[0/10] " +
                             kWait +
                             " · calculando\x1b[K"
                             "\r[0/10] ID 2 · CUIT 20111111112 · calculando\x1b[K");
}

TEST(ConsoleWaiting, WithoutATerminalEachWaitIsALineAndNothingElseIsWritten) {
    std::ostringstream out;
    cli::ProgressLine line(out, false);
    cli::ConsoleRunMonitor monitor(line);
    const std::string other = "Esperando: otra emisión (PC-LUIS, /srv/facturas) está enviando "
                              "la serie 20111111112/3/1";
    monitor.invoice_starting(second_of_ten());
    monitor.invoices_waiting(kWait);
    monitor.invoices_waiting(other);
    monitor.invoices_waiting("");
    monitor.invoice_finished(second_of_ten());
    EXPECT_EQ(out.str(), kWait + "\n" + other + "\n");
}

} // namespace

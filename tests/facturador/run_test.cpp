/*
 * Drives a whole invoice run over a sheet on disk, with a scripted sender in place of the service
 * client. Each test writes facturas.csv, passes it to procesar_csv_facturas and then reads what
 * the sender recorded: the order of sends, the documents and the failure lists. The run returns
 * true when some invoice ended without a CAE and false when none did; an exception ends it early.
 * The tests pin which IDs reach the failure list in each ending, and what the error says when that
 * list cannot be written.
 */
#include "common/error.h"
#include "facturador/run.h"
#include "tests/support/invoice_sheet.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

namespace json = common::json;
using invoice_sheet::pipe_csv;
using invoice_sheet::row;

namespace {

// Stands in for the invoicing service client: answers from a script by ID and records calls.
class ScriptedSender : public facturador::InvoiceSender {
public:
    // IDs that get no CAE, and the ID at which sending throws (with `stop_fate` when set).
    std::vector<std::string> without_cae;
    std::string throw_at;
    // Unset, the throw at `throw_at` is a plain common::Error, like a lost connection; set, it is
    // an InvoiceStop that carries this fate for the stopped invoice.
    std::optional<facturador::InvoiceStop::Fate> stop_fate;
    bool list_fails = false;

    // `sent`, `documents` and `args` grow together, so one index refers to the same invoice in the
    // three of them.
    std::vector<std::string> sent;
    std::vector<std::string> documents; // compact text of each document sent
    std::vector<std::string> args;
    std::vector<facturador::FailureList> error_lists;

    facturador::SendResult send_invoice(const facturador::PreparedInvoice& invoice,
                                        const facturador::Credentials& credentials) override {
        const std::string& id = invoice.id;
        const facturador::InvoiceRecord& record = invoice.record;
        // The document is optional, so an invoice whose document could not be built must never get
        // this far.
        const json::Value& document = *invoice.document;
        // The throw comes before anything is recorded, so the ID that stops the run is absent from
        // `sent`.
        if (id == throw_at) {
            if (stop_fate) {
                throw facturador::InvoiceStop(*stop_fate, id, "Parada en la factura " + id + ".");
            }
            throw common::Error("Error de conexión con el servicio de facturación.");
        }
        sent.push_back(id);
        documents.push_back(json::write_compact(document));
        // The first three values come from the credentials and the last from the invoice's own
        // record, which lets a test see that the two CUITs are not swapped.
        args.push_back(credentials.mail + "," + credentials.api_key + "," +
                       credentials.cuit_representante + "," + record.CUIT_Representado);
        return std::find(without_cae.begin(), without_cae.end(), id) == without_cae.end()
                   ? facturador::SendResult::Issued
                   : facturador::SendResult::Failed;
    }

    void write_error_list(const facturador::FailureList& list) override {
        // Throws before storing, so a list that failed to be written does not show up in
        // `error_lists`.
        if (list_fails) {
            throw common::Error("No se pudo escribir el archivo error.txt: no queda espacio en "
                                "el disco");
        }
        error_lists.push_back(list);
    }
};

using Ids = std::vector<std::string>;

class InvoiceRun : public test_support::InTempDir {
protected:
    // The closing `true` is the testing flag; together with the token it has to come out in the
    // Auth part of each document.
    bool run(ScriptedSender& sender) {
        return facturador::procesar_csv_facturas(
            "facturas.csv", {"yo@mail.com", "KEY", "20999999990", "TOKEN", "SIGN", true}, sender);
    }

    // Writes one row per ID, so a repeated ID gives one invoice with several items. The CUIT is
    // derived from the ID to tell invoices apart in `args`.
    void write_sheet(const std::vector<std::string>& ids) {
        std::vector<invoice_sheet::Row> rows;
        for (const std::string& id : ids) {
            rows.push_back(row({{"ID", id}, {"CUIT Representado", "CUIT-" + id}}));
        }
        test_support::write_text("facturas.csv", pipe_csv(rows));
    }
};

} // namespace

// Rows 3, 1, 3, 2 make three invoices, and "3" keeps the place of its first row. The failed ones
// are listed in the order they were sent.
TEST_F(InvoiceRun, SendsInFirstSeenOrderAndListsFailures) {
    write_sheet({"3", "1", "3", "2"});
    ScriptedSender sender;
    sender.without_cae = {"1", "2"};
    EXPECT_TRUE(run(sender));
    EXPECT_EQ(sender.sent, (std::vector<std::string>{"3", "1", "2"}));
    EXPECT_EQ(sender.args[0], "yo@mail.com,KEY,20999999990,CUIT-3");
    // An ASSERT, because the lines below index the list and must not run when it is missing.
    ASSERT_EQ(sender.error_lists.size(), 1u);
    EXPECT_EQ(sender.error_lists[0].failed, (Ids{"1", "2"}));
    EXPECT_TRUE(sender.error_lists[0].unknown.empty());
    // The document of "3" holds both of its rows plus one VAT adjustment for their rate.
    json::Value first = json::parse(sender.documents[0]);
    EXPECT_EQ(first.find("FeCAEReq")->find("FeDetReq")->find("Items")->as_array().size(), 3u);
    EXPECT_EQ(first.find("Auth")->find("Token")->as_string(), "TOKEN");
    EXPECT_TRUE(first.find("Auth")->find("testing")->as_bool());
}

// With no failure the run must not call write_error_list at all, not even with an empty list.
TEST_F(InvoiceRun, AllIssuedWritesNothing) {
    write_sheet({"1", "2"});
    ScriptedSender sender;
    EXPECT_FALSE(run(sender));
    EXPECT_EQ(sender.sent.size(), 2u);
    EXPECT_TRUE(sender.error_lists.empty());
}

TEST_F(InvoiceRun, NothingKeptSendsNothing) {
    test_support::write_text("facturas.csv", pipe_csv({row({{"Facturar", "no"}})}));
    ScriptedSender sender;
    EXPECT_FALSE(run(sender));
    EXPECT_TRUE(sender.sent.empty());
    EXPECT_TRUE(sender.error_lists.empty());
}

// The first row is good, yet it is not sent: the sheet is read to its end before the first send,
// so a bad number further down stops the run with nothing issued.
TEST_F(InvoiceRun, ReadingFailureSendsNothing) {
    test_support::write_text("facturas.csv",
                             pipe_csv({row({{"ID", "1"}}), row({{"ID", "2"}, {"Neto", "x"}})}));
    ScriptedSender sender;
    EXPECT_THROW(run(sender), common::Error);
    EXPECT_TRUE(sender.sent.empty());
    EXPECT_TRUE(sender.error_lists.empty());
}

// "1" fails, "2" is issued and "3" throws, so "4" is never tried. The list with "1" is still
// written, and the original error comes out with its message unchanged.
TEST_F(InvoiceRun, StopStillListsEarlierFailures) {
    write_sheet({"1", "2", "3", "4"});
    ScriptedSender sender;
    sender.without_cae = {"1"};
    sender.throw_at = "3";
    try {
        run(sender);
        // Reached only if the run returns normally, which would otherwise let the test pass
        // without checking the message.
        FAIL() << "no error";
    } catch (const common::Error& e) {
        EXPECT_EQ(std::string(e.what()), "Error de conexión con el servicio de facturación.");
    }
    EXPECT_EQ(sender.sent, (std::vector<std::string>{"1", "2"}));
    ASSERT_EQ(sender.error_lists.size(), 1u);
    EXPECT_EQ(sender.error_lists[0].failed, Ids{"1"});
}

TEST_F(InvoiceRun, StopWithoutEarlierFailuresWritesNoList) {
    write_sheet({"1", "2"});
    ScriptedSender sender;
    sender.throw_at = "2";
    EXPECT_THROW(run(sender), common::Error);
    EXPECT_TRUE(sender.error_lists.empty());
}

// Unlike a bad number, a rate outside the table stops the run only at its own invoice: "1" has
// already been sent by then and must be listed, while "3" is not sent.
TEST_F(InvoiceRun, UnknownRateStopsAtThatInvoice) {
    test_support::write_text(
        "facturas.csv", pipe_csv({row({{"ID", "1"}}), row({{"ID", "2"}, {"Alicuota IVA", "e"}}),
                                  row({{"ID", "3"}})}));
    ScriptedSender sender;
    sender.without_cae = {"1"};
    try {
        run(sender);
        FAIL() << "no error";
    } catch (const common::Error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "La alícuota de IVA \"e\" no figura en la tabla de alícuotas. (factura con ID "
                  "\"2\")");
    }
    EXPECT_EQ(sender.sent, std::vector<std::string>{"1"});
    ASSERT_EQ(sender.error_lists.size(), 1u);
    EXPECT_EQ(sender.error_lists[0].failed, Ids{"1"});
}

// With "1" failed earlier and the stop at "3", the fate decides where "3" goes: Unknown puts it in
// `unknown`, Rejected adds it to `failed`, and Issued or NotSent leaves it out of both.
TEST_F(InvoiceRun, TheStoppedInvoiceIsListedByItsFate) {
    using Fate = facturador::InvoiceStop::Fate;
    struct Case {
        Fate fate;
        Ids failed;
        Ids unknown;
    };
    const Case cases[] = {
        {Fate::Unknown, {"1"}, {"3"}},
        {Fate::Rejected, {"1", "3"}, {}},
        {Fate::Issued, {"1"}, {}},
        {Fate::NotSent, {"1"}, {}},
    };
    write_sheet({"1", "2", "3", "4"});
    for (const Case& c : cases) {
        ScriptedSender sender;
        sender.without_cae = {"1"};
        sender.throw_at = "3";
        sender.stop_fate = c.fate;
        EXPECT_THROW(run(sender), facturador::InvoiceStop);
        ASSERT_EQ(sender.error_lists.size(), 1u);
        EXPECT_EQ(sender.error_lists[0].failed, c.failed);
        EXPECT_EQ(sender.error_lists[0].unknown, c.unknown);
    }
}

// An invoice that may have been issued has to be reported, so here the list is written although
// `failed` is empty.
TEST_F(InvoiceRun, AnUnknownOutcomeIsListedEvenWithoutEarlierFailures) {
    write_sheet({"1", "2"});
    ScriptedSender sender;
    sender.throw_at = "1";
    sender.stop_fate = facturador::InvoiceStop::Fate::Unknown;
    EXPECT_THROW(run(sender), facturador::InvoiceStop);
    ASSERT_EQ(sender.error_lists.size(), 1u);
    EXPECT_TRUE(sender.error_lists[0].failed.empty());
    EXPECT_EQ(sender.error_lists[0].unknown, Ids{"1"});
}

// When the list cannot be written, the error text is the last place where the user can find the
// IDs, so it has to carry them.
TEST_F(InvoiceRun, AListThatCannotBeWrittenPutsItsIdsInTheMessage) {
    write_sheet({"1", "2", "3"});
    {
        // No invoice stops this run. The failed write alone turns what would be a return of true
        // into an error.
        ScriptedSender sender;
        sender.without_cae = {"1", "3"};
        sender.list_fails = true;
        try {
            run(sender);
            FAIL() << "no error";
        } catch (const common::Error& e) {
            EXPECT_EQ(std::string(e.what()),
                      "Error al generar algunas facturas. No se pudo escribir error.txt (No se "
                      "pudo escribir el archivo error.txt: no queda espacio en el disco). "
                      "Facturas sin CAE: 1, 3.");
        }
    }
    {
        // Here two errors meet: the stop stays an InvoiceStop and its text comes first, followed
        // by the write failure and the IDs, with failed and unknown ones kept apart.
        ScriptedSender sender;
        sender.without_cae = {"1"};
        sender.throw_at = "2";
        sender.stop_fate = facturador::InvoiceStop::Fate::Unknown;
        sender.list_fails = true;
        try {
            run(sender);
            FAIL() << "no error";
        } catch (const facturador::InvoiceStop& e) {
            EXPECT_EQ(std::string(e.what()),
                      "Parada en la factura 2. No se pudo escribir error.txt (No se pudo "
                      "escribir el archivo error.txt: no queda espacio en el disco). Facturas "
                      "sin CAE: 1. Facturas con resultado desconocido (verificar antes de "
                      "reenviar): 2.");
        }
    }
}

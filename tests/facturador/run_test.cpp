#include "facturador/run.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "common/error.h"
#include "tests/support/invoice_sheet.h"
#include "tests/support/temp_dir.h"

namespace json = common::json;
using invoice_sheet::pipe_csv;
using invoice_sheet::row;

namespace {

// Stands in for the invoicing service client: answers from a script by ID and records calls.
class ScriptedSender : public facturador::InvoiceSender {
public:
    // IDs that get no CAE, and the ID at which sending throws.
    std::vector<std::string> without_cae;
    std::string throw_at;

    std::vector<std::string> sent;
    std::vector<std::string> documents; // compact text of each document sent
    std::vector<std::string> args;
    std::vector<std::vector<std::string>> error_lists;

    bool send_invoice(const facturador::InvoiceRecord& record, const std::string& id,
                      const json::Value& document, const std::string& mail,
                      const std::string& api_key, const std::string& cuit_representante) override {
        if (id == throw_at) {
            throw common::Error("Error de conexión con el servicio de facturación.");
        }
        sent.push_back(id);
        documents.push_back(json::write_compact(document));
        args.push_back(mail + "," + api_key + "," + cuit_representante + "," +
                       record.CUIT_Representado);
        return std::find(without_cae.begin(), without_cae.end(), id) == without_cae.end();
    }

    void write_error_list(const std::vector<std::string>& ids) override {
        error_lists.push_back(ids);
    }
};

class InvoiceRun : public test_support::InTempDir {
protected:
    bool run(ScriptedSender& sender) {
        return facturador::procesar_csv_facturas("facturas.csv", "yo@mail.com", "KEY", "TOKEN",
                                                 "SIGN", "20999999990", true, sender);
    }

    void write_sheet(const std::vector<std::string>& ids) {
        std::vector<invoice_sheet::Row> rows;
        for (const std::string& id : ids) {
            rows.push_back(row({{"ID", id}, {"CUIT Representado", "CUIT-" + id}}));
        }
        test_support::write_text("facturas.csv", pipe_csv(rows));
    }
};

} // namespace

TEST_F(InvoiceRun, SendsInFirstSeenOrderAndListsFailures) {
    write_sheet({"3", "1", "3", "2"});
    ScriptedSender sender;
    sender.without_cae = {"1", "2"};
    EXPECT_TRUE(run(sender));
    EXPECT_EQ(sender.sent, (std::vector<std::string>{"3", "1", "2"}));
    EXPECT_EQ(sender.args[0], "yo@mail.com,KEY,20999999990,CUIT-3");
    ASSERT_EQ(sender.error_lists.size(), 1u);
    EXPECT_EQ(sender.error_lists[0], (std::vector<std::string>{"1", "2"}));
    // The document of "3" holds both of its rows plus one VAT adjustment for their rate.
    json::Value first = json::parse(sender.documents[0]);
    EXPECT_EQ(first.find("FeCAEReq")->find("FeDetReq")->find("Items")->as_array().size(), 3u);
    EXPECT_EQ(first.find("Auth")->find("Token")->as_string(), "TOKEN");
    EXPECT_TRUE(first.find("Auth")->find("testing")->as_bool());
}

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

TEST_F(InvoiceRun, ReadingFailureSendsNothing) {
    test_support::write_text("facturas.csv",
                             pipe_csv({row({{"ID", "1"}}), row({{"ID", "2"}, {"Neto", "x"}})}));
    ScriptedSender sender;
    EXPECT_THROW(run(sender), common::Error);
    EXPECT_TRUE(sender.sent.empty());
    EXPECT_TRUE(sender.error_lists.empty());
}

TEST_F(InvoiceRun, StopStillListsEarlierFailures) {
    write_sheet({"1", "2", "3", "4"});
    ScriptedSender sender;
    sender.without_cae = {"1"};
    sender.throw_at = "3";
    try {
        run(sender);
        FAIL() << "no error";
    } catch (const common::Error& e) {
        EXPECT_EQ(std::string(e.what()), "Error de conexión con el servicio de facturación.");
    }
    EXPECT_EQ(sender.sent, (std::vector<std::string>{"1", "2"}));
    ASSERT_EQ(sender.error_lists.size(), 1u);
    EXPECT_EQ(sender.error_lists[0], std::vector<std::string>{"1"});
}

TEST_F(InvoiceRun, StopWithoutEarlierFailuresWritesNoList) {
    write_sheet({"1", "2"});
    ScriptedSender sender;
    sender.throw_at = "2";
    EXPECT_THROW(run(sender), common::Error);
    EXPECT_TRUE(sender.error_lists.empty());
}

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
    EXPECT_EQ(sender.error_lists[0], std::vector<std::string>{"1"});
}

// Tests of the request document built from a record.

#include "common/error.h"
#include "facturador/request_document.h"
#include "tests/support/invoice_sheet.h"

#include <gtest/gtest.h>

#include <string>

namespace json = common::json;
using facturador::InvoiceRecord;
using invoice_sheet::pipe_csv;
using invoice_sheet::row;

namespace {

// The record of ID "1" read from `rows`.
InvoiceRecord record_of(const std::vector<invoice_sheet::Row>& rows) {
    // Rows that share an ID are read as one record, so a test passes one row per item and gets a
    // single record with several items.
    facturador::InvoiceTable table = facturador::read_invoice_records_from_text(pipe_csv(rows));
    // `rows` must hold ID "1", because the lookup is dereferenced unchecked. The record is
    // returned by value, so it does not depend on the local table.
    return *table.find("1");
}

// Shortcut for tests that look only at the document: fixed credentials, testing flag on. Tests
// that need the record afterwards, or other credentials, call build_request_document themselves.
json::Value document_of(const std::vector<invoice_sheet::Row>& rows) {
    InvoiceRecord record = record_of(rows);
    return facturador::build_request_document(record, "TOKEN", "SIGN", true);
}

// The reference points into `document`, which must outlive it. Both keys must be present, since
// neither lookup is checked.
const json::Value& detail(const json::Value& document) {
    return *document.find("FeCAEReq")->find("FeDetReq");
}

// Compact text of one FeDetReq member ("<absent>" when it is not there).
std::string member(const json::Value& document, const char* name) {
    // Comparing text rather than numbers keeps apart what a numeric comparison would merge: "0"
    // from "0.0", null from a missing key, and "3" in quotes from 3.
    const json::Value* v = detail(document).find(name);
    return v ? json::write_compact(*v) : "<absent>";
}

std::vector<std::string> detail_keys(const json::Value& document) {
    // Keys are collected in the order in which the object yields them, which lets a test check
    // where a member sits and not just that it exists.
    std::vector<std::string> keys;
    for (const auto& [key, value] : detail(document).as_object()) {
        keys.push_back(key);
    }
    return keys;
}

// Amounts are written as in the sheet, with a decimal comma ("12,50"). Columns not named here keep
// the defaults of row().
invoice_sheet::Row item(const char* code, const char* net, const char* vat) {
    return row({{"Alicuota IVA", code}, {"Neto", net}, {"IVA", vat}});
}

} // namespace

TEST(BuildRequestDocument, SingleItemWithRoundingTieExactBytes) {
    InvoiceRecord record = record_of({row({})});
    json::Value document = facturador::build_request_document(record, "TOKEN", "SIGN", true);
    const std::string expected = R"({
    "Auth": {
        "Token": "TOKEN",
        "Sign": "SIGN",
        "Cuit": "20111111112",
        "Denominacion_Representado": "Empresa Ñandú SA",
        "Condicion_IVA": "Responsable Inscripto",
        "testing": true
    },
    "FeCAEReq": {
        "FeCabReq": {
            "CantReg": 1,
            "PtoVta": "3",
            "CbteTipo": "1"
        },
        "FeDetReq": {
            "Concepto": "1",
            "DocTipo": "80",
            "DocNro": "30712345678",
            "Denominacion_receptor": "Cliente SRL",
            "Condicion_venta": "Contado",
            "Domicilio_emisor": "Calle 1",
            "Domicilio_receptor": "Calle 2",
            "CbteFch": "20240305",
            "Items": [
                {
                    "Descripcion": "Producto",
                    "Cantidad": 1.0,
                    "PrecioUnitario": 12.5,
                    "Bonificacion": 0.0,
                    "AlicuotaIVA": 21.0,
                    "IVA": 2.63,
                    "Importe": 12.5
                },
                {
                    "Descripcion": "ajuste de IVA al 21.0%",
                    "Cantidad": 1,
                    "PrecioUnitario": 0.0,
                    "Bonificacion": 0.0,
                    "AlicuotaIVA": 21.0,
                    "IVA": -0.01,
                    "Importe": 0.0
                }
            ],
            "ImpTotal": 15.12,
            "ImpTotConc": 0,
            "ImpNeto": 12.5,
            "ImpOpEx": 0,
            "ImpTrib": 0,
            "ImpIVA": 2.62,
            "FchServDesde": null,
            "FchServHasta": null,
            "FchVtoPago": null,
            "MonId": "PES",
            "MonCotiz": 1,
            "CondicionIVAReceptorId": "1",
            "Tributos": [],
            "Iva": [
                {
                    "Id": "5",
                    "BaseImp": 12.5,
                    "Importe": 2.62
                }
            ]
        }
    }
})";
    // The indented form keeps "Ñandú" as plain UTF-8, unlike the compact form checked further
    // down.
    EXPECT_EQ(json::write_indented(document), expected);

    // The adjustment is the document's only: the record stays as read, so building it again
    // gives the same document.
    ASSERT_EQ(record.items.size(), 1u);
    // 2.63 is the figure read from the sheet; 2.62 here would mean that the correction had leaked
    // into the record.
    EXPECT_EQ(record.total_IVA.as_double(), 2.63);
    EXPECT_EQ(facturador::build_request_document(record, "TOKEN", "SIGN", true), document);

    const std::string compact = json::write_compact(document);
    const std::string auth =
        "{\"Auth\": {\"Token\": \"TOKEN\", \"Sign\": \"SIGN\", \"Cuit\": \"20111111112\", "
        "\"Denominacion_Representado\": \"Empresa \\u00d1and\\u00fa SA\", "
        "\"Condicion_IVA\": \"Responsable Inscripto\", \"testing\": true}, ";
    EXPECT_EQ(compact.substr(0, auth.size()), auth);
    // Parsing the compact text must give back an equal document, so the escapes and the tighter
    // layout lose nothing.
    EXPECT_EQ(json::parse(compact), document);
}

// Each kind of amount lands in its own total: 100 taxed, 50 exempt, 3 of tribute and 21 of VAT,
// and 100 + 50 + 3 + 21 = 174.
TEST(BuildRequestDocument, ExemptItemAndTribute) {
    json::Value doc = document_of({
        row({{"Neto", "100"},
             {"IVA", "21"},
             {"Tributos ID", "99"},
             {"Tributos Descripcion", "Percepción"},
             {"Tributos Base", "100"},
             {"Tributos Alicuota", "3"},
             {"Tributos Importe", "3"}}),
        item("E", "50", "0"),
    });
    EXPECT_EQ(member(doc, "ImpNeto"), "100.0");
    EXPECT_EQ(member(doc, "ImpOpEx"), "50.0");
    EXPECT_EQ(member(doc, "ImpTrib"), "3.0");
    EXPECT_EQ(member(doc, "ImpIVA"), "21.0");
    EXPECT_EQ(member(doc, "ImpTotal"), "174.0");
    // A total with no item behind it is the integer 0, while computed ones are written with a
    // decimal part, as in "50.0".
    EXPECT_EQ(member(doc, "ImpTotConc"), "0");
    // Two rows and two items: 21 is exactly 21 % of 100, and the exempt row gets no adjustment.
    EXPECT_EQ(detail(doc).find("Items")->as_array().size(), 2u);
    EXPECT_EQ(member(doc, "Tributos"), "[{\"Id\": \"99\", \"Desc\": \"Percepci\\u00f3n\", "
                                       "\"BaseImp\": 100.0, \"Alic\": 3.0, \"Importe\": 3.0}]");
    // The exempt row adds no entry to this list, although its amount is in ImpOpEx and in the
    // total.
    EXPECT_EQ(member(doc, "Iva"), "[{\"Id\": \"5\", \"BaseImp\": 100.0, \"Importe\": 21.0}]");
    // An exempt item carries the word "Exento" where others have a numeric rate. Its Importe is
    // the row's net of 50, although the unit price is still the default 12.5, so the amount is not
    // recomputed from price and quantity.
    EXPECT_EQ(json::write_compact(detail(doc).find("Items")->as_array()[1]),
              "{\"Descripcion\": \"Producto\", \"Cantidad\": 1.0, \"PrecioUnitario\": 12.5, "
              "\"Bonificacion\": 0.0, \"AlicuotaIVA\": \"Exento\", \"IVA\": 0.0, \"Importe\": "
              "50.0}");
}

TEST(BuildRequestDocument, NotTaxedVatInImpIvaButNotInTotal) {
    // The "NG" row has net 10 and VAT 1. ImpIVA counts that VAT (21 + 1 = 22), but the total is
    // 100 + 10 + 21 = 131, not 132, and the Iva list leaves the row out.
    json::Value doc = document_of({item("5", "100", "21"), item("NG", "10", "1")});
    EXPECT_EQ(member(doc, "ImpTotConc"), "10.0");
    EXPECT_EQ(member(doc, "ImpNeto"), "100.0");
    EXPECT_EQ(member(doc, "ImpIVA"), "22.0");
    EXPECT_EQ(member(doc, "ImpTotal"), "131.0");
    EXPECT_EQ(member(doc, "ImpOpEx"), "0");
    EXPECT_EQ(member(doc, "Iva"), "[{\"Id\": \"5\", \"BaseImp\": 100.0, \"Importe\": 21.0}]");
}

TEST(BuildRequestDocument, ZeroRateGetsAdjustment) {
    // Code "3" has a rate of 0 %, so the expected VAT is 0 and the 0.50 in the sheet is cancelled
    // by an item of -0.5. A zero rate is still reconciled and listed in Iva, unlike an exempt row.
    json::Value doc = document_of({item("3", "10", "0,50")});
    const json::Array& items = detail(doc).find("Items")->as_array();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(json::write_compact(items[1]),
              "{\"Descripcion\": \"ajuste de IVA al 0.0%\", \"Cantidad\": 1, \"PrecioUnitario\": "
              "0.0, \"Bonificacion\": 0.0, \"AlicuotaIVA\": 0.0, \"IVA\": -0.5, \"Importe\": "
              "0.0}");
    EXPECT_EQ(member(doc, "ImpIVA"), "0.0");
    EXPECT_EQ(member(doc, "ImpTotal"), "10.0");
    EXPECT_EQ(member(doc, "Iva"), "[{\"Id\": \"3\", \"BaseImp\": 10.0, \"Importe\": 0.0}]");
}

TEST(BuildRequestDocument, RatesReconciledSeparately) {
    // Together the VAT would match (3.67 both ways); rate by rate it is -0.01 and +0.01.
    json::Value doc =
        document_of({item("5", "12,50", "2,63"), item("4", "10", "1,04"), item("6", "100", "27")});
    const json::Array& items = detail(doc).find("Items")->as_array();
    // Three rows plus two adjustments. The 27 % row already matches its rate (27 on 100) and gets
    // none.
    ASSERT_EQ(items.size(), 5u);
    // Adjustments come after all the sheet's items: 12.5 at 21 % gives 2.62 against 2.63, and 10
    // at 10.5 % gives 1.05 against 1.04.
    EXPECT_EQ(items[3].find("Descripcion")->as_string(), "ajuste de IVA al 21.0%");
    EXPECT_EQ(json::write_compact(*items[3].find("IVA")), "-0.01");
    EXPECT_EQ(items[4].find("Descripcion")->as_string(), "ajuste de IVA al 10.5%");
    EXPECT_EQ(json::write_compact(*items[4].find("IVA")), "0.01");
    EXPECT_EQ(json::write_compact(*items[4].find("AlicuotaIVA")), "10.5");
    // 2.62 + 1.05 + 27 = 30.67, and with the net of 122.5 the total is 153.17.
    EXPECT_EQ(member(doc, "ImpIVA"), "30.67");
    EXPECT_EQ(member(doc, "ImpTotal"), "153.17");
    EXPECT_EQ(member(doc, "Iva"), "[{\"Id\": \"5\", \"BaseImp\": 12.5, \"Importe\": 2.62}, "
                                  "{\"Id\": \"4\", \"BaseImp\": 10.0, \"Importe\": 1.05}, "
                                  "{\"Id\": \"6\", \"BaseImp\": 100.0, \"Importe\": 27.0}]");
}

TEST(BuildRequestDocument, TotalAddsRecordTotalsThenVatPerCodeInOrder) {
    // 5.703 + 136.311 + 41.914, then the VAT of code "5" (19.955 + 19.074) and of code "4"
    // (2.088), added left to right in double arithmetic, rounds to 225.04; adding the items'
    // VAT in row order, or the VAT before the amounts, rounds to 225.05. The adjustments
    // (-30.28 at 21 %, +7.85 at 10.5 %) then move the total to 202.61.
    json::Value doc = document_of({item("5", "41,332", "19,955"), item("4", "94,651", "2,088"),
                                   item("5", "0,328", "19,074"), item("E", "41,914", "0"),
                                   item("NG", "5,703", "0")});
    EXPECT_EQ(member(doc, "ImpTotal"), "202.61");
    // This equals the sum of the two Iva entries, 8.75 + 9.94, so the figures sent agree with each
    // other.
    EXPECT_EQ(member(doc, "ImpIVA"), "18.69");
    EXPECT_EQ(member(doc, "ImpNeto"), "136.31");
    // The two rows of code "5" are not adjacent, yet they share one entry: 41.332 + 0.328 = 41.66,
    // and 21 % of that rounds to 8.75.
    EXPECT_EQ(member(doc, "Iva"), "[{\"Id\": \"5\", \"BaseImp\": 41.66, \"Importe\": 8.75}, "
                                  "{\"Id\": \"4\", \"BaseImp\": 94.65, \"Importe\": 9.94}]");
}

// With nothing taxed the Iva key is left out altogether instead of being an empty list, and the
// total is 50 + 3 of tribute.
TEST(BuildRequestDocument, AllExempt) {
    json::Value doc = document_of({row({{"Alicuota IVA", "E"},
                                        {"Neto", "50"},
                                        {"IVA", "0"},
                                        {"Tributos ID", "5"},
                                        {"Tributos Descripcion", "Tasa"},
                                        {"Tributos Base", "50"},
                                        {"Tributos Alicuota", "6"},
                                        {"Tributos Importe", "3"}})});
    EXPECT_EQ(member(doc, "ImpNeto"), "0");
    EXPECT_EQ(member(doc, "ImpOpEx"), "50.0");
    EXPECT_EQ(member(doc, "ImpTotal"), "53.0");
    EXPECT_EQ(member(doc, "ImpIVA"), "0.0");
    EXPECT_EQ(member(doc, "Iva"), "<absent>");
    EXPECT_EQ(detail(doc).find("Items")->as_array().size(), 1u);
}

// For code "M" the VAT enters both ImpIVA and the total (100 + 21 = 121), unlike that of "NG", yet
// there is no Iva list and no adjustment item.
TEST(BuildRequestDocument, AllMonotributo) {
    json::Value doc = document_of({item("M", "100", "21")});
    EXPECT_EQ(member(doc, "ImpNeto"), "100.0");
    EXPECT_EQ(member(doc, "ImpIVA"), "21.0");
    EXPECT_EQ(member(doc, "ImpTotal"), "121.0");
    EXPECT_EQ(member(doc, "Iva"), "<absent>");
    EXPECT_EQ(detail(doc).find("Items")->as_array().size(), 1u);
}

// A negative net is reconciled like a positive one: -12.5 at 21 % gives -2.62 against -2.63 in the
// sheet, so the adjustment is +0.01. The Iva list is still dropped, because the net is not above
// zero.
TEST(BuildRequestDocument, NonPositiveNetReconciledWithoutIvaList) {
    json::Value doc = document_of({item("5", "-12,50", "-2,63")});
    const json::Array& items = detail(doc).find("Items")->as_array();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(json::write_compact(*items[1].find("IVA")), "0.01");
    EXPECT_EQ(member(doc, "ImpIVA"), "-2.62");
    EXPECT_EQ(member(doc, "Iva"), "<absent>");
}

TEST(BuildRequestDocument, ServiceDatesOnlyForConceptTwoOrThree) {
    // The concept is compared exactly as read: a space before or after the 2 makes it count as
    // neither "2" nor "3", and the dates stay null.
    const std::pair<const char*, bool> cases[] = {
        {"1", false}, {"2", true}, {"3", true}, {" 2", false}, {"2 ", false}, {"", false},
    };
    for (const auto& [concepto, filled] : cases) {
        json::Value doc = document_of({row({{"Concepto", concepto}})});
        // The key is present in both cases; without service dates its value is null, not absent.
        EXPECT_EQ(member(doc, "FchServDesde"), filled ? "\"20240301\"" : "null") << concepto;
        EXPECT_EQ(member(doc, "FchServHasta"), filled ? "\"20240331\"" : "null") << concepto;
        EXPECT_EQ(member(doc, "FchVtoPago"), filled ? "\"20240415\"" : "null") << concepto;
    }
}

// The voucher's values pass through as text, so the point of sale keeps its leading zeros
// ("0003").
TEST(BuildRequestDocument, VouchersInPlaceWhenPresent) {
    json::Value doc = document_of({row({{"Tipo Cbte Asociado", "1"},
                                        {"Punto de Venta Cbte Asociado", "0003"},
                                        {"Nro Cbte Asociado", "45"}})});
    std::vector<std::string> keys = detail_keys(doc);
    // Guards the subtractions below: size() is unsigned, and with fewer than three keys the index
    // would wrap round.
    ASSERT_GE(keys.size(), 3u);
    EXPECT_EQ(keys[keys.size() - 3], "CbtesAsoc");
    EXPECT_EQ(keys[keys.size() - 2], "Tributos");
    EXPECT_EQ(keys[keys.size() - 1], "Iva");
    EXPECT_EQ(member(doc, "CbtesAsoc"),
              "[{\"Tipo\": \"1\", \"PtoVta\": \"0003\", \"Nro\": \"45\"}]");

    json::Value without = document_of({row({})});
    // Without voucher data the key is missing, not an empty list as Tributos is.
    EXPECT_EQ(member(without, "CbtesAsoc"), "<absent>");
}

TEST(BuildRequestDocument, RateOutsideTableNamesTheValue) {
    // Codes must match exactly: "e" is not "E", "21" is a rate and not a code, and neither an
    // empty code nor a trailing space is forgiven.
    for (const char* code : {"e", "21", "", "5 "}) {
        // Reading happens outside the try block, so the bad code has to be accepted by the reader
        // and refused only when the document is built. The valid first row shows that later items
        // are checked too.
        InvoiceRecord record = record_of({row({}), row({{"Alicuota IVA", code}})});
        try {
            facturador::build_request_document(record, "T", "S", false);
            // ADD_FAILURE, unlike FAIL, lets the loop go on to the remaining codes.
            ADD_FAILURE() << "no error for " << code;
        } catch (const common::Error& e) {
            EXPECT_EQ(std::string(e.what()), "La alícuota de IVA \"" + std::string(code) +
                                                 "\" no figura en la tabla de alícuotas.");
        }
    }
}

TEST(BuildRequestDocument, TestingFlagAndCredentials) {
    InvoiceRecord record = record_of({row({})});
    // A quote inside the token must be escaped, whereas the slash in the sign is written as it is.
    json::Value doc = facturador::build_request_document(record, "tok\"en", "si/gn", false);
    EXPECT_EQ(json::write_compact(*doc.find("Auth")),
              "{\"Token\": \"tok\\\"en\", \"Sign\": \"si/gn\", \"Cuit\": \"20111111112\", "
              "\"Denominacion_Representado\": \"Empresa \\u00d1and\\u00fa SA\", "
              "\"Condicion_IVA\": \"Responsable Inscripto\", \"testing\": false}");
}

TEST(ConvertirFecha, CharacterSlices) {
    // The result joins what starts at the seventh character, then the fourth and fifth, then the
    // first two, with no check that the input is a date. "5/3/2024" gives "24", "/2" and "5/";
    // short input just yields shorter slices. The literals with \xB1 are split because a following
    // 5 would be read as part of the hex escape.
    const std::pair<const char*, const char*> cases[] = {
        {"05/03/2024", "20240305"},
        {"5/3/2024", "24/25/"},
        {"", ""},
        {"ab", "ab"},
        {"2024-03-05", "3-054-20"},
        {"\xC3\xB1"
         "5/03/2024",
         "202403\xC3\xB1"
         "5"}, // "ñ" counts as one character
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(facturador::convertir_fecha(in), out) << in;
    }
}

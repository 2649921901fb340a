// Invoice sheet rows and their pipe CSV text, for the tests that read or run invoices.

#pragma once

#include "common/csv.h"
#include "common/sheet_columns.h"

#include <time.h>

#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace invoice_sheet {

// Every column the invoice run reads, in the usual sheet order.
inline const std::vector<std::string>& columns() {
    static const std::vector<std::string> names(common::columns::kInvoiceColumns.begin(),
                                                common::columns::kInvoiceColumns.end());
    return names;
}

using Row = std::map<std::string, std::string>;

// A kept row of invoice "1": one item of net 12,50 and VAT 2,63 at code "5", no voucher, no
// tribute. Tests override the cells they care about.
inline Row base_row() {
    return {
        {"Facturar", "si"},
        {"ID", "1"},
        {"CUIT Representado", "20111111112"},
        {"Denominacion Representado", "Empresa Ñandú SA"},
        {"Condicion IVA", "Responsable Inscripto"},
        {"Fecha del comprobante", "05/03/2024"},
        {"Concepto", "1"},
        {"Fecha Desde", "01/03/2024"},
        {"Fecha Hasta", "31/03/2024"},
        {"Vencimiento", "15/04/2024"},
        {"Punto de Venta", "3"},
        {"Tipo de Cbte", "1"},
        {"Doc Tipo", "80"},
        {"Doc Nro", "30712345678"},
        {"Denominacion del receptor", "Cliente SRL"},
        {"Condicion Receptor IVA", "1"},
        {"Condicion de Venta", "Contado"},
        {"Domicilio Emisor", "Calle 1"},
        {"Domicilio Receptor", "Calle 2"},
        {"Descripcion", "Producto"},
        {"Cantidad", "1"},
        {"Precio unitario", "12,50"},
        {"Bonificacion", "0"},
        {"Alicuota IVA", "5"},
        {"IVA", "2,63"},
        {"Neto", "12,50"},
        {"Tipo Cbte Asociado", ""},
        {"Punto de Venta Cbte Asociado", ""},
        {"Nro Cbte Asociado", ""},
        {"Tributos ID", ""},
        {"Tributos Descripcion", ""},
        {"Tributos Base", "0"},
        {"Tributos Alicuota", "0"},
        {"Tributos Importe", "0"},
    };
}

inline Row row(std::initializer_list<std::pair<const std::string, std::string>> overrides) {
    Row r = base_row();
    for (const auto& [key, value] : overrides) {
        r[key] = value;
    }
    return r;
}

// Today's local date as DD/MM/YYYY: the sheet check warns about invoice dates far from it.
inline std::string today() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char text[16];
    std::strftime(text, sizeof text, "%d/%m/%Y", &local);
    return text;
}

// A row that the sheet check passes without a problem: the base row dated today, with a
// buyer's CUIT whose check digit is right; `overrides` as in row().
inline Row clean_row(std::initializer_list<std::pair<const std::string, std::string>> overrides) {
    Row r = row({{"Fecha del comprobante", today()}, {"Doc Nro", "30712345671"}});
    for (const auto& [key, value] : overrides) {
        r[key] = value;
    }
    return r;
}

// The pipe CSV of `rows` under the header `header` (a missing cell is an empty field).
inline std::string pipe_csv(const std::vector<Row>& rows,
                            const std::vector<std::string>& header = columns()) {
    std::string out;
    std::vector<std::optional<std::string>> fields(header.begin(), header.end());
    common::csv::append_record(out, fields);
    for (const Row& r : rows) {
        fields.clear();
        for (const std::string& name : header) {
            auto it = r.find(name);
            fields.push_back(it == r.end() ? std::string() : it->second);
        }
        common::csv::append_record(out, fields);
    }
    return out;
}

} // namespace invoice_sheet

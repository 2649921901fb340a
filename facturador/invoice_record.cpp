#include "facturador/invoice_record.h"

#include <array>

#include "common/csv.h"
#include "common/error.h"
#include "common/fs.h"
#include "common/sheet_columns.h"
#include "common/text.h"

namespace facturador {

const std::vector<RateEntry>& iva_alicuotas() {
    static const std::vector<RateEntry> table = {
        {"3", 0.0},
        {"9", 2.5},
        {"8", 5.0},
        {"4", 10.5},
        {"5", 21.0},
        {"6", 27.0},
        {"NG", std::string("No Gravado")},
        {"E", std::string("Exento")},
        {"M", std::string("Monotributo")},
        {"N/A", std::string("No Aplica")},
    };
    return table;
}

RateValue rate_value(std::string_view code) {
    for (const RateEntry& entry : iva_alicuotas()) {
        if (code == entry.code) {
            return entry.value;
        }
    }
    return std::string(code);
}

std::optional<std::string> rate_code(const RateValue& value) {
    for (const RateEntry& entry : iva_alicuotas()) {
        if (entry.value == value) {
            return std::string(entry.code);
        }
    }
    return std::nullopt;
}

InvoiceRecord& InvoiceTable::get_or_add(const std::string& id) {
    auto [it, inserted] = positions_.try_emplace(id, entries_.size());
    if (inserted) {
        entries_.emplace_back(id, InvoiceRecord{});
    }
    return entries_[it->second].second;
}

InvoiceRecord* InvoiceTable::find(const std::string& id) {
    auto it = positions_.find(id);
    return it == positions_.end() ? nullptr : &entries_[it->second].second;
}

namespace {

// Every column the run reads, in the order a kept row's cells are read.
enum Column : std::size_t {
    kFacturar,
    kId,
    // The seventeen header columns, in record order.
    kCuitRepresentado,
    kDenominacionRepresentado,
    kCondicionIva,
    kFecha,
    kConcepto,
    kFechaDesde,
    kFechaHasta,
    kVencimiento,
    kPuntoVenta,
    kTipoCbte,
    kDocTipo,
    kDocNro,
    kDenominacionReceptor,
    kCondicionReceptorIva,
    kCondicionVenta,
    kDomicilioEmisor,
    kDomicilioReceptor,
    // Item.
    kDescripcion,
    kCantidad,
    kPrecioUnitario,
    kBonificacion,
    kAlicuotaIva,
    kIva,
    kNeto,
    // Associated voucher.
    kTipoAsociado,
    kPtoVtaAsociado,
    kNroAsociado,
    // Tribute.
    kTributosId,
    kTributosDescripcion,
    kTributosBase,
    kTributosAlicuota,
    kTributosImporte,
    kColumnCount
};

// The catalogue name of each column, indexed by Column.
namespace col = common::columns;
constexpr std::array<std::string_view, kColumnCount> kColumnNames = {
    col::kFacturar,
    col::kId,
    col::kCuitRepresentado,
    col::kDenominacionRepresentado,
    col::kCondicionIva,
    col::kFechaComprobante,
    col::kConcepto,
    col::kFechaDesde,
    col::kFechaHasta,
    col::kVencimiento,
    col::kPuntoDeVenta,
    col::kTipoDeCbte,
    col::kDocTipo,
    col::kDocNro,
    col::kDenominacionReceptor,
    col::kCondicionReceptorIva,
    col::kCondicionDeVenta,
    col::kDomicilioEmisor,
    col::kDomicilioReceptor,
    col::kDescripcion,
    col::kCantidad,
    col::kPrecioUnitario,
    col::kBonificacion,
    col::kAlicuotaIva,
    col::kIva,
    col::kNeto,
    col::kTipoCbteAsociado,
    col::kPuntoDeVentaCbteAsociado,
    col::kNroCbteAsociado,
    col::kTributosId,
    col::kTributosDescripcion,
    col::kTributosBase,
    col::kTributosAlicuota,
    col::kTributosImporte,
};

// A `Facturar` cell keeps its row when, stripped of whitespace and in lower case, it is "si".
// Only ASCII letters can lower-case to "s" or "i", so "sí" and "SÍ" never match.
bool is_marked_for_invoicing(std::string_view cell) {
    cell = common::text::trim_unicode(cell);
    return cell.size() == 2 && (cell[0] == 's' || cell[0] == 'S') &&
           (cell[1] == 'i' || cell[1] == 'I');
}

class RowReader {
public:
    RowReader(const std::array<std::optional<std::size_t>, kColumnCount>& positions,
              const std::vector<std::string>& fields, std::size_t line)
        : positions_(positions), fields_(fields), line_(line) {}

    const std::string& text(Column column) const {
        const auto& position = positions_[column];
        if (!position) {
            throw common::Error("Falta la columna \"" + std::string(kColumnNames[column]) +
                                "\" en el archivo CSV.");
        }
        if (*position >= fields_.size()) {
            throw common::Error("La fila de la línea " + std::to_string(line_) +
                                " del archivo CSV no tiene valor en la columna \"" +
                                std::string(kColumnNames[column]) + "\".");
        }
        return fields_[*position];
    }

    // A number cell: every "," becomes "." and the text must be a plain decimal number.
    double number(Column column) const {
        const std::string& cell = text(column);
        std::string normalised = cell;
        for (char& c : normalised) {
            if (c == ',') {
                c = '.';
            }
        }
        std::optional<double> value = common::numbers::parse_decimal(normalised);
        if (!value) {
            throw common::Error("El valor \"" + cell + "\" de la columna \"" +
                                std::string(kColumnNames[column]) + "\" (línea " +
                                std::to_string(line_) + " del archivo CSV) no es un número.");
        }
        return *value;
    }

private:
    const std::array<std::optional<std::size_t>, kColumnCount>& positions_;
    const std::vector<std::string>& fields_;
    std::size_t line_;
};

void read_row(const RowReader& row, InvoiceTable& table) {
    InvoiceRecord& record = table.get_or_add(row.text(kId));
    if (!record.fecha) {
        record.CUIT_Representado = row.text(kCuitRepresentado);
        record.Denominacion_Representado = row.text(kDenominacionRepresentado);
        record.Condicion_IVA = row.text(kCondicionIva);
        record.fecha = row.text(kFecha);
        record.concepto = row.text(kConcepto);
        record.fecha_desde = row.text(kFechaDesde);
        record.fecha_hasta = row.text(kFechaHasta);
        record.vencimiento = row.text(kVencimiento);
        record.punto_venta = row.text(kPuntoVenta);
        record.tipo_cbte = row.text(kTipoCbte);
        record.doc_tipo = row.text(kDocTipo);
        record.doc_nro = row.text(kDocNro);
        record.denominacion_receptor = row.text(kDenominacionReceptor);
        record.responsable_receptor = row.text(kCondicionReceptorIva);
        record.condicion_venta = row.text(kCondicionVenta);
        record.domicilio_emisor = row.text(kDomicilioEmisor);
        record.domicilio_receptor = row.text(kDomicilioReceptor);
        record.CbtesAsoc.clear();
        record.Tributos.clear();
    }

    ItemEntry item;
    item.Descripcion = row.text(kDescripcion);
    item.Cantidad = common::numbers::Number::real(row.number(kCantidad));
    item.PrecioUnitario = row.number(kPrecioUnitario);
    item.Bonificacion = row.number(kBonificacion);
    const std::string& code = row.text(kAlicuotaIva);
    item.AlicuotaIVA = rate_value(code);
    item.IVA = row.number(kIva);
    item.Importe = row.number(kNeto);

    // Totals go by the cell as written: "e" or " E" count as taxed net amount.
    if (code != "NG" && code != "E") {
        record.total_importe += item.Importe;
    }
    record.total_IVA += item.IVA;
    if (code == "E") {
        record.ImpOpEx += item.Importe;
    }
    if (code == "NG") {
        record.ImpTotConc += item.Importe;
    }
    record.items.push_back(std::move(item));

    AssociatedVoucher voucher{row.text(kTipoAsociado), row.text(kPtoVtaAsociado),
                              row.text(kNroAsociado)};
    if (!voucher.Tipo.empty() && !voucher.PtoVta.empty() && !voucher.Nro.empty()) {
        record.CbtesAsoc.push_back(std::move(voucher));
    }

    Tribute tribute;
    tribute.Id = row.text(kTributosId);
    tribute.Desc = row.text(kTributosDescripcion);
    tribute.BaseImp = common::numbers::round2(row.number(kTributosBase));
    tribute.Alic = common::numbers::round2(row.number(kTributosAlicuota));
    tribute.Importe = common::numbers::round2(row.number(kTributosImporte));
    if (!tribute.Id.empty() && !tribute.Desc.empty() && tribute.BaseImp != 0.0 &&
        tribute.Alic != 0.0 && tribute.Importe != 0.0) {
        record.Tributos.push_back(std::move(tribute));
    }
}

} // namespace

InvoiceTable read_invoice_records_from_text(std::string_view text) {
    if (!common::text::is_valid_utf8(text)) {
        // A line feed is never part of a multi-byte sequence, so lines can be checked alone.
        std::size_t line = 1;
        std::size_t start = 0;
        while (true) {
            std::size_t end = text.find('\n', start);
            std::string_view part = text.substr(
                start, end == std::string_view::npos ? std::string_view::npos : end - start);
            if (!common::text::is_valid_utf8(part) || end == std::string_view::npos) {
                break;
            }
            start = end + 1;
            ++line;
        }
        throw common::Error("El archivo CSV no está codificado en UTF-8 (línea " +
                            std::to_string(line) + ").");
    }
    // A byte order mark (as spreadsheet programs write it) would otherwise glue itself to the
    // first column name and silently hide that column.
    text = common::text::strip_bom(text);
    // The text as a text-mode reader hands it over: "\r\n" and a lone "\r" become "\n", also
    // inside quoted fields.
    std::string normalised;
    if (text.find('\r') != std::string_view::npos) {
        normalised = common::text::normalize_line_ends(text);
        text = normalised;
    }
    common::csv::Reader reader(text, common::csv::kPipe);
    InvoiceTable table;
    std::vector<std::string> fields;
    if (!reader.next(fields)) {
        return table;
    }
    // The rightmost of two equal header names wins.
    std::array<std::optional<std::size_t>, kColumnCount> positions;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        for (std::size_t c = 0; c < kColumnCount; ++c) {
            if (fields[i] == kColumnNames[c]) {
                positions[c] = i;
            }
        }
    }
    if (!positions[kFacturar]) {
        return table;
    }
    while (reader.next(fields)) {
        RowReader row(positions, fields, reader.line());
        if (is_marked_for_invoicing(row.text(kFacturar))) {
            read_row(row, table);
        }
    }
    return table;
}

InvoiceTable read_invoice_records(const std::filesystem::path& archivo) {
    std::string bytes;
    try {
        bytes = common::fs::read_file(archivo);
    } catch (const common::Error&) {
        throw common::Error("No se pudo abrir el archivo CSV \"" + archivo.string() + "\".");
    }
    return read_invoice_records_from_text(bytes);
}

} // namespace facturador

// The pipe CSV reader that turns rows into invoice records, declared in
// facturador/invoice_record.h.

#include "facturador/invoice_record.h"

#include "common/csv.h"
#include "common/error.h"
#include "common/fs.h"
#include "common/sheet_columns.h"
#include "common/text.h"

#include <algorithm>
#include <array>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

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

std::size_t InvoiceTable::position_of(const std::string& id) const {
    auto it = positions_.find(id);
    return it == positions_.end() ? entries_.size() : it->second;
}

InvoiceRecord* InvoiceTable::find(const std::string& id) {
    auto it = positions_.find(id);
    return it == positions_.end() ? nullptr : &entries_[it->second].second;
}

namespace {

namespace col = common::columns;

// Every column the run reads, at its position in common::columns::kInvoiceColumns (the order
// in which a kept row's cells are read), found by its catalogue name.
enum Column : std::size_t {
    kFacturar = col::invoice_column_index(col::kFacturar),
    kId = col::invoice_column_index(col::kId),
    // The seventeen header columns, in record order.
    kCuitRepresentado = col::invoice_column_index(col::kCuitRepresentado),
    kDenominacionRepresentado = col::invoice_column_index(col::kDenominacionRepresentado),
    kCondicionIva = col::invoice_column_index(col::kCondicionIva),
    kFecha = col::invoice_column_index(col::kFechaComprobante),
    kConcepto = col::invoice_column_index(col::kConcepto),
    kFechaDesde = col::invoice_column_index(col::kFechaDesde),
    kFechaHasta = col::invoice_column_index(col::kFechaHasta),
    kVencimiento = col::invoice_column_index(col::kVencimiento),
    kPuntoVenta = col::invoice_column_index(col::kPuntoDeVenta),
    kTipoCbte = col::invoice_column_index(col::kTipoDeCbte),
    kDocTipo = col::invoice_column_index(col::kDocTipo),
    kDocNro = col::invoice_column_index(col::kDocNro),
    kDenominacionReceptor = col::invoice_column_index(col::kDenominacionReceptor),
    kCondicionReceptorIva = col::invoice_column_index(col::kCondicionReceptorIva),
    kCondicionVenta = col::invoice_column_index(col::kCondicionDeVenta),
    kDomicilioEmisor = col::invoice_column_index(col::kDomicilioEmisor),
    kDomicilioReceptor = col::invoice_column_index(col::kDomicilioReceptor),
    // Item.
    kDescripcion = col::invoice_column_index(col::kDescripcion),
    kCantidad = col::invoice_column_index(col::kCantidad),
    kPrecioUnitario = col::invoice_column_index(col::kPrecioUnitario),
    kBonificacion = col::invoice_column_index(col::kBonificacion),
    kAlicuotaIva = col::invoice_column_index(col::kAlicuotaIva),
    kIva = col::invoice_column_index(col::kIva),
    kNeto = col::invoice_column_index(col::kNeto),
    // Associated voucher.
    kTipoAsociado = col::invoice_column_index(col::kTipoCbteAsociado),
    kPtoVtaAsociado = col::invoice_column_index(col::kPuntoDeVentaCbteAsociado),
    kNroAsociado = col::invoice_column_index(col::kNroCbteAsociado),
    // Tribute.
    kTributosId = col::invoice_column_index(col::kTributosId),
    kTributosDescripcion = col::invoice_column_index(col::kTributosDescripcion),
    kTributosBase = col::invoice_column_index(col::kTributosBase),
    kTributosAlicuota = col::invoice_column_index(col::kTributosAlicuota),
    kTributosImporte = col::invoice_column_index(col::kTributosImporte),
    kColumnCount = col::kInvoiceColumns.size()
};

// A `Facturar` cell keeps its row when, stripped of whitespace and in lower case, it is "si".
// Only ASCII letters can lower-case to "s" or "i", so "sí" and "SÍ" never match.
bool is_marked_for_invoicing(std::string_view cell) {
    cell = common::text::trim_unicode(cell);
    return cell.size() == 2 && (cell[0] == 's' || cell[0] == 'S') &&
           (cell[1] == 'i' || cell[1] == 'I');
}

using Positions = std::array<std::optional<std::size_t>, kColumnCount>;

// Where a reading that goes on past faults keeps its state: the observer, and the missing
// columns already reported (each is reported once).
struct Collector {
    ReadObserver& observer;
    std::array<bool, kColumnCount> missing_reported{};
};

// The cells of one row. Without a collector, the first unreadable cell throws (the run stops
// there); with one, it is reported and reads as "" or 0.
class RowReader {
public:
    RowReader(const Positions& positions, const std::vector<std::string>& fields, std::size_t line,
              std::size_t record, Collector* collector)
        : positions_(positions), fields_(fields), line_(line), record_(record),
          collector_(collector) {}

    const std::string& text(Column column) const {
        static const std::string kUnread;
        const std::string* cell = find(column);
        return cell != nullptr ? *cell : kUnread;
    }

    // A number cell: every "," becomes "." and the text must be a plain decimal number.
    double number(Column column) const {
        const std::string* cell = find(column);
        if (cell == nullptr) {
            return 0.0;
        }
        std::string normalised = *cell;
        for (char& c : normalised) {
            if (c == ',') {
                c = '.';
            }
        }
        std::optional<double> value = common::numbers::parse_decimal(normalised);
        if (!value) {
            if (collector_ == nullptr) {
                throw common::Error("El valor \"" + *cell + "\" de la columna \"" +
                                    std::string(col::kInvoiceColumns[column]) + "\" (línea " +
                                    std::to_string(line_) + " del archivo CSV) no es un número.");
            }
            collector_->observer.fault(ReadFault{ReadFault::Kind::NotANumber, line_, record_,
                                                 col::kInvoiceColumns[column], *cell});
            faulty_ = true;
            return 0.0;
        }
        return *value;
    }

    bool faulty() const { return faulty_; }
    std::size_t line() const { return line_; }
    std::size_t record() const { return record_; }
    const Positions& positions() const { return positions_; }
    const std::vector<std::string>& fields() const { return fields_; }
    Collector* collector() const { return collector_; }

private:
    // The cell, or nullptr when it cannot be read (reported to the collector).
    const std::string* find(Column column) const {
        const auto& position = positions_[column];
        if (!position) {
            if (collector_ == nullptr) {
                throw common::Error("Falta la columna \"" +
                                    std::string(col::kInvoiceColumns[column]) +
                                    "\" en el archivo CSV.");
            }
            faulty_ = true;
            if (!collector_->missing_reported[column]) {
                collector_->missing_reported[column] = true;
                collector_->observer.fault(ReadFault{
                    ReadFault::Kind::MissingColumn, 1, 1, col::kInvoiceColumns[column], {}});
            }
            return nullptr;
        }
        if (*position >= fields_.size()) {
            if (collector_ == nullptr) {
                throw common::Error("La fila de la línea " + std::to_string(line_) +
                                    " del archivo CSV no tiene valor en la columna \"" +
                                    std::string(col::kInvoiceColumns[column]) + "\".");
            }
            // One report per row: the first column the run would miss.
            if (!short_reported_) {
                short_reported_ = true;
                collector_->observer.fault(ReadFault{
                    ReadFault::Kind::ShortRow, line_, record_, col::kInvoiceColumns[column], {}});
            }
            faulty_ = true;
            return nullptr;
        }
        return &fields_[*position];
    }

    const Positions& positions_;
    const std::vector<std::string>& fields_;
    std::size_t line_;
    std::size_t record_;
    Collector* collector_;
    mutable bool faulty_ = false;
    mutable bool short_reported_ = false;
};

// The invoices of a streamed reading that still expect rows (the count of each invoice's kept
// rows comes from a first reading), each handed to the observer after its last row.
class InvoicesInFlight {
public:
    InvoicesInFlight(std::vector<std::size_t> rows, CompleteInvoiceObserver& observer)
        : rows_(std::move(rows)), observer_(observer) {}

    std::size_t position_of(const std::string& id) const {
        auto it = open_.find(id);
        return it == open_.end() ? count_ : it->second.position;
    }

    InvoiceRecord& get_or_add(const std::string& id) {
        auto [it, inserted] = open_.try_emplace(id);
        if (inserted) {
            it->second.position = count_++;
        }
        return it->second.record;
    }

    // After a kept row of `id` has been read and observed.
    void row_read(const std::string& id) {
        auto it = open_.find(id);
        const std::size_t position = it->second.position;
        if (position < rows_.size() && --rows_[position] == 0) {
            observer_.invoice_complete(position, id, std::move(it->second.record));
            open_.erase(it);
        }
    }

    // Hands over what is still open (nothing, when the counts were right), in first-seen
    // order; returns the number of invoices.
    std::size_t finish() {
        std::vector<std::pair<std::size_t, std::string>> left;
        for (const auto& [id, open] : open_) {
            left.emplace_back(open.position, id);
        }
        std::sort(left.begin(), left.end());
        for (const auto& [position, id] : left) {
            observer_.invoice_complete(position, id, std::move(open_.at(id).record));
            open_.erase(id);
        }
        return count_;
    }

private:
    struct Open {
        std::size_t position = 0;
        InvoiceRecord record;
    };
    std::unordered_map<std::string, Open> open_;
    std::vector<std::size_t> rows_; // kept rows still to come, by position
    std::size_t count_ = 0;
    CompleteInvoiceObserver& observer_;
};

void after_row(InvoiceTable&, const std::string&) {}
void after_row(InvoicesInFlight& invoices, const std::string& id) {
    invoices.row_read(id);
}

// Where each column the run reads sits in the header `fields`; the rightmost of two equal
// header names wins.
Positions header_positions(const std::vector<std::string>& fields) {
    Positions positions;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        for (std::size_t c = 0; c < kColumnCount; ++c) {
            if (fields[i] == col::kInvoiceColumns[c]) {
                positions[c] = i;
            }
        }
    }
    return positions;
}

template <typename Invoices> void read_row(const RowReader& row, Invoices& table) {
    const std::string& id = row.text(kId);
    if (row.faulty()) {
        // Only when collecting: a row whose ID cannot be read belongs to no invoice.
        return;
    }
    const std::size_t invoice = row.collector() != nullptr ? table.position_of(id) : 0;
    InvoiceRecord& record = table.get_or_add(id);
    const bool first_of_invoice = !record.fecha;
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

    if (Collector* collector = row.collector()) {
        KeptRow kept(row.positions().data(), row.fields());
        kept.line = row.line();
        kept.record = row.record();
        kept.id = id;
        kept.invoice = invoice;
        kept.first_of_invoice = first_of_invoice;
        kept.faulty = row.faulty();
        collector->observer.kept_row(kept);
    }
    after_row(table, id);
}

// Reads the rows of `text` (valid UTF-8, no byte order mark, line feeds only) into `table`;
// see read_invoice_records_from_text for the rules, and RowReader for what `collector`
// changes.
template <typename Invoices>
void read_rows_into(std::string_view text, Collector* collector, Invoices& table) {
    common::csv::Reader reader(text, common::csv::kPipe);
    std::vector<std::string> fields;
    if (!reader.next(fields)) {
        return;
    }
    const Positions positions = header_positions(fields);
    if (!positions[kFacturar]) {
        return;
    }
    std::size_t record = 1;
    while (reader.next(fields)) {
        ++record;
        RowReader row(positions, fields, reader.line(), record, collector);
        const std::string& facturar = row.text(kFacturar);
        if (!row.faulty() && is_marked_for_invoicing(facturar)) {
            read_row(row, table);
        }
    }
}

// The number of kept rows of each invoice, in first-seen order, as a collecting reading of
// the same text (read_rows_into) keeps them: a row is kept when its `Facturar` and `ID` cells
// can be read and `Facturar` says "si".
std::vector<std::size_t> kept_rows_per_invoice(std::string_view text) {
    std::vector<std::size_t> rows;
    common::csv::Reader reader(text, common::csv::kPipe);
    std::vector<std::string> fields;
    if (!reader.next(fields)) {
        return rows;
    }
    const Positions positions = header_positions(fields);
    if (!positions[kFacturar] || !positions[kId]) {
        return rows;
    }
    const std::size_t facturar = *positions[kFacturar];
    const std::size_t id = *positions[kId];
    std::unordered_map<std::string, std::size_t> invoices;
    while (reader.next(fields)) {
        if (facturar >= fields.size() || id >= fields.size() ||
            !is_marked_for_invoicing(fields[facturar])) {
            continue;
        }
        auto [it, inserted] = invoices.try_emplace(fields[id], rows.size());
        if (inserted) {
            rows.push_back(0);
        }
        ++rows[it->second];
    }
    return rows;
}

InvoiceTable read_rows(std::string_view text, Collector* collector) {
    std::string normalised;
    if (text.find('\r') != std::string_view::npos) {
        normalised = common::text::normalize_line_ends(text);
        text = normalised;
    }
    InvoiceTable table;
    read_rows_into(text, collector, table);
    return table;
}

// The line (one-based) of every line of `text` that is not valid UTF-8; a line feed is never
// part of a multi-byte sequence, so lines can be checked alone.
std::vector<std::size_t> lines_not_utf8(std::string_view text, bool first_only) {
    std::vector<std::size_t> lines;
    std::size_t line = 1;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        std::string_view part = text.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!common::text::is_valid_utf8(part)) {
            lines.push_back(line);
            if (first_only) {
                break;
            }
        }
        if (end == std::string_view::npos) {
            break;
        }
        start = end + 1;
        ++line;
    }
    return lines;
}

} // namespace

InvoiceTable read_invoice_records_from_text(std::string_view text) {
    if (!common::text::is_valid_utf8(text)) {
        std::vector<std::size_t> lines = lines_not_utf8(text, true);
        throw common::Error("El archivo CSV no está codificado en UTF-8 (línea " +
                            std::to_string(lines.empty() ? 1 : lines.front()) + ").");
    }
    // A byte order mark (as spreadsheet programs write it) would otherwise glue itself to the
    // first column name and silently hide that column.
    text = common::text::strip_bom(text);
    return read_rows(text, nullptr);
}

InvoiceTable read_invoice_records_observed(std::string_view text, ReadObserver& observer) {
    if (!common::text::is_valid_utf8(text)) {
        // Which bytes would be read instead is anyone's guess: report and read nothing.
        std::vector<std::size_t> lines = lines_not_utf8(text, false);
        if (lines.empty()) {
            lines.push_back(1);
        }
        for (std::size_t line : lines) {
            observer.fault(ReadFault{ReadFault::Kind::NotUtf8, line, 0, {}, {}});
        }
        return InvoiceTable();
    }
    text = common::text::strip_bom(text);
    Collector collector{observer};
    return read_rows(text, &collector);
}

std::size_t read_invoice_records_streamed(std::string_view text,
                                          CompleteInvoiceObserver& observer) {
    if (!common::text::is_valid_utf8(text)) {
        read_invoice_records_observed(text, observer); // reports the lines; reads nothing
        return 0;
    }
    text = common::text::strip_bom(text);
    std::string normalised;
    if (text.find('\r') != std::string_view::npos) {
        normalised = common::text::normalize_line_ends(text);
        text = normalised;
    }
    Collector collector{observer};
    InvoicesInFlight invoices(kept_rows_per_invoice(text), observer);
    read_rows_into(text, &collector, invoices);
    return invoices.finish();
}

std::optional<std::string_view> KeptRow::cell(std::size_t index) const {
    if (index >= kColumnCount || !positions_[index] || *positions_[index] >= fields_->size()) {
        return std::nullopt;
    }
    return std::string_view((*fields_)[*positions_[index]]);
}

std::optional<std::string_view> KeptRow::cell(std::string_view column) const {
    for (std::size_t c = 0; c < kColumnCount; ++c) {
        if (col::kInvoiceColumns[c] == column) {
            return cell(c);
        }
    }
    return std::nullopt;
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

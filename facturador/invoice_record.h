// The invoice record read from a pipe CSV's rows, the VAT rate table, and the streamed reader with
// its observers.

#pragma once

#include "common/numbers.h"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace facturador {

// A VAT rate as the rate table gives it: a percentage (21.0) or a label ("Exento"). A code
// outside the table stands for itself as text.
using RateValue = std::variant<double, std::string>;

struct RateEntry {
    const char* code;
    RateValue value;
};

// `iva_alicuotas`: rate code -> percentage or label, in table order.
const std::vector<RateEntry>& iva_alicuotas();

// Code to value: "5" -> 21.0, "E" -> "Exento", "e" -> "e" (outside the table: its own text).
RateValue rate_value(std::string_view code);

// Value to code: the first entry whose value equals `value`; 21.0 -> "5", "No Aplica" ->
// "N/A"; nullopt when no entry matches (the text "21" matches nothing).
std::optional<std::string> rate_code(const RateValue& value);

// One invoice line, fields in the order the request document writes them.
struct ItemEntry {
    std::string Descripcion;
    // A double from the sheet; the integer 1 on a VAT adjustment item.
    common::numbers::Number Cantidad;
    double PrecioUnitario = 0.0;
    double Bonificacion = 0.0;
    RateValue AlicuotaIVA;
    double IVA = 0.0;
    double Importe = 0.0;
};

struct AssociatedVoucher {
    std::string Tipo;
    std::string PtoVta;
    std::string Nro;
};

struct Tribute {
    std::string Id;
    std::string Desc;
    double BaseImp = 0.0;
    double Alic = 0.0;
    double Importe = 0.0;
};

// Everything the run gathers for one ID. Header texts come from the ID's first kept row,
// exactly as read; totals stay the integer 0 until something is added to them.
struct InvoiceRecord {
    std::string CUIT_Representado;
    std::string Denominacion_Representado;
    std::string Condicion_IVA;
    std::optional<std::string> fecha; // unset until the first kept row
    std::string concepto;
    std::string fecha_desde;
    std::string fecha_hasta;
    std::string vencimiento;
    std::string punto_venta;
    std::string tipo_cbte;
    std::string doc_tipo;
    std::string doc_nro;
    std::string denominacion_receptor;
    std::string responsable_receptor;
    std::string condicion_venta;
    std::string domicilio_emisor;
    std::string domicilio_receptor;
    std::vector<ItemEntry> items;
    common::numbers::Number total_importe;
    common::numbers::Number total_IVA;
    common::numbers::Number ImpOpEx;
    common::numbers::Number ImpTotConc;
    std::vector<AssociatedVoucher> CbtesAsoc;
    std::vector<Tribute> Tributos;
};

// ID -> record in the order IDs first appeared. IDs are exact texts: "7", "07" and "7 " differ.
class InvoiceTable {
public:
    using Entry = std::pair<std::string, InvoiceRecord>;

    // The record of `id`, appended empty when the ID is new.
    InvoiceRecord& get_or_add(const std::string& id);
    InvoiceRecord* find(const std::string& id);
    // The position of `id` in the table; size() when it is not there yet.
    std::size_t position_of(const std::string& id) const;

    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    std::vector<Entry>::iterator begin() { return entries_.begin(); }
    std::vector<Entry>::iterator end() { return entries_.end(); }
    std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
    std::vector<Entry>::const_iterator end() const { return entries_.end(); }

private:
    std::vector<Entry> entries_;
    std::unordered_map<std::string, std::size_t> positions_;
};

// A cell of a kept row that the run could not read. The run stops at the first one; a reading
// with a ReadObserver reports every one and goes on.
struct ReadFault {
    enum class Kind {
        NotUtf8,       // the line holds bytes that are not UTF-8 (no column)
        MissingColumn, // the header lacks `column` (reported once, at the header line)
        ShortRow,      // the row ends before `column` (the first such column of the row)
        NotANumber,    // `cell` in `column` is not a number
    };
    Kind kind;
    std::size_t line = 0;   // line of the text where the row begins; the header is line 1
    std::size_t record = 0; // the row's position among the text's rows; the header is 1
    std::string_view column;
    std::string cell;
};

// A kept row as the run read it, handed to a ReadObserver right after it joined its invoice
// (its item is the last of the record's items).
class KeptRow {
public:
    // `positions`: where each column of common::columns::kInvoiceColumns sits in `fields` (one
    // entry per column, unset when the header lacks it).
    KeptRow(const std::optional<std::size_t>* positions, const std::vector<std::string>& fields)
        : positions_(positions), fields_(&fields) {}

    std::size_t line = 0;
    std::size_t record = 0;
    std::string_view id;
    std::size_t invoice = 0;       // position of its invoice in the table
    bool first_of_invoice = false; // the row whose header cells the invoice took
    bool faulty = false;           // some cell of it was reported as a ReadFault

    // The text of `column` (a name of common::columns::kInvoiceColumns) exactly as the run reads
    // it; nullopt when the header lacks the column or the row ends before it.
    std::optional<std::string_view> cell(std::string_view column) const;

    // Cheaper form for repeated use: `index` is the position of the name in
    // common::columns::kInvoiceColumns.
    std::optional<std::string_view> cell(std::size_t index) const;

private:
    const std::optional<std::size_t>* positions_;
    const std::vector<std::string>* fields_;
};

class ReadObserver {
public:
    virtual ~ReadObserver() = default;
    virtual void fault(const ReadFault& fault) = 0;
    virtual void kept_row(const KeptRow& row) = 0;
};

// A ReadObserver that also takes each invoice once its last kept row has been read.
class CompleteInvoiceObserver : public ReadObserver {
public:
    // `invoice` is the invoice's position in first-seen order (KeptRow::invoice); the record
    // is the observer's to keep or let go.
    virtual void invoice_complete(std::size_t invoice, const std::string& id,
                                  InvoiceRecord&& record) = 0;
};

// Reads like read_invoice_records_from_text, but hands every fault to `observer` instead of
// stopping: an unreadable text cell reads as "" and an unreadable number as 0, a row whose
// `ID` cannot be read is left out, and text that is not UTF-8 is reported line by line and
// then read no further (the table comes back empty). Every kept row that joins an invoice is
// handed to `observer` too.
InvoiceTable read_invoice_records_observed(std::string_view text, ReadObserver& observer);

// Reads like read_invoice_records_observed, but holds only the invoices that still expect
// rows: the text is read twice, first to count each invoice's kept rows, then to read them,
// and each invoice is handed to `observer` right after the kept_row of its last row (so in
// the order invoices end, which differs from the order they begin when their rows
// interleave). A large sheet is never held as a whole table. Returns the number of invoices.
std::size_t read_invoice_records_streamed(std::string_view text, CompleteInvoiceObserver& observer);

// Reads a pipe CSV ("|" separator, "'" quote) held in memory into the invoice table. Only rows
// whose `Facturar` cell, trimmed and in lower case, is "si" are read. Throws common::Error
// with a Spanish message naming the line and column when the text is not UTF-8, a required
// column is missing, a kept row is too short, or a number cell is not a number.
InvoiceTable read_invoice_records_from_text(std::string_view text);

// The same for the file at `archivo`; throws common::Error when it cannot be read.
InvoiceTable read_invoice_records(const std::filesystem::path& archivo);

} // namespace facturador

// The sheet check declared in facturador/validation.h.

#include "facturador/validation.h"

#include "common/csv.h"
#include "common/error.h"
#include "common/fs.h"
#include "common/numbers.h"
#include "common/sheet_columns.h"
#include "common/text.h"
#include "facturador/invoice_record.h"
#include "facturador/journal/journal.h"
#include "facturador/request_document.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <exception>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace facturador {

namespace {

using Severity = Problem::Severity;
namespace chr = std::chrono;

namespace col = common::columns;
using col::invoice_column_index;

// Looks up each header column's index once, so that kept_row can fetch cells by number instead of
// by name on every row. Slot h means the same column here, in kHeaderColumns and in
// InvoiceInfo::header_length, so the three must keep one order and the 17 must not fall below
// kHeaderColumns.size().
std::array<std::size_t, 17> header_indexes() {
    std::array<std::size_t, 17> indexes{};
    for (std::size_t h = 0; h < col::kHeaderColumns.size(); ++h) {
        indexes[h] = invoice_column_index(col::kHeaderColumns[h]);
    }
    return indexes;
}

// 1234.5 -> "1234,50": the amounts as the accountant writes them.
std::string amount(double value) {
    std::string text = common::numbers::fixed2(value);
    std::replace(text.begin(), text.end(), '.', ',');
    return text;
}

// 21.0 -> "21", 10.5 -> "10,5".
std::string percentage(double rate) {
    std::string text = common::numbers::shortest(rate);
    // The length test comes first because size() - 2 would wrap around on a shorter text. A rate
    // such as 10.5 does not end in ".0" and keeps its decimals.
    if (text.size() > 2 && text.compare(text.size() - 2, 2, ".0") == 0) {
        text.resize(text.size() - 2);
    }
    std::replace(text.begin(), text.end(), '.', ',');
    return text;
}

using common::text::all_digits;

// What is wrong with a CUIT or CUIL cell, or nullopt. `what` opens the sentence ("El CUIT del
// representado").
std::optional<std::string> cuit_problem(std::string_view cell, const char* what) {
    // The tests run from the plainest mistake to the subtlest, and each later message relies on
    // the earlier ones having been ruled out: valid, empty, wrong shape, no possible check digit,
    // wrong check digit.
    if (cell.size() == 11 && is_valid_cuit(cell)) {
        return std::nullopt;
    }
    if (cell.empty()) {
        return std::string(what) + " está vacío.";
    }
    const std::string quoted = std::string(what) + " \"" + std::string(cell) + "\"";
    if (cell.size() != 11 || !all_digits(cell)) {
        return quoted + " no tiene 11 dígitos: escríbalo sin guiones, puntos ni espacios.";
    }
    // The cell is known to be eleven digits by now, so nullopt can only mean that the weighted sum
    // leaves no usable check digit, not that the text was malformed.
    std::optional<int> digit = cuit_check_digit(cell);
    if (!digit) {
        return quoted + " no es válido: ningún dígito verificador corresponde a sus primeros "
                        "diez dígitos.";
    }
    return quoted +
           " tiene el dígito verificador equivocado (con esos primeros diez "
           "dígitos terminaría en " +
           std::to_string(*digit) + "): revise el número.";
}

// "05/03/2024" -> 2024-03-05; nullopt for any other shape or a day that does not exist.
std::optional<chr::year_month_day> parse_date(std::string_view text) {
    // The size test must come first: the indexing and the substr calls after it rely on exactly
    // ten characters. Signs and spaces are refused by all_digits, so number() below needs no
    // checks of its own.
    if (text.size() != 10 || text[2] != '/' || text[5] != '/' || !all_digits(text.substr(0, 2)) ||
        !all_digits(text.substr(3, 2)) || !all_digits(text.substr(6, 4))) {
        return std::nullopt;
    }
    auto number = [&](std::size_t from, std::size_t count) {
        int n = 0;
        for (std::size_t i = from; i < from + count; ++i) {
            n = n * 10 + (text[i] - '0');
        }
        return n;
    };
    chr::year_month_day date{chr::year(number(6, 4)),
                             chr::month(static_cast<unsigned>(number(3, 2))),
                             chr::day(static_cast<unsigned>(number(0, 2)))};
    // The shape alone lets through dates such as 31/02/2024 or a month 00; ok() refuses them, leap
    // years included.
    if (!date.ok()) {
        return std::nullopt;
    }
    return date;
}

// The message for a date cell the invoicing service would refuse, or nullopt. An empty cell
// is not refused here (see the callers).
std::optional<std::string> date_problem(std::string_view cell, std::string_view column) {
    if (cell.empty() || parse_date(cell)) {
        return std::nullopt;
    }
    const std::string quoted =
        "La fecha \"" + std::string(cell) + "\" de \"" + std::string(column) + "\"";
    // The same shape test as parse_date, repeated to tell two mistakes apart: 31/02/2024 has the
    // right shape but names no day, while 5/3/2024 is a real day written in a form that is
    // refused.
    if (cell.size() == 10 && cell[2] == '/' && cell[5] == '/' && all_digits(cell.substr(0, 2)) &&
        all_digits(cell.substr(3, 2)) && all_digits(cell.substr(6, 4))) {
        return quoted + " no existe en el calendario: corríjala (DD/MM/AAAA).";
    }
    return quoted + " no tiene la forma DD/MM/AAAA, y el servicio rechazará la fecha que "
                    "resulta: escríbala como texto con dos dígitos para el día y el mes y "
                    "cuatro para el año, por ejemplo 05/03/2024.";
}

// True only when the rate holds a text equal to `label`. A numeric rate makes get_if return null
// and so matches no label.
bool is_label(const RateValue& rate, const char* label) {
    const std::string* text = std::get_if<std::string>(&rate);
    return text != nullptr && *text == label;
}

// A member that is absent or not a number counts as 0, so the sum of an invoice's parts can be
// taken without testing each one.
double member(const common::json::Value& detail, std::string_view name) {
    const common::json::Value* value = detail.find(name);
    return value != nullptr && value->is_number() ? value->as_double() : 0.0;
}

// The match is exact, blanks included; a caller that wants to accept padded cells trims the text
// first.
bool is_one_of(std::string_view text, std::initializer_list<std::string_view> options) {
    return std::find(options.begin(), options.end(), text) != options.end();
}

// What the validator keeps of one invoice while the sheet is read.
struct InvoiceInfo {
    std::string id;
    std::size_t first_row = 0;
    // Set by the first faulty row and never cleared, since one unreadable row is enough to keep
    // the whole invoice from being built.
    bool faulty = false;
    bool rate_refused = false; // some item's rate stops the document building
    // The first row's header cells, when readable: their texts one after another in
    // `header_text`, each one's length in `header_length` (kNoCell when it was not readable).
    // One text per invoice rather than seventeen: a large sheet has hundreds of thousands.
    static constexpr std::uint32_t kNoCell = ~std::uint32_t{0};
    std::string header_text;
    std::array<std::uint32_t, 17> header_length = [] {
        std::array<std::uint32_t, 17> none{};
        none.fill(kNoCell);
        return none;
    }();

    // Finds cell h by adding up the lengths before it: with lengths 11, kNoCell and 2, cell 2
    // starts at 11. An empty cell comes back as an empty view and an unreadable one as nullopt, a
    // difference check_header depends on. The view points into header_text, so it must not outlive
    // this invoice or a change to that text.
    std::optional<std::string_view> header(std::size_t h) const {
        if (header_length[h] == kNoCell) {
            return std::nullopt;
        }
        std::size_t from = 0;
        for (std::size_t k = 0; k < h; ++k) {
            from += header_length[k] == kNoCell ? 0 : header_length[k];
        }
        return std::string_view(header_text).substr(from, header_length[h]);
    }
    // One entry for each kept row, in reading order. check_invoice pairs entry k with item k of
    // the finished record to name the row a problem belongs to.
    struct Item {
        std::size_t row;
        bool faulty;
    };
    std::vector<Item> items;
};

// Listens to the sheet reader and turns what it hears into problems. A row's faults arrive before
// the row itself, so they wait in pending_ until kept_row supplies the ID; invoice_complete then
// checks the invoice as a whole and drops it. finish comes last, once, because it moves the
// collected results out.
class Validator : public CompleteInvoiceObserver {
public:
    explicit Validator(const ValidationOptions& options)
        : options_(options), header_index_(header_indexes()),
          alicuota_index_(invoice_column_index(col::kAlicuotaIva)) {}

    // Records one reading fault. A fault of a single cell is also queued in pending_, whereas a
    // line that is not UTF-8 or a missing column belongs to no invoice and returns at once. The
    // reader must name the column for MissingColumn and ShortRow, because *column is read there
    // without a test.
    void fault(const ReadFault& fault) override {
        const std::size_t row = row_of(fault.line, fault.record);
        std::optional<std::string_view> column;
        if (!fault.column.empty()) {
            column = fault.column;
        }
        switch (fault.kind) {
        case ReadFault::Kind::NotUtf8:
            add(Severity::Error, std::nullopt, row, std::nullopt,
                "La fila tiene caracteres que no están codificados en UTF-8: guarde el archivo "
                "como CSV UTF-8.");
            return;
        case ReadFault::Kind::MissingColumn:
            add(Severity::Error, std::nullopt, 1, column,
                "Falta la columna \"" + std::string(*column) +
                    "\": agréguela al encabezado con ese nombre exacto.");
            return;
        case ReadFault::Kind::ShortRow:
            add(Severity::Error, std::nullopt, row, column,
                "La fila termina antes de la columna \"" + std::string(*column) +
                    "\": complete las celdas que faltan.");
            break;
        case ReadFault::Kind::NotANumber:
            // An empty cell gets its own message, since quoting an empty value would not tell the
            // user what to write.
            if (fault.cell.empty()) {
                add(Severity::Error, std::nullopt, row, column,
                    "La celda está vacía y debe tener un número: escriba 0 si no corresponde.");
            } else {
                add(Severity::Error, std::nullopt, row, column,
                    "El valor \"" + fault.cell +
                        "\" no es un número: use solo dígitos, un signo y \",\" o \".\" como "
                        "separador decimal, sin separador de miles.");
            }
            break;
        }
        // The row's ID is known only once its row joins an invoice.
        if (!pending_.empty() && problems_[pending_.back()].row != row) {
            // Faults left over from another row mean that row never joined an invoice, so they
            // stay without an ID. Looking at the last entry is enough, because the list is emptied
            // whenever the row changes and so holds a single row's faults.
            pending_.clear();
        }
        // The problem just added is the last in the list, so its index is size() - 1. These
        // indexes hold only while the list is appended to, which is why sorting waits until
        // finish.
        pending_.push_back(problems_.size() - 1);
    }

    // Takes in a row that belongs to an invoice: gives its waiting faults their ID, files the row
    // under its invoice, then checks the header cells and the VAT code. The first row sets the
    // invoice's header values, and each later row is only compared with them.
    void kept_row(const KeptRow& kept) override {
        const std::size_t row = row_of(kept.line, kept.record);
        const std::string_view id = kept.id;
        for (std::size_t index : pending_) {
            // The queue may still hold faults of an earlier row that was not kept; without this
            // test they would be given this row's ID.
            if (problems_[index].row == row) {
                problems_.set_id(index, id);
            }
        }
        pending_.clear();
        ++rows_;

        // Indexing creates the entry when the invoice's first row arrives and finds it again for
        // the later ones, which need not be next to each other.
        InvoiceInfo& invoice = open_invoices_[kept.invoice];
        invoice.faulty = invoice.faulty || kept.faulty;
        invoice.items.push_back(InvoiceInfo::Item{row, kept.faulty});

        if (kept.first_of_invoice) {
            invoice.id = std::string(id);
            invoice.first_row = row;
            invoice.header_text.clear();
            for (std::size_t h = 0; h < col::kHeaderColumns.size(); ++h) {
                invoice.header_length[h] = InvoiceInfo::kNoCell;
                if (std::optional<std::string_view> cell = kept.cell(header_index_[h])) {
                    // The length is stored in 32 bits and the largest value is the mark for an
                    // unreadable cell, so a length that reached it would be cut short or mistaken
                    // for the mark.
                    if (cell->size() >= InvoiceInfo::kNoCell) {
                        throw common::Error("una celda de la hoja es demasiado larga");
                    }
                    // Texts are appended in the order of h, the order in which InvoiceInfo::header
                    // adds up the lengths. Changing one without the other would return pieces of
                    // the wrong cells.
                    invoice.header_text.append(*cell);
                    invoice.header_length[h] = static_cast<std::uint32_t>(cell->size());
                }
            }
            // Called only after the loop, because check_header reads several cells together, such
            // as the document type with its number.
            check_header(invoice);
        } else {
            for (std::size_t h = 0; h < col::kHeaderColumns.size(); ++h) {
                std::optional<std::string_view> cell = kept.cell(header_index_[h]);
                const std::optional<std::string_view> first = invoice.header(h);
                // Only two readable cells are compared: an unreadable one already has its fault
                // and says nothing about a difference.
                if (cell && first && *cell != *first) {
                    add(Severity::Warning, id, row, col::kHeaderColumns[h],
                        "Difiere de la primera fila de la factura (fila " +
                            std::to_string(invoice.first_row) + "): aquí dice \"" +
                            std::string(*cell) + "\" y allí \"" + std::string(*first) +
                            "\". La factura usa el valor de la primera fila.");
                }
            }
        }

        if (std::optional<std::string_view> code = kept.cell(alicuota_index_)) {
            if (std::optional<std::string> shown = rate_outside_table(rate_value(*code))) {
                // The error is placed here on the exact row. The flag then makes check_invoice
                // skip the document, whose building this rate would stop, so the same mistake is
                // not reported again for the whole invoice.
                invoice.rate_refused = true;
                add(Severity::Error, id, row, col::kAlicuotaIva,
                    "La alícuota de IVA \"" + *shown +
                        "\" no figura en la tabla de alícuotas: use 3 (0 %), 9 (2,5 %), "
                        "8 (5 %), 4 (10,5 %), 5 (21 %), 6 (27 %), NG (no gravado), E (exento), "
                        "M (monotributo) o N/A (no aplica).");
            }
        }
    }

    // The checks that need a whole invoice, once its last row is read; then the invoice is
    // let go (a large sheet is never held as a whole).
    void invoice_complete(std::size_t invoice, const std::string&,
                          InvoiceRecord&& record) override {
        // A set, so a taxpayer who issues many invoices counts once. Invoices with faults are
        // counted too, since this happens before any check.
        taxpayers_.insert(record.CUIT_Representado);
        auto it = open_invoices_.find(invoice);
        if (it != open_invoices_.end()) {
            // The invoice is passed by reference into the map, so the checks must be over before
            // the entry is erased.
            check_invoice(invoice, it->second, record);
            open_invoices_.erase(it);
        }
    }

    // What needs the whole sheet, once it is read: `invoices` is how many it has.
    Validation finish(std::size_t invoices, bool has_facturar) {
        // Comes before anything else because it may still add problems, and the list is ordered
        // and moved out further down.
        warn_about_earlier_emissions();
        // The hint that nothing would be issued is given only when no error was found, since an
        // error may itself be why no invoice was read.
        if (invoices == 0 && !any_error()) {
            if (has_facturar) {
                add(Severity::Warning, std::nullopt, 1, col::kFacturar,
                    "Ninguna fila dice \"si\" en la columna \"Facturar\": no se emitiría "
                    "ninguna factura.");
            } else {
                add(Severity::Warning, std::nullopt, 1, std::nullopt,
                    "Falta la columna \"Facturar\": no se emitiría ninguna factura.");
            }
        }
        problems_.position_at_rows();
        Validation validation;
        validation.problems = std::move(problems_);
        validation.problems.sort_by_row();
        validation.invoices = invoices;
        validation.rows = rows_;
        validation.taxpayers = taxpayers_.size();
        // Added in sheet order, as a run would.
        double total = 0;
        // Adding doubles in a different order can change the last digits. totals_ is indexed by
        // position in the sheet, so this order does not depend on which invoice ended first; an
        // invoice that was not built contributes 0.
        for (const double invoice_total : totals_) {
            total += invoice_total;
        }
        validation.total = common::numbers::round2(total);
        validation.journal_unavailable = std::move(journal_unavailable_);
        return validation;
    }

private:
    // Invoice k of a fingerprint in sheet order is warned about when the journal holds
    // occurrence k of it, as issued or sent without an answer (as the run's guard sees it).
    void warn_about_earlier_emissions() {
        if (options_.journal == nullptr || prints_.empty()) {
            return;
        }
        // Invoices end in any order; occurrences count in sheet order.
        std::sort(prints_.begin(), prints_.end(),
                  [](const Print& a, const Print& b) { return a.invoice < b.invoice; });
        std::vector<std::string> prints;
        for (const auto& entry : prints_) {
            prints.push_back(entry.print);
        }
        std::unordered_map<std::string, Previous> earlier;
        try {
            // All fingerprints are looked up in a single call, repeated ones included. Only
            // common::Error is treated as an unavailable journal; any other exception ends the
            // validation.
            earlier = options_.journal->lookup(prints);
        } catch (const common::Error& e) {
            // The sheet is checked all the same; the caller tells that the guard was not.
            journal_unavailable_ = e.what();
            return;
        }
        std::unordered_map<std::string, std::int64_t> occurrence;
        for (const auto& entry : prints_) {
            // The counter starts at 0 and is raised before use, so the first invoice with a
            // fingerprint asks about occurrence 1. If the sheet has three identical invoices and
            // the journal holds two as issued, the first two are warned about and the third counts
            // as new.
            switch (earlier_state(earlier, entry.print, ++occurrence[entry.print])) {
            case Earlier::New:
                break;
            case Earlier::Issued:
                add(Severity::Warning, entry.id, entry.row, std::nullopt,
                    "Esta factura ya fue emitida con CAE en una ejecución anterior (mismo CUIT, "
                    "receptor, fecha, importes e ítems): al emitir se preguntará si omitirla.");
                break;
            case Earlier::Unknown:
                add(Severity::Warning, entry.id, entry.row, std::nullopt,
                    "Esta factura se envió en una ejecución anterior sin respuesta completa: "
                    "verifique en el servicio si fue emitida antes de volver a enviarla.");
                break;
            }
        }
    }

    // What the journal check needs of an invoice after it is gone: the ID and row are copied
    // because the InvoiceInfo is erased long before finish asks the journal.
    struct Print {
        std::size_t invoice; // position in sheet order
        std::string print;
        std::string id;
        std::size_t row;
    };
    std::vector<Print> prints_;

    // Rows are numbered by record, as a spreadsheet program shows them (a line break inside
    // a cell does not shift the rows below it); only a fault outside any record (a line that
    // is not UTF-8) is named by its line.
    static std::size_t row_of(std::size_t line, std::size_t record) {
        return record == 0 ? line : record;
    }

    // The texts are kept once each in the list (most problems share their message).
    void add(Severity severity, std::optional<std::string_view> id, std::size_t row,
             std::optional<std::string_view> column, std::string_view message) {
        problems_.add(severity, id, row, column, message);
    }

    bool any_error() const { return problems_.errors() > 0; }

    // Finds a header cell by column name. The result is nullopt both for a cell that could not be
    // read and for a name outside kHeaderColumns, so a misspelt name would silently switch its
    // check off.
    std::optional<std::string_view> header(const InvoiceInfo& invoice, std::string_view column) {
        for (std::size_t h = 0; h < col::kHeaderColumns.size(); ++h) {
            if (col::kHeaderColumns[h] == column) {
                return invoice.header(h);
            }
        }
        return std::nullopt;
    }

    // The cells of an invoice's first row: who issues, to whom, when.
    void check_header(const InvoiceInfo& invoice) {
        const std::string& id = invoice.id;
        const std::size_t row = invoice.first_row;
        if (id.empty()) {
            add(Severity::Warning, id, row, col::kId,
                "La fila no tiene ID: todas las filas sin ID forman una sola factura y sus "
                "archivos no llevarían nombre propio.");
        }
        // An unreadable cell is nullopt and is passed over, here and in the checks below; an empty
        // one is a readable value and is judged.
        if (const auto& cuit = header(invoice, col::kCuitRepresentado)) {
            if (auto problem = cuit_problem(*cuit, "El CUIT del representado")) {
                if (cuit->empty()) {
                    *problem += " Los archivos de la factura quedarían fuera de toda carpeta de "
                                "CUIT y nunca tendrían PDF.";
                }
                add(Severity::Error, id, row, col::kCuitRepresentado, *problem);
            }
        }
        const auto& doc_tipo = header(invoice, col::kDocTipo);
        const auto& doc_nro = header(invoice, col::kDocNro);
        if (doc_tipo && doc_nro) {
            const std::string_view tipo = common::text::trim(*doc_tipo);
            // CUIT and CUIL share the same length and check digit rule, so one function serves
            // both and only the opening words differ. Other document types are not checked.
            if (tipo == "80" || tipo == "86") {
                const char* what = tipo == "80" ? "El CUIT del receptor (Doc Tipo 80)"
                                                : "El CUIL del receptor (Doc Tipo 86)";
                if (auto problem = cuit_problem(*doc_nro, what)) {
                    add(Severity::Error, id, row, col::kDocNro, *problem);
                }
            }
        }

        const auto& concepto = header(invoice, col::kConcepto);
        if (concepto && !is_one_of(*concepto, {"1", "2", "3"})) {
            add(Severity::Warning, id, row, col::kConcepto,
                "El concepto \"" + std::string(*concepto) +
                    "\" no es 1 (productos), 2 (servicios) ni 3 (productos y servicios).");
        }

        if (const auto& fecha = header(invoice, col::kFechaComprobante)) {
            if (fecha->empty()) {
                add(Severity::Warning, id, row, col::kFechaComprobante,
                    "Falta la fecha del comprobante (DD/MM/AAAA).");
            } else if (auto problem = date_problem(*fecha, col::kFechaComprobante)) {
                add(Severity::Error, id, row, col::kFechaComprobante, *problem);
            } else {
                // parse_date can be dereferenced here because the cell is not empty and
                // date_problem found nothing wrong, which together mean that it parsed.
                check_date_window(invoice, *parse_date(*fecha), concepto);
            }
        }

        // The service period and the due date are sent only for services.
        if (concepto && (*concepto == "2" || *concepto == "3")) {
            for (std::string_view column :
                 {col::kFechaDesde, col::kFechaHasta, col::kVencimiento}) {
                const auto& cell = header(invoice, column);
                if (!cell) {
                    continue;
                }
                // A missing date is only a warning, as the service may or may not demand it, while
                // a date that is present but malformed is an error.
                if (cell->empty()) {
                    add(Severity::Warning, id, row, column,
                        "Falta la fecha (DD/MM/AAAA): con el concepto " + std::string(*concepto) +
                            " el servicio suele pedirla.");
                } else if (auto problem = date_problem(*cell, column)) {
                    add(Severity::Error, id, row, column, *problem);
                }
            }
        }
    }

    void check_date_window(const InvoiceInfo& invoice, chr::year_month_day date,
                           const std::optional<std::string_view>& concepto) {
        // A `today` that is not a valid date turns this check off, since there is nothing to
        // measure from.
        if (!options_.today.ok()) {
            return;
        }
        // Positive for a past date, negative for a future one. With today at 15/03/2024,
        // 05/03/2024 gives 10 and passes, 04/03/2024 gives 11 and is warned about for products,
        // and 16/03/2024 gives -1.
        const auto days = (chr::sys_days(options_.today) - chr::sys_days(date)).count();
        if (days < 0) {
            add(Severity::Warning, invoice.id, invoice.first_row, col::kFechaComprobante,
                "La fecha del comprobante es posterior a hoy (" + std::to_string(-days) +
                    (days == -1 ? " día" : " días") +
                    "): el servicio de facturación suele aceptar solo unos pocos días hacia "
                    "adelante.");
        } else if (days > 10 && concepto && common::text::trim(*concepto) == "1") {
            add(Severity::Warning, invoice.id, invoice.first_row, col::kFechaComprobante,
                "La fecha del comprobante es de hace " + std::to_string(days) +
                    " días: para productos (concepto 1) el servicio de facturación suele "
                    "aceptar hasta 10 días hacia atrás.");
        }
    }

    // Runs once per invoice, in stages that each need the one before: the lines on their own, then
    // the document as a run would build it, then its fingerprint, its totals and the rules for its
    // type. An invoice that cannot be built leaves after the line checks, with no fingerprint and
    // no total.
    void check_invoice(std::size_t position, const InvoiceInfo& invoice, InvoiceRecord& record) {
        const std::string& id = invoice.id;
        // Items read without fault: quantities and each line's VAT.
        for (std::size_t k = 0; k < invoice.items.size() && k < record.items.size(); ++k) {
            const auto& where = invoice.items[k];
            const ItemEntry& item = record.items[k];
            // The values of a row with faults may not be what the sheet meant, so comparing them
            // would only add misleading warnings.
            if (where.faulty) {
                continue;
            }
            // A row that carries only a tribute has no amounts of its own.
            const bool has_amounts =
                item.Importe != 0.0 || item.IVA != 0.0 || item.PrecioUnitario != 0.0;
            if (item.Cantidad.as_double() == 0.0 && has_amounts) {
                add(Severity::Warning, id, where.row, col::kCantidad,
                    "La cantidad es 0 en una línea con importes.");
            }
            // Only a numeric rate implies an amount of VAT; lines with a label such as "Exento"
            // are looked at further down, when the totals disagree.
            if (const double* rate = std::get_if<double>(&item.AlicuotaIVA)) {
                const double expected = common::numbers::round2(item.Importe * (*rate / 100.0));
                // A cent either way is accepted as rounding, and 1e-9 keeps a difference of
                // exactly one cent from failing through binary error. For a net of 1234,56 at 21 %
                // the expected VAT is 259,26: 259,25 passes and 259,24 is warned about.
                if (std::abs(item.IVA - expected) > 0.01 + 1e-9) {
                    add(Severity::Warning, id, where.row, col::kIva,
                        "El IVA " + amount(item.IVA) + " no es el " + percentage(*rate) +
                            " % del neto " + amount(item.Importe) + " (sería " + amount(expected) +
                            "): revise el IVA de la línea.");
                }
            }
        }

        if (invoice.faulty || invoice.rate_refused) {
            return; // the run would never build this document
        }
        common::json::Value document;
        try {
            document = build_request_document(record, "", "", true);
        } catch (const std::exception& e) {
            // Whatever stops the building here becomes an error of this invoice, placed on its
            // first row with the exception's own text, and the rest of the sheet is still checked.
            add(Severity::Error, id, invoice.first_row, std::nullopt, e.what());
            return;
        }
        if (options_.journal != nullptr) {
            // The testing flag goes into a copy, so the fingerprint covers the chosen mode while
            // the document used for the totals below stays as it was built.
            common::json::Value as_sent = document;
            if (common::json::Value* auth = as_sent.find("Auth"); auth && auth->is_object()) {
                auth->as_object().set("testing", options_.testing);
            }
            // The position is stored because invoices finish in any order and
            // warn_about_earlier_emissions has to sort them back into sheet order.
            prints_.push_back({position, fingerprint(as_sent), id, invoice.first_row});
        }
        const common::json::Value* detail = document.find("FeCAEReq");
        detail = detail != nullptr ? detail->find("FeDetReq") : nullptr;
        if (detail == nullptr) {
            return;
        }
        const double total = member(*detail, "ImpTotal");
        // Invoices may end out of order, so the list grows to fit the position. If the invoice at
        // position 2 ends first, the list gets three slots, and the first two hold 0 until their
        // own invoices are checked.
        if (position >= totals_.size()) {
            totals_.resize(position + 1, 0.0);
        }
        totals_[position] = total;
        const double parts = member(*detail, "ImpTotConc") + member(*detail, "ImpNeto") +
                             member(*detail, "ImpOpEx") + member(*detail, "ImpTrib") +
                             member(*detail, "ImpIVA");
        // The parts must add up to the total, as 100 of net and 21 of VAT do to 121. same_amount
        // is used instead of == because sums of doubles are seldom exactly equal.
        if (!common::numbers::same_amount(total, parts)) {
            const std::string sums =
                "el total de la factura (ImpTotal " + amount(total) +
                ") no coincidiría con la suma de no gravado, neto, exento, tributos e IVA (" +
                amount(parts) + ") y el servicio la rechazará";
            // Tells whether some line explains the mismatch. If one does, the error goes on that
            // line; otherwise a single error goes on the invoice's first row.
            bool placed = false;
            for (std::size_t k = 0; k < invoice.items.size() && k < record.items.size(); ++k) {
                const ItemEntry& item = record.items[k];
                // The record holds the label's text here, not the code written in the sheet, so
                // the comparison is with "No Gravado" and not with "NG".
                const bool untaxed = is_label(item.AlicuotaIVA, "No Gravado") ||
                                     is_label(item.AlicuotaIVA, "Exento");
                // VAT on an untaxed line is a likely cause of the difference. Each such line gets
                // its own error, so the user can correct them all in one pass.
                if (untaxed && item.IVA != 0.0) {
                    placed = true;
                    add(Severity::Error, id, invoice.items[k].row, col::kIva,
                        "La línea es " + std::get<std::string>(item.AlicuotaIVA) + " y lleva IVA " +
                            amount(item.IVA) + ": " + sums +
                            ". Ponga el IVA en 0 o use la alícuota que corresponde.");
                }
            }
            if (!placed) {
                add(Severity::Error, id, invoice.first_row, std::nullopt,
                    "El total de la factura (ImpTotal " + amount(total) +
                        ") no coincide con la suma de no gravado, neto, exento, tributos e IVA (" +
                        amount(parts) +
                        "): el servicio la rechazará. Escriba los "
                        "importes con dos decimales como máximo.");
            }
        }
        if (total <= 0.0) {
            add(Severity::Warning, id, invoice.first_row, std::nullopt,
                "El total de la factura es " + amount(total) + ": revise los importes.");
        }

        const std::string tipo(common::text::trim(record.tipo_cbte));
        // Types 1 to 5 include debit and credit notes, so a type 3 with another document type and
        // no associated invoice gets this warning and the next one too.
        if (is_one_of(tipo, {"1", "2", "3", "4", "5"}) &&
            common::text::trim(record.doc_tipo) != "80") {
            add(Severity::Warning, id, invoice.first_row, col::kDocTipo,
                "Un comprobante A (tipo " + tipo +
                    ") suele requerir un receptor identificado por CUIT (Doc Tipo 80).");
        }
        if (is_one_of(tipo, {"2", "3", "7", "8", "12", "13", "52", "53", "202", "203", "207", "208",
                             "212", "213"}) &&
            record.CbtesAsoc.empty()) {
            add(Severity::Warning, id, invoice.first_row, col::kTipoCbteAsociado,
                "Una nota de débito o crédito (tipo " + tipo +
                    ") suele llevar el comprobante asociado: complete \"Tipo Cbte Asociado\", "
                    "\"Punto de Venta Cbte Asociado\" y \"Nro Cbte Asociado\".");
        }
    }

    // Held by reference, so the options must outlive the validator. Both functions that create one
    // keep it local, within the lifetime of their own argument.
    const ValidationOptions& options_;
    std::string journal_unavailable_; // why the journal could not be asked, when it could not
    const std::array<std::size_t, 17> header_index_;
    const std::size_t alicuota_index_;
    // Compact, with each text kept once: a sheet may have millions of problems.
    ProblemList problems_;
    std::vector<std::size_t> pending_; // problems of the current row still without their ID
    // The invoices whose last row is still to come, by position in sheet order.
    std::unordered_map<std::size_t, InvoiceInfo> open_invoices_;
    std::unordered_set<std::string> taxpayers_; // CUIT Representado of every invoice
    // Indexed by position in the sheet; a gap left by an invoice that was not built holds 0.
    std::vector<double> totals_;                // ImpTotal of each invoice that builds

    std::size_t rows_ = 0;
};

// True when the header line of `text` names a `Facturar` column as the run reads it.
bool header_has_facturar(std::string_view text) {
    // The byte order mark is removed first, because it would otherwise stick to the first column's
    // name and a leading `Facturar` column would not be found.
    common::csv::Reader reader(common::text::strip_bom(text), common::csv::kPipe);
    std::vector<std::string> header;
    // Only the first record is read. With an empty text the vector stays empty and the answer is
    // false.
    reader.next(header);
    return std::find(header.begin(), header.end(), col::kFacturar) != header.end();
}

} // namespace

// Weighs the first ten digits and takes the sum modulo 11; further digits are ignored, so a full
// CUIT can be passed. For 2000000000 the sum is 10 and 11 - 10 gives 1. The result is nullopt when
// there are not ten leading digits or when no digit fits them.
std::optional<int> cuit_check_digit(std::string_view digits) {
    static constexpr std::array<int, 10> kWeights = {5, 4, 3, 2, 7, 6, 5, 4, 3, 2};
    if (digits.size() < 10 || !all_digits(digits.substr(0, 10))) {
        return std::nullopt;
    }
    int sum = 0;
    for (std::size_t i = 0; i < 10; ++i) {
        sum += (digits[i] - '0') * kWeights[i];
    }
    const int check = 11 - sum % 11;
    // A sum divisible by 11 leaves 11, which is written as 0: 2000000006 sums to 10 + 12 = 22 and
    // ends in 0.
    if (check == 11) {
        return 0;
    }
    // Ten does not fit in one digit, so such a number has no valid ending: 2000000001 sums to 12,
    // which leaves 1 and gives 11 - 1 = 10.
    if (check == 10) {
        return std::nullopt;
    }
    return check;
}

bool is_valid_cuit(std::string_view cuit) {
    if (cuit.size() != 11 || !all_digits(cuit)) {
        return false;
    }
    std::optional<int> digit = cuit_check_digit(cuit);
    // Without a possible check digit no eleventh digit is accepted, so the number is invalid
    // whatever it ends in.
    return digit && cuit[10] - '0' == *digit;
}

std::size_t Validation::errors() const {
    return problems.errors();
}

std::size_t Validation::warnings() const {
    return problems.warnings();
}

// For a text the caller keeps: it is only viewed, and must stay alive until this returns.
Validation validate_invoice_sheet(std::string_view pipe_csv, const ValidationOptions& options) {
    Validator validator(options);
    const std::size_t invoices = read_invoice_records_streamed(pipe_csv, validator);
    return validator.finish(invoices, header_has_facturar(pipe_csv));
}

// For a text the caller gives up: it does the same checks, but frees the sheet before finish so
// that the text and the final sorting do not take up memory together. The caller's string is empty
// afterwards.
Validation validate_invoice_text(std::string&& pipe_csv, const ValidationOptions& options) {
    Validator validator(options);
    const std::size_t invoices = read_invoice_records_streamed(pipe_csv, validator);
    // Read before the text is released, since finish needs the answer and the header is gone after
    // the next line.
    const bool has_facturar = header_has_facturar(pipe_csv);
    // Swapping with a temporary really releases the buffer, while clear() would normally keep its
    // capacity.
    std::string().swap(pipe_csv);
    return validator.finish(invoices, has_facturar);
}

Validation validate_invoice_file(const std::filesystem::path& path,
                                 const ValidationOptions& options) {
    std::string bytes;
    try {
        bytes = common::fs::read_file(path);
    } catch (const common::Error&) {
        // The reader's own error is replaced by one that names the file in the user's language;
        // other exceptions pass through unchanged.
        throw common::Error("No se pudo abrir el archivo CSV \"" + path.string() + "\".");
    }
    // The bytes are moved so that validate_invoice_text can free them early; passing them as a
    // view would keep the whole file in memory until the end.
    return validate_invoice_text(std::move(bytes), options);
}

} // namespace facturador

// The simulated PDF service and its invoice drawing (cairo and pango), declared in sim/pdf.h.

#include "sim/pdf.h"

#include "common/error.h"
#include "common/free_with.h"
#include "common/numbers.h"
#include "common/text.h"

#include <cairo-pdf.h>
#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace sim {

namespace json = common::json;

namespace {

// --- Reading the result document --------------------------------------------------------

const json::Value* at(const json::Value& root, std::initializer_list<const char*> path) {
    // Each step searches the value found by the step before, and the first missing member ends the
    // walk with null. An empty path returns the address of root itself.
    const json::Value* v = &root;
    for (const char* step : path) {
        v = v->find(step);
        if (v == nullptr) {
            return nullptr;
        }
    }
    return v;
}

// The authorisation detail sits seven members deep in the answer. Null here means any one of them
// is absent: render_pdf then answers 422, while invoice_pdf goes on with an empty value and prints
// dashes.
const json::Value* detail_of(const json::Value& result) {
    return at(result, {"Response", "Envelope", "Body", "FECAESolicitarResponse",
                       "FECAESolicitarResult", "FeDetResp", "FECAEDetResponse"});
}

// A member as printed: texts as they are, numbers in their JSON form, "-" when absent or null.
std::string text_of(const json::Value* v) {
    if (v == nullptr || v->is_null()) {
        return "-";
    }
    // An empty text also becomes "-", so callers such as zero_padded need to know just one marker
    // for "nothing to show".
    if (v->is_string()) {
        return v->as_string().empty() ? "-" : v->as_string();
    }
    if (v->is_integer()) {
        return v->integer_digits();
    }
    if (v->is_double()) {
        return common::numbers::shortest(v->as_double());
    }
    if (v->is_bool()) {
        return v->as_bool() ? "sí" : "no";
    }
    // Arrays and objects end here: they have no one-line form.
    return "-";
}

// Absent members and non-numbers, even a text made of digits, count as 0.0, so a missing amount is
// drawn as "0,00" and not as the "-" that text_of gives.
double number_of(const json::Value* v) {
    return v != nullptr && v->is_number() ? v->as_double() : 0.0;
}

// 1234.5 -> "1.234,50"
std::string money(double value) {
    std::string fixed = common::numbers::fixed2(value);
    // The sign is taken off before grouping because the loop counts characters from the right.
    // Left in, "-123456" has seven characters and would come out as "-.123.456".
    bool negative = !fixed.empty() && fixed[0] == '-';
    if (negative) {
        fixed.erase(0, 1);
    }
    // The split relies on fixed2 writing a '.' before the two decimals; both the whole part and
    // the decimals are cut from this position.
    const std::size_t dot = fixed.find('.');
    std::string whole = fixed.substr(0, dot);
    std::string out;
    for (std::size_t i = 0; i < whole.size(); ++i) {
        // A point goes in wherever a multiple of three digits remains. For "1234" that is at i =
        // 1, with three left, giving "1.234"; the i > 0 test keeps "123" from becoming ".123".
        if (i > 0 && (whole.size() - i) % 3 == 0) {
            out.push_back('.');
        }
        out.push_back(whole[i]);
    }
    // Appended piece by piece: GCC 12 at -O3 reports a false -Wrestrict on a literal plus a
    // temporary string.
    out += ',';
    out += fixed.substr(dot + 1);
    std::string sign = negative ? "-" : "";
    sign += out;
    return sign;
}

// 2.5 -> "2,5"; 21.0 -> "21"
std::string quantity(const json::Value* v) {
    // Only JSON numbers are reshaped. A text such as "2.5" goes through text_of and keeps its
    // point.
    if (v == nullptr || !v->is_number()) {
        return text_of(v);
    }
    std::string text =
        v->is_integer() ? v->integer_digits() : common::numbers::shortest(v->as_double());
    // This must run before the point is replaced, since it looks for ".0". An integer such as 100
    // has no point and keeps its zeros.
    if (text.size() > 2 && text.compare(text.size() - 2, 2, ".0") == 0) {
        text.resize(text.size() - 2);
    }
    std::replace(text.begin(), text.end(), '.', ',');
    return text;
}

// "20240305" -> "05/03/2024"; anything else as it is.
std::string date_of(const json::Value* v) {
    std::string t = text_of(v);
    // Only the shape is tested, eight digits, not whether the date exists. Going through text_of
    // first means 20240305 works both as a JSON integer and as a text, and a missing date stays
    // "-".
    if (t.size() == 8 &&
        std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return t.substr(6, 2) + "/" + t.substr(4, 2) + "/" + t.substr(0, 4);
    }
    return t;
}

// Pads on the left and never cuts: "12" at width 5 gives "00012", while a longer number is
// returned whole. "-" is left alone so that a missing number does not turn into "0000-".
std::string zero_padded(const std::string& digits, std::size_t width) {
    if (digits.size() >= width || digits == "-") {
        return digits;
    }
    return std::string(width - digits.size(), '0') + digits;
}

// The letter goes large in the box at the top centre of the page; the name heads the right column.
// Both also form the title in the PDF metadata.
struct VoucherKind {
    std::string letter;
    std::string name;
};

// The key is the type code as text_of prints it, so 1 and "1" find the same entry. Unknown codes,
// and the "-" of a missing one, give X / COMPROBANTE instead of failing.
VoucherKind voucher_kind(const std::string& tipo) {
    static const std::map<std::string, VoucherKind> kinds = {
        {"1", {"A", "FACTURA"}},
        {"2", {"A", "NOTA DE DÉBITO"}},
        {"3", {"A", "NOTA DE CRÉDITO"}},
        {"4", {"A", "RECIBO"}},
        {"6", {"B", "FACTURA"}},
        {"7", {"B", "NOTA DE DÉBITO"}},
        {"8", {"B", "NOTA DE CRÉDITO"}},
        {"9", {"B", "RECIBO"}},
        {"11", {"C", "FACTURA"}},
        {"12", {"C", "NOTA DE DÉBITO"}},
        {"13", {"C", "NOTA DE CRÉDITO"}},
        {"15", {"C", "RECIBO"}},
        {"51", {"M", "FACTURA"}},
        {"52", {"M", "NOTA DE DÉBITO"}},
        {"53", {"M", "NOTA DE CRÉDITO"}},
        {"201", {"A", "FACTURA DE CRÉDITO ELECTRÓNICA"}},
        {"206", {"B", "FACTURA DE CRÉDITO ELECTRÓNICA"}},
        {"211", {"C", "FACTURA DE CRÉDITO ELECTRÓNICA"}},
    };
    auto it = kinds.find(tipo);
    return it == kinds.end() ? VoucherKind{"X", "COMPROBANTE"} : it->second;
}

// An unlisted code stays visible in the label: "94" gives "Doc. 94", and a missing one gives "Doc.
// -".
std::string document_kind(const std::string& doc_tipo) {
    static const std::map<std::string, std::string> kinds = {{"80", "CUIT"},
                                                             {"86", "CUIL"},
                                                             {"87", "CDI"},
                                                             {"96", "DNI"},
                                                             {"99", "Doc. (sin identificar)"}};
    auto it = kinds.find(doc_tipo);
    return it == kinds.end() ? "Doc. " + doc_tipo : it->second;
}

// An id without an entry is returned as it came, so the page shows the raw code, or "-" when it is
// missing.
std::string receiver_condition(const std::string& id) {
    static const std::map<std::string, std::string> names = {
        {"1", "IVA Responsable Inscripto"},
        {"4", "IVA Sujeto Exento"},
        {"5", "Consumidor Final"},
        {"6", "Responsable Monotributo"},
        {"7", "Sujeto No Categorizado"},
        {"8", "Proveedor del Exterior"},
        {"9", "Cliente del Exterior"},
        {"10", "IVA Liberado – Ley N° 19.640"},
        {"13", "Monotributista Social"},
        {"15", "IVA No Alcanzado"},
        {"16", "Monotributo Trabajador Independiente Promovido"},
    };
    auto it = names.find(id);
    return it == names.end() ? id : it->second;
}

// The percent sign is added to numbers only: 10.5 gives "10,5%", while a rate sent as text is
// printed unchanged.
std::string rate_text(const json::Value* v) {
    if (v != nullptr && v->is_number()) {
        return quantity(v) + "%";
    }
    return text_of(v);
}

// --- Drawing ----------------------------------------------------------------------------

constexpr double kPageWidth = 595.28; // A4 in points
constexpr double kPageHeight = 841.89;
// The margin leaves 595.28 - 72 = 523.28 points of usable width, which the item column widths in
// invoice_pdf have to fit.
constexpr double kMargin = 36.0;

enum class Align { Left, Right, Center };

// A thin layer over a borrowed cairo context, which must outlive it. Coordinates are points from
// the top left corner with y growing downwards. text() reports the height it used, and that is how
// invoice_pdf stacks lines whose wrapping it can't know beforehand.
class Page {
public:
    explicit Page(cairo_t* cr) : cr_(cr) {}

    // Draws `text` in a box `width` wide with its top at `y`; returns the height used.
    double text(double x, double y, double width, const std::string& text, double size,
                bool bold = false, Align align = Align::Left, bool wrap = true) {
        std::unique_ptr<PangoLayout, common::FreeWith<g_object_unref>> layout(
            pango_cairo_create_layout(cr_));
        std::unique_ptr<PangoFontDescription, common::FreeWith<pango_font_description_free>> font(
            pango_font_description_from_string("DejaVu Sans"));
        // An absolute size ignores the font map's resolution, so 8 means 8 points on the page. The
        // plain size call would scale it by the dots per inch in force.
        pango_font_description_set_absolute_size(font.get(), size * PANGO_SCALE);
        pango_font_description_set_weight(font.get(),
                                          bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
        pango_layout_set_font_description(layout.get(), font.get());
        pango_layout_set_width(layout.get(), static_cast<int>(width * PANGO_SCALE));
        // Without wrapping, a text too long for its width is cut with an ellipsis and stays on one
        // line, which fixed-height places such as the column titles need.
        if (!wrap) {
            pango_layout_set_ellipsize(layout.get(), PANGO_ELLIPSIZE_END);
        }
        pango_layout_set_wrap(layout.get(), PANGO_WRAP_WORD_CHAR);
        pango_layout_set_alignment(layout.get(), align == Align::Left    ? PANGO_ALIGN_LEFT
                                                 : align == Align::Right ? PANGO_ALIGN_RIGHT
                                                                         : PANGO_ALIGN_CENTER);
        // Texts from the document may be any bytes: pango needs valid UTF-8.
        const std::string shown = common::text::is_valid_utf8(text) ? text : "?";
        pango_layout_set_text(layout.get(), shown.c_str(), static_cast<int>(shown.size()));
        // x is the left edge of the box for every alignment: pango places the lines inside the
        // width set above, so callers never work out a right-aligned start themselves.
        cairo_move_to(cr_, x, y);
        pango_cairo_show_layout(cr_, layout.get());
        int w = 0;
        int h = 0;
        pango_layout_get_size(layout.get(), &w, &h);
        // Pango measures in units of 1/PANGO_SCALE; the division brings the height back to points
        // so that it can be added to y.
        return static_cast<double>(h) / PANGO_SCALE;
    }

    // A negative gray_fill draws the outline only. A filled box covers whatever is already under
    // it, so it has to be drawn before its contents.
    void box(double x, double y, double w, double h, double gray_fill = -1) {
        cairo_rectangle(cr_, x, y, w, h);
        if (gray_fill >= 0) {
            cairo_set_source_rgb(cr_, gray_fill, gray_fill, gray_fill);
            // The preserving fill keeps the rectangle as the current path for the stroke below.
            // Black is then set again for that stroke and for the texts that follow.
            cairo_fill_preserve(cr_);
            cairo_set_source_rgb(cr_, 0, 0, 0);
        }
        cairo_set_line_width(cr_, 0.8);
        cairo_stroke(cr_);
    }

    void line(double x1, double y1, double x2, double y2) {
        cairo_move_to(cr_, x1, y1);
        cairo_line_to(cr_, x2, y2);
        cairo_set_line_width(cr_, 0.8);
        cairo_stroke(cr_);
    }

    cairo_t* cr() { return cr_; }

private:
    cairo_t* cr_;
};

// The position of a PNG load in progress. It only views the bytes, so their owner must stay alive
// until the load ends.
struct PngReader {
    std::string_view bytes;
    std::size_t offset = 0;
};

cairo_status_t read_png(void* closure, unsigned char* data, unsigned int length) {
    auto* reader = static_cast<PngReader*>(closure);
    // Cairo expects exactly `length` bytes or an error. A truncated file ends here, and
    // invoice_pdf sees it in the surface's status. The subtraction can't wrap because offset only
    // advances after this check.
    if (reader->bytes.size() - reader->offset < length) {
        return CAIRO_STATUS_READ_ERROR;
    }
    std::memcpy(data, reader->bytes.data() + reader->offset, length);
    reader->offset += length;
    return CAIRO_STATUS_SUCCESS;
}

// The closure is the string that collects the PDF. Cairo may call this up to the moment the
// surface is finished, so the string must outlive the surface.
cairo_status_t write_pdf(void* closure, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

using SurfacePtr = std::unique_ptr<cairo_surface_t, common::FreeWith<cairo_surface_destroy>>;

// Draws the logo scaled into the box (x, y, w, h), keeping its proportions.
void draw_logo(cairo_t* cr, cairo_surface_t* logo, double x, double y, double w, double h) {
    const double lw = cairo_image_surface_get_width(logo);
    const double lh = cairo_image_surface_get_height(logo);
    // Guards the divisions below against an image with no width or height.
    if (lw <= 0 || lh <= 0) {
        return;
    }
    // The smaller ratio makes both sides fit. A 400 x 100 logo in the 110 x 44 box gets min(0.275,
    // 0.44) = 0.275 and is drawn 110 x 27.5, against the top left of the box and not centred.
    const double scale = std::min(w / lw, h / lh);
    // Saving and restoring keeps the shift, the scale and the logo as paint source from leaking
    // into the drawing that comes after.
    cairo_save(cr);
    cairo_translate(cr, x, y);
    cairo_scale(cr, scale, scale);
    cairo_set_source_surface(cr, logo, 0, 0);
    cairo_paint(cr);
    cairo_restore(cr);
}

// Fontconfig and pango's font map are shared by the whole process: one render at a time.
std::mutex render_mutex;

} // namespace

// Draws from top to bottom with y as a running cursor that each block moves on. Frames around
// blocks of unknown height are stroked after their texts, once y tells where they end. Everything
// goes on a single page, so long item lists are cut short.
std::string invoice_pdf(const json::Value& result, std::string_view png_logo,
                        bool subtotal_with_vat) {
    SurfacePtr logo;
    if (!png_logo.empty()) {
        PngReader reader{png_logo};
        // Cairo reads the whole stream before returning, so a local reader is enough. A failed
        // load still returns a surface, never null, which is why the status is tested and not the
        // pointer.
        logo.reset(cairo_image_surface_create_from_png_stream(read_png, &reader));
        if (cairo_surface_status(logo.get()) != CAIRO_STATUS_SUCCESS) {
            throw common::Error("El logo no es una imagen PNG válida.");
        }
    }

    // Takes the place of any missing branch, so the code below can hold references and call find
    // without null checks. Those references may point to it until the end of the function.
    const json::Value empty;
    const json::Value* req = at(result, {"Request"});
    auto under_request = [req,
                          &empty](std::initializer_list<const char*> path) -> const json::Value& {
        const json::Value* found = req != nullptr ? at(*req, path) : nullptr;
        return found != nullptr ? *found : empty;
    };
    const json::Value& auth = under_request({"Auth"});
    const json::Value& cab = under_request({"FeCAEReq", "FeCabReq"});
    const json::Value& det = under_request({"FeCAEReq", "FeDetReq"});
    // The voucher number, the CAE and its due date are taken from this answer; the sale's other
    // data come from the request.
    const json::Value* detail_ptr = detail_of(result);
    const json::Value& detail = detail_ptr ? *detail_ptr : empty;

    const std::string tipo = text_of(cab.find("CbteTipo"));
    const VoucherKind kind = voucher_kind(tipo);

    // Taken after the logo is decoded and held until the return. Surface and context are declared
    // later, so they are destroyed before the lock is released, also when an exception leaves the
    // function.
    std::lock_guard lock(render_mutex);
    std::string pdf;
    // pdf is declared before the surface because write_pdf appends to it, possibly as late as the
    // surface's destruction.
    SurfacePtr surface(
        cairo_pdf_surface_create_for_stream(write_pdf, &pdf, kPageWidth, kPageHeight));
    // For type 1, point of sale 3 and number 12 this gives "FACTURA A 00003-00000012".
    const std::string title = kind.name + " " + kind.letter + " " +
                              zero_padded(text_of(cab.find("PtoVta")), 5) + "-" +
                              zero_padded(text_of(detail.find("CbteDesde")), 8);
    cairo_pdf_surface_set_metadata(surface.get(), CAIRO_PDF_METADATA_TITLE, title.c_str());
    cairo_pdf_surface_set_metadata(surface.get(), CAIRO_PDF_METADATA_CREATOR,
                                   "quenfa-sim (simulador de Quenfa)");
    std::unique_ptr<cairo_t, common::FreeWith<cairo_destroy>> context(cairo_create(surface.get()));
    Page page(context.get());
    cairo_set_source_rgb(page.cr(), 0, 0, 0);

    const double left = kMargin;
    const double right = kPageWidth - kMargin;
    const double width = right - left;
    const double middle = left + width / 2;

    // Header: issuer on the left, the letter in the middle, the voucher on the right.
    const double head_top = kMargin;
    const double head_height = 128;
    page.box(left, head_top, width, head_height);
    // The dividing line starts 52 points down, where the letter box drawn next ends.
    page.line(middle, head_top + 52, middle, head_top + head_height);
    page.box(middle - 24, head_top, 48, 52, 1.0);
    page.text(middle - 24, head_top + 4, 48, kind.letter, 28, true, Align::Center);
    page.text(middle - 24, head_top + 38, 48, "COD. " + zero_padded(tipo, 3), 6.5, false,
              Align::Center);

    double y = head_top + 8;
    // Starting at left + 8, this width ends 28 points before the middle. The letter box reaches 24
    // to the left of it, so 4 points stay free.
    const double issuer_width = width / 2 - 36;
    // With a logo, the issuer's texts begin 50 points lower, its 44 of height plus a gap, and the
    // name is set smaller to help it fit the fixed header height.
    if (logo) {
        draw_logo(page.cr(), logo.get(), left + 8, y, 110, 44);
        y += 50;
    }
    y += page.text(left + 8, y, issuer_width, text_of(auth.find("Denominacion_Representado")),
                   logo ? 11 : 13, true);
    y += 2;
    y += page.text(left + 8, y, issuer_width,
                   "Domicilio comercial: " + text_of(det.find("Domicilio_emisor")), 8);
    page.text(left + 8, y, issuer_width,
              "Condición frente al IVA: " + text_of(auth.find("Condicion_IVA")), 8);

    double ry = head_top + 8;
    const double rx = middle + 30;
    const double rw = right - rx - 8;
    ry += page.text(rx, ry, rw, kind.name, 15, true);
    ry += 4;
    ry += page.text(rx, ry, rw, "Punto de Venta: " + zero_padded(text_of(cab.find("PtoVta")), 5),
                    8.5, true);
    ry += page.text(rx, ry, rw, "Comp. Nro: " + zero_padded(text_of(detail.find("CbteDesde")), 8),
                    8.5, true);
    ry += page.text(rx, ry, rw, "Fecha de Emisión: " + date_of(det.find("CbteFch")), 8.5);
    page.text(rx, ry, rw, "CUIT: " + text_of(auth.find("Cuit")), 8.5);

    // Receiver and sale.
    y = head_top + head_height + 8;
    // Kept so the frame can be drawn after the texts, when wrapping has settled the height. That
    // box has no fill, so it doesn't cover them.
    const double receiver_top = y;
    y += 6;
    const std::string doc_tipo = text_of(det.find("DocTipo"));
    y += page.text(
        left + 8, y, width - 16,
        document_kind(doc_tipo) + ": " + text_of(det.find("DocNro")) +
            "    Apellido y Nombre / Razón Social: " + text_of(det.find("Denominacion_receptor")),
        8.5);
    y += page.text(left + 8, y, width - 16,
                   "Condición frente al IVA: " +
                       receiver_condition(text_of(det.find("CondicionIVAReceptorId"))) +
                       "    Domicilio: " + text_of(det.find("Domicilio_receptor")),
                   8.5);
    y += page.text(left + 8, y, width - 16,
                   "Condición de venta: " + text_of(det.find("Condicion_venta")), 8.5);
    const std::string concepto = text_of(det.find("Concepto"));
    // The billed period and payment due date are printed only for these two values. The comparison
    // is on text, so 2 and "2" behave alike.
    if (concepto == "2" || concepto == "3") {
        y += page.text(left + 8, y, width - 16,
                       "Período facturado desde: " + date_of(det.find("FchServDesde")) +
                           "  hasta: " + date_of(det.find("FchServHasta")) +
                           "    Vto. para el pago: " + date_of(det.find("FchVtoPago")),
                       8.5);
    }
    y += 6;
    page.box(left, receiver_top, width, y - receiver_top);

    // Items.
    y += 10;
    struct Column {
        const char* title;
        double width;
        Align align;
    };
    // The widths add up to 523 of the 523.28 points available, so widening one column means
    // narrowing another. The cells of each item are matched to these columns by index and must
    // keep the same order and count.
    const Column columns[] = {
        {"Descripción", 165, Align::Left},
        {"Cantidad", 48, Align::Right},
        {"Precio unit.", 62, Align::Right},
        {"Bonif.", 58, Align::Right},
        {"Alíc. IVA", 46, Align::Right},
        {"IVA", 60, Align::Right},
        {subtotal_with_vat ? "Subtotal" : "Importe", 84, Align::Right},
    };
    const double row_top = y;
    page.box(left, y, width, 16, 0.85);
    double cx = left;
    for (const Column& c : columns) {
        page.text(cx + 4, y + 3, c.width - 8, c.title, 7.5, true, c.align, false);
        cx += c.width;
    }
    y += 20;
    const json::Value* items = det.find("Items");
    // A missing or non-array Items counts as zero: the title bar and frame are still drawn, with
    // no rows.
    const std::size_t count = items && items->is_array() ? items->as_array().size() : 0;
    constexpr double kItemsBottom = 600;
    for (std::size_t i = 0; i < count; ++i) {
        // The check comes before each row, so an item that starts at or above 600 is drawn whole
        // even if it runs past it. With 40 items and a stop at i = 30, the note announces 10 more.
        if (y > kItemsBottom) {
            page.text(left + 4, y, width - 8,
                      "… y " + std::to_string(count - i) + " ítems más en el comprobante.", 8);
            y += 14;
            break;
        }
        const json::Value& item = items->as_array()[i];
        double amount = number_of(item.find("Importe"));
        if (subtotal_with_vat) {
            // The item's own Subtotal wins when it is a number; otherwise Importe and IVA are
            // added, so 100 and 21 give 121.
            const json::Value* subtotal = item.find("Subtotal");
            amount = subtotal && subtotal->is_number() ? subtotal->as_double()
                                                       : amount + number_of(item.find("IVA"));
        }
        const std::string cells[] = {
            text_of(item.find("Descripcion")),
            quantity(item.find("Cantidad")),
            money(number_of(item.find("PrecioUnitario"))),
            money(number_of(item.find("Bonificacion"))),
            rate_text(item.find("AlicuotaIVA")),
            money(number_of(item.find("IVA"))),
            money(amount),
        };
        double height = 0;
        cx = left;
        for (std::size_t k = 0; k < std::size(columns); ++k) {
            // The tallest cell sets the row's height, so a description wrapped over several lines
            // pushes the next item down and nothing overlaps.
            height = std::max(height, page.text(cx + 4, y, columns[k].width - 8, cells[k], 8, false,
                                                columns[k].align));
            cx += columns[k].width;
        }
        y += height + 4;
    }
    page.box(left, row_top, width, y - row_top + 2);

    // Totals, right aligned.
    y = std::max(y + 14, 640.0);
    const double label_x = middle;
    const double label_w = width / 2 - 110;
    const double value_x = right - 104;
    // Captures y by reference and moves it on after each line, so the order of the calls below is
    // the order on the page. Labels end 110 points before the right margin and amounts start 104
    // before it, which leaves a gap of 6.
    auto total_line = [&](const std::string& label, double value, bool bold = false) {
        page.text(label_x, y, label_w, label + ": $", bold ? 10 : 8.5, bold, Align::Right);
        page.text(value_x, y, 100, money(value), bold ? 10 : 8.5, bold, Align::Right);
        y += bold ? 15 : 12;
    };
    const double totals_top = y - 6;
    total_line("Importe Neto Gravado", number_of(det.find("ImpNeto")));
    total_line("Importe No Gravado", number_of(det.find("ImpTotConc")));
    total_line("Importe Exento", number_of(det.find("ImpOpEx")));
    const json::Value* iva = det.find("Iva");
    if (iva && iva->is_array()) {
        // Maps the Id of a VAT entry to the rate printed: 5 gives "IVA 21%". An Id not listed is
        // shown as it is, without the percent sign.
        static const std::map<std::string, std::string> rates = {
            {"3", "0"}, {"9", "2,5"}, {"8", "5"}, {"4", "10,5"}, {"5", "21"}, {"6", "27"}};
        for (const json::Value& entry : iva->as_array()) {
            const std::string id = text_of(entry.find("Id"));
            auto r = rates.find(id);
            total_line("IVA " + (r == rates.end() ? id : r->second + "%"),
                       number_of(entry.find("Importe")));
        }
    }
    total_line("IVA total", number_of(det.find("ImpIVA")));
    total_line("Importe Otros Tributos", number_of(det.find("ImpTrib")));
    // The line needs both the option and the member. When the member is there but isn't a number,
    // number_of makes it "0,00".
    if (subtotal_with_vat && det.find("Subsubtotal")) {
        total_line("Subtotal con IVA", number_of(det.find("Subsubtotal")));
    }
    total_line("Importe Total", number_of(det.find("ImpTotal")), true);
    page.box(middle, totals_top, width / 2, y - totals_top + 2);

    // Authorisation.
    y = std::max(y + 16, 760.0);
    page.line(left, y - 6, right, y - 6);
    page.text(left, y, width / 2, "CAE N°: " + text_of(detail.find("CAE")), 10, true);
    page.text(middle, y, width / 2, "Fecha de Vto. de CAE: " + date_of(detail.find("CAEFchVto")),
              10, true, Align::Right);
    // Nothing resets this gray, so the footer has to stay the last text drawn, or later text would
    // be gray too.
    cairo_set_source_rgb(page.cr(), 0.45, 0.45, 0.45);
    page.text(left, kPageHeight - kMargin - 10, width,
              "Comprobante generado por el simulador de Quenfa: sin validez fiscal.", 7, false,
              Align::Center);

    // The order matters: the context lets go of the surface first, then finishing writes the rest
    // of the PDF into pdf. The status is read after that because it keeps any earlier error and
    // also covers this last write.
    context.reset();
    cairo_surface_finish(surface.get());
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) {
        throw common::Error(std::string("No se pudo dibujar el PDF: ") +
                            cairo_status_to_string(cairo_surface_status(surface.get())));
    }
    surface.reset();
    return pdf;
}

// Checks run from the outside in and the first failure answers at once: the form's shape, then the
// JSON file, then the optional parts, and only then the drawing.
Answer render_pdf(const Params& query, const std::vector<FormPart>& parts) {
    auto flag = query.find("subtotal_incluido_iva");
    if (flag == query.end() || (flag->second != "true" && flag->second != "false")) {
        return json_error(400, "El parámetro subtotal_incluido_iva debe ser \"true\" o \"false\".");
    }
    // Points into `parts`, which must stay unchanged while the map is in use.
    std::map<std::string, const FormPart*> by_name;
    for (const FormPart& part : parts) {
        if (part.name != "subtotal_incluido_iva" && part.name != "json_file" &&
            part.name != "logo_file" && part.name != "template_file") {
            return json_error(400, "Parte desconocida en el formulario: \"" + part.name + "\".");
        }
        // emplace leaves the first entry alone and reports false when the name is already there,
        // which is how a repeated part shows up.
        if (!by_name.emplace(part.name, &part).second) {
            return json_error(400, "La parte \"" + part.name + "\" está repetida.");
        }
    }
    auto field = by_name.find("subtotal_incluido_iva");
    // A file name marks an uploaded file, so a part with one doesn't count as the text field.
    if (field == by_name.end() || !field->second->filename.empty()) {
        return json_error(400, "Falta el campo de texto subtotal_incluido_iva del formulario.");
    }
    if (field->second->content != flag->second) {
        return json_error(400, "El campo subtotal_incluido_iva no coincide con el parámetro.");
    }
    auto json_part = by_name.find("json_file");
    if (json_part == by_name.end()) {
        return json_error(400, "Falta el archivo json_file.");
    }
    const FormPart& file = *json_part->second;
    const std::string& name = file.filename;
    // At least six characters means something must precede ".json"; it also keeps the subtraction
    // from wrapping on short names. The match is case-sensitive, so "A.JSON" is refused.
    if (name.size() < 6 || name.compare(name.size() - 5, 5, ".json") != 0) {
        return json_error(400,
                          "json_file debe ser un archivo .json (se recibió \"" + name + "\").");
    }
    // Compared as a whole: a type with a parameter after it, such as a charset, doesn't match.
    if (file.content_type != "application/json") {
        return json_error(415, "json_file debe tener el tipo application/json.");
    }
    if (!common::text::is_valid_utf8(file.content)) {
        return json_error(400, "json_file no está en UTF-8.");
    }
    json::Value result;
    try {
        result = json::parse(file.content);
    } catch (const json::ParseError& e) {
        return json_error(422, std::string("json_file no es JSON: ") + e.what());
    }
    const json::Value* detail = detail_of(result);
    // invoice_pdf would draw a document without this branch as dashes, so the required parts are
    // enforced here, before any drawing.
    if (detail == nullptr || !detail->is_object()) {
        return json_error(422, "json_file no tiene el detalle de autorización (FECAEDetResponse).");
    }
    const json::Value* cae = detail->find("CAE");
    if (cae == nullptr || cae->is_null()) {
        return json_error(422, "La factura no tiene CAE: no se genera el PDF.");
    }
    if (at(result, {"Request", "FeCAEReq", "FeDetReq"}) == nullptr) {
        return json_error(422, "json_file no tiene la solicitud (Request.FeCAEReq.FeDetReq).");
    }

    std::string notes;
    // Only a view of the part's content, valid as long as `parts` is.
    std::string_view logo;
    if (auto it = by_name.find("logo_file"); it != by_name.end()) {
        static constexpr char kPngSignature[] = "\x89PNG\r\n\x1a\n";
        // A file without the PNG signature isn't an error: the logo stays empty and the log gets a
        // note. One that has the signature but can't be decoded makes invoice_pdf throw, which
        // becomes a 422 below.
        if (it->second->content.compare(0, 8, kPngSignature) == 0) {
            logo = it->second->content;
        } else {
            notes += ", logo no PNG sin dibujar";
        }
    }
    if (auto it = by_name.find("template_file"); it != by_name.end()) {
        if (it->second->content_type != "text/html") {
            return json_error(415, "template_file debe tener el tipo text/html.");
        }
        notes += ", plantilla recibida (no se usa)";
    }

    Answer answer;
    try {
        answer.body = invoice_pdf(result, logo, flag->second == "true");
    } catch (const common::Error& e) {
        return json_error(422, e.what());
    }
    answer.content_type = "application/pdf";
    // The server adds this to its log line, for example "factura.json, logo no PNG sin dibujar".
    answer.detail = name + notes;
    return answer;
}

} // namespace sim

// The request document builder declared in facturador/request_document.h, in named steps.

#include "facturador/request_document.h"

#include "common/error.h"

#include <algorithm>
#include <vector>

namespace facturador {

namespace json = common::json;
using common::numbers::Number;
using common::numbers::round2;

namespace {

// Sum that keeps integer + integer an integer (only ever 0 + 0 here) and otherwise adds doubles.
Number add(Number a, Number b) {
    // Both operands must be integers for the result to stay one; a single real operand makes it
    // real. The integer sum passes through double, which is exact for whole numbers up to 2^53.
    if (a.is_integer() && b.is_integer()) {
        return Number::integer(static_cast<long long>(a.as_double() + b.as_double()));
    }
    return Number::real(a.as_double() + b.as_double());
}

// A rate is either a percentage (double) or a text. A new alternative in RateValue would need its
// own branch here, since std::get throws when the value holds something else.
json::Value rate_to_json(const RateValue& value) {
    if (const double* percentage = std::get_if<double>(&value)) {
        return json::Value(*percentage);
    }
    return json::Value(std::get<std::string>(value));
}

// The record's items and the adjustment items both pass through here, so they have the same
// members in the same order. Cantidad goes through to_json because it is a Number, integer or
// real.
json::Value item_to_json(const ItemEntry& item) {
    json::Object o;
    o.set("Descripcion", item.Descripcion);
    o.set("Cantidad", json::to_json(item.Cantidad));
    o.set("PrecioUnitario", item.PrecioUnitario);
    o.set("Bonificacion", item.Bonificacion);
    o.set("AlicuotaIVA", rate_to_json(item.AlicuotaIVA));
    o.set("IVA", item.IVA);
    o.set("Importe", item.Importe);
    return json::Value(std::move(o));
}

// A percentage is not a label, and the comparison is exact: "exento" does not match "Exento".
bool is_label(const RateValue& value, const char* label) {
    const std::string* text = std::get_if<std::string>(&value);
    return text != nullptr && *text == label;
}

// VAT summed per rate code, for the invoice total. Text rates that the table accepts, such as
// "Monotributo", are grouped here as well.
struct CodeGroup {
    std::string code;
    Number vat;
};

// Base and VAT summed per percentage, for the adjustments and the Iva list. Items rated with a
// text do not enter these groups.
struct RateGroup {
    double rate;
    Number base;
    Number vat;
};

// The service dates are filled in for concepto "2" and "3", compared as text. For other values the
// caller still sets the member, with an empty Value, so the document keeps its shape.
json::Value service_date(const InvoiceRecord& record, const std::string& date) {
    if (record.concepto == "2" || record.concepto == "3") {
        return json::Value(convertir_fecha(date));
    }
    return json::Value();
}

} // namespace

std::optional<std::string> rate_outside_table(const RateValue& rate) {
    // The two labels are accepted before the table is asked, so they pass whether or not rate_code
    // knows them.
    if (is_label(rate, "No Gravado") || is_label(rate, "Exento") || rate_code(rate)) {
        return std::nullopt;
    }
    const std::string* text = std::get_if<std::string>(&rate);
    return text ? *text : common::numbers::shortest(std::get<double>(rate));
}

std::string convertir_fecha(std::string_view fecha) {
    // Byte offset of every code point, plus the end.
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < fecha.size(); ++i) {
        // In UTF-8 a byte of the form 10xxxxxx continues a character, so every other byte starts
        // one. An accented letter thus counts as one position.
        if ((static_cast<unsigned char>(fecha[i]) & 0xC0) != 0x80) {
            starts.push_back(i);
        }
    }
    const std::size_t count = starts.size();
    // The end offset is added after count is taken, so starts[to] is valid even when to equals
    // count.
    starts.push_back(fecha.size());
    // Code points [from, to) clipped to the text, as a slice does.
    auto slice = [&](std::size_t from, std::size_t to) {
        from = std::min(from, count);
        to = std::min(to, count);
        // A text shorter than a requested part gives an empty piece instead of an out-of-range
        // access; "" therefore converts to "".
        if (from >= to) {
            return std::string_view();
        }
        return fecha.substr(starts[from], starts[to] - starts[from]);
    };
    std::string out;
    // "05/03/2024" gives "2024", "03" and "05". "5/3/2024" gives "24", "/2" and "5/", because the
    // positions are fixed and the slashes are not looked for.
    out.append(slice(6, count));
    out.append(slice(3, 5));
    out.append(slice(0, 2));
    return out;
}

namespace {

// 1. Code groups over every item that is neither "No Gravado" nor "Exento".
std::vector<CodeGroup> code_groups_of(const InvoiceRecord& record) {
    // Groups keep the order in which their codes first appear, which is also the order in which
    // their VAT is added later.
    std::vector<CodeGroup> code_groups;
    for (const ItemEntry& item : record.items) {
        if (is_label(item.AlicuotaIVA, "No Gravado") || is_label(item.AlicuotaIVA, "Exento")) {
            continue;
        }
        // An unknown rate ends the build here. The later steps rely on every percentage having a
        // code in the table.
        if (std::optional<std::string> shown = rate_outside_table(item.AlicuotaIVA)) {
            throw common::Error("La alícuota de IVA \"" + *shown +
                                "\" no figura en la tabla de alícuotas.");
        }
        // The code has a value at this point: both labels were skipped above, and any other rate
        // without a code has just been refused.
        std::optional<std::string> code = rate_code(item.AlicuotaIVA);
        auto group = std::find_if(code_groups.begin(), code_groups.end(),
                                  [&](const CodeGroup& g) { return g.code == *code; });
        if (group == code_groups.end()) {
            code_groups.push_back(CodeGroup{*code, Number()});
            // push_back may move the vector's storage, so the iterator is taken again before use.
            group = code_groups.end() - 1;
        }
        group->vat += item.IVA;
    }
    return code_groups;
}

// 2. The tributes and the invoice total, added left to right.
Number tributes_of(const InvoiceRecord& record) {
    // The sum is left unrounded; invoice_total and detail_of each round their own result.
    Number tributes;
    for (const Tribute& tribute : record.Tributos) {
        tributes += tribute.Importe;
    }
    return tributes;
}

Number invoice_total(const InvoiceRecord& record, Number tributes,
                     const std::vector<CodeGroup>& code_groups) {
    // The VAT is summed by itself first and joins the total as one amount. Adding doubles in
    // another order can change the last digits, so the order is part of the result.
    Number vat_of_groups;
    for (const CodeGroup& group : code_groups) {
        vat_of_groups = add(vat_of_groups, group.vat);
    }
    // Rounding happens once, at the end. With nothing untaxed or exempt, a net of 1000, tributes
    // of 30 and group VAT of 210, the total is 1240. The VAT comes from the items, not from
    // record.total_IVA.
    Number total =
        add(add(add(add(record.ImpTotConc, record.total_importe), record.ImpOpEx), tributes),
            vat_of_groups);
    return round2(total);
}

// 3. The document's parts; Items is filled in last, in its place, once the adjustments exist.
json::Object auth_of(const InvoiceRecord& record, const std::string& token, const std::string& sign,
                     bool testing) {
    json::Object auth;
    auth.set("Token", token);
    auth.set("Sign", sign);
    auth.set("Cuit", record.CUIT_Representado);
    auth.set("Denominacion_Representado", record.Denominacion_Representado);
    auth.set("Condicion_IVA", record.Condicion_IVA);
    auth.set("testing", testing);
    return auth;
}

json::Object header_of(const InvoiceRecord& record) {
    json::Object cab;
    // One document carries one record, and so one detail; the count is fixed to match.
    cab.set("CantReg", 1);
    cab.set("PtoVta", record.punto_venta);
    cab.set("CbteTipo", record.tipo_cbte);
    return cab;
}

json::Object detail_of(const InvoiceRecord& record, Number imp_total, Number tributes) {
    // ImpTotal and ImpIVA are first values: set_items replaces them when some rate needs an
    // adjustment. It must therefore run after this method.
    json::Object det;
    det.set("Concepto", record.concepto);
    det.set("DocTipo", record.doc_tipo);
    det.set("DocNro", record.doc_nro);
    det.set("Denominacion_receptor", record.denominacion_receptor);
    det.set("Condicion_venta", record.condicion_venta);
    det.set("Domicilio_emisor", record.domicilio_emisor);
    det.set("Domicilio_receptor", record.domicilio_receptor);
    // A record without a date gets an empty CbteFch; no error is raised here.
    det.set("CbteFch", convertir_fecha(record.fecha.value_or(std::string())));
    // The empty list holds the place of Items among the members until set_items puts the real one
    // there.
    det.set("Items", json::Array());
    // The total arrives already rounded from invoice_total; the amounts below are rounded as they
    // are written.
    det.set("ImpTotal", json::to_json(imp_total));
    det.set("ImpTotConc", json::to_json(round2(record.ImpTotConc)));
    det.set("ImpNeto", json::to_json(round2(record.total_importe)));
    det.set("ImpOpEx", json::to_json(round2(record.ImpOpEx)));
    det.set("ImpTrib", json::to_json(round2(tributes)));
    det.set("ImpIVA", json::to_json(round2(record.total_IVA)));
    det.set("FchServDesde", service_date(record, record.fecha_desde));
    det.set("FchServHasta", service_date(record, record.fecha_hasta));
    det.set("FchVtoPago", service_date(record, record.vencimiento));
    det.set("MonId", "PES");
    det.set("MonCotiz", 1);
    det.set("CondicionIVAReceptorId", record.responsable_receptor);
    return det;
}

// 4. CbtesAsoc only when there are vouchers; Tributos always.
void set_vouchers_and_tributes(const InvoiceRecord& record, json::Object& det) {
    // With no associated vouchers the member is left out altogether, while Tributos below is
    // written even as an empty list.
    if (!record.CbtesAsoc.empty()) {
        json::Array vouchers;
        for (const AssociatedVoucher& v : record.CbtesAsoc) {
            json::Object o;
            o.set("Tipo", v.Tipo);
            o.set("PtoVta", v.PtoVta);
            o.set("Nro", v.Nro);
            vouchers.emplace_back(std::move(o));
        }
        det.set("CbtesAsoc", std::move(vouchers));
    }
    json::Array tributos;
    for (const Tribute& t : record.Tributos) {
        json::Object o;
        o.set("Id", t.Id);
        o.set("Desc", t.Desc);
        o.set("BaseImp", t.BaseImp);
        o.set("Alic", t.Alic);
        o.set("Importe", t.Importe);
        tributos.emplace_back(std::move(o));
    }
    det.set("Tributos", std::move(tributos));
}

// 5. Rate groups over the items rated with a percentage (before any adjustment item).
std::vector<RateGroup> rate_groups_of(const InvoiceRecord& record) {
    // The percentages are compared exactly, so two items share a group when their rates are the
    // same double. The order of first appearance becomes the order of the adjustments and of the
    // Iva list.
    std::vector<RateGroup> rate_groups;
    for (const ItemEntry& item : record.items) {
        const double* rate = std::get_if<double>(&item.AlicuotaIVA);
        if (rate == nullptr) {
            continue;
        }
        auto group = std::find_if(rate_groups.begin(), rate_groups.end(),
                                  [&](const RateGroup& g) { return g.rate == *rate; });
        if (group == rate_groups.end()) {
            rate_groups.push_back(RateGroup{*rate, Number(), Number()});
            group = rate_groups.end() - 1;
        }
        group->base += item.Importe;
        group->vat += item.IVA;
    }
    return rate_groups;
}

// 6. Reconciliation: the VAT due at each rate against the items' VAT, per rate. The
// adjustment items go into the document only (with ImpIVA and ImpTotal moved by them); the
// record stays as read. Then the items, the record's and the adjustments, in that order.
void set_items(const InvoiceRecord& record, const std::vector<RateGroup>& rate_groups,
               Number imp_total, json::Object& det) {
    std::vector<ItemEntry> adjustments;
    Number total_iva = record.total_IVA;
    for (const RateGroup& group : rate_groups) {
        // For a base of 100.00 at 21, 21.00 is due. If the items' VAT adds up to 20.99, the
        // difference is 0.01 and one adjustment item carries it.
        const double expected = round2(group.base.as_double() * (group.rate / 100.0));
        const double computed = round2(group.vat.as_double());
        // Subtracting two rounded doubles can leave a tiny binary remainder. Rounding again
        // removes it, which is what makes the exact comparison with zero below reliable.
        const double difference = round2(expected - computed);
        if (difference == 0.0) {
            continue;
        }
        // The adjustment has VAT but no price or amount, so the net stays as it was. Its IVA is
        // negative when the items charged more than is due.
        ItemEntry adjustment;
        adjustment.Descripcion = "ajuste de IVA al " + common::numbers::shortest(group.rate) + "%";
        adjustment.Cantidad = Number::integer(1);
        adjustment.PrecioUnitario = 0.0;
        adjustment.Bonificacion = 0.0;
        adjustment.AlicuotaIVA = group.rate;
        adjustment.IVA = difference;
        adjustment.Importe = 0.0;
        adjustments.push_back(std::move(adjustment));
        // Both totals run on from group to group, so with several adjustments the last write holds
        // them all. With none, the values from detail_of stand.
        total_iva += difference;
        det.set("ImpIVA", json::to_json(round2(total_iva)));
        imp_total = Number::real(round2(imp_total.as_double() + difference));
        det.set("ImpTotal", json::to_json(imp_total));
    }

    json::Array items;
    items.reserve(record.items.size() + adjustments.size());
    for (const ItemEntry& item : record.items) {
        items.push_back(item_to_json(item));
    }
    for (const ItemEntry& item : adjustments) {
        items.push_back(item_to_json(item));
    }
    det.set("Items", std::move(items));
}

// 7. Iva list for a positive net amount with at least one rate group.
void set_iva_list(const InvoiceRecord& record, const std::vector<RateGroup>& rate_groups,
                  json::Object& det) {
    // Without a positive net, or when every item has a text rate, the document has no Iva member
    // at all.
    if (record.total_importe.as_double() > 0.0 && !rate_groups.empty()) {
        json::Array iva;
        for (const RateGroup& group : rate_groups) {
            json::Object o;
            // code_groups_of has already refused percentages without a code, so within
            // build_request_document the empty fallback is not used.
            o.set("Id", rate_code(group.rate).value_or(std::string()));
            o.set("BaseImp", round2(group.base.as_double()));
            // The same formula as the VAT due in set_items, so this amount equals the rounded VAT
            // of the group's items plus their adjustment: 20.99 + 0.01 = 21.00.
            o.set("Importe", round2(group.base.as_double() * (group.rate / 100.0)));
            iva.emplace_back(std::move(o));
        }
        det.set("Iva", std::move(iva));
    }
}

} // namespace

json::Value build_request_document(const InvoiceRecord& record, const std::string& token,
                                   const std::string& sign, bool testing) {
    // The grouping comes first because it refuses unknown rates before any part of the document is
    // built.
    const std::vector<CodeGroup> code_groups = code_groups_of(record);
    const Number tributes = tributes_of(record);
    const Number imp_total = invoice_total(record, tributes, code_groups);
    json::Object det = detail_of(record, imp_total, tributes);
    set_vouchers_and_tributes(record, det);
    // The groups are computed from the record, which set_items leaves unchanged, so adjustments do
    // not feed back into them. The Iva list is set last and follows the other members of the
    // detail.
    const std::vector<RateGroup> rate_groups = rate_groups_of(record);
    set_items(record, rate_groups, imp_total, det);
    set_iva_list(record, rate_groups, det);

    json::Object req;
    req.set("FeCabReq", header_of(record));
    req.set("FeDetReq", std::move(det));

    json::Object document;
    document.set("Auth", auth_of(record, token, sign, testing));
    document.set("FeCAEReq", std::move(req));
    return json::Value(std::move(document));
}

} // namespace facturador

// The sheet column catalogue, the one place a column name is written.

#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

// The sheet column catalogue: the name of every sheet column that any part of the program
// reads. Columns are found by these names, never by position; a sheet may hold further
// columns, which are carried along unread.
namespace common::columns {

inline constexpr std::string_view kFacturar = "Facturar"; // "si" marks a row to invoice
inline constexpr std::string_view kId = "ID";             // rows of one invoice share it
inline constexpr std::string_view kCuitRepresentado = "CUIT Representado";
inline constexpr std::string_view kDenominacionRepresentado = "Denominacion Representado";
inline constexpr std::string_view kCondicionIva = "Condicion IVA";
inline constexpr std::string_view kFechaComprobante = "Fecha del comprobante";
inline constexpr std::string_view kConcepto = "Concepto";
inline constexpr std::string_view kFechaDesde = "Fecha Desde";
inline constexpr std::string_view kFechaHasta = "Fecha Hasta";
inline constexpr std::string_view kVencimiento = "Vencimiento";
inline constexpr std::string_view kPuntoDeVenta = "Punto de Venta";
inline constexpr std::string_view kTipoDeCbte = "Tipo de Cbte";
inline constexpr std::string_view kDocTipo = "Doc Tipo";
inline constexpr std::string_view kDocNro = "Doc Nro";
inline constexpr std::string_view kDenominacionReceptor = "Denominacion del receptor";
inline constexpr std::string_view kCondicionReceptorIva = "Condicion Receptor IVA";
inline constexpr std::string_view kCondicionDeVenta = "Condicion de Venta";
inline constexpr std::string_view kDomicilioEmisor = "Domicilio Emisor";
inline constexpr std::string_view kDomicilioReceptor = "Domicilio Receptor";
inline constexpr std::string_view kDescripcion = "Descripcion";
inline constexpr std::string_view kCantidad = "Cantidad";
inline constexpr std::string_view kPrecioUnitario = "Precio unitario";
inline constexpr std::string_view kBonificacion = "Bonificacion";
inline constexpr std::string_view kAlicuotaIva = "Alicuota IVA";
inline constexpr std::string_view kIva = "IVA";
inline constexpr std::string_view kNeto = "Neto";
inline constexpr std::string_view kTipoCbteAsociado = "Tipo Cbte Asociado";
inline constexpr std::string_view kPuntoDeVentaCbteAsociado = "Punto de Venta Cbte Asociado";
inline constexpr std::string_view kNroCbteAsociado = "Nro Cbte Asociado";
inline constexpr std::string_view kTributosId = "Tributos ID";
inline constexpr std::string_view kTributosDescripcion = "Tributos Descripcion";
inline constexpr std::string_view kTributosBase = "Tributos Base";
inline constexpr std::string_view kTributosAlicuota = "Tributos Alicuota";
inline constexpr std::string_view kTributosImporte = "Tributos Importe";
inline constexpr std::string_view kImporte = "Importe";
inline constexpr std::string_view kImporteNetoGravado = "Importe Neto Gravado";
inline constexpr std::string_view kTotal = "Total";
inline constexpr std::string_view kSubtotal = "Subtotal";

// Every column the invoice run reads, in the usual sheet order. The default workbook range
// (AL to BS) is exactly this wide.
inline constexpr std::array<std::string_view, 34> kInvoiceColumns = {
    kFacturar,
    kId,
    kCuitRepresentado,
    kDenominacionRepresentado,
    kCondicionIva,
    kFechaComprobante,
    kConcepto,
    kFechaDesde,
    kFechaHasta,
    kVencimiento,
    kPuntoDeVenta,
    kTipoDeCbte,
    kDocTipo,
    kDocNro,
    kDenominacionReceptor,
    kCondicionReceptorIva,
    kCondicionDeVenta,
    kDomicilioEmisor,
    kDomicilioReceptor,
    kDescripcion,
    kCantidad,
    kPrecioUnitario,
    kBonificacion,
    kAlicuotaIva,
    kIva,
    kNeto,
    kTipoCbteAsociado,
    kPuntoDeVentaCbteAsociado,
    kNroCbteAsociado,
    kTributosId,
    kTributosDescripcion,
    kTributosBase,
    kTributosAlicuota,
    kTributosImporte,
};

// The seventeen columns whose cells of an ID's first kept row make the invoice's header, in
// the record's order: the run of kInvoiceColumns from kCuitRepresentado to kDomicilioReceptor.
inline constexpr std::span<const std::string_view, 17> kHeaderColumns(kInvoiceColumns.data() + 2,
                                                                      17);
static_assert(kHeaderColumns.front() == kCuitRepresentado &&
              kHeaderColumns.back() == kDomicilioReceptor);

// Position of `name` in kInvoiceColumns (the order in which the run reads a row's cells);
// a name that is not there fails the build where it is evaluated at compile time.
constexpr std::size_t invoice_column_index(std::string_view name) {
    for (std::size_t i = 0; i < kInvoiceColumns.size(); ++i) {
        if (kInvoiceColumns[i] == name) {
            return i;
        }
    }
    throw "not an invoice column";
}

// The invoice header columns that every row of an ID takes from the first row of that ID.
inline constexpr std::array<std::string_view, 10> kHeaderFillColumns = {
    kPuntoDeVenta,         kTipoDeCbte,       kConcepto, kCondicionDeVenta,
    kCondicionReceptorIva, kDocTipo,          kDocNro,   kDenominacionReceptor,
    kDomicilioEmisor,      kDomicilioReceptor};

// The amount column of the sales summaries: the first of these that the sheet has.
inline constexpr std::array<std::string_view, 4> kAmountColumns = {kNeto, kImporte,
                                                                   kImporteNetoGravado, kTotal};

// Columns the preview shows as numbers.
inline constexpr std::array<std::string_view, 8> kNumberColumns = {
    kCantidad, kPrecioUnitario, kBonificacion,    kIva,
    kNeto,     kTributosBase,   kTributosImporte, kSubtotal};

} // namespace common::columns

#pragma once

#include <array>
#include <string_view>

namespace common {

// Every column the invoice run reads, in the usual sheet order. The default workbook range
// (AL to BS) is exactly this wide.
inline constexpr std::array<std::string_view, 34> kInvoiceColumns = {
    "Facturar",
    "ID",
    "CUIT Representado",
    "Denominacion Representado",
    "Condicion IVA",
    "Fecha del comprobante",
    "Concepto",
    "Fecha Desde",
    "Fecha Hasta",
    "Vencimiento",
    "Punto de Venta",
    "Tipo de Cbte",
    "Doc Tipo",
    "Doc Nro",
    "Denominacion del receptor",
    "Condicion Receptor IVA",
    "Condicion de Venta",
    "Domicilio Emisor",
    "Domicilio Receptor",
    "Descripcion",
    "Cantidad",
    "Precio unitario",
    "Bonificacion",
    "Alicuota IVA",
    "IVA",
    "Neto",
    "Tipo Cbte Asociado",
    "Punto de Venta Cbte Asociado",
    "Nro Cbte Asociado",
    "Tributos ID",
    "Tributos Descripcion",
    "Tributos Base",
    "Tributos Alicuota",
    "Tributos Importe",
};

} // namespace common

// A request document as the program sends it, for the simulator's tests.

#pragma once

namespace sim_test {

// A request document as the program sends it (compact JSON, members in the program's order).
inline const char* const kDocument =
    R"({"Auth": {"Token": "TOK", "Sign": "SIG", "Cuit": "30715554441", )"
    R"("Denominacion_Representado": "Panader\u00eda La \u00d1ata SRL", )"
    R"("Condicion_IVA": "Responsable Inscripto", "testing": false}, )"
    R"("FeCAEReq": {"FeCabReq": {"CantReg": 1, "PtoVta": "3", "CbteTipo": "1"}, )"
    R"("FeDetReq": {"Concepto": "1", "DocTipo": "80", "DocNro": "30700000016", )"
    R"("Denominacion_receptor": "Cliente SA", "Condicion_venta": "Contado", )"
    R"("Domicilio_emisor": "Calle 1", "Domicilio_receptor": "Calle 2", "CbteFch": "20240501", )"
    R"("Items": [{"Descripcion": "Pan", "Cantidad": 2.0, "PrecioUnitario": 50.0, )"
    R"("Bonificacion": 0.0, "AlicuotaIVA": 21.0, "IVA": 21.0, "Importe": 100.0}, )"
    R"({"Descripcion": "Libro", "Cantidad": 1.0, "PrecioUnitario": 10.0, )"
    R"("Bonificacion": 0.0, "AlicuotaIVA": 10.5, "IVA": 1.05, "Importe": 10.0}], )"
    R"("ImpTotal": 132.05, "ImpTotConc": 0, "ImpNeto": 110.0, "ImpOpEx": 0, "ImpTrib": 0, )"
    R"("ImpIVA": 22.05, "FchServDesde": null, "FchServHasta": null, "FchVtoPago": null, )"
    R"("MonId": "PES", "MonCotiz": 1, "CondicionIVAReceptorId": "1", "Tributos": [], )"
    R"("Iva": [{"Id": "5", "BaseImp": 100.0, "Importe": 21.0}, )"
    R"({"Id": "4", "BaseImp": 10.0, "Importe": 1.05}]}}})";

} // namespace sim_test

// The catalogue of settings keys: each key's name, default and template comment, and the template's
// order.

#pragma once

#include <array>
#include <string_view>

// Every setting the program reads, declared once: its name, what an absent key means, and
// the comment the template (.env.example) writes above it. The template is this catalogue
// written out (`template_text()`); the ctest SettingKeys.TemplateFileIsTheCatalogue fails
// when the file and the catalogue differ, and prints the text the file should hold.
//
// To add a setting: declare it below (in the section where the template should show it, or
// among the keys the template leaves out), list it in kTemplate or kOtherKeys, copy the
// printed text into .env.example and add the key to examples/.env.example.
namespace common::settings {

struct Key {
    std::string_view name;
    std::string_view default_value; // what an absent key means ("" when nothing)
    std::string_view comment;       // the template's line above the key ("" for none)
};

namespace key {

// Datos del facturador
inline constexpr Key kMailFacturador{
    "MAIL_FACTURADOR", "",
    "Su mail en el servicio de facturación (llena el campo \"Mail:\"), p. ej. "
    "estudio@ejemplo.com.ar"};
inline constexpr Key kApiKeyFacturador{
    "API_KEY_FACTURADOR", "",
    "Su clave (API key) del servicio de facturación (llena el campo \"API Key:\")"};
inline constexpr Key kCuitRepresentante{
    "CUIT_REPRESENTANTE", "",
    "CUIT del representante (usted o el estudio), 11 dígitos sin guiones, p. ej. 20123456786"};
inline constexpr Key kLogo{
    "LOGO", "",
    "Logo de los PDF si no eligió otro ni hay logos/<CUIT>.png, p. ej. logo_estudio.png"};
inline constexpr Key kTysFile{"TYS_FILE", "tys.json",
                              "Archivo donde se guardan el Token y el Sign, p. ej. tys.json"};
inline constexpr Key kTesting{
    "TESTING", "false",
    "true: empieza en el ambiente de pruebas (sin validez fiscal); false: producción"};

// Servicios
inline constexpr Key kUrlFacturador{
    "URL_FACTURADOR", "",
    "Dirección del servicio de facturación que le dio el proveedor (https://...)"};
inline constexpr Key kEndpointFacturador{
    "ENDPOINT_FACTURADOR", "/api/v1/factura/",
    "Ruta de la operación de facturación dentro de esa dirección"};

// Certificador
inline constexpr Key kMailCertificador{"MAIL_CERTIFICADOR", "",
                                       "Su mail en el certificador (para obtener Token y Sign)"};
inline constexpr Key kApiKeyCertificador{"API_KEY_CERTIFICADOR", "",
                                         "Su clave (API key) del certificador"};
inline constexpr Key kUrlCertificador{
    "URL_CERTIFICADOR", "", "Dirección del certificador que le dio el proveedor (https://...)"};
inline constexpr Key kEndpointCertificador{
    "ENDPOINT_CERTIFICADOR", "/api/v1/token_sign/",
    "Ruta de la operación del certificador dentro de esa dirección"};
inline constexpr Key kServicioId{
    "SERVICIO_ID", "wsfe",
    "Servicio para el que se piden las credenciales (wsfe: factura electrónica)"};
inline constexpr Key kCn{"CN", "",
                         "Nombre (CN) de su certificado de producción, p. ej. estudio-produccion"};
inline constexpr Key kCertificado{
    "CERTIFICADO", "", "Archivo del certificado de producción, p. ej. certificados/produccion.pem"};
inline constexpr Key kLlave{
    "LLAVE", "", "Archivo de la llave privada de producción, p. ej. certificados/produccion.key"};
inline constexpr Key kCnTesting{"CN_TESTING", "",
                                "Nombre (CN) del certificado del ambiente de pruebas"};
inline constexpr Key kCertificadoTesting{"CERTIFICADO_TESTING", "",
                                         "Archivo del certificado del ambiente de pruebas"};
inline constexpr Key kLlaveTesting{"LLAVE_TESTING", "",
                                   "Archivo de la llave privada del ambiente de pruebas"};

// Configuración Excel
inline constexpr Key kExcelColumnStart{
    "EXCEL_COLUMN_START", "AL",
    "Primera columna del libro .xlsx que se lee (la del encabezado \"Facturar\")"};
inline constexpr Key kExcelColumnEnd{"EXCEL_COLUMN_END", "BS",
                                     "Última columna del libro .xlsx que se lee"};

// Emisión
inline constexpr Key kEmisionParalela{
    "EMISION_PARALELA", "1",
    "Cuántas facturas se envían a la vez (1 a 8), nunca dos de una misma serie (CUIT, punto de "
    "venta y tipo de comprobante); 1: de a una"};

// Registro de emisiones
inline constexpr Key kRegistroEmisiones{
    "REGISTRO_EMISIONES", "usuario",
    "Dónde se anota cada factura enviada: usuario (un registro para todas sus carpetas en este "
    "equipo, en ~/.local/share/quenfa), carpeta (emisiones.sqlite de la carpeta de trabajo) o "
    "el registro compartido del estudio, postgresql://usuario@servidor/base (la contraseña va "
    "en ~/.pgpass, nunca aquí)"};

// Read by the program, left out of the template.
inline constexpr Key kTysFileTesting{"TYS_FILE_TESTING", "", ""}; // absent: from TYS_FILE
inline constexpr Key kPdfApiUrl{"PDF_API_URL", "https://pdf.quenfa.com.ar", ""};
inline constexpr Key kPdfApiEndpoint{"PDF_API_ENDPOINT", "/pdf/", ""};
inline constexpr Key kJsonFileFallbackEncoding{"JSON_FILE_FALLBACK_ENCODING", "cp1252", ""};
inline constexpr Key kSubtotalIncluidoIva{"SUBTOTAL_INCLUIDO_IVA", "false", ""};
inline constexpr Key kToken{"TOKEN", "", ""}; // the settings editor's fields
inline constexpr Key kSign{"SIGN", "", ""};
inline constexpr Key kCurlCaBundle{"CURL_CA_BUNDLE", "", ""}; // the HTTP client's
inline constexpr Key kHttpProxy{"http_proxy", "", ""};
inline constexpr Key kHttpsProxy{"https_proxy", "", ""};
inline constexpr Key kHttpsProxyUpper{"HTTPS_PROXY", "", ""};
inline constexpr Key kAllProxy{"all_proxy", "", ""};
inline constexpr Key kAllProxyUpper{"ALL_PROXY", "", ""};
inline constexpr Key kNoProxy{"no_proxy", "", ""};
inline constexpr Key kNoProxyUpper{"NO_PROXY", "", ""};

// The process environment's HOME, read through the store to expand "~/" in the logo's path
// (pdf/render). It is not a setting of the program's own, so no list below names it: the
// template leaves it out and a test's clean slate keeps it for the programs the test starts.
inline constexpr Key kHome{"HOME", "", ""};

} // namespace key

// One line of the template: a section title ("## Title") or a key.
struct TemplateItem {
    std::string_view section; // "" for a key
    const Key* key = nullptr;
};

// The template in file order.
inline constexpr std::array kTemplate = {
    TemplateItem{"Datos del facturador"},
    TemplateItem{"", &key::kMailFacturador},
    TemplateItem{"", &key::kApiKeyFacturador},
    TemplateItem{"", &key::kCuitRepresentante},
    TemplateItem{"", &key::kLogo},
    TemplateItem{"", &key::kTysFile},
    TemplateItem{"", &key::kTesting},
    TemplateItem{"Servicios"},
    TemplateItem{"", &key::kUrlFacturador},
    TemplateItem{"", &key::kEndpointFacturador},
    TemplateItem{"Certificador"},
    TemplateItem{"", &key::kMailCertificador},
    TemplateItem{"", &key::kApiKeyCertificador},
    TemplateItem{"", &key::kUrlCertificador},
    TemplateItem{"", &key::kEndpointCertificador},
    TemplateItem{"", &key::kServicioId},
    TemplateItem{"", &key::kCn},
    TemplateItem{"", &key::kCertificado},
    TemplateItem{"", &key::kLlave},
    TemplateItem{"", &key::kCnTesting},
    TemplateItem{"", &key::kCertificadoTesting},
    TemplateItem{"", &key::kLlaveTesting},
    TemplateItem{"Configuración Excel"},
    TemplateItem{"", &key::kExcelColumnStart},
    TemplateItem{"", &key::kExcelColumnEnd},
    TemplateItem{"Emisión"},
    TemplateItem{"", &key::kEmisionParalela},
    TemplateItem{"Registro de emisiones"},
    TemplateItem{"", &key::kRegistroEmisiones},
};

// The settings the program reads that the template leaves out.
inline constexpr std::array kOtherKeys = {
    &key::kTysFileTesting,
    &key::kPdfApiUrl,
    &key::kPdfApiEndpoint,
    &key::kJsonFileFallbackEncoding,
    &key::kSubtotalIncluidoIva,
    &key::kToken,
    &key::kSign,
    &key::kCurlCaBundle,
    &key::kHttpProxy,
    &key::kHttpsProxy,
    &key::kHttpsProxyUpper,
    &key::kAllProxy,
    &key::kAllProxyUpper,
    &key::kNoProxy,
    &key::kNoProxyUpper,
};

} // namespace common::settings

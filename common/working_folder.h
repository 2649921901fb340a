#pragma once

#include <string>
#include <string_view>

// The layout of a working folder. Production files sit at the top of the folder; everything a
// run in the testing environment writes sits under kTestingRoot with the same layout inside,
// so a test can never replace or mix with a fiscal document:
//
//   facturasRequest/{CUIT}/{ID}-request.json     pruebas/facturasRequest/{CUIT}/...
//   resultado/{CUIT}/...                         pruebas/resultado/{CUIT}/...
//   error.txt                                    pruebas/error.txt
//   salida-PDF/{CUIT}/PDF/...                    pruebas/salida-PDF/{CUIT}/PDF/...
//   errores_generacion_pdf.txt                   pruebas/errores_generacion_pdf.txt
//
// Shared by both environments, at the top: `.env`, the emission journal (an invoice's
// fingerprint includes its environment, so the two never match), the run lock and the TYS
// files (one per environment, see certificador::tys_file_setting).
namespace common::working_folder {

inline constexpr const char* kTestingRoot = "pruebas";

inline constexpr const char* kRequestsFolder = "facturasRequest";
inline constexpr const char* kResultsFolder = "resultado";
inline constexpr const char* kErrorListFile = "error.txt";
inline constexpr const char* kPdfFolder = "salida-PDF";
inline constexpr const char* kPdfFailureListFile = "errores_generacion_pdf.txt";

// "" for production, "pruebas" for testing: the folder that holds an environment's outputs.
inline std::string root(bool testing) {
    return testing ? kTestingRoot : "";
}

// `relative` inside the outputs of an environment, as a relative path with "/":
// ("resultado", false) -> "resultado"; ("resultado", true) -> "pruebas/resultado".
inline std::string in(bool testing, std::string_view relative) {
    std::string path = root(testing);
    if (!path.empty()) {
        path += '/';
    }
    path += relative;
    return path;
}

// How notices and questions name an environment.
inline const char* environment_name(bool testing) {
    return testing ? "PRUEBAS" : "PRODUCCIÓN";
}

} // namespace common::working_folder

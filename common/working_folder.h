// The layout of a working folder: the one place its files and folders are named.

#pragma once

#include "common/text.h"

#include <string>
#include <string_view>

// The layout of a working folder. Production files sit at the top of the folder; everything a
// run in the testing environment writes sits under kTestingRoot with the same layout inside,
// so a test can never replace or mix with a fiscal document:
//
//   facturasRequest/{CUIT}/{ID}-request.json     pruebas/facturasRequest/{CUIT}/...
//   resultado/{CUIT}/...                         pruebas/resultado/{CUIT}/...
//   resultado/{CUIT}/respuestas/...              pruebas/resultado/{CUIT}/respuestas/...
//   error.txt                                    pruebas/error.txt
//   salida-PDF/{CUIT}/PDF/...                    pruebas/salida-PDF/{CUIT}/PDF/...
//   errores_generacion_pdf.txt                   pruebas/errores_generacion_pdf.txt
//
// Shared by both environments, at the top: `.env`, the emission journal (an invoice's
// fingerprint includes its environment, so the two never match), the run lock, the
// workbook conversions, logos/ and the TYS files (one per environment, see
// certificador::tys_file_setting).
//
// No other file spells these names; the ctest working_folder fails when one does.
namespace common::working_folder {

inline constexpr const char* kTestingRoot = "pruebas";

inline constexpr const char* kRequestsFolder = "facturasRequest";
inline constexpr const char* kResultsFolder = "resultado";
inline constexpr const char* kErrorListFile = "error.txt";
inline constexpr const char* kPdfFolder = "salida-PDF";
inline constexpr const char* kPdfFailureListFile = "errores_generacion_pdf.txt";

// Inside resultado/{CUIT}/: the answers kept raw (not JSON, cut short, or unwritable as a
// result file), never collected by the PDF run.
inline constexpr const char* kRawAnswersFolder = "respuestas";
// Inside salida-PDF/{CUIT}/: the PDFs.
inline constexpr const char* kPdfSubfolder = "PDF";

// A result file without a CAE: "{ID}-{DocNro}-{tipo}-{PtoVta}-{number}-Error.json" (one with
// a CAE ends in "-.json").
inline constexpr const char* kFailedResultEnding = "Error.json";

// Whether the PDF run leaves out the result file named `name`: its name ends in "error.json"
// in any letter case. "1-Error.json", "ERROR.JSON", "myerror.json" yes; "1-.json" no.
inline bool is_failed_result_name(std::string_view name) {
    return text::to_lower_ascii(name).ends_with(text::to_lower_ascii(kFailedResultEnding));
}

// Held by an invoice run from its confirmation to its end (beside a lock on the folder
// itself; older versions of the program take only this file).
inline constexpr const char* kRunLockFile = ".quenfa-emision.lock";

// Which records of emissions that keep many folders (the user's, the shared one) this folder
// was taken into: one line per record, "usuario\t{machine}\t{journal file}\t{record id}" or
// "compartido\t{machine}\t{server, database and user}\t{record id}". A run that finds it
// naming a record whose entries it cannot read refuses until the folder is taken in again
// (facturador/journal/record_marks.h).
inline constexpr const char* kRecordMarkFile = ".quenfa-registro";

// A workbook's conversion into the working folder (sheet::excel_to_csv_format, and
// `quenfa-cli convertir` without a target).
inline constexpr const char* kConvertedCsv = "temp_from_excel.csv";
// A run's own conversion of a workbook: "temp_from_excel-{pid}-XXXXXX.csv".
inline constexpr const char* kConversionPrefix = "temp_from_excel-";

// Optional logos of represented taxpayers: logos/{CUIT}.png or logos/{CUIT}.jpg.
inline constexpr const char* kLogosFolder = "logos";

// Temporary names, as the atomic writer (common/fs) makes them and the sweep of a killed
// run's leftovers (facturador/leftovers) finds them: "{name}.tmp-{pid}-{tid}", or
// "{name}.tmp-{pid}" for the writability probe ".escritura-XXXXXX.tmp-{pid}" and the writer
// of older versions.
inline constexpr const char* kTemporaryMark = ".tmp-";
inline constexpr const char* kWritabilityProbe = ".escritura";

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

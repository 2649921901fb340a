// The sweep of what a killed run left in the working folder (temporary files, conversions), before
// the next run.

#pragma once

#include <string>
#include <vector>

namespace facturador {

// Names of the workbook conversions of a run: "temp_from_excel-{pid}-" + six random
// characters + ".csv". The process id tells a leftover from a live run's file.
std::string conversion_prefix();

// What a killed run left behind in the working folder, cleared at the start of the next invoice
// run (under the folder's run lock, before the journal is opened) and of the next PDF run.
// Temporary files of the atomic writer
// ("{name}.tmp-{pid}") in facturasRequest/{CUIT}/, resultado/{CUIT}/,
// resultado/{CUIT}/respuestas/ and salida-PDF/{CUIT}/PDF/ (and the same under pruebas/) and, of
// the program's own names (error.txt, the PDF failure list, .env, JSON files, the writability
// probe), in the working folder and in pruebas/, and workbook conversions
// ("temp_from_excel-{pid}-*.csv"), whose process is gone (or is this one, which writes nothing at
// that moment; `in_use`, the conversion this run reads, apart) are removed: they carry token and
// sign, or the whole sheet. A temporary result file that holds a CAE no final file holds is
// completed into its place (the next free result name) instead, for the journal to record; one cut
// short that mentions a CAE is kept raw under respuestas/. Best effort: what cannot be removed
// stays.
struct Leftovers {
    std::vector<std::string> removed;
    std::vector<std::string> completed; // result files made from a temporary one
    std::vector<std::string> kept_raw;  // raw copies of temporary results cut short
};
Leftovers clear_leftovers(const std::string& in_use = {});

} // namespace facturador

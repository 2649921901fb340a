// The "Generar PDFs" action: the PDF run with the window's logo and the settings, and its end
// notice.

#pragma once

#include "actions/front_end.h"
#include "actions/run_progress.h"
#include "pdf/render.h"

#include <ostream>

namespace actions {

// "Generar PDFs": renders every stored result file with the window's logo (else the setting
// LOGO, read now) and the subtotal option of the setting SUBTOTAL_INCLUIDO_IVA, printing the
// run's report on `console` (standard output when null). Then shows "Éxito" / "PDFs
// generados exitosamente." when every render succeeded, the warning "Advertencia" / "Se
// generaron {made} de {found} PDFs. Revise errores_generacion_pdf.txt." when some failed, or
// "Error" with the message when the run ended on an error, or when the report could not be
// written whole to `console` (only checked when one is given). Returns true only in the
// first case.
//
// The run goes to `host` (nullptr: right here, unwatched); the notice is shown on the
// calling thread once it is over. A run stopped through the monitor (no further file handed
// out, renders in flight finished, report printed with the counts reached) ends with the
// warning "Advertencia" / "Se generaron {made} de {total} PDFs: la generación se detuvo y
// {not_reached} archivos no se procesaron.", where total counts the files of every folder,
// followed by " Revise errores_generacion_pdf.txt." only when a render of this run failed.
bool generate_pdfs(MainWindowState& state, Dialogs& dialogs, const pdf::ServiceSettings& service,
                   std::ostream* console = nullptr, RunHost* host = nullptr);

} // namespace actions

// The table of quenfa-cli's subcommands declared in cli/commands.h.

#include "cli/commands.h"

namespace cli {

// A new subcommand is one line here plus its run_ and _help functions beside it.
const std::vector<Command>& commands() {
    static const std::vector<Command> list = {
        {"facturar", "emite las facturas de una planilla (.csv o .xlsx)", facturar_help,
         run_facturar},
        {"token", "renueva Token y Sign con el certificador", token_help, run_token},
        {"convertir", "convierte un libro .xlsx al CSV separado por \"|\"", convertir_help,
         run_convertir},
        {"pdfs", "genera los PDF de los resultados (\"Generar PDFs\")", pdfs_help, run_pdfs},
        {"validar", "revisa una planilla sin enviar nada", validar_help, run_validar},
        {"resumen", "muestra los resúmenes de ventas de una planilla", resumen_help, run_resumen},
        {"emitidas", "lista el registro de emisiones que indica REGISTRO_EMISIONES", emitidas_help,
         run_emitidas},
    };
    return list;
}

} // namespace cli

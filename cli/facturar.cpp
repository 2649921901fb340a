// quenfa-cli facturar: the invoice run from the console.

#include "actions/generate_invoices.h"
#include "actions/startup.h"
#include "cli/commands.h"
#include "cli/console.h"
#include "common/text.h"

#include <iostream>
#include <optional>

namespace cli {

// Prepares one invoice run from the command line and the settings, then hands it to
// actions::generate_invoices. run_facturar has parse turn the arguments into Options, loads the
// startup values and lets the options override them in a ConsoleState. The dialogs serve both the
// loading and the run, and the exit code is read from them, so their outcome has to be reset in
// between. Dialogs, run host and refusal callback share one ProgressLine, which keeps messages and
// progress from mixing on a terminal.
const char* facturar_help() {
    return "Uso: quenfa-cli facturar [--yes] [opciones] PLANILLA\n"
           "\n"
           "Emite una factura por cada ID marcado \"si\" en la columna Facturar de PLANILLA\n"
           "(un CSV separado por \"|\" o un libro .xlsx), como \"Generar Facturas\". Los\n"
           "pedidos quedan en facturasRequest/, las respuestas en resultado/ y los ID sin CAE\n"
           "en error.txt. La configuración se toma de .env en la carpeta actual.\n"
           "\n"
           "Opciones:\n"
           "  -y, --yes        no pide confirmación antes de emitir\n"
           "  --mail M         mail del facturador (en lugar de MAIL_FACTURADOR)\n"
           "  --api-key K      API key del facturador (en lugar de API_KEY_FACTURADOR)\n"
           "  --token T        Token (en lugar del archivo TYS)\n"
           "  --sign S         Sign (en lugar del archivo TYS)\n"
           "  --cuit C         CUIT del representante (en lugar de CUIT_REPRESENTANTE)\n"
           "  --testing        usa el ambiente de pruebas\n"
           "  --no-testing     usa el ambiente de producción\n"
           "  --omitir-emitidas  omite las facturas que el registro de emisiones ya tiene\n"
           "                   emitidas o sin respuesta\n"
           "  --emitir-todas   las emite igual\n"
           "  --aun-con-errores  emite aunque la revisión de la planilla (quenfa-cli validar)\n"
           "                   encuentre errores\n"
           "  --paralelo N     envía hasta N facturas a la vez (1 a 8), cada una de una serie\n"
           "                   distinta (en lugar de EMISION_PARALELA)\n"
           "  -h, --help       muestra esta ayuda\n"
           "\n"
           "Sin --yes la confirmación se pide en la terminal; sin terminal la respuesta es no.\n"
           "Antes de emitir se revisa la planilla como lo hace quenfa-cli validar: con errores\n"
           "no se envía nada (se listan) salvo con --aun-con-errores.\n"
           "Con --testing (o TESTING en .env) todo se escribe dentro de pruebas/\n"
           "(pruebas/facturasRequest/, pruebas/resultado/, pruebas/error.txt) y se usa el\n"
           "archivo TYS de pruebas (tys_pruebas.json, o TYS_FILE_TESTING).\n"
           "Si el registro de emisiones (el que indica REGISTRO_EMISIONES: el suyo en este\n"
           "equipo, el de la carpeta o el compartido) ya tiene algunas de las facturas, se\n"
           "pregunta en la terminal; sin terminal hace falta --omitir-emitidas o\n"
           "--emitir-todas.\n"
           "En una terminal, una línea muestra el avance. Ctrl+C detiene la emisión después\n"
           "de la factura en curso (que recibe su resultado); un segundo Ctrl+C sale ya.\n"
           "Una serie es un CUIT representado, un punto de venta y un tipo de comprobante: el\n"
           "servicio numera cada serie por separado. Con --paralelo N (o EMISION_PARALELA=N en\n"
           ".env) se envían hasta N facturas a la vez, nunca dos de una misma serie, y dentro\n"
           "de cada serie en el orden de la planilla.\n"
           "Salida: 0 si la emisión terminó sin errores, 1 si algo falló, no se confirmó o\n"
           "se detuvo, 2 si el uso es incorrecto.\n";
}

namespace {

// Prints a short form instead of facturar_help(), on standard error.
int usage() {
    std::cerr
        << "Uso: quenfa-cli facturar [--yes] [--mail M] [--api-key K] [--token T] "
           "[--sign S] [--cuit C] [--testing|--no-testing]\n"
           "                           [--omitir-emitidas|--emitir-todas] [--aun-con-errores] "
           "[--paralelo N] PLANILLA\n"
           "PLANILLA es un CSV separado por \"|\" o un libro .xlsx.\n";
    return 2;
}

// The optionals keep "not given" apart from "given empty": without --mail the startup value
// stands, while --mail "" replaces it with empty text.
struct Options {
    bool yes = false;
    std::optional<std::string> mail, api_key, token, sign, cuit;
    std::optional<bool> testing;
    // 0 and 1 are passed to set_choice as they are; -2 is negative, so the >= 0 test in
    // run_facturar sets no choice.
    int earlier_choice = -2; // 0 skip, 1 send all, -2 ask
    bool despite_errors = false;
    std::optional<std::size_t> parallel;
    std::string sheet;
};

// nullopt on bad usage.
std::optional<Options> parse(const std::vector<std::string>& args) {
    Options options;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Takes the argument after the current option and moves i onto it, so the loop doesn't
        // read it again. At the end of the list it returns false and leaves target alone.
        auto value = [&](std::optional<std::string>& target) {
            if (i + 1 >= args.size()) {
                return false;
            }
            target = args[++i];
            return true;
        };
        bool ok = true;
        if (arg == "--yes" || arg == "-y") {
            options.yes = true;
        } else if (arg == "--mail") {
            ok = value(options.mail);
        } else if (arg == "--api-key") {
            ok = value(options.api_key);
        } else if (arg == "--token") {
            ok = value(options.token);
        } else if (arg == "--sign") {
            ok = value(options.sign);
        } else if (arg == "--cuit") {
            ok = value(options.cuit);
        } else if (arg == "--testing") {
            // Of --testing and --no-testing the last one wins, unlike the next pair, which can't
            // be combined.
            options.testing = true;
        } else if (arg == "--no-testing") {
            options.testing = false;
        } else if (arg == "--omitir-emitidas" && options.earlier_choice != 1) {
            // After --emitir-todas this option matches no branch, since the sheet branch refuses a
            // leading "-", and so ends as bad usage. The same holds the other way round; repeating
            // one of them is fine.
            options.earlier_choice = 0;
        } else if (arg == "--emitir-todas" && options.earlier_choice != 0) {
            options.earlier_choice = 1;
        } else if (arg == "--aun-con-errores") {
            options.despite_errors = true;
        } else if (arg == "--paralelo") {
            // A whole number 1..8; anything else is bad usage.
            std::optional<std::string> text;
            // The && keeps text from being dereferenced when the value is missing. A blank value
            // is turned down here and never reaches parse_parallel.
            ok = value(text) && !common::text::trim(*text).empty();
            if (ok) {
                options.parallel = facturador::parse_parallel(*text);
                ok = options.parallel.has_value();
            }
        } else if (options.sheet.empty() && (arg.empty() || arg[0] != '-' || arg == "-")) {
            // The one sheet; an unknown option or a second sheet is bad usage.
            options.sheet = arg;
        } else {
            ok = false;
        }
        if (!ok) {
            return std::nullopt;
        }
    }
    // Also catches an empty argument, which passes the sheet branch but leaves sheet empty.
    if (options.sheet.empty()) {
        return std::nullopt;
    }
    return options;
}

} // namespace

int run_facturar(const std::vector<std::string>& args) {
    std::optional<Options> options = parse(args);
    if (!options) {
        return usage();
    }
    // Declared before the dialogs and the host that are given it, so it outlives both.
    ProgressLine line = ProgressLine::for_standard_error();
    ConsoleDialogs dialogs(options->yes);
    dialogs.set_progress_line(&line);
    if (options->earlier_choice >= 0) {
        dialogs.set_choice(options->earlier_choice);
    }
    ConsoleState state;
    try {
        // The environment must go in here and not be applied afterwards like the other options:
        // Token and Sign come from a different TYS file in the test environment.
        actions::StartupValues start = actions::load_startup_values(
            [&](common::NoticeKind kind, const std::string& title, const std::string& text) {
                dialogs.notice(kind, title, text);
            },
            actions::print_console_line, options->testing);
        state.mail_ = options->mail.value_or(start.mail);
        state.api_key_ = options->api_key.value_or(start.api_key);
        state.token_ = options->token.value_or(start.token);
        state.sign_ = options->sign.value_or(start.sign);
        state.cuit_ = options->cuit.value_or(start.cuit_representante);
        state.testing_ = start.testing; // --testing or --no-testing already decided it
    } catch (const std::exception& e) {
        std::cerr << e.what() << std::endl;
        return 1;
    }
    // Only one of the two paths is set, and that is how the run learns the sheet's format.
    if (is_workbook_path(options->sheet)) {
        state.excel_ = options->sheet;
    } else {
        state.csv_ = options->sheet;
    }
    // Notices of the token check are not the run's outcome.
    dialogs.reset_outcome();
    ConsoleRunHost host(line);
    actions::InvoiceRunOptions run_options;
    // A sheet with errors is never sent by accident from a script: only when asked for.
    run_options.refuse_errors = !options->despite_errors;
    // The reference to line stays valid because the callback is used within this function's run.
    // Clearing comes first, as both streams may be the same terminal; flushing puts the table
    // ahead of later messages on standard error.
    run_options.on_refused = [&line](const facturador::Validation& validation) {
        line.clear();
        print_validation_table(validation, std::cout);
        std::cout.flush();
    };
    // --emitir-todas already is the explicit answer.
    run_options.confirm_send_all = options->earlier_choice != 1;
    run_options.parallel = options->parallel;
    actions::generate_invoices(state, dialogs, &host, run_options);
    // The conditional covers the whole || chain: an error, an interruption or a run without a
    // single notice gives 1. Counting silence as failure keeps a script from taking a run that
    // reported no outcome for a success.
    return dialogs.saw_error() || !dialogs.saw_notice() || host.interrupted() ? 1 : 0;
}

} // namespace cli

// quenfa-cli's entry point: the general help, the dispatch to a subcommand and the exit code.

#include "cli/commands.h"
#include "common/removal_on_signal.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The general help: "quenfa-cli --help".
void print_help(std::ostream& out) {
    out << "Uso: quenfa-cli COMANDO [OPCIONES]\n"
           "\n"
           "Las acciones de Quenfa sin ventana, en la carpeta actual (la que tiene .env).\n"
           "\n"
           "Comandos:\n";
    size_t width = 0;
    for (const cli::Command& command : cli::commands()) {
        width = std::max(width, std::string(command.name).size());
    }
    for (const cli::Command& command : cli::commands()) {
        std::string name = command.name;
        out << "  " << name << std::string(width - name.size() + 2, ' ') << command.summary << '\n';
    }
    out << "\n"
           "Opciones:\n"
           "  -h, --help     muestra esta ayuda\n"
           "  --version      muestra la versión\n"
           "\n"
           "\"quenfa-cli COMANDO --help\" muestra la ayuda de cada comando.\n"
           "Los avisos se escriben en la salida de error como \"título: texto\".\n"
           "Salida: 0 éxito, 1 falla (o confirmación respondida con no), 2 uso incorrecto.\n";
}

int usage() {
    print_help(std::cerr);
    return 2;
}

bool is_help(const std::string& arg) {
    return arg == "--help" || arg == "-h";
}

// The exit code of a command that returned `code`: 1 with a message on standard error when
// something it wrote to standard output could not be written (a reader that went away, a full
// disk), so that a cut output is never taken for a whole one.
int finish(int code) {
    std::cout.flush();
    if (!std::cout) {
        std::cerr << "Error: no se pudo escribir la salida estándar (¿se cerró la tubería o el "
                     "archivo de destino?); la salida está incompleta."
                  << std::endl;
        return 1;
    }
    return code;
}

// Writes `text` to standard output; a failed write is a failure (see finish).
int print(const std::string& text) {
    std::cout << text;
    return finish(0);
}

// Does nothing: with this handler a write to a closed pipe fails with EPIPE instead of
// ending the process (SIGPIPE's default) in the middle of a run. A handler rather than
// SIG_IGN, which programs started from here would inherit.
void on_broken_pipe(int) {}

// Ctrl-C, SIGTERM or SIGHUP outside a run (a run installs its own Ctrl-C handling, see
// InterruptGuard): the files registered with common::RemoveOnSignal (a workbook's
// conversion) are removed, then the signal ends the process as it would have.
void on_ending_signal(int signal) {
    common::remove_files_on_signal();
    ::raise(signal); // SA_RESETHAND put back the default; it is delivered once this returns
}

// A standard stream the caller closed (`quenfa-cli pdfs >&-`) is opened again on /dev/null,
// read-only, before the program opens anything: a file it opens later (a PDF, a result file)
// would otherwise take its number and receive the report or a notice. Writing to it fails
// (EBADF), as writing to a closed stream does, so the output is still known to be lost.
void reopen_closed_standard_streams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            // The lowest free number: this one, as the ones below it are open. Without
            // O_CLOEXEC: a standard stream is every program's.
            (void)::open("/dev/null", O_RDONLY);
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    reopen_closed_standard_streams();
    // Sheets, answers and lists hold clients' data: nothing the program creates is for others.
    ::umask(077);
    struct sigaction broken_pipe {};
    broken_pipe.sa_handler = on_broken_pipe;
    sigemptyset(&broken_pipe.sa_mask);
    broken_pipe.sa_flags = SA_RESTART;
    ::sigaction(SIGPIPE, &broken_pipe, nullptr);
    struct sigaction ending {};
    ending.sa_handler = on_ending_signal;
    sigemptyset(&ending.sa_mask);
    ending.sa_flags = SA_RESETHAND;
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        ::sigaction(signal, &ending, nullptr);
    }
    if (argc < 2) {
        return usage();
    }
    std::string command = argv[1];
    std::vector<std::string> args(argv + 2, argv + argc);
    if (is_help(command) && args.empty()) {
        std::ostringstream text;
        print_help(text);
        return print(text.str());
    }
    if (command == "--version" && args.empty()) {
        return print(std::string("quenfa-cli ") + QUENFA_VERSION + "\n");
    }
    for (const cli::Command& known : cli::commands()) {
        if (command == known.name) {
            if (std::any_of(args.begin(), args.end(), is_help)) {
                return print(known.help());
            }
            return finish(known.run(args));
        }
    }
    return usage();
}

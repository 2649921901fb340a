#include "cli/console.h"

#include <iostream>

namespace cli {

// Not implemented yet: the command arrives with its component.
int run_convertir(const std::vector<std::string>&) {
    std::cerr << "quenfa-cli convertir: no disponible en esta versión" << std::endl;
    return 2;
}

} // namespace cli

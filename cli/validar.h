#pragma once

#include <string>
#include <vector>

namespace cli {

// quenfa-cli validar PLANILLA [--json]: every problem of an invoice sheet, before any run.
// Exit code 0 without errors (warnings allowed), 1 with errors or an unreadable sheet, 2 on
// bad usage.
int run_validar(const std::vector<std::string>& args);

} // namespace cli

// The failure list of an invoice run, as the run gathers it and "error.txt" keeps it.

#pragma once

#include <string>
#include <vector>

namespace facturador {

// The failure list of a run: IDs that got no CAE, and IDs whose outcome is unknown.
struct FailureList {
    std::vector<std::string> failed;
    std::vector<std::string> unknown;
    bool empty() const { return failed.empty() && unknown.empty(); }
};

} // namespace facturador

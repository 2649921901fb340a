#pragma once

// The worksheet's cell stream read through expat, the reference against which the tests check
// the dedicated scanner: both feed the same CellAssembler, so any difference between the two
// streams is a difference in XML reading.

#include "sheet/detail/xlsx.h"

#include <string_view>

namespace sheet_test {

// Throws common::Error where expat finds the document malformed (a DTD included) or the
// assembler refuses it.
void scan_cells_expat(std::string_view xml, sheet::CellSink& sink);

} // namespace sheet_test

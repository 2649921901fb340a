#pragma once

// `M`, the missing cell of the tables of cells the sheet tests write.

#include "sheet/sheet.h"

namespace sheet_test {

inline const sheet::Cell M = std::nullopt;

} // namespace sheet_test

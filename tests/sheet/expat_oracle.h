// The worksheet's cell stream read through expat, the reference for the dedicated scanner.

#pragma once

// The worksheet's cell stream read through expat, the reference against which the tests check
// the dedicated scanner: both feed the same CellAssembler, so any difference between the two
// streams is a difference in XML reading.

#include "sheet/detail/xlsx.h"

#include <string>
#include <string_view>
#include <vector>

namespace sheet_test {

// Records the cell stream as text lines, so two scanners can be compared exactly.
class CellRecorder : public sheet::CellSink {
public:
    std::vector<std::string> events;
    void row(std::string_view ref) override { events.push_back("row " + std::string(ref)); }
    void dimension(std::string_view ref) override {
        events.push_back("dimension " + std::string(ref));
    }
    void cell(const sheet::RawCell& c) override {
        events.push_back("cell r=" + std::string(c.ref) + " t=" + std::string(c.type) +
                         " s=" + std::string(c.style) + " v" + (c.has_v ? "=" : "-") +
                         std::string(c.v) + " is" + (c.has_is ? "=" : "-") + std::string(c.is) +
                         (c.has_f ? " f" : ""));
    }
};

// Throws common::Error where expat finds the document malformed (a DTD included) or the
// assembler refuses it.
void scan_cells_expat(std::string_view xml, sheet::CellSink& sink);

} // namespace sheet_test

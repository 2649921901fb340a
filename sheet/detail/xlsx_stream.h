// The worksheet's byte sources and its reading on two threads (internal to the sheet component).

#pragma once

// The worksheet read on two threads: one inflates it, the other scans it and builds the table.
// Internal to the sheet component.

#include "sheet/detail/xlsx.h"

#include <cstddef>

namespace sheet::detail {

// Bytes read in chunks, such as a part of the package as it is inflated.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Fills up to `size` bytes of `buf`; 0 at the end. Throws common::Error on a failure.
    virtual std::size_t read(char* buf, std::size_t size) = 0;
};

// Reads `source` on a second thread while the calling thread scans it with FastCellScanner
// and hands the cell stream to `sink`; the two are joined by a small bounded queue of chunks,
// so memory stays a few megabytes whatever the size of the worksheet. A failure on either side
// stops both; the first failure in document order is the one raised.
void stream_sheet(ByteSource& source, CellSink& sink);

} // namespace sheet::detail

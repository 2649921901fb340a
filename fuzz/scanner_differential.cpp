// The worksheet cell scanner against expat: wherever expat reads the XML, the scanner reads
// the same cell stream, whatever the chunks it is fed in. The first two bytes pick the chunk
// size.
#include "common/error.h"
#include "fuzz/fuzz_entry.h"
#include "fuzz/workbook_limits.h"
#include "tests/sheet/expat_oracle.h"

#include <string>
#include <vector>

using sheet_test::CellRecorder;

QUENFA_FUZZ_ENTRY(scanner_differential) {
    if (size < 2) {
        return 0;
    }
    const std::size_t chunk = 1 + (((std::size_t{data[0]} << 8) | data[1]) % 4096);
    std::string_view xml = fuzz_support::as_text(data + 2, size - 2);

    CellRecorder oracle;
    bool oracle_ok = true;
    try {
        sheet_test::scan_cells_expat(xml, oracle);
    } catch (const common::Error&) {
        oracle_ok = false;
    }
    CellRecorder fast;
    bool fast_ok = true;
    try {
        sheet::FastCellScanner scanner(fast);
        for (std::size_t at = 0; at < xml.size(); at += chunk) {
            scanner.feed(xml.substr(at, chunk));
        }
        scanner.finish();
    } catch (const common::Error&) {
        fast_ok = false;
    }
    if (oracle_ok) {
        FUZZ_CHECK(fast_ok);
        FUZZ_CHECK(fast.events == oracle.events);
    }
    return 0;
}

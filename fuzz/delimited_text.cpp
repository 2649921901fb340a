// Delimited text: every record read is written back and read again unchanged. The first
// byte picks the dialect (the pipe CSV, or "," with '"').
#include "common/csv.h"
#include "fuzz/fuzz_entry.h"

#include <optional>
#include <vector>

namespace csv = common::csv;

QUENFA_FUZZ_ENTRY(delimited_text) {
    if (size == 0) {
        return 0;
    }
    const csv::Dialect dialect = (data[0] & 1) != 0 ? csv::Dialect{',', '"'} : csv::kPipe;
    std::string_view text = fuzz_support::as_text(data + 1, size - 1);
    std::vector<std::vector<std::string>> records;
    csv::Reader reader(text, dialect);
    std::vector<std::string> fields;
    std::size_t last_line = 0;
    while (reader.next(fields)) {
        FUZZ_CHECK(reader.line() > last_line);
        last_line = reader.line();
        records.push_back(fields);
    }
    std::string written;
    for (const auto& record : records) {
        std::vector<std::optional<std::string>> cells(record.begin(), record.end());
        csv::append_record(written, cells, dialect);
    }
    csv::Reader again(written, dialect);
    std::size_t i = 0;
    while (again.next(fields)) {
        FUZZ_CHECK(i < records.size());
        FUZZ_CHECK(fields == records[i]);
        ++i;
    }
    FUZZ_CHECK(i == records.size());
    return 0;
}

// A workbook file as the user picks it: any bytes, read from a file.
#include "common/error.h"
#include "fuzz/fuzz_entry.h"
#include "fuzz/workbook_limits.h"

#include <cstdio>

QUENFA_FUZZ_ENTRY(workbook_file) {
    const std::string path = fuzz_support::scratch_path("libro.xlsx");
    std::FILE* file = std::fopen(path.c_str(), "wb");
    FUZZ_CHECK(file != nullptr);
    FUZZ_CHECK(size == 0 || std::fwrite(data, 1, size, file) == size);
    FUZZ_CHECK(std::fclose(file) == 0);
    try {
        fuzz_support::read_workbook_like_the_intake(path);
    } catch (const common::Error&) {
    }
    return 0;
}

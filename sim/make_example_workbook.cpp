// make_example_workbook CSV XLSX: writes the pipe CSV as a workbook whose header row starts
// at column AL (the program's default range), every cell a text. Used to regenerate
// examples/facturas_ejemplo.xlsx from examples/facturas_ejemplo.csv; the tests check that the
// two still hold the same rows.

#include "common/csv.h"
#include "common/fs.h"

#include <xlsxwriter.h>

#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "Uso: make_example_workbook PLANILLA.csv LIBRO.xlsx\n";
        return 2;
    }
    try {
        const std::string text = common::fs::read_file(argv[1]);
        common::csv::Reader reader(text);
        lxw_workbook* workbook = workbook_new(argv[2]);
        if (workbook == nullptr) {
            std::cerr << "No se pudo crear " << argv[2] << "\n";
            return 1;
        }
        lxw_worksheet* sheet = workbook_add_worksheet(workbook, "Facturas");
        constexpr lxw_col_t kFirstColumn = 37; // AL
        std::vector<std::string> fields;
        lxw_row_t row = 0;
        while (reader.next(fields)) {
            for (std::size_t c = 0; c < fields.size(); ++c) {
                if (!fields[c].empty()) {
                    worksheet_write_string(sheet, row, static_cast<lxw_col_t>(kFirstColumn + c),
                                           fields[c].c_str(), nullptr);
                }
            }
            ++row;
        }
        if (workbook_close(workbook) != LXW_NO_ERROR) {
            std::cerr << "No se pudo escribir " << argv[2] << "\n";
            return 1;
        }
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
    return 0;
}

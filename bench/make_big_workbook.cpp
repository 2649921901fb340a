// Writes a large invoice workbook for the sheet conversion benchmark:
//   make_big_workbook OUT.xlsx [ROWS]
// Columns A..O hold filler numbers, AL..BS the invoice columns (23 of the 34 filled on every
// row, the rest empty as in a sheet without associated vouchers or other taxes). Texts go to
// the shared strings; every row has its own description. 100,000 rows give about 120 MB of
// worksheet XML and 4.5 MB of shared strings.

#include "common/sheet_columns.h"

#include <zip.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// Turns a column number counted from 1 into letters. There is no zero digit, hence the decrement
// before each division: 38 becomes 37, which gives L and leaves 1, then A, so "AL"; 71 gives "BS".
// Zero gives an empty string.
std::string col(unsigned n) {
    std::string out;
    while (n > 0) {
        --n;
        out.insert(out.begin(), static_cast<char>('A' + n % 26));
        n /= 26;
    }
    return out;
}

// The shared string table. A string's number is its position in items, so the order of items must
// not change once cells have been written.
struct Strings {
    std::vector<std::string> items;
    std::unordered_map<std::string, unsigned> index;
    unsigned id(const std::string& s) {
        // The size before insertion is the number a new string will take; for a repeated string
        // emplace changes nothing and returns the entry with its first number.
        auto [it, added] = index.emplace(s, static_cast<unsigned>(items.size()));
        if (added) {
            items.push_back(s);
        }
        return it->second;
    }
};

// Drops the archive without writing it, which is what the early error returns rely on.
struct ZipDiscard {
    void operator()(zip_t* z) const { zip_discard(z); }
};

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "uso: make_big_workbook SALIDA.xlsx [FILAS]\n");
        return 2;
    }
    // Text that is not a number parses as 0 and gives a workbook with only the header row.
    const unsigned rows =
        argc > 2 ? static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)) : 100000;
    Strings sst;
    std::string xml;
    // About 130 MB for the default row count, so the text is not copied over and over while it
    // grows.
    xml.reserve(static_cast<std::size_t>(rows) * 1300 + 4096);
    xml += "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<worksheet "
           "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
           "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">"
           "<dimension ref=\"A1:BS" +
           std::to_string(rows + 1) + "\"/><sheetData>";
    // Writes the string's number, not its text; t="s" tells the reader to look it up. Callers add
    // cells in ascending column order, as the worksheet format expects.
    auto str_cell = [&](unsigned c, unsigned r, const std::string& s) {
        xml += "<c r=\"" + col(c) + std::to_string(r) + "\" t=\"s\"><v>" +
               std::to_string(sst.id(s)) + "</v></c>";
    };
    auto num_cell = [&](unsigned c, unsigned r, const std::string& v) {
        xml += "<c r=\"" + col(c) + std::to_string(r) + "\"><v>" + v + "</v></c>";
    };
    xml += "<row r=\"1\" spans=\"1:71\">";
    for (unsigned c = 1; c <= 15; ++c) {
        str_cell(c, 1, "Relleno " + std::to_string(c));
    }
    // Column 38 is AL. The 34 headers end at 71, BS, which the dimension and the row spans repeat
    // as fixed values; a new invoice column means changing those too.
    for (unsigned i = 0; i < common::columns::kInvoiceColumns.size(); ++i) {
        str_cell(38 + i, 1, std::string(common::columns::kInvoiceColumns[i]));
    }
    xml += "</row>";
    unsigned long long seed = 12345;
    // A 64-bit generator that wraps on overflow and keeps its upper 31 bits. The fixed seed makes
    // the cells repeat from run to run for the same row count.
    auto rnd = [&]() {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<unsigned>(seed >> 33);
    };
    // Row 1 holds the headers, so data ends at rows + 1, as the dimension says.
    for (unsigned r = 2; r <= rows + 1; ++r) {
        xml += "<row r=\"" + std::to_string(r) + "\" spans=\"1:71\">";
        for (unsigned c = 1; c <= 15; ++c) {
            num_cell(c, r, std::to_string(rnd() % 100000));
        }
        // Two consecutive rows form an invoice: rows 2 and 3 give ID 1, rows 4 and 5 give ID 2.
        // The taxpayer and client cells derive from the ID, so both rows agree; only the item
        // cells vary.
        const unsigned id = r / 2;
        const unsigned client = id % 500;
        str_cell(38, r, "si");
        num_cell(39, r, std::to_string(id));
        num_cell(40, r, std::to_string(20300000000ULL + id % 7));
        str_cell(41, r, "Representado " + std::to_string(id % 7));
        str_cell(42, r, "IVA Responsable Inscripto");
        str_cell(43, r, "01/03/2024");
        num_cell(44, r, "1");
        // Columns 45 to 47 get no cell at all, nor do 64 to 71 at the end of the row.
        num_cell(48, r, std::to_string(1 + id % 5));
        num_cell(49, r, "1");
        num_cell(50, r, "80");
        num_cell(51, r, std::to_string(30700000000ULL + client));
        str_cell(52, r, "Cliente numero " + std::to_string(client) + " S.A.");
        num_cell(53, r, "1");
        str_cell(54, r, "Contado");
        str_cell(55, r, "Av. Siempre Viva 742, CABA");
        str_cell(56, r, "Calle " + std::to_string(client) + " 1234, Rosario");
        str_cell(57, r, "Servicio consultoria " + std::to_string(r));
        num_cell(58, r, std::to_string(1 + rnd() % 20));
        // At most 999999, so the multiplication by 21 below stays under 21 million and fits in
        // unsigned.
        unsigned cents = rnd() % 1000000;
        num_cell(59, r, std::to_string(cents / 100) + "." + std::to_string(cents % 100));
        num_cell(60, r, "0");
        num_cell(61, r, "5");
        num_cell(62, r, std::to_string(cents * 21 / 100 / 100) + ".21");
        num_cell(63, r, std::to_string(cents / 100) + ".5");
        xml += "</row>";
    }
    xml += "</sheetData><pageMargins left=\"0.7\" right=\"0.7\" top=\"0.75\" bottom=\"0.75\" "
           "header=\"0.3\" footer=\"0.3\"/></worksheet>";

    // Built only after the last row, when every string has its number.
    std::string sst_xml = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<sst "
                          "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
                          "count=\"" +
                          std::to_string(sst.items.size()) + "\" uniqueCount=\"" +
                          std::to_string(sst.items.size()) + "\">";
    // Follows the numbering order, so the n-th entry, counted from 0, is the one cells refer to as
    // n. Texts go in without XML escaping, so any new one must avoid & and <.
    for (const std::string& s : sst.items) {
        sst_xml += "<si><t>" + s + "</t></si>";
    }
    sst_xml += "</sst>";

    // Ends in a slash so that relationship types can be appended; the workbook part cuts the slash
    // off to get the namespace itself.
    const std::string ns = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
    // Declared before the archive handle, so it is destroyed after it: the archive reads these
    // bytes in place.
    std::vector<std::pair<std::string, std::string>> parts = {
        {"[Content_Types].xml",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Types "
         "xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"><Default "
         "Extension=\"rels\" "
         "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
         "<Default Extension=\"xml\" ContentType=\"application/xml\"/></Types>"},
        {"_rels/.rels", "<?xml version=\"1.0\"?><Relationships "
                        "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                        "<Relationship Id=\"rId1\" Type=\"" +
                            ns + "officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>"},
        {"xl/workbook.xml", "<?xml version=\"1.0\"?><workbook "
                            "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
                            "xmlns:r=\"" +
                                ns.substr(0, ns.size() - 1) +
                                "\"><sheets><sheet name=\"Hoja1\" "
                                "sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>"},
        {"xl/_rels/workbook.xml.rels",
         "<?xml version=\"1.0\"?><Relationships "
         "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
         "<Relationship Id=\"rId1\" Type=\"" +
             ns +
             "worksheet\" Target=\"worksheets/sheet1.xml\"/>"
             "<Relationship Id=\"rId2\" Type=\"" +
             ns +
             "sharedStrings\" Target=\"sharedStrings.xml\"/>"
             "</Relationships>"},
        {"xl/worksheets/sheet1.xml", std::move(xml)},
        {"xl/sharedStrings.xml", std::move(sst_xml)},
    };
    int err = 0;
    // An existing file is replaced, but nothing is written until zip_close.
    std::unique_ptr<zip_t, ZipDiscard> z(zip_open(argv[1], ZIP_CREATE | ZIP_TRUNCATE, &err));
    if (!z) {
        std::fprintf(stderr, "no se pudo crear %s\n", argv[1]);
        return 1;
    }
    for (const auto& [name, bytes] : parts) {
        // The final 0 leaves the buffer owned by parts; libzip keeps just the pointer and reads it
        // during zip_close.
        zip_source_t* src = zip_source_buffer(z.get(), bytes.data(), bytes.size(), 0);
        zip_int64_t idx = src ? zip_file_add(z.get(), name.c_str(), src, ZIP_FL_OVERWRITE) : -1;
        if (idx < 0) {
            // A source that was not added still belongs to the caller; after a successful add the
            // archive owns it.
            zip_source_free(src);
            std::fprintf(stderr, "no se pudo agregar %s\n", name.c_str());
            return 1;
        }
        zip_set_file_compression(z.get(), static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 6);
        std::printf("%s: %zu bytes\n", name.c_str(), bytes.size());
    }
    // On failure the handle stays valid, so its error can be read and the deleter discards it. On
    // success libzip has already freed it, so the pointer must be released below or it would be
    // freed twice.
    if (zip_close(z.get()) != 0) {
        std::fprintf(stderr, "no se pudo escribir %s: %s\n", argv[1], zip_strerror(z.get()));
        return 1;
    }
    (void)z.release();
    return 0;
}

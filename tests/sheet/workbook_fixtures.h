// Builders of .xlsx files for the sheet tests.

#pragma once

// Builders of .xlsx files for the sheet tests: realistic workbooks through libxlsxwriter, and
// hand-made packages through libzip for the cell kinds and faults that a writer never makes.

#include <gtest/gtest.h>

#include <xlsxwriter.h>
#include <zip.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace sheet_test {

// Puts test workbooks on disk along two routes. On the first, a test fills the worksheet of a Book
// and calls close(), which writes the file and checks the outcome. On the second, worksheet(),
// shared_strings() and styles() wrap XML fragments into parts, a Package collects them, and
// write_package passes its entries to write_zip. Failures are fatal gtest assertions, which leave
// only the helper they occur in, so the calling test continues unless it checks for them.
struct WorkbookClose {
    void operator()(lxw_workbook* wb) const {
        if (wb) {
            // This call both writes the file and frees the workbook, so a Book dropped without
            // close() still writes, but its error goes unreported.
            workbook_close(wb);
        }
    }
};

// A libxlsxwriter workbook with one worksheet; the file is written by close().
class Book {
public:
    explicit Book(const std::string& path) : wb_(workbook_new(path.c_str())) {
        ws_ = workbook_add_worksheet(wb_.get(), nullptr);
    }
    // The workbook owns the worksheet and its formats and frees them when it closes, so these
    // pointers must not be used after close().
    lxw_worksheet* ws() { return ws_; }
    lxw_workbook* wb() { return wb_.get(); }
    lxw_format* num_format(const char* code) {
        lxw_format* f = workbook_add_format(wb_.get());
        format_set_num_format(f, code);
        return f;
    }
    void close() {
        // workbook_close frees the workbook even when it fails; without release() the deleter
        // would close it a second time.
        lxw_error err = workbook_close(wb_.release());
        ASSERT_EQ(err, LXW_NO_ERROR);
    }

private:
    std::unique_ptr<lxw_workbook, WorkbookClose> wb_;
    lxw_worksheet* ws_ = nullptr;
};

struct Entry {
    std::string name;
    std::string bytes;
    bool deflate = true;
};

struct ZipDiscard {
    // Discarding drops the archive without writing it, so a failed assertion in write_zip leaves
    // no half-built zip.
    void operator()(zip_t* z) const { zip_discard(z); }
};

// Writes a zip holding exactly `entries`.
inline void write_zip(const std::string& path, const std::vector<Entry>& entries) {
    int err = 0;
    std::unique_ptr<zip_t, ZipDiscard> z(zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err));
    ASSERT_TRUE(z) << "zip_open " << err;
    for (const Entry& e : entries) {
        // The final 0 leaves the buffer with the caller, and libzip reads it only in zip_close.
        // The entries must therefore outlive that call, and a loop over copies would leave
        // dangling pointers.
        zip_source_t* src = zip_source_buffer(z.get(), e.bytes.data(), e.bytes.size(), 0);
        ASSERT_NE(src, nullptr);
        // With the overwrite flag a repeated name replaces the earlier entry. On success the
        // archive takes over src; on failure it is still ours to free.
        zip_int64_t idx = zip_file_add(z.get(), e.name.c_str(), src, ZIP_FL_OVERWRITE);
        if (idx < 0) {
            zip_source_free(src);
            FAIL() << "zip_file_add " << e.name;
        }
        zip_set_file_compression(z.get(), static_cast<zip_uint64_t>(idx),
                                 e.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 9);
    }
    // A successful zip_close has freed the archive, hence the release. After a failure it is still
    // open, so its message can be read and the deleter discards it.
    ASSERT_EQ(zip_close(z.get()), 0) << zip_strerror(z.get());
    (void)z.release();
}

inline const char* kSheetNs =
    "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
    "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"";

// The fragment goes in as it is, so the caller does any XML escaping.
inline std::string worksheet(const std::string& sheet_data) {
    return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
                       "<worksheet ") +
           kSheetNs + "><sheetData>" + sheet_data + "</sheetData></worksheet>";
}

// Each item is the inner XML of one entry, and its position in the vector is the 0-based index
// that cells refer to.
inline std::string shared_strings(const std::vector<std::string>& items_xml) {
    std::string out =
        std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><sst ") + kSheetNs + ">";
    for (const std::string& si : items_xml) {
        out += "<si>" + si + "</si>";
    }
    return out + "</sst>";
}

// A cell's style number is a position in xf_formats: with {0, 14}, style 1 has format 14.
inline std::string styles(const std::vector<std::pair<int, std::string>>& custom,
                          const std::vector<int>& xf_formats) {
    std::string out = std::string("<?xml version=\"1.0\"?><styleSheet ") + kSheetNs + ">";
    out += "<numFmts count=\"" + std::to_string(custom.size()) + "\">";
    for (const auto& [id, code] : custom) {
        out += "<numFmt numFmtId=\"" + std::to_string(id) + "\" formatCode=\"" + code + "\"/>";
    }
    // The entry in cellStyleXfs is not a cell style; a reader that counted it would be off by one
    // for every cell.
    out += "</numFmts><cellStyleXfs><xf numFmtId=\"14\"/></cellStyleXfs><cellXfs>";
    for (int id : xf_formats) {
        out += "<xf numFmtId=\"" + std::to_string(id) + "\"/>";
    }
    return out + "</cellXfs></styleSheet>";
}

// Parts of a minimal workbook whose first sheet is `sheet_xml`. The workbook lists a chart
// sheet first when `chart_first` is set, to check that the first worksheet is taken.
struct Package {
    std::string sheet_xml;
    // If empty, both the part and its relationship are left out; the same holds for the styles.
    std::string sst_xml;
    std::string styles_xml;
    bool date1904 = false;
    bool chart_first = false;
    // The target is what the relationship says, relative to xl/, and sheet_entry is the real name
    // in the zip. Change both together for the sheet to be found.
    std::string sheet_target = "worksheets/sheet1.xml";
    std::string sheet_entry = "xl/worksheets/sheet1.xml";

    std::vector<Entry> entries() const {
        std::string rels =
            "<?xml version=\"1.0\"?><Relationships "
            "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
            "<Relationship Id=\"rId9\" Type=\"http://schemas.openxmlformats.org/officeDocument/"
            "2006/relationships/worksheet\" Target=\"" +
            sheet_target + "\"/>";
        if (chart_first) {
            rels += "<Relationship Id=\"rId8\" Type=\"http://schemas.openxmlformats.org/"
                    "officeDocument/2006/relationships/chartsheet\" "
                    "Target=\"chartsheets/sheet1.xml\"/>";
        }
        if (!sst_xml.empty()) {
            rels += "<Relationship Id=\"rId2\" Type=\"http://schemas.openxmlformats.org/"
                    "officeDocument/2006/relationships/sharedStrings\" "
                    "Target=\"sharedStrings.xml\"/>";
        }
        // This target is absolute while that of the shared strings is relative to xl/, so a reader
        // has to resolve both forms.
        if (!styles_xml.empty()) {
            rels += "<Relationship Id=\"rId3\" Type=\"http://schemas.openxmlformats.org/"
                    "officeDocument/2006/relationships/styles\" Target=\"/xl/styles.xml\"/>";
        }
        rels += "</Relationships>";
        // The chart sheet comes first here but second in the relationships, so a sheet must be
        // found through its r:id and not by position.
        std::string wb =
            std::string("<?xml version=\"1.0\"?><workbook ") + kSheetNs + ">" +
            (date1904 ? "<workbookPr date1904=\"1\"/>" : "<workbookPr/>") + "<sheets>" +
            (chart_first ? "<sheet name=\"Chart\" sheetId=\"2\" r:id=\"rId8\"/>" : "") +
            "<sheet name=\"Hoja1\" sheetId=\"1\" r:id=\"rId9\"/></sheets></workbook>";
        std::vector<Entry> out = {
            {"[Content_Types].xml", "<?xml version=\"1.0\"?><Types/>"},
            {"_rels/.rels",
             "<?xml version=\"1.0\"?><Relationships "
             "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
             "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/"
             "2006/relationships/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>"},
            {"xl/workbook.xml", wb},
            {"xl/_rels/workbook.xml.rels", rels},
            {sheet_entry, sheet_xml},
        };
        if (!sst_xml.empty()) {
            out.push_back({"xl/sharedStrings.xml", sst_xml});
        }
        if (!styles_xml.empty()) {
            out.push_back({"xl/styles.xml", styles_xml});
        }
        return out;
    }
};

inline void write_package(const std::string& path, const Package& pkg) {
    // The temporary vector lives until write_zip returns, which keeps the uncopied buffers valid
    // through zip_close.
    write_zip(path, pkg.entries());
}

} // namespace sheet_test

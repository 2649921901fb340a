// A workbook built from the input with libzip, so the fuzzer spends its time in the XML of
// the parts rather than in the zip container. The input is split at each "\0\0" into:
//   0 the inside of <sheetData> of sheet1.xml (or, when it holds "<worksheet", the whole part)
//   1 the items of sharedStrings.xml
//   2 the inside of <styleSheet> of styles.xml
//   3 the attributes of <workbookPr> (e.g. date1904="1")
// The last byte's bits: 1 sheet stored (not deflated), 2 no sharedStrings part, 4 no styles
// part.
#include "common/error.h"
#include "fuzz/fuzz_entry.h"
#include "fuzz/workbook_limits.h"

#include <zip.h>

#include <array>
#include <string>
#include <vector>

namespace {

// Pasted into the start tags of the worksheet, workbook, sst and styleSheet elements. The "r"
// prefix has to be bound here because the workbook's sheet element names its part through r:id.
constexpr const char* kNs = "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
                            "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/"
                            "relationships\"";
// The common start of the relationship types; each use appends its own ending, such as
// "/worksheet" or "/styles".
constexpr const char* kRel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

struct Part {
    const char* name;
    std::string bytes;
    bool deflate = true;
};

// Packs the parts into a new archive at `path`. libzip is given pointers into each part's bytes,
// not copies, and reads them in zip_close, so `parts` must stay alive and unchanged until then. On
// failure the archive is discarded and false returned.
bool write_zip(const std::string& path, const std::vector<Part>& parts) {
    int err = 0;
    // Every input is written to the same path. Without ZIP_TRUNCATE an optional part left by an
    // earlier input would still be in the archive, and the result would depend on the order of the
    // inputs.
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (archive == nullptr) {
        return false;
    }
    for (const Part& part : parts) {
        zip_source_t* source = zip_source_buffer(archive, part.bytes.data(), part.bytes.size(), 0);
        zip_int64_t index =
            source == nullptr ? -1 : zip_file_add(archive, part.name, source, ZIP_FL_OVERWRITE);
        if (index < 0) {
            // The archive owns a source only once zip_file_add succeeds; before that it has to be
            // freed here. A null source is accepted.
            zip_source_free(source);
            zip_discard(archive);
            return false;
        }
        // Level 1 is the fastest deflate, which suits a file written once per input.
        zip_set_file_compression(archive, static_cast<zip_uint64_t>(index),
                                 part.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 1);
    }
    // The file is written here, not in the calls above. A failed close leaves the archive open,
    // hence the discard.
    if (zip_close(archive) != 0) {
        zip_discard(archive);
        return false;
    }
    return true;
}

} // namespace

QUENFA_FUZZ_ENTRY(workbook_structured) {
    std::string_view input = fuzz_support::as_text(data, size);
    // The flag byte is not cut off the input, so it also counts as text of the last piece. An
    // input ending in ">" (0x3E, binary 111110) has bits 2 and 4 set and bit 1 clear: a deflated
    // sheet with neither shared strings nor styles.
    const unsigned flags = size > 0 ? data[size - 1] : 0;
    std::array<std::string, 4> pieces;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        // The length 2 is needed, as a view made from the bare literal would end at its first zero
        // and be empty. The last piece takes whatever remains, further separators included. With
        // fewer separators the later pieces are empty: "a\0\0b" gives "a", "b", "" and "".
        std::size_t cut = i + 1 < pieces.size() ? input.find(std::string_view("\0\0", 2))
                                                : std::string_view::npos;
        pieces[i] = std::string(input.substr(0, cut));
        input = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 2);
    }
    std::string sheet = pieces[0].find("<worksheet") != std::string::npos
                            ? pieces[0]
                            : std::string("<?xml version=\"1.0\"?><worksheet ") + kNs +
                                  "><sheetData>" + pieces[0] + "</sheetData></worksheet>";
    // Left without its closing tag, so that each optional part below can append its relationship;
    // the tag is added when the part is stored.
    std::string rels = std::string("<Relationships xmlns=\"http://schemas.openxmlformats.org/"
                                   "package/2006/relationships\">"
                                   "<Relationship Id=\"rId1\" Type=\"") +
                       kRel + "/worksheet\" Target=\"worksheets/sheet1.xml\"/>";
    std::vector<Part> parts = {
        {"[Content_Types].xml",
         "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
         "<Default Extension=\"xml\" ContentType=\"application/xml\"/></Types>"},
        {"_rels/.rels",
         std::string("<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/"
                     "relationships\"><Relationship Id=\"rId1\" Type=\"") +
             kRel + "/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>"},
        {"xl/workbook.xml", std::string("<workbook ") + kNs + "><workbookPr " + pieces[3] +
                                "/><sheets><sheet name=\"Hoja1\" sheetId=\"1\" r:id=\"rId1\"/>"
                                "</sheets></workbook>"},
        {"xl/worksheets/sheet1.xml", sheet, (flags & 1) == 0},
    };
    // The part and its relationship are added or left out together, so the relationships never
    // point to a part the archive lacks.
    if ((flags & 2) == 0) {
        parts.push_back(
            {"xl/sharedStrings.xml", std::string("<sst ") + kNs + ">" + pieces[1] + "</sst>"});
        rels += std::string("<Relationship Id=\"rId2\" Type=\"") + kRel +
                "/sharedStrings\" Target=\"sharedStrings.xml\"/>";
    }
    if ((flags & 4) == 0) {
        parts.push_back({"xl/styles.xml",
                         std::string("<styleSheet ") + kNs + ">" + pieces[2] + "</styleSheet>"});
        rels += std::string("<Relationship Id=\"rId3\" Type=\"") + kRel +
                "/styles\" Target=\"styles.xml\"/>";
    }
    // Comes last because `rels` is complete only after both optional parts have been decided.
    parts.push_back({"xl/_rels/workbook.xml.rels", rels + "</Relationships>"});

    const std::string path = fuzz_support::scratch_path("estructurado.xlsx");
    // The pieces are plain bytes to libzip, so malformed XML is no reason for the write to fail;
    // only the reader below may refuse the input, with common::Error.
    FUZZ_CHECK(write_zip(path, parts));
    try {
        fuzz_support::read_workbook_like_the_intake(path);
    } catch (const common::Error&) {
    }
    return 0;
}

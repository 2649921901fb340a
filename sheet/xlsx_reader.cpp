/*
 * Reads the first worksheet of an .xlsx workbook into a compact table whose column names come from
 * sheet row 1. read_workbook follows the relationships from the package root to the workbook, the
 * sheet, the styles and the shared strings. The small parts go through expat into a PartHandler,
 * while the worksheet goes through stream_sheet, where one thread inflates and scans and the
 * calling thread replays the events into TableBuilder. Styles and shared strings must be loaded
 * before the sheet, because its cells refer to both by index, and TableBuilder::finish must come
 * last.
 */
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <expat.h>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <zip.h>

#include "common/error.h"
#include "sheet/cell_assembler.h"
#include "sheet/xlsx.h"

namespace sheet {
namespace {

using common::Error;
using Ref = TextArena::Ref;

// zip_discard closes the archive without writing anything back. zip_close would try to save
// changes and can fail, leaving the handle open, so it does not suit a deleter.
struct ZipDiscard {
    void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileClose {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipDiscard>;
using ZipFilePtr = std::unique_ptr<zip_file_t, ZipFileClose>;

// Returns a fragment rather than a full sentence: PartReader puts the name of the part in front of
// it, while Package shows it alone. A code without its own case still gives a message, with its
// number in it.
std::string zip_reason(int code) {
    switch (code) {
    case ZIP_ER_NOZIP:
        return "no es un libro de Excel (.xlsx): no es un archivo ZIP";
    case ZIP_ER_INCONS:
        return "el archivo ZIP del libro está dañado";
    case ZIP_ER_ZLIB:
        return "los datos comprimidos están dañados";
    case ZIP_ER_CRC:
        return "la suma de control no coincide (datos dañados)";
    case ZIP_ER_COMPNOTSUPP:
        return "usa un método de compresión no admitido";
    case ZIP_ER_ENCRNOTSUPP:
    case ZIP_ER_NOPASSWD:
    case ZIP_ER_WRONGPASSWD:
        return "está protegido con contraseña";
    case ZIP_ER_OPEN:
    case ZIP_ER_READ:
    case ZIP_ER_SEEK:
        return "no se pudo leer el archivo";
    case ZIP_ER_MEMORY:
        return "memoria insuficiente";
    default:
        return "error al leer el archivo ZIP (código " + std::to_string(code) + ")";
    }
}

// One part of the package read in chunks, with a bound on its inflated size.
class PartReader {
public:
    // `index` must come from a successful lookup, since a negative value would become a huge one
    // in the cast to unsigned.
    PartReader(zip_t* zip, zip_int64_t index, std::string name, std::size_t limit)
        : name_(std::move(name)), limit_(limit) {
        file_.reset(zip_fopen_index(zip, static_cast<zip_uint64_t>(index), 0));
        if (!file_) {
            throw Error("la parte " + name_ + " del libro " +
                        zip_reason(zip_error_code_zip(zip_get_error(zip))));
        }
    }

    // Fills `buf`; 0 at the end. Throws on damaged data or when the part grows past its bound.
    std::size_t read(char* buf, std::size_t size) {
        zip_int64_t n = zip_fread(file_.get(), buf, size);
        if (n < 0) {
            throw Error("la parte " + name_ + " del libro no se pudo descomprimir: " +
                        zip_reason(zip_error_code_zip(zip_file_get_error(file_.get()))));
        }
        // Counts the bytes really inflated, so the bound does not depend on the size the ZIP
        // directory declares. With a limit of 1000 and a total of 900, a read of 200 gives 1100
        // and throws before the count is returned, so the excess is never more than one buffer.
        total_ += static_cast<std::size_t>(n);
        if (total_ > limit_) {
            // The shift by 20 turns bytes into whole megabytes, rounded down: a limit of 268435456
            // is shown as 256.
            throw Error("la parte " + name_ + " del libro supera el tamaño máximo admitido (" +
                        std::to_string(limit_ >> 20) + " MB descomprimidos)");
        }
        return static_cast<std::size_t>(n);
    }

private:
    std::string name_;
    std::size_t limit_;
    std::size_t total_ = 0;
    ZipFilePtr file_;
};

// Owns the open archive. The PartReader objects it hands out read through the same zip_t, so they
// must be gone before the Package is destroyed.
class Package {
public:
    explicit Package(const std::filesystem::path& path) {
        std::error_code ec;
        // The two tests before zip_open give a missing path and a folder their own messages. The
        // error_code overloads return false on failure instead of throwing, so a path that cannot
        // be examined is reported as not existing.
        if (!std::filesystem::exists(path, ec)) {
            throw Error("no existe el archivo " + path.string());
        }
        if (std::filesystem::is_directory(path, ec)) {
            throw Error(path.string() + " es una carpeta, no un libro de Excel");
        }
        int err = 0;
        zip_.reset(zip_open(path.c_str(), ZIP_RDONLY, &err));
        if (!zip_) {
            throw Error(zip_reason(err));
        }
    }

    std::optional<zip_int64_t> locate(const std::string& name) const {
        // Part names in an Office package compare without regard to case, so a relationship that
        // says "sharedStrings.xml" still finds an entry stored as "SharedStrings.xml".
        zip_int64_t i = zip_name_locate(zip_.get(), name.c_str(), ZIP_FL_NOCASE);
        if (i < 0) {
            return std::nullopt;
        }
        return i;
    }

    // Throws when the part is absent. A caller for which a part is optional has to ask locate
    // first, as read_workbook does for the styles and the shared strings.
    PartReader open(const std::string& name, std::size_t limit) const {
        auto index = locate(name);
        if (!index) {
            throw Error("falta la parte " + name + " en el libro");
        }
        return PartReader(zip_.get(), *index, name, limit);
    }

private:
    ZipPtr zip_;
};

// ---- expat over a whole small part ----

struct PartHandler {
    virtual ~PartHandler() = default;
    // `path` holds the local names of the open elements, the new one last.
    virtual void start(const std::vector<std::string>& path, const XML_Char** atts) = 0;
    // Only start is mandatory. end and text do nothing by default, so a handler that needs just
    // attributes overrides one method.
    virtual void end(const std::vector<std::string>& path) { (void)path; }
    virtual void text(const std::vector<std::string>& path, std::string_view s) {
        (void)path;
        (void)s;
    }
};

// What the expat callbacks share through the user-data pointer. The callbacks are plain C function
// pointers and can capture nothing, so the path of open elements and the reason for a stop have to
// travel here.
struct ExpatContext {
    PartHandler& handler;
    XML_Parser parser;
    std::vector<std::string> path;
    std::string error;
    bool doctype = false;
};

// Feeds one part through expat and calls `handler` for its elements and text. Errors inside a
// callback are stored in the context and the parser is stopped; the loop below then throws them,
// because a C++ exception must not unwind through expat's C frames.
void parse_part(const Package& pkg, const std::string& name, std::size_t limit,
                PartHandler& handler) {
    PartReader reader = pkg.open(name, limit);
    // The explicit encoding takes precedence over the one in the XML declaration, so the bytes are
    // always decoded as UTF-8.
    std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> parser(XML_ParserCreate("UTF-8"),
                                                                        &XML_ParserFree);
    if (!parser) {
        throw Error("memoria insuficiente para leer " + name);
    }
    ExpatContext ctx{handler, parser.get(), {}, {}, false};
    XML_SetUserData(parser.get(), &ctx);
    XML_SetElementHandler(
        parser.get(),
        [](void* ud, const XML_Char* qname, const XML_Char** atts) {
            auto* c = static_cast<ExpatContext*>(ud);
            // Bounds the path vector, and with it the work on nested elements, before the new name
            // is added.
            if (c->path.size() >= detail::kMaxXmlDepth) {
                c->error = "el XML anida demasiados elementos";
                XML_StopParser(c->parser, XML_FALSE);
                return;
            }
            // The name goes on the path before start runs and comes off only after end has run, so
            // both see the element itself as the last entry. The handlers depend on this when they
            // test path.size() and path.back().
            c->path.emplace_back(detail::local_name(qname));
            try {
                c->handler.start(c->path, atts);
            } catch (const std::exception& e) {
                c->error = e.what();
                XML_StopParser(c->parser, XML_FALSE);
            }
        },
        [](void* ud, const XML_Char*) {
            auto* c = static_cast<ExpatContext*>(ud);
            try {
                c->handler.end(c->path);
            } catch (const std::exception& e) {
                c->error = e.what();
                XML_StopParser(c->parser, XML_FALSE);
            }
            c->path.pop_back();
        });
    XML_SetCharacterDataHandler(parser.get(), [](void* ud, const XML_Char* s, int len) {
        auto* c = static_cast<ExpatContext*>(ud);
        // expat may still deliver some callbacks after XML_StopParser. Dropping the text here
        // keeps the first error from being overwritten and the handler from being called again
        // after it failed.
        if (!c->error.empty()) {
            return;
        }
        try {
            c->handler.text(c->path, std::string_view(s, static_cast<std::size_t>(len)));
        } catch (const std::exception& e) {
            c->error = e.what();
            XML_StopParser(c->parser, XML_FALSE);
        }
    });
    // Stops at the start of a document type declaration, before any entity declared in it can be
    // defined or expanded. The flag lets the loop below tell this stop from a syntax error.
    XML_SetStartDoctypeDeclHandler(
        parser.get(), [](void* ud, const XML_Char*, const XML_Char*, const XML_Char*, int) {
            auto* c = static_cast<ExpatContext*>(ud);
            c->doctype = true;
            XML_StopParser(c->parser, XML_FALSE);
        });
    std::vector<char> buf(1 << 16);
    while (true) {
        std::size_t n = reader.read(buf.data(), buf.size());
        // A read of zero bytes is passed on as the final call, which is what makes expat report a
        // part that ends with elements still open. The cast to int cannot overflow, as n is at
        // most the 65536 bytes of the buffer.
        if (XML_Parse(parser.get(), buf.data(), static_cast<int>(n), n == 0) != XML_STATUS_OK) {
            // A stop from a callback also makes XML_Parse return an error status, so the two
            // recorded reasons are tested before the failure is blamed on malformed XML.
            if (!ctx.error.empty()) {
                throw Error("la parte " + name + " del libro: " + ctx.error);
            }
            if (ctx.doctype) {
                throw Error("la parte " + name +
                            " del libro tiene una declaración DTD, no admitida");
            }
            // expat counts lines from 1 but columns from 0, hence the 1 added only to the column.
            throw Error("el XML de la parte " + name + " del libro está mal formado (línea " +
                        std::to_string(XML_GetCurrentLineNumber(parser.get())) + ", columna " +
                        std::to_string(XML_GetCurrentColumnNumber(parser.get()) + 1) + ")");
        }
        if (n == 0) {
            break;
        }
    }
}

// expat passes names and values alternately and ends the list with a null pointer. The result
// points into expat's memory and is valid only during the callback, so handlers copy what they
// keep. A missing attribute and an empty one both give an empty view.
std::string_view attr(const XML_Char** atts, std::string_view name) {
    for (std::size_t i = 0; atts[i]; i += 2) {
        if (name == atts[i]) {
            return atts[i + 1];
        }
    }
    return {};
}

// An attribute in the relationships namespace, written with a prefix: r:id.
std::string_view prefixed_attr(const XML_Char** atts, std::string_view local) {
    for (std::size_t i = 0; atts[i]; i += 2) {
        std::string_view name = atts[i];
        std::size_t colon = name.find(':');
        // The prefix itself is not compared, because a document may bind any prefix to the
        // namespace. A plain "id" has no colon and is passed over.
        if (colon != std::string_view::npos && name.substr(colon + 1) == local) {
            return atts[i + 1];
        }
    }
    return {};
}

struct Relationship {
    std::string type, target;
    bool external = false;
};

// Collects the relationships of one .rels part. The map serves lookup by id, while `order` keeps
// the document order that the map, sorted by id, would lose.
struct RelsHandler : PartHandler {
    std::map<std::string, Relationship> by_id;
    std::vector<std::string> order;
    void start(const std::vector<std::string>& path, const XML_Char** atts) override {
        if (path.size() == 2 && path.back() == "Relationship") {
            std::string id(attr(atts, "Id"));
            Relationship rel{std::string(attr(atts, "Type")), std::string(attr(atts, "Target")),
                             attr(atts, "TargetMode") == "External"};
            // For a repeated id the first entry wins, and the id enters `order` only once.
            if (by_id.emplace(id, rel).second) {
                order.push_back(id);
            }
        }
    }
    // Returns the first internal relationship, in document order, whose type ends with `suffix`,
    // or null. Types are URIs whose beginning differs between the transitional and strict forms of
    // the format, so only the ending is compared. The pointer refers to an entry of by_id and is
    // valid only while this handler lives.
    const Relationship* of_type(std::string_view suffix) const {
        for (const std::string& id : order) {
            const Relationship& r = by_id.at(id);
            if (!r.external && std::string_view(r.type).ends_with(suffix)) {
                return &r;
            }
        }
        return nullptr;
    }
};

struct WorkbookHandler : PartHandler {
    std::vector<std::string> sheet_ids;
    bool date1904 = false;
    void start(const std::vector<std::string>& path, const XML_Char** atts) override {
        if (path.size() == 3 && path[1] == "sheets" && path[2] == "sheet") {
            // Kept in the order of the workbook's sheet list, from which read_workbook takes the
            // first id that leads to a worksheet.
            sheet_ids.emplace_back(prefixed_attr(atts, "id"));
        } else if (path.size() == 2 && path[1] == "workbookPr") {
            std::string_view v = attr(atts, "date1904");
            // XML booleans may be written as a digit or a word, so both forms count as true. A
            // workbookPr without the attribute leaves the flag false.
            date1904 = v == "1" || v == "true";
        }
    }
};

// Works out which cell styles show dates. A cell's style number is a position in cellXfs, so every
// xf must add exactly one entry to xf_formats, even when its format id is missing or unreadable.
struct StylesHandler : PartHandler {
    std::map<unsigned, bool> custom;
    std::vector<unsigned> xf_formats;
    // Yields 0 when no number can be read, and format 0 is the General format, so such a style
    // does not count as a date.
    static unsigned number(std::string_view s) {
        unsigned v = 0;
        auto r = std::from_chars(s.data(), s.data() + s.size(), v);
        return r.ec == std::errc() ? v : 0;
    }
    void start(const std::vector<std::string>& path, const XML_Char** atts) override {
        if (path.size() == 3 && path[1] == "numFmts" && path[2] == "numFmt") {
            custom[number(attr(atts, "numFmtId"))] = is_date_format_code(attr(atts, "formatCode"));
        } else if (path.size() == 3 && path[1] == "cellXfs" && path[2] == "xf") {
            xf_formats.push_back(number(attr(atts, "numFmtId")));
        }
    }
    // Joins the two collections only after the whole part was read, so the order of numFmts and
    // cellXfs in the file does not matter. A format defined in the workbook takes precedence over
    // the built-in meaning of the same id.
    std::vector<bool> date_styles() const {
        std::vector<bool> out;
        for (unsigned id : xf_formats) {
            auto it = custom.find(id);
            out.push_back(it != custom.end() ? it->second : is_builtin_date_format(id));
        }
        return out;
    }
};

// Decided once when a string is loaded, so that cells that share it need no further test of the
// text.
enum class SstKind : std::uint8_t { Text, Empty, MissingWord };

// Two parallel vectors with the same index, which is the number a cell of type "s" holds. An entry
// must be added to both or to neither.
struct SharedStrings {
    std::vector<Ref> refs;
    std::vector<SstKind> kinds;
};

// Writes into the table's own arena, so a cell with a shared string can later store the same Ref
// without adding the text again.
struct SharedStringsHandler : PartHandler {
    SharedStringsHandler(SharedStrings& out, TextArena& arena) : out(out), arena(arena) {}
    SharedStrings& out;
    TextArena& arena;
    std::string current;
    static bool in_text(const std::vector<std::string>& p) {
        // sst/si/t or sst/si/r/t; phonetic runs (rPh) are left out.
        return (p.size() == 3 && p[2] == "t") || (p.size() == 4 && p[2] == "r" && p[3] == "t");
    }
    void start(const std::vector<std::string>& path, const XML_Char**) override {
        if (path.size() == 2 && path[1] == "si") {
            current.clear();
        }
    }
    void text(const std::vector<std::string>& path, std::string_view s) override {
        if (in_text(path)) {
            // Appended, not assigned: expat may split one text into several calls, and a rich-text
            // string spreads over several runs. "Total" in one run and " 2020" in the next give
            // "Total 2020".
            current += s;
        }
    }
    void end(const std::vector<std::string>& path) override {
        if (path.size() == 2 && path[1] == "si") {
            // Unescaping waits for the end of the item, so an escape sequence that arrived in two
            // pieces is seen whole.
            if (std::optional<std::string> plain = unescape_xstring(current)) {
                current = std::move(*plain);
            }
            if (out.refs.size() >= kMaxSharedStrings) {
                throw Error("hay más de " + std::to_string(kMaxSharedStrings) +
                            " textos compartidos");
            }
            // Empty items are stored as well, since skipping one would shift the index of every
            // string after it.
            out.refs.push_back(arena.add(current));
            out.kinds.push_back(current.empty()                  ? SstKind::Empty
                                : is_missing_value_word(current) ? SstKind::MissingWord
                                                                 : SstKind::Text);
        }
    }
};

// "xl/workbook.xml" + "worksheets/sheet1.xml" -> "xl/worksheets/sheet1.xml"; "/xl/x.xml" ->
// "xl/x.xml".
std::string resolve_target(const std::string& base_dir, const std::string& target) {
    // A leading slash means the target starts at the package root, so base_dir is left out.
    // Otherwise base_dir must be empty or end in a slash, which is the form dir_of returns.
    std::string joined = target.starts_with('/') ? target.substr(1) : base_dir + target;
    std::vector<std::string> parts;
    std::size_t pos = 0;
    while (pos <= joined.size()) {
        std::size_t slash = joined.find('/', pos);
        if (slash == std::string::npos) {
            slash = joined.size();
        }
        std::string part = joined.substr(pos, slash - pos);
        // Steps back one folder, and does nothing at the root. From "xl/" and "../data/a.xml" the
        // parts go xl, then none, then data and a.xml, which gives "data/a.xml".
        if (part == "..") {
            if (!parts.empty()) {
                parts.pop_back();
            }
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        // When no slash is left, `slash` is the size of the string, so pos becomes size + 1 and
        // the loop ends after the last part.
        pos = slash + 1;
    }
    std::string out;
    for (const std::string& p : parts) {
        out += out.empty() ? "" : "/";
        out += p;
    }
    return out;
}

// Keeps the trailing slash: "xl/workbook.xml" gives "xl/", and a name without a folder gives an
// empty string. Callers can therefore join by plain concatenation.
std::string dir_of(const std::string& part) {
    std::size_t slash = part.rfind('/');
    return slash == std::string::npos ? "" : part.substr(0, slash + 1);
}

// ---- the cell stream into the compact table ----

enum class HeaderKind : std::uint8_t { Empty, Text, Number, Date, Bool };

// One cell of sheet row 1. The kind is kept beside the text because finish accepts texts and
// blanks as names but rejects numbers, dates and truth values, quoting the text in the message.
struct HeaderCell {
    HeaderKind kind = HeaderKind::Empty;
    std::string text;
};

// Turns row and cell events into columns and row-major cells. Rows and columns are numbered from 1
// as in Excel, so 0 in the position fields means nothing has been seen yet. Events must come in
// strictly rising order. Cells outside the column range store nothing but still count towards the
// last used row and column.
class TableBuilder : public CellSink {
public:
    TableBuilder(CompactTable& table, ColumnRange range, const SharedStrings& sst,
                 std::vector<bool> date_styles, bool date1904, std::size_t max_cells)
        : max_cells_(max_cells), table_(table), first_(range.first), last_(range.last),
          width_(range.last - range.first + 1), sst_(sst), date_styles_(std::move(date_styles)),
          date1904_(date1904), header_(width_) {
        // The two truth texts go into the arena once, and all boolean data cells share these Refs.
        true_ = table_.arena.add("True");
        false_ = table_.arena.add("False");
    }

    void row(std::string_view ref) override {
        if (!ref.empty()) {
            unsigned n = parse_row(ref);
            if (n <= prev_row_) {
                throw Error("la fila " + std::to_string(n) + " de la hoja aparece fuera de orden");
            }
            cur_row_ = n;
            // A row with its own number is settled at once. An unnumbered row takes the next
            // number for now, and its first cell may still move it forward.
            row_fixed_ = true;
        } else {
            cur_row_ = prev_row_ + 1;
            row_fixed_ = false;
            if (cur_row_ > kMaxRow) {
                throw Error("la hoja tiene más filas que las admitidas por Excel");
            }
        }
        prev_row_ = cur_row_;
        cur_col_ = 0;
    }

    void cell(const RawCell& c) override {
        unsigned col;
        if (!c.ref.empty()) {
            std::size_t i = 0;
            while (i < c.ref.size() && c.ref[i] >= 'A' && c.ref[i] <= 'Z') {
                ++i;
            }
            std::optional<unsigned> letters =
                i == 0 ? std::nullopt : column_number(c.ref.substr(0, i));
            if (!letters || i == c.ref.size()) {
                bad_ref(c.ref);
            }
            // The letters and digits are split at the first character that is not A to Z: "AB12"
            // gives column 28 and row 12. Lower-case letters or a missing row number have already
            // ended in bad_ref.
            col = *letters;
            unsigned r = parse_row(c.ref.substr(i));
            if (col > kMaxColumn) {
                throw Error("la celda " + std::string(c.ref) + " está fuera del rango de Excel");
            }
            if (r != cur_row_) {
                if (row_fixed_ || r < cur_row_) {
                    throw Error("la celda " + std::string(c.ref) + " está fuera de orden (fila " +
                                std::to_string(cur_row_) + ")");
                }
                // An unnumbered row takes its number from its first cell. After row 3 it is
                // provisionally 4; a first cell "A7" makes it 7, and a following "B8" is then an
                // error because the row is settled. prev_row_ moves too, so the next row continues
                // from 7.
                cur_row_ = prev_row_ = r;
            }
            if (col <= cur_col_) {
                throw Error("la celda " + std::string(c.ref) + " está fuera de orden");
            }
        } else {
            col = cur_col_ + 1;
            if (col > kMaxColumn) {
                throw Error("la fila " + std::to_string(cur_row_) +
                            " tiene más columnas que las admitidas por Excel");
            }
        }
        row_fixed_ = true;
        cur_col_ = col;
        // Only a cell without a reference that comes before any row can get here with row 0, as a
        // reference would have set the row.
        if (cur_row_ == 0) {
            throw Error("hay una celda fuera de una fila");
        }

        const bool in_range = col >= first_ && col <= last_;
        std::string_view t = c.type;
        if (t.empty() || t == "n") {
            if (!c.has_v || c.v.empty()) {
                return;
            }
            // Comes before the range test, so data in other columns also extends the table. The
            // rows of the chosen range then stay aligned with the sheet, with missing values where
            // needed. Blank cells return earlier and do not count.
            mark_used(col);
            if (in_range) {
                // Fast path for most plain numbers: the digits are stored as written, without a
                // trip through double. Row 1 is left out because a header needs its kind, and date
                // styles because the serial number has to become a date.
                if (cur_row_ > 1 && canonical_number(c.v) && !is_date_style(c.style)) {
                    put(col, table_.arena.add(c.v));
                    return;
                }
                double d = parse_number(c);
                std::string text =
                    is_date_style(c.style) ? format_serial_date(d, date1904_) : format_number(d);
                store(col, HeaderKind::Number, text, table_.arena.add(text),
                      is_date_style(c.style));
            }
        } else if (t == "s") {
            if (!c.has_v || c.v.empty()) {
                return;
            }
            unsigned idx = 0;
            auto r = std::from_chars(c.v.data(), c.v.data() + c.v.size(), idx);
            if (r.ec != std::errc() || r.ptr != c.v.data() + c.v.size() ||
                idx >= sst_.refs.size()) {
                throw Error("la celda " + where(col) +
                            " remite a un texto compartido que no existe");
            }
            // An empty shared string is treated like a blank cell, so it returns before mark_used.
            if (sst_.kinds[idx] == SstKind::Empty) {
                return;
            }
            mark_used(col);
            if (in_range) {
                if (cur_row_ == 1) {
                    header(col, HeaderKind::Text, table_.arena.view(sst_.refs[idx]));
                } else if (sst_.kinds[idx] == SstKind::Text) {
                    // A missing-value word counts as a used cell but stores nothing, so the entry
                    // stays kNone. In row 1 the same word is kept as a column name.
                    put(col, sst_.refs[idx]);
                }
            }
        } else if (t == "str" || t == "inlineStr") {
            // A "str" cell has its text in v. An "inlineStr" cell has it in is, with v as the
            // fallback when there is no such element.
            std::string_view text = t == "str" || !c.has_is ? c.v : c.is;
            if (text.empty()) {
                return;
            }
            // Declared outside the if because `text` may point into it until the end of the
            // branch.
            std::optional<std::string> plain;
            if (in_range && (plain = unescape_xstring(text))) {
                text = *plain;
            }
            mark_used(col);
            if (in_range) {
                if (cur_row_ == 1) {
                    header(col, HeaderKind::Text, text);
                } else if (!is_missing_value_word(text)) {
                    put(col, table_.arena.add(text));
                }
            }
        } else if (t == "b") {
            if (!c.has_v || c.v.empty()) {
                return;
            }
            bool value;
            if (c.v == "1" || c.v == "true") {
                value = true;
            } else if (c.v == "0" || c.v == "false") {
                value = false;
            } else {
                throw Error("la celda " + where(col) + " tiene un valor lógico no válido");
            }
            mark_used(col);
            if (in_range) {
                store(col, HeaderKind::Bool, value ? "True" : "False", value ? true_ : false_,
                      false);
            }
        } else if (t == "e") {
            if (!c.has_v) {
                return;
            }
            // An error value such as #N/A marks the position as used but leaves the table entry
            // missing. Only in row 1 is its text kept, as a column name.
            mark_used(col);
            if (in_range && cur_row_ == 1) {
                header(col, HeaderKind::Text, c.v);
            }
        } else if (t == "d") {
            if (!c.has_v || c.v.empty()) {
                return;
            }
            mark_used(col);
            if (in_range) {
                std::optional<std::string> text = format_iso_date(c.v);
                if (!text) {
                    throw Error("la celda " + where(col) + " tiene una fecha no válida");
                }
                store(col, HeaderKind::Date, *text, table_.arena.add(*text), true);
            }
        } else {
            throw Error("la celda " + where(col) + " tiene un tipo desconocido (" + std::string(t) +
                        ")");
        }
    }

    void dimension(std::string_view ref) override {
        // Only a reservation: a wrong hint costs address space, never rows or cells.
        std::string_view last =
            ref.substr(ref.find(':') == std::string_view::npos ? 0 : ref.find(':') + 1);
        while (!last.empty() && last.front() >= 'A' && last.front() <= 'Z') {
            last.remove_prefix(1);
        }
        // For "A1:F200" the letters are stripped from "F200" and 200 rows remain, so space for 199
        // data rows is reserved; row 1 is the header. The bound max_cells_ caps the reservation.
        std::size_t rows = 0;
        auto r = std::from_chars(last.data(), last.data() + last.size(), rows);
        if (r.ec == std::errc() && rows > 1 && rows <= kMaxRow) {
            table_.cells.reserve(std::min((rows - 1) * width_, max_cells_));
        }
    }

    // Gives the table its columns and rows once the whole stream was read.
    void finish() {
        // No used cell at all gives an empty table without columns, not an error.
        if (max_row_ == 0) {
            table_.columns.clear();
            table_.row_count = 0;
            table_.cells.clear();
            return;
        }
        if (last_ > max_col_) {
            throw Error("la columna final del rango (" + column_letters(last_) +
                        ") está más allá de la última columna con datos de la hoja (" +
                        column_letters(max_col_) + ")");
        }
        std::vector<std::string> names;
        for (unsigned i = 0; i < width_; ++i) {
            const HeaderCell& h = header_[i];
            std::string ref = column_letters(first_ + i) + "1";
            switch (h.kind) {
            case HeaderKind::Empty:
                // Counts columns from 0: with a range that starts at B, first_ is 2, and an empty
                // B1 becomes "Unnamed: 1".
                names.push_back("Unnamed: " + std::to_string(first_ + i - 1));
                break;
            case HeaderKind::Text:
                names.push_back(h.text);
                break;
            case HeaderKind::Number:
                throw Error("el encabezado " + ref + " es un número (" + h.text +
                            "), no un nombre de columna");
            case HeaderKind::Date:
                throw Error("el encabezado " + ref + " es una fecha (" + h.text +
                            "), no un nombre de columna");
            case HeaderKind::Bool:
                throw Error("el encabezado " + ref + " es un valor lógico (" + h.text +
                            "), no un nombre de columna");
            }
        }
        table_.columns = mangle_duplicate_names(names);
        // put grows the table only as far as the last stored value. This adds the rows after it
        // whose cells are missing values or lie outside the range.
        grow_rows(max_row_ - 1);
        table_.cells.resize(table_.row_count * width_, TextArena::kNone);
    }

private:
    [[noreturn]] static void bad_ref(std::string_view ref) {
        throw Error("la referencia de celda \"" + std::string(ref) + "\" no es válida");
    }

    // True when `v` is already the text format_number gives for its value: an integer of at
    // most 15 digits, or a decimal of at most 15 significant digits not below 0.0001, with no
    // leading or trailing zeros ("21", "-3", "10.5", "0.21"). Such texts are copied as they are;
    // 15 digits always survive the trip through a double.
    static bool canonical_number(std::string_view v) {
        const std::size_t n = v.size();
        std::size_t i = !v.empty() && v[0] == '-' ? 1 : 0;
        const std::size_t int_start = i;
        while (i < n && v[i] >= '0' && v[i] <= '9') {
            ++i;
        }
        const std::size_t int_digits = i - int_start;
        // Rejects leading zeros such as "007", but a single zero before the point is allowed.
        if (int_digits == 0 || (int_digits > 1 && v[int_start] == '0')) {
            return false;
        }
        const bool zero_int = int_digits == 1 && v[int_start] == '0';
        if (i == n) {
            // "-0" is refused here and takes the slower way through format_number.
            return int_digits <= 15 && !(zero_int && int_start == 1);
        }
        if (v[i] != '.') {
            return false;
        }
        const std::size_t frac_start = ++i;
        while (i < n && v[i] >= '0' && v[i] <= '9') {
            ++i;
        }
        if (i != n || i == frac_start || v[n - 1] == '0') {
            return false;
        }
        std::size_t significant = int_digits + (n - frac_start);
        if (zero_int) {
            std::size_t z = frac_start;
            // The loop needs no bounds test, because the check above made sure that the last
            // character is a digit other than 0. For "0.00012" it skips three zeros and leaves two
            // significant digits, which is accepted; four zeros or more are refused.
            while (v[z] == '0') {
                ++z;
            }
            if (z - frac_start >= 4) {
                return false;
            }
            significant = n - z;
        }
        return significant <= 15;
    }

    static unsigned parse_row(std::string_view digits) {
        unsigned n = 0;
        auto r = std::from_chars(digits.data(), digits.data() + digits.size(), n);
        // from_chars alone would accept "0", "01" or just the start of "12x". The test of the
        // first digit and of the end pointer refuses these, and a number too large for unsigned
        // fails through r.ec.
        if (digits.empty() || digits[0] < '1' || digits[0] > '9' || r.ec != std::errc() ||
            r.ptr != digits.data() + digits.size()) {
            bad_ref(digits);
        }
        if (n > kMaxRow) {
            throw Error("la fila " + std::string(digits) + " está fuera del rango de Excel");
        }
        return n;
    }

    std::string where(unsigned col) const { return column_letters(col) + std::to_string(cur_row_); }

    double parse_number(const RawCell& c) const {
        std::string_view v = c.v;
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t' || v.front() == '\n')) {
            v.remove_prefix(1);
        }
        while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\n')) {
            v.remove_suffix(1);
        }
        // from_chars does not accept a leading plus sign.
        if (v.starts_with('+')) {
            v.remove_prefix(1);
        }
        double d = 0;
        auto r = std::from_chars(v.data(), v.data() + v.size(), d);
        // from_chars also reads "inf" and "nan", so the result must be tested for being finite.
        // cur_col_ already holds this cell's column, which where() relies on.
        if (v.empty() || r.ec != std::errc() || r.ptr != v.data() + v.size() || !std::isfinite(d)) {
            throw Error("la celda " + where(cur_col_) + " tiene un número no válido (" +
                        std::string(c.v) + ")");
        }
        return d;
    }

    // A missing, unreadable or out-of-range style number means no date, so without a styles part
    // all numbers stay plain numbers.
    bool is_date_style(std::string_view s) const {
        if (s.empty()) {
            return false;
        }
        unsigned idx = 0;
        auto r = std::from_chars(s.data(), s.data() + s.size(), idx);
        return r.ec == std::errc() && idx < date_styles_.size() && date_styles_[idx];
    }

    void mark_used(unsigned col) {
        // Plain assignment is enough, because the current row never decreases. Columns start again
        // in each row and so need a real maximum.
        max_row_ = cur_row_;
        if (col > max_col_) {
            max_col_ = col;
        }
    }

    void header(unsigned col, HeaderKind kind, std::string_view text) {
        header_[col - first_] = HeaderCell{kind, std::string(text)};
    }

    // A number, date or truth value: header kind or table text.
    void store(unsigned col, HeaderKind kind, std::string_view text, Ref ref, bool is_date) {
        if (cur_row_ == 1) {
            header(col, is_date ? HeaderKind::Date : kind, text);
        } else {
            put(col, ref);
        }
    }

    void grow_rows(std::size_t rows) {
        if (rows <= table_.row_count) {
            return;
        }
        // Tested before the resize, so an oversized sheet fails without the memory being
        // requested. Every new entry starts as kNone, which is how skipped rows and blank cells
        // become missing values.
        if (rows * width_ > max_cells_) {
            throw Error("la hoja tiene demasiadas celdas en el rango de columnas (más de " +
                        std::to_string(max_cells_) + ")");
        }
        table_.cells.resize(rows * width_, TextArena::kNone);
        table_.row_count = rows;
    }

    void put(unsigned col, Ref ref) {
        // Sheet row 2 is table row 0, so this must not be called for row 1. For range B to D, cell
        // D5 has row 3 and offset 2, so it goes to index 3 * 3 + 2 = 11, the last of the 12
        // entries grow_rows provides.
        std::size_t row = cur_row_ - 2;
        grow_rows(row + 1);
        table_.cells[row * width_ + (col - first_)] = ref;
    }

    std::size_t max_cells_;
    CompactTable& table_;
    unsigned first_, last_, width_;
    const SharedStrings& sst_;
    std::vector<bool> date_styles_;
    bool date1904_;
    std::vector<HeaderCell> header_;
    Ref true_ = 0, false_ = 0;
    unsigned prev_row_ = 0, cur_row_ = 0, cur_col_ = 0;
    bool row_fixed_ = false;
    unsigned max_row_ = 0, max_col_ = 0;
};

// The cell stream packed into a byte buffer, so that it can cross from the thread that
// inflates and scans the worksheet to the thread that builds the table. Each event is one
// letter (R row, D dimension, C cell), for a cell a byte of flags, then its texts, each as a
// 4-byte length and the bytes.
class EventBatch : public CellSink {
public:
    std::string bytes;

    void row(std::string_view ref) override {
        bytes += 'R';
        put(ref);
    }
    void dimension(std::string_view ref) override {
        bytes += 'D';
        put(ref);
    }
    void cell(const RawCell& c) override {
        bytes += 'C';
        // has_f is only a flag: no formula text is packed. The order of the texts that follow must
        // match the order in which replay reads them.
        bytes += static_cast<char>((c.has_v ? 1 : 0) | (c.has_is ? 2 : 0) | (c.has_f ? 4 : 0));
        put(c.ref);
        put(c.type);
        put(c.style);
        put(c.v);
        put(c.is);
    }

    // `b` must hold whole events as written by this class. The views given to the sink point into
    // `b`, so the sink must not keep them after the batch is reused.
    static void replay(std::string_view b, CellSink& sink) {
        std::size_t pos = 0;
        auto get = [&]() {
            std::uint32_t n;
            // memcpy is needed because the length can lie at any offset and need not be aligned.
            // It is in the machine's own byte order, which is enough inside one process.
            std::memcpy(&n, b.data() + pos, sizeof n);
            pos += sizeof n;
            std::string_view out = b.substr(pos, n);
            pos += n;
            return out;
        };
        while (pos < b.size()) {
            const char kind = b[pos++];
            if (kind == 'R') {
                sink.row(get());
            } else if (kind == 'D') {
                sink.dimension(get());
            } else {
                const auto flags = static_cast<unsigned char>(b[pos++]);
                RawCell c;
                c.ref = get();
                c.type = get();
                c.style = get();
                c.v = get();
                c.is = get();
                c.has_v = flags & 1;
                c.has_is = flags & 2;
                c.has_f = flags & 4;
                sink.cell(c);
            }
        }
    }

private:
    void put(std::string_view s) {
        const auto n = static_cast<std::uint32_t>(s.size());
        bytes.append(reinterpret_cast<const char*>(&n), sizeof n);
        bytes.append(s);
    }
};

// Inflating and scanning the worksheet on a second thread while the calling thread builds
// the table, the two joined by a small bounded queue of event batches: memory stays a few
// megabytes whatever the size of the worksheet. Failures on either side stop both; the first
// failure in document order is the one raised.
void stream_sheet(PartReader& reader, CellSink& builder) {
    constexpr std::size_t kChunk = 256 * 1024;
    constexpr std::size_t kBatch = 256 * 1024;
    constexpr std::size_t kQueued = 8;
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::string> full;
    std::vector<std::string> spare;
    bool done = false;
    bool cancelled = false;
    std::string error;

    std::thread producer([&] {
        try {
            auto chunk = std::make_unique_for_overwrite<char[]>(kChunk);
            EventBatch batch;
            FastCellScanner scanner(batch);
            auto hand_over = [&](bool last) {
                // Small batches are kept and filled further, so the lock is taken rarely. The size
                // is tested only after a whole chunk was scanned, so a batch may exceed kBatch.
                // Only the last call hands over an unfinished one.
                if (batch.bytes.empty() || (!last && batch.bytes.size() < kBatch)) {
                    return true;
                }
                std::unique_lock lock(mutex);
                cv.wait(lock, [&] { return cancelled || full.size() < kQueued; });
                if (cancelled) {
                    return false;
                }
                full.push_back(std::move(batch.bytes));
                // A moved-from string has an unspecified value, so it is cleared before use. A
                // spare buffer, if there is one, replaces it and saves a new allocation; its old
                // events must be cleared too.
                batch.bytes.clear();
                if (!spare.empty()) {
                    batch.bytes = std::move(spare.back());
                    spare.pop_back();
                    batch.bytes.clear();
                }
                cv.notify_all();
                return true;
            };
            while (true) {
                std::size_t n = reader.read(chunk.get(), kChunk);
                if (n == 0) {
                    break;
                }
                scanner.feed(std::string_view(chunk.get(), n));
                if (!hand_over(false)) {
                    // Leaves `done` unset, which is harmless because cancelled is set only when
                    // the caller has stopped waiting for batches and is about to join.
                    return;
                }
            }
            scanner.finish();
            hand_over(true);
        } catch (const std::exception& e) {
            std::lock_guard lock(mutex);
            error = e.what();
        }
        std::lock_guard lock(mutex);
        done = true;
        cv.notify_all();
    });
    // Runs on normal exit and when the builder throws. It sets cancelled under the lock, so a
    // producer waiting for queue space cannot miss it, and then joins; destroying a joinable
    // std::thread would end the program. It must be declared after the state the thread uses, so
    // that it is destroyed first.
    struct Joiner {
        std::thread& t;
        std::mutex& m;
        std::condition_variable& cv;
        bool& cancelled;
        ~Joiner() {
            {
                std::lock_guard lock(m);
                cancelled = true;
            }
            cv.notify_all();
            t.join();
        }
    } joiner{producer, mutex, cv, cancelled};

    while (true) {
        std::string batch;
        {
            std::unique_lock lock(mutex);
            cv.wait(lock, [&] { return done || !full.empty(); });
            // The queue is emptied before the producer's error is looked at, so a failure of the
            // builder in an earlier batch is raised first.
            if (full.empty()) {
                if (!error.empty()) {
                    throw Error(error);
                }
                break;
            }
            batch = std::move(full.front());
            full.pop_front();
            cv.notify_all();
        }
        // Replayed without the lock, so the producer can go on scanning meanwhile. The table
        // belongs to this thread alone, and the reader to the producer until it is joined.
        EventBatch::replay(batch, builder);
        std::lock_guard lock(mutex);
        spare.push_back(std::move(batch));
    }
}

} // namespace

CompactTable read_workbook(const std::filesystem::path& path, ColumnRange range,
                           const ReadLimits& limits) {
    Package pkg(path);

    // The usual location, used when the root relationships are absent or name no main document.
    std::string workbook_part = "xl/workbook.xml";
    if (pkg.locate("_rels/.rels")) {
        RelsHandler root;
        parse_part(pkg, "_rels/.rels", kMaxSmallPartBytes, root);
        if (const Relationship* r = root.of_type("/officeDocument")) {
            workbook_part = resolve_target("", r->target);
        }
    }
    if (!pkg.locate(workbook_part)) {
        throw Error("no es un libro de Excel (.xlsx): falta la parte " + workbook_part);
    }
    WorkbookHandler workbook;
    parse_part(pkg, workbook_part, kMaxSmallPartBytes, workbook);

    const std::string base = dir_of(workbook_part);
    // For "xl/workbook.xml" this gives "xl/_rels/workbook.xml.rels".
    const std::string rels_part = base + "_rels/" + workbook_part.substr(base.size()) + ".rels";
    RelsHandler rels;
    parse_part(pkg, rels_part, kMaxSmallPartBytes, rels);

    std::string sheet_part;
    // Takes the first entry that leads to a worksheet. The type is checked because an entry can
    // also be a chart sheet, which has no cells.
    for (const std::string& id : workbook.sheet_ids) {
        auto it = rels.by_id.find(id);
        if (it != rels.by_id.end() && !it->second.external &&
            std::string_view(it->second.type).ends_with("/worksheet")) {
            sheet_part = resolve_target(base, it->second.target);
            break;
        }
    }
    if (sheet_part.empty()) {
        throw Error("el libro no tiene ninguna hoja de cálculo");
    }

    CompactTable table;
    std::vector<bool> date_styles;
    if (const Relationship* r = rels.of_type("/styles")) {
        std::string part = resolve_target(base, r->target);
        if (pkg.locate(part)) {
            StylesHandler styles;
            parse_part(pkg, part, kMaxSmallPartBytes, styles);
            date_styles = styles.date_styles();
        }
    }
    SharedStrings sst;
    if (const Relationship* r = rels.of_type("/sharedStrings")) {
        std::string part = resolve_target(base, r->target);
        // Without this part sst stays empty, and any cell that refers to a shared string raises an
        // error.
        if (pkg.locate(part)) {
            SharedStringsHandler handler(sst, table.arena);
            parse_part(pkg, part, limits.shared_strings, handler);
        }
    }

    PartReader reader = pkg.open(sheet_part, limits.sheet_xml);
    TableBuilder builder(table, range, sst, std::move(date_styles), workbook.date1904,
                         limits.table_cells);
    stream_sheet(reader, builder);
    builder.finish();
    return table;
}

} // namespace sheet

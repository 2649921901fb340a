// The workbook package: the zip container, its small XML parts through expat, and the first
// worksheet's reading.

#include "common/error.h"
#include "common/free_with.h"
#include "sheet/detail/cell_assembler.h"
#include "sheet/detail/xlsx.h"
#include "sheet/detail/xlsx_cells.h"
#include "sheet/detail/xlsx_stream.h"

#include <expat.h>
#include <zip.h>

#include <charconv>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The package: the zip container, its small XML parts read through expat (relationships,
// workbook, styles, shared strings), and the reading of the first worksheet on top of them.

namespace sheet {
namespace {

using common::Error;
using detail::SharedStrings;
using detail::SstKind;
using Ref = TextArena::Ref;

using ZipPtr = std::unique_ptr<zip_t, common::FreeWith<zip_discard>>;
using ZipFilePtr = std::unique_ptr<zip_file_t, common::FreeWith<zip_fclose>>;

// Opens an .xlsx file and leads from the package to a finished table. Parts are found by following
// relationships: the root ones name the workbook, and the workbook's own name the sheets, styles
// and shared strings. Small parts go through parse_part(), which drives expat and passes elements
// and text to a handler that collects what is needed. Styles and shared strings must be read
// before the worksheet, since its cells are resolved as they stream into the table builder.
// Failures from the archive, the XML or the handlers surface as Error with a message for the user.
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
class PartReader : public detail::ByteSource {
public:
    PartReader(zip_t* zip, zip_int64_t index, std::string name, std::size_t limit)
        : name_(std::move(name)), limit_(limit) {
        file_.reset(zip_fopen_index(zip, static_cast<zip_uint64_t>(index), 0));
        if (!file_) {
            throw Error("la parte " + name_ + " del libro " +
                        zip_reason(zip_error_code_zip(zip_get_error(zip))));
        }
    }

    // Fills `buf`; 0 at the end. Throws on damaged data or when the part grows past its bound.
    std::size_t read(char* buf, std::size_t size) override {
        // libzip returns -1 on failure and 0 at the end, so the sign must be tested before the
        // count is added to the unsigned total.
        zip_int64_t n = zip_fread(file_.get(), buf, size);
        if (n < 0) {
            throw Error("la parte " + name_ + " del libro no se pudo descomprimir: " +
                        zip_reason(zip_error_code_zip(zip_file_get_error(file_.get()))));
        }
        total_ += static_cast<std::size_t>(n);
        // Tested after each chunk on the bytes really inflated, not on the size the archive
        // declares. The excess is therefore at most one buffer, and that chunk is not handed on.
        if (total_ > limit_) {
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

// Owns the open archive. It is opened read-only and released with zip_discard, as there are no
// changes to write back.
class Package {
public:
    explicit Package(const std::filesystem::path& path) {
        std::error_code ec;
        // The error_code overloads do not throw; a path that cannot be examined is reported as
        // missing. Both tests come before zip_open so that the user gets a more exact message than
        // a ZIP error.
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
        // Part names are matched without regard to case, so "xl/SharedStrings.xml" is found as
        // "xl/sharedStrings.xml".
        zip_int64_t i = zip_name_locate(zip_.get(), name.c_str(), ZIP_FL_NOCASE);
        if (i < 0) {
            return std::nullopt;
        }
        return i;
    }

    // For parts that must exist. Callers that can do without a part ask locate() first.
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
    virtual void end(const std::vector<std::string>& path) { (void)path; }
    virtual void text(const std::vector<std::string>& path, std::string_view s) {
        (void)path;
        (void)s;
    }
};

// What expat's callbacks share through the user-data pointer. `error` and `doctype` tell
// parse_part() why the parser was stopped, since expat itself only reports an abort.
struct ExpatContext {
    PartHandler& handler;
    XML_Parser parser;
    std::vector<std::string> path;
    std::string error;
    bool doctype = false;
};

void parse_part(const Package& pkg, const std::string& name, std::size_t limit,
                PartHandler& handler) {
    PartReader reader = pkg.open(name, limit);
    // Naming the encoding here overrides whatever the XML declaration says. The unique_ptr frees
    // the parser on each of the throws below.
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
            // Bounds the path, which grows by one string per open element. The test comes before
            // the push, so at most kMaxXmlDepth names are held.
            if (c->path.size() >= detail::kMaxXmlDepth) {
                c->error = "el XML anida demasiados elementos";
                XML_StopParser(c->parser, XML_FALSE);
                return;
            }
            c->path.emplace_back(detail::local_name(qname));
            // Exceptions must not unwind through expat's C code, so the message is kept in the
            // context and thrown again as Error once XML_Parse has returned.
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
                // The path still ends with the closing element here, so handlers can test it the
                // same way as in start(); it is popped afterwards.
                c->handler.end(c->path);
            } catch (const std::exception& e) {
                c->error = e.what();
                XML_StopParser(c->parser, XML_FALSE);
            }
            c->path.pop_back();
        });
    XML_SetCharacterDataHandler(parser.get(), [](void* ud, const XML_Char* s, int len) {
        auto* c = static_cast<ExpatContext*>(ud);
        // Expat may still deliver text after XML_StopParser, so once an error is set it is ignored
        // and the first message is kept. One text can also arrive in several pieces, which
        // handlers have to join.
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
    XML_SetStartDoctypeDeclHandler(
        parser.get(), [](void* ud, const XML_Char*, const XML_Char*, const XML_Char*, int) {
            auto* c = static_cast<ExpatContext*>(ud);
            // Expat calls this before it reads the DTD's contents, so stopping here means that no
            // entity declared in it is processed.
            c->doctype = true;
            XML_StopParser(c->parser, XML_FALSE);
        });
    std::vector<char> buf(1 << 16);
    while (true) {
        std::size_t n = reader.read(buf.data(), buf.size());
        // The empty read at the end is passed on as the final call: that is when expat reports a
        // document cut off before its root element closed.
        if (XML_Parse(parser.get(), buf.data(), static_cast<int>(n), n == 0) != XML_STATUS_OK) {
            // The recorded reasons go first, because after a deliberate stop expat's position
            // would be shown as if the XML were malformed.
            if (!ctx.error.empty()) {
                throw Error("la parte " + name + " del libro: " + ctx.error);
            }
            if (ctx.doctype) {
                throw Error("la parte " + name +
                            " del libro tiene una declaración DTD, no admitida");
            }
            throw Error("el XML de la parte " + name + " del libro está mal formado (línea " +
                        std::to_string(XML_GetCurrentLineNumber(parser.get())) + ", columna " +
                        std::to_string(XML_GetCurrentColumnNumber(parser.get()) + 1) + ")");
        }
        if (n == 0) {
            break;
        }
    }
}

std::string_view attr(const XML_Char** atts, std::string_view name) {
    // Expat gives names and values in turn, ended by a null pointer, hence the step of 2. An
    // absent attribute and an empty one both give an empty view.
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
        // Any prefix is accepted, as files may bind the namespace to another one. A name without a
        // colon never matches, so "id" finds "r:id" but neither a plain "id" nor "sheetId".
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

// Keeps relationships by id for direct lookup, and the ids in document order for of_type(),
// because the map is sorted by id and would give "rId10" before "rId2".
struct RelsHandler : PartHandler {
    std::map<std::string, Relationship> by_id;
    std::vector<std::string> order;
    void start(const std::vector<std::string>& path, const XML_Char** atts) override {
        if (path.size() == 2 && path.back() == "Relationship") {
            std::string id(attr(atts, "Id"));
            Relationship rel{std::string(attr(atts, "Type")), std::string(attr(atts, "Target")),
                             attr(atts, "TargetMode") == "External"};
            // When an id is repeated the first one stays, and `order` gets no second entry for it.
            if (by_id.emplace(id, rel).second) {
                order.push_back(id);
            }
        }
    }
    // Compares only the end of the type, since the transitional and strict forms of the format use
    // different URI prefixes. External targets are skipped because they are not parts of the
    // package. The pointer is valid while the handler lives.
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
            // Ids are kept in the workbook's sheet order, which decides which sheet is first. A
            // sheet without the attribute adds an empty id.
            sheet_ids.emplace_back(prefixed_attr(atts, "id"));
        } else if (path.size() == 2 && path[1] == "workbookPr") {
            std::string_view v = attr(atts, "date1904");
            date1904 = v == "1" || v == "true";
        }
    }
};

// Collects two tables that are joined only in date_styles(), after the part was read, so the order
// of number formats and cell formats in the file does not matter.
struct StylesHandler : PartHandler {
    std::map<unsigned, bool> custom;
    std::vector<unsigned> xf_formats;
    static unsigned number(std::string_view s) {
        unsigned v = 0;
        auto r = std::from_chars(s.data(), s.data() + s.size(), v);
        // An absent or unreadable id counts as 0, the General format.
        return r.ec == std::errc() ? v : 0;
    }
    void start(const std::vector<std::string>& path, const XML_Char** atts) override {
        if (path.size() == 3 && path[1] == "numFmts" && path[2] == "numFmt") {
            custom[number(attr(atts, "numFmtId"))] = is_date_format_code(attr(atts, "formatCode"));
        } else if (path.size() == 3 && path[1] == "cellXfs" && path[2] == "xf") {
            xf_formats.push_back(number(attr(atts, "numFmtId")));
        }
    }
    std::vector<bool> date_styles() const {
        std::vector<bool> out;
        for (unsigned id : xf_formats) {
            auto it = custom.find(id);
            // A format defined in the file wins over the built-in meaning of the same id.
            out.push_back(it != custom.end() ? it->second : is_builtin_date_format(id));
        }
        return out;
    }
};

// Joins the pieces of each string and stores it in the arena of the table being built, so that
// cells can use the handle without copying the text.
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
    // The string is measured as it grows: a huge one is refused before it takes the memory.
    void text(const std::vector<std::string>& path, std::string_view s) override {
        if (in_text(path)) {
            // Written as a subtraction so that adding the two sizes cannot overflow. `current` is
            // kept within the bound while a string is gathered, so the difference does not wrap.
            if (s.size() > kMaxCellText - current.size()) {
                throw Error("el texto compartido número " + std::to_string(out.refs.size() + 1) +
                            " supera el largo máximo admitido (" +
                            std::to_string(kMaxCellText >> 20) + " MB)");
            }
            current += s;
        }
    }
    void end(const std::vector<std::string>& path) override {
        if (path.size() == 2 && path[1] == "si") {
            // Unescaping waits for the whole string, because an escape may be split between two
            // pieces of text or two runs.
            if (std::optional<std::string> plain = unescape_xstring(current)) {
                current = std::move(*plain);
            }
            if (out.refs.size() >= kMaxSharedStrings) {
                throw Error("hay más de " + std::to_string(kMaxSharedStrings) +
                            " textos compartidos");
            }
            // Both lists grow together and every item gets an entry, even an empty one: cells
            // refer to strings by position, so a skipped item would shift all that follow.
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
    std::string joined = target.starts_with('/') ? target.substr(1) : base_dir + target;
    std::vector<std::string> parts;
    std::size_t pos = 0;
    // The bound includes the size itself, so the piece after the last slash is handled too; an
    // empty piece is dropped. "xl/" with "../a.xml" gives the pieces "xl", "..", "a.xml" and ends
    // as "a.xml".
    while (pos <= joined.size()) {
        std::size_t slash = joined.find('/', pos);
        if (slash == std::string::npos) {
            slash = joined.size();
        }
        std::string part = joined.substr(pos, slash - pos);
        if (part == "..") {
            // A ".." with nothing left to remove is ignored, so the result never climbs above the
            // package root.
            if (!parts.empty()) {
                parts.pop_back();
            }
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        pos = slash + 1;
    }
    std::string out;
    for (const std::string& p : parts) {
        out += out.empty() ? "" : "/";
        out += p;
    }
    return out;
}

// Keeps the final slash, so the result can be joined directly: "xl/workbook.xml" gives "xl/", and
// a name without a slash gives an empty text.
std::string dir_of(const std::string& part) {
    std::size_t slash = part.rfind('/');
    return slash == std::string::npos ? "" : part.substr(0, slash + 1);
}

} // namespace

CompactTable read_workbook(const std::filesystem::path& path, ColumnRange range,
                           const ReadLimits& limits) {
    // Declared before the readers made from it, so it is destroyed after them.
    Package pkg(path);

    // The customary place, used when the root relationships are absent or name no workbook.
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
    // Relationships of a part sit in a _rels folder beside it: "xl/workbook.xml" leads to
    // "xl/_rels/workbook.xml.rels". This part is required; parse_part() throws when it is missing.
    const std::string rels_part = base + "_rels/" + workbook_part.substr(base.size()) + ".rels";
    RelsHandler rels;
    parse_part(pkg, rels_part, kMaxSmallPartBytes, rels);

    std::string sheet_part;
    // Takes the first sheet, in workbook order, whose relationship is an internal worksheet. Other
    // kinds, such as chart sheets, and ids without a relationship are passed over.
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
    // Stays empty when the workbook has no styles part, and then no number is read as a date.
    std::vector<bool> date_styles;
    if (const Relationship* r = rels.of_type("/styles")) {
        std::string part = resolve_target(base, r->target);
        if (pkg.locate(part)) {
            StylesHandler styles;
            parse_part(pkg, part, kMaxSmallPartBytes, styles);
            date_styles = styles.date_styles();
        }
    }
    // May also stay empty; in that case a cell that refers to a shared string makes the builder
    // throw. Declared before the builder, which keeps a reference to it.
    SharedStrings sst;
    if (const Relationship* r = rels.of_type("/sharedStrings")) {
        std::string part = resolve_target(base, r->target);
        if (pkg.locate(part)) {
            SharedStringsHandler handler(sst, table.arena);
            parse_part(pkg, part, limits.shared_strings, handler);
        }
    }

    PartReader reader = pkg.open(sheet_part, limits.sheet_xml);
    detail::TableBuilder builder(table, range, sst, std::move(date_styles), workbook.date1904,
                                 limits.table_cells);
    detail::stream_sheet(reader, builder);
    // Until this call the table has no column names and may hold more cells than rows read, so it
    // must follow the whole stream and come before the return.
    builder.finish();
    return table;
}

} // namespace sheet

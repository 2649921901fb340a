// The dedicated worksheet scanner and the cell assembler that turns its element events into cells.

#include "common/error.h"
#include "common/text.h"
#include "sheet/detail/cell_assembler.h"
#include "sheet/detail/xlsx.h"

#include <cstring>
#include <memory>

namespace sheet {
namespace detail {

void CellAssembler::start(std::string_view local, std::string_view r, std::string_view t,
                          std::string_view s, std::string_view ref) {
    if (stack_.size() >= kMaxXmlDepth) {
        throw common::Error("el XML de la hoja anida demasiados elementos");
    }
    Ctx ctx = Ctx::Other;
    if (stack_.empty()) {
        ctx = local == "worksheet" ? Ctx::Worksheet : Ctx::Other;
    } else {
        switch (stack_.back()) {
        case Ctx::Worksheet:
            if (local == "sheetData") {
                ctx = Ctx::SheetData;
            } else if (local == "dimension") {
                sink_.dimension(ref);
            }
            break;
        case Ctx::SheetData:
            if (local == "row") {
                ctx = Ctx::Row;
                sink_.row(r);
            }
            break;
        case Ctx::Row:
            if (local == "c") {
                ctx = Ctx::Cell;
                ref_.assign(r);
                type_.assign(t);
                style_.assign(s);
                v_.clear();
                is_.clear();
                has_v_ = has_is_ = has_f_ = false;
            }
            break;
        case Ctx::Cell:
            if (local == "v") {
                ctx = Ctx::V;
                has_v_ = true;
            } else if (local == "f") {
                has_f_ = true;
            } else if (local == "is") {
                ctx = Ctx::Is;
                has_is_ = true;
            }
            break;
        case Ctx::Is:
            ctx = local == "t" ? Ctx::IsT : local == "r" ? Ctx::IsR : Ctx::Other;
            break;
        case Ctx::IsR:
            ctx = local == "t" ? Ctx::IsT : Ctx::Other;
            break;
        default:
            break;
        }
    }
    stack_.push_back(ctx);
}

void CellAssembler::too_long() const {
    throw common::Error(
        (ref_.empty() ? std::string("el texto de una celda")
                      : "el texto de la celda " + common::text::excerpt(ref_, kQuotedChars)) +
        " supera el largo máximo admitido (" + std::to_string(kMaxCellText >> 20) + " MB)");
}

void CellAssembler::end() {
    Ctx ctx = stack_.back();
    stack_.pop_back();
    if (ctx == Ctx::Cell) {
        if (!common::text::is_valid_utf8(v_) || !common::text::is_valid_utf8(is_)) {
            throw common::Error("el XML de la hoja no es UTF-8 válido");
        }
        RawCell cell{ref_, type_, style_, has_v_, v_, has_is_, is_, has_f_};
        sink_.cell(cell);
    }
}

void CellAssembler::whole_cell(const RawCell& cell) {
    if (cell.v.size() > kMaxCellText || cell.is.size() > kMaxCellText) {
        ref_.assign(cell.ref);
        too_long();
    }
    if (!common::text::is_valid_utf8(cell.v) || !common::text::is_valid_utf8(cell.is)) {
        throw common::Error("el XML de la hoja no es UTF-8 válido");
    }
    sink_.cell(cell);
}

} // namespace detail

namespace {

using detail::CellAssembler;

[[noreturn]] void malformed(const char* what) {
    throw common::Error(std::string("el XML de la hoja está mal formado: ") + what);
}

bool is_ws(char c) {
    return c == ' ' || c == '\n' || c == '\t' || c == '\r';
}

// True when `text` holds one of `chars`; a plain loop, as names are short and every tag has one
// (find_first_of searches the set once per character).
bool has_any(std::string_view text, std::string_view chars) {
    for (char c : text) {
        for (char x : chars) {
            if (c == x) {
                return true;
            }
        }
    }
    return false;
}

bool valid_xml_char(unsigned long cp) {
    return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
           (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
}

// Decodes character data or an attribute value [b, e) into `out`: entity and character
// references, line ends normalised to "\n" (attributes: every line end, tab and line feed to
// a blank, as XML attribute normalisation does).
void decode(const char* b, const char* e, std::string& out, bool attribute) {
    while (b < e) {
        char c = *b;
        if (c == '&') {
            const char* semi =
                static_cast<const char*>(std::memchr(b, ';', static_cast<std::size_t>(e - b)));
            if (!semi) {
                malformed("referencia de entidad sin terminar");
            }
            std::string_view name(b + 1, static_cast<std::size_t>(semi - b - 1));
            if (name == "lt") {
                out += '<';
            } else if (name == "gt") {
                out += '>';
            } else if (name == "amp") {
                out += '&';
            } else if (name == "quot") {
                out += '"';
            } else if (name == "apos") {
                out += '\'';
            } else if (name.size() >= 2 && name[0] == '#') {
                bool hex = name[1] == 'x';
                std::string_view digits = name.substr(hex ? 2 : 1);
                const std::size_t leading_zeros =
                    std::min(digits.find_first_not_of('0'), digits.size() - 1);
                if (digits.empty() || digits.size() - leading_zeros > 8) {
                    malformed("referencia de carácter no válida");
                }
                unsigned long cp = 0;
                for (char d : digits) {
                    int v;
                    if (d >= '0' && d <= '9') {
                        v = d - '0';
                    } else if (hex && d >= 'a' && d <= 'f') {
                        v = d - 'a' + 10;
                    } else if (hex && d >= 'A' && d <= 'F') {
                        v = d - 'A' + 10;
                    } else {
                        malformed("referencia de carácter no válida");
                    }
                    cp = cp * (hex ? 16 : 10) + static_cast<unsigned long>(v);
                }
                if (!valid_xml_char(cp)) {
                    malformed("referencia a un carácter no permitido");
                }
                common::text::append_utf8(out, static_cast<char32_t>(cp));
            } else {
                malformed("entidad desconocida");
            }
            b = semi + 1;
        } else if (c == '\r') {
            out += attribute ? ' ' : '\n';
            b += (b + 1 < e && b[1] == '\n') ? 2 : 1;
        } else if (attribute && (c == '\n' || c == '\t')) {
            out += ' ';
            ++b;
        } else if (c == '<') {
            malformed("\"<\" dentro de un valor");
        } else {
            out += c;
            ++b;
        }
    }
}

} // namespace

struct FastCellScanner::Impl {
    static constexpr std::size_t kMaxToken = std::size_t{64} << 20;
    // The longest reference that a text cut by a chunk boundary waits for, "&" to ";"
    // excluded. Leading zeros of a character reference are allowed ("&#x00000041;" is "A"),
    // up to this length; a longer reference cut by a chunk boundary is refused.
    static constexpr std::size_t kMaxReference = 40;

    explicit Impl(CellSink& sink) : assembler(sink) {}

    CellAssembler assembler;
    std::vector<std::string> names;
    std::size_t depth = 0;
    bool root_seen = false;
    bool root_done = false;
    // Bytes of a byte order mark seen at the very start (a mark may be cut by the first read).
    std::size_t bom_seen = 0;
    bool bom_done = false;
    // The token cut by the end of the previous chunk: a tag, comment, CDATA section or
    // processing instruction, or the short tail of a text (a reference or a "\r" that the next
    // bytes complete).
    std::string carry;
    // How far the end of a carried tag was already looked for, and the quote open there.
    std::size_t searched = 0;
    char open_quote = 0;
    std::string scratch;
    std::string attr[4]; // decoded r, t, s, ref when they hold references

    // Handles every complete token of [p, end); returns the bytes consumed. With `final`, a
    // token cut by the end of the input is an error. A text without its end is handed on as
    // far as it can be decoded.
    std::size_t step(const char* const begin, const char* const end, bool final);
    // The common cell, whole in [p, end): <c> with plain r, s and t attributes and either "/>"
    // or one <v> of plain text. Hands it on and returns where it ends; nullptr, having done
    // nothing, for anything else, which the general path then reads.
    const char* fast_cell(const char* p, const char* end);
    void text(const char* b, const char* e);
    void cdata(const char* b, const char* e);
    void feed_body(std::string_view chunk);
    // True once the carried tag has its end, looking only at bytes not looked at before.
    bool carried_tag_complete();
};

void FastCellScanner::Impl::text(const char* b, const char* e) {
    if (assembler.collecting()) {
        const char* q = b;
        while (q < e && *q != '&' && *q != '\r') {
            ++q;
        }
        if (q == e) {
            assembler.text(std::string_view(b, static_cast<std::size_t>(e - b)));
            return;
        }
        scratch.clear();
        decode(b, e, scratch, false);
        assembler.text(scratch);
        return;
    }
    if (depth == 0) {
        for (const char* q = b; q < e; ++q) {
            if (!is_ws(*q)) {
                malformed("texto fuera del elemento raíz");
            }
        }
        return;
    }
    if (std::memchr(b, '&', static_cast<std::size_t>(e - b))) {
        scratch.clear();
        decode(b, e, scratch, false);
    }
}

void FastCellScanner::Impl::cdata(const char* b, const char* e) {
    if (depth == 0) {
        malformed("sección CDATA fuera del elemento raíz");
    }
    if (assembler.collecting()) {
        scratch.clear();
        for (const char* q = b; q < e; ++q) {
            if (*q == '\r') {
                scratch += '\n';
                if (q + 1 < e && q[1] == '\n') {
                    ++q;
                }
            } else {
                scratch += *q;
            }
        }
        assembler.text(scratch);
    }
}

const char* FastCellScanner::Impl::fast_cell(const char* p, const char* const end) {
    // Cells whose text is longer go the general way, where the bound on a cell's text is
    // checked as it grows.
    constexpr std::size_t kLongest = 4096;
    const char* q = p + 2; // past "<c"
    std::string_view r, t, s;
    bool self_closing = false;
    while (true) {
        if (q == end) {
            return nullptr;
        }
        if (*q == '>') {
            ++q;
            break;
        }
        if (*q == '/') {
            if (q + 1 == end || q[1] != '>') {
                return nullptr;
            }
            q += 2;
            self_closing = true;
            break;
        }
        // One blank, then a one-letter name, "=" and a double-quoted plain value.
        if (*q != ' ' || end - q < 5 || q[2] != '=' || q[3] != '"') {
            return nullptr;
        }
        const char name = q[1];
        const char* vb = q + 4;
        const char* ve = vb;
        while (ve < end && *ve != '"') {
            const char v = *ve;
            if (v == '&' || v == '<' || v == '\r' || v == '\n' || v == '\t') {
                return nullptr;
            }
            ++ve;
        }
        if (ve == end) {
            return nullptr;
        }
        const std::string_view value(vb, static_cast<std::size_t>(ve - vb));
        if (name == 'r') {
            r = value;
        } else if (name == 't') {
            t = value;
        } else if (name == 's') {
            s = value;
        } else if (!(name >= 'a' && name <= 'z') && !(name >= 'A' && name <= 'Z')) {
            return nullptr;
        }
        q = ve + 1;
    }
    RawCell cell{r, t, s, false, {}, false, {}, false};
    if (!self_closing) {
        if (end - q < 3 || q[0] != '<' || q[1] != 'v' || q[2] != '>') {
            return nullptr;
        }
        const char* vb = q + 3;
        const std::size_t room = static_cast<std::size_t>(end - vb);
        const char* lt = static_cast<const char*>(std::memchr(vb, '<', std::min(room, kLongest)));
        if (lt == nullptr || end - lt < 8 || std::memcmp(lt, "</v></c>", 8) != 0) {
            return nullptr;
        }
        for (const char* x = vb; x < lt; ++x) {
            if (*x == '&' || *x == '\r') {
                return nullptr;
            }
        }
        cell.has_v = true;
        cell.v = std::string_view(vb, static_cast<std::size_t>(lt - vb));
        q = lt + 8;
    }
    assembler.whole_cell(cell);
    return q;
}

std::size_t FastCellScanner::Impl::step(const char* const begin, const char* const end,
                                        bool final) {
    const char* p = begin;
    // Most searches end within a few bytes (a cell value, an end tag): look at those bytes
    // directly before paying for a library call.
    auto find = [&](const char* from, char c) -> const char* {
        const char* stop = end - from > 32 ? from + 32 : end;
        for (const char* q = from; q < stop; ++q) {
            if (*q == c) {
                return q;
            }
        }
        return stop == end ? nullptr
                           : static_cast<const char*>(
                                 std::memchr(stop, c, static_cast<std::size_t>(end - stop)));
    };
    auto find_seq = [&](const char* from, std::string_view seq) -> const char* {
        std::string_view hay(from, static_cast<std::size_t>(end - from));
        std::size_t at = hay.find(seq);
        return at == std::string_view::npos ? nullptr : from + at;
    };
    auto incomplete = [&]() -> std::size_t {
        if (final) {
            malformed("el documento termina de forma inesperada");
        }
        return static_cast<std::size_t>(p - begin);
    };
    while (p < end) {
        if (*p != '<') {
            const char* lt = find(p, '<');
            if (!lt && !final) {
                // The text goes on in the next chunk: hand over what is here, except a "\r"
                // whose "\n" may follow and a reference not yet closed by its ";".
                const char* stop = end;
                if (stop[-1] == '\r') {
                    --stop;
                }
                for (const char* q = stop;
                     q > p && static_cast<std::size_t>(stop - q) <= kMaxReference;) {
                    --q;
                    if (*q == ';') {
                        break;
                    }
                    if (*q == '&') {
                        stop = q;
                        break;
                    }
                }
                text(p, stop);
                return static_cast<std::size_t>(stop - begin);
            }
            if (!lt) {
                lt = end;
            }
            text(p, lt);
            p = lt;
            continue;
        }
        if (end - p < 2) {
            return incomplete();
        }
        const char c1 = p[1];
        if (c1 == '/') {
            const char* gt = find(p, '>');
            if (!gt) {
                return incomplete();
            }
            const char* n = p + 2;
            const char* ne = n;
            while (ne < gt && !is_ws(*ne)) {
                ++ne;
            }
            for (const char* q = ne; q < gt; ++q) {
                if (!is_ws(*q)) {
                    malformed("etiqueta de cierre no válida");
                }
            }
            bool matches = depth > 0 && names[depth - 1].size() == static_cast<std::size_t>(ne - n);
            for (std::size_t i = 0; matches && i < names[depth - 1].size(); ++i) {
                matches = names[depth - 1][i] == n[i];
            }
            if (!matches) {
                malformed("etiqueta de cierre que no corresponde");
            }
            --depth;
            assembler.end();
            if (depth == 0) {
                root_done = true;
            }
            p = gt + 1;
        } else if (c1 == '?') {
            const char* close = find_seq(p + 2, "?>");
            if (!close) {
                return incomplete();
            }
            p = close + 2;
        } else if (c1 == '!') {
            std::string_view head(p, std::min<std::size_t>(9, static_cast<std::size_t>(end - p)));
            if (head.starts_with("<!--")) {
                const char* close = find_seq(p + 4, "-->");
                if (!close) {
                    return incomplete();
                }
                p = close + 3;
            } else if (head == "<![CDATA[") {
                const char* close = find_seq(p + 9, "]]>");
                if (!close) {
                    return incomplete();
                }
                cdata(p + 9, close);
                p = close + 3;
            } else if (head.size() < 9 && (std::string_view("<![CDATA[").starts_with(head) ||
                                           std::string_view("<!--").starts_with(head))) {
                return incomplete();
            } else {
                malformed("declaración no admitida (DTD o similar)");
            }
        } else {
            if (c1 == 'c' && assembler.in_row() && end - p > 2 &&
                (p[2] == ' ' || p[2] == '>' || p[2] == '/')) {
                if (const char* after = fast_cell(p, end)) {
                    p = after;
                    continue;
                }
            }
            // Start tag.
            const char* q = p + 1;
            while (q < end && !is_ws(*q) && *q != '>' && *q != '/') {
                ++q;
            }
            if (q == end) {
                return incomplete();
            }
            std::string_view name(p + 1, static_cast<std::size_t>(q - p - 1));
            if (name.empty() || has_any(name, "<&\"'=")) {
                malformed("nombre de elemento no válido");
            }
            std::string_view r, t, s, ref;
            bool self_closing = false;
            while (true) {
                bool had_space = false;
                while (q < end && is_ws(*q)) {
                    ++q;
                    had_space = true;
                }
                if (q == end) {
                    return incomplete();
                }
                if (*q == '>') {
                    ++q;
                    break;
                }
                if (*q == '/') {
                    if (q + 1 == end) {
                        return incomplete();
                    }
                    if (q[1] != '>') {
                        malformed("etiqueta no válida");
                    }
                    q += 2;
                    self_closing = true;
                    break;
                }
                if (!had_space) {
                    malformed("falta un espacio antes de un atributo");
                }
                const char* an = q;
                while (q < end && !is_ws(*q) && *q != '=' && *q != '>' && *q != '/' && *q != '<') {
                    ++q;
                }
                if (q == end) {
                    return incomplete();
                }
                std::string_view aname(an, static_cast<std::size_t>(q - an));
                if (aname.empty() || has_any(aname, "&\"'")) {
                    malformed("nombre de atributo no válido");
                }
                while (q < end && is_ws(*q)) {
                    ++q;
                }
                if (q == end) {
                    return incomplete();
                }
                if (*q != '=') {
                    malformed("atributo sin valor");
                }
                ++q;
                while (q < end && is_ws(*q)) {
                    ++q;
                }
                if (q == end) {
                    return incomplete();
                }
                if (*q != '"' && *q != '\'') {
                    malformed("valor de atributo sin comillas");
                }
                const char quote = *q;
                const char* vb = q + 1;
                const char* ve = vb;
                bool plain = true;
                while (ve < end && *ve != quote) {
                    const char v = *ve;
                    plain = plain && v != '&' && v != '<' && v != '\r' && v != '\n' && v != '\t';
                    ++ve;
                }
                if (ve == end) {
                    return incomplete();
                }
                q = ve + 1;
                int slot = aname.size() != 1 ? (aname == "ref" ? 3 : -1)
                           : aname[0] == 'r' ? 0
                           : aname[0] == 't' ? 1
                           : aname[0] == 's' ? 2
                                             : -1;
                std::size_t vlen = static_cast<std::size_t>(ve - vb);
                std::string_view value(vb, vlen);
                if (!plain) {
                    std::string& out = slot >= 0 ? attr[slot] : scratch;
                    out.clear();
                    decode(vb, ve, out, true);
                    value = out;
                }
                if (slot == 0) {
                    r = value;
                } else if (slot == 1) {
                    t = value;
                } else if (slot == 2) {
                    s = value;
                } else if (slot == 3) {
                    ref = value;
                }
            }
            if (depth == 0) {
                if (root_done) {
                    malformed("contenido después del elemento raíz");
                }
                root_seen = true;
            }
            if (depth == names.size()) {
                names.emplace_back();
            }
            names[depth].assign(name);
            ++depth;
            assembler.start(detail::local_name(name), r, t, s, ref);
            if (self_closing) {
                --depth;
                assembler.end();
                if (depth == 0) {
                    root_done = true;
                }
            }
            p = q;
        }
    }
    return static_cast<std::size_t>(p - begin);
}

FastCellScanner::FastCellScanner(CellSink& sink) : impl_(std::make_unique<Impl>(sink)) {}
FastCellScanner::~FastCellScanner() = default;

bool FastCellScanner::Impl::carried_tag_complete() {
    const std::string_view c = carry;
    auto find_seq = [&](std::size_t min_from, std::string_view seq) {
        // A terminator may straddle the bytes already searched and the new ones.
        const std::size_t back = seq.size() - 1;
        const std::size_t from = std::max(min_from, searched > back ? searched - back : 0);
        if (c.find(seq, from) != std::string_view::npos) {
            return true;
        }
        searched = c.size();
        return false;
    };
    if (c.size() < 2) {
        return false;
    }
    if (c[1] == '/') {
        if (c.find('>', std::max(searched, std::size_t{2})) != std::string_view::npos) {
            return true;
        }
        searched = c.size();
        return false;
    }
    if (c[1] == '?') {
        return find_seq(2, "?>");
    }
    if (c[1] == '!') {
        if (c.starts_with("<!--")) {
            return find_seq(4, "-->");
        }
        if (c.starts_with("<![CDATA[")) {
            return find_seq(9, "]]>");
        }
        // Not yet long enough to tell, or a declaration that the step refuses.
        return c.size() >= 9 || !(std::string_view("<![CDATA[").starts_with(c) ||
                                  std::string_view("<!--").starts_with(c));
    }
    // A start tag ends at the first ">" outside a quoted attribute value.
    for (std::size_t i = std::max(searched, std::size_t{1}); i < c.size(); ++i) {
        const char ch = c[i];
        if (open_quote != 0) {
            if (ch == open_quote) {
                open_quote = 0;
            }
        } else if (ch == '"' || ch == '\'') {
            open_quote = ch;
        } else if (ch == '>') {
            searched = i + 1;
            return true;
        }
    }
    searched = c.size();
    return false;
}

void FastCellScanner::Impl::feed_body(std::string_view chunk) {
    const char* p = chunk.data();
    const std::size_t n = chunk.size();
    std::size_t off = 0;
    if (!carry.empty()) {
        // Complete the token cut by the previous chunk with as few bytes as it needs, then go
        // on straight from this chunk. A carried tag is parsed once its end has arrived; the
        // search for that end never looks at a byte twice.
        const bool tag = carry[0] == '<';
        std::size_t pending = carry.size();
        std::size_t piece = 4096;
        while (true) {
            const std::size_t take = std::min(piece, n - off);
            carry.append(p + off, take);
            off += take;
            if (!tag || carried_tag_complete()) {
                const std::size_t used = step(carry.data(), carry.data() + carry.size(), false);
                if (used >= pending) {
                    off -= carry.size() - used;
                    carry.clear();
                    searched = 0;
                    open_quote = 0;
                    break;
                }
                if (used > 0) {
                    carry.erase(0, used);
                    pending -= used;
                    searched = 0;
                    open_quote = 0;
                }
            }
            if (off == n) {
                if (carry.size() > kMaxToken) {
                    malformed("un elemento o texto es demasiado largo");
                }
                return;
            }
            piece *= 2;
        }
    }
    const std::size_t used = step(p + off, p + n, false);
    carry.assign(p + off + used, n - off - used);
    searched = 0;
    open_quote = 0;
    if (carry.size() > kMaxToken) {
        malformed("un elemento o texto es demasiado largo");
    }
}

void FastCellScanner::feed(std::string_view chunk) {
    Impl& s = *impl_;
    if (!s.bom_done) {
        // A byte order mark may open the document, also cut across the first reads.
        const std::string_view bom = common::text::kUtf8Bom;
        while (!chunk.empty() && s.bom_seen < bom.size() && chunk[0] == bom[s.bom_seen]) {
            chunk.remove_prefix(1);
            ++s.bom_seen;
        }
        if (s.bom_seen < bom.size() && chunk.empty()) {
            return;
        }
        s.bom_done = true;
        if (s.bom_seen < bom.size() && s.bom_seen > 0) {
            s.feed_body(bom.substr(0, s.bom_seen)); // not a mark after all
        }
    }
    s.feed_body(chunk);
}

void FastCellScanner::finish() {
    Impl& s = *impl_;
    if (!s.bom_done) {
        s.bom_done = true;
        s.feed_body(std::string_view(common::text::kUtf8Bom).substr(0, s.bom_seen));
    }
    if (!s.carry.empty()) {
        s.step(s.carry.data(), s.carry.data() + s.carry.size(), true);
        s.carry.clear();
    }
    if (!s.root_seen) {
        malformed("no hay elemento raíz");
    }
    if (s.depth != 0) {
        malformed("el documento termina de forma inesperada");
    }
}

} // namespace sheet

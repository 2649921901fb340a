// The expat reading of a worksheet's cell stream declared in tests/sheet/expat_oracle.h.

#include "tests/sheet/expat_oracle.h"

#include "common/error.h"
#include "sheet/detail/cell_assembler.h"

#include <expat.h>

#include <memory>
#include <string>

namespace sheet_test {

using sheet::detail::CellAssembler;

namespace {

// Drives expat over a worksheet's XML and hands element starts, element ends and text to a
// CellAssembler, which reports to the caller's sink. Expat's C callbacks reach this state through
// the user data pointer. When the assembler refuses a start or an end, or a DOCTYPE appears, the
// handler records why and stops the parser. XML_Parse then fails, and scan_cells_expat turns the
// record into a common::Error.
struct ExpatState {
    CellAssembler assembler;
    XML_Parser parser = nullptr;
    std::string error;
    bool doctype = false;
};

// Expat passes names and values alternately, ended by a null pointer, hence the step of two. The
// view points into expat's own memory and holds only while the handler runs. An absent attribute
// and an empty one both give an empty view.
std::string_view attribute(const XML_Char** atts, std::string_view name) {
    for (std::size_t i = 0; atts[i]; i += 2) {
        if (name == atts[i]) {
            return atts[i + 1];
        }
    }
    return {};
}

} // namespace

void scan_cells_expat(std::string_view xml, sheet::CellSink& sink) {
    std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> parser(XML_ParserCreate("UTF-8"),
                                                                        &XML_ParserFree);
    if (!parser) {
        throw common::Error("no se pudo crear el lector XML");
    }
    // The handlers keep the address of this object, so it must stay in place until the last
    // XML_Parse call returns.
    ExpatState state{CellAssembler(sink), parser.get(), {}, false};
    XML_SetUserData(parser.get(), &state);
    XML_SetElementHandler(
        parser.get(),
        [](void* ud, const XML_Char* name, const XML_Char** atts) {
            auto* st = static_cast<ExpatState*>(ud);
            try {
                st->assembler.start(sheet::detail::local_name(name), attribute(atts, "r"),
                                    attribute(atts, "t"), attribute(atts, "s"),
                                    attribute(atts, "ref"));
            } catch (const std::exception& e) {
                st->error = e.what();
                // XML_FALSE makes the stop final instead of a pause, so XML_Parse returns an error
                // status.
                XML_StopParser(st->parser, XML_FALSE);
            }
        },
        [](void* ud, const XML_Char*) {
            auto* st = static_cast<ExpatState*>(ud);
            try {
                st->assembler.end();
            } catch (const std::exception& e) {
                st->error = e.what();
                XML_StopParser(st->parser, XML_FALSE);
            }
        });
    XML_SetCharacterDataHandler(parser.get(), [](void* ud, const XML_Char* s, int len) {
        auto* st = static_cast<ExpatState*>(ud);
        // Expat can still deliver some calls after a stop, so text is dropped once an error is
        // recorded.
        if (st->error.empty() && st->assembler.collecting()) {
            st->assembler.text(std::string_view(s, static_cast<std::size_t>(len)));
        }
    });
    XML_SetStartDoctypeDeclHandler(
        parser.get(), [](void* ud, const XML_Char*, const XML_Char*, const XML_Char*, int) {
            auto* st = static_cast<ExpatState*>(ud);
            st->doctype = true;
            XML_StopParser(st->parser, XML_FALSE);
        });
    // XML_Parse takes its length as an int, so the text goes in by pieces of 1 MiB: 2.5 MiB makes
    // three calls, and only the third is marked last.
    constexpr std::size_t kPiece = 1 << 20;
    std::size_t off = 0;
    // The body runs once even for empty text, so expat gets its final call and reports that no
    // element was found.
    do {
        std::size_t len = std::min(kPiece, xml.size() - off);
        bool last = off + len == xml.size();
        if (XML_Parse(parser.get(), xml.data() + off, static_cast<int>(len), last) !=
            XML_STATUS_OK) {
            // The recorded reasons go first, because after a stop expat's own message says only
            // that parsing was aborted.
            if (!state.error.empty()) {
                throw common::Error(state.error);
            }
            if (state.doctype) {
                throw common::Error("el XML de la hoja está mal formado: declaración no admitida");
            }
            throw common::Error(std::string("el XML de la hoja está mal formado: ") +
                                XML_ErrorString(XML_GetErrorCode(parser.get())));
        }
        off += len;
    } while (off < xml.size());
}

} // namespace sheet_test

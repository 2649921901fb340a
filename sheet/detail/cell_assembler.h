// The cell assembler between a worksheet's element events and its cell events (internal to the
// sheet component).

#pragma once

// Turns the element events of a worksheet (from the dedicated scanner or from expat) into the
// row and cell events of a CellSink. Internal to the sheet component.

#include "sheet/detail/xlsx.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sheet::detail {

inline constexpr std::size_t kMaxXmlDepth = 256;

inline std::string_view local_name(std::string_view qname) {
    std::size_t colon = qname.rfind(':');
    return colon == std::string_view::npos ? qname : qname.substr(colon + 1);
}

class CellAssembler {
public:
    explicit CellAssembler(CellSink& sink) : sink_(sink) { stack_.reserve(16); }

    // `local` is the element's local name; r, t, s, ref its attributes of those names (empty
    // when absent).
    void start(std::string_view local, std::string_view r, std::string_view t, std::string_view s,
               std::string_view ref);
    void end();
    bool collecting() const {
        return !stack_.empty() && (stack_.back() == Ctx::V || stack_.back() == Ctx::IsT);
    }
    // Decoded character data of the innermost element; kept only while collecting().
    // Throws common::Error when the cell's text grows past kMaxCellText, however many pieces
    // it arrives in.
    void text(std::string_view decoded) {
        std::string& out = stack_.back() == Ctx::V ? v_ : is_;
        if (decoded.size() > kMaxCellText - out.size()) {
            too_long();
        }
        out += decoded;
    }
    std::size_t depth() const { return stack_.size(); }
    // True when the innermost open element is a row of sheetData, where a cell may start.
    bool in_row() const { return !stack_.empty() && stack_.back() == Ctx::Row; }
    // A whole cell element read in one piece by the scanner, as start, text and end would
    // give it: the same checks, the same event. Its texts are already decoded.
    void whole_cell(const RawCell& cell);

private:
    enum class Ctx : std::uint8_t { Worksheet, SheetData, Row, Cell, V, Is, IsR, IsT, Other };

    [[noreturn]] void too_long() const;

    CellSink& sink_;
    std::vector<Ctx> stack_;
    std::string ref_, type_, style_, v_, is_;
    bool has_v_ = false, has_is_ = false, has_f_ = false;
};

} // namespace sheet::detail

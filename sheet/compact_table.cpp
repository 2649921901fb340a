// The text arena's blocks and the compact table's storage.

#include "sheet/detail/compact_table.h"

#include "common/error.h"
#include "sheet/detail/huge_pages.h"

#include <cstring>

namespace sheet {

// Packs texts end to end into fixed-size blocks and hands out handles made of block number, offset
// and length. Only the last block takes new texts, and used_ counts its filled bytes. A copy keeps
// block order and offsets, so handles taken from the source also fit the copy.
TextArena::Block TextArena::new_block() {
    auto* block = static_cast<char*>(::operator new[](kBlockSize, kBlockAlign));
    detail::advise_huge_pages(block, kBlockSize);
    return Block(block);
}

TextArena::TextArena(const TextArena& other) : used_(other.used_) {
    blocks_.reserve(other.blocks_.size());
    for (std::size_t b = 0; b < other.blocks_.size(); ++b) {
        blocks_.push_back(new_block());
        // Earlier blocks are copied whole because used_ describes just the last one.
        const std::size_t bytes = b + 1 == other.blocks_.size() ? used_ : kBlockSize;
        std::memcpy(blocks_.back().get(), other.blocks_[b].get(), bytes);
    }
}

TextArena& TextArena::operator=(const TextArena& other) {
    if (this != &other) {
        *this = TextArena(other);
    }
    return *this;
}

TextArena::Ref TextArena::add(std::string_view text) {
    if (text.size() > kBlockSize) {
        throw common::Error("un texto de la hoja supera el largo máximo admitido (" +
                            std::to_string(kBlockSize) + " bytes)");
    }
    // A new block also when the last one is exactly full: an offset is always inside its block.
    if (blocks_.empty() || kBlockSize - used_ < text.size() || used_ == kBlockSize) {
        if (blocks_.size() >= kMaxBlocks) {
            throw common::Error("la hoja supera la memoria máxima admitida para sus textos");
        }
        // Allocating before the reset keeps used_ true for the old last block if new_block()
        // throws.
        blocks_.push_back(new_block());
        used_ = 0;
    }
    const Ref block = blocks_.size() - 1;
    // A 5-byte text at offset 100 of block 2 gives (2 << 45) | (100 << 23) | 5; the length may
    // equal kBlockSize, the offset stays below it.
    const Ref ref = (block << 45) | (static_cast<Ref>(used_) << 23) | static_cast<Ref>(text.size());
    if (!text.empty()) {
        std::memcpy(blocks_.back().get() + used_, text.data(), text.size());
    }
    used_ += text.size();
    return ref;
}

} // namespace sheet

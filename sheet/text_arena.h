// The text arena: texts appended once in fixed blocks and referred to by packed 64-bit handles.

#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

namespace sheet {

// Texts appended once and referred to by a packed 64-bit handle: block (19 bits), offset in
// the block (22 bits), length (23 bits, so that a text filling a whole block is told from the
// empty text). Blocks never move, so handles and views stay valid while the arena lives, and
// growth never copies what is already stored. The last block number is never given out:
// handles that carry it are free for the arena's users (kNone is one of them).
class TextArena {
public:
    using Ref = std::uint64_t;
    static constexpr std::size_t kBlockSize = std::size_t{1} << 22; // also the longest text
    static constexpr std::size_t kMaxBlocks = (std::size_t{1} << 19) - 1;
    static constexpr Ref kNone = ~Ref{0};
    // Handles at or above this one never come from add().
    static constexpr Ref kReserved = Ref{kMaxBlocks} << 45;

    TextArena() = default;
    TextArena(TextArena&&) noexcept = default;
    TextArena& operator=(TextArena&&) noexcept = default;
    // A copy holds the same texts under the same handles.
    TextArena(const TextArena& other);
    TextArena& operator=(const TextArena& other);
    ~TextArena() = default;

    // Throws common::Error when the text is longer than kBlockSize.
    Ref add(std::string_view text);

    std::string_view view(Ref ref) const {
        const char* block = blocks_[ref >> 45].get();
        return {block + ((ref >> 23) & 0x3FFFFF), length(ref)};
    }
    static std::size_t length(Ref ref) { return static_cast<std::size_t>(ref & 0x7FFFFF); }
    // Bytes held in blocks.
    std::size_t capacity() const { return blocks_.size() * kBlockSize; }

private:
    // Blocks start on a 2 MiB boundary, so that each is made of whole huge pages.
    static constexpr std::align_val_t kBlockAlign{std::size_t{1} << 21};
    struct BlockDelete {
        void operator()(char* block) const { ::operator delete[](block, kBlockAlign); }
    };
    using Block = std::unique_ptr<char[], BlockDelete>;
    static Block new_block();

    std::vector<Block> blocks_;
    std::size_t used_ = kBlockSize; // bytes used in the last block
};

} // namespace sheet

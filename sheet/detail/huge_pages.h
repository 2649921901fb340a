// The advice to back large buffers with transparent huge pages (internal to the sheet component).

#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

namespace sheet::detail {

// Asks the kernel to back the whole 2 MiB pages inside [data, data + bytes) with huge pages
// when they are first touched. A large sheet's cells and texts fill tens of MiB that are
// written once; with 4 KiB pages every page costs a fault, which on a virtual machine is a
// sizeable share of a conversion. Only advice: where transparent huge pages are off, or the
// range holds no whole huge page, nothing changes.
inline void advise_huge_pages(const void* data, std::size_t bytes) {
    constexpr std::uintptr_t kHuge = std::uintptr_t{1} << 21;
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
    const std::uintptr_t last = (begin + bytes) & ~(kHuge - 1);
    if (data != nullptr && last > first) {
        // NOLINTNEXTLINE(performance-no-int-to-ptr): the page-aligned address of the range
        ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
    }
}

} // namespace sheet::detail

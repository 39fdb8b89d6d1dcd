#include "chain/settlememory.h"

#include <cstddef>
#include <cstdlib>

// After a C library header, which tells whether the library is glibc.
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace bestchain {

// A rebuild that read the whole store frees the parsed copy of every block
// at once, millions of small chunks scattered between what it keeps. glibc
// puts such frees on one unsorted list and sorts at most 10,000 of them per
// later allocation that the bins cannot serve, so the first block stored
// after a start would spend tens of milliseconds sorting them. They are
// sorted here instead, by enough such allocations to take every free chunk,
// while the rebuild that read the whole chain is still the one paying.
void settleFreedMemory() {
#if defined(__GLIBC__)
    constexpr std::size_t kSortedPerAllocation = 10000;
    // Larger than any chunk a freed block leaves, below the threshold at
    // which a free consolidates the heap and returns memory.
    constexpr std::size_t kProbeBytes = 48 * 1024;
    const std::size_t freeChunks = mallinfo2().ordblks;
    for (std::size_t sorted = 0; sorted <= freeChunks; sorted += kSortedPerAllocation) {
        void* probe = std::malloc(kProbeBytes);
        if (probe == nullptr) break;
        // Touched, so that the allocation is not elided.
        static_cast<volatile char*>(probe)[0] = 0;
        std::free(probe);
    }
#endif
}

}  // namespace bestchain

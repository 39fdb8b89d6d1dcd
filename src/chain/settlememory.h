// The allocator workaround of the best-chain rebuild: after a rebuild that
// read the whole store, the heap's freed chunks are sorted at once, so that
// the next allocations do not pay for it a few thousand at a time.
#pragma once

namespace bestchain {

// Sorts the allocator's unsorted free chunks (glibc); does nothing
// elsewhere. Allocates and frees one probe chunk per 10,000 free chunks.
void settleFreedMemory();

}  // namespace bestchain

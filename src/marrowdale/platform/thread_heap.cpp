#include "marrowdale/platform/thread_heap.h"

#include <cstdlib>
#include <vector>

namespace marrowdale::platform {

void reserveThreadHeap(std::size_t bytes) {
#if defined(__GLIBC__)
    // Pieces below glibc's smallest threshold for mapping a block on its own (128 KiB),
    // so each comes from the thread's heap and grows it in one step.
    constexpr std::size_t kPiece = 120 * 1024;
    std::vector<void*> pieces;
    pieces.reserve(bytes / kPiece + 1);
    for (std::size_t reserved = 0; reserved < bytes; reserved += kPiece) {
        void* piece = std::malloc(kPiece);
        if (piece == nullptr) {
            break;
        }
        static_cast<volatile char*>(piece)[0] = 0;  // the piece is used: it is not elided
        pieces.push_back(piece);
    }
    // In the order they were made: each joins the free one before it, and the last joins
    // the heap's top, which is then handed back in one call.
    for (void* piece : pieces) {
        std::free(piece);
    }
#else
    (void)bytes;
#endif
}

}  // namespace marrowdale::platform

#include "backup/platform/large_allocations.h"

#include <malloc.h>

namespace backup::platform {

void ReturnLargeAllocationsWhenFreed() {
  // A fixed threshold also keeps the allocator from raising it as blocks are freed.
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kOwnMappingFrom));
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(kKeptFreeAtTop));
}

}  // namespace backup::platform

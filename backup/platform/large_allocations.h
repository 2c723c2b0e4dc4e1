#pragma once

#include <cstddef>

#include "backup/utils/large_spares.h"

namespace backup::platform {

// Allocations of at least this many bytes get a mapping of their own from the system
// and go back to it when they are freed. The spares of large values keep exactly those.
inline constexpr std::size_t kOwnMappingFrom = utils::LargeSpares::kMappedFrom;

// Free memory at the top of an arena kept for the next allocations rather than given back
// at once.
inline constexpr std::size_t kKeptFreeAtTop = std::size_t{16} << 20;

// Makes every allocation of kOwnMappingFrom bytes or more its own mapping, given back to the
// system when freed. The tools make a document on one thread and free it on another (a
// reader's, a loader's, a writer's), and the allocator keeps a freed block with the arena
// of the thread that made it: left to itself it raises its threshold to the largest block
// freed, so each of its many arenas comes to keep documents of up to 20 MiB that nobody
// holds any more, and a bound on what the run holds at once no longer bounds its memory.
// Fixing the threshold also stops the allocator from raising the point at which it gives
// back the free top of an arena, which it otherwise moves along; left at its 128 KiB, each
// batch freed and made again went back to the system and faulted in anew (some 10% more
// CPU for an import), so the free top of kKeptFreeAtTop bytes is kept instead.
// Call once, from the main thread, at start-up.
void ReturnLargeAllocationsWhenFreed();

}  // namespace backup::platform

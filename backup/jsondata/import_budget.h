#pragma once
#include <cstddef>

namespace backup::jsondata {

// The capacities of an import's budget (utils::ReadAheadBudget): the one bound, for the
// whole process whatever --threads, on the documents it has read and the cluster has not
// answered yet, wherever they are (queued for the loaders, in a loader's hands, or written
// and waiting for their answers). The import job owns the budget; its readers take shares
// of it for the documents they hand on, and each document's share goes back once its write
// is answered, or the document is refused or dropped.
struct ImportBudgetLimits {
  // The documents: the four windows of 4950 writes that the import keeps in flight at its
  // usual four threads (the speed it is measured at), and the 10,000 that the reader kept
  // ready for the loaders beside them, so that four threads keep that speed. It is also the
  // most that a give-up finds in flight and names in the log, one line each, however many
  // threads; more threads share it.
  static constexpr std::size_t kDocuments = 4 * 4950 + 10000;
  // The bytes: 64 MiB, what the writes in flight could hold of values before (the reader's
  // queue held as much again): three documents of the largest size (20 MiB) at once, while
  // documents of a few hundred bytes never come near it. A larger one passes alone.
  static constexpr std::size_t kBytes = std::size_t{64} << 20;

  std::size_t bytes = kBytes;
  std::size_t documents = kDocuments;
};

}  // namespace backup::jsondata

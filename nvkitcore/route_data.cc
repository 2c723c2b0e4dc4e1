/*
 * Formats a routing table for debug logs and implements the compare-and-swap update of
 * RouteDataPtr. An update to nothing is refused; an update from nothing installs the new table
 * unconditionally and reports whether the holder was already full; any other update installs only
 * if the holder still holds the very object the caller expected.
 */
#include "nvkitcore/route_data.h"

#include <fmt/format.h>

#include "nvkitcore/logging.h"
#include "nvkitcore/memd_client_mux.h"

namespace nvkitcore {

namespace {

// Writes the heading, then one "  - <endpoint>" line per entry, so an empty list leaves the
// heading alone.
void AppendEndpoints(std::string* out, const char* heading, const std::vector<std::string>& eps) {
  out->append(heading);
  for (const std::string& ep : eps) fmt::format_to(std::back_inserter(*out), "  - {}\n", ep);
}

}  // namespace

std::string RouteData::DebugString() const {
  std::string out = fmt::format("Revision ID: {}\n", rev_id);
  out.append("Client Multiplexer:");
  // With no client_mux the reindented text is still emitted; the tests show it as two spaces
  // before the newline.
  out.append(ReindentLog("  ", client_mux ? client_mux->DebugString() : std::string()));
  out.append("\n");
  AppendEndpoints(&out, "Norvapi Eps:\n", norvapi_ep_list);
  AppendEndpoints(&out, "Mgmt Eps:\n", mgmt_ep_list);
  AppendEndpoints(&out, "Zql Eps:\n", zql_ep_list);
  AppendEndpoints(&out, "FTS Eps:\n", fts_ep_list);
  out.append("Source Data: *");
  return out;
}

bool RouteDataPtr::Update(const std::shared_ptr<const RouteData>& expected,
                          std::shared_ptr<const RouteData> next) {
  if (!next) {
    LogErrorf("Attempted to update to nil routeData");
    return false;
  }
  if (!expected) {
    // The exchange has already installed next when a non-null old table comes back, so false here
    // reports the misuse but does not undo the install.
    if (ptr_.exchange(std::move(next))) {
      LogErrorf("Updated from nil attempted on initialized routeDataPtr");
      return false;
    }
    return true;
  }
  // The comparison is by pointer identity, not by content. It takes a mutable reference that it
  // may overwrite, so a local copy is passed instead of the caller's const one.
  std::shared_ptr<const RouteData> seen = expected;
  return ptr_.compare_exchange_strong(seen, std::move(next));
}

}  // namespace nvkitcore

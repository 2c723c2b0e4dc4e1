/*
 * Keeps the HTTP-side records of the emulated cluster in separate maps and vectors: per-bucket
 * warmup countdowns, design documents, secondary-index definitions, full-text index definitions
 * and a log of query requests. One mutex guards all of them, and every member holds it for its
 * whole body. The readers return copies, so callers never hold references into the state. Warmup
 * is armed by StartWarmup and counted down by WarmingUp, while IsWarmingUp only peeks.
 */
#include "testing/cluster/rest_state.h"

#include <cstdio>
#include <random>

namespace testcluster {

// A positive count replaces any count left over rather than adding to it, and a count of zero or
// less clears warmup at once.
void RestState::StartWarmup(const std::string& bucket, int reads) {
  std::lock_guard<std::mutex> lock(mu_);
  if (reads > 0) {
    warmup_[bucket] = reads;
  } else {
    warmup_.erase(bucket);
  }
}

// Each call that finds the bucket returns true and spends one read, erasing the entry on the read
// that reaches zero. After StartWarmup(b, 2) the calls return true, true, then false.
bool RestState::WarmingUp(const std::string& bucket) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = warmup_.find(bucket);
  if (it == warmup_.end()) return false;
  if (--it->second <= 0) warmup_.erase(it);
  return true;
}

bool RestState::IsWarmingUp(const std::string& bucket) const {
  std::lock_guard<std::mutex> lock(mu_);
  return warmup_.count(bucket) != 0;
}

// Four std::random_device draws are each printed with %08x, which gives 32 hex characters for
// 32-bit draws; the 40-byte buffer leaves room for the terminator.
std::string RestState::NewUuid() {
  std::random_device rd;
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x%08x%08x%08x", rd(), rd(), rd(), rd());
  return buf;
}

void RestState::PutDesignDoc(const std::string& bucket, const std::string& id,
                             const std::string& body) {
  std::lock_guard<std::mutex> lock(mu_);
  char rev[32];
  // The counter is shared by every bucket and never reset, so a re-PUT of the same id gets a
  // higher number. The part after the dash is the counter added to a fixed base, printed in hex.
  const long n = ++ddoc_rev_;
  std::snprintf(rev, sizeof rev, "%ld-%08lx", n, 0x5eed0000UL + static_cast<unsigned long>(n));
  // A document with the same id is replaced. The inner map keeps ids sorted, which is the order
  // DesignDocs returns.
  ddocs_[bucket][id] = DesignDoc{id, rev, body};
}

std::vector<RestState::DesignDoc> RestState::DesignDocs(const std::string& bucket) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<DesignDoc> out;
  auto it = ddocs_.find(bucket);
  if (it == ddocs_.end()) return out;
  for (const auto& [id, doc] : it->second) out.push_back(doc);
  return out;
}

void RestState::AddIndexDefinition(const std::string& bucket, const nlohmann::json& definition) {
  std::lock_guard<std::mutex> lock(mu_);
  indexes_[bucket].push_back(definition);
}

std::vector<nlohmann::json> RestState::IndexDefinitions(const std::string& bucket) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = indexes_.find(bucket);
  // An unknown bucket gives an empty vector and, unlike BuildIndexes, adds no entry.
  return it == indexes_.end() ? std::vector<nlohmann::json>() : it->second;
}

bool RestState::HasIndex(const std::string& bucket, const std::string& name) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = indexes_.find(bucket);
  if (it == indexes_.end()) return false;
  for (const auto& d : it->second) {
    // An object without a "name" key compares as the empty string.
    if (d.is_object() && d.value("name", "") == name) return true;
  }
  return false;
}

bool RestState::RemoveIndex(const std::string& bucket, const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = indexes_.find(bucket);
  if (it == indexes_.end()) return false;
  for (auto d = it->second.begin(); d != it->second.end(); ++d) {
    if (d->is_object() && d->value("name", "") == name) {
      // Only the first definition with that name is erased, and returning at once avoids using the
      // invalidated iterator.
      it->second.erase(d);
      return true;
    }
  }
  return false;
}

bool RestState::BuildIndexes(const std::string& bucket, const std::vector<std::string>& names,
                             std::string* missing) {
  std::lock_guard<std::mutex> lock(mu_);
  // operator[] adds an empty list for an unknown bucket, so any non-empty names list then fails on
  // its first name.
  auto& defs = indexes_[bucket];
  for (const auto& name : names) {
    bool found = false;
    // Every definition with the name is marked. Names processed before a missing one stay marked
    // even though the call returns false.
    for (auto& d : defs) {
      if (d.is_object() && d.value("name", "") == name) {
        d["deferred"] = false;
        found = true;
      }
    }
    if (!found) {
      *missing = name;
      return false;
    }
  }
  return true;
}

void RestState::PutFullTextIndex(const std::string& name, const std::string& definition) {
  std::lock_guard<std::mutex> lock(mu_);
  fts_[name] = definition;
}

std::map<std::string, std::string> RestState::FullTextIndexes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return fts_;
}

void RestState::LogQuery(const nlohmann::json& request) {
  std::lock_guard<std::mutex> lock(mu_);
  queries_.push_back(request);
}

std::vector<nlohmann::json> RestState::Queries() const {
  std::lock_guard<std::mutex> lock(mu_);
  return queries_;
}

}  // namespace testcluster

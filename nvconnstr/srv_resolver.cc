/*
 * Implements SrvResolver on glibc's reentrant resolver. Each call builds the query name, sends one
 * SRV query through a private resolver state, which may be pinned to a single IPv4 server, and
 * parses the answer section into SrvRecords. The records are then put in try-order: by priority,
 * and within one priority by weighted random choice. SystemSrvResolver hands out one shared
 * instance that uses the system configuration. NewSrvResolverUsing builds an instance bound to one
 * server, or returns null for an address that is not IPv4 text.
 */
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netinet/in.h>
#include <resolv.h>

#include <algorithm>
#include <optional>
#include <random>
#include <vector>

#include "backup/utils/error.h"
#include "nvconnstr/resolve.h"

namespace nvconnstr {
namespace {

using backup::utils::NewError;
using backup::utils::Result;

// RFC 2782 order: ascending priority; within one priority, repeatedly pick a
// record at random with a chance proportional to its weight.
void OrderRecords(std::vector<SrvRecord>& records) {
  // A stable sort keeps the DNS answer order among equal priorities before the weighted shuffle.
  std::stable_sort(records.begin(), records.end(),
                   [](const SrvRecord& a, const SrvRecord& b) { return a.Priority < b.Priority; });
  // One generator per thread, seeded once, so concurrent look-ups share no random state.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  for (size_t begin = 0; begin < records.size();) {
    size_t end = begin;
    std::uint64_t total = 0;
    // Finds the run [begin, end) of equal priority and sums its weights. The 64-bit sum cannot
    // overflow from 16-bit weights.
    while (end < records.size() && records[end].Priority == records[begin].Priority) {
      total += records[end].Weight;
      ++end;
    }
    // Invariant: total equals the weight sum of [i, end). Example with weights a10, b0, c90: total
    // is 100, and a pick of 37 passes a (sum 10) and b (10) and stops at c (100). c moves to the
    // front, giving c,a,b with total 10. Next, a is chosen, total becomes 0, and the loop stops.
    // Zero-weight records never raise the sum past a pick, so they are only left at the end. The
    // last slot needs no draw.
    for (size_t i = begin; i + 1 < end && total > 0; ++i) {
      std::uint64_t pick = std::uniform_int_distribution<std::uint64_t>(0, total - 1)(rng);
      size_t chosen = i;
      // Because pick < total, the scan always stops before end.
      for (std::uint64_t sum = 0; chosen < end; ++chosen) {
        sum += records[chosen].Weight;
        if (pick < sum) break;
      }
      total -= records[chosen].Weight;
      // Moves the chosen record to slot i and shifts those between it and i one place right,
      // keeping their relative order.
      std::rotate(records.begin() + i, records.begin() + chosen, records.begin() + chosen + 1);
    }
    begin = end;
  }
}

class GlibcSrvResolver final : public SrvResolver {
 public:
  GlibcSrvResolver() = default;
  // With a server set, queries go to that address only, instead of the system's list.
  explicit GlibcSrvResolver(const sockaddr_in& server) : server_(server) {}

  Result<std::vector<SrvRecord>> LookupSrv(std::string_view service, std::string_view proto,
                                           std::string_view name) const override {
    std::string query =
        "_" + std::string(service) + "._" + std::string(proto) + "." + std::string(name);
    // A private resolver state per call: the global one is not safe to share
    // between threads that look up at the same time.
    struct __res_state state {};
    // Loads the system resolver configuration into the local state; the pinned server overrides it
    // below.
    if (res_ninit(&state) != 0) return NewError("lookup " + query + ": resolver unavailable");
    if (server_) {
      // One nameserver, one try, and a one-second retransmit wait.
      state.nscount = 1;
      state.nsaddr_list[0] = *server_;
      state.retry = 1;
      state.retrans = 1;
    }
    // DNS message lengths are 16-bit, so 65536 bytes holds any answer.
    std::vector<unsigned char> answer(65536);
    int len = res_nquery(&state, query.c_str(), ns_c_in, ns_t_srv, answer.data(),
                         static_cast<int>(answer.size()));
    // The answer is already in the buffer, so the state is released before any of the parse paths
    // that can return early.
    res_nclose(&state);
    // Every query failure, NXDOMAIN included, is reported as "no such host", and Resolve falls
    // back on it.
    if (len < 0) return NewError("lookup " + query + ": no such host");
    // res_nquery can report the full answer length even when that exceeds the buffer; clamping
    // keeps the parser inside it.
    len = std::min<int>(len, static_cast<int>(answer.size()));

    ns_msg msg;
    if (ns_initparse(answer.data(), len, &msg) != 0) {
      return NewError("lookup " + query + ": cannot parse DNS answer");
    }
    std::vector<SrvRecord> records;
    int count = ns_msg_count(msg, ns_s_an);
    for (int i = 0; i < count; ++i) {
      ns_rr rr;
      if (ns_parserr(&msg, ns_s_an, i, &rr) != 0) {
        return NewError("lookup " + query + ": cannot parse DNS answer");
      }
      // Skips other record types and rdata too short to hold priority, weight and port (6 bytes)
      // plus at least one byte of target.
      if (ns_rr_type(rr) != ns_t_srv || ns_rr_rdlen(rr) < 7) continue;
      const unsigned char* rdata = ns_rr_rdata(rr);
      SrvRecord record;
      // ns_get16 reads big-endian, in wire order.
      record.Priority = ns_get16(rdata);
      record.Weight = ns_get16(rdata + 2);
      record.Port = ns_get16(rdata + 4);
      char target[NS_MAXDNAME];
      // Expands the target, following compression pointers relative to the start of the message,
      // into dotted text.
      if (dn_expand(ns_msg_base(msg), ns_msg_end(msg), rdata + 6, target, sizeof(target)) < 0) {
        return NewError("lookup " + query + ": cannot parse DNS answer");
      }
      record.Target = target;
      records.push_back(std::move(record));
    }
    OrderRecords(records);
    return records;
  }

 private:
  std::optional<sockaddr_in> server_;
};

}  // namespace

// inet_pton returns 1 only for valid dotted IPv4 text; anything else gives nullptr. The port is
// stored in network byte order.
std::unique_ptr<SrvResolver> NewSrvResolverUsing(const std::string& ipv4, std::uint16_t port) {
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(port);
  if (inet_pton(AF_INET, ipv4.c_str(), &server.sin_addr) != 1) return nullptr;
  return std::make_unique<GlibcSrvResolver>(server);
}

const SrvResolver& SystemSrvResolver() {
  // Built once on first use, with thread-safe initialisation, and shared by all callers. Sharing
  // is possible because LookupSrv keeps its resolver state per call and its random generator per
  // thread.
  static const GlibcSrvResolver resolver;
  return resolver;
}

}  // namespace nvconnstr

// A node that cannot make a thread for a new connection refuses that connection and
// goes on serving: an emulator that went down instead would hide what the client does
// when connections are refused.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "testing/cluster/kv_fixture_test.h"
#include "testing/program/sanitizers.h"

namespace testcluster {
namespace {

// The address space the process holds now, in bytes.
size_t AddressSpace() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0;
  statm >> pages;
  return pages * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// In a process whose address space has room for about 80 more thread stacks: 300
// connections at once, some of which the node must refuse, then, once they are closed, a
// login and a NOOP on a new one. The exit status says how far it got; a node that went
// down ends it by a signal.
int ConnectionStormInBoundedProcess() {
  const rlim_t bound = AddressSpace() + (size_t{640} << 20);
  rlimit as{bound, bound};
  if (setrlimit(RLIMIT_AS, &as) != 0) return 10;
  auto cluster = Cluster::Create(BasicSpec());
  if (!cluster) return 11;
  KvServer server(cluster, 0);
  if (!server.Start(0)) return 12;
  const std::string host = cluster->Node(0).host;
  {
    std::vector<std::unique_ptr<testclient::Client>> storm;
    for (int i = 0; i < 300; ++i) {
      auto c = std::make_unique<testclient::Client>();
      if (!c->Connect(host, server.Port())) return 13;
      storm.push_back(std::move(c));
    }
    // Every connection was accepted (or refused) before the storm ends.
    for (int i = 0; i < 1000 && server.AcceptedConnections() < 300; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (server.AcceptedConnections() < 300) return 14;
    // Else the bound was never reached and nothing was tried.
    if (server.RefusedConnections() == 0) return 17;
  }
  // The threads of the closed connections are given back as new ones arrive.
  for (int attempt = 0; attempt < 500; ++attempt) {
    testclient::Client c;
    if (!c.Connect(host, server.Port())) return 15;
    c.SetTimeout(1000);
    c.Hello({0x02});
    if (c.Plain("admin", "secret") == 0 && c.Select("b") == 0 && c.Call(0x0a).status == 0) {
      server.Stop();
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 16;
}

// The storm runs in a fresh process of its own (this test binary started again), never in
// a fork of this one, whose other threads' locks a forked child could find held.
TEST(KvServerThreadsTest, ConnectionsBeyondTheThreadsAreRefusedNotFatal) {
#if NV_SANITIZED
  GTEST_SKIP() << "sanitizers reserve more address space than the bound leaves";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(::_exit(ConnectionStormInBoundedProcess()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace testcluster

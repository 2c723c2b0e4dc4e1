// nv-testcluster: runs an emulated Norvelle cluster until SIGINT or SIGTERM.
//
//   nv-testcluster --config FILE [--ports-file FILE]
//
// Prints the ports it listens on as one JSON line on standard output (and writes them to the
// ports file when given, replaced atomically once every server listens).
#include <signal.h>
#include <stdio.h>

#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "testing/cluster/test_cluster.h"

namespace {

int Usage() {
  std::cerr << "usage: nv-testcluster --config FILE [--ports-file FILE]\n";
  return 2;
}

bool WriteAtomically(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    if (!out) return false;
    out << text << "\n";
    if (!out.flush()) return false;
  }
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string config, ports_file;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    if (arg == "--config") {
      if (!value(&config)) return Usage();
    } else if (arg.rfind("--config=", 0) == 0) {
      config = arg.substr(9);
    } else if (arg == "--ports-file") {
      if (!value(&ports_file)) return Usage();
    } else if (arg.rfind("--ports-file=", 0) == 0) {
      ports_file = arg.substr(13);
    } else {
      return Usage();
    }
  }
  if (config.empty()) return Usage();

  // Every thread the servers start inherits this mask, so only sigwait below sees the signals;
  // broken client connections must never end the program.
  signal(SIGPIPE, SIG_IGN);
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  std::string error;
  auto cluster = testcluster::TestCluster::StartFromFile(config, &error);
  if (!cluster) {
    std::cerr << "nv-testcluster: " << error << "\n";
    return 1;
  }
  const std::string ports = cluster->PortsJson().dump();
  std::cout << ports << std::endl;
  if (!ports_file.empty() && !WriteAtomically(ports_file, ports)) {
    std::cerr << "nv-testcluster: cannot write " << ports_file << "\n";
    return 1;
  }
  int sig = 0;
  sigwait(&stop_signals, &sig);
  cluster->Stop();
  return 0;
}

/*
 * Loopback test helpers. PeerConn buffers one accepted socket and decodes memd packets from it.
 * FakeKvPeer accepts on a background thread and hands each connection to the script on a thread of
 * its own. MemcachedServer spawns memcached on a port from FreeLoopbackPort and waits, through
 * CanConnect, until it accepts connections.
 */
#pragma once

// Test-only: a scripted KV peer on a loopback port, and a memcached server started by the
// test itself. Header-only so the library never links it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backup/utils/eventually_for_test.h"
#include "nvkitcore/memd_packet.h"

// Passed to posix_spawn so memcached inherits the test's environment.
extern char** environ;

namespace nvkitcore {

// One accepted connection as the peer's script sees it.
class PeerConn {
 public:
  explicit PeerConn(int fd) : fd_(fd) {}
  ~PeerConn() { ::close(fd_); }

  // Reads one whole packet; false at end of stream or on error.
  bool ReadPacket(MemdPacket& packet) {
    // Decodes from the buffer first, since one recv may have brought several packets. It reads
    // more only while the decoder reports an incomplete packet; any other decode error ends the
    // read.
    for (;;) {
      std::size_t used = 0;
      backup::utils::Error err = DecodeMemdPacket(buf_, packet, used);
      if (!err) {
        // Only the consumed bytes are dropped; the rest waits for the next call.
        buf_.erase(0, used);
        return true;
      }
      if (err != ErrIncompletePacket()) return false;
      char chunk[8192];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  bool WriteRaw(const std::string& bytes) {
    // The lock keeps sends from two threads writing to one connection from interleaving when a
    // send is short.
    std::lock_guard lock(write_mu_);
    std::size_t off = 0;
    while (off < bytes.size()) {
      // MSG_NOSIGNAL turns a closed peer into a failed send instead of a SIGPIPE that would end
      // the test process; the loop resends what a short send left.
      const ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return true;
  }
  bool Write(const MemdPacket& packet) {
    std::string out;
    // A non-empty Error from the encoder means nothing is sent.
    if (AppendMemdPacket(packet, out)) return false;
    return WriteRaw(out);
  }
  // A response to `request` with the same opcode and opaque.
  static MemdPacket Reply(const MemdPacket& request, std::uint16_t status = 0,
                          std::string value = {}) {
    MemdPacket p;
    p.magic = kResMagic;
    p.opcode = request.opcode;
    p.opaque = request.opaque;
    p.status = status;
    p.value = std::move(value);
    return p;
  }
  // shutdown wakes a script blocked in recv without releasing the descriptor, which stays owned
  // until the destructor closes it.
  void Close() { ::shutdown(fd_, SHUT_RDWR); }

 private:
  int fd_;
  std::string buf_;
  std::mutex write_mu_;
};

// FakeKvPeer listens on 127.0.0.1 and runs `script` for every accepted connection on a
// thread of its own. The destructor closes everything and joins every thread.
class FakeKvPeer {
 public:
  using Script = std::function<void(PeerConn& conn, int index)>;

  // The socket is bound to port 0, so the kernel picks a free port, and getsockname reads it back.
  explicit FakeKvPeer(Script script) : script_(std::move(script)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 64);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }

  ~FakeKvPeer() {
    // The acceptor is stopped first so conns_ and threads_ stop growing. Then every socket is shut
    // down so scripts blocked in recv return, and only then are the script threads joined.
    stop_.store(true);
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (auto& conn : conns_) conn->Close();
    }
    for (auto& t : threads_) t.join();
    ::close(listen_fd_);
  }

  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  int Accepted() const { return accepted_.load(); }

 private:
  void AcceptLoop() {
    while (!stop_.load()) {
      pollfd p{listen_fd_, POLLIN, 0};
      // The 20 ms timeout lets the loop notice stop_ soon after the destructor sets it.
      if (::poll(&p, 1, 20) <= 0) continue;
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // Connections are numbered from 0 in accept order, so a script can behave differently per
      // connection.
      const int index = accepted_.fetch_add(1);
      // Shared by conns_ and the script thread, so the socket lives until whichever of them lets
      // go last.
      auto conn = std::make_shared<PeerConn>(fd);
      std::lock_guard lock(mu_);
      conns_.push_back(conn);
      threads_.emplace_back([this, conn, index] {
        script_(*conn, index);
        // Shutting down after the script returns lets the client see the end of the stream.
        conn->Close();
      });
    }
  }

  Script script_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::vector<std::shared_ptr<PeerConn>> conns_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// A loopback port that was free a moment ago.
inline int FreeLoopbackPort() {
  // Another process may take the port between close and use; MemcachedServer retries for that
  // reason.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

inline bool CanConnect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Debian's memcached in binary-protocol mode on a free loopback port, stopped (SIGTERM,
// then reaped) by the destructor. Ok() is false when it could not be started.
class MemcachedServer {
 public:
  static constexpr const char* kBinary = "/usr/bin/memcached";

  explicit MemcachedServer(int threads = 4) {
    if (::access(kBinary, X_OK) != 0) return;
    // Up to five attempts, each on a new port; the loop stops once pid_ is set.
    for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) {
      port_ = FreeLoopbackPort();
      const std::string port = std::to_string(port_);
      const std::string nthreads = std::to_string(threads);
      std::vector<std::string> args = {kBinary, "-B", "binary", "-l",     "127.0.0.1", "-p", port,
                                       "-U",    "0",  "-t",     nthreads, "-m",        "256"};
      // memcached refuses to run as root without -u.
      if (::geteuid() == 0) {
        args.push_back("-u");
        args.push_back("root");
      }
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      pid_t pid = 0;
      if (::posix_spawn(&pid, kBinary, nullptr, nullptr, argv.data(), environ) != 0) return;
      // Waits up to kTestPatience for the port to accept connections, polling every 10 ms.
      const auto until = std::chrono::steady_clock::now() + backup::utils::kTestPatience;
      while (std::chrono::steady_clock::now() < until) {
        if (CanConnect(port_)) {
          pid_ = pid;
          break;
        }
        int status = 0;
        // A child that exits early (already reaped here) ends this attempt.
        if (::waitpid(pid, &status, WNOHANG) == pid) break;  // exited (port taken?)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      // A child that never came up is killed and reaped, so no stray process stays behind before
      // the next attempt.
      if (pid_ <= 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
  }
  ~MemcachedServer() {
    // SIGTERM then waitpid, so the server is reaped before the object goes away.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  MemcachedServer(const MemcachedServer&) = delete;
  MemcachedServer& operator=(const MemcachedServer&) = delete;

  bool Ok() const { return pid_ > 0; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace nvkitcore

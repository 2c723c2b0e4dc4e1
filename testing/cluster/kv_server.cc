/*
 * Runs one node's KV listener and the connections it accepts. Start either adopts a caller's TLS
 * context or builds one from PEM files. It then binds the node's host, learns the actual port and
 * starts the accept thread. AcceptLoop wraps each accepted socket in a KvConnection that shares
 * ctx_ and is kept in conns_ under conns_mu_. Before each new connection is started, finished
 * connections are shut down and joined. Stop sets stopping_ and shuts down the listening socket to
 * wake accept4. It joins the accept thread, then shuts down and joins every connection. The
 * destructor calls Stop before it frees ctx_, so no connection still uses the context.
 */
#include "testing/cluster/kv_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "testing/cluster/kv_connection.h"

namespace testcluster {

KvServer::KvServer(std::shared_ptr<Cluster> cluster, int node, KvTlsOptions tls)
    : cluster_(std::move(cluster)), node_(node), tls_(std::move(tls)) {}

KvServer::~KvServer() {
  Stop();
  if (ctx_) SSL_CTX_free(ctx_);
}

bool KvServer::Start(uint16_t port, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    if (listen_fd_ >= 0) close(listen_fd_);
    listen_fd_ = -1;
    return false;
  };
  if (listen_fd_ >= 0) return fail("already started");
  if (tls_.enabled && !ctx_) {
    if (tls_.ctx) {
      // The reference is taken because the destructor frees ctx_ whichever way it was obtained.
      SSL_CTX_up_ref(tls_.ctx);
      ctx_ = tls_.ctx;
    } else {
      ctx_ = SSL_CTX_new(TLS_server_method());
      if (!ctx_ || SSL_CTX_use_certificate_chain_file(ctx_, tls_.cert_file.c_str()) != 1 ||
          SSL_CTX_use_PrivateKey_file(ctx_, tls_.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
        if (ctx_) SSL_CTX_free(ctx_);
        ctx_ = nullptr;
        return fail("cannot load the TLS certificate or key");
      }
    }
  }
  std::string host = cluster_->Node(node_).host;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return fail("bad host " + host);
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return fail(std::string("socket: ") + strerror(errno));
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return fail("bind " + host + ":" + std::to_string(port) + ": " + strerror(errno));
  }
  if (listen(listen_fd_, 512) != 0) return fail(std::string("listen: ") + strerror(errno));
  socklen_t len = sizeof addr;
  // With port 0 the kernel picks the port, and only getsockname reveals it.
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Cleared before the thread starts, so a server started again after Stop does not exit its loop
  // at once.
  stopping_ = false;
  accept_thread_ = std::thread([this] { AcceptLoop(); });
  return true;
}

void KvServer::AcceptLoop() {
  while (!stopping_.load()) {
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // Once Stop has shut down the listener, accept4 fails; this ends the loop without looking at
      // the error.
      if (stopping_.load()) break;
      // When descriptors run out, the loop waits 10 ms and tries again rather than ending.
      if (errno == EMFILE || errno == ENFILE) {
        usleep(10000);
        continue;
      }
      break;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    accepted_.fetch_add(1);
    auto conn = std::make_shared<KvConnection>(cluster_, node_, fd, ctx_);
    std::lock_guard<std::mutex> lock(conns_mu_);
    // Checked under the lock so that a connection accepted while the server is stopping is shut
    // down instead of being added to the list.
    if (stopping_.load()) {
      conn->Shutdown();
      break;
    }
    // The threads of closed connections are given back before a new one is made.
    Reap(false);
    // Out of threads, a node refuses connections; it does not go down.
    if (!conn->Start()) {
      refused_.fetch_add(1);
      continue;
    }
    conns_.push_back(conn);
  }
}

void KvServer::Reap(bool all) {
  for (auto it = conns_.begin(); it != conns_.end();) {
    if (all || (*it)->Done()) {
      (*it)->Shutdown();
      (*it)->Join();
      it = conns_.erase(it);
    } else {
      ++it;
    }
  }
}

void KvServer::Stop() {
  if (listen_fd_ < 0) return;
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  if (accept_thread_.joinable()) accept_thread_.join();
  close(listen_fd_);
  listen_fd_ = -1;
  // The list is moved out so that shutdown and joining happen without holding conns_mu_.
  std::list<std::shared_ptr<KvConnection>> conns;
  {
    std::lock_guard<std::mutex> lock(conns_mu_);
    conns.swap(conns_);
  }
  // All connections are shut down before any is joined, so they wind down together instead of one
  // after another.
  for (auto& c : conns) c->Shutdown();
  for (auto& c : conns) c->Join();
}

}  // namespace testcluster

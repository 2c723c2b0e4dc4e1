#include "testing/cluster/http_listener.h"

#include <openssl/evp.h>
#include <sys/socket.h>

#include <chrono>

namespace testcluster {

HttpListener::HttpListener(const std::string& cert_file, const std::string& key_file,
                           size_t threads) {
  if (!cert_file.empty()) {
    server_ = std::make_unique<httplib::SSLServer>(cert_file.c_str(), key_file.c_str());
    tls_ = true;
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  server_->new_task_queue = [this, threads] {
    auto* pool = new httplib::ThreadPool(threads);
    workers_started_.store(true);
    return pool;
  };
  // Address reuse only: the library's default also shares the port (SO_REUSEPORT), which would
  // let a second emulator on the same address and port start silently and take half the
  // connections.
  server_->set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // Short keep-alive so that idle client connections never hold a worker for long.
  server_->set_keep_alive_timeout(2);
  server_->set_keep_alive_max_count(1000);
}

HttpListener::~HttpListener() { Stop(); }

bool HttpListener::Start(const std::string& host, int port, std::string* error) {
  if (!server_->is_valid()) {
    *error = "cannot set up the " + std::string(tls_ ? "TLS " : "") + "HTTP server";
    return false;
  }
  if (port == 0) {
    port_ = server_->bind_to_any_port(host);
    if (port_ <= 0) {
      *error = "cannot bind " + host + " to a free port";
      return false;
    }
  } else {
    if (!server_->bind_to_port(host, port)) {
      *error = "cannot bind " + host + ":" + std::to_string(port);
      return false;
    }
    port_ = port;
  }
  workers_started_.store(false);
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // Stop is only effective once the accept loop runs; wait for it so it never misses. The
  // workers are made just before the loop: once they are, the listener starts no thread
  // any more until it stops, so a test can count the threads it makes itself.
  while (!server_->is_running() || !workers_started_.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void HttpListener::Stop() {
  if (!thread_.joinable()) return;
  server_->stop();
  thread_.join();
}

std::optional<std::pair<std::string, std::string>> BasicAuthOf(const httplib::Request& req) {
  const std::string header = req.get_header_value("Authorization");
  static const std::string kPrefix = "Basic ";
  if (header.compare(0, kPrefix.size(), kPrefix) != 0) return std::nullopt;
  std::string b64 = header.substr(kPrefix.size());
  while (!b64.empty() && (b64.back() == ' ' || b64.back() == '\t')) b64.pop_back();
  if (b64.empty() || b64.size() % 4 != 0) return std::nullopt;
  std::string raw(b64.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(raw.data()),
                          reinterpret_cast<const unsigned char*>(b64.data()),
                          static_cast<int>(b64.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts the padding as zero bytes.
  size_t len = static_cast<size_t>(n);
  if (b64.size() >= 1 && b64[b64.size() - 1] == '=') --len;
  if (b64.size() >= 2 && b64[b64.size() - 2] == '=') --len;
  raw.resize(len);
  size_t colon = raw.find(':');
  if (colon == std::string::npos) return std::nullopt;
  return std::make_pair(raw.substr(0, colon), raw.substr(colon + 1));
}

}  // namespace testcluster

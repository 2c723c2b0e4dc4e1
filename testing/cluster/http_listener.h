#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <httplib.h>

namespace testcluster {

// HttpListener: one cpp-httplib server (plain or TLS) bound to one loopback address and port, with
// the thread that runs its accept loop. Owns the server and the thread; Stop (also run by the
// destructor) ends the accept loop and joins every worker. Routes are added through server()
// before Start. Start and Stop are called by the owner's thread; handlers run on the pool.
class HttpListener {
 public:
  // cert_file/key_file empty: plain HTTP. `threads`: size of the worker pool (each open stream
  // holds one worker).
  HttpListener(const std::string& cert_file, const std::string& key_file, size_t threads);
  ~HttpListener();
  HttpListener(const HttpListener&) = delete;
  HttpListener& operator=(const HttpListener&) = delete;

  httplib::Server& server() { return *server_; }
  bool tls() const { return tls_; }

  // Binds host:port (port 0: any free port) and starts serving; returns once requests are
  // accepted. False with *error on failure.
  bool Start(const std::string& host, int port, std::string* error);
  int port() const { return port_; }
  void Stop();

 private:
  std::unique_ptr<httplib::Server> server_;
  bool tls_ = false;
  std::atomic<bool> workers_started_{false};  // the serving thread made its worker pool
  std::thread thread_;
  int port_ = 0;
};

// User and password of an "Authorization: Basic ..." header; nothing when absent or malformed.
std::optional<std::pair<std::string, std::string>> BasicAuthOf(const httplib::Request& req);

}  // namespace testcluster

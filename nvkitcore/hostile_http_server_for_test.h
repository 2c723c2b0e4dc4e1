#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nvkitcore::testing {

// A loopback HTTP server that misbehaves on purpose, for the bounds of the tools' HTTP
// clients. It serves one connection at a time until destroyed:
// - kSilent takes the request and never answers;
// - kEndless answers 200 with chunks that never end;
// - kRedirect answers 302 to `location` (and records the request it got).
// - kFixed writes `answer` and closes.
// Every request received is kept (Requests). Its thread stops when the object is destroyed
// (the peer sockets are shut down first, so no client waits on it).
class HostileHttpServer {
 public:
  enum class Mode { kSilent, kEndless, kRedirect, kFixed };

  explicit HostileHttpServer(Mode mode, std::string text = "")
      : mode_(mode), text_(std::move(text)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::listen(fd_, 8);
    socklen_t len = sizeof(addr);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~HostileHttpServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  HostileHttpServer(const HostileHttpServer&) = delete;
  HostileHttpServer& operator=(const HostileHttpServer&) = delete;

  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  // What kFixed writes to the connections accepted from now on.
  void SetText(std::string text) {
    std::lock_guard lock(mu_);
    text_ = std::move(text);
  }
  // The head of every request received so far. Read after the client is done.
  std::vector<std::string> Requests() const { return requests_; }

 private:
  // Waits up to 100 ms for the socket to be readable; false when stopping.
  bool WaitReadable(int fd) {
    pollfd p{fd, POLLIN, 0};
    while (!stop_) {
      if (::poll(&p, 1, 100) > 0) return true;
    }
    return false;
  }

  void Serve() {
    while (WaitReadable(fd_)) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos && WaitReadable(c)) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      requests_.push_back(head);
      switch (mode_) {
        case Mode::kSilent:
          // Hold the connection until the client gives up on it.
          while (WaitReadable(c) && ::recv(c, buf, sizeof buf, 0) > 0) {
          }
          break;
        case Mode::kEndless: {
          std::string start = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
          std::string chunk = "1000\r\n" + std::string(4096, 'e') + "\r\n";
          bool ok = ::send(c, start.data(), start.size(), MSG_NOSIGNAL) > 0;
          while (ok && !stop_) ok = ::send(c, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0;
          break;
        }
        case Mode::kRedirect: {
          std::string answer = "HTTP/1.1 302 Found\r\nLocation: " + text_ +
                               "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
          (void)!::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
          break;
        }
        case Mode::kFixed: {
          std::string text;
          {
            std::lock_guard lock(mu_);
            text = text_;
          }
          (void)!::send(c, text.data(), text.size(), MSG_NOSIGNAL);
          break;
        }
      }
      ::shutdown(c, SHUT_RDWR);
      ::close(c);
    }
  }

  Mode mode_;
  std::mutex mu_;
  std::string text_;  // guarded by mu_
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::vector<std::string> requests_;
  std::thread thread_;
};

// A loopback port whose connections are never accepted and whose queue is full, so a
// new connection waits in its handshake until the client gives up. Holds the listening
// socket and the connections that fill its queue.
class FullListenQueue {
 public:
  FullListenQueue() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::listen(fd_, 0);
    socklen_t len = sizeof(addr);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The queue takes backlog + 1 connections; a few more make sure it is full.
    for (int i = 0; i < 4; ++i) {
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
      fillers_.push_back(c);
    }
  }
  ~FullListenQueue() {
    for (int c : fillers_) ::close(c);
    ::close(fd_);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

}  // namespace nvkitcore::testing

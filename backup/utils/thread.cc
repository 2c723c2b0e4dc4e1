#include "backup/utils/thread.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>

namespace backup::utils {
namespace {

std::atomic<ThreadEscapeHandler> g_escape_handler{nullptr};

void Escape(const std::string& name, const std::string& what) noexcept {
  if (ThreadEscapeHandler handler = g_escape_handler.load()) handler(name, what);
  std::fprintf(stderr, "fatal: thread %s ended by an exception: %s\n", name.c_str(), what.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace

void SetThreadEscapeHandler(ThreadEscapeHandler handler) { g_escape_handler.store(handler); }

void GuardThreadBody(const std::string& name, const std::function<void()>& body) noexcept {
  // The handler allocates (it formats a failure line); after std::bad_alloc the
  // memory that the failed request wanted is not held, so there is room again.
  try {
    body();
  } catch (const std::bad_alloc&) {
    Escape(name, "out of memory");
  } catch (const std::exception& e) {
    Escape(name, e.what());
  } catch (...) {
    Escape(name, "unknown exception");
  }
}

Thread::Thread(std::string name, std::function<void()> body)
    : thread_([name = std::move(name), body = std::move(body)] { GuardThreadBody(name, body); }) {}

Thread::~Thread() {
  Join();
  // A thread that destroyed its own owner cannot join itself; let it end on
  // its own rather than std::terminate. Only reached through IsCurrent().
  if (thread_.joinable()) thread_.detach();
}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    Join();
    thread_ = std::move(other.thread_);
  }
  return *this;
}

void Thread::Join() {
  if (thread_.joinable() && !IsCurrent()) thread_.join();
}

}  // namespace backup::utils

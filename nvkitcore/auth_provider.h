#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "backup/utils/result.h"

namespace nvkitcore {

// Which service asks for credentials.
enum class ServiceType : int {
  kMemd = 1,  // KV data service
  kMgmt = 2,  // management (HTTP)
};

struct AuthCredsRequest {
  ServiceType Service = ServiceType::kMemd;
  std::string Endpoint;  // the KV server's host:port, or the management URL
};

struct UserPassPair {
  std::string Username;
  std::string Password;
};

// AuthProvider supplies user names and passwords per service and endpoint.
// Shared by an agent's connections: Credentials may be called from any thread.
class AuthProvider {
 public:
  virtual ~AuthProvider() = default;
  virtual backup::utils::Result<std::vector<UserPassPair>> Credentials(
      const AuthCredsRequest& request) const = 0;
};

// The one pair it holds, whatever the request; never an error.
class PasswordAuthProvider final : public AuthProvider {
 public:
  PasswordAuthProvider(std::string username, std::string password)
      : Username(std::move(username)), Password(std::move(password)) {}
  backup::utils::Result<std::vector<UserPassPair>> Credentials(
      const AuthCredsRequest& /*request*/) const override {
    return std::vector<UserPassPair>{{Username, Password}};
  }

  const std::string Username;
  const std::string Password;
};

// What an authentication handler may do on a new connection (SASL steps,
// bucket selection, feature checks); the synchronous request client of a
// connection implements it.
class AuthClient;

// Authentication run on every new KV connection, before its deadline.
using AuthFunc = std::function<backup::utils::Error(
    AuthClient& client, std::chrono::steady_clock::time_point deadline)>;

}  // namespace nvkitcore

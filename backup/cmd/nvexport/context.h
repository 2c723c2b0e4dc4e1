#pragma once

#include <cstdint>
#include <string>

namespace nvexport {

// The settings of the commands. Created once by the entry point and filled by
// the flag library while it parses (each field holds its flag's default before
// parsing starts); read by the run operation of the chosen command afterwards.
// Main thread only.

// The root command.
struct ExportContext {
  bool version = false;
};

// The `json` sub-command.
struct JsonContext {
  std::string host;
  std::string username;
  std::string password;
  std::string bucket;
  std::string format;
  std::string output;
  std::string include_key;
  std::string cert_file;
  bool no_ssl_verify = false;
  std::string log_file;
  bool verbose = false;
  int64_t threads = 1;
};

}  // namespace nvexport

#pragma once

#include <cstdint>
#include <string>

namespace nvimport {

// The settings of the commands. Created once by the entry point and filled by
// the flag library while it parses (each field holds its flag's default before
// parsing starts); read by the run operation of the chosen command afterwards.
// Main thread only.

// The root command.
struct ImportContext {
  bool version = false;
};

// The `csv` sub-command.
struct CsvContext {
  std::string host;
  std::string username;
  std::string password;
  std::string bucket;
  std::string dataset;
  std::string generate_key;
  std::string cert_file;
  bool no_ssl_verify = false;
  bool infer_types = false;
  bool omit_empty = false;
  int32_t field_separator = ',';
  uint64_t limit_rows = 0;
  uint64_t skip_rows = 0;
  std::string log_file;
  bool verbose = false;
  int64_t threads = 1;
};

// The `json` sub-command.
struct JsonContext {
  std::string host;
  std::string username;
  std::string password;
  std::string bucket;
  std::string dataset;
  std::string format;
  std::string generate_key;
  std::string cert_file;
  bool no_ssl_verify = false;
  uint64_t limit_docs = 0;
  uint64_t skip_docs = 0;
  std::string errors_log;
  std::string log_file;
  bool verbose = false;
  int64_t threads = 1;
};

}  // namespace nvimport

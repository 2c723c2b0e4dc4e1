#pragma once

#include <string>
#include <string_view>

#include "backup/utils/error.h"
#include "backup/utils/result.h"

namespace backup::man {

// The install type the tools are built with: a server installation, whose help
// pages sit in <prefix>/share/doc next to <prefix>/bin.
inline constexpr std::string_view kNorvelleInstallType = "norvelle";

// "Unable to get path to man files due to `<err>`\n" (the text ends with a line feed).
class ExecutablePathError final : public utils::ErrorObject {
 public:
  explicit ExecutablePathError(utils::Error err) : err_(std::move(err)) {}
  std::string Message() const override {
    return "Unable to get path to man files due to `" + err_.Message() + "`\n";
  }
  const utils::Error* Cause() const override { return &err_; }

 private:
  utils::Error err_;
};

// The directory of the help pages, found from the running executable's real
// location: "norvelle" gives <exe dir>/../share/doc, any other type the build
// tree's <exe dir>/../../docs/generated/doc. The directory is not checked here.
utils::Result<std::string> ManPath(std::string_view install_type);
// The same from a given executable directory.
std::string NorvelleInstallPath(const std::string& exe_dir);
std::string StandaloneInstallPath(const std::string& exe_dir);

// The help page of an import command ("", "csv" or "json"), relative to the
// help-page directory. Any other name is a fault of the program:
// "Invalid Import Manual page".
utils::Result<std::string> ImportManual(std::string_view command);
// The help page of an export command ("" or "json"); otherwise
// "Invalid Export Manual page".
utils::Result<std::string> ExportManual(std::string_view command);

}  // namespace backup::man

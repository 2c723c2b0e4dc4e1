/*
 * Finds the help-page directory from the running executable's path and names each import and
 * export command's help page relative to it. ManPath strips the file name with Dir, climbs one
 * level further for the server layout or two for the build tree, then appends the docs subpath.
 */
#include "backup/man/man.h"

#include "backup/platform/executable_path.h"
#include "nvflag/man/man.h"

namespace backup::man {
namespace {

// Cuts at the last slash: "/opt/x/bin" gives "/opt/x", "bin" gives ".", and "/bin" gives "/".
std::string Dir(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

std::string NorvelleInstallPath(const std::string& exe_dir) {
  return nvflag::man::JoinPath(Dir(exe_dir), "share/doc");
}

std::string StandaloneInstallPath(const std::string& exe_dir) {
  return nvflag::man::JoinPath(Dir(Dir(exe_dir)), "docs/generated/doc");
}

utils::Result<std::string> ManPath(std::string_view install_type) {
  auto exe = platform::ExecutablePath();
  if (!exe.ok()) return utils::MakeError<ExecutablePathError>(exe.error());
  std::string dir = Dir(*exe);
  if (install_type == kNorvelleInstallType) return NorvelleInstallPath(dir);
  return StandaloneInstallPath(dir);
}

utils::Result<std::string> ImportManual(std::string_view command) {
  if (command.empty()) return std::string("nvimport/nvimport.html");
  if (command == "csv") return std::string("nvimport/nvimport-csv.html");
  if (command == "json") return std::string("nvimport/nvimport-json.html");
  // Built once and never freed, so every failing call returns the same error.
  static const utils::Error& invalid =
      *new utils::Error(utils::NewError("Invalid Import Manual page"));
  return invalid;
}

utils::Result<std::string> ExportManual(std::string_view command) {
  if (command.empty()) return std::string("nvexport/nvexport.html");
  if (command == "json") return std::string("nvexport/nvexport-json.html");
  static const utils::Error& invalid =
      *new utils::Error(utils::NewError("Invalid Export Manual page"));
  return invalid;
}

}  // namespace backup::man

// nvexport: writes every JSON document of a Norvelle bucket to one file.

#include <iostream>

#include "backup/cmd/nvexport/command_tree.h"
#include "backup/cmd/nvexport/run.h"
#include "backup/cmd/nvimport/entry_point.h"

int main(int argc, char** argv) {
  nvexport::ExportContext root;
  nvexport::JsonContext json;
  int status = 0;
  return nvimport::ToolMain(
      argc, argv, NV_INSTALL_TYPE,
      [&](const std::string& man_path) {
        return nvexport::BuildCli(
            root, json, man_path, [&] { status = nvexport::RunJson(json); }, std::cout);
      },
      &status);
}

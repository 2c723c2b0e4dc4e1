// nvimport: loads JSON and CSV documents into a Norvelle bucket.

#include <iostream>

#include "backup/cmd/nvimport/command_tree.h"
#include "backup/cmd/nvimport/entry_point.h"
#include "backup/cmd/nvimport/run.h"

int main(int argc, char** argv) {
  // These records and status live in main's frame, so the references captured by the lambdas below
  // stay valid for all of ToolMain.
  nvimport::ImportContext root;
  nvimport::CsvContext csv;
  nvimport::JsonContext json;
  int status = 0;
  return nvimport::ToolMain(
      argc, argv, NV_INSTALL_TYPE,
      [&](const std::string& man_path) {
        // Each run stores its return value in status, which ToolMain reads through the pointer and
        // returns as the exit status.
        nvimport::RunOperations run{[&] { status = nvimport::RunCsv(csv); },
                                    [&] { status = nvimport::RunJson(json); }};
        return nvimport::BuildCli(root, csv, json, man_path, std::move(run), std::cout);
      },
      &status);
}

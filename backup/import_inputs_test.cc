/*
 * Checks ImportInputs through utils::CheckFilesApart. One output at a time is tested against
 * sample folders laid out in a temporary directory, and each case expects an exact refusal message
 * or, for an accepted output, an empty one. The layouts cover a folder with both documents and
 * design-documents subfolders (smp), one with neither (plain), one with only design documents (dd)
 * and one holding dangling links (dl).
 */
#include "backup/import_inputs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "backup/utils/file_overlap.h"
#include "backup/utils/temp_dir_for_test.h"

namespace backup {
namespace {

// What a sample folder's reader reads, against the outputs of the run: a
// documents or design-documents folder is read with everything whose path
// begins with its path; a folder with neither is read whole. An output is
// refused only where the reader would read it, also when it does not exist
// yet.
TEST(ImportInputsTest, ASampleFolderRefusesOnlyOutputsItWouldRead) {
  utils::TempDir dir;
  // Turns a name relative to the temporary directory into an absolute path string.
  auto p = [&](const std::string& name) { return (dir.path() / name).string(); };
  for (const char* file : {"smp/docs/a.json", "smp/design_docs/d.json", "smp/docs2/x.json",
                           "smp/other/y.json", "smp/top.json", "plain/x.json", "plain/sub/y.json",
                           "dd/design_docs/v.json", "dd/top.json"}) {
    // Every file holds "{}". Only paths and layout matter here, not contents.
    dir.Write(file, "{}");
  }
  // Links to nothing: what creating through them would make is read.
  dir.Write("dl/docs/a.json", "{}");
  // Link targets resolve from the link's own folder. dl/docs/x.json points to dir/rej.json and
  // dl/y.json to dir/rej2.json, and neither target exists.
  ASSERT_EQ(::symlink("../../rej.json", p("dl/docs/x.json").c_str()), 0);
  ASSERT_EQ(::symlink("../rej2.json", p("dl/y.json").c_str()), 0);
  // Tails of the two refusal messages, which open with the output's name and path.
  const std::string in_folder = "`: a run never writes into a folder it reads";
  const std::string own_input = "`: a run never writes over its own input";
  struct Case {
    std::string folder;
    utils::NamedPath output;
    std::string message;  // empty: accepted
  };
  // smp/top.json and smp/other files are accepted because smp has documents folders. smp/docs2 and
  // smp/docs.txt are refused because their paths begin with smp/docs. The ".." path resolves into
  // smp/docs. The dl link whose target lies in docs is refused, while the link at dl's top is not.
  // plain is read whole, including its subfolder. dd reads only its design_docs.
  const std::vector<Case> cases = {
      {"smp", {"--errors-log", p("smp/errs.txt")}, ""},
      {"smp", {"--log-file", p("smp/run.log")}, ""},
      {"smp", {"--errors-log", p("smp/top.json")}, ""},
      {"smp", {"--errors-log", p("smp/other/new.json")}, ""},
      {"smp", {"--log-file", p("smp/other/y.json")}, ""},
      {"smp",
       {"--errors-log", p("smp/docs/new.json")},
       "--errors-log `" + p("smp/docs/new.json") + "` is in the sample folder `" + p("smp/docs") +
           in_folder},
      {"smp",
       {"--log-file", p("smp/other/../docs/new.log")},
       "--log-file `" + p("smp/other/../docs/new.log") + "` is in the sample folder `" +
           p("smp/docs") + in_folder},
      {"smp",
       {"--log-file", p("smp/docs2/new.json")},
       "--log-file `" + p("smp/docs2/new.json") + "` is in the sample folder `" + p("smp/docs2") +
           in_folder},
      {"smp",
       {"--errors-log", p("smp/docs.txt")},
       "--errors-log `" + p("smp/docs.txt") + "` is in --dataset `" + p("smp") + in_folder},
      {"smp",
       {"--errors-log", p("smp/design_docs/new.json")},
       "--errors-log `" + p("smp/design_docs/new.json") + "` is in the sample folder `" +
           p("smp/design_docs") + in_folder},
      {"smp",
       {"--log-file", p("smp/docs/a.json")},
       "--log-file `" + p("smp/docs/a.json") + "` is the same file as the sample file `" +
           p("smp/docs/a.json") + own_input},
      {"smp",
       {"--errors-log", p("smp/docs2/x.json")},
       "--errors-log `" + p("smp/docs2/x.json") + "` is the same file as the sample file `" +
           p("smp/docs2/x.json") + own_input},
      {"plain",
       {"--errors-log", p("plain/new.json")},
       "--errors-log `" + p("plain/new.json") + "` is in --dataset `" + p("plain") + in_folder},
      {"plain",
       {"--log-file", p("plain/sub/new.log")},
       "--log-file `" + p("plain/sub/new.log") + "` is in the sample folder `" + p("plain/sub") +
           in_folder},
      {"plain",
       {"--errors-log", p("plain/x.json")},
       "--errors-log `" + p("plain/x.json") + "` is the same file as the sample file `" +
           p("plain/x.json") + own_input},
      {"dl",
       {"--errors-log", p("rej.json")},
       "--errors-log `" + p("rej.json") + "` is the same file as the sample file `" +
           p("dl/docs/x.json") + own_input},
      {"dl", {"--errors-log", p("rej2.json")}, ""},
      {"dd", {"--errors-log", p("dd/top.json")}, ""},
      {"dd", {"--log-file", p("dd/new.log")}, ""},
      {"dd",
       {"--log-file", p("dd/design_docs/new.log")},
       "--log-file `" + p("dd/design_docs/new.log") + "` is in the sample folder `" +
           p("dd/design_docs") + in_folder},
  };
  for (const Case& c : cases) {
    // Each case opens the folder afresh in the "sample" format, the same way the JSON import
    // would.
    auto dataset = OpenJsonImportDataset("sample", p(c.folder));
    ASSERT_TRUE(dataset.ok()) << dataset.error().Message();
    utils::Error e = utils::CheckFilesApart([&] { return ImportInputs(**dataset); }, {c.output});
    // The message is compared exactly: an empty one means the output was accepted.
    EXPECT_EQ(e.Message(), c.message) << c.output.path;
  }
}

}  // namespace
}  // namespace backup

#include "backup/utils/file_overlap.h"

#include <optional>

#include "backup/utils/file_identity.h"

namespace backup::utils {

std::string SameFileError::Message() const {
  switch (overlap_) {
    case Overlap::kInputFile:
      return output_.what + " `" + output_.path + "` is the same file as " + other_.what + " `" +
             other_.path + "`: a run never writes over its own input";
    case Overlap::kOutputFile:
      return output_.what + " `" + output_.path + "` is the same file as " + other_.what + " `" +
             other_.path + "`: each output needs a file of its own";
    case Overlap::kInputFolder:
      return output_.what + " `" + output_.path + "` is in " + other_.what + " `" + other_.path +
             "`: a run never writes into a folder it reads";
  }
  return "";
}

Error CheckFilesApart(const std::function<ReadPaths()>& inputs,
                      const std::vector<NamedPath>& outputs) {
  struct Named {
    const NamedPath* named;
    FileIdentity identity;
  };
  std::vector<Named> named_outputs;
  for (const NamedPath& output : outputs) {
    if (output.path.empty()) continue;
    std::optional<FileIdentity> id = FileIdentity::Of(output.path);
    if (!id) continue;
    if (id->kind() != FileIdentity::Kind::kRegular && id->kind() != FileIdentity::Kind::kNotYet) {
      continue;
    }
    for (const Named& other : named_outputs) {
      if (other.identity == *id)
        return MakeError<SameFileError>(output, *other.named, Overlap::kOutputFile);
    }
    named_outputs.push_back({&output, *id});
  }
  // A sample folder may hold many files: they are looked at only when there is
  // an output to compare, and each input once.
  if (named_outputs.empty()) return Error();
  const ReadPaths read = inputs();
  std::vector<Named> files;
  std::vector<Named> folders;
  for (const OpenedPath& opened : read.opened) {
    if (opened.identity.kind() == FileIdentity::Kind::kRegular) {
      files.push_back({&opened.named, opened.identity});
    } else if (opened.identity.kind() == FileIdentity::Kind::kFolder) {
      folders.push_back({&opened.named, opened.identity});
    }
  }
  for (const NamedPath& input : read.files) {
    if (input.path.empty()) continue;
    std::optional<FileIdentity> id = FileIdentity::Of(input.path);
    if (id &&
        (id->kind() == FileIdentity::Kind::kRegular || id->kind() == FileIdentity::Kind::kNotYet)) {
      files.push_back({&input, *id});
    }
  }
  for (const NamedPath& folder : read.folders) {
    std::optional<FileIdentity> id = FileIdentity::Of(folder.path);
    if (id && id->kind() == FileIdentity::Kind::kFolder) folders.push_back({&folder, *id});
  }
  for (const Named& input : files) {
    for (const Named& output : named_outputs) {
      if (output.identity == input.identity) {
        return MakeError<SameFileError>(*output.named, *input.named, Overlap::kInputFile);
      }
    }
  }
  for (const Named& folder : folders) {
    for (const Named& output : named_outputs) {
      if (output.identity.Folder() == folder.identity &&
          (!read.reads_new || read.reads_new(*folder.named, output.identity.name()))) {
        return MakeError<SameFileError>(*output.named, *folder.named, Overlap::kInputFolder);
      }
    }
  }
  return Error();
}

}  // namespace backup::utils

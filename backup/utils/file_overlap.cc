/*
 * Checks a run's output paths against each other and against its inputs, returning the first clash
 * as a SameFileError. The checks run in a fixed order: each output against the outputs before it,
 * then against the opened inputs, then through `find`, and last each new output against the opened
 * folders. The inputs callback runs at most once, and only after some output survives the skips.
 */
#include "backup/utils/file_overlap.h"

#include <optional>

#include "backup/utils/file_identity.h"

namespace backup::utils {

// All three messages name the output first and the path it meets second.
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
  // Reached only for a value outside the enum's three cases.
  return "";
}

// Files not made yet count as named once, so two outputs that would create one file clash.
bool NamedOnlyOnce(const FileIdentity& file) {
  return file.kind() != FileIdentity::Kind::kDevice && file.kind() != FileIdentity::Kind::kFolder;
}

Error CheckFilesApart(const std::function<ReadPaths()>& inputs,
                      const std::vector<NamedPath>& outputs) {
  struct Named {
    const NamedPath* named;
    FileIdentity identity;
  };
  std::vector<Named> named_outputs;
  for (const NamedPath& output : outputs) {
    // Empty paths, paths with no identity, devices and folders never enter named_outputs, so they
    // are neither errors nor compared.
    if (output.path.empty()) continue;
    std::optional<FileIdentity> id = FileIdentity::Of(output.path);
    if (!id || !NamedOnlyOnce(*id)) continue;
    for (const Named& other : named_outputs) {
      // The later output is named first: given "--output new" and then "--log-file sub/../new",
      // the message is about --log-file.
      if (other.identity == *id)
        return MakeError<SameFileError>(output, *other.named, Overlap::kOutputFile);
    }
    named_outputs.push_back({&output, *id});
  }
  // A sample folder may hold many files: they are looked at only when there is
  // an output to compare.
  if (named_outputs.empty()) return Error();
  // Called here and nowhere else, so an expensive listing is paid for once and only when needed.
  const ReadPaths read = inputs();
  for (const OpenedPath& input : read.opened) {
    if (!NamedOnlyOnce(input.identity)) continue;
    for (const Named& output : named_outputs) {
      if (output.identity == input.identity) {
        return MakeError<SameFileError>(*output.named, input.named, Overlap::kInputFile);
      }
    }
  }
  if (read.find) {
    for (const Named& output : named_outputs) {
      // Only runs when the caller set `find`; its first hit is reported.
      if (std::optional<NamedPath> input = read.find(output.identity)) {
        return MakeError<SameFileError>(*output.named, *input, Overlap::kInputFile);
      }
    }
  }
  for (const OpenedPath& folder : read.opened) {
    if (folder.identity.kind() != FileIdentity::Kind::kFolder) continue;
    for (const Named& output : named_outputs) {
      // Folder() is empty for an existing output, and an empty optional never equals a value, so
      // only outputs not made yet can match an opened folder; an unset reads_new lets every name
      // count.
      if (output.identity.Folder() == folder.identity &&
          (!read.reads_new || read.reads_new(folder.named, output.identity.name()))) {
        return MakeError<SameFileError>(*output.named, folder.named, Overlap::kInputFolder);
      }
    }
  }
  return Error();
}

}  // namespace backup::utils

#include "backup/utils/file_overlap.h"

#include <optional>

#include "backup/utils/file_identity.h"

namespace backup::utils {

std::string SameFileError::Message() const {
  return output_.what + " `" + output_.path + "` is the same file as " + other_.what + " `" +
         other_.path + "`: " +
         (other_is_input_ ? "a run never writes over its own input"
                          : "each output needs a file of its own");
}

Error CheckFilesApart(const std::vector<NamedPath>& inputs, const std::vector<NamedPath>& outputs) {
  struct Named {
    const NamedPath* named;
    FileIdentity identity;
  };
  std::vector<Named> named_outputs;
  for (const NamedPath& output : outputs) {
    if (output.path.empty()) continue;
    std::optional<FileIdentity> id = FileIdentity::Of(output.path);
    if (!id) continue;
    for (const Named& other : named_outputs) {
      if (other.identity == *id) return MakeError<SameFileError>(output, *other.named, false);
    }
    named_outputs.push_back({&output, *id});
  }
  // An input is looked at once, however many outputs there are: a sample
  // folder may hold many files.
  for (const NamedPath& input : inputs) {
    if (named_outputs.empty()) break;
    if (input.path.empty()) continue;
    std::optional<FileIdentity> id = FileIdentity::Of(input.path);
    if (!id) continue;
    for (const Named& output : named_outputs) {
      if (output.identity == *id) return MakeError<SameFileError>(*output.named, input, true);
    }
  }
  return Error();
}

}  // namespace backup::utils

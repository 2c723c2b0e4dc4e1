#pragma once

#include <string>
#include <vector>

#include "backup/utils/error.h"

namespace backup::utils {

// A file the user named for a run: how it was named (the flag, "--errors-log")
// and the path given.
struct NamedPath {
  std::string what;
  std::string path;
};

// An output of a run that is the same file as one of its inputs, or as
// another of its outputs.
class SameFileError : public ErrorObject {
 public:
  SameFileError(NamedPath output, NamedPath other, bool other_is_input)
      : output_(std::move(output)), other_(std::move(other)), other_is_input_(other_is_input) {}
  std::string Message() const override;

  const NamedPath& output() const { return output_; }
  const NamedPath& other() const { return other_; }

 private:
  NamedPath output_;
  NamedPath other_;
  bool other_is_input_;
};

// Refuses a run that would write over what it reads or write two outputs into
// one file: an output that names the same file (FileIdentity) as an output
// before it, or else as an input, gives SameFileError. Empty paths name
// nothing. Only looks; nothing is opened or created.
Error CheckFilesApart(const std::vector<NamedPath>& inputs, const std::vector<NamedPath>& outputs);

}  // namespace backup::utils

#pragma once
#include <memory>
#include <string>
#include <vector>

#include "backup/utils/result.h"

namespace backup::jsondata {

// One entry of a sample set: a zip archive entry or a path in a folder.
// Read on the plan's thread only.
class SamplesFile {
 public:
  virtual ~SamplesFile() = default;
  virtual bool IsDir() const = 0;
  virtual const std::string& Path() const = 0;
  virtual utils::Result<std::string> ReadFile() const = 0;
  virtual const std::string& Seperator() const = 0;
};

// The listing of a sample set, made once: every entry in listing order and
// where its documents and design documents live. It keeps a zip archive open
// until Close. Used from the plan's thread.
class SamplesReader {
 public:
  ~SamplesReader();
  SamplesReader(const SamplesReader&) = delete;
  SamplesReader& operator=(const SamplesReader&) = delete;

  // Closes the zip archive (a folder has nothing to close).
  utils::Error Close();

  bool HasDocsPath = false;
  bool HasDDocsPath = false;
  std::string DocsPath;
  std::string DDocsPath;
  std::vector<std::unique_ptr<SamplesFile>> Files;

  // Whether `file` lies in the documents / design-documents directory.
  bool InDocs(const SamplesFile& file) const;
  bool InDDocs(const SamplesFile& file) const;

 private:
  friend utils::Result<std::unique_ptr<SamplesReader>> OpenSamplesReader(const std::string& path);
  SamplesReader() = default;
  std::shared_ptr<struct SamplesArchive> archive_;
};

// Lists a sample set: a path ending in ".zip" is a zip archive, anything else
// a folder. A path that does not exist is an error.
utils::Result<std::unique_ptr<SamplesReader>> OpenSamplesReader(const std::string& path);

// The last element of a "/"-separated path.
std::string LastPathElement(const std::string& path);

}  // namespace backup::jsondata

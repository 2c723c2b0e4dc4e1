#pragma once
#include <cstddef>
#include <cstdint>

#include "backup/utils/error.h"

extern "C" {
// The engine's opaque file handle.
struct qkv_file_handle;

// The engine's document record, laid out as the engine defines it.
struct qkv_doc {
  size_t keylen;
  size_t metalen;
  size_t bodylen;
  size_t size_ondisk;
  void* key;
  uint64_t seqnum;
  uint64_t offset;
  void* meta;
  void* body;
  bool deleted;
  uint8_t reserved[3];
  uint32_t flags;
};
}

static_assert(sizeof(qkv_doc) == 80, "qkv_doc must match the engine's 80-byte record");

namespace backup::jsondata::qkvbind {

// File wraps one engine file handle; it does not own it until Close is called.
struct File {
  qkv_file_handle* dbfile = nullptr;
  // Closes the handle in the engine; the engine's status as an error.
  utils::Error Close();
};

// Doc wraps one engine document record.
struct Doc {
  qkv_doc* doc = nullptr;
  // Frees the record in the engine; the engine's status as an error.
  utils::Error Close();
};

}  // namespace backup::jsondata::qkvbind

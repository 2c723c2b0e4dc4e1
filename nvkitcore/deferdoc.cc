/*
 * Builds the key-not-found error once, on the heap and never freed, so every call returns the same
 * object.
 */
#include "nvkitcore/deferdoc.h"

namespace nvkitcore::deferdoc {

const backup::utils::Error& ErrKeyNotFound() {
  static const backup::utils::Error& err =
      *new backup::utils::Error(backup::utils::NewError("The key specified does not exist."));
  return err;
}

}  // namespace nvkitcore::deferdoc

#pragma once

#include "backup/utils/error.h"

// The one value of the small JSON document helper package that exists at run time. No
// operation of this system returns it; it is kept so that callers comparing against it
// compile and compare by identity.
namespace nvkitcore::deferdoc {

// "The key specified does not exist."
const backup::utils::Error& ErrKeyNotFound();

}  // namespace nvkitcore::deferdoc

#pragma once

namespace nvkitcore {

// PendingOp is the handle an asynchronous operation returns. Cancel reports whether the
// cancellation took effect: true means the completion callback will never run.
class PendingOp {
 public:
  virtual ~PendingOp() = default;
  virtual bool Cancel() = 0;
};

}  // namespace nvkitcore

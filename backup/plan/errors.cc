/*
 * Gives the package's two well-known errors their message texts and single shared instances.
 */
#include "backup/plan/errors.h"

namespace backup::plan {

std::string TransferErrorType::Message() const {
  return "Some errors occurred while transfering data, see logs for more details";
}

std::string SinkClosedErrorType::Message() const { return "The sink is closed"; }

const utils::Error& TransferError() {
  // Allocated once and never freed, so the reference stays valid even during static destruction,
  // and every call returns the same object.
  static const utils::Error& error = *new utils::Error(utils::MakeError<TransferErrorType>());
  return error;
}

const utils::Error& SinkClosedError() {
  static const utils::Error& error = *new utils::Error(utils::MakeError<SinkClosedErrorType>());
  return error;
}

}  // namespace backup::plan

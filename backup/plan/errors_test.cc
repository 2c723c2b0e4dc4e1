/*
 * Checks the two package errors' texts and that each accessor returns one instance, distinct from
 * the other. It also checks that each carries its typed body for As, and that SinkClosedError
 * stays recognisable through Is after wrapping.
 */
#include "backup/plan/errors.h"

#include <gtest/gtest.h>

namespace backup::plan {
namespace {

TEST(PlanErrorsTest, SingleInstancesWithTheirTexts) {
  EXPECT_EQ(TransferError().Message(),
            "Some errors occurred while transfering data, see logs for more details");
  EXPECT_EQ(SinkClosedError().Message(), "The sink is closed");
  EXPECT_EQ(TransferError(), TransferError());
  EXPECT_FALSE(TransferError() == SinkClosedError());
  EXPECT_NE(TransferError().As<TransferErrorType>(), nullptr);
  EXPECT_NE(SinkClosedError().As<SinkClosedErrorType>(), nullptr);
  EXPECT_TRUE(utils::WrapError("wrapped", SinkClosedError()).Is(SinkClosedError()));
}

}  // namespace
}  // namespace backup::plan

/*
 * Checks that a log capture receives records, that a nested one takes over until it is destroyed,
 * and that levels have fixed names.
 */
#include <gtest/gtest.h>

#include "log/log.h"
#include "support/test_support.h"

namespace qm {
namespace {

TEST(LogFacade, CaptureSeesRecordsAndRestoresPreviousSink) {
  {
    testing::LogCapture outer;
    {
      testing::LogCapture inner;
      log::warn(log::kStore, "inner");
      EXPECT_TRUE(inner.contains(log::Level::Warn, "quelmoria_core::store", "inner"));
    }
    log::info(log::kEngine, "outer");
    // Exactly one record shows that the inner warning did not also reach the outer capture.
    ASSERT_EQ(outer.records().size(), 1u);
    EXPECT_EQ(outer.records()[0].message, "outer");
  }
  log::error(log::kFsutil, "dropped without a sink");  // must not crash
}

TEST(LogFacade, LevelNames) {
  EXPECT_EQ(log::level_name(log::Level::Error), "ERROR");
  EXPECT_EQ(log::level_name(log::Level::Warn), "WARN");
  EXPECT_EQ(log::level_name(log::Level::Info), "INFO");
}

}  // namespace
}  // namespace qm

/*
 * Flips the traceInput setting in an in-memory defaults store and queries vxTraceInput after each
 * change, so an answer cached from the first query would fail. A missing value reads as off, and
 * the overload taking a store agrees with the one using the installed service.
 */
#include "VXShared/TraceInput.hpp"

#include "Platform/Sim/SimUserDefaults.hpp"

#include <gtest/gtest.h>

using namespace vx;

namespace {

TEST(TraceInput, SwitchIsReadOnEveryQuery) {
  auto defaults = userDefaultsInMemory("tidewater.host");
  ScopedService<UserDefaults> installed(defaults);
  EXPECT_FALSE(vxTraceInput());
  defaults->set("tidewater.host", "traceInput", true);
  EXPECT_TRUE(vxTraceInput());
  defaults->set("tidewater.host", "traceInput", false);
  EXPECT_FALSE(vxTraceInput());
  // The string form counts as on too, not just a stored boolean.
  defaults->set("tidewater.host", "traceInput", "YES");
  EXPECT_TRUE(vxTraceInput());
  defaults->remove("tidewater.host", "traceInput");
  EXPECT_FALSE(vxTraceInput());
  defaults->set("other.domain", "traceInput", true);
  EXPECT_FALSE(vxTraceInput()) << "only the program's own domain counts";
  defaults->set("tidewater.host", "traceInput", true);
  EXPECT_TRUE(vxTraceInput(*defaults)) << "the same from the defaults handed over";
}

}  // namespace

// Displays die under the host at run time: nothing built on one may crash or hang then.
#include "Platform/Linux/X11/X11CursorMonitor.hpp"
#include "Platform/Linux/X11/X11InputInjector.hpp"
#include "Platform/Linux/X11/X11ScreenCapture.hpp"
#include "X11/X11TestClient.hpp"
#include "support/RealTimeWait.hpp"

#include <gtest/gtest.h>

#include <csignal>

using namespace vx;

namespace {

// Builds two captures, a cursor monitor, a keyboard layout and an injector on one Xvfb server,
// sees the captures and the injector succeed, then kills the server with SIGKILL and calls them
// all twice more. After the death they must return their failure values instead of hanging or
// ending the process. Injector calls run on the serial queue it was made with, and its destruction
// is sent there too.
TEST(X11ServerLoss, EveryPieceAnswersWithItsFailureWhenTheServerDies) {
  VX_REQUIRE_XVFB();
  auto server = test::startXvfb(64, 48);
  auto connect = [&] { return X11Connection::connect(server->displayName(), server->cookie()); };
  auto queue = DispatchQueue::makeSerial("x11.loss");
  X11CaptureOptions scaled;
  scaled.outputSize = X11Size{32, 32};
  auto capture = X11ScreenCapture::make(connect());
  auto scaledCapture = X11ScreenCapture::make(connect(), scaled);
  auto cursor = X11CursorMonitor::make(connect());
  auto layout = X11KeyboardLayout::make(connect());
  auto injector = X11InputInjector::make(layout, queue);
  auto held = capture->grab();
  ASSERT_EQ(held.status, X11CaptureStatus::complete);
  ASSERT_EQ(scaledCapture->grab().status, X11CaptureStatus::complete);
  queue->sync([&] { EXPECT_EQ(injector->typeText("€"), (X11TypedText{0, 1, 0})); });

  // The calls below wait for the reported exit, so that a server still dying cannot answer one of
  // them.
  vx::testing::Waiter waiter;
  bool died = false;
  auto watch = server->watchExit(queue, [&] { waiter.update([&] { died = true; }); });
  ASSERT_EQ(kill(server->serverPid(), SIGKILL), 0);
  ASSERT_TRUE(waiter.waitFor([&] { return died; }));

  // Every call writes to the dead socket; none may raise SIGPIPE or crash.
  for (int round = 0; round < 2; ++round) {
    // The second round meets pieces that have already failed once.
    SCOPED_TRACE(round);
    EXPECT_EQ(capture->grab().status, X11CaptureStatus::stopped);
    EXPECT_EQ(scaledCapture->grab().status, X11CaptureStatus::stopped);
    // Either answer will do here; the call only has to return.
    capture->hasChanged(true);
    EXPECT_EQ(cursor->current(), std::nullopt);
    EXPECT_FALSE(layout->reload());
    EXPECT_FALSE(layout->refresh(true));
    queue->sync([&] {
      EXPECT_FALSE(injector->moveTo(1, 1));
      EXPECT_FALSE(injector->button(1, true));
      EXPECT_FALSE(injector->key(0, true));
      EXPECT_EQ(injector->typeText("a"), std::nullopt);
      injector->restoreKeymap();
    });
  }
  EXPECT_THROW(connect(), X11Failure);
  // A frame taken before stays readable, and the pieces go without trouble.
  EXPECT_NE(held.frame->pixels[0] + 1, 0);
  queue->sync([&] { injector.reset(); });
  layout.reset();
  // The capture goes before the held frame, which must outlive its maker.
  capture.reset();
  held = {};
  server.reset();
}

}  // namespace

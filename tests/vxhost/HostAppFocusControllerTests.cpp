// The controller's focus, clipboard and cursor duties with real sessions over the memory
// transport: what its viewers receive.
#include "support/HostHarness.hpp"

#include <gtest/gtest.h>

using namespace vx;
using namespace vx::test;

namespace {

// Runs the controller with connected viewers and checks which of them receives clipboard and
// cursor messages. The fixture launches the host, and its connect hooks each viewer's message
// handler so that payloads are copied into a Received. Tests change session state through onMain
// or act as the person at the Mac, advance the manual clock by one poll period and then read what
// arrived. Work must be drained before each check, which connect and onMain do themselves.
struct Received {
  std::vector<std::pair<Msg, Bytes>> messages;
  std::vector<Bytes> of(Msg kind) const {
    std::vector<Bytes> out;
    for (const auto& [k, p] : messages)
      if (k == kind) out.push_back(p);
    return out;
  }
};

class HostAppFocusTest : public ::testing::Test {
 protected:
  HostAppFocusTest() {
    h.menu.credentials = {a, b};
    h.launch();
    // Without the layout's pause before the answer, a viewer's session starts while the
    // clock stands.
    h.app->seams.applyLayout = [] { return false; };
  }
  // A viewer whose messages are kept whole.
  std::shared_ptr<Received> connect(const SessionCredential& c, int64_t desktop, std::string client) {
    auto end = h.viewer(c, desktop, std::move(client));
    auto received = std::make_shared<Received>();
    // The earlier handler is kept and called first, because it does the viewer end's own
    // bookkeeping. Messages that arrived before this hook was set are missing from Received.
    auto previous = end->conn->onMessage;
    end->conn->onMessage = [previous, received](Msg kind, ByteSpan payload) {
      previous(kind, payload);
      // The payload is a view that is valid only during the call, so its bytes are copied.
      received->messages.emplace_back(kind, Bytes(payload.begin(), payload.end()));
    };
    ends.push_back(end);
    h.time.runUntilIdle();
    return received;
  }
  SessionRef session(int64_t desktop) { return h.app->sessions.at(desktop); }
  template <class F>
  void onMain(F fn) {
    // Runs the change on the main queue and then drains what it set off, so the viewers have their
    // messages when this returns.
    DispatchQueue::main()->sync(fn);
    h.time.runUntilIdle();
  }
  // Looks at the first item only. The result is empty both for an empty pasteboard and for an item
  // without text.
  std::optional<std::string> pasteboardText() const {
    auto items = h.mac->with([](SimState& s) { return s.pasteboard.items; });
    if (items.empty()) return std::nullopt;
    auto data = items[0].data(PasteboardType::string);
    return data ? std::optional(textOf(*data)) : std::nullopt;
  }

  HostHarness h;
  SessionCredential a = HostHarness::pairing(1), b = HostHarness::pairing(2);
  std::vector<std::shared_ptr<ViewerEnd>> ends;
};

TEST_F(HostAppFocusTest, TheFocusedViewerAloneSharesTheClipboardAndTheOtherIsThrottled) {
  auto first = connect(a, 0, "First");
  auto office = connect(b, 1, "Office");
  std::map<int64_t, Nanos> throttles;
  // Keeps the last interval set for each desktop. The focused one ends at 0 ns and the other at 33
  // ms, about 30 updates a second.
  h.app->seams.setThrottle = [&](const SessionRef& s, Nanos interval) { throttles[s->desktop] = interval; };

  onMain([&] {
    auto s = session(0);
    s->focused = true;
    s->wantsClipboard = true;
    h.app->clipboardFocus(s, false);
    h.app->focusChanged();
  });
  EXPECT_EQ(first->of(Msg::clipboardGrant), std::vector<Bytes>{Bytes{1}});
  EXPECT_TRUE(office->of(Msg::clipboardGrant).empty());
  EXPECT_TRUE(h.logged("Clipboard: shared with First display 1"));
  EXPECT_EQ(throttles, (std::map<int64_t, Nanos>{{0, 0ns}, {1, 33ms}}));

  h.mac->person().copy({SimPasteboard::item({{PasteboardType::string, bytesOf("from the Mac")}})});
  // The Mac's pasteboard is polled, so a copy is noticed only once an interval has passed.
  h.time.advance(SharedClipboard::pollInterval);
  auto packets = first->of(Msg::clipboardToViewer);
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(ClipboardValue::fromPacket(packets[0])->bytes(), bytesOf("from the Mac"));
  EXPECT_TRUE(office->of(Msg::clipboardToViewer).empty());

  auto packet = [](std::string_view text) { return ClipboardValue::make(ClipboardValue::Kind::text, bytesOf(text))->packet(); };
  // Office does not hold the clipboard, so its packet must leave the Mac's text as it was. The
  // same call from First then replaces it.
  onMain([&] { h.app->receiveClipboard(packet("from Office"), session(1)); });
  EXPECT_EQ(pasteboardText(), "from the Mac");
  onMain([&] { h.app->receiveClipboard(packet("from First"), session(0)); });
  EXPECT_EQ(pasteboardText(), "from First");

  // Leaving the slot takes the clipboard away.
  ends[0]->conn->close("bye");
  h.time.runUntilIdle();
  EXPECT_TRUE(h.logged("Clipboard: not shared"));
  EXPECT_EQ(h.app->focus->clipboardOwner(), nullptr);
}

TEST_F(HostAppFocusTest, EveryViewerGetsTheCursorAsAPNGAndANewOneGetsItAtOnce) {
  auto first = connect(a, 0, "First");
  auto office = connect(b, 1, "Office");
  h.mac->person().showCursor(SimCursorKind::iBeam);
  h.time.advance(CursorBroadcast::period);
  for (const auto* viewer : {first.get(), office.get()}) {
    auto shapes = viewer->of(Msg::cursor);
    ASSERT_EQ(shapes.size(), 1u);
    auto shape = CursorShape::decode(shapes[0]);
    ASSERT_TRUE(shape);
    EXPECT_EQ(shape->pointsWide, 9);
    // Compares decoded pixels and not PNG bytes, which may differ between encoders for the same
    // picture.
    auto picture = makeLinuxImageCoding()->decodeFirst(shape->png);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->rgba, *simCursorPicture(SimCursorKind::iBeam).rendered->data);
  }
  // Before the next poll (the clock does not move while it connects).
  const uint64_t before = h.time.nowNs();
  connect(a, 2, "Third");
  // An unmoved clock proves that the third viewer's cursor came from connecting and not from a
  // poll. The count uses the viewer end's own list, which also covers messages from before the
  // hook.
  EXPECT_EQ(h.time.nowNs(), before);
  EXPECT_EQ(std::count(ends.back()->got.begin(), ends.back()->got.end(), Msg::cursor), 1);
}

}  // namespace

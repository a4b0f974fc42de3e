#include "vxhost/HostAppFocus.hpp"

#include "Platform/Linux/LinuxServices.hpp"
#include "support/SimHostFixture.hpp"

#include <gtest/gtest.h>

using namespace vx;

namespace {

// A viewer's session as the controller would describe it, recording what it was sent.
struct Viewer {
  std::string name;
  FocusFacts facts;
  std::vector<Bytes> clipboard;
  std::optional<Nanos> throttle;
};
using ViewerRef = std::shared_ptr<Viewer>;

FocusFacts attentive(int64_t desktop, std::string owner) {
  return {true, desktop, true, true, true, std::move(owner), "Mac " + std::to_string(desktop + 1)};
}

class HostFocusTest : public SimHostFixture {
 protected:
  ViewerRef add(std::string name, FocusFacts facts) {
    viewers.push_back(std::make_shared<Viewer>(Viewer{std::move(name), std::move(facts), {}, std::nullopt}));
    return viewers.back();
  }
  template <class F>
  void onMain(F fn) {
    DispatchQueue::main()->sync(fn);
  }
  void focusOn(const ViewerRef& v, bool input = false) {
    onMain([&] { focus->clipboardFocus(v, input); });
  }
  // Hides the window (visibility 0).
  void hide(const ViewerRef& v) {
    v->facts.shown = false;
    v->facts.focused = false;
  }
  void copy(std::string_view text) {
    mac->person().copy({SimPasteboard::item({{PasteboardType::string, bytesOf(text)}})});
  }
  std::optional<std::string> pasteboardText() const {
    auto items = mac->with([](SimState& s) { return s.pasteboard.items; });
    if (items.empty()) return std::nullopt;
    auto data = items[0].data(PasteboardType::string);
    return data ? std::optional(textOf(*data)) : std::nullopt;
  }
  std::vector<std::string> clipboardLog() const { return loggedStartingWith("Clipboard: "); }

  std::vector<ViewerRef> viewers;
  bool locked = false;
  std::vector<std::string> grants;  // "<viewer> <byte>", in the order sent
  std::shared_ptr<SharedClipboard> clipboard =
      SharedClipboard::make(services.pasteboard, makeLinuxImageCoding(), makeLinuxCrypto());
  std::shared_ptr<HostFocus> focus = HostFocus::make(
      clipboard,
      {[this] { return std::vector<FocusParty>(viewers.begin(), viewers.end()); },
       [](const FocusParty& p) { return std::static_pointer_cast<Viewer>(p)->facts; }, [this] { return locked; },
       [this](const FocusParty& p, Msg kind, const Bytes& payload) {
         ASSERT_EQ(kind, Msg::clipboardGrant);
         ASSERT_EQ(payload.size(), 1u);
         grants.push_back(std::static_pointer_cast<Viewer>(p)->name + " " + std::to_string(payload[0]));
       },
       [](const FocusParty& p, const Bytes& packet) {
         std::static_pointer_cast<Viewer>(p)->clipboard.push_back(packet);
         return true;
       },
       [](const FocusParty& p, Nanos interval) { std::static_pointer_cast<Viewer>(p)->throttle = interval; }});
};

TEST_F(HostFocusTest, AFocusedVisibleViewerOwnsTheClipboardUntilItHidesItsWindow) {
  auto a = add("A", attentive(1, "alice"));
  focusOn(a);
  EXPECT_EQ(focus->inputFocus(), a);
  EXPECT_EQ(focus->clipboardOwner(), a);
  EXPECT_EQ(grants, std::vector<std::string>{"A 1"});
  EXPECT_EQ(clipboardLog(), std::vector<std::string>{"Clipboard: shared with Mac 2 display 2"});
  EXPECT_TRUE(clipboard->isSharing());

  // Nothing changed: nothing is sent again.
  onMain([&] { focus->updateClipboard(); });
  focusOn(a);
  EXPECT_EQ(grants.size(), 1u);

  hide(a);
  focusOn(a);
  EXPECT_EQ(focus->inputFocus(), nullptr);
  EXPECT_EQ(focus->clipboardOwner(), nullptr);
  EXPECT_EQ(grants, (std::vector<std::string>{"A 1", "A 0"}));
  EXPECT_EQ(clipboardLog().back(), "Clipboard: not shared");
  EXPECT_FALSE(clipboard->isSharing());
}

TEST_F(HostFocusTest, WhenTheFocusMovesTheOldOwnerHearsFirst) {
  auto a = add("A", attentive(0, "alice"));
  auto b = add("B", attentive(1, "bob"));
  focusOn(a);
  a->facts.focused = false;  // the person clicked into B's window
  focusOn(b);
  EXPECT_EQ(focus->clipboardOwner(), b);
  EXPECT_EQ(grants, (std::vector<std::string>{"A 1", "A 0", "B 1"}));
  EXPECT_EQ(clipboardLog().back(), "Clipboard: shared with Mac 2 display 2");
}

TEST_F(HostFocusTest, InputFromAnUnfocusedWindowKeepsTheFocusOnlyForTheSameViewer) {
  struct Case {
    const char* name;
    std::string typistOwner;
    bool holderCurrent;
    bool holderStillAttentive;
    bool keeps;
  };
  const Case cases[] = {
      {"same viewer, another window", "alice", true, true, true},
      {"another viewer", "bob", true, true, false},
      {"same viewer, but the focused slot was lost", "alice", false, true, false},
      {"same viewer, but the focused window is hidden", "alice", true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    viewers.clear();
    auto holder = add("holder", attentive(0, "alice"));
    FocusFacts idle = attentive(1, c.typistOwner);
    idle.focused = false;
    auto typist = add("typist", idle);
    focusOn(holder);
    ASSERT_EQ(focus->inputFocus(), holder);
    holder->facts.current = c.holderCurrent;
    if (!c.holderStillAttentive) hide(holder);
    focusOn(typist, true);
    EXPECT_EQ(focus->inputFocus(), c.keeps ? holder : nullptr);
    // Leave no focus behind for the next case.
    hide(holder);
    focusOn(holder);
  }
}

TEST_F(HostFocusTest, VisibilityChangesOfOtherSessionsLeaveTheFocusButTheirInputClearsIt) {
  auto a = add("A", attentive(0, "alice"));
  FocusFacts hidden = attentive(1, "bob");
  hidden.shown = hidden.focused = false;
  auto b = add("B", hidden);
  focusOn(a);
  focusOn(b, false);
  EXPECT_EQ(focus->inputFocus(), a);
  // The focus holder's own input from a window that lost the focus clears it too.
  a->facts.focused = false;
  focusOn(a, true);
  EXPECT_EQ(focus->inputFocus(), nullptr);
  EXPECT_EQ(grants, (std::vector<std::string>{"A 1", "A 0"}));
}

TEST_F(HostFocusTest, OnlyTheFocusedCurrentAttentiveInterestedSessionOfAnUnlockedScreenMayShare) {
  struct Case {
    const char* name;
    void (*change)(FocusFacts&, bool& locked);
  };
  const Case cases[] = {
      {"lost its slot or connection", [](FocusFacts& f, bool&) { f.current = false; }},
      {"window not focused", [](FocusFacts& f, bool&) { f.focused = false; }},
      {"window not shown", [](FocusFacts& f, bool&) { f.shown = false; }},
      {"viewer stopped asking", [](FocusFacts& f, bool&) { f.wantsClipboard = false; }},
      {"screen locked", [](FocusFacts&, bool& l) { l = true; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    viewers.clear();
    grants.clear();
    locked = false;
    auto a = add("A", attentive(0, "alice"));
    auto other = add("B", attentive(1, "bob"));
    focusOn(a);
    ASSERT_TRUE(focus->canShare(a));
    EXPECT_FALSE(focus->canShare(other));  // not the input focus
    c.change(a->facts, locked);
    EXPECT_FALSE(focus->canShare(a));
    // The next election takes the clipboard away.
    onMain([&] { focus->updateClipboard(); });
    EXPECT_EQ(grants, (std::vector<std::string>{"A 1", "A 0"}));
    EXPECT_EQ(clipboardLog().back(), "Clipboard: not shared");
    hide(a);
    focusOn(a);
  }
}

TEST_F(HostFocusTest, TheOwnerAloneExchangesTheClipboardAndNothingMovesOnceItLostTheRight) {
  copy("before the grant");
  auto a = add("A", attentive(0, "alice"));
  auto b = add("B", attentive(1, "bob"));
  b->facts.focused = false;
  focusOn(a);
  time.advance(SharedClipboard::pollInterval);
  EXPECT_TRUE(a->clipboard.empty());  // what lay there at the grant is not sent

  copy("copied on the host");
  time.advance(SharedClipboard::pollInterval);
  ASSERT_EQ(a->clipboard.size(), 1u);
  EXPECT_EQ(ClipboardValue::fromPacket(a->clipboard[0])->bytes(), bytesOf("copied on the host"));
  EXPECT_TRUE(b->clipboard.empty());

  const Bytes fromB = ClipboardValue::make(ClipboardValue::Kind::text, bytesOf("from B"))->packet();
  onMain([&] { focus->receiveClipboard(fromB, b); });
  EXPECT_EQ(pasteboardText(), "copied on the host");
  const Bytes fromA = ClipboardValue::make(ClipboardValue::Kind::text, bytesOf("from A"))->packet();
  onMain([&] { focus->receiveClipboard(fromA, a); });
  EXPECT_EQ(pasteboardText(), "from A");

  // The viewer stops asking; before any new election nothing moves either way.
  a->facts.wantsClipboard = false;
  copy("after");
  time.advance(SharedClipboard::pollInterval);
  EXPECT_EQ(a->clipboard.size(), 1u);
  const Bytes late = ClipboardValue::make(ClipboardValue::Kind::text, bytesOf("late"))->packet();
  onMain([&] { focus->receiveClipboard(late, a); });
  EXPECT_EQ(pasteboardText(), "after");
}

TEST_F(HostFocusTest, SessionsTheUserIsNotLookingAtAreThrottled) {
  struct Case {
    const char* name;
    std::vector<std::pair<bool, bool>> shownFocused;
    std::vector<Nanos> throttles;
  };
  const Case cases[] = {
      {"two shown, one focused", {{true, true}, {true, false}}, {0ns, 33ms}},
      {"three shown, one focused", {{true, true}, {true, false}, {true, false}}, {0ns, 66ms, 66ms}},
      {"two shown and one hidden, one focused", {{true, true}, {true, false}, {false, false}}, {0ns, 33ms, 33ms}},
      {"none focused", {{true, false}, {true, false}, {true, false}}, {0ns, 0ns, 0ns}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    viewers.clear();
    for (size_t i = 0; i < c.shownFocused.size(); ++i) {
      FocusFacts f = attentive(int64_t(i), "v" + std::to_string(i));
      f.shown = c.shownFocused[i].first;
      f.focused = c.shownFocused[i].second;
      add("v" + std::to_string(i), f);
    }
    onMain([&] { focus->focusChanged(); });
    for (size_t i = 0; i < viewers.size(); ++i) EXPECT_EQ(viewers[i]->throttle, c.throttles[i]) << i;
  }
}

TEST_F(HostFocusTest, AnEndedSessionIsLetGoAtTheNextElection) {
  auto a = add("A", attentive(0, "alice"));
  focusOn(a);
  std::weak_ptr<Viewer> weakA = a;
  a->facts.current = false;  // it left its slot
  a.reset();
  viewers.clear();
  EXPECT_FALSE(weakA.expired());
  EXPECT_EQ(focus->inputFocus(), focus->clipboardOwner());
  onMain([&] { focus->updateClipboard(); });
  EXPECT_TRUE(weakA.expired());
  EXPECT_EQ(focus->inputFocus(), nullptr);
  EXPECT_EQ(clipboardLog().back(), "Clipboard: not shared");
}

}  // namespace

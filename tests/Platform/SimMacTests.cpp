#include "Platform/Sim/SimMac.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

using namespace vx;
using nlohmann::json;

namespace {

using Lines = std::vector<std::string>;

constexpr uint64_t modifierBits = ModifierFlag::capsLock | ModifierFlag::shift | ModifierFlag::control |
                                  ModifierFlag::option | ModifierFlag::command | ModifierFlag::function;
constexpr uint64_t ctrlOptCmd = ModifierFlag::control | ModifierFlag::option | ModifierFlag::command;

PasteboardItem text(std::string_view t) { return SimPasteboard::item({{PasteboardType::string, bytesOf(t)}}); }

TEST(SimMac, AFreshMacHasOneDisplayWithOneDesktopAndAnEmptyLog) {
  auto mac = SimMac::make();
  auto state = mac->with([](SimState& s) { return std::make_tuple(s.displays, s.desktops, s.log.entries.size()); });
  const auto& [displays, desktops, logged] = state;
  ASSERT_EQ(displays.online.size(), 1u);
  const SimDisplay& main = displays.online[0];
  EXPECT_EQ(displays.main, main.id);
  EXPECT_NE(main.id, 0u);
  EXPECT_EQ(main.bounds, (Rect{{0, 0}, {1920, 1080}}));
  EXPECT_EQ(desktops.displays, (std::vector<SimDisplayDesktops>{{main.id, {{1, "", 0}}, 1}}));
  EXPECT_EQ(desktops.active(), 1u);
  EXPECT_EQ(logged, 0u) << "how the Mac comes is not something that happened to it";

  auto server = mac->services().windowServer;
  int32_t cid = server->mainConnection().value();
  const json first = {{"type", 0}, {"id64", 1}, {"ManagedSpaceID", 1}, {"uuid", ""}};
  EXPECT_EQ(server->managedDisplaySpaces(cid),
            json::array({{{"Display Identifier", main.uuid}, {"Spaces", {first}}, {"Current Space", first}}}));
  EXPECT_EQ(server->activeSpace(cid), 1u);
  EXPECT_TRUE(server->managedDisplaySpaces(cid + 1).value().is_null()) << "another connection gets nothing";
  EXPECT_EQ(server->activeSpace(cid + 1), 0u);
}

TEST(SimMac, EveryEnvironmentOfOneMacSeesTheSameMac) {
  auto mac = SimMac::make();
  PlatformServices base;
  base.imageCoding = PlatformService<ImageCoding>::get();
  auto one = mac->services(base);
  auto two = mac->services();
  EXPECT_EQ(one.imageCoding, base.imageCoding) << "the base's services stay";
  EXPECT_EQ(two.imageCoding, nullptr);

  mac->person().press({KeyCode::shift, KeyCode::a});
  EXPECT_TRUE(one.hid->isKeyDown(KeyCode::a));
  EXPECT_TRUE(two.hid->isKeyDown(KeyCode::a));
  one.pasteboard->prepareForNewContents(false);
  EXPECT_EQ(two.pasteboard->changeCount(), 1);

  auto other = SimMac::make();
  {
    auto installed = other->install();
    EXPECT_FALSE(PlatformService<HIDState>::get()->isKeyDown(KeyCode::a)) << "the other Mac's keyboard";
    auto inner = mac->install();
    EXPECT_TRUE(PlatformService<HIDState>::get()->isKeyDown(KeyCode::a));
  }
  other->person().keyDown(KeyCode::q);
  auto installed = other->install();
  EXPECT_TRUE(PlatformService<HIDState>::get()->isKeyDown(KeyCode::q));
  EXPECT_EQ(PlatformService<Pasteboard>::get()->changeCount(), 0);
}

TEST(SimMac, ModifierFlagsFollowTheKeysAsAPersonPressesThem) {
  auto mac = SimMac::make();
  auto hid = mac->services().hid;
  auto& person = mac->person();
  EXPECT_EQ(hid->flags(), ModifierFlag::nonCoalesced) << "the HID state always carries this bit";

  person.press({KeyCode::control, KeyCode::rightControl});
  person.keyUp(KeyCode::control);
  EXPECT_EQ(hid->flags() & modifierBits, ModifierFlag::control) << "the right-hand key still holds it";
  person.keyUp(KeyCode::rightControl);
  EXPECT_EQ(hid->flags() & modifierBits, 0u);

  person.keyDown(KeyCode::capsLock);
  person.keyDown(KeyCode::capsLock);  // still down: no second press
  person.keyUp(KeyCode::capsLock);
  EXPECT_EQ(hid->flags() & modifierBits, ModifierFlag::capsLock) << "Caps Lock stays on once let go";
  person.press({KeyCode::capsLock, KeyCode::d});
  EXPECT_EQ(hid->flags() & modifierBits, 0u) << "the next press turns it off";
  EXPECT_TRUE(hid->isKeyDown(KeyCode::d));
  person.releaseAll();
  EXPECT_FALSE(hid->isKeyDown(KeyCode::d));
  EXPECT_FALSE(hid->isKeyDown(KeyCode::capsLock));
  EXPECT_EQ(mac->log().count(SimLogKind::keyDown), 5u) << "the second Caps Lock press changed nothing";
  EXPECT_EQ(mac->log().count(SimLogKind::keyUp), 5u);
}

TEST(SimMac, TheLogSaysWhatHappenedInOrderAndWhoDidIt) {
  auto mac = SimMac::make();
  auto board = mac->services().pasteboard;
  auto& person = mac->person();
  person.press({KeyCode::command, KeyCode::c});
  person.copy({text("a")});
  person.release({KeyCode::command, KeyCode::c});
  const uint64_t mark = mac->log().nextSequence;
  board->prepareForNewContents(true);
  board->write({SimPasteboard::item({{PasteboardType::png, bytesOf("p")}, {PasteboardType::string, bytesOf("t")}})});
  person.plugIn({{1280, 800}, "Studio", std::nullopt});

  auto log = mac->log();
  EXPECT_EQ(log.lines(), (Lines{
                             "person: key 55 down",
                             "person: key 8 down",
                             "person: copied 1 item: public.utf8-plain-text, change count 1",
                             "person: key 8 up",
                             "person: key 55 up",
                             "host: pasteboard cleared for new contents of this Mac only, change count 2",
                             "host: pasteboard written: 1 item: public.png, public.utf8-plain-text",
                             "person: display 2 \"Studio\" connected at (1920, 0), 1280x800",
                             "mac: desktop 2 added on display 2",
                         }));
  EXPECT_EQ(mark, 6u);
  ASSERT_EQ(log.since(mark).size(), 4u);
  EXPECT_EQ(log.since(mark).front().by, SimActor::host);
  EXPECT_EQ(log.lines(log.nextSequence), Lines{});
  auto keys = log.of(SimLogKind::keyUp);
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].sequence, 4u);
  EXPECT_EQ(keys[1].text, "key 55 up");

  mac->with([](SimState& s) { s.pasteboard.refusesWrites = true; });
  EXPECT_FALSE(board->write({text("b")}));
  EXPECT_EQ(mac->log().lines(log.nextSequence), Lines{"host: pasteboard refused 1 item: public.utf8-plain-text"})
      << "a test's own change to the scene is not logged";
}

TEST(SimLog, KeepsTheNewestEntriesWithTheirSequenceNumbers) {
  SimLog log;
  for (size_t i = 0; i < SimLog::kept + 3; ++i) log.add(SimActor::host, SimLogKind::keyDown, std::to_string(i));
  EXPECT_EQ(log.entries.size(), SimLog::kept);
  EXPECT_EQ(log.entries.front().sequence, 4u);
  EXPECT_EQ(log.entries.front().text, "3");
  EXPECT_EQ(log.since(0).size(), SimLog::kept) << "what went is gone";
  EXPECT_EQ(log.lines(SimLog::kept + 3), Lines{"host: " + std::to_string(SimLog::kept + 2)});
}

TEST(SimMac, APluggedInMonitorComesWithADesktopThatTheWindowServerShows) {
  auto mac = SimMac::make();
  auto server = mac->services().windowServer;
  const int32_t cid = server->mainConnection().value();
  DisplayID side = mac->person().plugIn({{2560, 1440}, "Wide", std::nullopt});
  DisplayID below = mac->person().plugIn({{1024, 768}, "Below", Point{0, 1080}});

  auto displays = mac->with([](SimState& s) { return s.displays; });
  EXPECT_EQ(displays.find(side)->bounds, (Rect{{1920, 0}, {2560, 1440}})) << "to the right of the rest";
  EXPECT_EQ(displays.find(below)->bounds, (Rect{{0, 1080}, {1024, 768}}));
  EXPECT_NE(displays.find(side)->uuid, displays.find(below)->uuid);

  mac->with([](SimState& s) {
    s.desktops.set(s.displays.main, {{1, "", 0}, {7, "AAAA-7", 0}, {9, "FS-9", 4}});
    s.desktops.activate(7);
  });
  json answer = server->managedDisplaySpaces(cid).value();
  ASSERT_EQ(answer.size(), 3u);
  EXPECT_EQ(answer[0]["Display Identifier"], displays.online[0].uuid) << "the main display first";
  ASSERT_EQ(answer[0]["Spaces"].size(), 3u);
  EXPECT_EQ(answer[0]["Spaces"][1], (json{{"type", 0}, {"id64", 7}, {"ManagedSpaceID", 7}, {"uuid", "AAAA-7"}}));
  EXPECT_EQ(answer[0]["Spaces"][2]["type"], 4);
  EXPECT_EQ(answer[0]["Current Space"]["id64"], 7);
  EXPECT_EQ(answer[1]["Display Identifier"], displays.find(side)->uuid);
  ASSERT_EQ(answer[1]["Spaces"].size(), 1u);
  const json sideDesktop = answer[1]["Spaces"][0];
  EXPECT_EQ(answer[1]["Current Space"], sideDesktop) << "every display shows one of its desktops";
  EXPECT_NE(sideDesktop["uuid"], "") << "only the Mac's very first desktop has no uuid";
  EXPECT_EQ(server->activeSpace(cid), 7u);

  mac->with([&](SimState& s) { EXPECT_TRUE(s.desktops.activate(s.desktops.of(side)->spaces[0].id)); });
  EXPECT_EQ(server->activeSpace(cid), sideDesktop["id64"]);
  mac->with([](SimState& s) { EXPECT_FALSE(s.desktops.activate(99)); });
  EXPECT_EQ(server->activeSpace(cid), sideDesktop["id64"]) << "no such desktop: nothing moves";
}

TEST(SimMac, WindowServerAnswersWhatATestMakesItAnswer) {
  using F = SimWindowServerState::Function;
  auto mac = SimMac::make();
  auto server = mac->services().windowServer;
  int32_t cid = server->mainConnection().value();
  auto model = server->managedDisplaySpaces(cid);
  mac->with([](SimState& s) { s.windowServer.injected = json("odd"); });
  EXPECT_EQ(server->managedDisplaySpaces(cid), json("odd"));
  mac->with([](SimState& s) { s.windowServer.injected.reset(); });
  EXPECT_EQ(server->managedDisplaySpaces(cid), model);

  mac->with([](SimState& s) { s.windowServer.missing = {F::activeSpace}; });
  EXPECT_FALSE(server->activeSpace(cid));
  EXPECT_TRUE(server->mainConnection());
  mac->with([](SimState& s) { s.windowServer.missing = {F::mainConnection, F::copySpaces, F::activeSpace}; });
  EXPECT_FALSE(server->mainConnection());
  EXPECT_FALSE(server->managedDisplaySpaces(cid));
}

// Each action below changes several sections, or several keys, in one go. Readers on
// another thread, through the facets and through with(), must only ever see it whole.
TEST(SimMac, OneLockFacetsAndTestsSeeEachChangeWhole) {
  auto mac = SimMac::make();
  auto env = mac->services();
  // The writer goes on until the reader has looked often enough to fall between the steps
  // of a change, were there any to fall between.
  constexpr int minimumRounds = 300;
  constexpr int minimumReads = 2'000;
  std::atomic<bool> done = false;
  std::atomic<int> reads = 0;
  std::atomic<int> torn = 0;

  std::thread reader([&] {
    const int32_t cid = SimWindowServerState::connection;
    while (!done.load()) {
      uint64_t chord = env.hid->flags() & ctrlOptCmd;
      if (chord != 0 && chord != ctrlOptCmd) ++torn;
      json answer = env.windowServer->managedDisplaySpaces(cid).value();
      for (const auto& display : answer)
        if (display["Spaces"].empty() || !display.contains("Current Space")) ++torn;
      bool whole = mac->with([](SimState& s) {
        // The log's last word on each section agrees with the section.
        const auto& log = s.log.entries;
        auto last = [&](SimLogKind a, SimLogKind b) {
          return std::find_if(log.rbegin(), log.rend(),
                              [&](const SimLogEntry& e) { return e.kind == a || e.kind == b; });
        };
        auto board = last(SimLogKind::pasteboardCopied, SimLogKind::pasteboardCleared);
        bool counted = board == log.rend() ? s.pasteboard.changeCount == 0
                                           : board->text.ends_with(" " + std::to_string(s.pasteboard.changeCount));
        auto key = last(SimLogKind::keyDown, SimLogKind::keyUp);
        bool held = (key != log.rend() && key->kind == SimLogKind::keyDown) == !s.keyboard.down.empty();
        return counted && held && s.desktops.displays.size() == s.displays.online.size();
      });
      if (!whole) ++torn;
      ++reads;
    }
  });
  int rounds = 0;
  for (; rounds < minimumRounds || reads.load() < minimumReads; ++rounds) {
    mac->person().press({KeyCode::control, KeyCode::option, KeyCode::command});
    mac->person().copy({text("x")});
    mac->person().releaseAll();
    env.pasteboard->prepareForNewContents(false);
    if (rounds < minimumRounds && rounds % 30 == 0) mac->person().plugIn();
  }
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(env.pasteboard->changeCount(), 2 * rounds);
  EXPECT_EQ(mac->with([](SimState& s) { return s.displays.online.size(); }), 11u);
}

TEST(SimMacDeathTest, EnteringTheMacAgainUnderItsLockStopsAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto mac = SimMac::make();
  auto hid = mac->services().hid;
  EXPECT_DEATH(mac->with([&](SimState&) { hid->flags(); }), "entered again under its own lock");
}

}  // namespace

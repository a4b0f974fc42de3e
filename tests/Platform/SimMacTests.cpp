#include "Platform/Sim/SimMac.hpp"

#include <gtest/gtest.h>

using namespace vx;

namespace {

constexpr uint64_t modifierBits = ModifierFlag::capsLock | ModifierFlag::shift | ModifierFlag::control |
                                  ModifierFlag::option | ModifierFlag::command | ModifierFlag::function;

TEST(SimMac, InstallPutsItsServicesInTheSlotsAndGivesThemBack) {
  auto outer = SimMac::make();
  auto installedOuter = outer->install();
  {
    auto inner = SimMac::make();
    auto installedInner = inner->install();
    EXPECT_EQ(PlatformService<HIDState>::get(), inner->hid());
    EXPECT_EQ(PlatformService<WindowServer>::get(), inner->windowServer());
  }
  EXPECT_EQ(PlatformService<HIDState>::get(), outer->hid());
  EXPECT_EQ(PlatformService<WindowServer>::get(), outer->windowServer());
}

TEST(SimHID, ModifierFlagsFollowTheKeysAsAPersonPressesThem) {
  auto hid = SimHID::make();
  EXPECT_EQ(hid->flags(), ModifierFlag::nonCoalesced) << "the HID state always carries this bit";

  hid->press({KeyCode::control, KeyCode::rightControl});
  hid->keyUp(KeyCode::control);
  EXPECT_EQ(hid->flags() & modifierBits, ModifierFlag::control) << "the right-hand key still holds it";
  hid->keyUp(KeyCode::rightControl);
  EXPECT_EQ(hid->flags() & modifierBits, 0u);

  hid->keyDown(KeyCode::capsLock);
  hid->keyDown(KeyCode::capsLock);  // still down: no second press
  hid->keyUp(KeyCode::capsLock);
  EXPECT_EQ(hid->flags() & modifierBits, ModifierFlag::capsLock) << "Caps Lock stays on once let go";
  hid->press({KeyCode::capsLock, KeyCode::d});
  EXPECT_EQ(hid->flags() & modifierBits, 0u) << "the next press turns it off";
  EXPECT_TRUE(hid->isKeyDown(KeyCode::d));
  hid->releaseAll();
  EXPECT_FALSE(hid->isKeyDown(KeyCode::d));
  EXPECT_FALSE(hid->isKeyDown(KeyCode::capsLock));
}

TEST(SimWindowServer, ModelGivesTheDisplayDictionariesAndTheActiveSpace) {
  auto ws = SimWindowServer::make();
  ws->setDisplays({{"Main", {{1, "", 0}, {7, "AAAA-7", 0}, {9, "FS-9", 4}}}, {"Side", {{12, "S-12", 0}}}});
  ws->setActiveSpace(7);
  int32_t cid = ws->mainConnection().value();
  auto answer = ws->managedDisplaySpaces(cid).value();
  ASSERT_TRUE(answer.is_array());
  ASSERT_EQ(answer.size(), 2u);
  const auto& spaces = answer[0]["Spaces"];
  ASSERT_EQ(spaces.size(), 3u);
  EXPECT_EQ(spaces[1], (nlohmann::json{{"type", 0}, {"id64", 7}, {"ManagedSpaceID", 7}, {"uuid", "AAAA-7"}}));
  EXPECT_EQ(spaces[2]["type"], 4);
  EXPECT_EQ(answer[0]["Current Space"]["id64"], 7);
  EXPECT_FALSE(answer[1].contains("Current Space"));
  EXPECT_EQ(ws->activeSpace(cid), 7u);
  EXPECT_TRUE(ws->managedDisplaySpaces(cid + 1).value().is_null()) << "another connection gets nothing";
}

TEST(SimWindowServer, InjectedAnswersAndMissingFunctions) {
  auto ws = SimWindowServer::make();
  int32_t cid = ws->mainConnection().value();
  ws->injectDisplaySpaces(nlohmann::json("odd"));
  EXPECT_EQ(ws->managedDisplaySpaces(cid), nlohmann::json("odd"));
  ws->injectDisplaySpaces(std::nullopt);
  EXPECT_EQ(ws->managedDisplaySpaces(cid), ws->modelDictionaries());

  ws->setMissing(SimWindowServer::Function::activeSpace);
  EXPECT_FALSE(ws->activeSpace(cid));
  EXPECT_TRUE(ws->mainConnection());
  ws->setAllMissing();
  EXPECT_FALSE(ws->mainConnection());
  EXPECT_FALSE(ws->managedDisplaySpaces(cid));
  ws->setAllMissing(false);
  EXPECT_TRUE(ws->activeSpace(cid));
}

}  // namespace

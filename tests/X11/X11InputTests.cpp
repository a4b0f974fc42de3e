/*
 * Checks how Mac key codes become X keycodes, keysyms and text, and how pointer, button, scroll
 * and typing calls arrive at a real X server. Each fixture test gets its own Xvfb server, where
 * the layout and the injector share a connection and a separate client reports what reached it.
 * Injector calls go through a serial queue with the test thread waiting, so their results can be
 * checked at once. When the server's keymap changes, the layout must be refreshed before its
 * answers are compared again.
 */
#include "Platform/Linux/X11/X11InputInjector.hpp"
#include "Platform/Linux/X11/X11KeyTable.hpp"
#include "Platform/Linux/X11/X11KeyboardLayout.hpp"
#include "Platform/Linux/LinuxServices.hpp"
#include "X11/X11TestClient.hpp"

#include <gtest/gtest.h>
#include <xkbcommon/xkbcommon.h>

#include <set>

using namespace vx;

namespace {

class X11InputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VX_REQUIRE_XVFB();
    server = test::startXvfb(320, 200);
    client = std::make_unique<test::TestClient>(*server);
    layout = X11KeyboardLayout::make(X11Connection::connect(server->displayName(), server->cookie()));
    injector = X11InputInjector::make(layout, queue);
  }
  void TearDown() override {
    // The injector is destroyed on the queue it works on. It is still null if SetUp left early,
    // because GoogleTest runs TearDown even then.
    if (injector) queue->sync([&] { injector.reset(); });
  }
  template <class F>
  auto on(F fn) {
    // Blocks until the queue has run fn and passes its result back, so lambdas may capture locals
    // by reference.
    return queue->sync(std::move(fn));
  }
  // Runs a program of the X utilities against this display.
  int runTool(const std::string& program, const std::vector<std::string>& arguments) {
    auto path = XvfbServer::findExecutable(program);
    if (!path) return -1;
    auto env = server->clientEnvironment();
    env.push_back("PATH=/usr/bin:/bin");
    auto result = makeLinuxProcessLauncher()->run(*path, arguments, env);
    // Both a program that is not installed and one that could not be launched give -1, so a caller
    // comparing with 0 fails in either case.
    return result ? result->status : -1;
  }

  // Members are destroyed in reverse order: layout and client go before the server reference, and
  // the queue outlives whatever was using it.
  QueueRef queue = DispatchQueue::makeSerial("x11.input");
  std::shared_ptr<XvfbServer> server;
  std::unique_ptr<test::TestClient> client;
  std::shared_ptr<X11KeyboardLayout> layout;
  std::shared_ptr<X11InputInjector> injector;
};

TEST(X11KeyTable, PlacesMacKeysOnTheirLinuxKeys) {
  struct Case {
    uint16_t mac;
    // Absent means the Mac code has no X key. That holds for gaps such as 52 and 63 and for
    // numbers beyond the table such as 500.
    std::optional<uint8_t> keycode;
  };
  // X keycode = Linux input code + 8.
  const Case cases[] = {
      {0, 30 + 8},    {1, 31 + 8},    {6, 44 + 8},    {12, 16 + 8},   {18, 2 + 8},    {29, 11 + 8},
      {36, 28 + 8},   {48, 15 + 8},   {49, 57 + 8},   {50, 41 + 8},   {51, 14 + 8},   {53, 1 + 8},
      {55, 125 + 8},  {54, 126 + 8},  {58, 56 + 8},   {61, 100 + 8},  {59, 29 + 8},   {57, 58 + 8},
      {10, 86 + 8},   {76, 96 + 8},   {82, 82 + 8},   {122, 59 + 8},  {111, 88 + 8},  {105, 183 + 8},
      {90, 190 + 8},  {117, 111 + 8}, {123, 105 + 8}, {124, 106 + 8}, {125, 108 + 8}, {126, 103 + 8},
      {63, std::nullopt}, {52, std::nullopt}, {127, std::nullopt}, {500, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mac);
    EXPECT_EQ(x11KeycodeForMacKey(c.mac), c.keycode);
  }
  // One key per Mac code and back again.
  std::set<uint8_t> seen;
  // Codes without a key are skipped, so this loop alone would also pass on an empty table; the
  // size check after it closes that gap.
  for (uint16_t mac = 0; mac < 128; ++mac) {
    auto keycode = x11KeycodeForMacKey(mac);
    if (!keycode) continue;
    // insert() reports false for a keycode already seen, which would make the way back ambiguous.
    // The cast to int prints a number instead of a character.
    EXPECT_TRUE(seen.insert(*keycode).second) << "keycode " << int(*keycode) << " twice";
    EXPECT_EQ(macKeyForX11Keycode(*keycode), mac);
  }
  EXPECT_GE(seen.size(), 110u);
}

// The keycode table could agree with itself and still be wrong, so here its result is looked up in
// the server's own keymap. Code 0, for example, goes to keycode 38 and must come out as the keysym
// named "a".
TEST_F(X11InputTest, TheTableMeetsTheServersUSKeymap) {
  // The keysyms the default (US, evdev) keymap gives the Mac keys, without modifiers.
  const std::pair<uint16_t, const char*> cases[] = {
      {0, "a"},           {1, "s"},          {2, "d"},          {3, "f"},           {4, "h"},
      {5, "g"},           {6, "z"},          {7, "x"},          {8, "c"},           {9, "v"},
      {11, "b"},          {12, "q"},         {13, "w"},         {14, "e"},          {15, "r"},
      {16, "y"},          {17, "t"},         {18, "1"},         {19, "2"},          {20, "3"},
      {21, "4"},          {22, "6"},         {23, "5"},         {24, "equal"},      {25, "9"},
      {26, "7"},          {27, "minus"},     {28, "8"},         {29, "0"},          {30, "bracketright"},
      {31, "o"},          {32, "u"},         {33, "bracketleft"}, {34, "i"},        {35, "p"},
      {36, "Return"},     {37, "l"},         {38, "j"},         {39, "apostrophe"}, {40, "k"},
      {41, "semicolon"},  {42, "backslash"}, {43, "comma"},     {44, "slash"},      {45, "n"},
      {46, "m"},          {47, "period"},    {48, "Tab"},       {49, "space"},      {50, "grave"},
      {51, "BackSpace"},  {53, "Escape"},    {54, "Super_R"},   {55, "Super_L"},    {56, "Shift_L"},
      {57, "Caps_Lock"},  {58, "Alt_L"},     {59, "Control_L"}, {60, "Shift_R"},    {62, "Control_R"},
      {65, "KP_Decimal"}, {67, "KP_Multiply"}, {69, "KP_Add"},  {71, "Num_Lock"},   {75, "KP_Divide"},
      {76, "KP_Enter"},   {78, "KP_Subtract"}, {81, "KP_Equal"}, {82, "KP_0"},      {83, "KP_1"},
      {89, "KP_7"},       {92, "KP_9"},      {96, "F5"},        {97, "F6"},         {98, "F7"},
      {99, "F3"},         {100, "F8"},       {101, "F9"},       {103, "F11"},       {109, "F10"},
      {111, "F12"},       {114, "Insert"},   {115, "Home"},     {116, "Prior"},     {117, "Delete"},
      {118, "F4"},        {119, "End"},      {120, "F2"},       {121, "Next"},      {122, "F1"},
      {123, "Left"},      {124, "Right"},    {125, "Down"},     {126, "Up"},
      {72, "XF86AudioRaiseVolume"}, {73, "XF86AudioLowerVolume"}, {74, "XF86AudioMute"},
  };
  for (auto [mac, name] : cases) {
    SCOPED_TRACE(name);
    // No modifiers are passed, yet the keypad rows expect digits: 82 must give KP_0 and not
    // KP_Insert, as if Num Lock were on.
    auto t = layout->translate(mac, {});
    // An assertion, because the next lines dereference t.
    ASSERT_TRUE(t);
    char actual[64] = "";
    xkb_keysym_get_name(t->keysym, actual, sizeof actual);
    EXPECT_STREQ(actual, name);
  }
  EXPECT_EQ(layout->translate(63, {}), std::nullopt);
}

TEST_F(X11InputTest, MovesThePointerWhereAskedWithinTheScreen) {
  const std::pair<std::pair<int, int>, std::pair<int, int>> cases[] = {
      {{100, 50}, {100, 50}}, {{0, 0}, {0, 0}}, {{319, 199}, {319, 199}}, {{-5, 9999}, {0, 199}}};
  // Positions outside the 320x200 screen are clamped to its edge and still reported as success:
  // (-5, 9999) ends at (0, 199), the last row being 199.
  for (auto [asked, expected] : cases) {
    SCOPED_TRACE(std::to_string(asked.first) + "," + std::to_string(asked.second));
    EXPECT_TRUE(on([&] { return injector->moveTo(asked.first, asked.second); }));
    // The motion is the server's once the injector's connection has made a round trip.
    layout->connection()->sync();
    EXPECT_EQ(client->pointer(), expected);
  }
}

// The client reports a press as the button's number and a release as its negative. The argument of
// buttons() is how many events to collect, so a stray event would shift the lists that follow.
TEST_F(X11InputTest, PressesButtonsAndTurnsScrollingIntoWheelClicks) {
  client->openInputWindow();
  // X delivers button events to the window under the pointer, so the pointer is placed before
  // anything is pressed.
  EXPECT_TRUE(on([&] { return injector->moveTo(10, 10); }));
  on([&] {
    EXPECT_TRUE(injector->button(1, true));
    EXPECT_TRUE(injector->button(1, false));
    EXPECT_TRUE(injector->button(3, true));
    EXPECT_TRUE(injector->button(3, false));
    EXPECT_FALSE(injector->button(4, true)) << "the wheel has its own calls";
  });
  EXPECT_EQ(client->buttons(4), (std::vector<int>{1, -1, 3, -3}));

  // Vertical clicks come first: y = 2 gives button 4 twice, then x = 1 gives button 7 once.
  // Negative amounts use 5 and 6 instead.
  EXPECT_TRUE(on([&] { return injector->scrollClicks(1, 2); }));
  EXPECT_EQ(client->buttons(6), (std::vector<int>{4, -4, 4, -4, 7, -7}));
  EXPECT_TRUE(on([&] { return injector->scrollClicks(-1, -1); }));
  EXPECT_EQ(client->buttons(4), (std::vector<int>{5, -5, 6, -6}));

  // 40 pixels make a click; fractions add up across calls and are never lost or doubled.
  EXPECT_TRUE(on([&] { return injector->scrollPixels(0, -100); }));
  EXPECT_EQ(client->buttons(4), (std::vector<int>{5, -5, 5, -5}));
  EXPECT_TRUE(on([&] { return injector->scrollPixels(0, -10); }));
  EXPECT_TRUE(on([&] { return injector->scrollPixels(0, -10); }));
  EXPECT_EQ(client->buttons(2), (std::vector<int>{5, -5}));
  // Starting from a rest of zero, -30 stays below a click. Had the earlier fractions been kept
  // after their click, a button event would show up here.
  EXPECT_TRUE(on([&] { return injector->scrollPixels(0, -30); }));
  EXPECT_EQ(client->buttons(1, std::chrono::milliseconds(200)), std::vector<int>{});
}

TEST_F(X11InputTest, TypedTextArrivesInAClient) {
  client->openInputWindow();
  // Keys by their Mac codes: shift + h, i.
  on([&] {
    // Shift is held across the whole press and release of h and let go before i, hence "Hi". Code
    // 63 has no keycode, so the call is refused.
    EXPECT_TRUE(injector->key(56, true));
    EXPECT_TRUE(injector->key(4, true));
    EXPECT_TRUE(injector->key(4, false));
    EXPECT_TRUE(injector->key(56, false));
    EXPECT_TRUE(injector->key(34, true));
    EXPECT_TRUE(injector->key(34, false));
    EXPECT_FALSE(injector->key(63, true));
  });
  EXPECT_EQ(client->typedText(2), "Hi");

  const std::string ascii = "Hello, World! @#~ 42\t{}";
  auto typed = on([&] { return injector->typeText(ascii); });
  ASSERT_TRUE(typed);
  // The counts are characters typed on keys of the keymap, characters typed through spare
  // keycodes, and input that could not be typed. The string is 23 characters long, tab included.
  EXPECT_EQ(*typed, (X11TypedText{23, 0, 0}));
  EXPECT_EQ(client->typedText(23), ascii);

  // Characters the US keymap has no key for go through spare keycodes for a while.
  const auto unbound = layout->unboundKeycodes();
  ASSERT_FALSE(unbound.empty());
  const std::string foreign = "é€ßé✓";
  // Five characters need spare keycodes, é twice among them. The byte FF can never occur in UTF-8,
  // so it counts as the one that is not typed.
  typed = on([&] { return injector->typeText(foreign + "\xFF"); });
  ASSERT_TRUE(typed);
  EXPECT_EQ(*typed, (X11TypedText{0, 5, 1}));
  EXPECT_EQ(client->typedText(5), foreign);
  // The layout is refreshed before counting so that it shows the bindings just made. é takes one
  // keycode for both its uses, so five characters cost four.
  on([&] { layout->refresh(true); });
  EXPECT_EQ(layout->unboundKeycodes().size(), unbound.size() - 4) << "é, €, ß, ✓ hold a key each";

  // Restores at once instead of waiting for the delay. The whole list is compared, so the same
  // keycodes must be free again, not merely as many.
  on([&] { injector->restoreKeymap(); });
  on([&] { layout->refresh(true); });
  EXPECT_EQ(layout->unboundKeycodes(), unbound);
}

TEST_F(X11InputTest, PutsTheKeymapBackAfterTheDelay) {
  injector.reset();
  X11InjectorOptions options;
  // Far shorter than the 300 ms slept below, which leaves room for a slow machine.
  options.spareRestoreDelay = 50ms;
  injector = on([&] { return X11InputInjector::make(layout, queue, options); });
  const auto unbound = layout->unboundKeycodes();
  EXPECT_EQ(on([&] { return injector->typeText("€"); }), (X11TypedText{0, 1, 0}));
  // The test thread sleeps, not the queue, so work on the queue can go on meanwhile.
  Dispatch::sleepFor(300ms);
  on([&] { layout->refresh(true); });
  EXPECT_EQ(layout->unboundKeycodes(), unbound);
}

TEST_F(X11InputTest, AGermanKeymapTypesUmlautAtAndSharpS) {
  ASSERT_EQ(runTool("setxkbmap", {"-layout", "de"}), 0);
  // setxkbmap changed the keymap on the server; the layout has to take it over before translate
  // and strokeFor can answer for German.
  EXPECT_TRUE(on([&] { return layout->refresh(true); }));
  EXPECT_EQ(layout->layoutName(), "German");

  struct Case {
    uint16_t mac;
    X11LayoutModifiers modifiers;
    const char* text;
  };
  // The same Mac code stands for a place on the keyboard, not a letter: code 6 gave "z" under the
  // US keymap and gives "y" here.
  const Case cases[] = {
      {39, {}, "ä"},                      // the key right of ;
      {39, {.shift = true}, "Ä"},
      {39, {.capsLock = true}, "Ä"},
      {12, {.option = true}, "@"},        // AltGr + q
      {27, {}, "ß"},                      // the key right of 0
      {6, {}, "y"},                       // QWERTZ
      {16, {}, "z"},
      {19, {.shift = true}, "\""},
      {26, {.option = true}, "{"},
      {83, {}, "1"},                      // the keypad types digits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = layout->translate(c.mac, c.modifiers);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->text, c.text);
    EXPECT_FALSE(t->deadKey);
  }
  // Dead keys: the key right of ß is an acute, the one left of 1 a circumflex.
  auto acute = layout->translate(24, {});
  ASSERT_TRUE(acute);
  EXPECT_TRUE(acute->deadKey);
  // A dead key types nothing by itself, so its text is empty and the accent is reported
  // separately.
  EXPECT_EQ(acute->text, "");
  EXPECT_EQ(acute->deadAccent, U'\u00B4');
  auto circumflex = layout->translate(50, {});
  ASSERT_TRUE(circumflex && circumflex->deadKey);
  EXPECT_EQ(circumflex->deadAccent, U'^');

  // Which key types what, the other way round.
  EXPECT_EQ(layout->strokeFor(U'ä'), (X11KeyStroke{48, false, false, 39}));
  EXPECT_EQ(layout->strokeFor(U'@'), (X11KeyStroke{24, false, true, 12}));
  EXPECT_EQ(layout->strokeFor(U'ß'), (X11KeyStroke{20, false, false, 27}));
  // Absent means no key of the keymap types it; typeText has to use a spare keycode for such a
  // character.
  EXPECT_EQ(layout->strokeFor(U'✓'), std::nullopt);

  client->openInputWindow();
  auto typed = on([&] { return injector->typeText("ä@ß"); });
  // ß needed a spare keycode under the US keymap. Here it counts among the first number, so
  // typeText follows the refreshed layout.
  EXPECT_EQ(typed, (X11TypedText{3, 0, 0})) << "all three on keys of the German keymap";
  EXPECT_EQ(client->typedText(3), "ä@ß");
}

}  // namespace

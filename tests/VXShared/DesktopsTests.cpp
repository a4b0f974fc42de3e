/*
 * Checks how the window server's answer becomes a list of user desktops, and how a set of hidden
 * keys is turned into positions or changed. The fixture's tests alter the simulated Mac and then
 * read through the server interface that the same Mac supplied. The plain tests further down pass
 * desktops and keys straight to the functions and need no simulation. Tables of cases run under
 * SCOPED_TRACE, so a failure names its row.
 */
#include "VXShared/Desktops.hpp"

#include "Platform/Sim/SimMac.hpp"

#include <gtest/gtest.h>

using namespace vx;
using nlohmann::json;
using Desktops = std::vector<VXDesktops::Desktop>;
using Keys = std::set<std::string>;

namespace {

class DesktopsTest : public ::testing::Test {
 protected:
  std::shared_ptr<SimMac> mac = SimMac::make();
  // Comes from mac, so mac has to be declared first: members are initialised in the order of their
  // declaration.
  std::shared_ptr<WindowServer> server = mac->services().windowServer;

  Desktops list() { return VXDesktops::list(*server); }
  uint64_t activeID() { return VXDesktops::activeID(*server); }
};

// Two-element lists that start with a string make nlohmann build an object here rather than an
// array. Callers wrap the result in an array, since the answer holds one entry per display.
json display(json spaces) { return {{"Display Identifier", "Main"}, {"Spaces", std::move(spaces)}}; }

TEST_F(DesktopsTest, ListsTheUserDesktopsOfTheFirstDisplayFromTheModel) {
  EXPECT_EQ(list(), (Desktops{{1, "first"}})) << "a fresh Mac";
  EXPECT_EQ(activeID(), 1u);
  DisplayID side = mac->person().plugIn();
  mac->with([&](SimState& s) {
    // Space 9 differs from the others in its last field: 4 keeps it out of the list, while 0 lets
    // a space in. The space with the empty text comes back under the key "first".
    s.desktops.set(s.displays.main, {{1, "", 0}, {5, "B-5", 0}, {9, "FS-9", 4}, {6, "C-6", 0}});
    s.desktops.activate(5);
  });
  EXPECT_EQ(list(), (Desktops{{1, "first"}, {5, "B-5"}, {6, "C-6"}})) << "the main display's, not the other's";
  EXPECT_EQ(activeID(), 5u);
  // The list stays with the main display, but the active identifier follows the space made active
  // on the other one.
  mac->with([&](SimState& s) { s.desktops.activate(s.desktops.of(side)->spaces.front().id); });
  EXPECT_EQ(list(), (Desktops{{1, "first"}, {5, "B-5"}, {6, "C-6"}}));
  EXPECT_EQ(activeID(), 2u) << "the other display's own desktop, active there";
}

TEST_F(DesktopsTest, ReadsOddAnswersOfTheWindowServer) {
  // A wrong element spoils the whole answer: a good display followed by a 3 gives nothing, and so
  // does an "x" among the spaces. A wrong field costs at most its own space. Number kinds matter
  // too: type 4.0 is not the integer 4 and keeps its space, id64 7.0 is taken as 7, and -2 with a
  // ManagedSpaceID of 2.5 leaves no identifier, so that space is skipped.
  struct Case {
    const char* what;
    json answer;
    Desktops expected;
  } cases[] = {
      {"no answer", json(), {}},
      {"not an array", json::object({{"Spaces", json::array()}}), {}},
      {"an array with something other than a dictionary", json::array({display({{{"id64", 1}}}), 3}), {}},
      {"empty array", json::array(), {}},
      {"empty first entry", json::array({json::object(), display({{{"id64", 1}}})}), {}},
      {"\"Spaces\" not an array", json::array({{{"Spaces", {{"id64", 1}}}}}), {}},
      {"\"Spaces\" with a non-dictionary", json::array({display({{{"id64", 1}}, "x"})}), {}},
      {"only the first display counts",
       json::array({display({{{"id64", 1}, {"uuid", "A"}}}), display({{{"id64", 2}, {"uuid", "B"}}})}),
       {{1, "A"}}},
      {"type: other integers are not user desktops, anything else is",
       json::array({display({{{"id64", 1}, {"type", 0}},
                              {{"id64", 2}, {"type", 4}},
                              {{"id64", 3}},
                              {{"id64", 4}, {"type", "4"}},
                              {{"id64", 5}, {"type", 4.0}},
                              {{"id64", 6}, {"type", -1}}})}),
       {{1, "first"}, {3, "first"}, {4, "first"}, {5, "first"}}},
      {"identifier from id64, else ManagedSpaceID, else skipped",
       json::array({display({{{"id64", 10}, {"ManagedSpaceID", 11}, {"uuid", "A"}},
                              {{"ManagedSpaceID", 21}, {"uuid", "B"}},
                              {{"id64", "30"}, {"ManagedSpaceID", 31}, {"uuid", "C"}},
                              {{"uuid", "D"}},
                              {{"id64", 18446744073709551615u}, {"uuid", "E"}},
                              {{"id64", 7.0}, {"uuid", "F"}},
                              {{"id64", -2}, {"ManagedSpaceID", 2.5}, {"uuid", "G"}}})}),
       {{10, "A"}, {21, "B"}, {31, "C"}, {18446744073709551615u, "E"}, {7, "F"}}},
      {"key: a non-empty uuid text, else \"first\"",
       json::array({display({{{"id64", 1}, {"uuid", ""}},
                              {{"id64", 2}},
                              {{"id64", 3}, {"uuid", 3}},
                              {{"id64", 4}, {"uuid", "E621E1F8-C36C-495A-93FC-0C247A3E6E5F"}}})}),
       {{1, "first"}, {2, "first"}, {3, "first"}, {4, "E621E1F8-C36C-495A-93FC-0C247A3E6E5F"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    mac->with([&](SimState& s) { s.windowServer.injected = c.answer; });
    EXPECT_EQ(list(), c.expected);
  }
}

TEST_F(DesktopsTest, MissingFunctionsGiveNoDesktopsAndNoActiveOne) {
  using F = SimWindowServerState::Function;
  // Both queries need the main connection, so losing it empties both. Losing one of the other two
  // functions affects only the query that depends on it.
  struct Case {
    F missing;
    bool listed;
    bool active;
  } cases[] = {{F::mainConnection, false, false}, {F::copySpaces, false, true}, {F::activeSpace, true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.missing));
    // The assignment replaces the previous row's entry, so just one function is missing at a time.
    mac->with([&](SimState& s) { s.windowServer.missing = {c.missing}; });
    // A fresh simulated Mac has a single desktop with identifier 1, which is why a working query
    // gives 1 in both checks.
    EXPECT_EQ(list().size(), c.listed ? 1u : 0u);
    EXPECT_EQ(activeID(), c.active ? 1u : 0u);
  }
}

const Desktops three{{1, "first"}, {2, "B"}, {3, "C"}};

TEST(VXDesktops, HiddenPositionsLeaveTheFirstShownWhenAllAreHidden) {
  // Results are zero-based positions, not identifiers: hiding "C" gives 2 although its identifier
  // is 3. When the keys cover the whole list, position 0 is left out, so three hidden desktops
  // give {1, 2} and a lone one gives nothing.
  struct Case {
    const char* what;
    Desktops desktops;
    Keys hidden;
    std::vector<int64_t> expected;
  } cases[] = {
      {"none hidden", three, {}, {}},
      {"one hidden", three, {"C"}, {2}},
      {"keys of desktops that are gone", three, {"B", "gone"}, {1}},
      {"all three hidden", three, {"first", "B", "C"}, {1, 2}},
      {"the only desktop hidden", {{1, "first"}}, {"first"}, {}},
      {"no desktops", {}, {"B"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(VXDesktops::hiddenIndices(c.desktops, c.hidden), c.expected);
  }
}

TEST(VXDesktops, MarkingKeepsOneDesktopSharedAndDropsStaleKeys) {
  // An empty optional means the change is refused, which differs from Keys{}, an empty set that is
  // to be saved. Hiding is refused for an unlisted key or when no listed desktop would stay
  // shared. Sharing yields a set in each row, even for an unlisted key, and drops keys outside the
  // list: {"B", "gone"} becomes {"B"}.
  struct Case {
    const char* what;
    bool shared;
    std::string key;
    Desktops desktops;
    Keys hidden;
    std::optional<Keys> saved;
  } cases[] = {
      {"hide one of three", false, "B", three, {}, Keys{"B"}},
      {"hide a second one", false, "C", three, {"B", "gone"}, Keys{"B", "C"}},
      {"hide the last shared one", false, "first", three, {"B", "C"}, std::nullopt},
      {"hide the second of two when the first is hidden", false, "B", {{1, "first"}, {2, "B"}}, {"first"},
       std::nullopt},
      {"hide a key that is not listed", false, "gone", three, {}, std::nullopt},
      {"share a hidden one", true, "C", three, {"B", "C"}, Keys{"B"}},
      {"share one never hidden still saves, without stale keys", true, "first", three, {"B", "gone"}, Keys{"B"}},
      {"share a key that is not listed", true, "gone", three, {"gone"}, Keys{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(VXDesktops::markedShared(c.shared, c.key, c.desktops, c.hidden), c.saved);
  }
}

}  // namespace

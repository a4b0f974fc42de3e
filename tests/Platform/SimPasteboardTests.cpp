/*
 * Drives the simulated pasteboard from both ends: the Pasteboard interface that a SimMac hands out
 * among its services, and the SimPasteboardState behind it. The tests set up refusals and hooks in
 * that state, act through the interface or as the simulated person, then compare results with a
 * snapshot. The last test needs no SimMac and checks PasteboardItem by itself.
 */
#include "Platform/Sim/SimMac.hpp"

#include <gtest/gtest.h>

using namespace vx;

namespace {

using Types = std::vector<std::string>;

class SimPasteboardTest : public ::testing::Test {
 protected:
  std::shared_ptr<SimMac> mac = SimMac::make();
  std::shared_ptr<Pasteboard> board = mac->services().pasteboard;

  void copy(std::string_view text) {
    mac->person().copy({SimPasteboard::item({{PasteboardType::string, bytesOf(text)}})});
  }
  template <class F>
  void system(F change) {
    mac->with([&](SimState& s) { change(s.pasteboard); });
  }
  // Returns a copy made inside with, so a snapshot does not follow later changes.
  SimPasteboardState state() const {
    return mac->with([](SimState& s) { return s.pasteboard; });
  }
};

TEST_F(SimPasteboardTest, CountGrowsOncePerNewContentsNotPerWrite) {
  EXPECT_EQ(board->changeCount(), 0);
  copy("a");
  EXPECT_EQ(board->changeCount(), 1);
  EXPECT_FALSE(state().currentHostOnly);

  // Clearing is what raises the count, here from 1 to 2; the two writes below add items and leave
  // it at 2.
  EXPECT_EQ(board->prepareForNewContents(true), 2);
  EXPECT_EQ(board->items(), std::vector<PasteboardItem>{});
  PasteboardItem one = SimPasteboard::item({{PasteboardType::png, bytesOf("p")}});
  PasteboardItem two = SimPasteboard::item({{PasteboardType::string, bytesOf("t")}, {"x.other", {}}});
  EXPECT_TRUE(board->write({one}));
  EXPECT_TRUE(board->write({two}));
  EXPECT_EQ(board->changeCount(), 2);
  EXPECT_TRUE(state().currentHostOnly);
  EXPECT_EQ(board->items(), (std::vector<PasteboardItem>{one, two}));
  EXPECT_EQ(board->types(), (Types{"public.png", "public.utf8-plain-text", "x.other"}));
}

TEST_F(SimPasteboardTest, DeniedOrFailingReadsGiveNothingButTheCountStaysReadable) {
  copy("secret");
  system([](SimPasteboardState& b) { b.access = PasteboardAccess::alwaysDenied; });
  EXPECT_EQ(board->accessBehavior(), PasteboardAccess::alwaysDenied);
  EXPECT_EQ(board->types(), std::nullopt);
  EXPECT_EQ(board->items(), std::nullopt);
  EXPECT_EQ(board->changeCount(), 1);

  system([](SimPasteboardState& b) { b.access = std::nullopt; });
  EXPECT_EQ(board->accessBehavior(), std::nullopt);
  EXPECT_TRUE(board->items());
  system([](SimPasteboardState& b) { b.readable = false; });
  EXPECT_EQ(board->types(), std::nullopt);
  EXPECT_EQ(board->items(), std::nullopt);
  // Failed reads count too: types and items while denied, items once access is unset, then types
  // and items while unreadable make 5. Asking for changeCount or accessBehavior adds nothing.
  EXPECT_EQ(state().contentReads, 5);
  EXPECT_EQ(state().items.size(), 1u);
}

TEST_F(SimPasteboardTest, RefusedWriteLeavesTheClearedBoardEmpty) {
  system([](SimPasteboardState& b) { b.refusesWrites = true; });
  board->prepareForNewContents(false);
  EXPECT_FALSE(board->write({SimPasteboard::item({{PasteboardType::string, bytesOf("a")}})}));
  EXPECT_TRUE(state().items.empty());
}

TEST_F(SimPasteboardTest, AnotherCopyCanLandWhileAReaderHoldsItsItems) {
  copy("first");
  // The hook runs within items(), after the contents are taken: the reader keeps "first" while the
  // count goes from 1 to 2.
  system([&](SimPasteboardState& b) { b.afterItemsRead = [&] { copy("second"); }; });
  auto items = board->items();
  ASSERT_TRUE(items);
  EXPECT_EQ((*items)[0].data(PasteboardType::string), bytesOf("first"));
  EXPECT_EQ(board->changeCount(), 2) << "the copy landed before items() returned";
}

TEST(PasteboardItem, SetDataReplacesInPlaceAndRefusesAnUnnamedType) {
  PasteboardItem item;
  EXPECT_TRUE(item.setData(bytesOf("1"), "a"));
  EXPECT_TRUE(item.setData(bytesOf("2"), "b"));
  // Setting "a" again swaps its data and keeps its place, so the order stays a, b.
  EXPECT_TRUE(item.setData(bytesOf("3"), "a"));
  EXPECT_FALSE(item.setData(bytesOf("4"), ""));
  EXPECT_EQ(item.types(), (Types{"a", "b"}));
  EXPECT_EQ(item.data("a"), bytesOf("3"));
  EXPECT_EQ(item.data("c"), std::nullopt);

  // A type may be listed without data, so a nullopt from data() does not prove that the type is
  // absent; hasType tells the two apart.
  PasteboardItem promised{{{"public.png", std::nullopt}}};
  EXPECT_TRUE(promised.hasType(PasteboardType::png));
  EXPECT_EQ(promised.data(PasteboardType::png), std::nullopt);
}

}  // namespace

#include "Platform/Sim/SimPasteboard.hpp"

#include <gtest/gtest.h>

using namespace vx;

namespace {

using Types = std::vector<std::string>;

TEST(SimPasteboard, CountGrowsOncePerNewContentsNotPerWrite) {
  SimPasteboard board;
  EXPECT_EQ(board.changeCount(), 0);
  board.copy({SimPasteboard::item({{PasteboardType::string, bytesOf("a")}})});
  EXPECT_EQ(board.changeCount(), 1);
  EXPECT_FALSE(board.currentHostOnly());

  EXPECT_EQ(board.prepareForNewContents(true), 2);
  EXPECT_EQ(board.items(), std::vector<PasteboardItem>{});
  PasteboardItem one = SimPasteboard::item({{PasteboardType::png, bytesOf("p")}});
  PasteboardItem two = SimPasteboard::item({{PasteboardType::string, bytesOf("t")}, {"x.other", {}}});
  EXPECT_TRUE(board.write({one}));
  EXPECT_TRUE(board.write({two}));
  EXPECT_EQ(board.changeCount(), 2);
  EXPECT_TRUE(board.currentHostOnly());
  EXPECT_EQ(board.items(), (std::vector<PasteboardItem>{one, two}));
  EXPECT_EQ(board.types(), (Types{"public.png", "public.utf8-plain-text", "x.other"}));
}

TEST(SimPasteboard, DeniedOrFailingReadsGiveNothingButTheCountStaysReadable) {
  SimPasteboard board;
  board.copy({SimPasteboard::item({{PasteboardType::string, bytesOf("secret")}})});
  board.setAccess(PasteboardAccess::alwaysDenied);
  EXPECT_EQ(board.accessBehavior(), PasteboardAccess::alwaysDenied);
  EXPECT_EQ(board.types(), std::nullopt);
  EXPECT_EQ(board.items(), std::nullopt);
  EXPECT_EQ(board.changeCount(), 1);

  board.setAccess(std::nullopt);
  EXPECT_EQ(board.accessBehavior(), std::nullopt);
  EXPECT_TRUE(board.items());
  board.setReadable(false);
  EXPECT_EQ(board.types(), std::nullopt);
  EXPECT_EQ(board.items(), std::nullopt);
  EXPECT_EQ(board.contentReads(), 5);
  EXPECT_EQ(board.contents().size(), 1u);
}

TEST(SimPasteboard, RefusedWriteLeavesTheClearedBoardEmpty) {
  SimPasteboard board;
  board.setRefusesWrites(true);
  board.prepareForNewContents(false);
  EXPECT_FALSE(board.write({SimPasteboard::item({{PasteboardType::string, bytesOf("a")}})}));
  EXPECT_TRUE(board.contents().empty());
}

TEST(SimPasteboard, AnotherCopyCanLandWhileAReaderHoldsItsItems) {
  SimPasteboard board;
  board.copy({SimPasteboard::item({{PasteboardType::string, bytesOf("first")}})});
  board.setAfterItemsRead([&] { board.copy({SimPasteboard::item({{PasteboardType::string, bytesOf("second")}})}); });
  auto items = board.items();
  ASSERT_TRUE(items);
  EXPECT_EQ((*items)[0].data(PasteboardType::string), bytesOf("first"));
  EXPECT_EQ(board.changeCount(), 2);
}

TEST(PasteboardItem, SetDataReplacesInPlaceAndRefusesAnUnnamedType) {
  PasteboardItem item;
  EXPECT_TRUE(item.setData(bytesOf("1"), "a"));
  EXPECT_TRUE(item.setData(bytesOf("2"), "b"));
  EXPECT_TRUE(item.setData(bytesOf("3"), "a"));
  EXPECT_FALSE(item.setData(bytesOf("4"), ""));
  EXPECT_EQ(item.types(), (Types{"a", "b"}));
  EXPECT_EQ(item.data("a"), bytesOf("3"));
  EXPECT_EQ(item.data("c"), std::nullopt);

  PasteboardItem promised{{{"public.png", std::nullopt}}};
  EXPECT_TRUE(promised.hasType(PasteboardType::png));
  EXPECT_EQ(promised.data(PasteboardType::png), std::nullopt);
}

}  // namespace

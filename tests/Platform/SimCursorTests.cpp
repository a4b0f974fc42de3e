#include "Platform/Sim/SimMac.hpp"

#include <gtest/gtest.h>

using namespace vx;

TEST(SimCursor, APersonsCommandShowsANewCursorObjectEachTimeAndIsLogged) {
  auto mac = SimMac::make();
  auto cursor = mac->services().systemCursor;
  EXPECT_FALSE(cursor->current());

  mac->person().showCursor(SimCursorKind::arrow);
  auto arrow = cursor->current();
  ASSERT_TRUE(arrow);
  EXPECT_EQ(arrow->hotSpot, (Point{4, 4}));
  EXPECT_EQ(arrow->size, (Size{17, 23}));
  ASSERT_EQ(arrow->representations.size(), 2u);
  EXPECT_EQ(arrow->representations[1]->pixelsWide, 34);
  EXPECT_EQ(cursor->current()->object, arrow->object);

  mac->person().showCursor(SimCursorKind::arrow);
  EXPECT_NE(cursor->current()->object, arrow->object);
  // The same look: the pixel data is the same.
  EXPECT_EQ(*cursor->current()->representations[1]->data, *arrow->representations[1]->data);

  mac->person().showCursor(SimCursorKind::iBeam);
  auto beam = cursor->current();
  ASSERT_TRUE(beam);
  ASSERT_EQ(beam->representations.size(), 1u);
  EXPECT_FALSE(beam->representations[0]);
  auto drawn = cursor->render(*beam);
  ASSERT_TRUE(drawn);
  EXPECT_EQ(drawn->pixelsWide, 18);
  EXPECT_EQ(drawn->data->size(), size_t(drawn->bytesPerRow * drawn->pixelsHigh));

  mac->person().showCursor(SimCursorKind::large);
  EXPECT_EQ(cursor->current()->representations[0]->pixelsWide, 1025);
  mac->person().showCursor(std::nullopt);
  EXPECT_FALSE(cursor->current());

  std::vector<std::string> lines;
  for (const auto& e : mac->log().of(SimLogKind::cursorChanged)) lines.push_back(e.line());
  EXPECT_EQ(lines, (std::vector<std::string>{"person: cursor arrow", "person: cursor arrow", "person: cursor I-beam",
                                             "person: cursor large", "person: no cursor"}));
}

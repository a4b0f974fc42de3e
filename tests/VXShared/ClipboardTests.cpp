/*
 * Checks the clipboard exchange from single packets up to a running poller, against a simulated
 * Mac pasteboard and a clock that moves when a test moves it. The first tests cover the limits and
 * parsing of packets and the duplicate check of the history. The fixture then wires a
 * SharedClipboard to the simulated board: a test copies as the person at the Mac, advances time to
 * the next poll, and compares the packets that reached the send callback. Two flags, read at each
 * call, decide whether sharing is allowed and whether the callback takes a packet.
 */
#include "VXShared/Clipboard.hpp"

#include "Foundation/Dispatch/ManualTime.hpp"
#include "Platform/Sim/SimMac.hpp"
#include "Foundation/VXLog.hpp"
#include "support/ImageFixtures.hpp"

#include <gtest/gtest.h>

using namespace vx;
using namespace vx::test;
using Kind = ClipboardValue::Kind;

namespace {

// Compared with whole captured log lines, so a change of a single character in the logged text
// fails the denial test.
const std::string kDeniedLine = "Clipboard access denied. Check Paste from Other Apps in Privacy & Security.";

// Dereferences the result of make without a check, so the text has to be non-empty, valid UTF-8
// and within the size limit.
Bytes textPacket(std::string_view text) { return ClipboardValue::make(Kind::text, bytesOf(text))->packet(); }

// Pads a PNG with a private ancillary chunk to exactly the given size.
Bytes paddedPNG(size_t size) {
  // A PNG chunk costs 12 bytes besides its data: 4 for the length, 4 for the type and 4 for the
  // checksum. The data fills what is left, so size must be at least the small picture plus 12;
  // anything less would wrap around in the unsigned subtraction.
  Bytes png = pngOf(patternImage(4, 4));
  return withChunk(png, "prVt", Bytes(size - png.size() - 12, 0xAB));
}

TEST(ClipboardInterest, RawValues) {
  EXPECT_EQ(clipboardInterestFromRawValue(0), ClipboardInterest::disabled);
  EXPECT_EQ(clipboardInterestFromRawValue(1), ClipboardInterest::enabled);
  EXPECT_EQ(clipboardInterestFromRawValue(2), ClipboardInterest::focused);
  // Numbers past the last case give no value instead of falling back to one of the three.
  EXPECT_EQ(clipboardInterestFromRawValue(3), std::nullopt);
  EXPECT_EQ(clipboardInterestFromRawValue(255), std::nullopt);
}

TEST(ClipboardValue, PacketForm) {
  auto abc = ClipboardValue::make(Kind::text, bytesOf("abc"));
  ASSERT_TRUE(abc);
  // The first byte is the version, the second the kind (1 for text, 2 for PNG), and the content
  // follows without a length field or terminator.
  EXPECT_EQ(abc->packet(), (Bytes{0x01, 0x01, 0x61, 0x62, 0x63}));
  EXPECT_EQ(ClipboardValue::fromPacket(abc->packet()), abc);
  // Covers UTF-8 sequences of two, three and four bytes. The literal is split before the "e"
  // because a hex escape takes in every hex digit that follows, and "\x9Fe" would be read as one
  // number.
  EXPECT_TRUE(ClipboardValue::make(Kind::text, bytesOf("gr\xC3\xBC\xC3\x9F" "e \xE2\x9C\x93 \xF0\x9F\x8C\x8A")));

  Bytes png = pngOf(patternImage(5, 3));
  Bytes pngPacket{0x01, 0x02};
  pngPacket.insert(pngPacket.end(), png.begin(), png.end());
  auto picture = ClipboardValue::fromPacket(pngPacket);
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->kind(), Kind::png);
  EXPECT_EQ(picture->bytes(), png);
  EXPECT_EQ(picture->packet(), pngPacket);

  // The limit counts content alone, so the largest packet is two header bytes longer.
  Bytes full(ClipboardValue::limit + 2, 'a');
  full[0] = 1;
  full[1] = 1;
  EXPECT_TRUE(ClipboardValue::fromPacket(full)) << "the largest text";
}

TEST(ClipboardValue, RefusedPackets) {
  // Two header bytes and limit + 1 bytes of content, one more than the largest text accepted
  // above.
  Bytes over(ClipboardValue::limit + 3, 'a');
  over[0] = 1;
  over[1] = 1;
  struct Case {
    const char* name;
    Bytes packet;
  } cases[] = {
      {"version 2", {0x02, 0x01, 0x61}},
      {"version 0", {0x00, 0x01, 0x61}},
      {"kind 3", {0x01, 0x03, 0x61}},
      {"kind 0", {0x01, 0x00, 0x61}},
      {"two bytes", {0x01, 0x01}},
      {"empty", {}},
      {"one byte over the largest", over},
      {"overlong encoding", {0x01, 0x01, 0xC0, 0x80}},
      {"surrogate", {0x01, 0x01, 0xED, 0xA0, 0x80}},
      {"cut sequence", {0x01, 0x01, 0x61, 0xE2, 0x82}},
      {"stray continuation byte", {0x01, 0x01, 0x80}},
      {"past the last code point", {0x01, 0x01, 0x61, 0xF4, 0x90, 0x80, 0x80}},
      {"PNG kind with text", {0x01, 0x02, 0x61, 0x62, 0x63}},
  };
  // The malformed texts each break a different UTF-8 rule: C0 80 spells a zero in two bytes, ED A0
  // 80 is the surrogate U+D800, E2 82 lacks its third byte, 80 has no lead byte, and F4 90 80 80
  // would be U+110000, one past the last code point.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ClipboardValue::fromPacket(c.packet), std::nullopt);
  }
  // Empty content is refused here as well, which matches the refused packet that is nothing but
  // its two header bytes.
  EXPECT_EQ(ClipboardValue::make(Kind::text, {}), std::nullopt);
  EXPECT_EQ(ClipboardValue::make(static_cast<Kind>(3), bytesOf("a")), std::nullopt);
}

TEST(ClipboardValue, PictureChecks) {
  Bytes png = pngOf(patternImage(8, 8));
  Bytes tiff = tiffOf({patternImage(8, 8)});
  // Size is bounded three ways: each side by 8192, the pixel total by 8192 x 1024 = 8,388,608, and
  // the file by the packet limit. So 4096 x 4096 fails on its 16,777,216 pixels although both
  // sides are within bounds. The file cut short loses its last 12 bytes, which are the closing
  // IEND chunk.
  struct Case {
    const char* name;
    Bytes data;
    ImageType type;
    bool accepted;
  } cases[] = {
      {"PNG", png, ImageType::png, true},
      {"TIFF", tiff, ImageType::tiff, true},
      {"PNG asked as TIFF", png, ImageType::tiff, false},
      {"TIFF asked as PNG", tiff, ImageType::png, false},
      {"two frames", animatedPNG(png, 2), ImageType::png, false},
      {"one-frame animation", animatedPNG(png, 1), ImageType::png, true},
      {"two pages", tiffOf({patternImage(8, 8), patternImage(8, 8)}), ImageType::tiff, false},
      {"8193 wide", grayPNG(8193, 1), ImageType::png, false},
      {"8193 high", grayPNG(1, 8193), ImageType::png, false},
      {"8192 x 1024, the most pixels", grayPNG(8192, 1024), ImageType::png, true},
      {"8192 x 1025", grayPNG(8192, 1025), ImageType::png, false},
      {"4096 x 4096", grayPNG(4096, 4096), ImageType::png, false},
      {"exactly the largest file", paddedPNG(ClipboardValue::limit), ImageType::png, true},
      {"one byte over the largest file", paddedPNG(ClipboardValue::limit + 1), ImageType::png, false},
      {"cut short", Bytes(png.begin(), png.end() - 12), ImageType::png, false},
      {"not a picture", bytesOf("plain words"), ImageType::png, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto image = ClipboardValue::image(c.data, c.type);
    EXPECT_EQ(image.has_value(), c.accepted);
    // There is no packet kind for TIFF, so the TIFF rows can be checked through image alone. For
    // PNG both entry points have to agree on every row.
    if (c.type == ImageType::png) {
      EXPECT_EQ(ClipboardValue::make(Kind::png, c.data).has_value(), c.accepted);
    }
  }
  // Acceptance alone would not show a wrong decode, so the pixels are compared once too.
  EXPECT_EQ(ClipboardValue::image(png, ImageType::png), patternImage(8, 8));
}

TEST(ClipboardHistory, RemembersTheLastPacketOnly) {
  ClipboardHistory history;
  EXPECT_TRUE(history.newContent(textPacket("a")));
  EXPECT_FALSE(history.newContent(textPacket("a")));
  EXPECT_TRUE(history.newContent(textPacket("b")));
  // "a" was seen before, but "b" has replaced it, so it counts as new again. A set of everything
  // ever seen would fail here.
  EXPECT_TRUE(history.newContent(textPacket("a")));
  // The change count is kept by the callers of newContent; the duplicate check leaves it alone.
  EXPECT_EQ(history.count, std::nullopt);
}

// Shared set-up for the poller tests. Members are built in the order they are declared, and each
// needs the one before it: board comes from mac, and clip is made from board. Reordering them
// would read members that are not yet constructed.
class SharedClipboardTest : public ::testing::Test {
 protected:
  struct Offer {
    Nanos at;
    Bytes packet;
  };

  ManualTime time;
  std::shared_ptr<SimMac> mac = SimMac::make();
  std::shared_ptr<Pasteboard> board = mac->services().pasteboard;
  std::vector<std::string> log;
  // Refused calls are recorded as well, so the size counts attempts and not deliveries.
  std::vector<Offer> offers;  // every call of the send callback
  bool accepting = true;
  bool allowing = true;
  std::shared_ptr<SharedClipboard> clip =
      SharedClipboard::make(board, PlatformService<ImageCoding>::get(), PlatformService<Crypto>::get());

  void SetUp() override {
    // The sink captures the fixture and appends to its log, so it has to be removed in TearDown
    // before the fixture is destroyed.
    VXLog::setSink([this](const std::string& line) { log.push_back(line); });
  }
  void TearDown() override { VXLog::setSink(nullptr); }

  template <class F>
  void onMain(F fn) {
    // Waits until fn has run, which is why the callers may capture their locals and arguments by
    // reference.
    DispatchQueue::main()->sync(fn);
  }
  // Measured from the clock's fixed start, so the first poll after an immediate start falls at
  // 500ms.
  Nanos elapsed() const { return Nanos(time.nowNs() - ManualTime::kStartNs); }
  // Returns after the work that start posted has run, so a test can look at what was offered at
  // once before it advances the clock. The closures read allowing and accepting when they are
  // called, and a later change of either flag takes effect without a restart.
  void start() {
    onMain([&] {
      clip->start([this] { return allowing; },
                  [this](const Bytes& packet) {
                    offers.push_back({elapsed(), packet});
                    return accepting;
                  });
    });
    time.runUntilIdle();
  }
  void stop() {
    onMain([&] { clip->stop(); });
  }
  void receive(const Bytes& packet) {
    onMain([&] { clip->receive(packet, [this] { return allowing; }); });
  }
  void copyText(std::string_view text) {
    mac->person().copy({SimPasteboard::item({{PasteboardType::string, bytesOf(text)}})});
  }
  std::vector<Bytes> packets() const {
    std::vector<Bytes> out;
    for (const auto& o : offers) out.push_back(o.packet);
    return out;
  }
  // One poll, exactly one interval later.
  void poll() { time.advance(SharedClipboard::pollInterval); }
  // What the system decides about the pasteboard, and what lies on it whatever it decides.
  template <class F>
  void system(F change) {
    mac->with([&](SimState& s) { change(s.pasteboard); });
  }
  // Returns a copy of the state, so a value taken before a poll does not change with it and can be
  // compared afterwards.
  SimPasteboardState pasteboard() const {
    return mac->with([](SimState& s) { return s.pasteboard; });
  }
};

TEST_F(SharedClipboardTest, FirstStartSkipsWhatIsThereThenPollsEveryHalfSecond) {
  // Copied before the first start, so it belongs to the baseline and must not leave the Mac.
  copyText("was there");
  start();
  EXPECT_TRUE(offers.empty());
  EXPECT_TRUE(clip->isSharing());

  time.advance(200ms);
  copyText("one");
  // Brings the clock to 499,999,999ns, one nanosecond short of the first poll. The next step
  // crosses it, which pins the interval exactly.
  time.advance(300ms - 1ns);
  EXPECT_TRUE(offers.empty());
  time.advance(1ns);
  ASSERT_EQ(offers.size(), 1u);
  EXPECT_EQ(offers[0].at, 500ms);
  EXPECT_EQ(offers[0].packet, textPacket("one"));

  // Both copies fall between two polls, so "two" is already overwritten when the board is looked
  // at.
  copyText("two");
  copyText("three");
  time.advance(500ms);
  ASSERT_EQ(offers.size(), 2u);
  EXPECT_EQ(offers[1].at, 1000ms);
  EXPECT_EQ(offers[1].packet, textPacket("three")) << "only the state at the poll";
}

TEST_F(SharedClipboardTest, PollsWithoutAChangeReadOnlyTheCount) {
  start();
  int reads = pasteboard().contentReads;
  // Ten polls pass without a change. Comparing the change count must be enough for them, as the
  // content counter may not move.
  time.advance(5s);
  EXPECT_EQ(pasteboard().contentReads, reads);
  copyText("x");
  poll();
  EXPECT_GT(pasteboard().contentReads, reads);
}

TEST_F(SharedClipboardTest, StartAfterStopSendsAChangeMadeMeanwhileAtOnce) {
  start();
  poll();
  stop();
  EXPECT_FALSE(clip->isSharing());
  copyText("while stopped");
  time.advance(3s);
  EXPECT_TRUE(offers.empty());
  // The history outlives the stop, so this start compares the board with the count of the last
  // poll at 500ms and finds the new text. The offer comes at 500ms + 3s = 3500ms, without waiting
  // for an interval.
  start();
  ASSERT_EQ(offers.size(), 1u);
  EXPECT_EQ(offers[0].at, 3500ms);
  EXPECT_EQ(offers[0].packet, textPacket("while stopped"));

  onMain([&] { clip->start([] { return true; }, [](const Bytes&) { return true; }); });
  time.advance(500ms);
  EXPECT_EQ(offers.size(), 1u) << "a second start changes nothing";
}

TEST_F(SharedClipboardTest, APollPostedBeforeAStopDoesNothing) {
  start();
  stop();
  copyText("pending");
  // Start and stop run in one block on the main queue, so a poll that start posts there cannot run
  // between them and meets a stopped clipboard.
  onMain([&] {
    clip->start([this] { return allowing; }, [this](const Bytes& p) { offers.push_back({elapsed(), p}); return true; });
    clip->stop();
  });
  auto count = clip->history().count;
  time.advance(2s);
  EXPECT_TRUE(offers.empty());
  // An unchanged count shows that the late poll did not merely keep quiet: it did not mark the
  // change as seen either.
  EXPECT_EQ(clip->history().count, count);
}

TEST_F(SharedClipboardTest, NeverSendsBlockedOrMultipleItems) {
  start();
  // Each marker is put beside plain text that would be sent on its own, and carries no data. The
  // presence of the type is what blocks the item.
  const char* blockedTypes[] = {"org.nspasteboard.ConcealedType", "org.nspasteboard.AutoGeneratedType",
                                "org.nspasteboard.TransientType", "tidewater.clipboard.received",
                                "public.file-url", "NSFilenamesPboardType"};
  for (const char* type : blockedTypes) {
    SCOPED_TRACE(type);
    mac->person().copy({SimPasteboard::item({{PasteboardType::string, bytesOf("secret")}, {type, Bytes{}}})});
    poll();
    EXPECT_TRUE(offers.empty());
  }
  mac->person().copy({SimPasteboard::item({{PasteboardType::string, bytesOf("a")}}),
                      SimPasteboard::item({{PasteboardType::string, bytesOf("b")}})});
  poll();
  EXPECT_TRUE(offers.empty()) << "two items";
  mac->person().copy({});
  poll();
  EXPECT_TRUE(offers.empty()) << "no item";
  mac->person().copy({SimPasteboard::item({{"public.jpeg", Bytes{0xFF, 0xD8}}})});
  poll();
  EXPECT_TRUE(offers.empty()) << "nothing readable";
  mac->person().copy({SimPasteboard::item({{PasteboardType::string, bytesOf("secret")}})});
  // Set after the copy, so the change count has moved and the poll does try to read. The flag is
  // not set back, so this case has to stay last.
  system([](SimPasteboardState& b) { b.readable = false; });
  poll();
  EXPECT_TRUE(offers.empty()) << "unreadable types";
}

TEST_F(SharedClipboardTest, ReadPrefersPNGThenTIFFThenText) {
  auto picture = patternImage(6, 5, false);
  Bytes png = pngOf(picture);
  // The TIFF measures 7 x 3 and the PNG 6 x 5, so the result tells which of the two was used.
  Bytes tiff = tiffOf({patternImage(7, 3)});
  Bytes pageTwo = tiffOf({patternImage(7, 3), patternImage(7, 3)});
  // Stands for a type that is listed but yields no data. Reading then goes on to the next type,
  // whereas a PNG that yields bad data ends the search, even with good text beside it. A refused
  // TIFF, by contrast, does fall through to the text.
  auto unreadable = [](std::string_view type) { return PasteboardItem::Representation{std::string(type), std::nullopt}; };
  auto rep = [](std::string_view type, Bytes data) { return PasteboardItem::Representation{std::string(type), data}; };
  struct Case {
    const char* name;
    PasteboardItem item;
    std::optional<Kind> kind;
    Bytes content;  // for text and for PNG read as is
  } cases[] = {
      {"PNG before text", {{rep("public.utf8-plain-text", bytesOf("t")), rep("public.png", png)}}, Kind::png, png},
      {"broken PNG hides the text", {{rep("public.png", bytesOf("no")), rep("public.utf8-plain-text", bytesOf("t"))}},
       std::nullopt, {}},
      {"unreadable PNG falls to text", {{unreadable("public.png"), rep("public.utf8-plain-text", bytesOf("t"))}},
       Kind::text, bytesOf("t")},
      {"unreadable PNG falls to TIFF", {{unreadable("public.png"), rep("public.tiff", tiff)}}, Kind::png, {}},
      {"refused TIFF falls to text", {{rep("public.tiff", pageTwo), rep("public.utf8-plain-text", bytesOf("t"))}},
       Kind::text, bytesOf("t")},
      {"text that is not UTF-8", {{rep("public.utf8-plain-text", Bytes{0xFF})}}, std::nullopt, {}},
      {"concealed text", {{rep("public.utf8-plain-text", bytesOf("pw")), rep("org.nspasteboard.ConcealedType", {})}},
       std::nullopt, {}},
      {"no known type", {{rep("public.rtf", bytesOf("{\\rtf1}"))}}, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto value = clip->read(c.item);
    ASSERT_EQ(value.has_value(), c.kind.has_value());
    if (!value) continue;
    EXPECT_EQ(value->kind(), *c.kind);
    // Empty content marks the TIFF row. Its PNG is encoded during the read, so the pixels are
    // compared instead of the bytes.
    if (!c.content.empty()) {
      EXPECT_EQ(value->bytes(), c.content);
    } else {
      EXPECT_EQ(ClipboardValue::image(value->bytes(), ImageType::png), patternImage(7, 3));
    }
  }
}

TEST_F(SharedClipboardTest, TIFFOnlyPictureIsSentAsPNG) {
  start();
  auto picture = patternImage(33, 17);
  mac->person().copy({SimPasteboard::item({{PasteboardType::tiff, tiffOf({picture})}})});
  poll();
  ASSERT_EQ(offers.size(), 1u);
  auto value = ClipboardValue::fromPacket(offers[0].packet);
  ASSERT_TRUE(value);
  EXPECT_EQ(value->kind(), Kind::png);
  EXPECT_EQ(ClipboardValue::image(value->bytes(), ImageType::png), picture);
}

TEST_F(SharedClipboardTest, ReceivedItemIsMarkedAndNotSentBack) {
  start();
  receive(textPacket("from the viewer"));
  auto contents = pasteboard().items;
  ASSERT_EQ(contents.size(), 1u);
  // The received marker and the transient type are both among the types that block sending, so the
  // item would be held back even if a poll did look at it.
  EXPECT_EQ(contents[0].representations,
            (std::vector<PasteboardItem::Representation>{{"public.utf8-plain-text", bytesOf("from the viewer")},
                                                         {"tidewater.clipboard.received", Bytes{0x01}},
                                                         {"org.nspasteboard.TransientType", Bytes{}}}));
  EXPECT_TRUE(pasteboard().currentHostOnly);
  // Writing to the board raises its change count. Recording the new count at once keeps the next
  // poll from taking the write for a change by the person.
  EXPECT_EQ(clip->history().count, board->changeCount());

  time.advance(2s);
  // This copy has no marker and does raise the count. It is held back because its packet equals
  // the last one remembered, which receive stored.
  copyText("from the viewer");
  poll();
  EXPECT_TRUE(offers.empty()) << "copying the received text again is no new content";

  copyText("mine");
  poll();
  // "mine" has become the last packet in the meantime, so the same text now goes out.
  copyText("from the viewer");
  poll();
  EXPECT_EQ(packets(), (std::vector<Bytes>{textPacket("mine"), textPacket("from the viewer")}));

  Bytes png = pngOf(patternImage(4, 4));
  Bytes pngPacket = ClipboardValue::make(Kind::png, png)->packet();
  receive(pngPacket);
  EXPECT_EQ(pasteboard().items.at(0).data(PasteboardType::png), png);
  poll();
  EXPECT_EQ(offers.size(), 2u);
}

TEST_F(SharedClipboardTest, ReceiveWritesNothingUnlessAllowedAndWellFormed) {
  int64_t count = board->changeCount();
  allowing = false;
  receive(textPacket("a"));
  allowing = true;
  receive(Bytes{0x01, 0x01, 0xFF});
  receive(Bytes{0x02, 0x01, 0x61});
  int asked = 0;
  // Allows the first question and refuses the second, as if sharing ended while the packet was
  // being parsed. The board must then stay untouched.
  onMain([&] { clip->receive(textPacket("b"), [&] { return ++asked == 1; }); });
  EXPECT_EQ(asked, 2) << "asked again after parsing";
  EXPECT_EQ(board->changeCount(), count);
  EXPECT_EQ(clip->history(), ClipboardHistory{});

  system([](SimPasteboardState& b) { b.refusesWrites = true; });
  receive(textPacket("c"));
  // Had the failed write been remembered, a later copy of "c" by the person would be taken for a
  // duplicate and not sent.
  EXPECT_EQ(clip->history(), ClipboardHistory{}) << "a failed write remembers nothing";
}

TEST_F(SharedClipboardTest, RefusedPacketIsOfferedAgainUntilTaken) {
  start();
  accepting = false;
  copyText("x");
  poll();
  poll();
  poll();
  EXPECT_EQ(packets(), (std::vector<Bytes>(3, textPacket("x"))));
  EXPECT_EQ(offers[2].at, 1500ms);
  accepting = true;
  poll();
  poll();
  // Three refusals and one acceptance make four calls; the fifth poll has nothing left to offer.
  EXPECT_EQ(offers.size(), 4u);
  EXPECT_EQ(clip->unsent(), std::nullopt);
}

TEST_F(SharedClipboardTest, ANewerChangeReplacesTheRefusedPacket) {
  start();
  accepting = false;
  copyText("x");
  poll();
  copyText("y");
  poll();
  accepting = true;
  poll();
  // "y" appears twice because it was refused at the second poll and taken at the third. "x" is not
  // offered again once the board has changed.
  EXPECT_EQ(packets(), (std::vector<Bytes>{textPacket("x"), textPacket("y"), textPacket("y")}));

  // The same refused item copied again counts as new, so it is not lost.
  accepting = false;
  copyText("z");
  poll();
  accepting = true;
  copyText("z");
  poll();
  EXPECT_EQ(packets().back(), textPacket("z"));
  EXPECT_EQ(offers.size(), 5u);
  EXPECT_EQ(clip->unsent(), std::nullopt);
}

TEST_F(SharedClipboardTest, StopBaselineAndReceiveDropTheRefusedPacket) {
  start();
  accepting = false;
  copyText("x");
  poll();
  stop();
  EXPECT_EQ(clip->unsent(), std::nullopt);
  accepting = true;
  start();
  // The refused poll had already recorded the change count, so the restart sees no change, and the
  // packet dropped by stop does not return.
  EXPECT_EQ(offers.size(), 1u) << "nothing changed since the last poll";
  copyText("x");
  poll();
  EXPECT_EQ(packets(), (std::vector<Bytes>(2, textPacket("x")))) << "the dropped item is new again";

  accepting = false;
  copyText("y");
  poll();
  // A baseline takes the current count as seen and forgets the last packet, so "y" is neither
  // retried nor remembered as a duplicate.
  onMain([&] { clip->baseline(); });
  EXPECT_EQ(clip->unsent(), std::nullopt);
  EXPECT_EQ(clip->history(), (ClipboardHistory{board->changeCount(), std::nullopt}));
  poll();
  EXPECT_EQ(offers.size(), 3u);

  copyText("w");
  poll();
  // "w" was the fourth offer and was refused. The received text replaces it on the board, so
  // offering it again would send what is no longer there.
  receive(textPacket("v"));
  EXPECT_EQ(clip->unsent(), std::nullopt);
  poll();
  EXPECT_EQ(offers.size(), 4u);
}

TEST_F(SharedClipboardTest, DeniedAccessIsLoggedOncePerPeriod) {
  EXPECT_FALSE(SharedClipboard::accessDenied(*board));
  // No value means that the system reports no access setting, and this does not count as denied.
  system([](SimPasteboardState& b) { b.access = std::nullopt; });
  EXPECT_FALSE(SharedClipboard::accessDenied(*board));
  start();
  system([](SimPasteboardState& b) { b.access = PasteboardAccess::alwaysDenied; });
  EXPECT_TRUE(SharedClipboard::accessDenied(*board));
  copyText("a");
  poll();
  copyText("b");
  poll();
  EXPECT_EQ(log, std::vector<std::string>{kDeniedLine});
  EXPECT_TRUE(clip->denied());
  EXPECT_TRUE(offers.empty());

  system([](SimPasteboardState& b) { b.access = PasteboardAccess::allowed; });
  // Access is looked at when the change count has moved, so the flag keeps its old value until the
  // next copy.
  poll();
  EXPECT_TRUE(clip->denied()) << "nothing changed, so nothing was looked at";
  copyText("c");
  poll();
  EXPECT_FALSE(clip->denied());
  EXPECT_EQ(packets(), std::vector<Bytes>{textPacket("c")});

  system([](SimPasteboardState& b) { b.access = PasteboardAccess::alwaysDenied; });
  copyText("d");
  poll();
  // The successful read of "c" ended the first period of denial, so this refusal is logged as a
  // new one.
  EXPECT_EQ(log, (std::vector<std::string>{kDeniedLine, kDeniedLine}));
}

TEST_F(SharedClipboardTest, AChangeOrAStopDuringTheReadDropsTheItem) {
  start();
  bool once = true;
  system([&](SimPasteboardState& b) {
    b.afterItemsRead = [&] {
      // The hook runs after each read of the items. Without the exchange every poll would cause
      // another change and nothing would ever be sent.
      if (std::exchange(once, false)) copyText("second");
    };
  });
  copyText("first");
  poll();
  EXPECT_TRUE(offers.empty());
  poll();
  EXPECT_EQ(packets(), std::vector<Bytes>{textPacket("second")});

  // Permission is withdrawn once the items are read, so it has to be asked again before sending,
  // not just at the start of the poll.
  system([&](SimPasteboardState& b) { b.afterItemsRead = [&] { allowing = false; }; });
  copyText("third");
  poll();
  EXPECT_EQ(offers.size(), 1u);
}

TEST_F(SharedClipboardTest, NotAllowedPollLooksAtNothing) {
  start();
  allowing = false;
  copyText("a");
  auto history = clip->history();
  int reads = pasteboard().contentReads;
  poll();
  // The count has to stay as it was: had the poll recorded it, the text would be skipped once
  // sharing is allowed again.
  EXPECT_EQ(clip->history(), history);
  EXPECT_EQ(pasteboard().contentReads, reads);
  allowing = true;
  poll();
  EXPECT_EQ(packets(), std::vector<Bytes>{textPacket("a")});
}

TEST_F(SharedClipboardTest, GoneClipboardPollsNoMore) {
  start();
  std::weak_ptr<SharedClipboard> weak = clip;
  clip.reset();
  EXPECT_TRUE(weak.expired()) << "the timer holds it only weakly";
  copyText("a");
  time.advance(2s);
  EXPECT_TRUE(offers.empty());
  // No work is left on the clock, so the timer ended with the clipboard instead of firing on
  // without effect.
  EXPECT_EQ(time.pendingCount(), 0u);
}

}  // namespace

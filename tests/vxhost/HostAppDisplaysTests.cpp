// The slots' virtual displays on the simulated Mac and manual time: serials, reuse and moves
// between slots, replacing, busy and colliding serials, release; and many sessions coming
// and going in random slots.
#include "DisplayScene.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>

using namespace vx;
using namespace vx::test;

namespace {

using Lines = std::vector<std::string>;

// Checks how a desktop slot gets, keeps and loses its virtual display. A request of client, size
// and scale is hashed to a stable serial, and that serial decides whether an existing display is
// reused, moved from another slot or a new one made. The tests either call ensureDisplay on the
// scene's slots directly or go through the scene's connect and end, which also start and cancel
// the delayed releases. They then compare the slots, the simulated Mac and the log lines. Time is
// manual, so waits are exact figures, and a release runs only when a test advances the clock far
// enough.
uint32_t serialOf(DisplayScene& scene, int desktop) {
  return scene.services.displays->serialNumber(scene.slots.displays.at(desktop)->displayID());
}

TEST(VirtualDisplaySerials, HashAndFold) {
  auto fnv = [](std::string_view s) {
    return HostAppDisplays::fnv1a32({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
  };
  // Published 32-bit FNV-1a values.
  EXPECT_EQ(fnv(""), 0x811C9DC5u);
  // Fixed hash values matter because a changed hash would give every client a different serial for
  // the same request.
  EXPECT_EQ(fnv("a"), 0xE40C292Cu);
  EXPECT_EQ(fnv("foobar"), 0xBF9CF968u);

  // Folding XORs the top 9 bits of the hash into the low 23 and turns a result of 0 into 1. For
  // 0xFFFFFFFF that is 0x1FF ^ 0x7FFFFF = 0x7FFE00. A stable serial therefore lies in 1 to
  // 0x7FFFFF.
  struct Case {
    uint32_t hash, serial;
  } cases[] = {
      {0, 1},                           // folds to 0
      {(0x1ABu << 23) | 0x1AB, 1},      // both halves equal
      {0xFFFFFFFF, 0x1FF ^ 0x7FFFFF},   //
      {0x00800000, 1},                  // the high part is 1, the low 0
      {0x007FFFFF, 0x7FFFFF},           // the largest stable serial
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hash);
    EXPECT_EQ(HostAppDisplays::foldSerial(c.hash), c.serial);
  }

  // The hashed text is the client, the size in points and the scale, joined by bars. The client
  // text may hold a bar itself, as here, and the last field is 2 for HiDPI.
  const std::string text = "Ann's Mac|display-1|1512x982|2";
  EXPECT_EQ(HostAppDisplays::stableSerial("Ann's Mac|display-1", 0, 1512, 982, true),
            HostAppDisplays::foldSerial(fnv(text)));
  EXPECT_EQ(HostAppDisplays::stableSerial("c", 0, 1512, 982, true), HostAppDisplays::stableSerial("c", 5, 1512, 982, true))
      << "the desktop index does not enter the serial";
  EXPECT_NE(HostAppDisplays::stableSerial("c", 0, 1512, 982, true), HostAppDisplays::stableSerial("c", 0, 1512, 982, false));
  // Sweeps many hashes through the fold to check the range. The upper bound keeps bit 23 clear,
  // which is the bit that marks a spare.
  for (int i = 0; i < 2000; ++i) {
    uint32_t s = HostAppDisplays::stableSerial("viewer " + std::to_string(i), 0, 1920, 1080, false);
    ASSERT_GE(s, 1u);
    ASSERT_LE(s, 0x7FFFFFu);
  }

  DisplaySlots slots;
  // The seed keeps the low 23 bits of the given number and sets bit 23, so spares start at
  // 0x800000 or above and cannot equal a stable serial.
  slots.spareSerial = DisplaySlots::spareSeed(1'700'000'000);
  EXPECT_EQ(slots.spareSerial, (1'700'000'000u & 0x7FFFFF) | 0x800000);
  EXPECT_GT(slots.nextSpare(), 0x800000u);
  // nextSpare steps first and then returns, so 0xFFFFFFFE yields 0xFFFFFFFF. At the top it stays
  // put, since wrapping round would lead to 0 and into the range of the stable serials.
  slots.spareSerial = 0xFFFFFFFE;
  EXPECT_EQ(slots.nextSpare(), 0xFFFFFFFFu);
  EXPECT_EQ(slots.nextSpare(), 0xFFFFFFFFu) << "the spare stops at the top";
}

// Desktop indexes count from 0 while names and log lines count from 1, so slot 0 is display 1
// throughout.
TEST(VirtualDisplays, CreatedWithTheDescriptorValuesNamedAfterTheSlot) {
  DisplayScene scene;
  const uint32_t serial = HostAppDisplays::stableSerial("v", 0, 1512, 982, true);
  auto id = HostAppDisplays::ensureDisplay(scene.slots, *scene.services.displays, 0, 1512, 982, true, "v");
  ASSERT_TRUE(id);
  EXPECT_EQ(scene.log, (Lines{"Created virtual display 1: " + std::to_string(*id) + ", 1512x982 pt, HiDPI=true, serial " +
                              std::to_string(serial)}));
  auto d = scene.displays();
  ASSERT_EQ(d.virtualDisplays.size(), 1u);
  const auto& v = d.virtualDisplays[0];
  EXPECT_EQ(v.id, *id);
  EXPECT_EQ(v.descriptor.name, "Tidewater 1");
  // HiDPI doubles the pixels only: 1512 x 982 points need 3024 x 1964 pixels, while the mode set
  // below stays in points. The physical size comes from the points, 1512 / 5 = 302.4 mm.
  EXPECT_EQ(v.descriptor.maxPixelsWide, 3024u);
  EXPECT_EQ(v.descriptor.maxPixelsHigh, 1964u);
  EXPECT_EQ(v.descriptor.sizeInMillimeters, (Size{302.4, 196.4}));
  EXPECT_EQ(v.descriptor.vendorID, 0x5658u);
  // The product number carries just the low 12 bits of the serial. Two different serials that
  // agree in those bits would thus give the same product, which is what the collision tests
  // further down are about.
  EXPECT_EQ(v.descriptor.productID, (serial & 0xFFF) + 0x100);
  EXPECT_EQ(v.descriptor.serialNum, serial);
  EXPECT_EQ(v.descriptor.whitePoint, (ChromaticityPoint{0.3127, 0.329}));
  EXPECT_EQ(v.descriptor.queue->core(), DispatchQueue::main()->core());
  EXPECT_EQ(v.settings, (VirtualDisplaySettings{true, {{1512, 982, 60.0}}}));
  EXPECT_EQ(scene.boundsOf(*id).size, (Size{1512, 982}));

  auto lowDPI = VXVirtualDisplay::descriptor("x", 1000, 500, false, 7);
  EXPECT_EQ(lowDPI.maxPixelsWide, 1000u);
  EXPECT_EQ(lowDPI.sizeInMillimeters, (Size{200, 100})) << "five points per millimetre at scale 1 too";
}

// Each way of failing must end alike: no display returned, one log line, no entry left in the
// slots and nothing left online but the scene's own monitor.
TEST(VirtualDisplays, NoDisplayWhenTheSystemCannotMakeOne) {
  struct Case {
    const char* what;
    std::function<void(SimDisplaysState&)> arrange;
    // Rows that give no size use 800 x 600, so their failure can come only from the arranged
    // fault. The last two rows arrange nothing and fail by their width alone.
    int64_t w = 800, h = 600;
  } cases[] = {
      {"descriptor class missing", [](auto& d) { d.missingClasses.insert("CGVirtualDisplayDescriptor"); }},
      {"display class missing", [](auto& d) { d.missingClasses.insert("CGVirtualDisplay"); }},
      {"settings class missing", [](auto& d) { d.missingClasses.insert("CGVirtualDisplaySettings"); }},
      {"mode class missing", [](auto& d) { d.missingClasses.insert("CGVirtualDisplayMode"); }},
      {"display refused", [](auto& d) { d.refusesVirtualDisplays = true; }},
      {"settings refused", [](auto& d) { d.refusesSettings = true; }},
      {"size beyond 32 bits", [](auto&) {}, int64_t(1) << 32, 600},
      {"no size", [](auto&) {}, 0, 600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DisplayScene scene;
    scene.mac->with([&](SimState& s) { c.arrange(s.displays); });
    EXPECT_FALSE(HostAppDisplays::ensureDisplay(scene.slots, *scene.services.displays, 2, c.w, c.h, false, "v"));
    EXPECT_EQ(scene.log, (Lines{"Could not create virtual display 3"}));
    EXPECT_TRUE(scene.slots.displays.empty());
    auto d = scene.displays();
    EXPECT_TRUE(d.virtualDisplays.empty());
    EXPECT_EQ(d.online.size(), 1u) << "a display whose settings were refused is dropped at once";
  }
}

TEST(VirtualDisplays, TheSameRequestGetsItsDisplayBackUntilReleasedThenItsSerial) {
  DisplayScene scene;
  auto first = scene.connect(0, "v", 1512, 982, true);
  const uint32_t serial = serialOf(scene, 0);
  scene.end(0);
  // One second is still inside the 1300 ms that a normal end waits before release, so the display
  // is there to be taken back.
  scene.time.advance(1s);
  scene.clearLog();
  EXPECT_EQ(scene.connect(0, "v", 1512, 982, true), first);
  EXPECT_EQ(scene.logged("Reusing virtual display 1: "),
            (Lines{"Reusing virtual display 1: " + std::to_string(*first) + " (serial " + std::to_string(serial) + ")"}));
  // An empty list means the reuse also cancelled the pending release. Otherwise it would later
  // remove a display that is in use again.
  EXPECT_TRUE(scene.slots.releaseWork.empty());

  scene.end(0);
  scene.time.advance(1300ms);
  EXPECT_TRUE(scene.slots.displays.empty());
  EXPECT_EQ(scene.logged("Removed virtual display").size(), 1u);
  auto second = scene.connect(0, "v", 1512, 982, true);
  ASSERT_TRUE(second);
  // After a real release the display is a new one with a new ID, but the same request leads to the
  // same serial.
  EXPECT_NE(second, first);
  EXPECT_EQ(serialOf(scene, 0), serial);

  // The other scale: another serial, never the other scale's display.
  auto other = scene.connect(1, "v", 1512, 982, false);
  EXPECT_NE(other, second);
  EXPECT_NE(serialOf(scene, 1), serial);
}

// The lookup goes by serial and not by slot, and the slot index is no part of the serial. So
// alpha's display follows its client from slot 0 to slot 1 while its release is still pending.
TEST(VirtualDisplays, AMatchingDisplayMovesBetweenSlots) {
  struct Case {
    const char* what;
    bool slotOneHeldOne;
  } cases[] = {{"slot 1 empty", false}, {"slot 1 held another", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DisplayScene scene;
    auto a = scene.connect(0, "alpha", 1280, 800);
    std::optional<uint32_t> b;
    if (c.slotOneHeldOne) {
      b = scene.connect(1, "beta", 1024, 768);
      scene.end(1);
    }
    scene.end(0);
    EXPECT_EQ(scene.connect(1, "alpha", 1280, 800), a);
    EXPECT_EQ(scene.slots.displays.at(1)->displayID(), *a);
    // When slot 1 already holds a display, the two change places. Beta's display goes to slot 0
    // instead of being dropped, so both remain online.
    if (c.slotOneHeldOne) {
      EXPECT_EQ(scene.slots.displays.at(0)->displayID(), *b);
    } else {
      EXPECT_FALSE(scene.slots.displays.contains(0));
    }
    EXPECT_EQ(scene.displays().virtualDisplays.size(), c.slotOneHeldOne ? 2u : 1u);
  }
}

// A new size means a new serial, so the slot's display cannot be reused and must go first. The
// waits fit 0.1 s a check plus a fixed 0.3 s: 1 check gives 0.4, 4 give 0.7, and the limit of 20
// gives 2.3.
TEST(VirtualDisplays, AReplacedDisplayIsWaitedForBeforeTheNewOne) {
  struct Case {
    int lingering;
    double waited;  // seconds
  } cases[] = {
      {0, 0.4},   // gone at the first check
      {3, 0.7},   // three checks still list it
      {50, 2.3},  // twenty checks, then on anyway
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lingering);
    DisplayScene scene;
    auto old = HostAppDisplays::ensureDisplay(scene.slots, *scene.services.displays, 0, 1280, 800, false, "v");
    scene.mac->with([&](SimState& s) { s.displays.lingeringReadsOfDropped = c.lingering; });
    const double start = scene.seconds();
    auto now = HostAppDisplays::ensureDisplay(scene.slots, *scene.services.displays, 0, 1440, 900, false, "v");
    ASSERT_TRUE(now);
    EXPECT_NE(now, old);
    EXPECT_DOUBLE_EQ(scene.seconds() - start, c.waited);
    EXPECT_EQ(scene.displays().virtualDisplays.size(), 1u);
  }
}

// A serial still listed by the system is looked at again every 0.1 s: four listed reads cost 0.4 s
// and the stable serial is kept. After 2.0 s the wait ends and a spare is used, so the viewer
// still gets a display.
TEST(VirtualDisplays, ABusySerialGetsTwoSecondsThenASpare) {
  const uint32_t serial = HostAppDisplays::stableSerial("v", 0, 1280, 800, false);
  struct Case {
    const char* what;
    int lingering;  // reads the earlier display of the serial stays listed; -1: a foreign one that stays
    double waited;
    bool spare;
  } cases[] = {
      {"released display still going", 4, 0.4, false},
      {"another display of our vendor keeps it", -1, 2.0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DisplayScene scene;
    if (c.lingering >= 0) {
      scene.connect(0, "v", 1280, 800);
      scene.mac->with([&](SimState& s) { s.displays.lingeringReadsOfDropped = c.lingering; });
      // Emptying the slots drops the display without a release, so there is nothing to reuse while
      // its serial still lingers in the online list.
      scene.slots.displays.clear();
    } else {
      SimMonitor foreign = monitor(800, 600, std::nullopt, 0x5658);
      foreign.serial = serial;
      scene.mac->person().plugIn(foreign);
    }
    scene.clearLog();
    const double start = scene.seconds();
    ASSERT_TRUE(HostAppDisplays::ensureDisplay(scene.slots, *scene.services.displays, 0, 1280, 800, false, "v"));
    EXPECT_DOUBLE_EQ(scene.seconds() - start, c.waited);
    // The scene's counter starts from this seed, and since nextSpare steps before returning, the
    // first spare is the seed plus 1.
    const uint32_t spare = DisplaySlots::spareSeed(0x12345678) + 1;
    EXPECT_EQ(serialOf(scene, 0), c.spare ? spare : serial);
    EXPECT_EQ(scene.logged("Virtual display 1: stable serial"),
              c.spare ? Lines{"Virtual display 1: stable serial " + std::to_string(serial) + " is busy. Using spare " +
                              std::to_string(spare)}
                      : Lines{});
  }
}

// A client text whose serial at this size shares its low 12 bits with `other`'s.
std::string collidingClient(uint32_t other, int64_t w, int64_t h) {
  // Tries numbered names until one fits. A match of 12 bits takes about 4096 tries on average. An
  // equal serial is refused, because that would be the same request to the slots and not a
  // collision.
  for (int i = 0;; ++i) {
    std::string client = "viewer " + std::to_string(i);
    uint32_t s = HostAppDisplays::stableSerial(client, 0, w, h, false);
    if (s != other && (s & 0xFFF) == (other & 0xFFF)) return client;
  }
}

TEST(VirtualDisplays, ASerialThatWouldRepeatAProductNumberTakesTheNextFreeSpare) {
  DisplayScene scene;
  const uint32_t a = HostAppDisplays::stableSerial("alpha", 0, 1280, 800, false);
  const std::string beta = collidingClient(a, 1280, 800);
  const uint32_t b = HostAppDisplays::stableSerial(beta, 0, 1280, 800, false);
  scene.connect(0, "alpha", 1280, 800);
  // A spare that repeats alpha's low bits is passed over too.
  scene.slots.spareSerial = ((scene.slots.spareSerial + 0x1000) & ~0xFFFu) | ((a & 0xFFF) - 1);
  // The counter was set one below a value with alpha's low bits. If those were 0x234, the counter
  // ends in 0x233, the first spare in 0x234 is refused and the one in 0x235 is taken, hence plus
  // 2.
  const uint32_t firstFree = scene.slots.spareSerial + 2;
  scene.clearLog();
  scene.connect(1, beta, 1280, 800);
  EXPECT_EQ(serialOf(scene, 1), firstFree);
  EXPECT_EQ(scene.logged("Virtual display 2: serial"),
            (Lines{"Virtual display 2: serial " + std::to_string(b) +
                   " collides with another active product. Using spare " + std::to_string(firstFree)}));
  auto d = scene.displays();
  std::set<uint32_t> products;
  for (const auto& v : d.virtualDisplays) products.insert(v.descriptor.productID);
  EXPECT_EQ(products.size(), 2u);
}

TEST(VirtualDisplays, ReleaseKeepsATakenSlotAndIgnoresAnEmptyOne) {
  DisplayScene scene({monitor(1920, 1080, Point{0, 0})});
  scene.connect(0, "v", 1280, 800);
  scene.time.advance(20s);
  // The sequence number is read after 20 s, so that work left over from connecting does not count
  // as something the release did.
  const auto before = scene.mac->log().nextSequence;
  scene.clearLog();
  HostAppDisplays::releaseDesktop(scene.slots, 0, /*slotTaken=*/true, *scene.layout);
  HostAppDisplays::releaseDesktop(scene.slots, 5, false, *scene.layout);
  EXPECT_EQ(scene.slots.displays.size(), 1u);
  EXPECT_EQ(scene.mac->log().nextSequence, before) << "nothing happened to the Mac";
  EXPECT_TRUE(scene.log.empty());

  // A lost connection keeps the display for 6 s, against 1.3 s after a normal end, which gives the
  // viewer time to come back. The checks at 5999 ms and 1 ms later pin the limit exactly.
  scene.end(0, /*lost=*/true);
  scene.time.advance(5999ms);
  EXPECT_EQ(scene.slots.displays.size(), 1u);
  scene.time.advance(1ms);
  EXPECT_TRUE(scene.slots.displays.empty());
  EXPECT_EQ(scene.logged("Removed virtual display "), (Lines{"Removed virtual display 1"}));
}

// Sessions come and go in random slots, with replies to the same and other sizes, clients
// whose serials collide, displays that linger, and releases overtaken by new sessions.
TEST(VirtualDisplays, ManySessionsInRandomSlotsLeaveNothingBehind) {
  DisplayScene scene({monitor(1920, 1080, Point{0, 0}), monitor(2560, 1440), monitor(1280, 1024)});
  const auto physical = scene.displays().online;
  // Dropped displays stay listed for two reads and new ones are missing for one, so the code under
  // test meets stale lists in both directions.
  scene.mac->with([](SimState& s) {
    s.displays.lingeringReadsOfDropped = 2;
    s.displays.unlistedReadsOfNew = 1;
  });
  std::vector<std::string> clients = {"alpha", "beta", "gamma", "delta"};
  clients.push_back(collidingClient(HostAppDisplays::stableSerial("alpha", 0, 1280, 800, false), 1280, 800));
  clients.push_back(collidingClient(HostAppDisplays::stableSerial("beta", 0, 1280, 800, false), 1280, 800));
  // 1280 x 800 stands twice so that half of the sessions use it. The two added clients collide at
  // that size and at scale 1 only.
  const std::pair<int64_t, int64_t> sizes[] = {{1280, 800}, {1280, 800}, {1512, 982}, {800, 600}};

  // The fixed seed lets a failing run be repeated with the same build.
  std::mt19937 random(16);
  auto pick = [&](int n) { return int(random() % unsigned(n)); };
  int sessions = 0;
  // Only starts count towards the 500. A step that hits a taken slot ends its session instead, as
  // a lost connection about half of the time.
  while (sessions < 500) {
    const int slot = pick(8);
    if (scene.sessions.contains(slot)) {
      scene.end(slot, pick(2) == 0);
    } else {
      ++sessions;
      const auto [w, h] = sizes[pick(4)];
      std::optional<LayoutPlacement> placement;
      if (pick(2)) placement = LayoutPlacement{pick(5000) - 2500, pick(2000) - 1000};
      ASSERT_TRUE(scene.connect(slot, clients[pick(int(clients.size()))], w, h, pick(2) == 0, placement, pick(3) == 0));
    }
    // Steps of 0 to 2999 ms fall on both sides of the 1.3 s release and short of the 6 s one, so
    // some releases run and others are overtaken.
    scene.time.advance(Nanos(int64_t(pick(3000)) * 1'000'000));

    // Checked after every step, since a collision could be gone again by the end of the run.
    std::set<uint32_t> low;
    for (const auto& [d, display] : scene.slots.displays) {
      const uint32_t serial = scene.services.displays->serialNumber(display->displayID());
      ASSERT_TRUE(low.insert(serial & 0xFFF).second) << "two live displays share product " << (serial & 0xFFF);
    }
  }
  for (int slot = 0; slot < 8; ++slot)
    if (scene.sessions.contains(slot)) scene.end(slot);
  // Well beyond the longest release delay, so each remaining display has been dropped by now.
  scene.time.advance(30s);
  scene.services.displays->onlineDisplays(16);  // the last dropped display leaves the list
  scene.services.displays->onlineDisplays(16);
  scene.services.displays->onlineDisplays(16);

  auto d = scene.displays();
  EXPECT_TRUE(scene.slots.displays.empty());
  EXPECT_TRUE(d.virtualDisplays.empty());
  EXPECT_TRUE(d.mirroring().empty());
  EXPECT_EQ(d.openTransactions, 0);
  EXPECT_EQ(d.online, physical) << "the physical arrangement is the saved one";
  EXPECT_EQ(d.main, physical[0].id);
  EXPECT_TRUE(scene.layout->savedPhysical().empty());
  // No timer may be left: a forgotten release or layout pass would show up here.
  EXPECT_EQ(scene.time.pendingCount(), 0u);
  auto count = [&](const std::string& part) {
    return std::count_if(scene.log.begin(), scene.log.end(), [&](const std::string& l) { return l.find(part) != l.npos; });
  };
  RecordProperty("collisions", int(count("collides with another active product")));
  // These counts guard the test itself. Without them a change of seed or sizes could leave the
  // collision and reuse paths unvisited and the test would still pass. More than one restore shows
  // that the monitors were also given back before the end.
  EXPECT_GT(count("collides with another active product"), 0) << "the run met product collisions";
  EXPECT_GT(count("Reusing virtual display"), 0);
  EXPECT_GT(count("Physical monitors restored (ok)"), 1);
}

}  // namespace

/*
 * Checks the JSON records Hello, HelloAck, SpacesState and BarInfo in two separate stages.
 * Decoding judges syntax, required fields and types, and gives no value on failure; valid then
 * judges ranges and the relations between fields. The round trips therefore include records that
 * valid would refuse, and they must come back equal. Most tests are tables whose rows start from a
 * good record or text and alter one thing.
 */
#include "VXShared/WireRecords.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

using namespace vx;
using nlohmann::json;

namespace {

// The two ends of the integer range show that encoding loses nothing and that the range checks
// cope with values whose products would overflow.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

std::string repeat(std::string_view piece, int times) {
  std::string s;
  for (int i = 0; i < times; ++i) s += piece;
  return s;
}

// Views the bytes of the text without copying, and passes the full length, so embedded zero bytes
// and broken UTF-8 reach the decoder unchanged. The text has to live until the call returns.
template <class Record>
std::optional<Record> decodeText(std::string_view text) {
  return Record::decode(ByteSpan(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// Hello

Hello baseHello() { return Hello(1024, 768, 2, 60, "Studio", 0); }

TEST(Hello, InitialiserLeavesOptionalFieldsAbsent) {
  Hello h(1920, 1080, 1, 60, "Mac", 3);
  EXPECT_EQ(h.desktop, 3);
  // The keys come out in alphabetical order whatever order the fields are set in, so the encoded
  // bytes can be compared directly.
  EXPECT_EQ(h.encoded(), bytesOf(R"({"client":"Mac","desktop":3,"fps":60,"pointsHigh":1080,"pointsWide":1920,"scale":1})"));
  // An absent field is left out of the object altogether; it is not written as null.
  EXPECT_EQ(Hello(1920, 1080, 1, 60, "Mac", std::nullopt).toJSON().count("desktop"), 0u);
}

TEST(Hello, Validity) {
  struct Row {
    const char* name;
    std::function<void(Hello&)> change;
    bool valid;
  };
  // Sizes are judged in pixels, points times scale. 8192x4394 is 35,995,648 pixels and passes, one
  // row more makes 36,003,840 and fails, and 4096x2197 at scale 2 is the same 8192x4394. 4097 at
  // scale 2 is 8194 wide, so the side limit refuses it although its area is small. kMax times 2
  // does not fit int64_t, so multiplying before checking the range could wrap into an acceptable
  // size. A capture size is held against the base record's 2048x1536 pixels.
  const Row rows[] = {
      {"1024x768 at scale 2", [](Hello&) {}, true},
      {"scale 1", [](Hello& h) { h.scale = 1; }, true},
      {"scale 0", [](Hello& h) { h.scale = 0; }, false},
      {"scale 3", [](Hello& h) { h.scale = 3; }, false},
      {"fps 10", [](Hello& h) { h.fps = 10; }, true},
      {"fps 120", [](Hello& h) { h.fps = 120; }, true},
      {"fps 9", [](Hello& h) { h.fps = 9; }, false},
      {"fps 121", [](Hello& h) { h.fps = 121; }, false},
      {"no desktop", [](Hello& h) { h.desktop.reset(); }, true},
      {"desktop 7", [](Hello& h) { h.desktop = 7; }, true},
      {"desktop 8", [](Hello& h) { h.desktop = 8; }, false},
      {"desktop -1", [](Hello& h) { h.desktop = -1; }, false},
      {"8192x8192 at scale 1", [](Hello& h) { h.scale = 1, h.pointsWide = 8192, h.pointsHigh = 8192; }, false},
      {"8192x4394 at scale 1", [](Hello& h) { h.scale = 1, h.pointsWide = 8192, h.pointsHigh = 4394; }, true},
      {"8192x4395 at scale 1", [](Hello& h) { h.scale = 1, h.pointsWide = 8192, h.pointsHigh = 4395; }, false},
      {"4096x2197 at scale 2", [](Hello& h) { h.pointsWide = 4096, h.pointsHigh = 2197; }, true},
      {"4097 wide at scale 2", [](Hello& h) { h.pointsWide = 4097, h.pointsHigh = 400; }, false},
      {"100x100 at scale 2", [](Hello& h) { h.pointsWide = 100, h.pointsHigh = 100; }, false},
      {"160x100 at scale 2", [](Hello& h) { h.pointsWide = 160, h.pointsHigh = 100; }, true},
      {"320x199 at scale 1", [](Hello& h) { h.scale = 1, h.pointsWide = 320, h.pointsHigh = 199; }, false},
      {"0 points wide", [](Hello& h) { h.pointsWide = 0; }, false},
      {"huge points", [](Hello& h) { h.pointsWide = kMax, h.pointsHigh = kMax; }, false},
      {"negative points", [](Hello& h) { h.pointsWide = kMin, h.pointsHigh = -768; }, false},
      {"originX alone", [](Hello& h) { h.originX = 0; }, false},
      {"originY alone", [](Hello& h) { h.originY = 0; }, false},
      {"origin at -32768", [](Hello& h) { h.originX = -32768, h.originY = -32768; }, true},
      {"origin at 32767", [](Hello& h) { h.originX = 32767, h.originY = 32767; }, true},
      {"originX 32768", [](Hello& h) { h.originX = 32768, h.originY = 0; }, false},
      {"originY -32769", [](Hello& h) { h.originX = 0, h.originY = -32769; }, false},
      {"mbps 2", [](Hello& h) { h.mbps = 2; }, true},
      {"mbps 500", [](Hello& h) { h.mbps = 500; }, true},
      {"mbps 1", [](Hello& h) { h.mbps = 1; }, false},
      {"mbps 501", [](Hello& h) { h.mbps = 501; }, false},
      {"client of 256", [](Hello& h) { h.client = std::string(256, 'c'); }, true},
      {"client of 257", [](Hello& h) { h.client = std::string(257, 'c'); }, false},
      {"client of 258 in 86 characters", [](Hello& h) { h.client = repeat("\xE2\x82\xAC", 86); }, false},
      {"client with a bar", [](Hello& h) { h.client = "a|b"; }, false},
      {"client with a tab", [](Hello& h) { h.client = "a\tb"; }, false},
      {"client with a zero-width space", [](Hello& h) { h.client = "a\xE2\x80\x8B"; }, false},
      {"empty client", [](Hello& h) { h.client.clear(); }, false},
      {"displayKey", [](Hello& h) { h.displayKey = "left"; }, true},
      {"empty displayKey", [](Hello& h) { h.displayKey = ""; }, false},
      {"displayKey of 257", [](Hello& h) { h.displayKey = std::string(257, 'k'); }, false},
      {"captureWide alone", [](Hello& h) { h.captureWide = 1280; }, false},
      {"captureHigh alone", [](Hello& h) { h.captureHigh = 720; }, false},
      {"capture equal to pixels", [](Hello& h) { h.captureWide = 2048, h.captureHigh = 1536; }, true},
      {"capture at the minimum", [](Hello& h) { h.captureWide = 320, h.captureHigh = 200; }, true},
      {"capture width 319", [](Hello& h) { h.captureWide = 319, h.captureHigh = 720; }, false},
      {"capture height 199", [](Hello& h) { h.captureWide = 1280, h.captureHigh = 199; }, false},
      {"capture wider than pixels", [](Hello& h) { h.captureWide = 2049, h.captureHigh = 720; }, false},
      {"capture higher than pixels", [](Hello& h) { h.captureWide = 1280, h.captureHigh = 1537; }, false},
      {"lock and clipboard fields are not judged",
       [](Hello& h) {
         // These values would break the text rules applied to client, yet the record stays valid:
         // whoever uses the lock and clipboard fields has to check them separately.
         h.lockClientID = "", h.lockOwner = "|", h.clipboardVersion = kMin, h.lockIfLost = true,
         h.wantsPasswordEntryStatus = false, h.isMain = true;
       },
       true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh record for each row, so one change cannot leak into the next.
    Hello h = baseHello();
    row.change(h);
    EXPECT_EQ(h.valid(), row.valid);
  }
}

// Fills the optional fields with values at or near their limits. The false in isMain matters: it
// must travel as a present false and not turn into an absent field.
Hello fullHello() {
  Hello h = baseHello();
  h.wantsPasswordEntryStatus = true;
  h.clipboardVersion = 2;
  h.originX = -32768;
  h.originY = 32767;
  h.isMain = false;
  h.displayKey = "\xE2\x82\xAC left";
  h.captureWide = 320;
  h.captureHigh = 200;
  h.mbps = 500;
  h.lockClientID = "viewer-1";
  h.lockOwner = "owner/token+=";
  h.lockIfLost = true;
  return h;
}

TEST(Hello, RoundTripsEveryBoundAndAbsence) {
  // The all-zero record with an empty client is not valid but must still survive the trip, since
  // encoding and decoding do not call on the range rules.
  std::vector<Hello> cases{baseHello(), fullHello(), Hello(0, 0, 0, 0, "", std::nullopt)};
  Hello extremes = fullHello();
  extremes.pointsWide = kMax, extremes.pointsHigh = kMin, extremes.scale = kMax, extremes.fps = kMin;
  extremes.desktop = kMax, extremes.originX = kMin, extremes.originY = kMax, extremes.clipboardVersion = kMin;
  extremes.captureWide = 0, extremes.captureHigh = -1, extremes.mbps = kMax;
  // The quote, backslash and tab need JSON escapes, the zero-width space is multi-byte UTF-8, and
  // the length is far above what valid allows.
  extremes.client = std::string(4000, 'x') + "|\t\"\\/\xE2\x80\x8B";
  extremes.lockOwner = "";
  cases.push_back(extremes);
  for (const auto& h : cases) {
    SCOPED_TRACE(textOf(h.encoded()));
    auto back = Hello::decode(h.encoded());
    // Stops here on failure, because the next line dereferences the result.
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, h);
  }
}

TEST(Hello, Decoding) {
  using namespace std::string_literals;
  // Holds the members without the braces, so a row can append further fields or wrap them in
  // something malformed.
  const std::string required = R"("pointsWide":1024,"pointsHigh":768,"scale":2,"fps":60,"client":"Mac")";
  struct Row {
    std::string text;
    bool decodes;
  };
  // An integer written without fraction or exponent may use the full int64_t range. One written as
  // a floating number is taken up to 2^53, 9007199254740992, beyond which a double no longer holds
  // every integer; 9007199254740994.0 is therefore refused although it is whole.
  // -9223372036854775809 does not fit an integer and is parsed as a double, which rounds to
  // exactly -2^63, so it is that same limit that keeps it out. The row with the s suffix carries a
  // zero byte and a brace after the object, and both count as trailing garbage.
  const Row rows[] = {
      {"{" + required + "}", true},
      {"{" + required + R"(,"unknown":{"nested":[1,2]},"desktop":null,"mbps":null,"isMain":null})", true},
      {R"({"client":"Mac","fps":60,"scale":2,"pointsHigh":768,"pointsWide":1024})", true},
      {" \n{" + required + "}\n", true},
      {"", false},
      {"{", false},
      {"{" + required + "} x", false},
      {"{" + required + ",}", false},
      {"[" + required + "]", false},
      {"null", false},
      {"42", false},
      {R"({"pointsHigh":768,"scale":2,"fps":60,"client":"Mac"})", false},
      {R"({"pointsWide":1024,"pointsHigh":768,"scale":2,"fps":60})", false},
      {R"({"pointsWide":null,"pointsHigh":768,"scale":2,"fps":60,"client":"Mac"})", false},
      {R"({"pointsWide":1024.5,"pointsHigh":768,"scale":2,"fps":60,"client":"Mac"})", false},
      // A number without a fraction is the integer, however it is written.
      {R"({"pointsWide":1024.0,"pointsHigh":768,"scale":2,"fps":60,"client":"Mac"})", true},
      {R"({"pointsWide":1e3,"pointsHigh":768,"scale":2,"fps":60,"client":"Mac"})", true},
      {R"({"pointsWide":9007199254740992.0,"pointsHigh":768,"scale":2,"fps":60,"client":"Mac"})", true},
      {R"({"pointsWide":9007199254740994.0,"pointsHigh":768,"scale":2,"fps":60,"client":"Mac"})", false},
      {R"({"pointsWide":1e19,"pointsHigh":768,"scale":2,"fps":60,"client":"Mac"})", false},
      {"{\"pointsWide\":1024,\"pointsHigh\":768,\"scale\":2,\"fps\":60,\"client\":\"Mac\"}\0{"s, false},
      {R"({"pointsWide":"1024","pointsHigh":768,"scale":2,"fps":60,"client":"Mac"})", false},
      {R"({"pointsWide":true,"pointsHigh":768,"scale":2,"fps":60,"client":"Mac"})", false},
      {R"({"pointsWide":9223372036854775807,"pointsHigh":-9223372036854775808,"scale":2,"fps":60,"client":"Mac"})", true},
      {R"({"pointsWide":9223372036854775808,"pointsHigh":768,"scale":2,"fps":60,"client":"Mac"})", false},
      {R"({"pointsWide":-9223372036854775809,"pointsHigh":768,"scale":2,"fps":60,"client":"Mac"})", false},
      {R"({"pointsWide":1024,"pointsHigh":768,"scale":2,"fps":60,"client":7})", false},
      {R"({"pointsWide":1024,"pointsHigh":768,"scale":2,"fps":60,"client":["Mac"]})", false},
      {"{" + required + R"(,"isMain":"true"})", false},
      {"{" + required + R"(,"isMain":1})", false},
      {"{" + required + R"(,"lockIfLost":0})", false},
      {"{" + required + R"(,"wantsPasswordEntryStatus":"yes"})", false},
      {"{" + required + R"(,"desktop":0.5})", false},
      {"{" + required + R"(,"desktop":"0"})", false},
      {"{" + required + R"(,"displayKey":1})", false},
      {"{" + required + R"(,"lockOwner":{}})", false},
      {"{" + required + R"(,"clipboardVersion":18446744073709551615})", false},
      {"{" + required + R"(,"client":"\ud800"})", false},  // lone surrogate
      {"{\"pointsWide\":1024,\"pointsHigh\":768,\"scale\":2,\"fps\":60,\"client\":\"\xFF\"}", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    // Only success is compared; the values are covered by the round trips and the test below.
    EXPECT_EQ(decodeText<Hello>(row.text).has_value(), row.decodes);
  }
}

// With the first pointsWide the record would be 2 pixels wide and invalid, so the final check also
// depends on the second value, 1024, having replaced it.
TEST(Hello, NullReadsAsAbsentAndTheLastDuplicateWins) {
  auto h = decodeText<Hello>(
      R"({"pointsWide":1,"pointsWide":1024,"pointsHigh":768,"scale":2,"fps":60,"client":"Mac","desktop":null,"extra":1})");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->pointsWide, 1024);
  EXPECT_FALSE(h->desktop);
  EXPECT_TRUE(h->valid());
}

// HelloAck

RecoveryInfo someRecovery() {
  RecoveryInfo r;
  r.major = 14;
  r.minor = 4;
  r.fileVault = true;
  r.lanIPv4 = std::vector<std::string>{"192.168.1.5"};
  r.account = "admin";
  return r;
}

TEST(HelloAck, Validity) {
  struct Row {
    const char* name;
    std::function<void(HelloAck&)> change;
    bool valid;
  };
  // Each text field has its own limit: 256 bytes for host, 128 for codec and 80 for source. The
  // pixel bounds match those of Hello, from 320x200 up to 8192 wide and the same area limit. A
  // nested recovery record is left for its own check, so an acknowledgement can be valid while the
  // recovery inside it is not.
  const Row rows[] = {
      {"2048x1536", [](HelloAck&) {}, true},
      {"320x200", [](HelloAck& a) { a.pixelsWide = 320, a.pixelsHigh = 200; }, true},
      {"319 wide", [](HelloAck& a) { a.pixelsWide = 319; }, false},
      {"199 high", [](HelloAck& a) { a.pixelsHigh = 199; }, false},
      {"8193 wide", [](HelloAck& a) { a.pixelsWide = 8193; }, false},
      {"8192x4394", [](HelloAck& a) { a.pixelsWide = 8192, a.pixelsHigh = 4394; }, true},
      {"8192x4395", [](HelloAck& a) { a.pixelsWide = 8192, a.pixelsHigh = 4395; }, false},
      {"extreme sizes", [](HelloAck& a) { a.pixelsWide = kMax, a.pixelsHigh = kMin; }, false},
      {"host of 256", [](HelloAck& a) { a.host = std::string(256, 'h'); }, true},
      {"host of 257", [](HelloAck& a) { a.host = std::string(257, 'h'); }, false},
      {"codec of 128", [](HelloAck& a) { a.codec = std::string(128, 'c'); }, true},
      {"codec of 129", [](HelloAck& a) { a.codec = std::string(129, 'c'); }, false},
      {"source of 80", [](HelloAck& a) { a.source = std::string(80, 's'); }, true},
      {"source of 81", [](HelloAck& a) { a.source = std::string(81, 's'); }, false},
      {"empty source", [](HelloAck& a) { a.source.clear(); }, false},
      {"host with a bar", [](HelloAck& a) { a.host = "a|b"; }, false},
      {"codec with a direction mark", [](HelloAck& a) { a.codec = "hevc\xE2\x80\x8E"; }, false},
      {"invalid recovery is not judged here", [](HelloAck& a) { a.recovery = RecoveryInfo{}; }, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Built anew for each row. The last two arguments are screenCapture and accessibility, in that
    // order.
    HelloAck a(2048, 1536, "hevc-444", "virtual", "Studio", true, false);
    row.change(a);
    EXPECT_EQ(a.valid(), row.valid);
  }
}

TEST(HelloAck, RoundTripsEveryBoundAndAbsence) {
  // The two flags differ on purpose in this record: if the constructor or the encoder swapped
  // them, the expected text would not match.
  HelloAck plain(2048, 1536, "hevc", "virtual", "Studio", false, true);
  // For an optional bool this tests whether a value is present, not what it is, so a present false
  // would fail here.
  EXPECT_FALSE(plain.clipboardVersion || plain.recovery || plain.reduceMotion);
  EXPECT_EQ(plain.encoded(),
            bytesOf(R"({"accessibility":true,"codec":"hevc","host":"Studio","pixelsHigh":1536,"pixelsWide":2048,)"
                    R"("screenCapture":false,"source":"virtual"})"));
  HelloAck full = plain;
  full.clipboardVersion = 1;
  full.recovery = someRecovery();
  // A present false, which must come back as false and not as absent.
  full.reduceMotion = false;
  // Sizes at both ends of the integer range, an empty codec, an overlong source and a host with
  // forbidden characters: valid would refuse each of them, decoding must not.
  HelloAck extremes(kMin, kMax, "", std::string(3000, 's'), "\xE2\x80\x8B|", true, true);
  extremes.clipboardVersion = kMax;
  extremes.recovery = RecoveryInfo{};
  extremes.reduceMotion = true;
  for (const auto& a : {plain, full, extremes}) {
    SCOPED_TRACE(textOf(a.encoded()));
    auto back = HelloAck::decode(a.encoded());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, a);
  }
}

TEST(HelloAck, Decoding) {
  // Again without braces, so the rows can append optional fields to a complete set of required
  // ones.
  const std::string required =
      R"("pixelsWide":2048,"pixelsHigh":1536,"codec":"hevc","source":"virtual","host":"Studio","screenCapture":true,"accessibility":false)";
  struct Row {
    std::string text;
    bool decodes;
  };
  // An optional field may be missing or null, but one that is present with a wrong type fails the
  // whole record. This reaches into recovery: with major but no account, the entire
  // acknowledgement is refused and not just that part. Unknown keys are ignored. A null in a
  // required field such as codec counts as missing, and the numbers 0 and 1 do not pass for
  // booleans.
  const Row rows[] = {
      {"{" + required + "}", true},
      {"{" + required + R"(,"recovery":null,"reduceMotion":null,"clipboardVersion":null,"x":"y"})", true},
      {"{" + required + R"(,"recovery":{"major":14,"account":"a"}})", true},
      {"{" + required + R"(,"recovery":{"major":14}})", false},
      {"{" + required + R"(,"recovery":{"major":"14","account":"a"}})", false},
      {"{" + required + R"(,"recovery":"14.4"})", false},
      {"{" + required + R"(,"recovery":[]})", false},
      {"{" + required + R"(,"reduceMotion":"false"})", false},
      {"{" + required + R"(,"clipboardVersion":1.5})", false},
      {R"({"pixelsWide":2048,"pixelsHigh":1536,"codec":"hevc","source":"virtual","host":"Studio","screenCapture":true})", false},
      {R"({"pixelsWide":2048,"pixelsHigh":1536,"codec":"hevc","source":"virtual","screenCapture":true,"accessibility":false})", false},
      {R"({"pixelsWide":2048,"pixelsHigh":1536,"codec":"hevc","source":"virtual","host":"Studio","screenCapture":1,"accessibility":false})", false},
      {R"({"pixelsWide":2048,"pixelsHigh":1536,"codec":"hevc","source":"virtual","host":"Studio","screenCapture":true,"accessibility":"no"})", false},
      {R"({"pixelsWide":2048.0,"pixelsHigh":1536,"codec":"hevc","source":"virtual","host":"Studio","screenCapture":true,"accessibility":false})", true},
      {R"({"pixelsWide":2048,"pixelsHigh":1536,"codec":null,"source":"virtual","host":"Studio","screenCapture":true,"accessibility":false})", false},
      {"[]", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(decodeText<HelloAck>(row.text).has_value(), row.decodes);
  }
}

// SpacesState

TEST(SpacesState, Validity) {
  using List = std::vector<int64_t>;
  struct Row {
    // Holds the record itself, since three small fields are easier to write out than to change
    // from a base.
    SpacesState state;
    bool valid;
  };
  // count runs from 0 to 256, and active is an index below it, so with a count of 0 no active
  // value fits. hidden lists distinct indices below count and must leave at least one over: two of
  // three pass, three of three fail, and the last row hides 255 of 256. An empty list is fine even
  // for a count of 0. The active index may itself be in the list, as in 3, 0, {0, 1}.
  const Row rows[] = {
      {{0, std::nullopt, std::nullopt}, true},
      {{0, std::nullopt, List{}}, true},
      {{0, 0, std::nullopt}, false},
      {{256, 255, std::nullopt}, true},
      {{257, std::nullopt, std::nullopt}, false},
      {{-1, std::nullopt, std::nullopt}, false},
      {{3, 2, std::nullopt}, true},
      {{3, 3, std::nullopt}, false},
      {{3, -1, std::nullopt}, false},
      {{3, 0, List{0, 1}}, true},
      {{3, std::nullopt, List{2, 0}}, true},
      {{3, std::nullopt, List{0, 1, 2}}, false},
      {{3, std::nullopt, List{1, 1}}, false},
      {{3, std::nullopt, List{3}}, false},
      {{3, std::nullopt, List{-1}}, false},
      {{1, std::nullopt, List{0}}, false},
      {{256, std::nullopt, [] { List l; for (int64_t i = 0; i < 255; ++i) l.push_back(i); return l; }()}, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(textOf(row.state.encoded()));
    EXPECT_EQ(row.state.valid(), row.valid);
  }
}

TEST(SpacesState, RoundTripsAndDecoding) {
  // The second case has a present but empty list, which must not come back as absent. The third
  // breaks the range rules throughout and still has to round-trip.
  const SpacesState cases[] = {
      {0, std::nullopt, std::nullopt},
      {3, 1, std::vector<int64_t>{}},
      {kMax, kMin, std::vector<int64_t>{kMin, 0, kMax, 7}},
  };
  for (const auto& s : cases) {
    SCOPED_TRACE(textOf(s.encoded()));
    auto back = SpacesState::decode(s.encoded());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, s);
  }
  // The absent hidden list leaves no key behind.
  EXPECT_EQ(SpacesState({4, 2, std::nullopt}).encoded(), bytesOf(R"({"active":2,"count":4})"));

  struct Row {
    const char* text;
    bool decodes;
  };
  // One bad element in hidden fails the whole record; it is not skipped. The list also has to be
  // an array, so an object with numbered keys does not pass, while the unknown key "shown" is
  // ignored.
  const Row rows[] = {
      {R"({"count":3,"active":null,"hidden":null,"shown":[0]})", true},
      {R"({"count":3,"hidden":[]})", true},
      {R"({"active":0})", false},
      {R"({"count":3.0})", true},
      {R"({"count":"3"})", false},
      {R"({"count":3,"active":true})", false},
      {R"({"count":3,"hidden":1})", false},
      {R"({"count":3,"hidden":[1.5]})", false},
      {R"({"count":3,"hidden":[null]})", false},
      {R"({"count":3,"hidden":["1"]})", false},
      {R"({"count":3,"hidden":{"0":1}})", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(decodeText<SpacesState>(row.text).has_value(), row.decodes);
  }
}

// BarInfo

BarInfo bar(int64_t desktop) { return {desktop, 1920, {{0, 0, 160, 90}, {170, 0, 160, 90}}, std::nullopt}; }

// The result starts with the record itself, stripped of its more list, followed by the entries of
// that list in order. That is why the first expected element is a plain bar(0) and not b.
TEST(BarInfo, AllFlattensOneLevel) {
  BarInfo b = bar(0);
  EXPECT_EQ(b.all(), std::vector<BarInfo>{bar(0)});
  b.more = std::vector<BarInfo>{bar(1), bar(2)};
  EXPECT_EQ(b.all(), (std::vector<BarInfo>{bar(0), bar(1), bar(2)}));
  // A present but empty list gives the same result as an absent one.
  b.more = std::vector<BarInfo>{};
  EXPECT_EQ(b.all(), std::vector<BarInfo>{bar(0)});
  // A nested `more` stays as it is; `valid` refuses such a record.
  BarInfo nested = bar(1);
  nested.more = std::vector<BarInfo>{bar(2)};
  b.more = std::vector<BarInfo>{nested};
  EXPECT_EQ(b.all(), (std::vector<BarInfo>{bar(0), nested}));
}

TEST(BarInfo, Validity) {
  const double nan = std::nan("");
  // Builds a record with n further displays. The modulo keeps desktop numbers within 0 to 7: with
  // n = 7 they are 1 to 7 beside the outer 0, eight distinct ones. With n = 8 the last wraps to 0
  // and repeats the outer desktop, so the ninth display breaks the uniqueness rule as well as the
  // count.
  auto withMore = [](int n) {
    BarInfo b = bar(0);
    b.more = std::vector<BarInfo>{};
    for (int i = 1; i <= n; ++i) b.more->push_back(bar(i % 8));
    return b;
  };
  struct Row {
    const char* name;
    // A factory and not a stored record, so each row can build its nesting in place.
    std::function<BarInfo()> make;
    bool valid;
  };
  // Desktop numbers must be unique across the outer record and its more list together, and entries
  // in that list obey the same rules as the outer one. A thumbnail is exactly four numbers, of
  // which the last two must be above zero, with magnitudes up to 32768. NaN gets its own rows
  // because every ordered comparison with it is false, so a test that only looks for values too
  // small or too large would let it through.
  const Row rows[] = {
      {"one display", [] { return bar(0); }, true},
      {"no thumbnails", [] { BarInfo b = bar(0); b.thumbnails.clear(); return b; }, true},
      {"empty more", [] { BarInfo b = bar(0); b.more = std::vector<BarInfo>{}; return b; }, true},
      {"eight displays", [&] { return withMore(7); }, true},
      {"nine displays", [&] { return withMore(8); }, false},
      {"same desktop twice", [] { BarInfo b = bar(3); b.more = std::vector<BarInfo>{bar(1), bar(3)}; return b; }, false},
      {"same desktop twice in more", [] { BarInfo b = bar(0); b.more = std::vector<BarInfo>{bar(1), bar(1)}; return b; }, false},
      {"more inside more, even empty",
       [] {
         BarInfo inner = bar(1);
         // Empty on purpose: the presence of a second level is refused, not its content.
         inner.more = std::vector<BarInfo>{};
         BarInfo b = bar(0);
         b.more = std::vector<BarInfo>{inner};
         return b;
       },
       false},
      {"desktop 7", [] { return bar(7); }, true},
      {"desktop 8", [] { return bar(8); }, false},
      {"desktop -1", [] { return bar(-1); }, false},
      {"bad desktop in more", [] { BarInfo b = bar(0); b.more = std::vector<BarInfo>{bar(9)}; return b; }, false},
      {"width 1", [] { BarInfo b = bar(0); b.displayWidth = 1; return b; }, true},
      {"width 16384", [] { BarInfo b = bar(0); b.displayWidth = 16384; return b; }, true},
      {"width 0.99", [] { BarInfo b = bar(0); b.displayWidth = 0.99; return b; }, false},
      {"width 16384.5", [] { BarInfo b = bar(0); b.displayWidth = 16384.5; return b; }, false},
      {"width NaN", [&] { BarInfo b = bar(0); b.displayWidth = nan; return b; }, false},
      {"256 thumbnails", [] { BarInfo b = bar(0); b.thumbnails.assign(256, {1, 1, 1, 1}); return b; }, true},
      {"257 thumbnails", [] { BarInfo b = bar(0); b.thumbnails.assign(257, {1, 1, 1, 1}); return b; }, false},
      {"three numbers", [] { BarInfo b = bar(0); b.thumbnails.push_back({0, 0, 10}); return b; }, false},
      {"five numbers", [] { BarInfo b = bar(0); b.thumbnails.push_back({0, 0, 10, 10, 0}); return b; }, false},
      {"width 0", [] { BarInfo b = bar(0); b.thumbnails.push_back({0, 0, 0, 10}); return b; }, false},
      {"height -1", [] { BarInfo b = bar(0); b.thumbnails.push_back({0, 0, 10, -1}); return b; }, false},
      {"coordinates at 32768", [] { BarInfo b = bar(0); b.thumbnails.push_back({-32768, 32768, 32768, 32768}); return b; }, true},
      {"coordinate beyond 32768", [] { BarInfo b = bar(0); b.thumbnails.push_back({-32768.5, 0, 10, 10}); return b; }, false},
      {"NaN coordinate", [&] { BarInfo b = bar(0); b.thumbnails.push_back({nan, 0, 10, 10}); return b; }, false},
      {"NaN height", [&] { BarInfo b = bar(0); b.thumbnails.push_back({0, 0, 10, nan}); return b; }, false},
      {"bad thumbnail in more",
       [] {
         BarInfo b = bar(0);
         b.more = std::vector<BarInfo>{bar(1)};
         (*b.more)[0].thumbnails.push_back({0, 0, 10});
         return b;
       },
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.make().valid(), row.valid);
  }
}

TEST(BarInfo, RoundTripsAndDecoding) {
  // Two levels of more, which valid refuses, but decoding has to keep them as they are.
  BarInfo nested = bar(0);
  BarInfo inner = bar(1);
  inner.more = std::vector<BarInfo>{bar(2)};
  // Negative zero compares equal to zero, so this checks that the value is accepted and not that
  // its sign survives.
  nested.more = std::vector<BarInfo>{inner, BarInfo{kMax, -0.0, {}, std::vector<BarInfo>{}}};
  // The largest and smallest doubles and 0.1 come back equal only if encoding writes enough digits
  // to identify each double exactly. The second thumbnail is empty, a shape that decoding leaves
  // to valid.
  BarInfo extremes{kMin, std::numeric_limits<double>::max(),
                   {{std::numeric_limits<double>::lowest(), std::numeric_limits<double>::denorm_min(), 0.1, 1e300}, {}},
                   std::nullopt};
  for (const auto& b : {bar(0), nested, extremes}) {
    SCOPED_TRACE(textOf(b.encoded()));
    auto back = BarInfo::decode(b.encoded());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, b);
  }

  struct Row {
    const char* text;
    bool decodes;
  };
  // displayWidth is a double, so 18446744073709551615 is accepted here although it would be too
  // large for an integer field, while 1e400 exceeds even a double and fails. A thumbnail of three
  // numbers decodes, as its length is a matter for valid, but one that is not an array of numbers
  // does not. A fault in a more list fails the outermost record, even two levels down.
  const Row rows[] = {
      {R"({"desktop":0,"displayWidth":1920,"thumbnails":[[0,0,160,90]]})", true},
      {R"({"desktop":0,"displayWidth":1920.5,"thumbnails":[],"more":null,"title":"x"})", true},
      {R"({"desktop":0,"displayWidth":18446744073709551615,"thumbnails":[]})", true},
      {R"({"desktop":0,"displayWidth":1920,"thumbnails":[[0,0,160]],"more":[{"desktop":1,"displayWidth":1,"thumbnails":[],"more":[]}]})", true},
      {R"({"displayWidth":1920,"thumbnails":[]})", false},
      {R"({"desktop":0,"thumbnails":[]})", false},
      {R"({"desktop":0,"displayWidth":1920})", false},
      {R"({"desktop":0.0,"displayWidth":1920,"thumbnails":[]})", true},
      {R"({"desktop":0,"displayWidth":"1920","thumbnails":[]})", false},
      {R"({"desktop":0,"displayWidth":1920,"thumbnails":[[0,0,"160",90]]})", false},
      {R"({"desktop":0,"displayWidth":1920,"thumbnails":[[0,0,null,90]]})", false},
      {R"({"desktop":0,"displayWidth":1920,"thumbnails":[0,0,160,90]})", false},
      {R"({"desktop":0,"displayWidth":1920,"thumbnails":{}})", false},
      {R"({"desktop":0,"displayWidth":1e400,"thumbnails":[]})", false},
      {R"({"desktop":0,"displayWidth":1920,"thumbnails":[],"more":{}})", false},
      {R"({"desktop":0,"displayWidth":1920,"thumbnails":[],"more":[null]})", false},
      {R"({"desktop":0,"displayWidth":1920,"thumbnails":[],"more":[{"desktop":1,"displayWidth":1}]})", false},
      {R"({"desktop":0,"displayWidth":1920,"thumbnails":[],"more":[{"desktop":1,"displayWidth":1,"thumbnails":[],"more":[7]}]})", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(decodeText<BarInfo>(row.text).has_value(), row.decodes);
  }
}

// The largest barDisplay payload nests records as deep as it can; decoding, comparing and
// freeing that must not exhaust the stack.
TEST(BarInfo, DeepNestingWithinTheLargestPayload) {
  // Each level costs 54 bytes to open and 2 to close, about the least a record with its required
  // fields can take, so the nesting gets as deep as the size allows.
  const std::string open = R"({"desktop":0,"displayWidth":1,"thumbnails":[],"more":[)";
  const std::string close = "]}";
  const std::string leaf = R"({"desktop":0,"displayWidth":1,"thumbnails":[]})";
  // (65536 - 46) / 56 rounds down to 1169 levels, which gives a text of 1169 * 56 + 46 = 65510
  // bytes.
  size_t depth = (65536 - leaf.size()) / (open.size() + close.size());
  std::string text;
  for (size_t i = 0; i < depth; ++i) text += open;
  text += leaf;
  for (size_t i = 0; i < depth; ++i) text += close;
  ASSERT_LE(text.size(), 65536u);
  auto b = decodeText<BarInfo>(text);
  ASSERT_TRUE(b);
  // The depth is refused only at this stage, after the full structure has been built, so decoding
  // itself has to cope with it.
  EXPECT_FALSE(b->valid());
  // Encoding, decoding again and comparing each have to get through all the levels, and so does
  // freeing both copies.
  EXPECT_EQ(BarInfo::decode(b->encoded()), b);
}

}  // namespace

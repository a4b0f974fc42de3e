// The JSON records of the session messages hello, helloAck, spaces and barDisplay and their
// acceptance rules (texts by the common rule of Validation.hpp).
// All pure values and functions; any thread.
//
// JSON form: one object keyed by the field names. Optional fields are written only when
// present and read as absent when missing or null; unknown keys are ignored. Decoding fails
// on a missing required key or a value of the wrong type: an integer field refuses a
// fraction and anything outside signed 64 bits (an integral 2.0 or 1e2 is the integer), a
// Boolean field refuses numbers and texts. `decode` also fails on bytes that are no JSON or
// hold a raw NUL. `encoded` is compact.
#pragma once

#include "Foundation/Bytes.hpp"
#include "VXShared/Recovery.hpp"
#include "VXShared/Validation.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vx {

// The viewer's opening request.
struct Hello {
  std::optional<bool> wantsPasswordEntryStatus;
  std::optional<int64_t> clipboardVersion;
  int64_t pointsWide = 0;
  int64_t pointsHigh = 0;
  int64_t scale = 0;
  int64_t fps = 0;
  std::string client;
  std::optional<int64_t> desktop;
  std::optional<int64_t> originX;
  std::optional<int64_t> originY;
  std::optional<bool> isMain;
  std::optional<std::string> displayKey;
  std::optional<int64_t> captureWide;
  std::optional<int64_t> captureHigh;
  std::optional<int64_t> mbps;
  std::optional<std::string> lockClientID;
  std::optional<std::string> lockOwner;
  std::optional<bool> lockIfLost;

  Hello() = default;
  // The required fields and `desktop`; everything else absent.
  Hello(int64_t pointsWide, int64_t pointsHigh, int64_t scale, int64_t fps, std::string client,
        std::optional<int64_t> desktop);

  bool operator==(const Hello&) const = default;

  // The desktop request's bounds. The lock and clipboard fields are left to their users.
  bool valid() const;

  static std::optional<Hello> fromJSON(const nlohmann::json& json);
  static std::optional<Hello> decode(ByteSpan payload);
  nlohmann::json toJSON() const;
  Bytes encoded() const;
};

// The host's answer to a hello.
struct HelloAck {
  std::optional<int64_t> clipboardVersion;
  int64_t pixelsWide = 0;
  int64_t pixelsHigh = 0;
  std::string codec;
  std::string source;
  std::string host;
  bool screenCapture = false;
  bool accessibility = false;
  std::optional<RecoveryInfo> recovery;
  std::optional<bool> reduceMotion;

  HelloAck() = default;
  // `clipboardVersion`, `recovery` and `reduceMotion` absent.
  HelloAck(int64_t pixelsWide, int64_t pixelsHigh, std::string codec, std::string source, std::string host,
           bool screenCapture, bool accessibility);

  bool operator==(const HelloAck&) const = default;

  // The stream size and the texts; `recovery` has its own rule (`RecoveryInfo::valid`).
  bool valid() const;

  static std::optional<HelloAck> fromJSON(const nlohmann::json& json);
  static std::optional<HelloAck> decode(ByteSpan payload);
  nlohmann::json toJSON() const;
  Bytes encoded() const;
};

// The host's desktops as offered to viewers.
struct SpacesState {
  int64_t count = 0;
  std::optional<int64_t> active;
  std::optional<std::vector<int64_t>> hidden;

  bool operator==(const SpacesState&) const = default;

  // At most 256 desktops, `active` one of them, `hidden` distinct indexes that leave at
  // least one desktop visible.
  bool valid() const;

  static std::optional<SpacesState> fromJSON(const nlohmann::json& json);
  static std::optional<SpacesState> decode(ByteSpan payload);
  nlohmann::json toJSON() const;
  Bytes encoded() const;
};

// The desktop bar as seen on one of the host's virtual displays, with the same for further
// displays in `more`.
struct BarInfo {
  int64_t desktop = 0;
  double displayWidth = 0;
  std::vector<std::vector<double>> thumbnails;  // x, y, width, height each
  std::optional<std::vector<BarInfo>> more;

  bool operator==(const BarInfo&) const = default;

  // This record without `more`, then the records of `more` as they are.
  std::vector<BarInfo> all() const;
  // Over this record and those of `more`: at most 8 records, one level of `more` only,
  // distinct desktops, every number in range; NaN fails.
  bool valid() const;

  static std::optional<BarInfo> fromJSON(const nlohmann::json& json);
  static std::optional<BarInfo> decode(ByteSpan payload);
  nlohmann::json toJSON() const;
  Bytes encoded() const;
};

}  // namespace vx

// The cursor broadcast: while sessions exist, a look at the system cursor every 50 ms, and
// its shape (hot spot, size in points, PNG) sent to every session whenever it changes. An
// unchanged cursor is recognised from its hot spot, size and pixels, before any encoding.
//
// The controller owns one and calls it on the main queue; the timer runs there too and
// holds the broadcast weakly.
#pragma once

#include "Foundation/Bytes.hpp"
#include "Foundation/Dispatch/Dispatch.hpp"
#include "Foundation/Geometry.hpp"
#include "Platform/ImageCoding.hpp"
#include "Platform/SystemCursor.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace vx {

class CursorBroadcast final : public std::enable_shared_from_this<CursorBroadcast> {
 public:
  static constexpr Nanos period = 50ms;
  static constexpr int64_t maxSide = 1024;          // pixels, each way
  static constexpr int64_t maxBytesPerRow = 16384;

  struct Links {
    // Whether the controller has any session.
    std::function<bool()> hasSessions;
    // Sends the encoded `CursorShape` as a `cursor` message to every session.
    std::function<void(const Bytes& shape)> sendToAll;
  };

  // Without a cursor or image service (a desktop that has none), the ticks do nothing.
  static std::shared_ptr<CursorBroadcast> make(std::shared_ptr<SystemCursor> cursor,
                                               std::shared_ptr<ImageCoding> coding, QueueRef queue, Links links);

  // A session's stream started: with `poll` (the host shows its screen), the 50 ms poll
  // starts unless it runs; the session gets the last shape sent, when there is one.
  void sessionStarted(bool poll, const std::function<void(const Bytes& shape)>& send);
  // The last session ended: the poll stops and everything seen is forgotten, so that the
  // next session gets a fresh shape.
  void sessionsEnded();
  // One look at the cursor; what the timer runs.
  void cursorTick();

  bool isPolling() const { return cursorTimer_ != nullptr; }
  // The encoded `CursorShape` last sent; empty when none was.
  const Bytes& lastCursor() const { return lastCursor_; }

  CursorBroadcast(std::shared_ptr<SystemCursor> cursor, std::shared_ptr<ImageCoding> coding, QueueRef queue,
                  Links links);
  CursorBroadcast(const CursorBroadcast&) = delete;
  CursorBroadcast& operator=(const CursorBroadcast&) = delete;

 private:
  // What the last full check saw of the cursor.
  struct Seen {
    Point hotSpot;
    Size size;
  };

  const std::shared_ptr<SystemCursor> cursor_;
  const std::shared_ptr<ImageCoding> coding_;
  const QueueRef queue_;
  const Links links_;
  TimerRef cursorTimer_;
  std::shared_ptr<const void> cachedCursor_;
  std::optional<Seen> cachedSeen_;
  Bytes cachedPixels_;
  int64_t cachedWidth_ = 0;
  int64_t cachedHeight_ = 0;
  Bytes lastCursor_;
};

// The bitmap the broadcast sends of a cursor's representations: the one widest in pixels,
// the first of equal widths; nothing when none is a bitmap.
std::optional<CursorBitmap> widestCursorBitmap(const std::vector<std::optional<CursorBitmap>>& representations);

}  // namespace vx

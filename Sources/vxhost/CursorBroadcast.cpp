/*
 * Polls the system cursor and sends its encoded shape to the sessions when it has changed. A tick
 * picks a bitmap, checks its layout, compares it with the cached one and only then encodes; a
 * failure on the way leaves the cache as it was, so the next tick tries again. The cache and the
 * last shape sent are plain members without a lock, so calls belong on the one queue the timer
 * uses.
 */
#include "vxhost/CursorBroadcast.hpp"

#include "VXShared/Wire.hpp"

#include <algorithm>
#include <cstring>

namespace vx {
namespace {

// The bitmap's pixel bytes (bytes per row times height of its data), when it is one the
// broadcast may send; data shorter than that counts as none.
std::optional<ByteSpan> sendablePixels(const CursorBitmap& b) {
  if (b.planar || !b.data) return std::nullopt;
  if (b.pixelsWide < 1 || b.pixelsWide > CursorBroadcast::maxSide || b.pixelsHigh < 1 ||
      b.pixelsHigh > CursorBroadcast::maxSide || b.bytesPerRow < 1 || b.bytesPerRow > CursorBroadcast::maxBytesPerRow)
    return std::nullopt;
  // The limits above keep this product at 16384 × 1024 bytes (16 MiB) at most, so it cannot
  // overflow.
  const size_t count = size_t(b.bytesPerRow) * size_t(b.pixelsHigh);
  if (b.data->size() < count) return std::nullopt;
  return ByteSpan(b.data->data(), count);
}

std::optional<Bytes> encodePNG(ImageCoding& coding, const CursorBitmap& b, ByteSpan pixels) {
  const size_t row = size_t(b.pixelsWide) * 4;
  // Rows may carry padding: 32 pixels need 128 bytes, and with 256 bytes per row the other 128 are
  // left out of the image. A row with fewer than four bytes per pixel is refused, since the copy
  // would run into the next row or past the end.
  if (size_t(b.bytesPerRow) < row) return std::nullopt;
  RasterImage image{uint32_t(b.pixelsWide), uint32_t(b.pixelsHigh), Bytes(row * size_t(b.pixelsHigh))};
  for (int64_t y = 0; y < b.pixelsHigh; ++y)
    std::memcpy(&image.rgba[size_t(y) * row], &pixels[size_t(y) * size_t(b.bytesPerRow)], row);
  return coding.encodePNG(image);
}

}  // namespace

std::optional<CursorBitmap> widestCursorBitmap(const std::vector<std::optional<CursorBitmap>>& representations) {
  const CursorBitmap* best = nullptr;
  for (const auto& r : representations)
    if (r && (!best || r->pixelsWide > best->pixelsWide)) best = &*r;
  if (!best) return std::nullopt;
  return *best;
}

std::shared_ptr<CursorBroadcast> CursorBroadcast::make(std::shared_ptr<SystemCursor> cursor,
                                                       std::shared_ptr<ImageCoding> coding, QueueRef queue,
                                                       Links links) {
  return std::make_shared<CursorBroadcast>(std::move(cursor), std::move(coding), std::move(queue), std::move(links));
}

CursorBroadcast::CursorBroadcast(std::shared_ptr<SystemCursor> cursor, std::shared_ptr<ImageCoding> coding,
                                 QueueRef queue, Links links)
    : cursor_(std::move(cursor)), coding_(std::move(coding)), queue_(std::move(queue)), links_(std::move(links)) {}

void CursorBroadcast::sessionStarted(bool poll, const std::function<void(const Bytes&)>& send) {
  if (poll && !cursorTimer_)
    cursorTimer_ = DispatchTimer::make(queue_, period, period, 0ns,
                                       weakly(shared_from_this(), [](CursorBroadcast& b) { b.cursorTick(); }));
  // The ticks send nothing while the cursor stays the same, so a session that joins later has to
  // get the stored shape here.
  if (!lastCursor_.empty()) send(lastCursor_);
}

void CursorBroadcast::sessionsEnded() {
  if (cursorTimer_) cursorTimer_->cancel();
  cursorTimer_.reset();
  cachedCursor_.reset();
  cachedSeen_.reset();
  cachedPixels_.clear();
  cachedWidth_ = cachedHeight_ = 0;
  lastCursor_.clear();
}

void CursorBroadcast::cursorTick() {
  // A desktop without a cursor service has nothing to send.
  if (!cursor_ || !coding_ || !links_.hasSessions()) return;
  auto cursor = cursor_->current();
  if (!cursor) return;
  auto bitmap = widestCursorBitmap(cursor->representations);
  // Drawing the cursor is the fallback for one that has no bitmap among its representations.
  if (!bitmap) bitmap = cursor_->render(*cursor);
  if (!bitmap) return;
  auto pixels = sendablePixels(*bitmap);
  if (!pixels) return;

  // A cursor that looks as it did costs a comparison, never an encoding.
  if (cachedCursor_ && cachedSeen_->hotSpot == cursor->hotSpot && cachedSeen_->size == cursor->size &&
      cachedWidth_ == bitmap->pixelsWide && cachedHeight_ == bitmap->pixelsHigh &&
      std::equal(pixels->begin(), pixels->end(), cachedPixels_.begin(), cachedPixels_.end()))
    return;

  auto png = encodePNG(*coding_, *bitmap, *pixels);
  if (!png) return;
  cachedPixels_.assign(pixels->begin(), pixels->end());
  cachedWidth_ = bitmap->pixelsWide;
  cachedHeight_ = bitmap->pixelsHigh;
  Bytes shape = CursorShape{cursor->hotSpot.x, cursor->hotSpot.y, cursor->size.width, cursor->size.height,
                            std::move(*png)}
                    .encoded();
  // Set together with cachedSeen_: the comparison above tests only cachedCursor_ before it reads
  // cachedSeen_.
  cachedCursor_ = cursor->object;
  cachedSeen_ = Seen{cursor->hotSpot, cursor->size};
  // The comparison above includes row padding, so a change there alone can come this far and still
  // give the shape already sent.
  if (shape == lastCursor_) return;
  lastCursor_ = std::move(shape);
  links_.sendToAll(lastCursor_);
}

}  // namespace vx

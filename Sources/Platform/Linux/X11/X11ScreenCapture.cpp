/*
 * Captures the root window into shared memory and hands each picture out as a reference-counted
 * frame, scaled and letterboxed when the output size differs from the display's. make checks the
 * extensions and setUp the pixel format before a damage object starts reporting changes. A grab
 * drains those notices, may answer idle, and otherwise takes memory from the pool, resets the
 * damage and then reads the picture. The frame's deleter returns the memory to the pool from
 * whichever thread drops the last reference. Only the pool is locked; the scaler and sizes are
 * not, so calls on one capture must not overlap.
 */
#include "Platform/Linux/X11/X11ScreenCapture.hpp"

#include "Foundation/Dispatch/Dispatch.hpp"
#include "Platform/Linux/X11/X11Internal.hpp"

#include <sys/mman.h>
#include <unistd.h>
#include <xcb/damage.h>
#include <xcb/shm.h>

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

namespace vx {

namespace {

// Limits the spare items of each kind, not the frames in use: when the pool is empty, read()
// allocates another.
constexpr size_t keptFree = 3;
constexpr size_t strideAlignment = 64;

// Rounds a row of 4-byte pixels up to a multiple of 64: width 1366 needs 5464 bytes and gets 5504,
// while 1920 needs 7680 and stays as it is.
size_t alignedStride(uint32_t width) {
  return (size_t{width} * 4 + strideAlignment - 1) / strideAlignment * strideAlignment;
}

// One shared-memory segment the server writes pictures into: a memfd, mapped here and
// attached there. Nothing outlives a crash of either side.
struct Segment {
  std::weak_ptr<X11Connection> connection;
  uint32_t id = 0;
  uint8_t* memory = nullptr;
  size_t size = 0;

  // The weak pointer lets a frame outlive the connection. When the connection is gone there is
  // nothing to detach, as the server drops a client's attachments with it, but the mapping is ours
  // and is always undone. An id of zero means the attach never succeeded.
  ~Segment() {
    if (auto c = connection.lock(); c && id && c->isAlive()) {
      x11::SigpipeGuard guard;
      xcb_shm_detach(c->raw(), id);
      xcb_flush(c->raw());
    }
    if (memory) munmap(memory, size);
  }
};

std::unique_ptr<Segment> makeSegment(const std::shared_ptr<X11Connection>& connection, size_t size) {
  auto segment = std::make_unique<Segment>();
  segment->connection = connection;
  int fd = memfd_create("vx-x11-capture", MFD_CLOEXEC);
  if (fd < 0) return nullptr;
  if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
    close(fd);
    return nullptr;
  }
  // Mapped before the descriptor is handed over, because xcb closes it after sending; the mapping
  // stays valid without it. Up to this point each failure has to close the descriptor here.
  void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (memory == MAP_FAILED) {
    close(fd);
    return nullptr;
  }
  segment->memory = static_cast<uint8_t*>(memory);
  segment->size = size;
  x11::SigpipeGuard guard;
  xcb_connection_t* c = connection->raw();
  uint32_t id = xcb_generate_id(c);
  // xcb closes the descriptor once it has been sent.
  x11::Reply<xcb_generic_error_t> error(xcb_request_check(c, xcb_shm_attach_fd_checked(c, id, fd, 0)));
  if (error || !connection->isAlive()) return nullptr;
  // Set only after the server confirmed the attach, so that a failed segment is unmapped by its
  // destructor but not detached.
  segment->id = id;
  return segment;
}

// Frame memory of the scaled path; zeroed once, so that the letterbox bars stay black.
struct Buffer {
  uint8_t* memory = nullptr;
  size_t size = 0;
  ~Buffer() { std::free(memory); }
};

// aligned_alloc wants a size that is a multiple of the alignment. The pool's bufferSize is, being
// a 64-byte-aligned stride times the height.
std::unique_ptr<Buffer> makeBuffer(size_t size) {
  auto buffer = std::make_unique<Buffer>();
  buffer->memory = static_cast<uint8_t*>(std::aligned_alloc(strideAlignment, size));
  if (!buffer->memory) return nullptr;
  std::memset(buffer->memory, 0, size);
  buffer->size = size;
  return buffer;
}

void noRelease(void*, uint8_t*) {}

}  // namespace

// Free segments and buffers, of the current sizes. Frames give theirs back from any thread;
// one of another size (the display changed meanwhile), or one returned after the capture
// went, is freed instead.
struct X11ScreenCapture::Pool {
  // Guards both lists and both sizes, since frames come back on other threads while read() takes
  // memory.
  std::mutex mutex;
  size_t segmentSize = 0;
  size_t bufferSize = 0;
  std::vector<std::unique_ptr<Segment>> segments;
  std::vector<std::unique_ptr<Buffer>> buffers;

  // Keeps the item if it fits; hands back one that is to be freed, outside the lock, since
  // detaching a segment talks to the server.
  template <class T>
  [[nodiscard]] static std::unique_ptr<T> give(std::vector<std::unique_ptr<T>>& list, size_t wanted,
                                               std::unique_ptr<T> item) {
    // The size test keeps each list to one size, which is why take() can hand out any item
    // unchecked. After a change from 1920x1080 to 1280x720, a late segment of 8294400 bytes no
    // longer matches 3686400 and goes back to the caller to be freed.
    if (!item || item->size != wanted || list.size() >= keptFree) return item;
    list.push_back(std::move(item));
    return nullptr;
  }
  // Takes the item returned last. Null means the caller has to allocate, which read() does after
  // releasing the lock.
  template <class T>
  static std::unique_ptr<T> take(std::vector<std::unique_ptr<T>>& list) {
    if (list.empty()) return nullptr;
    auto item = std::move(list.back());
    list.pop_back();
    return item;
  }
};

namespace {

// Gives a frame's memory back when its last reference goes.
struct FrameRelease {
  // Weak, so that frames still held do not keep the pool alive after the capture has gone.
  std::weak_ptr<X11ScreenCapture::Pool> pool;
  Segment* segment = nullptr;
  Buffer* buffer = nullptr;

  void operator()(X11Frame* frame) const {
    delete frame;
    // Declared before the lock so that they are destroyed after it: whatever give() hands back is
    // then freed with the mutex released. With the pool gone, the early return frees both the same
    // way. One of the two pointers is null for each frame, and give() passes a null through.
    std::unique_ptr<Segment> s(segment);
    std::unique_ptr<Buffer> b(buffer);
    auto p = pool.lock();
    if (!p) return;
    std::lock_guard lock(p->mutex);
    s = X11ScreenCapture::Pool::give(p->segments, p->segmentSize, std::move(s));
    b = X11ScreenCapture::Pool::give(p->buffers, p->bufferSize, std::move(b));
  }
};

}  // namespace

// The smaller ratio wins, so the whole picture fits. For 1920x1200 into 1280x720 the ratios are
// 0.667 and 0.6; the picture becomes 1152x720 at x 64, y 0, and contentRect, in fractions of the
// output, starts at 0.05 and is 0.9 wide. A side is at least one pixel even for extreme shapes. An
// empty source or output gives the default box.
X11Letterbox letterbox(X11Size source, X11Size output) {
  X11Letterbox box;
  if (source.width == 0 || source.height == 0 || output.width == 0 || output.height == 0) return box;
  const double scale = std::min(double(output.width) / source.width, double(output.height) / source.height);
  auto fit = [](double v, uint32_t limit) {
    return std::clamp<uint32_t>(static_cast<uint32_t>(std::lround(v)), 1, limit);
  };
  box.size = {fit(source.width * scale, output.width), fit(source.height * scale, output.height)};
  box.x = (output.width - box.size.width) / 2;
  box.y = (output.height - box.size.height) / 2;
  box.contentRect = {{double(box.x) / output.width, double(box.y) / output.height},
                     {double(box.size.width) / output.width, double(box.size.height) / output.height}};
  return box;
}

// BGR0 to BGR0 at the letterbox's size, into the content rectangle of the output. The
// frames wrap our memory in buffers that free nothing: the threaded entry point wants
// reference-counted frames and would copy plain ones.
struct X11ScreenCapture::Scaler {
  SwsContext* context = nullptr;
  AVFrame* source = av_frame_alloc();
  AVFrame* destination = av_frame_alloc();
  X11Letterbox box;
  X11Size input;

  ~Scaler() {
    av_frame_free(&source);
    av_frame_free(&destination);
    sws_freeContext(context);
  }

  // The context is fixed to one pair of sizes, so readGeometry builds a new one when the display
  // changes. On any failure the destructor frees what was already allocated.
  static std::unique_ptr<Scaler> make(X11Size input, X11Size output, int threads) {
    auto s = std::make_unique<Scaler>();
    s->input = input;
    s->box = letterbox(input, output);
    s->context = sws_alloc_context();
    if (!s->context || !s->source || !s->destination) return nullptr;
    av_opt_set_int(s->context, "srcw", input.width, 0);
    av_opt_set_int(s->context, "srch", input.height, 0);
    av_opt_set_pixel_fmt(s->context, "src_format", AV_PIX_FMT_BGR0, 0);
    av_opt_set_int(s->context, "dstw", s->box.size.width, 0);
    av_opt_set_int(s->context, "dsth", s->box.size.height, 0);
    av_opt_set_pixel_fmt(s->context, "dst_format", AV_PIX_FMT_BGR0, 0);
    // Averaging keeps thin lines and text legible when shrinking; bicubic when enlarging.
    const bool shrinks = s->box.size.width < input.width || s->box.size.height < input.height;
    av_opt_set_int(s->context, "sws_flags", shrinks ? SWS_AREA : SWS_BICUBIC, 0);
    av_opt_set_int(s->context, "threads", std::max(1, threads), 0);
    if (sws_init_context(s->context, nullptr, nullptr) < 0) return nullptr;
    return s;
  }

  // The explicit release function matters: given none, av_buffer_create would free the memory
  // itself once the frame is unreferenced, although a Segment or Buffer owns it.
  static bool wrap(AVFrame* frame, uint8_t* data, size_t size, size_t stride, X11Size extent) {
    frame->buf[0] = av_buffer_create(data, size, noRelease, nullptr, 0);
    if (!frame->buf[0]) return false;
    frame->data[0] = data;
    frame->linesize[0] = static_cast<int>(stride);
    frame->width = static_cast<int>(extent.width);
    frame->height = static_cast<int>(extent.height);
    frame->format = AV_PIX_FMT_BGR0;
    return true;
  }

  bool scale(const Segment& from, size_t fromStride, Buffer& to, size_t toStride) {
    // The first pixel of the content rectangle. With the box at x 64, y 0 it lies 256 bytes into
    // the buffer. Rows still advance by the full output stride, so scaling leaves the bars at
    // either side as they were zeroed.
    uint8_t* origin = to.memory + box.y * toStride + size_t{box.x} * 4;
    bool ok = wrap(source, from.memory, from.size, fromStride, input) &&
              wrap(destination, origin, to.size - (origin - to.memory), toStride, box.size) &&
              sws_scale_frame(context, destination, source) >= 0;
    // Drops the wrappers even after a failure, so the next call starts with empty frames and no
    // pointer into memory that may be back in the pool.
    av_frame_unref(source);
    av_frame_unref(destination);
    return ok;
  }
};

std::shared_ptr<X11ScreenCapture> X11ScreenCapture::make(std::shared_ptr<X11Connection> connection,
                                                         X11CaptureOptions options) {
  if (!connection || !connection->isAlive()) throw X11Failure::connection;
  const X11Extensions& ext = connection->extensions();
  // Passing a descriptor to the server, as makeSegment does, came with version 1.2 of the
  // shared-memory extension.
  const bool fdPassing = ext.shm.majorVersion > 1 || (ext.shm.majorVersion == 1 && ext.shm.minorVersion >= 2);
  if (!ext.damage.present || !ext.shm.present || !fdPassing) throw X11Failure::extension;
  auto capture = std::make_shared<X11ScreenCapture>(std::move(connection), options);
  // Runs after construction so that, if it throws, the destructor still cleans up.
  capture->setUp();
  return capture;
}

X11ScreenCapture::X11ScreenCapture(std::shared_ptr<X11Connection> connection, X11CaptureOptions options)
    : connection_(std::move(connection)), options_(options), pool_(std::make_shared<Pool>()) {}

X11ScreenCapture::~X11ScreenCapture() {
  if (damage_ && connection_->isAlive()) {
    x11::SigpipeGuard guard;
    xcb_damage_destroy(connection_->raw(), damage_);
    connection_->flush();
  }
  // Free segments detach now; those still in frames detach when the frames go.
  std::lock_guard lock(pool_->mutex);
  pool_->segments.clear();
  pool_->buffers.clear();
}

void X11ScreenCapture::setUp() {
  const xcb_setup_t* setup = xcb_get_setup(connection_->raw());
  const xcb_screen_t& screen = connection_->screen();
  // Pixels must be 32 bits wide and least significant byte first, since the server's bytes are
  // used directly as BGR0, both in unscaled frames and as the scaler's input. No conversion takes
  // place for other layouts.
  bool format = false;
  for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem; xcb_format_next(&it))
    if (it.data->depth == screen.root_depth) format = it.data->bits_per_pixel == 32;
  if (!format || (screen.root_depth != 24 && screen.root_depth != 32) ||
      setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST)
    throw X11Failure::pixelFormat;
  if (!readGeometry()) throw X11Failure::connection;

  x11::SigpipeGuard guard;
  xcb_connection_t* c = connection_->raw();
  damage_ = xcb_generate_id(c);
  x11::Reply<xcb_generic_error_t> error(xcb_request_check(
      c, xcb_damage_create_checked(c, damage_, connection_->root(), XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY)));
  if (error) {
    // Zero tells the destructor that there is no damage object to destroy.
    damage_ = 0;
    throw connection_->isAlive() ? X11Failure::resources : X11Failure::connection;
  }
}

// The root window's size now (RandR may change it), with the pool and the scaler to match.
bool X11ScreenCapture::readGeometry() {
  x11::SigpipeGuard guard;
  xcb_connection_t* c = connection_->raw();
  x11::Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(c, xcb_get_geometry(c, connection_->root()), nullptr));
  if (!g || g->width == 0 || g->height == 0) return false;
  X11Size size{g->width, g->height};
  // The second half of the test matters when scaling is wanted but the scaler could not be made:
  // the size is unchanged, yet the work below is tried again.
  if (size == display_ && (scaler_ || output_ == display_)) return true;
  display_ = size;
  output_ = options_.outputSize.value_or(display_);
  if (output_.width == 0 || output_.height == 0) output_ = display_;
  scaler_.reset();
  if (output_ != display_) scaler_ = Scaler::make(display_, output_, options_.scalingThreads);
  // Sizes and lists change under one lock, so a frame returned at the same moment is judged either
  // before the lists are emptied or against the new size.
  std::lock_guard lock(pool_->mutex);
  pool_->segmentSize = size_t{display_.width} * 4 * display_.height;
  pool_->bufferSize = alignedStride(output_.width) * output_.height;
  pool_->segments.clear();
  pool_->buffers.clear();
  return output_ == display_ || scaler_ != nullptr;
}

// The signed difference keeps the order right when the 32-bit sequence wraps: with the reset at
// 0xFFFFFFFE, a notice numbered 1 gives 3 and counts, while one numbered 0xFFFFFFF0 gives -14 and
// is ignored. The mask strips the bit that marks events sent by other clients.
void X11ScreenCapture::drainEvents() {
  const uint8_t notify = connection_->extensions().damage.firstEvent + XCB_DAMAGE_NOTIFY;
  while (auto event = connection_->nextEvent()) {
    // A notice sent before the last reset tells of a change that the last picture holds.
    if ((event->response_type & 0x7f) == notify && static_cast<int32_t>(event->full_sequence - resetSequence_) >= 0)
      changed_ = true;
  }
}

// Asking does not use the change up: changed_ stays set until read() resets the damage.
bool X11ScreenCapture::hasChanged(bool roundTrip) {
  if (roundTrip) connection_->sync();
  drainEvents();
  return changed_;
}

// Waiting for a reply can also move notices from the socket into xcb's queue, so one may be
// pending with nothing left to read here. hasChanged looks at the queue.
int X11ScreenCapture::eventDescriptor() const { return connection_->fileDescriptor(); }

X11Grab X11ScreenCapture::grab() {
  if (!connection_->isAlive()) return {X11CaptureStatus::stopped, nullptr};
  drainEvents();
  if (options_.skipUnchanged && !changed_) return {X11CaptureStatus::idle, nullptr};
  X11Grab result = read();
  // A failure may mean that the display was resized, so the size is read again and the picture
  // tried once more, not in a loop. The connection is tested again afterwards because it can go
  // during either attempt, and that is reported as stopped, not failed.
  if (result.status == X11CaptureStatus::failed && connection_->isAlive() && readGeometry()) result = read();
  if (!connection_->isAlive()) return {X11CaptureStatus::stopped, nullptr};
  return result;
}

X11Grab X11ScreenCapture::read() {
  std::unique_ptr<Segment> segment;
  std::unique_ptr<Buffer> buffer;
  size_t segmentSize, bufferSize;
  {
    // Only the lists are touched under the lock. Allocating, and attaching a segment with its
    // round trip, come after it, so threads returning frames are not held up.
    std::lock_guard lock(pool_->mutex);
    segment = Pool::take(pool_->segments);
    if (scaler_) buffer = Pool::take(pool_->buffers);
    segmentSize = pool_->segmentSize;
    bufferSize = pool_->bufferSize;
  }
  if (!segment) segment = makeSegment(connection_, segmentSize);
  if (scaler_ && !buffer) buffer = makeBuffer(bufferSize);
  if (!segment || (scaler_ && !buffer)) return {X11CaptureStatus::failed, nullptr};

  x11::SigpipeGuard guard;
  xcb_connection_t* c = connection_->raw();
  // Reset first: a change the server makes after this is noticed by the next grab, and the
  // picture read next already holds every change made before.
  resetSequence_ = xcb_damage_subtract(c, damage_, XCB_NONE, XCB_NONE).sequence;
  // The damage object reports only when it goes from empty to non-empty, so without the reset no
  // further notice would arrive.
  changed_ = false;
  xcb_generic_error_t* rawError = nullptr;
  x11::Reply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(
      c,
      xcb_shm_get_image(c, connection_->root(), 0, 0, static_cast<uint16_t>(display_.width),
                        static_cast<uint16_t>(display_.height), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, segment->id, 0),
      &rawError));
  x11::Reply<xcb_generic_error_t> error(rawError);
  // A reply larger than the segment counts as a failure. Marking the screen changed again keeps
  // the next grab from answering idle for a picture that was never delivered.
  if (!reply || reply->size > segment->size) {
    changed_ = true;
    return {X11CaptureStatus::failed, nullptr};
  }
  const uint64_t now = Dispatch::nowNs();

  auto frame = std::make_unique<X11Frame>();
  frame->displaySize = display_;
  frame->captureTimeNs = now;
  frame->width = output_.width;
  frame->height = output_.height;
  if (!scaler_) {
    frame->pixels = segment->memory;
    frame->stride = size_t{display_.width} * 4;
    // The unscaled frame points straight into the segment, so the segment moves into the deleter
    // and cannot be reused for another picture until the last reference goes.
    FrameRelease release{pool_, segment.release(), nullptr};
    return {X11CaptureStatus::complete, std::shared_ptr<const X11Frame>(frame.release(), release)};
  }
  const size_t stride = alignedStride(output_.width);
  if (!scaler_->scale(*segment, size_t{display_.width} * 4, *buffer, stride)) {
    changed_ = true;
    return {X11CaptureStatus::failed, nullptr};
  }
  {
    // Once scaled, the picture lives in the buffer and the segment can serve the next grab at
    // once. One that does not fit comes back into the local variable and is freed on return, after
    // the lock.
    std::lock_guard lock(pool_->mutex);
    segment = Pool::give(pool_->segments, pool_->segmentSize, std::move(segment));
  }
  frame->pixels = buffer->memory;
  frame->stride = stride;
  frame->contentRect = scaler_->box.contentRect;
  FrameRelease release{pool_, nullptr, buffer.release()};
  return {X11CaptureStatus::complete, std::shared_ptr<const X11Frame>(frame.release(), release)};
}

}  // namespace vx

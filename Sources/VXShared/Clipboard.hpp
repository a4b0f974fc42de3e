// The clipboard shared between the two Macs of a session: the clipboard item and its packet
// form, the viewer's interest, the memory that keeps an item from bouncing back, and the
// watcher of the general pasteboard.
#pragma once

#include "Foundation/Bytes.hpp"
#include "Foundation/Dispatch/Dispatch.hpp"
#include "Platform/Crypto.hpp"
#include "Platform/ImageCoding.hpp"
#include "Platform/Pasteboard.hpp"
#include "Platform/Services.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace vx {

enum class ClipboardInterest : uint8_t { disabled = 0, enabled = 1, focused = 2 };

constexpr uint8_t rawValue(ClipboardInterest interest) { return static_cast<uint8_t>(interest); }
// Nothing for bytes other than 0, 1 and 2.
std::optional<ClipboardInterest> clipboardInterestFromRawValue(uint8_t raw);

// One clipboard item. Only values that pass the content checks exist.
struct ClipboardValue {
  enum class Kind : uint8_t { text = 1, png = 2 };

  static constexpr size_t limit = 0x800000;  // the largest content, in bytes
  static constexpr int64_t maxImageSide = 8192;
  static constexpr int64_t maxImagePixels = 8'388'608;

  // Nothing when the content is empty or over the limit, text that is not UTF-8, or a PNG
  // that image() refuses. Pictures are decoded with the image coding given; without one,
  // with the installed one.
  static std::optional<ClipboardValue> make(Kind kind, Bytes bytes, ImageCoding& coding);
  static std::optional<ClipboardValue> make(Kind kind, Bytes bytes);
  // The packet: version 1, the kind, the content.
  Bytes packet() const;
  static std::optional<ClipboardValue> fromPacket(ByteSpan packet, ImageCoding& coding);
  static std::optional<ClipboardValue> fromPacket(ByteSpan packet);

  // The one image of picture data of the given type, decoded; nothing when the data is
  // over the limit, of another type, holds other than exactly one image, is larger than
  // the picture limits, or is damaged.
  static std::optional<RasterImage> image(ByteSpan data, ImageType type, ImageCoding& coding);
  static std::optional<RasterImage> image(ByteSpan data, ImageType type);

  Kind kind() const { return kind_; }
  const Bytes& bytes() const { return bytes_; }
  bool operator==(const ClipboardValue&) const = default;

 private:
  ClipboardValue(Kind kind, Bytes bytes) : kind_(kind), bytes_(std::move(bytes)) {}
  Kind kind_;
  Bytes bytes_;
};

constexpr uint8_t rawValue(ClipboardValue::Kind kind) { return static_cast<uint8_t>(kind); }

struct ClipboardHistory {
  std::optional<int64_t> count;                 // the pasteboard's change count at the last look
  std::optional<std::array<uint8_t, 32>> digest;  // SHA-256 of the last packet sent or received

  // True when the packet differs from the one remembered; remembers it in any case. The
  // digest comes from the cryptography given; without one, from the installed one.
  bool newContent(ByteSpan packet, Crypto& crypto);
  bool newContent(ByteSpan packet);
  bool operator==(const ClipboardHistory&) const = default;
};

// Watches the general pasteboard while sharing runs, hands each new local item to the send
// callback as a packet, and writes received packets onto the pasteboard. Main queue only.
class SharedClipboard final : public std::enable_shared_from_this<SharedClipboard> {
 public:
  // Put on every item written from a received packet, with the content 0x01.
  static constexpr std::string_view origin = "tidewater.clipboard.received";
  // Put on the same items with empty content: clipboard managers leave such items alone.
  static constexpr std::string_view transient = "org.nspasteboard.TransientType";
  // Items with any of these are never sent.
  static const std::array<std::string_view, 6> blockedTypes;
  static constexpr Nanos pollInterval = 500ms;

  using Allowed = std::function<bool()>;
  using Send = std::function<bool(const Bytes& packet)>;

  // On the given pasteboard, with the given picture coding and cryptography; not sharing.
  static std::shared_ptr<SharedClipboard> make(std::shared_ptr<Pasteboard> board, std::shared_ptr<ImageCoding> coding,
                                               std::shared_ptr<Crypto> crypto);
  // On the general pasteboard of the services.
  static std::shared_ptr<SharedClipboard> make(const PlatformServices& services);
  ~SharedClipboard();
  SharedClipboard(const SharedClipboard&) = delete;
  SharedClipboard& operator=(const SharedClipboard&) = delete;

  // Polls every pollInterval on the main queue, the first time at once. `allowed` is asked
  // before each poll; `send` answers whether it took the packet. No effect while sharing.
  void start(Allowed allowed, Send send);
  void stop();
  // Takes what lies on the pasteboard now as already seen.
  void baseline();
  // Writes a received packet onto the pasteboard, for this Mac only, while `allowed` says so.
  void receive(ByteSpan packet, const Allowed& allowed);

  // True when the system denies this program access to the general pasteboard.
  static bool accessDenied(Pasteboard& board);

  // The clipboard item of one pasteboard item.
  std::optional<ClipboardValue> read(const PasteboardItem& item) const;

  bool isSharing() const { return timer_ != nullptr; }
  const ClipboardHistory& history() const { return history_; }
  const std::optional<Bytes>& unsent() const { return unsent_; }
  bool denied() const { return denied_; }

 private:
  SharedClipboard(std::shared_ptr<Pasteboard> board, std::shared_ptr<ImageCoding> coding,
                  std::shared_ptr<Crypto> crypto);
  void poll(const std::function<bool()>& allowed, const Send& send);

  const std::shared_ptr<Pasteboard> board_;
  const std::shared_ptr<ImageCoding> coding_;
  const std::shared_ptr<Crypto> crypto_;
  TimerRef timer_;
  std::optional<Bytes> unsent_;
  ClipboardHistory history_;
  bool denied_ = false;
};

}  // namespace vx

// The X CLIPBOARD selection as the general pasteboard: one item, its text (UTF8_STRING) and
// pictures (image/png, image/tiff) read and written, large transfers in pieces (INCR) both
// ways, and the change count kept from the server's notices of each new owner (XFIXES).
// Markers that X clients set travel as the pasteboard's marker types: KDE's password
// manager hint as the concealed type, targets named "org.nspasteboard.*" as themselves.
// There is no access control: accessBehavior answers absent.
//
// Two connections of its own: one owns the selection and answers other clients on a queue
// of its own ("vx.x11.pasteboard"); the other asks the owner of the moment, every wait
// bounded, and gives up at once when that owner goes. Callers stay on one queue.
#pragma once

#include "Platform/Linux/X11/X11Connection.hpp"
#include "Platform/Pasteboard.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace vx {

struct X11PasteboardOptions {
  // How long the owner may take for each answer, and for each piece of a large transfer.
  std::chrono::milliseconds answerTimeout{1'000};
  // How long one whole read may take.
  std::chrono::milliseconds transferTimeout{10'000};
  // Larger contents are not read.
  size_t maxBytes = size_t{64} << 20;
  // Contents larger than this go to other clients in pieces of this size.
  size_t pieceBytes = size_t{256} << 10;
};

namespace X11PasteboardTarget {
inline constexpr const char* passwordHint = "x-kde-passwordManagerHint";
inline constexpr const char* concealedType = "org.nspasteboard.ConcealedType";
}  // namespace X11PasteboardTarget

// Throws X11Failure::extension without XFIXES, X11Failure::connection when either
// connection is unusable.
std::shared_ptr<Pasteboard> makeX11Pasteboard(std::shared_ptr<X11Connection> owner,
                                              std::shared_ptr<X11Connection> reader,
                                              const X11PasteboardOptions& options = {});

}  // namespace vx

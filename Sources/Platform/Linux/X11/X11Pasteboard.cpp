#include "Platform/Linux/X11/X11Pasteboard.hpp"

#include "Foundation/Dispatch/Dispatch.hpp"
#include "Platform/Linux/X11/X11Internal.hpp"
#include "Platform/Linux/X11/X11Properties.hpp"

#include <poll.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <mutex>
#include <utility>

namespace vx {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t ownerChanges = XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                  XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                  XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE;

constexpr const char* textTargets[] = {"UTF8_STRING", "text/plain;charset=utf-8", "STRING"};

std::string latin1ToUTF8(const Bytes& in) {
  std::string out;
  out.reserve(in.size());
  for (uint8_t b : in) {
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
    } else {
      out.push_back(static_cast<char>(0xC0 | (b >> 6)));
      out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
  }
  return out;
}

// An invisible window: owns the selection or receives it, and is never listed.
xcb_window_t makeWindow(X11Connection& x, uint32_t eventMask) {
  xcb_connection_t* c = x.raw();
  const xcb_window_t w = xcb_generate_id(c);
  const uint32_t values[] = {1, eventMask};
  xcb_create_window(c, 0, w, x.root(), -10, -10, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT,
                    XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
  return w;
}

// Waits for an event that `match` takes, until the deadline; the others go to `other`.
X11Event waitFor(X11Connection& x, Clock::time_point deadline, const std::function<bool(const xcb_generic_event_t&)>& match,
                 const std::function<void(const xcb_generic_event_t&)>& other) {
  x.flush();
  for (;;) {
    while (auto event = x.nextEvent()) {
      if (match(*event)) return event;
      other(*event);
    }
    if (!x.isAlive()) return nullptr;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return nullptr;
    pollfd p{x.fileDescriptor(), POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) return nullptr;
  }
}

uint8_t eventType(const xcb_generic_event_t& e) { return e.response_type & 0x7f; }

// A representation offered to other clients under one target.
struct Offer {
  xcb_atom_t target = XCB_ATOM_NONE;
  xcb_atom_t type = XCB_ATOM_NONE;
  std::shared_ptr<const Bytes> data;
};

// A large answer on its way to one requestor, one piece per deletion of its property.
struct Transfer {
  xcb_window_t requestor = XCB_WINDOW_NONE;
  xcb_atom_t property = XCB_ATOM_NONE;
  xcb_atom_t type = XCB_ATOM_NONE;
  std::shared_ptr<const Bytes> data;
  size_t offset = 0;
  Clock::time_point last;
};

class X11Pasteboard final : public Pasteboard, public std::enable_shared_from_this<X11Pasteboard> {
 public:
  X11Pasteboard(std::shared_ptr<X11Connection> owner, std::shared_ptr<X11Connection> reader,
                const X11PasteboardOptions& options)
      : owner_(std::move(owner)), reader_(std::move(reader)), options_(options), atoms_(owner_->raw()) {}

  ~X11Pasteboard() override {
    if (source_) source_->cancel();
  }
  X11Pasteboard(const X11Pasteboard&) = delete;
  X11Pasteboard& operator=(const X11Pasteboard&) = delete;

  void start() {
    x11::SigpipeGuard guard;
    clipboard_ = atoms_.get("CLIPBOARD");
    for (const char* name : {"TARGETS", "TIMESTAMP", "MULTIPLE", "INCR", "ATOM", "INTEGER", "UTF8_STRING", "TEXT",
                             "STRING", "text/plain;charset=utf-8", "image/png", "image/tiff", "text/uri-list",
                             X11PasteboardTarget::passwordHint, "VX_CLIPBOARD", "VX_TIME"})
      atoms_.get(name);
    window_ = makeWindow(*owner_, XCB_EVENT_MASK_PROPERTY_CHANGE);
    xcb_xfixes_select_selection_input(owner_->raw(), window_, clipboard_, ownerChanges);
    receiver_ = makeWindow(*reader_, XCB_EVENT_MASK_PROPERTY_CHANGE);
    xcb_xfixes_select_selection_input(reader_->raw(), receiver_, clipboard_, ownerChanges);
    if (!owner_->sync() || !reader_->sync() || clipboard_ == XCB_ATOM_NONE) throw X11Failure::connection;
    {
      std::lock_guard lock(mutex_);
      pumpLocked();
    }
    queue_ = DispatchQueue::makeSerial("vx.x11.pasteboard");
    // A piece and its request header must fit the largest request the server takes.
    const size_t largest = size_t{xcb_get_maximum_request_length(owner_->raw())} * 4;
    pieceBytes_ = std::max<size_t>(1024, std::min(options_.pieceBytes, largest > 1024 ? largest - 512 : 1024));
    std::weak_ptr<X11Pasteboard> weak = weak_from_this();
    auto source = ReadSource::make(owner_->fileDescriptor(), queue_, [weak] {
      auto self = weak.lock();
      if (!self) return;
      std::lock_guard lock(self->mutex_);
      self->pumpLocked();
      // A connection that broke stays readable: nothing more will come.
      if (!self->owner_->isAlive() && self->source_) self->source_->cancel();
    });
    std::lock_guard lock(mutex_);
    source_ = std::move(source);
  }

  int64_t changeCount() override {
    std::lock_guard lock(mutex_);
    x11::SigpipeGuard guard;
    // The notices the server sent before now are counted.
    owner_->sync();
    pumpLocked();
    return changeCount_;
  }

  std::optional<std::vector<std::string>> types() override {
    auto item = read(false);
    if (!item) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& i : *item)
      for (const auto& r : i.representations)
        if (std::find(out.begin(), out.end(), r.type) == out.end()) out.push_back(r.type);
    return out;
  }

  std::optional<std::vector<PasteboardItem>> items() override { return read(true); }

  std::optional<PasteboardAccess> accessBehavior() override { return std::nullopt; }

  int64_t prepareForNewContents(bool) override {
    std::lock_guard lock(mutex_);
    x11::SigpipeGuard guard;
    xcb_connection_t* c = owner_->raw();
    const xcb_timestamp_t time = serverTimeLocked().value_or(XCB_CURRENT_TIME);
    items_.clear();
    offers_.clear();
    xcb_set_selection_owner(c, window_, clipboard_, time);
    x11::Reply<xcb_get_selection_owner_reply_t> reply(
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, clipboard_), nullptr));
    owning_ = reply && reply->owner == window_;
    ownedSince_ = time;
    // The server's notice of the new owner counts the change.
    pumpLocked();
    return changeCount_;
  }

  bool write(const std::vector<PasteboardItem>& items) override {
    std::lock_guard lock(mutex_);
    pumpLocked();
    if (!owning_) return false;
    items_.insert(items_.end(), items.begin(), items.end());
    offers_ = offersFor(items_);
    return true;
  }

 private:
  // MARK: The owner's side, under mutex_.

  void pumpLocked() {
    while (auto event = owner_->nextEvent()) handleLocked(*event);
    owner_->flush();
  }

  void handleLocked(const xcb_generic_event_t& e) {
    const uint8_t type = eventType(e);
    dropStaleLocked();
    if (type == owner_->extensions().xfixes.firstEvent + XCB_XFIXES_SELECTION_NOTIFY) {
      const auto& n = reinterpret_cast<const xcb_xfixes_selection_notify_event_t&>(e);
      if (n.selection == clipboard_) ++changeCount_;
    } else if (type == XCB_SELECTION_REQUEST) {
      answerLocked(reinterpret_cast<const xcb_selection_request_event_t&>(e));
    } else if (type == XCB_SELECTION_CLEAR) {
      const auto& clear = reinterpret_cast<const xcb_selection_clear_event_t&>(e);
      if (clear.selection == clipboard_ && clear.owner == window_) {
        owning_ = false;
        items_.clear();
        offers_.clear();
      }
    } else if (type == XCB_PROPERTY_NOTIFY) {
      const auto& p = reinterpret_cast<const xcb_property_notify_event_t&>(e);
      if (p.state == XCB_PROPERTY_DELETE) continueTransferLocked(p.window, p.atom);
    } else if (type == XCB_DESTROY_NOTIFY) {
      const auto& d = reinterpret_cast<const xcb_destroy_notify_event_t&>(e);
      std::erase_if(transfers_, [&](const Transfer& t) { return t.requestor == d.window; });
    }
  }

  // The server's time now, from the notice of a change to our own window's property.
  std::optional<xcb_timestamp_t> serverTimeLocked() {
    const xcb_atom_t stamp = atoms_.get("VX_TIME");
    xcb_change_property(owner_->raw(), XCB_PROP_MODE_APPEND, window_, stamp, XCB_ATOM_STRING, 8, 0, nullptr);
    auto event = waitFor(
        *owner_, Clock::now() + options_.answerTimeout,
        [&](const xcb_generic_event_t& e) {
          if (eventType(e) != XCB_PROPERTY_NOTIFY) return false;
          const auto& p = reinterpret_cast<const xcb_property_notify_event_t&>(e);
          return p.window == window_ && p.atom == stamp;
        },
        [this](const xcb_generic_event_t& e) { handleLocked(e); });
    if (!event) return std::nullopt;
    return reinterpret_cast<const xcb_property_notify_event_t*>(event.get())->time;
  }

  std::vector<Offer> offersFor(const std::vector<PasteboardItem>& items) {
    std::vector<Offer> out;
    auto offer = [&](const char* target, const char* type, std::shared_ptr<const Bytes> data) {
      const xcb_atom_t t = atoms_.get(target);
      if (t == XCB_ATOM_NONE) return;
      if (std::any_of(out.begin(), out.end(), [&](const Offer& o) { return o.target == t; })) return;
      out.push_back({t, atoms_.get(type), std::move(data)});
    };
    for (const auto& item : items) {
      for (const auto& r : item.representations) {
        if (!r.data) continue;
        auto data = std::make_shared<const Bytes>(*r.data);
        if (r.type == PasteboardType::string) {
          offer("UTF8_STRING", "UTF8_STRING", data);
          offer("text/plain;charset=utf-8", "text/plain;charset=utf-8", data);
          offer("TEXT", "UTF8_STRING", data);
        } else if (r.type == PasteboardType::png) {
          offer("image/png", "image/png", data);
        } else if (r.type == PasteboardType::tiff) {
          offer("image/tiff", "image/tiff", data);
        } else if (r.type == X11PasteboardTarget::concealedType) {
          // Clipboard managers on X keep nothing so marked.
          offer(X11PasteboardTarget::passwordHint, "UTF8_STRING", std::make_shared<const Bytes>(Bytes{'s', 'e', 'c', 'r', 'e', 't'}));
          offer(X11PasteboardTarget::concealedType, X11PasteboardTarget::concealedType, data);
        } else if (r.type.rfind("org.nspasteboard.", 0) == 0) {
          offer(r.type.c_str(), r.type.c_str(), data);
        }
      }
    }
    return out;
  }

  void answerLocked(const xcb_selection_request_event_t& request) {
    xcb_connection_t* c = owner_->raw();
    // Clients from before the conventions name no property: the target is the property.
    const xcb_atom_t property = request.property == XCB_ATOM_NONE ? request.target : request.property;
    bool answered = false;
    const bool current = owning_ && request.selection == clipboard_ && request.owner == window_ &&
                         (request.time == XCB_CURRENT_TIME || ownedSince_ == XCB_CURRENT_TIME ||
                          request.time >= ownedSince_);
    if (current && request.target == atoms_.get("TARGETS")) {
      std::vector<xcb_atom_t> targets = {atoms_.get("TARGETS"), atoms_.get("TIMESTAMP")};
      for (const auto& o : offers_) targets.push_back(o.target);
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, request.requestor, property, XCB_ATOM_ATOM, 32,
                          static_cast<uint32_t>(targets.size()), targets.data());
      answered = true;
    } else if (current && request.target == atoms_.get("TIMESTAMP")) {
      const uint32_t time = ownedSince_;
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, request.requestor, property, XCB_ATOM_INTEGER, 32, 1, &time);
      answered = true;
    } else if (current) {
      auto it = std::find_if(offers_.begin(), offers_.end(), [&](const Offer& o) { return o.target == request.target; });
      if (it != offers_.end()) {
        answered = true;
        if (it->data->size() > pieceBytes_) {
          // In pieces: the requestor deletes the property for each next one.
          const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
          xcb_change_window_attributes(c, request.requestor, XCB_CW_EVENT_MASK, &mask);
          const uint32_t size = static_cast<uint32_t>(std::min<size_t>(it->data->size(), UINT32_MAX));
          xcb_change_property(c, XCB_PROP_MODE_REPLACE, request.requestor, property, atoms_.get("INCR"), 32, 1, &size);
          std::erase_if(transfers_,
                        [&](const Transfer& t) { return t.requestor == request.requestor && t.property == property; });
          transfers_.push_back({request.requestor, property, it->type, it->data, 0, Clock::now()});
        } else {
          xcb_change_property(c, XCB_PROP_MODE_REPLACE, request.requestor, property, it->type, 8,
                              static_cast<uint32_t>(it->data->size()), it->data->data());
        }
      }
    }
    xcb_selection_notify_event_t notify{};
    notify.response_type = XCB_SELECTION_NOTIFY;
    notify.time = request.time;
    notify.requestor = request.requestor;
    notify.selection = request.selection;
    notify.target = request.target;
    notify.property = answered ? property : xcb_atom_t{XCB_ATOM_NONE};
    xcb_send_event(c, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&notify));
  }

  void continueTransferLocked(xcb_window_t window, xcb_atom_t property) {
    auto it = std::find_if(transfers_.begin(), transfers_.end(),
                           [&](const Transfer& t) { return t.requestor == window && t.property == property; });
    if (it == transfers_.end()) return;
    const size_t n = std::min(pieceBytes_, it->data->size() - it->offset);
    xcb_change_property(owner_->raw(), XCB_PROP_MODE_REPLACE, window, property, it->type, 8,
                        static_cast<uint32_t>(n), it->data->data() + it->offset);
    // The empty piece after the last one ends the transfer.
    if (n == 0) {
      transfers_.erase(it);
      return;
    }
    it->offset += n;
    it->last = Clock::now();
  }

  // A requestor that stopped taking pieces is given up.
  void dropStaleLocked() {
    const auto now = Clock::now();
    std::erase_if(transfers_, [&](const Transfer& t) { return now - t.last > options_.transferTimeout; });
  }

  // MARK: The reader's side, under readMutex_.

  std::optional<std::vector<PasteboardItem>> read(bool withData) {
    std::lock_guard readLock(readMutex_);
    x11::SigpipeGuard guard;
    xcb_connection_t* c = reader_->raw();
    x11::Reply<xcb_get_selection_owner_reply_t> owner(
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, clipboard_), nullptr));
    if (!owner) return std::nullopt;
    if (owner->owner == XCB_WINDOW_NONE) return std::vector<PasteboardItem>{};
    if (owner->owner == window_) {
      std::lock_guard lock(mutex_);
      if (owning_) return items_;
    }

    const auto deadline = Clock::now() + options_.transferTimeout;
    auto targets = convert(atoms_.get("TARGETS"), deadline);
    if (!targets || targets->type != XCB_ATOM_ATOM) return std::nullopt;
    std::vector<std::string> names;
    for (xcb_atom_t a : targets->cardinals()) names.push_back(atoms_.name(a));
    auto has = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) != names.end(); };

    PasteboardItem item;
    auto add = [&](std::string_view type, const char* target) {
      if (item.hasType(type)) return;
      std::optional<Bytes> data;
      if (withData && target) {
        if (auto p = convert(atoms_.get(target), deadline)) {
          data = std::move(p->data);
          if (std::string_view(target) == "STRING") {
            const std::string utf8 = latin1ToUTF8(*data);
            data = Bytes(utf8.begin(), utf8.end());
          }
        }
      }
      item.representations.push_back({std::string(type), std::move(data)});
    };
    // In the owner's order; the text once, from the best of its targets.
    for (const auto& name : names) {
      if (std::find(std::begin(textTargets), std::end(textTargets), name) != std::end(textTargets)) {
        for (const char* t : textTargets)
          if (has(t)) {
            add(PasteboardType::string, t);
            break;
          }
      } else if (name == "image/png") {
        add(PasteboardType::png, "image/png");
      } else if (name == "image/tiff") {
        add(PasteboardType::tiff, "image/tiff");
      } else if (name == "text/uri-list") {
        add(PasteboardType::fileURL, nullptr);
      } else if (name == X11PasteboardTarget::passwordHint) {
        add(X11PasteboardTarget::concealedType, nullptr);
      } else if (name.rfind("org.nspasteboard.", 0) == 0) {
        add(name, nullptr);
      }
    }
    if (item.representations.empty()) return std::vector<PasteboardItem>{};
    return std::vector<PasteboardItem>{std::move(item)};
  }

  // The owner's answer for one target, in pieces when it sends them so; absent when it
  // refuses, does not answer in time, or goes away.
  std::optional<x11::Property> convert(xcb_atom_t target, Clock::time_point deadline) {
    xcb_connection_t* c = reader_->raw();
    const xcb_atom_t property = atoms_.get("VX_CLIPBOARD");
    const xcb_atom_t incr = atoms_.get("INCR");
    const uint8_t ownerNotice = reader_->extensions().xfixes.firstEvent + XCB_XFIXES_SELECTION_NOTIFY;
    // Leftovers of an earlier answer that was given up on.
    while (reader_->nextEvent()) {
    }
    xcb_delete_property(c, receiver_, property);
    xcb_convert_selection(c, receiver_, clipboard_, target, property, XCB_CURRENT_TIME);

    bool ownerWent = false;
    auto ignore = [](const xcb_generic_event_t&) {};
    auto within = [&] { return std::min(deadline, Clock::now() + options_.answerTimeout); };
    auto answer = waitFor(*reader_, within(), [&](const xcb_generic_event_t& e) {
      if (eventType(e) == ownerNotice) return ownerWent = true;
      if (eventType(e) != XCB_SELECTION_NOTIFY) return false;
      const auto& n = reinterpret_cast<const xcb_selection_notify_event_t&>(e);
      return n.requestor == receiver_ && n.selection == clipboard_ && n.target == target;
    }, ignore);
    if (!answer || ownerWent) return std::nullopt;
    if (reinterpret_cast<const xcb_selection_notify_event_t*>(answer.get())->property == XCB_ATOM_NONE)
      return std::nullopt;
    auto first = x11::getProperty(c, receiver_, property, true, options_.maxBytes);
    if (!first) return std::nullopt;
    if (first->type != incr) return first;

    x11::Property whole;
    whole.format = 8;
    for (;;) {
      xcb_flush(c);
      auto piece = waitFor(*reader_, within(), [&](const xcb_generic_event_t& e) {
        if (eventType(e) == ownerNotice) return ownerWent = true;
        if (eventType(e) != XCB_PROPERTY_NOTIFY) return false;
        const auto& p = reinterpret_cast<const xcb_property_notify_event_t&>(e);
        return p.window == receiver_ && p.atom == property && p.state == XCB_PROPERTY_NEW_VALUE;
      }, ignore);
      if (!piece || ownerWent) return std::nullopt;
      auto part = x11::getProperty(c, receiver_, property, true, options_.maxBytes);
      if (!part) return std::nullopt;
      if (part->data.empty()) return whole;
      whole.type = part->type;
      whole.format = part->format;
      if (whole.data.size() + part->data.size() > options_.maxBytes) {
        xcb_flush(c);
        return std::nullopt;
      }
      whole.data.insert(whole.data.end(), part->data.begin(), part->data.end());
    }
  }

  const std::shared_ptr<X11Connection> owner_;
  const std::shared_ptr<X11Connection> reader_;
  const X11PasteboardOptions options_;
  x11::Atoms atoms_;  // the server's atoms, the same on both connections
  xcb_atom_t clipboard_ = XCB_ATOM_NONE;
  xcb_window_t window_ = XCB_WINDOW_NONE;    // ours on the owner connection
  xcb_window_t receiver_ = XCB_WINDOW_NONE;  // ours on the reader connection
  QueueRef queue_;
  size_t pieceBytes_ = 0;

  std::mutex mutex_;
  ReadSourceRef source_;
  int64_t changeCount_ = 0;
  bool owning_ = false;
  xcb_timestamp_t ownedSince_ = XCB_CURRENT_TIME;
  std::vector<PasteboardItem> items_;
  std::vector<Offer> offers_;
  std::vector<Transfer> transfers_;

  std::mutex readMutex_;
};

}  // namespace

std::shared_ptr<Pasteboard> makeX11Pasteboard(std::shared_ptr<X11Connection> owner,
                                              std::shared_ptr<X11Connection> reader,
                                              const X11PasteboardOptions& options) {
  if (!owner || !reader || !owner->isAlive() || !reader->isAlive() || owner == reader) throw X11Failure::connection;
  if (!owner->extensions().xfixes.present || !reader->extensions().xfixes.present) throw X11Failure::extension;
  auto board = std::make_shared<X11Pasteboard>(std::move(owner), std::move(reader), options);
  board->start();
  return board;
}

}  // namespace vx

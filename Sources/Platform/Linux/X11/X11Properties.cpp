/*
 * Asks an X server about atoms, window properties and top-level windows, and sends messages to its
 * root window. getProperty is the base: it gathers one property over several replies, and the EWMH
 * checks and window readers work on its result. topLevels chooses a list of windows, then has
 * readTopLevel query each one. A missing reply becomes an absent or empty result, so a window that
 * vanishes halfway drops out of the list without an error. The atom caches are the state kept
 * between calls, each behind its own mutex.
 */
#include "Platform/Linux/X11/X11Properties.hpp"

#include "Platform/Linux/X11/X11Internal.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace vx::x11 {

// The lock is held across the round trip, so a second thread wanting the same name waits and then
// finds it cached. The zero argument lets the server create an unknown atom, so an unused name
// still gets a number. A failed request is not cached, and the next call asks again.
xcb_atom_t Atoms::get(const std::string& name) {
  std::lock_guard lock(mutex_);
  if (auto it = byName_.find(name); it != byName_.end()) return it->second;
  Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
      connection_, xcb_intern_atom(connection_, 0, static_cast<uint16_t>(name.size()), name.data()), nullptr));
  if (!reply) return XCB_ATOM_NONE;
  byName_[name] = reply->atom;
  byAtom_[reply->atom] = name;
  return reply->atom;
}

// Unlike get, this waits for the server with the lock released. Two threads may then ask about the
// same atom, which does no harm: an atom's name does not change while the server runs, so both
// store the same pair.
std::string Atoms::name(xcb_atom_t atom) {
  if (atom == XCB_ATOM_NONE) return {};
  {
    std::lock_guard lock(mutex_);
    if (auto it = byAtom_.find(atom); it != byAtom_.end()) return it->second;
  }
  Reply<xcb_get_atom_name_reply_t> reply(
      xcb_get_atom_name_reply(connection_, xcb_get_atom_name(connection_, atom), nullptr));
  if (!reply) return {};
  std::string out(xcb_get_atom_name_name(reply.get()), static_cast<size_t>(xcb_get_atom_name_name_length(reply.get())));
  std::lock_guard lock(mutex_);
  byAtom_[atom] = out;
  byName_[out] = atom;
  return out;
}

// Entries are keyed by address, which a new connection can reuse, so the weak pointer decides
// whether the entry is still the same connection. The returned reference lasts until a later call
// finds the connection expired; callers keep their shared pointer while they use it.
Atoms& AtomsByConnection::of(const std::shared_ptr<X11Connection>& connection) {
  std::lock_guard lock(mutex_);
  for (auto it = entries_.begin(); it != entries_.end();)
    it = it->second.connection.expired() ? entries_.erase(it) : std::next(it);
  auto& entry = entries_[connection.get()];
  if (entry.connection.lock() != connection) {
    entry.connection = connection;
    entry.atoms = std::make_unique<Atoms>(connection->raw());
  }
  return *entry.atoms;
}

// Other formats give an empty list. The bytes are copied, not cast, because a byte vector holds no
// 32-bit objects; 10 bytes would give two items and drop the last two bytes.
std::vector<uint32_t> Property::cardinals() const {
  std::vector<uint32_t> out;
  if (format != 32) return out;
  out.resize(data.size() / 4);
  std::memcpy(out.data(), data.data(), out.size() * 4);
  return out;
}

std::optional<uint32_t> Property::cardinal() const {
  auto all = cardinals();
  if (all.empty()) return std::nullopt;
  return all.front();
}

// The offset counts 32-bit units. A property of 2.5 MiB is read at offsets 0, 262144 and 524288,
// and the third reply has nothing after it. Any failure returns before the deletion, leaving the
// property in place. The deletion itself is only queued: it leaves with the next flush or the next
// wait for a reply.
std::optional<Property> getProperty(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property, bool remove,
                                    size_t maxBytes) {
  SigpipeGuard guard;
  Property out;
  // Pieces of 1 MiB (the length counts 32-bit units) keep each reply small.
  constexpr uint32_t pieceUnits = 256 * 1024;
  uint32_t offset = 0;
  for (;;) {
    Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        c, xcb_get_property(c, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, offset, pieceUnits), nullptr));
    if (!reply || reply->type == XCB_ATOM_NONE) return std::nullopt;
    out.type = reply->type;
    out.format = reply->format;
    const auto length = static_cast<size_t>(xcb_get_property_value_length(reply.get()));
    const auto* value = static_cast<const uint8_t*>(xcb_get_property_value(reply.get()));
    // Checked before the piece is appended, so the result never holds more than maxBytes; exactly
    // maxBytes is still accepted.
    if (out.data.size() + length > maxBytes) return std::nullopt;
    out.data.insert(out.data.end(), value, value + length);
    if (reply->bytes_after == 0) break;
    offset += static_cast<uint32_t>(length / 4);
    if (length == 0) return std::nullopt;  // a property that shrank under us
  }
  // Deleted only once read whole: an owner sending in pieces waits for the deletion.
  if (remove) xcb_delete_property(c, window, property);
  return out;
}

// The root's property names a window, and that window's own property must name itself. If the root
// says 0x400001, the same number must stand on window 0x400001; an id since reused by an ordinary
// window fails this test.
std::optional<xcb_window_t> ewmhManager(xcb_connection_t* c, Atoms& atoms, xcb_window_t root) {
  const xcb_atom_t check = atoms.get("_NET_SUPPORTING_WM_CHECK");
  auto onRoot = getProperty(c, root, check);
  if (!onRoot || onRoot->type != XCB_ATOM_WINDOW || !onRoot->cardinal()) return std::nullopt;
  const xcb_window_t window = *onRoot->cardinal();
  // A manager that died leaves the root's property behind, pointing at nothing.
  auto onChild = getProperty(c, window, check);
  if (!onChild || onChild->cardinal() != window) return std::nullopt;
  return window;
}

bool ewmhSupports(xcb_connection_t* c, Atoms& atoms, xcb_window_t root, const std::string& hint) {
  auto supported = getProperty(c, root, atoms.get("_NET_SUPPORTED"));
  if (!supported) return false;
  const auto all = supported->cardinals();
  return std::find(all.begin(), all.end(), atoms.get(hint)) != all.end();
}

// The message goes to the root, while event.window names the window it is about. The two masks
// deliver it to clients that selected either on the root, as a window manager does. Values past
// the fifth are dropped and unused ones stay zero.
void sendRootMessage(xcb_connection_t* c, xcb_window_t root, xcb_atom_t type, xcb_window_t window,
                     const std::vector<uint32_t>& data) {
  SigpipeGuard guard;
  xcb_client_message_event_t event{};
  event.response_type = XCB_CLIENT_MESSAGE;
  event.format = 32;
  event.window = window;
  event.type = type;
  for (size_t i = 0; i < data.size() && i < 5; ++i) event.data.data32[i] = data[i];
  xcb_send_event(c, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                 reinterpret_cast<const char*>(&event));
  xcb_flush(c);
}

std::optional<TopLevel> readTopLevel(xcb_connection_t* c, Atoms& atoms, xcb_window_t root, xcb_window_t client) {
  SigpipeGuard guard;
  TopLevel out;
  out.client = client;
  // All three requests go out before the first wait, which costs one round trip instead of three.
  // The geometry's position is relative to the parent, so translation supplies the client's place
  // on the root.
  auto attributesCookie = xcb_get_window_attributes(c, client);
  auto geometryCookie = xcb_get_geometry(c, client);
  auto translateCookie = xcb_translate_coordinates(c, client, root, 0, 0);
  Reply<xcb_get_window_attributes_reply_t> attributes(xcb_get_window_attributes_reply(c, attributesCookie, nullptr));
  Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, geometryCookie, nullptr));
  Reply<xcb_translate_coordinates_reply_t> translated(xcb_translate_coordinates_reply(c, translateCookie, nullptr));
  if (!attributes || !geometry || !translated) return std::nullopt;
  if (attributes->_class == XCB_WINDOW_CLASS_INPUT_ONLY) return std::nullopt;
  out.overrideRedirect = attributes->override_redirect != 0;
  out.clientBounds = {{double(translated->dst_x), double(translated->dst_y)},
                      {double(geometry->width), double(geometry->height)}};

  // The frame: walk up to the root's child.
  xcb_window_t frame = client;
  // A client directly under the root stops at once and is its own frame. With parents client, A,
  // B, root the frame becomes B. The limit of 16 bounds the round trips.
  for (int depth = 0; depth < 16; ++depth) {
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, frame), nullptr));
    if (!tree) return std::nullopt;
    if (tree->parent == root || tree->parent == XCB_WINDOW_NONE) break;
    frame = tree->parent;
  }
  out.frame = frame;
  if (frame == client) {
    out.viewable = attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    // X sizes leave the border out, while the position is the border's outer corner: 800x600 with
    // a border of 2 takes up 804x604.
    const double border = geometry->border_width;
    out.frameBounds = {{double(geometry->x), double(geometry->y)},
                       {geometry->width + 2 * border, geometry->height + 2 * border}};
  } else {
    auto frameAttributesCookie = xcb_get_window_attributes(c, frame);
    auto frameGeometryCookie = xcb_get_geometry(c, frame);
    Reply<xcb_get_window_attributes_reply_t> fa(xcb_get_window_attributes_reply(c, frameAttributesCookie, nullptr));
    Reply<xcb_get_geometry_reply_t> fg(xcb_get_geometry_reply(c, frameGeometryCookie, nullptr));
    if (!fa || !fg) return std::nullopt;
    out.viewable = fa->map_state == XCB_MAP_STATE_VIEWABLE && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    const double border = fg->border_width;
    out.frameBounds = {{double(fg->x), double(fg->y)}, {fg->width + 2 * border, fg->height + 2 * border}};
  }

  if (auto pid = getProperty(c, client, atoms.get("_NET_WM_PID")); pid && pid->cardinal())
    out.pid = static_cast<int32_t>(*pid->cardinal());
  if (auto wmClass = getProperty(c, client, XCB_ATOM_WM_CLASS); wmClass && wmClass->format == 8) {
    // "instance\0class\0"
    const std::string both(wmClass->data.begin(), wmClass->data.end());
    // From "term\0Term\0" the first NUL is at 4, the rest is "Term\0", and cutting at its NUL
    // leaves "Term". A missing final NUL is accepted.
    const size_t first = both.find('\0');
    if (first != std::string::npos && first + 1 < both.size()) {
      std::string cls = both.substr(first + 1);
      if (auto end = cls.find('\0'); end != std::string::npos) cls.resize(end);
      if (!cls.empty()) out.owner = cls;
    }
  }
  if (auto types = getProperty(c, client, atoms.get("_NET_WM_WINDOW_TYPE"))) out.types = types->cardinals();
  return out;
}

std::vector<TopLevel> topLevels(xcb_connection_t* c, Atoms& atoms, xcb_window_t root) {
  SigpipeGuard guard;
  std::vector<xcb_window_t> windows;  // front to back
  if (ewmhManager(c, atoms, root)) {
    auto stacking = getProperty(c, root, atoms.get("_NET_CLIENT_LIST_STACKING"));
    if (!stacking) stacking = getProperty(c, root, atoms.get("_NET_CLIENT_LIST"));
    if (stacking) windows = stacking->cardinals();
    std::reverse(windows.begin(), windows.end());  // the lists run bottom to top
  } else {
    // Without a manager the root's children are the windows themselves, also listed bottom to top,
    // so they are reversed too. Menus and other override-redirect windows appear here and carry
    // that flag.
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr));
    if (tree) {
      const xcb_window_t* children = xcb_query_tree_children(tree.get());
      windows.assign(children, children + xcb_query_tree_children_length(tree.get()));
      std::reverse(windows.begin(), windows.end());
    }
  }
  std::vector<TopLevel> out;
  for (xcb_window_t w : windows)
    if (auto t = readTopLevel(c, atoms, root, w)) out.push_back(std::move(*t));
  return out;
}

}  // namespace vx::x11

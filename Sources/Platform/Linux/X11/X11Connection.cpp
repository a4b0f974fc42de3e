#include "Platform/Linux/X11/X11Connection.hpp"

#include "Platform/Linux/X11/X11Internal.hpp"

#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>
#include <xcb/xtest.h>
#include <xkbcommon/xkbcommon-x11.h>

#include <cstring>
#include <optional>

namespace vx {

namespace {
constexpr char cookieName[] = "MIT-MAGIC-COOKIE-1";

X11Extension present(xcb_connection_t* c, xcb_extension_t* ext) {
  X11Extension out;
  const xcb_query_extension_reply_t* data = xcb_get_extension_data(c, ext);
  if (!data || !data->present) return out;
  out.present = true;
  out.majorOpcode = data->major_opcode;
  out.firstEvent = data->first_event;
  out.firstError = data->first_error;
  return out;
}
}  // namespace

std::shared_ptr<X11Connection> X11Connection::connect(const std::string& display, const SecretBytes& cookie) {
  x11::SigpipeGuard guard;
  // xcb reads the cookie only while it connects; our copy is wiped when it goes.
  SecretBytes data = cookie;
  std::string name = cookieName;
  xcb_auth_info_t auth{};
  auth.namelen = static_cast<int>(name.size());
  auth.name = name.data();
  auth.datalen = static_cast<int>(data.size());
  auth.data = reinterpret_cast<char*>(data.data());
  int screen = 0;
  xcb_connection_t* c = xcb_connect_to_display_with_auth_info(display.c_str(), &auth, &screen);
  // A failed connect still hands back an object in the error state, to be freed.
  if (!c || xcb_connection_has_error(c)) {
    if (c) xcb_disconnect(c);
    throw X11Failure::connection;
  }
  auto connection = std::make_shared<X11Connection>(c, display);
  if (!connection->screen_) throw X11Failure::connection;
  connection->queryExtensions();
  if (!connection->isAlive()) throw X11Failure::connection;
  return connection;
}

X11Connection::X11Connection(xcb_connection_t* connection, std::string display)
    : connection_(connection), display_(std::move(display)) {
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection_));
  if (it.rem > 0) screen_ = it.data;
}

X11Connection::~X11Connection() {
  x11::SigpipeGuard guard;
  xcb_disconnect(connection_);
}

void X11Connection::queryExtensions() {
  x11::SigpipeGuard guard;
  xcb_connection_t* c = connection_;
  xcb_extension_t* all[] = {&xcb_shm_id, &xcb_damage_id, &xcb_xfixes_id, &xcb_test_id, &xcb_randr_id};
  for (auto* ext : all) xcb_prefetch_extension_data(c, ext);
  extensions_.shm = present(c, &xcb_shm_id);
  extensions_.damage = present(c, &xcb_damage_id);
  extensions_.xfixes = present(c, &xcb_xfixes_id);
  extensions_.xtest = present(c, &xcb_test_id);
  extensions_.randr = present(c, &xcb_randr_id);

  // DAMAGE and XFIXES refuse requests until the client has announced its version; the other
  // version queries only tell what the server speaks. All of them share one round trip.
  std::optional<xcb_shm_query_version_cookie_t> shm;
  std::optional<xcb_damage_query_version_cookie_t> damage;
  std::optional<xcb_xfixes_query_version_cookie_t> xfixes;
  std::optional<xcb_test_get_version_cookie_t> xtest;
  std::optional<xcb_randr_query_version_cookie_t> randr;
  if (extensions_.shm.present) shm = xcb_shm_query_version(c);
  if (extensions_.damage.present)
    damage = xcb_damage_query_version(c, XCB_DAMAGE_MAJOR_VERSION, XCB_DAMAGE_MINOR_VERSION);
  if (extensions_.xfixes.present)
    xfixes = xcb_xfixes_query_version(c, XCB_XFIXES_MAJOR_VERSION, XCB_XFIXES_MINOR_VERSION);
  if (extensions_.xtest.present) xtest = xcb_test_get_version(c, XCB_TEST_MAJOR_VERSION, XCB_TEST_MINOR_VERSION);
  if (extensions_.randr.present) randr = xcb_randr_query_version(c, XCB_RANDR_MAJOR_VERSION, XCB_RANDR_MINOR_VERSION);

  auto keep = [](X11Extension& ext, auto* reply, uint32_t major, uint32_t minor) {
    if (!reply) {
      ext.present = false;
      return;
    }
    ext.majorVersion = major;
    ext.minorVersion = minor;
  };
  if (shm) {
    x11::Reply<xcb_shm_query_version_reply_t> r(xcb_shm_query_version_reply(c, *shm, nullptr));
    keep(extensions_.shm, r.get(), r ? r->major_version : 0, r ? r->minor_version : 0);
  }
  if (damage) {
    x11::Reply<xcb_damage_query_version_reply_t> r(xcb_damage_query_version_reply(c, *damage, nullptr));
    keep(extensions_.damage, r.get(), r ? r->major_version : 0, r ? r->minor_version : 0);
  }
  if (xfixes) {
    x11::Reply<xcb_xfixes_query_version_reply_t> r(xcb_xfixes_query_version_reply(c, *xfixes, nullptr));
    keep(extensions_.xfixes, r.get(), r ? r->major_version : 0, r ? r->minor_version : 0);
  }
  if (xtest) {
    x11::Reply<xcb_test_get_version_reply_t> r(xcb_test_get_version_reply(c, *xtest, nullptr));
    keep(extensions_.xtest, r.get(), r ? r->major_version : 0, r ? r->minor_version : 0);
  }
  if (randr) {
    x11::Reply<xcb_randr_query_version_reply_t> r(xcb_randr_query_version_reply(c, *randr, nullptr));
    keep(extensions_.randr, r.get(), r ? r->major_version : 0, r ? r->minor_version : 0);
  }

  uint16_t major = 0, minor = 0;
  uint8_t firstEvent = 0, firstError = 0;
  if (xkb_x11_setup_xkb_extension(c, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                  XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, &major, &minor, &firstEvent, &firstError)) {
    extensions_.xkb = present(c, &xcb_xkb_id);
    extensions_.xkb.majorVersion = major;
    extensions_.xkb.minorVersion = minor;
    extensions_.coreKeyboard = xkb_x11_get_core_keyboard_device_id(c);
    if (extensions_.coreKeyboard < 0) extensions_.xkb.present = false;
  }
}

int X11Connection::fileDescriptor() const { return xcb_get_file_descriptor(connection_); }

bool X11Connection::isAlive() const { return xcb_connection_has_error(connection_) == 0; }

bool X11Connection::flush() {
  x11::SigpipeGuard guard;
  return xcb_flush(connection_) > 0 && isAlive();
}

bool X11Connection::sync() {
  x11::SigpipeGuard guard;
  x11::Reply<xcb_get_input_focus_reply_t> r(
      xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
  return r && isAlive();
}

X11Event X11Connection::nextEvent() {
  x11::SigpipeGuard guard;
  return X11Event(xcb_poll_for_event(connection_));
}

}  // namespace vx

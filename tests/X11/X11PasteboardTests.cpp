/*
 * Exercises the X clipboard from both sides: contents copied by other clients must be readable
 * through the pasteboard, and contents written to it must be pasted by others. xclip plays the
 * ordinary client, while an owner scripted here goes silent or vanishes halfway through a
 * transfer. The tests also follow the change count, which moves when the clipboard changes hands
 * and stays put on reading and pasting. Data in X stays with the owning client, so a copying
 * program or scripted owner has to be kept alive for as long as its contents are to be read.
 */
#include "Platform/Linux/X11/X11Pasteboard.hpp"
#include "X11/X11DesktopTestSupport.hpp"
#include "X11/X11TestClient.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace vx;

namespace {

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

PasteboardItem itemOf(std::string_view type, Bytes data) {
  PasteboardItem item;
  item.setData(std::move(data), type);
  return item;
}

// The one item's data of a type; empty when anything else lies there.
std::optional<Bytes> only(Pasteboard& board, std::string_view type) {
  auto items = board.items();
  // A failed read, an empty clipboard and several items all give the same absent result. Tests
  // that must tell these apart call items() directly.
  if (!items || items->size() != 1) return std::nullopt;
  return items->front().data(type);
}

struct Fixture {
  // Bounds how long the pasteboard waits for an owner's answer. The test with a silent owner
  // passes 300 ms so that it need not sit through the default.
  explicit Fixture(std::chrono::milliseconds answerTimeout = std::chrono::seconds(2)) {
    server = test::startXvfb(64, 48);
    X11PasteboardOptions options;
    options.answerTimeout = answerTimeout;
    board = makeX11Pasteboard(X11Connection::connect(server->displayName(), server->cookie()),
                              X11Connection::connect(server->displayName(), server->cookie()), options);
  }
  // Runs xclip on the display: "-i" copies the file, "-o" pastes into it.
  std::unique_ptr<test::Program> xclip(const std::string& direction, const std::string& target,
                                       const std::filesystem::path& file) {
    // With -quiet xclip stays in the foreground, so the returned program is itself the clipboard's
    // owner and not a parent that has already exited.
    std::vector<std::string> args = {"xclip", "-quiet", "-selection", "clipboard", "-t", target, direction};
    if (direction == "-i") return std::make_unique<test::Program>(*server, args, file);
    return std::make_unique<test::Program>(*server, args, std::nullopt, file);
  }
  // Copies with xclip and waits until the pasteboard counts the change.
  std::unique_ptr<test::Program> copy(const std::string& target, const std::string& data) {
    // The counter gives each call a fresh file, so output from an earlier paste cannot be mistaken
    // for the new one.
    const auto file = folder.path() / ("in" + std::to_string(++files));
    test::writeFile(file, data);
    // Read before xclip starts; read afterwards, it could already include the change being waited
    // for.
    const int64_t before = board->changeCount();
    auto program = xclip("-i", target, file);
    EXPECT_TRUE(test::eventually([&] { return board->changeCount() > before; })) << "xclip did not copy";
    // The caller has to hold on to the program while it reads, because xclip serves the data
    // itself.
    return program;
  }
  // What xclip pastes of the target; absent when it fails.
  std::optional<std::string> paste(const std::string& target) {
    const auto file = folder.path() / ("out" + std::to_string(++files));
    auto program = xclip("-o", target, file);
    // The file is read only after xclip has exited, when its output is complete.
    if (program->wait(std::chrono::seconds(20)) != 0) return std::nullopt;
    return test::readFile(file);
  }

  std::shared_ptr<XvfbServer> server;
  std::shared_ptr<Pasteboard> board;
  test::TempFolder folder;
  int files = 0;
};

TEST(X11Pasteboard, WhatAnXClientCopiesIsReadAndWhatIsWrittenIsPasted) {
  VX_REQUIRE_XVFB();
  VX_REQUIRE_PROGRAM("xclip");
  Fixture f;
  EXPECT_EQ(f.board->items(), std::vector<PasteboardItem>{}) << "nobody owns the clipboard";
  EXPECT_FALSE(f.board->accessBehavior());
  // The literal is split before "e" because a hex escape takes in every hex digit that follows;
  // \x9Fe would be read as one value too large for a char.
  const std::string text = "Gr\xC3\xBC\xC3\x9F" "e \xE2\x9C\x93 from X";
  // Only the signature is that of a PNG. The filler will do, as the bytes are carried and
  // compared, never decoded.
  const std::string png = "\x89PNG\r\n\x1a\n" + std::string(3000, '\x07');

  const int64_t start = f.board->changeCount();
  auto copier = f.copy("UTF8_STRING", text);
  EXPECT_EQ(f.board->types(), std::vector<std::string>{std::string(PasteboardType::string)});
  EXPECT_EQ(only(*f.board, PasteboardType::string), bytesOf(text));
  // The new xclip takes the clipboard before the assignment drops the old one. The change is thus
  // one handover and counts once, which the start + 2 below relies on.
  copier = f.copy("image/png", png);
  EXPECT_EQ(only(*f.board, PasteboardType::png), bytesOf(png));
  EXPECT_EQ(f.board->changeCount(), start + 2);

  // Written here: another client pastes it, text and picture alike.
  const int64_t prepared = f.board->prepareForNewContents(true);
  // Clearing already raises the count and returns the new value. Writing the contents and having
  // them pasted must leave it there.
  EXPECT_GT(prepared, start + 2);
  EXPECT_EQ(f.board->changeCount(), prepared);
  PasteboardItem item = itemOf(PasteboardType::string, bytesOf("a viewer's text"));
  item.setData(bytesOf(png), PasteboardType::png);
  // A type that no xclip call asks for. It has to survive in the item that is read back, which is
  // compared as a whole.
  item.setData(Bytes{0x01}, "tidewater.clipboard.received");
  ASSERT_TRUE(f.board->write({item}));
  EXPECT_EQ(f.paste("UTF8_STRING"), "a viewer's text");
  EXPECT_EQ(f.paste("image/png"), png);
  EXPECT_EQ(f.board->items(), std::vector<PasteboardItem>{item}) << "read back as written";
  EXPECT_EQ(f.board->changeCount(), prepared) << "pasting changes nothing";

  // Another client takes the clipboard between the clearing and the writing.
  f.board->prepareForNewContents(true);
  copier = f.copy("UTF8_STRING", "theirs");
  // Clearing took the clipboard, but xclip has taken it since. A late write must fail and leave
  // the newer contents alone.
  EXPECT_FALSE(f.board->write({itemOf(PasteboardType::string, bytesOf("late"))}));
  EXPECT_EQ(only(*f.board, PasteboardType::string), bytesOf("theirs"));
}

TEST(X11Pasteboard, TwentyMebibytesGoInPiecesBothWays) {
  VX_REQUIRE_XVFB();
  VX_REQUIRE_PROGRAM("xclip");
  Fixture f;
  std::string big(20 << 20, '\0');
  // The i / 4096 term shifts the pattern from page to page: position 0 holds 'a', position 4096
  // holds 'v'. A piece that is lost, doubled or put one page off therefore shows, where a short
  // repeating pattern might hide it.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);

  auto copier = f.copy("UTF8_STRING", big);
  auto read = only(*f.board, PasteboardType::string);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->size(), big.size());
  // Compared as a bool, since EXPECT_EQ would try to print both 20 MiB values on a mismatch.
  EXPECT_TRUE(*read == bytesOf(big));

  // Same length but different order, so the first copy's data cannot pass for what is written now.
  std::reverse(big.begin(), big.end());
  f.board->prepareForNewContents(true);
  ASSERT_TRUE(f.board->write({itemOf(PasteboardType::string, bytesOf(big))}));
  auto pasted = f.paste("UTF8_STRING");
  ASSERT_TRUE(pasted);
  EXPECT_EQ(pasted->size(), big.size());
  EXPECT_TRUE(*pasted == big);
}

// An owner of the test's own that offers targets and answers as it is told.
class ScriptedOwner {
 public:
  // silent leaves requests unanswered. dieMidTransfer still lists its targets but then announces a
  // large transfer, sends one piece and drops its connection.
  enum class Mode { answer, silent, dieMidTransfer };

  ScriptedOwner(const XvfbServer& server, std::vector<std::pair<std::string, std::string>> targets, Mode mode)
      : x_(X11Connection::connect(server.displayName(), server.cookie())), targets_(std::move(targets)), mode_(mode) {
    xcb_connection_t* c = x_->raw();
    window_ = xcb_generate_id(c);
    // A selection is owned by a window, so one is needed even though it is never shown.
    xcb_create_window(c, 0, window_, x_->root(), 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0,
                      nullptr);
    xcb_set_selection_owner(c, window_, test::atom(c, "CLIPBOARD"), XCB_CURRENT_TIME);
    // The round trip makes sure the server has recorded the ownership before the constructor
    // returns; tests check the change count right after it.
    x_->sync();
    // Started last, when the window and the members that serve() uses are ready.
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedOwner() {
    // serve() notices the flag within about 10 ms. The connection is closed after the join, and
    // with it go the window and the clipboard's ownership.
    stop_ = true;
    thread_.join();
  }
  bool died() const { return died_; }

 private:
  void serve() {
    xcb_connection_t* c = x_->raw();
    while (!stop_ && x_) {
      auto event = x_->nextEvent();
      if (!event) {
        pollfd p{x_->fileDescriptor(), POLLIN, 0};
        // A short timeout instead of an endless wait, so that stop_ is looked at even when no
        // event comes.
        poll(&p, 1, 10);
        continue;
      }
      // The top bit only marks events sent by another client with SendEvent; it is masked off to
      // compare the type.
      const uint8_t type = event->response_type & 0x7f;
      if (type == XCB_PROPERTY_NOTIFY && dying_) {
        const auto* n = reinterpret_cast<const xcb_property_notify_event_t*>(event.get());
        // In an incremental transfer the requestor deletes the property to ask for the next piece.
        // Notices of a new value, such as this owner's own write, are passed over.
        if (n->state != XCB_PROPERTY_DELETE) continue;
        // The first piece, then gone, as a program that crashes.
        const std::string piece(65536, 'p');
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, n->window, n->atom, test::atom(c, "UTF8_STRING"), 8,
                            static_cast<uint32_t>(piece.size()), piece.data());
        // Gets the piece to the server before the connection closes. The reader then holds 64 KiB
        // of an announced 10 MiB.
        x_->sync();
        x_.reset();
        died_ = true;
        // Leaves at once, since c must not be used after the connection is gone.
        return;
      }
      if (type != XCB_SELECTION_REQUEST || mode_ == Mode::silent) continue;
      const auto* r = reinterpret_cast<const xcb_selection_request_event_t*>(event.get());
      bool answered = false;
      // Comes before the check of the mode, so an owner that is going to die still lists its
      // targets and the reader goes on to ask for data.
      if (r->target == test::atom(c, "TARGETS")) {
        std::vector<xcb_atom_t> atoms = {test::atom(c, "TARGETS")};
        for (const auto& t : targets_) atoms.push_back(test::atom(c, t.first));
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, r->requestor, r->property, XCB_ATOM_ATOM, 32,
                            static_cast<uint32_t>(atoms.size()), atoms.data());
        answered = true;
      } else if (mode_ == Mode::dieMidTransfer) {
        const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        // Selected before the INCR property is written; otherwise the requestor could delete it
        // before this client is told of deletions.
        xcb_change_window_attributes(c, r->requestor, XCB_CW_EVENT_MASK, &mask);
        const uint32_t size = 10 << 20;
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, r->requestor, r->property, test::atom(c, "INCR"), 32, 1, &size);
        dying_ = answered = true;
      } else {
        for (const auto& t : targets_)
          if (r->target == test::atom(c, t.first)) {
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, r->requestor, r->property, r->target, 8,
                                static_cast<uint32_t>(t.second.size()), t.second.data());
            answered = true;
          }
      }
      xcb_selection_notify_event_t notify{};
      notify.response_type = XCB_SELECTION_NOTIFY;
      notify.time = r->time;
      notify.requestor = r->requestor;
      notify.selection = r->selection;
      notify.target = r->target;
      // None as the property is how an owner refuses a target it does not have.
      notify.property = answered ? r->property : xcb_atom_t{XCB_ATOM_NONE};
      xcb_send_event(c, 0, r->requestor, 0, reinterpret_cast<const char*>(&notify));
      // Without the flush the notice could stay in the output buffer while the loop waits for the
      // next event.
      x_->flush();
    }
  }

  std::shared_ptr<X11Connection> x_;
  std::vector<std::pair<std::string, std::string>> targets_;
  const Mode mode_;
  xcb_window_t window_ = 0;
  // Touched by the serving thread alone, so it is a plain bool. The two flags below are shared
  // with the test thread and are atomic.
  bool dying_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<bool> died_{false};
  std::thread thread_;
};

TEST(X11Pasteboard, MarkersTravelAndOwnersThatFailLeaveItServing) {
  VX_REQUIRE_XVFB();
  Fixture f(std::chrono::milliseconds(300));
  const std::vector<std::pair<std::string, std::string>> secret = {
      {"UTF8_STRING", "hunter2"},
      {X11PasteboardTarget::passwordHint, "secret"},
      {"org.nspasteboard.TransientType", ""},
      {"text/html", "<b>x</b>"},
  };
  int64_t count = f.board->changeCount();
  {
    ScriptedOwner owner(*f.server, secret, ScriptedOwner::Mode::answer);
    EXPECT_EQ(f.board->changeCount(), count + 1);
    // The password hint shows up as the concealed type and the transient marker under its own
    // name, though its data is empty. text/html is not passed on.
    EXPECT_EQ(f.board->types(), (std::vector<std::string>{std::string(PasteboardType::string),
                                                          X11PasteboardTarget::concealedType,
                                                          "org.nspasteboard.TransientType"}));
    EXPECT_EQ(only(*f.board, PasteboardType::string), bytesOf("hunter2"));
  }
  // The server learns of the owner's going in its own time.
  EXPECT_TRUE(test::eventually([&] { return f.board->changeCount() == count + 2; })) << "the owner's going counts";
  // No owner gives an empty list. An owner that does not answer, further down, gives no list at
  // all.
  EXPECT_EQ(f.board->items(), std::vector<PasteboardItem>{});

  // Our own concealed contents carry the hint for other clients.
  f.board->prepareForNewContents(true);
  PasteboardItem concealed = itemOf(PasteboardType::string, bytesOf("pw"));
  // The marker has no data of its own; its presence makes the password hint target answer
  // "secret".
  concealed.setData({}, X11PasteboardTarget::concealedType);
  ASSERT_TRUE(f.board->write({concealed}));
  // This check alone needs xclip, so the rest of the test also runs where it is not installed.
  if (test::installed("xclip")) {
    EXPECT_EQ(f.paste(X11PasteboardTarget::passwordHint), "secret");
  }

  {
    ScriptedOwner owner(*f.server, secret, ScriptedOwner::Mode::silent);
    EXPECT_FALSE(f.board->types()) << "no answer within the bound";
    EXPECT_FALSE(f.board->items());
  }
  {
    ScriptedOwner owner(*f.server, secret, ScriptedOwner::Mode::dieMidTransfer);
    // The text is listed, but its data cannot be read.
    EXPECT_EQ(only(*f.board, PasteboardType::string), std::nullopt);
    // Under load the read can give up before the owner has even seen the request.
    EXPECT_TRUE(test::eventually([&] { return owner.died(); }));
  }
  // Still serving: a copy after all that reads as ever.
  count = f.board->changeCount();
  {
    ScriptedOwner owner(*f.server, {{"UTF8_STRING", "after"}}, ScriptedOwner::Mode::answer);
    EXPECT_EQ(f.board->changeCount(), count + 1);
    EXPECT_EQ(only(*f.board, PasteboardType::string), bytesOf("after"));
  }
}

}  // namespace

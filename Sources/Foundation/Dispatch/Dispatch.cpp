// Queues, work items, timers and sources, written once over the scheduler of either clock.
#include "Foundation/Dispatch/DispatchInternal.hpp"

#include "Foundation/VXLog.hpp"

#include <array>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace vx {
namespace detail {

// Turns calls on queues, timers, descriptors and signals into deadlines and watches on a
// scheduler. A queue is bound to the scheduler that was current when it was made and holds it
// weakly, so installing another does not move it, and async work for a clock that has ended is
// dropped. Work items, timers and descriptor sources keep a shared state block; cancel() marks it
// and takes back what still waits at the scheduler, and callbacks look at the mark again once they
// reach the queue. Signals take a detour through a pipe, read by a ReadSource on the target queue.
// A per-thread chain of entered queues backs the deadlock and current-queue checks.
std::vector<const QueueCore*>& currentChain() {
  thread_local std::vector<const QueueCore*> chain;
  return chain;
}

ChainScope::ChainScope(const QueueCore* core) { currentChain().push_back(core); }

// Swaps the whole chain instead of adding to it, for work done on behalf of a caller on another
// thread. The inherited chain must be a copy or belong to another thread: this thread's own chain
// is moved away before it is read.
ChainScope::ChainScope(const std::vector<const QueueCore*>& inherited, const QueueCore* core)
    : replaced(true) {
  auto& chain = currentChain();
  saved = std::move(chain);
  chain = inherited;
  chain.push_back(core);
}

// Scopes on one thread must end in reverse order of their start, since the plain form just removes
// whatever entry is last.
ChainScope::~ChainScope() {
  auto& chain = currentChain();
  if (replaced) {
    chain = std::move(saved);
  } else {
    chain.pop_back();
  }
}

// Abort runs no destructors or exit handlers, so the message is flushed first.
void fatal(const std::string& message) {
  std::fprintf(stderr, "dispatch: %s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

// Letting the exception go on would unwind into the scheduler's own loop. Ending here also names
// the queue, both in the program log and on stderr.
void runItem(const QueueCore& core, Task& task) {
  try {
    task();
  } catch (const std::exception& e) {
    std::string message = "uncaught exception on queue \"" + core.label + "\": " + e.what();
    VXLog::write(message);
    fatal(message);
  } catch (...) {
    std::string message = "uncaught exception on queue \"" + core.label + "\"";
    VXLog::write(message);
    fatal(message);
  }
}

CoreRef Scheduler::makeCore(std::string label, QoS qos, bool serial, bool isMain) {
  auto core = std::make_shared<QueueCore>();
  core->label = std::move(label);
  core->qos = qos;
  core->serial = serial;
  core->isMain = isMain;
  // Weak, so that a queue somebody still holds does not keep its clock alive. It would be empty if
  // this ran in the scheduler's constructor, before a shared_ptr owns it.
  core->scheduler = weak_from_this();
  return core;
}

void Scheduler::makeStandardQueues() {
  main_ = makeCore("main", QoS::userInteractive, true, true);
  // The order must match QoS, whose value is the index: defaultQoS is 2 and so gets
  // "global.default". globalQueue() looks up by the same index.
  static const char* names[] = {"global.background", "global.utility", "global.default", "global.userInitiated",
                                "global.userInteractive"};
  for (int i = 0; i < 5; ++i) globals_[i] = makeCore(names[i], static_cast<QoS>(i), false, false);
}

namespace {
// Never destroyed, like the real scheduler below: worker threads look here while the process
// exits.
std::mutex& installMutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::shared_ptr<Scheduler>& installed() {
  static auto* s = new std::shared_ptr<Scheduler>;
  return *s;
}
// The first call comes from currentScheduler() with the install mutex held, so makeRealScheduler()
// must not itself ask for the current scheduler.
std::shared_ptr<Scheduler>& realScheduler() {
  // Made once and never destroyed: its threads may outlive static destruction.
  static auto* real = new std::shared_ptr<Scheduler>(makeRealScheduler());
  return *real;
}
}  // namespace

// Returns a reference of the caller's own, so the scheduler outlives the call made on it even if
// another is installed meanwhile.
std::shared_ptr<Scheduler> currentScheduler() {
  std::lock_guard lock(installMutex());
  auto& s = installed();
  if (!s) return realScheduler();
  return s;
}

// A null result means real time was in force, and handing that null back later restores it. Queues
// made before the switch stay with their old scheduler.
std::shared_ptr<Scheduler> installScheduler(std::shared_ptr<Scheduler> scheduler) {
  std::lock_guard lock(installMutex());
  auto previous = std::move(installed());
  installed() = std::move(scheduler);
  return previous;
}

// Shared by the item's handle and guarded by its mutex. cancelled and done only ever go from false
// to true, and fn is emptied by whichever of cancel() and perform() comes first.
struct WorkItemState {
  std::mutex mutex;
  std::function<void()> fn;
  bool cancelled = false;
  bool done = false;
  // Its latest wait for a deadline, withdrawn when it is cancelled.
  std::weak_ptr<Scheduler> scheduler;
  Scheduler::Withdrawable waiting;
};

// Null once the clock has been destroyed. Callers must check: asynchronous work is then dropped,
// while a sync aborts because its caller expects a result.
std::shared_ptr<Scheduler> schedulerOf(const QueueCore& core) { return core.scheduler.lock(); }

}  // namespace detail

using namespace detail;

// MARK: WorkItem

WorkItem::WorkItem(std::function<void()> fn) : state_(std::make_shared<WorkItemState>()) {
  state_->fn = std::move(fn);
}

// Also marks an item that has already run, so isCancelled() does not tell whether the callback
// ran. An item cancelled before it is queued is refused by asyncAfter().
void WorkItem::cancel() {
  // Declared outside the locked block so that the callback's captures are destroyed after the
  // unlock; a destructor among them may call back into this item.
  std::function<void()> dropped;
  Scheduler::Withdrawable waiting;
  std::shared_ptr<Scheduler> scheduler;
  {
    std::lock_guard lock(state_->mutex);
    state_->cancelled = true;
    dropped = std::move(state_->fn);
    state_->fn = nullptr;
    waiting = std::exchange(state_->waiting, {});
    scheduler = state_->scheduler.lock();
  }
  // Done without the lock, since withdrawing can free the queued task and with it a reference to
  // the item.
  if (scheduler) scheduler->withdraw(waiting);
}

bool WorkItem::isCancelled() const {
  std::lock_guard lock(state_->mutex);
  return state_->cancelled;
}

void WorkItem::perform() {
  std::function<void()> fn;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled || state_->done) return;
    // Set before the callback runs, so a second perform(), even one made from inside the callback,
    // returns at once.
    state_->done = true;
    // Moved out so that a cancel() during the run finds nothing to destroy and cannot pull the
    // captures from under the running callback.
    fn = std::move(state_->fn);
    state_->fn = nullptr;
  }
  if (fn) fn();
}

// MARK: DispatchQueue

DispatchQueue::DispatchQueue(std::shared_ptr<QueueCore> core) : core_(std::move(core)) {}
DispatchQueue::~DispatchQueue() = default;

// Each call makes a new handle around the same core. Compare queues by core, as isCurrent() does,
// not by handle address.
QueueRef DispatchQueue::main() { return std::make_shared<DispatchQueue>(currentScheduler()->mainQueue()); }

QueueRef DispatchQueue::global(QoS qos) {
  return std::make_shared<DispatchQueue>(currentScheduler()->globalQueue(qos));
}

QueueRef DispatchQueue::makeSerial(std::string label, QoS qos) {
  return std::make_shared<DispatchQueue>(currentScheduler()->makeCore(std::move(label), qos, true, false));
}

const std::string& DispatchQueue::label() const { return core_->label; }
QoS DispatchQueue::qos() const { return core_->qos; }
bool DispatchQueue::isSerial() const { return core_->serial; }

void DispatchQueue::async(std::function<void()> fn) { asyncAfter(Nanos::zero(), std::move(fn)); }

namespace {
// A zero or negative delay means due now: a delay of -5 ms gives the same deadline as none,
// instead of wrapping round as an unsigned number.
uint64_t deadlineAfter(Scheduler& scheduler, Nanos delay) {
  const uint64_t now = scheduler.nowNs();
  return delay.count() > 0 ? now + static_cast<uint64_t>(delay.count()) : now;
}
}  // namespace

void DispatchQueue::asyncAfter(Nanos delay, std::function<void()> fn) {
  auto scheduler = schedulerOf(*core_);
  if (!scheduler) return;  // the manual clock it belonged to has ended
  scheduler->enqueueAt(core_, deadlineAfter(*scheduler, delay), std::move(fn));
}

void DispatchQueue::async(const WorkItemRef& item) { asyncAfter(Nanos::zero(), item); }

void DispatchQueue::asyncAfter(Nanos delay, const WorkItemRef& item) {
  auto scheduler = schedulerOf(*core_);
  if (!scheduler) return;
  // Under the item's lock, so that a cancel meanwhile finds what to withdraw.
  auto& state = *item->state_;
  std::lock_guard lock(state.mutex);
  if (state.cancelled) return;
  state.scheduler = scheduler;
  // The scheduler must only store the task here, not run it inside this call: perform() takes the
  // mutex that is held now. The task holds the item strongly, so the caller may drop its own
  // reference without losing the work. Queued twice, an item still runs once, and only the latest
  // wait is withdrawn by a cancel.
  state.waiting = scheduler->enqueueWithdrawable(core_, deadlineAfter(*scheduler, delay), [item] { item->perform(); });
}

WorkItemRef DispatchQueue::asyncAfterCancellable(Nanos delay, std::function<void()> fn) {
  auto item = std::make_shared<WorkItem>(std::move(fn));
  asyncAfter(delay, item);
  return item;
}

void DispatchQueue::handOff(std::function<void()> fn) {
  auto scheduler = schedulerOf(*core_);
  if (!scheduler) return;
  scheduler->handOff(core_, std::move(fn), false);
}

void DispatchQueue::handOffUnlessBusy(std::function<void()> fn) {
  auto scheduler = schedulerOf(*core_);
  if (!scheduler) return;
  scheduler->handOff(core_, std::move(fn), true);
}

// Looks through the whole chain, not just its innermost entry. If work on A syncs onto B and that
// work syncs onto A, the chain is A, B and A is found, though the current queue is B; A could not
// take the item while it waits for B.
void DispatchQueue::syncVoid(std::function<void()> fn) {
  for (const QueueCore* c : currentChain()) {
    if (c == core_.get()) fatal("sync onto queue \"" + core_->label + "\" from its own work");
  }
  auto scheduler = schedulerOf(*core_);
  if (!scheduler) fatal("sync onto queue \"" + core_->label + "\" after its clock ended");
  scheduler->syncOn(core_, std::move(fn));
}

// Only the innermost queue counts: within a sync from A onto B this is true for B and false for A.
bool DispatchQueue::isCurrent() const {
  auto& chain = currentChain();
  return !chain.empty() && chain.back() == core_.get();
}

void DispatchQueue::assertCurrent() const {
  if (!isCurrent()) fatal("expected to run on queue \"" + core_->label + "\"");
}

// MARK: DispatchTimer

struct DispatchTimer::State : std::enable_shared_from_this<DispatchTimer::State> {
  QueueRef queue;
  Nanos period{};
  Nanos leeway{};
  std::function<void()> handler;
  // Atomic because fire() and isCancelled() read it without the mutex. It is written under the
  // mutex, so that arm() and cancel() cannot pass each other.
  std::atomic<bool> cancelled{false};
  std::mutex mutex;  // guards waiting
  Scheduler::Withdrawable waiting;

  // The flag check and the storing of the wait form one step under the mutex: a cancel either
  // comes first and nothing is queued, or comes later and finds the wait to withdraw.
  void arm(uint64_t deadline) {
    auto scheduler = schedulerOf(*queue->core());
    if (!scheduler) return;
    std::lock_guard lock(mutex);
    if (cancelled.load()) return;
    // The queued task holds the state weakly, so a pending firing does not keep a dropped timer
    // alive.
    waiting = scheduler->enqueueWithdrawable(queue->core(), deadline, [weak = weak_from_this(), deadline] {
      if (auto self = weak.lock()) self->fire(deadline);
    });
  }

  void cancel() {
    Scheduler::Withdrawable was;
    {
      std::lock_guard lock(mutex);
      cancelled.store(true);
      was = std::exchange(waiting, {});
    }
    if (auto scheduler = schedulerOf(*queue->core())) scheduler->withdraw(was);
  }

  void fire(uint64_t deadline) {
    if (cancelled.load()) return;
    handler();
    // The handler may have cancelled the timer itself, so the flag is read again before the next
    // firing is queued.
    if (period.count() <= 0 || cancelled.load()) return;
    auto scheduler = schedulerOf(*queue->core());
    if (!scheduler) return;
    uint64_t p = static_cast<uint64_t>(period.count());
    // Counted from the planned deadline, not from the present, so a late firing does not shift the
    // later ones.
    uint64_t next = deadline + p;
    uint64_t now = scheduler->nowNs();
    // Moves on by whole periods to the first slot strictly after now. With period 100, deadline
    // 1000 and now 1350, next starts at 1100, gains (250 / 100 + 1) * 100 = 300 and becomes 1400.
    // If next equals now, it gains one period.
    if (next <= now) next += ((now - next) / p + 1) * p;  // coalesce missed firings
    arm(next);
  }
};

std::shared_ptr<DispatchTimer> DispatchTimer::make(QueueRef queue, Nanos firstAfter, Nanos period,
                                                   Nanos leeway, std::function<void()> handler) {
  auto state = std::make_shared<State>();
  state->queue = std::move(queue);
  state->period = period;
  state->leeway = leeway;
  state->handler = std::move(handler);
  auto scheduler = schedulerOf(*state->queue->core());
  uint64_t now = scheduler ? scheduler->nowNs() : 0;
  // A negative first delay counts as zero. If the clock has ended, now is 0 and arm() queues
  // nothing, which leaves a timer that does not fire.
  uint64_t first = now + static_cast<uint64_t>(std::max<int64_t>(0, firstAfter.count()));
  auto timer = std::make_shared<DispatchTimer>(state);
  state->arm(first);
  return timer;
}

DispatchTimer::DispatchTimer(std::shared_ptr<State> state) : state_(std::move(state)) {}
DispatchTimer::~DispatchTimer() { cancel(); }
void DispatchTimer::cancel() { state_->cancel(); }
bool DispatchTimer::isCancelled() const { return state_->cancelled.load(); }
Nanos DispatchTimer::period() const { return state_->period; }
Nanos DispatchTimer::leeway() const { return state_->leeway; }

// MARK: ReadSource

// Stops a descriptor source's watch once; its handlers are let go and the cancel handler
// runs on the source's queue, after whatever it had already queued.
namespace {
template <class State>
void cancelWatch(const std::shared_ptr<State>& self) {
  {
    std::lock_guard lock(self->mutex);
    if (self->cancelled) return;
    self->cancelled = true;
    // Under the same mutex as the sources' arm calls, so no arm can follow the unwatch with a
    // token that is no longer valid.
    if (auto s = self->scheduler.lock()) s->unwatch(self->token);
  }
  // The callbacks are cleared on the queue because on a serial queue the handler may be running at
  // this moment, and it must not be destroyed under itself. Capturing self keeps the state alive
  // until then, even when the source's destructor asked for the cancel.
  self->queue->async([self] {
    auto fn = std::move(self->cancelHandler);
    self->cancelHandler = nullptr;
    self->handler = nullptr;
    if (fn) fn();
  });
}
}  // namespace

struct ReadSource::State : std::enable_shared_from_this<ReadSource::State> {
  int fd = -1;
  QueueRef queue;
  std::function<void()> handler;
  std::function<void()> cancelHandler;
  std::mutex mutex;
  bool cancelled = false;
  uint64_t token = 0;
  std::weak_ptr<Scheduler> scheduler;

  // Called by the scheduler when the watch reports. The flag is checked on the queue, since a
  // cancel may come between the report and the item's turn.
  void readable() {
    queue->async([self = shared_from_this()] {
      {
        std::lock_guard lock(self->mutex);
        if (self->cancelled) return;
      }
      // Called without the mutex, so the handler may cancel its own source; std::mutex cannot be
      // locked twice by one thread.
      self->handler();
      std::lock_guard lock(self->mutex);
      if (self->cancelled) return;
      // Asking again only after the handler has returned is what keeps its calls from overlapping,
      // even on a concurrent queue. Data left unread makes the next report come at once.
      if (auto s = self->scheduler.lock()) s->arm(self->token, kReadable);
    });
  }

  void cancel() { cancelWatch(shared_from_this()); }
};

std::shared_ptr<ReadSource> ReadSource::make(int fd, QueueRef queue, std::function<void()> handler,
                                             std::function<void()> cancelHandler) {
  auto state = std::make_shared<State>();
  state->fd = fd;
  state->queue = std::move(queue);
  state->handler = std::move(handler);
  state->cancelHandler = std::move(cancelHandler);
  state->scheduler = state->queue->core()->scheduler;
  auto source = std::make_shared<ReadSource>(state);
  if (auto s = state->scheduler.lock()) {
    std::lock_guard lock(state->mutex);
    // The watch holds the state weakly, so dropping the last source still reaches the destructor
    // and cancels.
    state->token = s->watch(fd, [weak = std::weak_ptr<State>(state)](uint32_t) {
      if (auto self = weak.lock()) self->readable();
    });
    s->arm(state->token, kReadable);
  }
  return source;
}

ReadSource::ReadSource(std::shared_ptr<State> state) : state_(std::move(state)) {}
ReadSource::~ReadSource() { cancel(); }
void ReadSource::cancel() { state_->cancel(); }
bool ReadSource::isCancelled() const {
  std::lock_guard lock(state_->mutex);
  return state_->cancelled;
}
// Keeps returning the number after a cancel, when the cancel handler may already have closed the
// descriptor.
int ReadSource::fd() const { return state_->fd; }

// MARK: IOSource

static_assert(IOSource::readable == kReadable && IOSource::writable == kWritable);

struct IOSource::State : std::enable_shared_from_this<IOSource::State> {
  QueueRef queue;
  std::function<void(uint32_t)> handler;
  std::function<void()> cancelHandler;
  std::function<void(uint32_t)> heard;
  mutable std::mutex mutex;
  bool cancelled = false;
  uint64_t token = 0;
  bool changes = false;  // the clock reports every change: nothing is asked
  std::weak_ptr<Scheduler> scheduler;
  // Changes reported and not yet handed to the handler, which runs once for all of them.
  std::atomic<uint32_t> unhandled{0};

  // Two ways of working: with changes set, reports are merged into unhandled and share one queued
  // call; otherwise each answered arm() queues its own call with its own bits.
  void ready(uint32_t what) {
    if (heard) heard(what);
    // Only the report that finds no bits set queues a call. Readable (1) then writable (2) before
    // the handler runs: the first finds 0 and queues, the second finds 1 and returns, and the
    // handler gets 3.
    if (changes && unhandled.fetch_or(what) != 0) return;  // a call is on its way
    queue->async([self = shared_from_this(), what] {
      {
        std::lock_guard lock(self->mutex);
        if (self->cancelled) return;
      }
      // The bits are taken before the handler body starts, so a change that comes during the
      // handler finds 0 and queues another call.
      self->handler(self->changes ? self->unhandled.exchange(0) : what);
    });
  }

  void cancel() { cancelWatch(shared_from_this()); }
};

std::shared_ptr<IOSource> IOSource::make(int fd, QueueRef queue, std::function<void(uint32_t)> handler,
                                         std::function<void()> cancelHandler, std::function<void(uint32_t)> heard) {
  auto state = std::make_shared<State>();
  state->queue = std::move(queue);
  state->handler = std::move(handler);
  state->cancelHandler = std::move(cancelHandler);
  state->heard = std::move(heard);
  state->scheduler = state->queue->core()->scheduler;
  auto source = std::make_shared<IOSource>(state);
  if (auto s = state->scheduler.lock()) {
    std::lock_guard lock(state->mutex);
    auto report = [weak = std::weak_ptr<State>(state)](uint32_t what) {
      if (auto self = weak.lock()) self->ready(what);
    };
    // Where the clock reports every change, nothing need be asked: no change to the event
    // set per event.
    // Set before the first report can come; nothing is watched when it is set back.
    state->changes = true;
    // The mutex is held until the token is stored. A report may come at once, but its queued item
    // waits for the mutex and so sees the finished state.
    state->token = s->watchChanges(fd, report);
    if (state->token == 0) {
      state->changes = false;
      state->token = s->watch(fd, report);
    }
  }
  return source;
}

IOSource::IOSource(std::shared_ptr<State> state) : state_(std::move(state)) {}
IOSource::~IOSource() { cancel(); }
void IOSource::cancel() { state_->cancel(); }
bool IOSource::isCancelled() const {
  std::lock_guard lock(state_->mutex);
  return state_->cancelled;
}
// Does nothing after a cancel, so a handler may ask again without checking first. Bits other than
// the two known ones are masked off.
void IOSource::arm(uint32_t interests) {
  std::lock_guard lock(state_->mutex);
  if (state_->cancelled) return;
  if (auto s = state_->scheduler.lock()) s->arm(state_->token, interests & (readable | writable));
}

// MARK: SignalSource

namespace {
// Each source has a pipe of its own; the handler writes one byte into every pipe registered
// for its signal. Only atomics are touched there, so it is async-signal-safe.
constexpr int kMaxSignals = 65;
// The limit on live sources for one signal number: sixteen fit, and a seventeenth aborts in
// make().
constexpr int kSlotsPerSignal = 16;
// Allocated once and not freed, so a signal that arrives during static destruction still finds the
// table. Free slots hold -1 because 0 is a valid descriptor.
std::array<std::array<std::atomic<int>, kSlotsPerSignal>, kMaxSignals>& signalPipes() {
  static auto* pipes = [] {
    auto* p = new std::array<std::array<std::atomic<int>, kSlotsPerSignal>, kMaxSignals>();
    for (auto& row : *p)
      for (auto& slot : row) slot.store(-1);
    return p;
  }();
  return *pipes;
}
std::mutex& signalMutex() {
  static std::mutex m;
  return m;
}
// Per signal number, under signalMutex(): how many sources are registered, and the disposition to
// put back when the count returns to zero.
struct SignalBook {
  int users = 0;
  struct sigaction previous {};
};
std::array<SignalBook, kMaxSignals>& signalBooks() {
  static std::array<SignalBook, kMaxSignals> books;
  return books;
}

void onSignal(int signo) {
  // The write may change errno, and the interrupted code may be about to read its own value.
  int saved = errno;
  if (signo > 0 && signo < kMaxSignals) {
    for (auto& slot : signalPipes()[signo]) {
      int fd = slot.load();
      if (fd >= 0) {
        char byte = 1;
        // The result is ignored on purpose: the pipe does not block, and when it is full the bytes
        // already in it will wake the reader anyway.
        [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);
      }
    }
  }
  errno = saved;
}
}  // namespace

struct SignalSource::State {
  int signo = 0;
  int readFd = -1;
  int writeFd = -1;
  int slot = -1;
  ReadSourceRef reader;
  bool cancelled = false;
  std::mutex mutex;

  // Frees the slot before the count drops, and restores the earlier disposition only for the last
  // source. A slot of -1 makes a second call harmless to the count.
  void unregister() {
    std::lock_guard lock(signalMutex());
    if (slot < 0) return;
    signalPipes()[signo][slot].store(-1);
    slot = -1;
    auto& book = signalBooks()[signo];
    if (--book.users == 0) sigaction(signo, &book.previous, nullptr);
  }
};

std::shared_ptr<SignalSource> SignalSource::make(int signo, QueueRef queue, std::function<void()> handler) {
  if (signo <= 0 || signo >= kMaxSignals) fatal("signal number out of range");
  auto state = std::make_shared<State>();
  state->signo = signo;
  int fds[2];
  // Non-blocking at both ends: the signal handler must not stall on a full pipe, and the reader's
  // drain loop has to end when the pipe is empty.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) fatal("cannot make a pipe for a signal source");
  state->readFd = fds[0];
  state->writeFd = fds[1];
  {
    std::lock_guard lock(signalMutex());
    auto& row = signalPipes()[signo];
    for (int i = 0; i < kSlotsPerSignal; ++i) {
      if (row[i].load() < 0) {
        state->slot = i;
        break;
      }
    }
    if (state->slot < 0) fatal("too many sources for one signal");
    // Stored before the handler is installed below, so the first signal already finds this pipe.
    // It also builds the table ahead of any call to onSignal().
    row[state->slot].store(state->writeFd);
    auto& book = signalBooks()[signo];
    // Only the first source saves the disposition. A later one would save onSignal itself, and the
    // original could then not be restored.
    if (book.users++ == 0) {
      struct sigaction action {};
      action.sa_handler = onSignal;
      sigemptyset(&action.sa_mask);
      // Lets system calls that support it resume after the signal instead of failing with EINTR.
      action.sa_flags = SA_RESTART;
      sigaction(signo, &action, &book.previous);
    }
  }
  int readFd = state->readFd;
  int writeFd = state->writeFd;
  state->reader = ReadSource::make(
      readFd, std::move(queue),
      [readFd, handler = std::move(handler)] {
        char buffer[64];
        bool any = false;
        while (::read(readFd, buffer, sizeof buffer) > 0) any = true;
        // Three signals before the queue gets its turn leave three bytes, which the loop drains in
        // one go for a single call.
        if (any) handler();
      },
      [readFd, writeFd] {
        ::close(readFd);
        ::close(writeFd);
      });
  return std::make_shared<SignalSource>(state);
}

SignalSource::SignalSource(std::shared_ptr<State> state) : state_(std::move(state)) {}
SignalSource::~SignalSource() { cancel(); }

void SignalSource::cancel() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled) return;
    state_->cancelled = true;
  }
  // The slot must be cleared before the reader is cancelled, because the reader's cancel handler
  // closes the write end and the number could then be reused for another descriptor.
  state_->unregister();
  state_->reader->cancel();
}

int SignalSource::signalNumber() const { return state_->signo; }

// MARK: Dispatch

void DispatchSemaphore::signal() {
  // Notified under the lock: a waiter that sees the count may return and destroy the
  // semaphore at once, so nothing of it may be touched once the lock is released.
  std::lock_guard lock(mutex_);
  ++value_;
  wake_.notify_one();
}

bool DispatchSemaphore::wait(Nanos timeout) {
  auto scheduler = currentScheduler();
  // Must be called with the mutex held. It uses up one count when it succeeds, so a true result
  // has to end the wait.
  auto take = [this] {
    if (value_ <= 0) return false;
    --value_;
    return true;
  };
  if (scheduler->manual()) {
    uint64_t deadline = scheduler->nowNs() + static_cast<uint64_t>(std::max<int64_t>(0, timeout.count()));
    // The condition takes the mutex for each check and releases it in between, so due work run by
    // the wait can call signal().
    return scheduler->waitUntil(deadline, [&] {
      std::lock_guard lock(mutex_);
      return take();
    });
  }
  std::unique_lock lock(mutex_);
  // A count already there is taken without telling the scheduler that this thread blocks.
  if (value_ > 0) return take();
  // The steady clock is the monotonic one here, which stops while the machine sleeps.
  scheduler->blocking(true);
  wake_.wait_for(lock, timeout, [&] { return value_ > 0; });
  // The mutex has been held since the wait's last check, so no other waiter can take the count in
  // between. After a timeout with no count this gives false.
  bool taken = take();
  // Released before the scheduler is called, so a signal() elsewhere is not held up by it.
  lock.unlock();
  scheduler->blocking(false);
  return taken;
}

namespace Dispatch {
// These look up the scheduler on each call, so stopMain() reaches the clock installed at that
// moment, which must be the one whose runMain() is to return.
uint64_t nowNs() { return currentScheduler()->nowNs(); }
void sleepFor(Nanos duration) { currentScheduler()->sleepFor(duration); }
void runMain() { currentScheduler()->runMain(std::nullopt); }
void runMainUntil(uint64_t deadlineNs) { currentScheduler()->runMain(deadlineNs); }
void stopMain() { currentScheduler()->stopMain(); }
bool isManual() { return currentScheduler()->manual(); }
void setWorkerLimitForTest(int threads) { currentScheduler()->setWorkerLimit(threads); }
}  // namespace Dispatch

}  // namespace vx

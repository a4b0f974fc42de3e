/*
 * Drives queues, timers, semaphores and event sources under two kinds of clock. The DispatchManual
 * tests hold a ManualTime, under which posted work waits until a call such as advance, runUntil or
 * a semaphore wait lets time run, so deadlines can be checked to the nanosecond. The DispatchReal
 * tests use threads and the monotonic clock; they check order, threads and lower bounds on time,
 * and their long time-outs are there to end a failing run. Work mostly captures the test's locals
 * by reference, so a test has to wait for it or cancel it before returning.
 */
#include "Foundation/Dispatch/Dispatch.hpp"
#include "Foundation/Dispatch/ManualTime.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace vx;

namespace {

// Events are added under a lock because the real-time tests record from pool threads.
struct Recorder {
  std::mutex mutex;
  std::vector<std::string> events;
  void add(std::string e) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(e));
  }
  // Returns a copy and leaves the list as it is, so a later call shows the earlier events again.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return events;
  }
};

// A new fixture is made for each test, so each starts with a clock at kStartNs and an empty
// recorder.
class DispatchManual : public ::testing::Test {
 protected:
  ManualTime time;
  Recorder rec;
  // Turns a reading of the clock into time passed since the start. The subtraction is unsigned, so
  // a value below kStartNs, such as an unset 0, would wrap to a huge number.
  uint64_t since(uint64_t ns) const { return ns - ManualTime::kStartNs; }
};

TEST_F(DispatchManual, SerialQueueRunsInPostingOrder) {
  auto q = DispatchQueue::makeSerial("test.serial");
  // The index is captured by value, as the loop is long over when the items run.
  for (int i = 0; i < 5; ++i) q->async([&, i] { rec.add(std::to_string(i)); });
  EXPECT_TRUE(rec.take().empty()) << "nothing runs before the test lets time run";
  time.runUntilIdle();
  EXPECT_EQ(rec.take(), (std::vector<std::string>{"0", "1", "2", "3", "4"}));
}

TEST_F(DispatchManual, DueWorkRunsInDeadlineOrderThenPostingOrder) {
  auto a = DispatchQueue::makeSerial("a");
  auto b = DispatchQueue::makeSerial("b");
  a->asyncAfter(2s, [&] { rec.add("a2"); });
  b->asyncAfter(1s, [&] { rec.add("b1"); });
  // Due at the same instant as b1 but posted after it, so it runs second although its queue was
  // made first. The item a2 was posted before both and still comes last, because the deadline
  // counts before the posting order.
  a->asyncAfter(1s, [&] { rec.add("a1"); });
  DispatchQueue::main()->async([&] { rec.add("main0"); });
  time.advance(5s);
  EXPECT_EQ(rec.take(), (std::vector<std::string>{"main0", "b1", "a1", "a2"}));
}

TEST_F(DispatchManual, AHandOffIsAnAsyncInPostingOrder) {
  auto a = DispatchQueue::makeSerial("a");
  auto b = DispatchQueue::makeSerial("b");
  a->async([&] {
    // By the time this item runs the test has already posted to b, so the handed-off work lines up
    // behind "b posted". Under the manual clock a hand-off does not jump the queue.
    b->handOff([&] { rec.add("b handed"); });
    rec.add("a");
  });
  b->async([&] { rec.add("b posted"); });
  time.runUntilIdle();
  EXPECT_EQ(rec.take(), (std::vector<std::string>{"a", "b posted", "b handed"}));
}

TEST_F(DispatchManual, DelayFiresAtItsExactInstant) {
  auto q = DispatchQueue::makeSerial("q");
  uint64_t firedAt = 0;
  q->asyncAfter(6s, [&] { firedAt = Dispatch::nowNs(); });
  // Stops one nanosecond short of the deadline, where nothing may have run yet; the next
  // nanosecond must fire it.
  time.advance(6s - 1ns);
  EXPECT_EQ(firedAt, 0u);
  time.advance(1ns);
  EXPECT_EQ(since(firedAt), 6'000'000'000u);
  EXPECT_EQ(since(time.nowNs()), 6'000'000'000u);
}

TEST_F(DispatchManual, SemaphoreWaitEndsAtTheSignalOrExactlyAtItsTimeout) {
  DispatchSemaphore semaphore;
  DispatchQueue::global(QoS::userInitiated)->asyncAfter(300ms, [&] { semaphore.signal(); });
  // Waiting is itself what lets the manual clock run. It halts at the signal, 300 ms in, and not
  // at the end of the one-second time-out.
  EXPECT_TRUE(semaphore.wait(1s));
  EXPECT_EQ(since(time.nowNs()), 300'000'000u);
  // No signal is left, so the whole time-out passes and the clock reads 300 + 2500 = 2800 ms.
  EXPECT_FALSE(semaphore.wait(2500ms));
  EXPECT_EQ(since(time.nowNs()), 2'800'000'000u);
  semaphore.signal();
  // A signal given before the wait is kept, so even a zero time-out succeeds, and the clock stays
  // where it was.
  EXPECT_TRUE(semaphore.wait(0ns));
  EXPECT_EQ(since(time.nowNs()), 2'800'000'000u);
}

TEST_F(DispatchManual, WorkPostedWhileRunningThatIsDueRunsInTheSameAdvance) {
  auto q = DispatchQueue::makeSerial("q");
  q->asyncAfter(1s, [&] {
    rec.add("first");
    // The delay counts from the instant this item runs, not from the end of the advance: 1 s + 500
    // ms = 1.5 s, which still lies within the 2 s being advanced.
    q->asyncAfter(500ms, [&] { rec.add("second@" + std::to_string(since(Dispatch::nowNs()))); });
  });
  time.advance(2s);
  EXPECT_EQ(rec.take(), (std::vector<std::string>{"first", "second@1500000000"}));
}

TEST_F(DispatchManual, CancelledWorkItemAndTimerNeverFire) {
  auto q = DispatchQueue::makeSerial("q");
  auto item = q->asyncAfterCancellable(1s, [&] { rec.add("item"); });
  auto timer = DispatchTimer::make(q, 1s, 1s, 0ns, [&] { rec.add("timer"); });
  time.advance(500ms);
  item->cancel();
  timer->cancel();
  // Long enough for the item and for several periods of the timer, had either survived its cancel
  // at 500 ms.
  time.advance(10s);
  EXPECT_TRUE(rec.take().empty());
  EXPECT_TRUE(item->isCancelled());
}

TEST_F(DispatchManual, CancelledWorkItemReleasesWhatItCaptured) {
  auto q = DispatchQueue::makeSerial("q");
  auto owned = std::make_shared<int>(7);
  std::weak_ptr<int> weak = owned;
  auto item = q->asyncAfterCancellable(1s, [owned] { (void)owned; });
  // From here the closure's copy is the only owner of the int, so the weak pointer tells whether
  // the closure still exists.
  owned.reset();
  EXPECT_FALSE(weak.expired());
  item->cancel();
  // The clock has not moved and the item is still referenced, so it must be the cancel itself that
  // let go of the closure.
  EXPECT_TRUE(weak.expired());
}

TEST_F(DispatchManual, RepeatingTimerFiresEveryPeriodFromItsStart) {
  auto q = DispatchQueue::makeSerial("q");
  std::vector<uint64_t> firings;
  // The arguments are first delay, period and leeway. Seven seconds hold the firings at 2, 4 and 6
  // s, while the next would come at 8 s; the leeway of 500 ms does not shift them on the manual
  // clock.
  auto timer = DispatchTimer::make(q, 2s, 2s, 500ms, [&] { firings.push_back(since(Dispatch::nowNs())); });
  EXPECT_EQ(timer->leeway(), 500ms);
  time.advance(7s);
  EXPECT_EQ(firings, (std::vector<uint64_t>{2'000'000'000, 4'000'000'000, 6'000'000'000}));
  timer.reset();  // the last reference gone stops it
  time.advance(10s);
  EXPECT_EQ(firings.size(), 3u);
}

TEST_F(DispatchManual, RepeatingTimerCancelledFromItsOwnHandlerStops) {
  auto q = DispatchQueue::makeSerial("q");
  int count = 0;
  // Declared ahead of the assignment so that the handler can refer to it; it is set before time
  // runs, hence before the first firing. The third firing, at 180 ms, cancels the timer from
  // inside its own handler, and the rest of the second must bring no fourth.
  TimerRef timer;
  timer = DispatchTimer::make(q, 60ms, 60ms, 0ns, [&] {
    if (++count == 3) timer->cancel();
  });
  time.advance(1s);
  EXPECT_EQ(count, 3);
}

TEST_F(DispatchManual, OneShotTimerFiresOnce) {
  auto q = DispatchQueue::makeSerial("q");
  int count = 0;
  // A period of zero makes the timer fire once and not repeat.
  auto timer = DispatchTimer::make(q, 300ms, 0ns, 0ns, [&] { ++count; });
  time.advance(10s);
  EXPECT_EQ(count, 1);
}

TEST_F(DispatchManual, WeaklyHeldOwnerGoneMeansNothingRuns) {
  struct Owner {
    int calls = 0;
  };
  auto owner = std::make_shared<Owner>();
  auto q = DispatchQueue::makeSerial("q");
  // Counted outside the owner, so that the number can still be read after the owner is gone.
  int ran = 0;
  // What weakly returns does not keep the owner alive: after the reset below, the delayed work and
  // each tick of the timer find it gone and skip the inner function.
  q->asyncAfter(1s, weakly(owner, [&](Owner& o) {
                  ++o.calls;
                  ++ran;
                }));
  auto timer = DispatchTimer::make(q, 100ms, 100ms, 0ns, weakly(owner, [&](Owner&) { ++ran; }));
  owner.reset();
  time.advance(5s);
  EXPECT_EQ(ran, 0);
}

TEST_F(DispatchManual, SyncRunsEarlierDueWorkOfTheTargetFirst) {
  auto target = DispatchQueue::makeSerial("target");
  target->async([&] { rec.add("queued"); });
  // No call lets time run here: sync itself first runs what the target already has queued, then
  // the block, and passes the block's value back.
  int value = target->sync([&] {
    EXPECT_TRUE(target->isCurrent());
    rec.add("sync");
    return 42;
  });
  EXPECT_EQ(value, 42);
  EXPECT_EQ(rec.take(), (std::vector<std::string>{"queued", "sync"}));
}

TEST_F(DispatchManual, SleepForLetsOtherQueuesRunButNotItsOwn) {
  auto worker = DispatchQueue::makeSerial("worker");
  auto other = DispatchQueue::makeSerial("other");
  worker->async([&] {
    rec.add("sleep@" + std::to_string(since(Dispatch::nowNs())));
    // The sleep holds up its own serial queue and nothing else, so the item of the other queue
    // runs in the middle of it, at 300 ms.
    Dispatch::sleepFor(800ms);
    rec.add("woke@" + std::to_string(since(Dispatch::nowNs())));
  });
  // Due at 100 ms, but its queue is taken until the sleeper returns at 800 ms, and that is the
  // time it records.
  worker->asyncAfter(100ms, [&] { rec.add("worker-next@" + std::to_string(since(Dispatch::nowNs()))); });
  other->asyncAfter(300ms, [&] { rec.add("other@" + std::to_string(since(Dispatch::nowNs()))); });
  time.advance(1s);
  EXPECT_EQ(rec.take(), (std::vector<std::string>{"sleep@0", "other@300000000", "woke@800000000",
                                                  "worker-next@800000000"}));
}

TEST_F(DispatchManual, RunMainUntilStopsAtTheDeadline) {
  int ticks = 0;
  auto timer = DispatchTimer::make(DispatchQueue::main(), 100ms, 100ms, 0ns, [&] { ++ticks; });
  // The deadline is inclusive: the ticks at 100, 200 and 300 ms all run, and the clock stops
  // exactly on the last.
  Dispatch::runMainUntil(Dispatch::nowNs() + 300'000'000);
  EXPECT_EQ(ticks, 3);
  EXPECT_EQ(since(time.nowNs()), 300'000'000u);
}

TEST_F(DispatchManual, ReadSourceWakesOnData) {
  int fds[2];
  // Non-blocking, so that the handler's read loop ends once the pipe is drained instead of holding
  // its queue.
  ASSERT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
  auto q = DispatchQueue::makeSerial("reader");
  std::string got;
  bool closed = false;
  auto source = ReadSource::make(
      fds[0], q,
      [&] {
        char buf[16];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
      },
      [&] {
        // The read end is closed by the cancel handler and not beside cancel(), so the source has
        // finished with the descriptor before its number can be given to something else.
        close(fds[0]);
        closed = true;
      });
  time.runUntilIdle();
  EXPECT_EQ(got, "");
  ASSERT_EQ(write(fds[1], "hi", 2), 2);
  EXPECT_TRUE(time.runUntil([&] { return got == "hi"; }));
  ASSERT_EQ(write(fds[1], "!", 1), 1);
  EXPECT_TRUE(time.runUntil([&] { return got == "hi!"; }));
  source->cancel();
  // The cancel handler is work like any other and needs the clock to run before its effect can be
  // seen.
  time.runUntilIdle();
  EXPECT_TRUE(closed);
  close(fds[1]);
}

// Each asking is answered once, with what became ready of what was asked; nothing is heard
// unasked, and readiness that was there before the asking is heard at once.
TEST_F(DispatchManual, IOSourceAnswersEachAskingOnce) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
  auto q = DispatchQueue::makeSerial("io");
  std::vector<uint32_t> heard;
  bool closed = false;
  auto source = IOSource::make(
      fds[0], q, [&](uint32_t ready) { heard.push_back(ready); },
      [&] {
        close(fds[0]);
        closed = true;
      });
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  time.runUntilIdle();
  EXPECT_TRUE(heard.empty()) << "readable, but not asked";

  source->arm(IOSource::readable);
  EXPECT_TRUE(time.runUntil([&] { return heard.size() == 1; }));
  EXPECT_EQ(heard.back(), IOSource::readable) << "writable too, but not asked";
  time.runUntilIdle();
  EXPECT_EQ(heard.size(), 1u) << "still readable, but asked once";

  char byte;
  // Drains the one byte, so that of the two conditions asked for next only writability holds.
  ASSERT_EQ(read(fds[0], &byte, 1), 1);
  source->arm(IOSource::readable | IOSource::writable);
  EXPECT_TRUE(time.runUntil([&] { return heard.size() == 2; }));
  EXPECT_EQ(heard.back(), IOSource::writable);
  // Adds to what is still outstanding and does not replace it: the readable asked for before is
  // answered later, when "y" arrives, without being asked for again.
  source->arm(IOSource::writable);
  time.runUntilIdle();
  ASSERT_EQ(heard.size(), 3u);
  EXPECT_EQ(heard.back(), IOSource::writable) << "readability is still asked for, and has not come";
  ASSERT_EQ(write(fds[1], "y", 1), 1);
  EXPECT_TRUE(time.runUntil([&] { return heard.size() == 4; }));
  EXPECT_EQ(heard.back(), IOSource::readable);

  // With the other end closed a read would return end of file at once, which counts as readable.
  close(fds[1]);
  source->arm(IOSource::readable);
  EXPECT_TRUE(time.runUntil([&] { return heard.size() == 5; })) << "a hang-up answers";
  source->cancel();
  // The socket is hung up, so an ask for either condition would be answered at once if the source
  // still listened.
  source->arm(IOSource::readable | IOSource::writable);
  time.runUntilIdle();
  EXPECT_TRUE(closed);
  EXPECT_EQ(heard.size(), 5u) << "nothing after the cancel";
}

TEST(DispatchManualLifetime, WorkOfAnEndedClockIsDropped) {
  // Declared outside the block so that the queue outlives the clock it was made under. The delayed
  // item is dropped when that clock ends, and the later one when it is posted.
  QueueRef q;
  int ran = 0;
  {
    ManualTime time;
    q = DispatchQueue::makeSerial("q");
    q->asyncAfter(1s, [&] { ++ran; });
  }
  q->async([&] { ++ran; });  // its clock has ended: dropped, not crashed
  EXPECT_EQ(ran, 0);
}

TEST(DispatchDeathTest, SyncOntoOwnQueueAborts) {
  // In this style the child is a new run of the test binary, not a bare fork that goes on from
  // here. The manual clock is made inside the statement, so it exists in the child alone.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        ManualTime time;
        auto q = DispatchQueue::makeSerial("self");
        q->async([&] { q->sync([] {}); });
        time.runUntilIdle();
      },
      "sync onto queue \"self\"");
}

// Real time: threads and the monotonic clock.

TEST(DispatchReal, SerialQueueRunsInOrderOnOneThreadAtATime) {
  auto q = DispatchQueue::makeSerial("real.serial", QoS::userInteractive);
  // Neither the vector nor the flag has a lock: the serial queue is what keeps the items apart,
  // and the promise set by the last one makes their writes visible to the test thread.
  std::vector<int> order;
  std::atomic<int> inside{0};
  bool overlapped = false;
  std::promise<void> done;
  for (int i = 0; i < 1000; ++i) {
    q->async([&, i] {
      // fetch_add returns the value from before, so anything but 0 means that another item was
      // between its own add and subtract.
      if (inside.fetch_add(1) != 0) overlapped = true;
      order.push_back(i);
      inside.fetch_sub(1);
      if (i == 999) done.set_value();
    });
  }
  done.get_future().wait();
  EXPECT_FALSE(overlapped);
  ASSERT_EQ(order.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(order[i], i);
}

TEST(DispatchReal, SemaphoreTakesASignalFromAnotherQueue) {
  DispatchSemaphore semaphore;
  DispatchQueue::global(QoS::userInitiated)->async([&] { semaphore.signal(); });
  EXPECT_TRUE(semaphore.wait(10s));
  // The one signal was used up by the wait above, so this one must time out.
  EXPECT_FALSE(semaphore.wait(1ms));

  // The waiter may end the semaphore as soon as its wait returns, while the signalling
  // thread is still inside signal().
  for (int i = 0; i < 200; ++i) {
    auto ended = std::make_unique<DispatchSemaphore>();
    // A plain pointer is captured so that the work does not prolong the semaphore's life; sharing
    // ownership would hide what the loop is after.
    DispatchQueue::global(QoS::userInitiated)->async([s = ended.get()] { s->signal(); });
    ASSERT_TRUE(ended->wait(10s));
    ended.reset();
  }
}

TEST(DispatchReal, SyncHopsWaitForTheTarget) {
  auto a = DispatchQueue::makeSerial("real.a");
  auto b = DispatchQueue::makeSerial("real.b");
  std::thread::id bThread;
  // The value travels back through both hops: 7 goes from the block on b to the block on a, and
  // from there to the test.
  int result = a->sync([&] {
    EXPECT_TRUE(a->isCurrent());
    return b->sync([&] {
      bThread = std::this_thread::get_id();
      EXPECT_TRUE(b->isCurrent());
      return 7;
    });
  });
  EXPECT_EQ(result, 7);
  EXPECT_NE(bThread, std::this_thread::get_id());
}

TEST(DispatchReal, SyncBackOntoAWaitingQueueAborts) {
  // A forked child has none of the pool's threads, so it must start afresh.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The first queue waits for the second, whose work then waits for the first, a ring that could
  // never finish. The innermost block runs on b, so looking at the current queue alone would not
  // find it; the waits behind it count too.
  EXPECT_DEATH(
      {
        auto a = DispatchQueue::makeSerial("real.outer");
        auto b = DispatchQueue::makeSerial("real.inner");
        a->sync([&] { b->sync([&] { a->sync([] {}); }); });
      },
      "sync onto queue \"real.outer\"");
}

TEST(DispatchReal, DelayedWorkAndTimersFireOnTheirQueue) {
  auto q = DispatchQueue::makeSerial("real.timers");
  std::promise<uint64_t> fired;
  // Read before posting, so the measured span can come out longer than the delay but not shorter
  // for the test's own sake.
  uint64_t start = Dispatch::nowNs();
  q->asyncAfter(20ms, [&] {
    EXPECT_TRUE(q->isCurrent());
    fired.set_value(Dispatch::nowNs());
  });
  EXPECT_GE(fired.get_future().get() - start, 20'000'000u) << "never early";

  std::atomic<int> ticks{0};
  std::promise<void> three;
  auto timer = DispatchTimer::make(q, 5ms, 5ms, 0ns, [&] {
    // Tests for exactly 3 because ticks go on after it, and setting a promise a second time
    // throws.
    if (++ticks == 3) three.set_value();
  });
  three.get_future().wait();
  // Cancelled on its own queue, so that a tick due while the test thread waits to run is
  // not counted against the cancel.
  q->sync([&] { timer->cancel(); });
  const int atCancel = ticks.load();
  auto cancelled = q->asyncAfterCancellable(10ms, [&] { ADD_FAILURE() << "cancelled item ran"; });
  cancelled->cancel();
  // Room for six more ticks of 5 ms and for the cancelled 10 ms item. The empty sync after it
  // waits for whatever was already queued, so a late tick is counted before the comparison.
  Dispatch::sleepFor(30ms);
  q->sync([] {});
  EXPECT_GE(atCancel, 3);
  EXPECT_EQ(ticks.load(), atCancel);
}

TEST(DispatchReal, CancelledDeadlinesAreLetGoOfBeforeTheyAreDue) {
  // Work cancelled while it waits for its deadline is not held until then: a server that
  // sets a time-out per connection and cancels it would otherwise hold every one made in
  // the last time-out's span.
  auto q = DispatchQueue::makeSerial("real.withdrawn");
  auto item = q->asyncAfterCancellable(1h, [] {});
  std::weak_ptr<WorkItem> weakItem = item;
  item->cancel();
  // The test gives up its own reference, so the weak pointer expires only if the pool let go as
  // well, with the hour's deadline still far off.
  item.reset();
  EXPECT_TRUE(weakItem.expired());
}

TEST(DispatchReal, MainQueueRunsOnTheThreadInTheMainLoop) {
  auto bg = DispatchQueue::makeSerial("real.bg");
  auto mainThread = std::this_thread::get_id();
  bool ranOnMain = false;
  bg->async([&] {
    DispatchQueue::main()->async([&] {
      ranOnMain = std::this_thread::get_id() == mainThread && DispatchQueue::main()->isCurrent();
      Dispatch::stopMain();
    });
  });
  // Returns as soon as stopMain is called; the ten seconds matter only when the hop to the main
  // queue fails.
  Dispatch::runMainUntil(Dispatch::nowNs() + 10'000'000'000ull);
  EXPECT_TRUE(ranOnMain);
}

TEST(DispatchReal, SyncOntoMainFromABackgroundQueue) {
  auto bg = DispatchQueue::makeSerial("real.unlock", QoS::userInitiated);
  int hops = 0;
  bg->async([&] {
    // Each sync holds the background queue until the main loop has run the block. The count is
    // changed on the test's own thread alone and needs no lock.
    for (int i = 0; i < 10; ++i) DispatchQueue::main()->sync([&] { ++hops; });
    // Posted after the tenth sync has returned, so the loop cannot stop with hops still to come.
    DispatchQueue::main()->async([] { Dispatch::stopMain(); });
  });
  Dispatch::runMainUntil(Dispatch::nowNs() + 10'000'000'000ull);
  EXPECT_EQ(hops, 10);
}

TEST(DispatchReal, RunMainUntilReturnsAtTheDeadline) {
  uint64_t start = Dispatch::nowNs();
  Dispatch::runMainUntil(start + 30'000'000);
  // A lower bound only, as a loaded machine may return late but the loop must not return early.
  EXPECT_GE(Dispatch::nowNs() - start, 30'000'000u);
}

TEST(DispatchReal, ReadSourceWakesOnData) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
  auto q = DispatchQueue::makeSerial("real.reader");
  std::promise<std::string> got;
  std::string buffer;
  std::promise<void> cancelled;
  auto source = ReadSource::make(
      fds[0], q,
      [&] {
        char buf[16];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0) buffer.append(buf, static_cast<size_t>(n));
        // The two writes may arrive in one wake or in two, so the bytes gather until all 5 are
        // there: "he" alone is 2 and sets nothing.
        if (buffer.size() >= 5) got.set_value(buffer);
      },
      [&] {
        close(fds[0]);
        cancelled.set_value();
      });
  ASSERT_EQ(write(fds[1], "he", 2), 2);
  Dispatch::sleepFor(5ms);
  ASSERT_EQ(write(fds[1], "llo", 3), 3);
  EXPECT_EQ(got.get_future().get(), "hello");
  source->cancel();
  // The cancel handler uses locals of this test, so the test must not return before it has run.
  cancelled.get_future().wait();
  close(fds[1]);
}

// Runs n items on `queue` at once, each blocking until all have started, so that an item
// left waiting for a busy thread shows as a stall.
void runBurst(const QueueRef& queue, int n) {
  std::mutex mutex;
  std::condition_variable changed;
  int started = 0, finished = 0, stalled = 0;
  for (int i = 0; i < n; ++i) {
    queue->async([&, n] {
      std::unique_lock lock(mutex);
      ++started;
      changed.notify_all();
      // The wait gives up the lock, so the other items can get in and count themselves. If one of
      // n finds no thread, those inside give up after 2 s, count as stalled and free their
      // threads, so the burst ends with a number instead of hanging.
      if (!changed.wait_for(lock, 2s, [&] { return started == n; })) ++stalled;
      ++finished;
      // Told while the lock is held: the waiting caller cannot return, and so end the condition
      // variable, before this call is done with it.
      changed.notify_all();
    });
  }
  std::unique_lock lock(mutex);
  // Being an ASSERT, it returns from this function alone, which is why the callers wrap the call
  // in ASSERT_NO_FATAL_FAILURE.
  ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return finished == n; }));
  EXPECT_EQ(stalled, 0);
}

TEST(DispatchReal, IOSourceReportsWritabilityOnlyOnceAsked) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<uint32_t> heard;
  std::promise<void> cancelled;
  // Told of each change on the thread that hears of it, before the handler is queued.
  std::atomic<uint32_t> told{0};
  std::atomic<int> handledUntold{0};
  auto source = IOSource::make(
      sv[0], DispatchQueue::makeSerial("real.io"),
      [&](uint32_t what) {
        // True when at least one of the reported bits had not been told beforehand. The bits in
        // told are gathered and never cleared, so this checks that a kind of event was told at
        // some time before its handler ran.
        if ((told.load() & what) != what) ++handledUntold;
        std::lock_guard lock(mutex);
        heard.push_back(what);
        changed.notify_all();
      },
      [&] {
        close(sv[0]);
        cancelled.set_value();
      },
      [&](uint32_t what) { told.fetch_or(what); });
  auto waitFor = [&](uint32_t what) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return !heard.empty() && (heard.back() & what); });
  };
  // A fresh socket is writable at once; that is not news to anyone who has not asked.
  ASSERT_EQ(write(sv[1], "x", 1), 1);
  // Readability is awaited without an arm before it. The first report must then be readable alone,
  // although the socket could be written to all along.
  ASSERT_TRUE(waitFor(IOSource::readable));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(heard.front(), IOSource::readable);
  }
  // Writes until it would block, then asks; room made afterwards is heard of.
  std::vector<char> chunk(65536, 'y');
  // Fills the socket before asking, since with room left the answer would come at once and prove
  // nothing. The loop ends with the write that fails, and errno is looked at before another call
  // can change it.
  while (write(sv[0], chunk.data(), chunk.size()) > 0) {
  }
  ASSERT_EQ(errno, EAGAIN);
  source->arm(IOSource::writable);
  // Reading the other end empty is what makes room again, and that must bring the answer to the
  // arm above.
  while (read(sv[1], chunk.data(), chunk.size()) > 0) {
  }
  EXPECT_TRUE(waitFor(IOSource::writable));
  EXPECT_EQ(handledUntold.load(), 0);
  source->cancel();
  cancelled.get_future().wait();
  close(sv[1]);
}

TEST(DispatchReal, ManyIdleThreadsStillHearEveryDescriptorAndTakeEveryItem) {
  // More idle threads than wait in the event set at once: the rest wait for a turn, and
  // neither descriptors nor items may be left waiting for them.
  auto g = DispatchQueue::global(QoS::userInteractive);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // All 24 items block at once, so the pool has at least that many threads, and they fall idle
    // when the burst is over.
    ASSERT_NO_FATAL_FAILURE(runBurst(g, 24));
    // Now idle, every one of them: each pipe's data reaches its reader.
    std::mutex mutex;
    std::condition_variable changed;
    constexpr int kPipes = 32;
    std::atomic<int> heard{0};
    std::vector<std::array<int, 2>> pipes(kPipes);
    std::vector<ReadSourceRef> sources;
    for (auto& fds : pipes) {
      ASSERT_EQ(pipe2(fds.data(), O_NONBLOCK | O_CLOEXEC), 0);
      // Copied so that the closures hold the descriptor's number itself and not a reference into
      // the loop.
      const int fd = fds[0];
      sources.push_back(ReadSource::make(
          fd, DispatchQueue::makeSerial("real.pipe"),
          [&, fd] {
            char byte;
            while (read(fd, &byte, 1) > 0) {
              // The counter is atomic, yet it is raised under the lock: otherwise the waiter could
              // look at it, find it short and miss the notification that comes before it sleeps.
              std::lock_guard lock(mutex);
              ++heard;
              changed.notify_all();
            }
          },
          [fd] { close(fd); }));
    }
    for (auto& fds : pipes) ASSERT_EQ(write(fds[1], "z", 1), 1);
    {
      std::unique_lock lock(mutex);
      EXPECT_TRUE(changed.wait_for(lock, 30s, [&] { return heard == kPipes; }));
    }
    // Cancelling closes the read ends through the handlers, which hold nothing but the
    // descriptor's number; the write ends are closed by the test itself.
    for (auto& source : sources) source->cancel();
    for (auto& fds : pipes) close(fds[1]);
  }
}

TEST(DispatchReal, GlobalQueueRunsItemsConcurrently) {
  auto g = DispatchQueue::global(QoS::utility);
  std::promise<void> firstStarted, secondRan, firstDone;
  auto first = firstStarted.get_future();
  auto second = secondRan.get_future().share();
  auto done = firstDone.get_future();
  g->async([&, second] {
    firstStarted.set_value();
    // Blocks until the second item has run: only possible if both run at once.
    second.wait();
    firstDone.set_value();
  });
  // Makes sure that the first item already occupies a thread before the second is posted, so the
  // second cannot simply run ahead of it.
  first.wait();
  g->async([&] { secondRan.set_value(); });
  EXPECT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST(DispatchReal, ABurstOfBlockingItemsNeverWaitsForABusyThread) {
  // Each burst is larger than the threads the last one left idle; every item blocks until
  // the whole burst has started, so an item left waiting for a busy thread shows.
  auto g = DispatchQueue::global(QoS::utility);
  // Grows by two each time, 2, 4, 6 up to 16, so each burst needs more threads at once than the
  // one before it did.
  for (int n = 2; n <= 16; n += 2) {
    SCOPED_TRACE(n);
    ASSERT_NO_FATAL_FAILURE(runBurst(g, n));
  }
}

// Each test of the pool's bound runs in a process of its own (as ctest runs them), so that
// the lowered bound meets no threads made before.
struct WorkerLimit {
  // The limit holds for the life of the object. The destructor sets it to 0, also when a failed
  // ASSERT leaves the test early.
  explicit WorkerLimit(int threads) { Dispatch::setWorkerLimitForTest(threads); }
  ~WorkerLimit() { Dispatch::setWorkerLimitForTest(0); }
};

TEST(DispatchReal, WorkWaitingForAThreadIsTakenMostUrgentFirst) {
  WorkerLimit limit(1);
  std::promise<void> started, release;
  auto releaseFuture = release.get_future().share();
  auto blocker = DispatchQueue::makeSerial("real.blocker", QoS::defaultQoS);
  blocker->async([&, releaseFuture] {
    started.set_value();
    releaseFuture.wait();
  });
  // Until the blocker really runs, the only thread is still free and would take whichever item
  // came first.
  started.get_future().wait();
  // The one thread is busy: these wait, and are then taken by priority, in posting order
  // within one.
  std::mutex mutex;
  std::vector<std::string> order;
  std::promise<void> allRan;
  const std::pair<const char*, QoS> posted[] = {{"d1", QoS::defaultQoS},       {"u1", QoS::userInteractive},
                                                {"i1", QoS::userInitiated},    {"d2", QoS::defaultQoS},
                                                {"u2", QoS::userInteractive}};
  // Each item has a serial queue of its own, so no queue's own order plays a part. Posted as d1,
  // u1, i1, d2, u2, they must come out as u1, u2, i1, d1, d2.
  std::vector<QueueRef> queues;
  for (auto [name, qos] : posted) {
    queues.push_back(DispatchQueue::makeSerial(std::string("real.") + name, qos));
    queues.back()->async([&, name = std::string(name)] {
      bool last;
      {
        std::lock_guard lock(mutex);
        order.push_back(name);
        last = order.size() == std::size(posted);
      }
      // Outside the lock: once told, the test ends and the mutex goes.
      if (last) allRan.set_value();
    });
  }
  // Let go only after all five are posted, so the thread has the whole choice in front of it when
  // it comes free.
  release.set_value();
  ASSERT_EQ(allRan.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(order, (std::vector<std::string>{"u1", "u2", "i1", "d1", "d2"}));
}

TEST(DispatchReal, BoundedPoolRunsNoMoreItemsAtOnce) {
  WorkerLimit limit(2);
  auto g = DispatchQueue::global(QoS::utility);
  std::mutex mutex;
  std::condition_variable changed;
  int inside = 0, most = 0, finished = 0;
  for (int i = 0; i < 8; ++i) {
    g->async([&] {
      {
        // Held for the count alone and dropped before the sleep; kept any longer, it would itself
        // let the items through one at a time.
        std::lock_guard lock(mutex);
        most = std::max(most, ++inside);
      }
      Dispatch::sleepFor(2ms);
      std::lock_guard lock(mutex);
      --inside;
      ++finished;
      changed.notify_all();
    });
  }
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return finished == 8; }));
  }
  // Equality checks both sides: no third item got in while two slept, and both places were in use
  // at some time.
  EXPECT_EQ(most, 2);
}

TEST(DispatchReal, APoolThreadThatWaitsForOtherWorkLendsItsPlace) {
  WorkerLimit limit(1);
  // Every thread of the band waits in a sync hop for work posted behind it, or on a
  // semaphore for a signal from work of the same band: each wait lends its place.
  for (QoS qos : {QoS::utility, QoS::userInteractive}) {
    SCOPED_TRACE(int(qos));
    auto a = DispatchQueue::makeSerial("real.bound.a", qos);
    auto b = DispatchQueue::makeSerial("real.bound.b", qos);
    auto c = DispatchQueue::makeSerial("real.bound.c", qos);
    std::promise<int> result;
    a->async([&] {
      DispatchSemaphore semaphore;
      // The one thread allowed is taken by the item on a, so the signal can come only if the wait
      // below gives up its place in the meantime.
      c->async([&] { semaphore.signal(); });
      bool signalled = semaphore.wait(20s);
      // The hop to b needs the place a second time. A result of 7 means that both waits lent it;
      // -1 means the hop worked but the signal did not come in time.
      result.set_value(b->sync([&] { return signalled ? 7 : -1; }));
    });
    auto f = result.get_future();
    ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(f.get(), 7);
  }
}

TEST(DispatchReal, AHandOffRunsOnTheCallersThreadOnceItsItemHasReturned) {
  auto a = DispatchQueue::makeSerial("real.handoff.a", QoS::userInteractive);
  auto b = DispatchQueue::makeSerial("real.handoff.b", QoS::userInteractive);
  Recorder rec;
  std::promise<void> done;
  std::thread::id aThread, bThread, aAgainThread;
  a->async([&] {
    aThread = std::this_thread::get_id();
    b->handOff([&] {
      bThread = std::this_thread::get_id();
      EXPECT_TRUE(b->isCurrent());
      rec.add("b");
    });
    // What the item posts to its own queue still runs, after the hand-off.
    a->async([&] {
      aAgainThread = std::this_thread::get_id();
      rec.add("a again");
      done.set_value();
    });
    // Recorded first although it stands after both posts: the handed-off work starts when this
    // item has returned, not where handOff is called.
    rec.add("a returns");
  });
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(rec.take(), (std::vector<std::string>{"a returns", "b", "a again"}));
  // The thread ids are plain variables, readable here because the last of the three items set the
  // promise after all of them were written.
  EXPECT_EQ(bThread, aThread);
  EXPECT_EQ(aAgainThread, aThread);
}

TEST(DispatchReal, AHandOffUnlessBusyLetsABusyCallerGoOnFirst) {
  auto a = DispatchQueue::makeSerial("real.unlessbusy.a", QoS::userInteractive);
  auto b = DispatchQueue::makeSerial("real.unlessbusy.b", QoS::userInteractive);
  // An idle caller: as a hand-off, on the caller's thread once its item has returned.
  std::promise<std::pair<std::thread::id, std::thread::id>> idle;
  a->async([&] {
    const auto caller = std::this_thread::get_id();
    b->handOffUnlessBusy([&, caller] { idle.set_value({caller, std::this_thread::get_id()}); });
  });
  auto threads = idle.get_future();
  ASSERT_EQ(threads.wait_for(10s), std::future_status::ready);
  auto [caller, handed] = threads.get();
  EXPECT_EQ(handed, caller);
  // A caller with an item waiting: that item does not wait behind the handed-off work, which
  // spins (without any call that would let the caller's queue go elsewhere) until it has run.
  std::atomic<bool> nextRan{false};
  std::promise<bool> sawNext;
  a->async([&] {
    // Posted before the hand-off, so the caller's queue already has an item waiting when
    // handOffUnlessBusy decides.
    a->async([&] { nextRan = true; });
    b->handOffUnlessBusy([&] {
      const uint64_t until = Dispatch::nowNs() + 3'000'000'000ull;
      while (!nextRan && Dispatch::nowNs() < until) {
      }
      // Passes on what was really seen: if the waiting item has not run within three seconds the
      // value is false, and the test fails instead of hanging.
      sawNext.set_value(nextRan);
    });
  });
  auto saw = sawNext.get_future();
  ASSERT_EQ(saw.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(saw.get());
}

TEST(DispatchReal, AHandOffNeverWaitsBehindWhatItsCallerWaitsFor) {
  // The caller waits for the queue it handed off to, or for the handed-off work itself,
  // or from a thread that is not the pool's: each runs as an async would.
  auto a = DispatchQueue::makeSerial("real.handoff.waiter", QoS::userInteractive);
  auto b = DispatchQueue::makeSerial("real.handoff.target", QoS::userInteractive);
  auto slow = DispatchQueue::makeSerial("real.handoff.slow", QoS::utility);
  std::promise<std::string> synced, signalled, sleptThrough, fromOutside;
  a->async([&] {
    std::string order;
    // Handed off before the sync and on the same queue, so it must run first. Held back until this
    // item returned, it would come after the sync or leave both waiting.
    b->handOff([&] { order += "handed,"; });
    b->sync([&] { order += "synced"; });
    synced.set_value(order);
  });
  a->async([&] {
    DispatchSemaphore semaphore;
    // The wait below can end well only if this runs while the calling item is still on its way, so
    // the hand-off cannot be kept for the item's return.
    b->handOff([&] { semaphore.signal(); });
    signalled.set_value(semaphore.wait(10s) ? "signalled" : "timed out");
  });
  a->async([&] {
    std::atomic<bool> ran{false};
    b->handOff([&] { ran = true; });
    // Bounds the loop, which sleeps between looks: each sleep is a wait in which the handed-off
    // work has to get its chance.
    const uint64_t until = Dispatch::nowNs() + 10'000'000'000ull;
    while (!ran && Dispatch::nowNs() < until) Dispatch::sleepFor(1ms);
    sleptThrough.set_value(ran ? "ran" : "never ran");
  });
  // A utility item hands off to an interactive queue: its thread runs at the wrong priority
  // for it, so the work is posted instead.
  slow->async([&] { b->handOff([&] { fromOutside.set_value(b->isCurrent() ? "ran" : "elsewhere"); }); });
  const std::pair<std::promise<std::string>*, const char*> expected[] = {
      {&synced, "handed,synced"}, {&signalled, "signalled"}, {&sleptThrough, "ran"}, {&fromOutside, "ran"}};
  // Fifteen seconds outlast the ten-second limits inside the items, so a hand-off that got stuck
  // shows as "timed out" or "never ran" and not as a mere missed deadline.
  for (auto [promise, value] : expected) {
    auto f = promise->get_future();
    ASSERT_EQ(f.wait_for(15s), std::future_status::ready) << value;
    EXPECT_EQ(f.get(), value);
  }
  std::promise<void> fromTest;
  // The test thread runs no queue item whose return could set this off, so it must be run as
  // posted work.
  b->handOff([&] { fromTest.set_value(); });
  EXPECT_EQ(fromTest.get_future().wait_for(10s), std::future_status::ready);
}

TEST(DispatchReal, SignalSourceDeliversSigtermToTheMainQueue) {
  bool delivered = false;
  auto source = SignalSource::make(SIGTERM, DispatchQueue::main(), [&] {
    delivered = DispatchQueue::main()->isCurrent();
    Dispatch::stopMain();
  });
  // Sent after the source exists; before that, SIGTERM would still have its default effect and end
  // the test process. The signal may arrive before the main loop starts, and must still be
  // delivered once it does.
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  Dispatch::runMainUntil(Dispatch::nowNs() + 10'000'000'000ull);
  EXPECT_TRUE(delivered);
  source->cancel();
  struct sigaction now {};
  // With a null new action, sigaction changes nothing and only reports the disposition in force,
  // here the one left after the cancel.
  sigaction(SIGTERM, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL) << "the earlier disposition comes back";
}

}  // namespace

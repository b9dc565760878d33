#include "Platform/Queues.h"
#include "Platform/ThreadMark.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <vector>

using namespace platform;

TEST(SerialQueue, RunsBlocksInSubmissionOrderOnOneThread) {
    SerialQueue q("com.ondira.test.order");
    std::vector<int> seen;
    std::mutex m;
    std::set<std::thread::id> threads;
    for (int i = 0; i < 200; ++i) {
        q.async([&, i] {
            std::lock_guard<std::mutex> g(m);
            seen.push_back(i);
            threads.insert(std::this_thread::get_id());
        });
    }
    q.drain();
    ASSERT_EQ(seen.size(), 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(seen[static_cast<size_t>(i)], i);
    EXPECT_EQ(threads.size(), 1u);
}

TEST(SerialQueue, SyncOnItsOwnQueueRunsInlineInsteadOfDeadlocking) {
    SerialQueue q("com.ondira.test.reentrant");
    std::atomic<int> steps{0};
    q.sync([&] {
        EXPECT_TRUE(q.isCurrent());
        q.sync([&] { ++steps; });
        ++steps;
    });
    EXPECT_EQ(steps, 2);
    EXPECT_FALSE(q.isCurrent());
}

namespace {
// What `mark` says on a new thread of its own.
bool currentOnAnotherThread(const ThreadMark& mark) {
    bool current = true;
    std::thread([&] { current = mark.isCurrent(); }).join();
    return current;
}
}  // namespace

// Work that must stay on one thread runs elsewhere only after asking: a
// thread that never said it was the one must never pass for it.
TEST(ThreadMark, WithNothingMarkedNoThreadIsCurrent) {
    const ThreadMark mark;
    EXPECT_FALSE(mark.isCurrent());
    EXPECT_FALSE(currentOnAnotherThread(mark));
}

TEST(ThreadMark, OnlyTheThreadThatMarkedItselfIsCurrent) {
    ThreadMark mark;
    Semaphore marked;
    Semaphore checked;
    bool currentWhereMarked = false;
    // The marking thread lives on until the others were asked: a new thread
    // may be given the id of one that has ended.
    std::thread marker([&] {
        mark.markCurrent();
        currentWhereMarked = mark.isCurrent();
        marked.signal();
        checked.wait(-1);
    });
    marked.wait(-1);
    EXPECT_FALSE(mark.isCurrent());
    EXPECT_FALSE(currentOnAnotherThread(mark));
    checked.signal();
    marker.join();
    EXPECT_TRUE(currentWhereMarked);
}

// No test marks it, as no program of ours does: the thread that started the
// process is the main one from before main() on, and no other thread is.
TEST(MainQueue, TheThreadThatStartedTheProgramIsMainWithoutBeingMarked) {
    ASSERT_EQ(gettid(), getpid()) << "the test does not run on the process's first thread";
    EXPECT_TRUE(MainQueue::isMainThread());
    bool elsewhere = true;
    std::thread([&] { elsewhere = MainQueue::isMainThread(); }).join();
    EXPECT_FALSE(elsewhere);
}

TEST(MainQueue, HopsBackToTheMainThreadWhilePumped) {
    SerialQueue q("com.ondira.test.hop");
    std::atomic<bool> ranOnMain{false};
    std::atomic<bool> done{false};
    q.async([&] {
        EXPECT_FALSE(MainQueue::isMainThread());
        MainQueue::async([&] {
            ranOnMain = MainQueue::isMainThread();
            done = true;
        });
    });
    MainQueue::pump(5.0, [&] { return done.load(); });
    EXPECT_TRUE(done);
    EXPECT_TRUE(ranOnMain);
}

TEST(MainQueue, PumpReturnsAtItsDeadlineWhenNothingArrives) {
    auto start = std::chrono::steady_clock::now();
    MainQueue::pump(0.1);
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(100));
    EXPECT_LT(elapsed, std::chrono::seconds(5));
}

TEST(Semaphore, TimesOutWithoutASignal) {
    Semaphore s;
    EXPECT_FALSE(s.wait(0.02));
    s.signal();
    EXPECT_TRUE(s.wait(0.02));
}

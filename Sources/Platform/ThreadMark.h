#pragma once
// Which thread a role belongs to, known only once that thread has said so.
#include <atomic>
#include <thread>

namespace platform {

// A thread is the marked one only when it marked itself: with nothing marked,
// no thread is. Taking an unknown thread for the marked one would let work
// that must stay on one thread (libatspi, GTK) run on any other.
class ThreadMark {
public:
    void markCurrent() { thread_.store(std::this_thread::get_id()); }
    // A running thread's id is never the default one, which stands for "nothing marked".
    bool isCurrent() const { return thread_.load() == std::this_thread::get_id(); }

private:
    std::atomic<std::thread::id> thread_{};
};

}  // namespace platform

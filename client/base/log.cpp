#include "base/log.hpp"

#include "base/console.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>

namespace {

// Standard error is written by a thread of its own, so that a console that takes no
// output (a text selection in a Windows console window, a pipe whose reader has stopped)
// stops only that thread, not the relay: the relay's thread queues each line and goes on.
// Lines leave in the order they were queued, each whole, and none is dropped. Queuing
// never waits: past `max_pending` bytes the queue is full, and the receive loop, the only
// part of the relay that logs, waits for room (log_queue_full) as it would for the
// console itself, while the sessions' pumps and keepalives go on.
class log_writer {
public:
  // About 5,000 log lines: the dials of a crowded room failing for minutes on end.
  static constexpr size_t max_pending = 1 << 20;

  log_writer() : thread_([this] { run(); }) {}

  void queue(std::string line)
  {
    std::lock_guard lock(mu_);
    pending_ += line;
    full_ = pending_.size() >= max_pending;
    more_.notify_one();
  }

  bool full() const { return full_; }

  // Returns once every line queued so far has been handed to the system.
  void drain()
  {
    std::unique_lock lock(mu_);
    room_.wait(lock, [&] { return pending_.empty() && !writing_; });
  }

private:
  void run()
  {
    std::unique_lock lock(mu_);
    for (;;) {
      more_.wait(lock, [&] { return !pending_.empty(); });
      std::string out;
      out.swap(pending_);
      full_ = false;
      writing_ = true;
      lock.unlock();
      room_.notify_all();
      write_stream(2, out);
      lock.lock();
      writing_ = false;
      room_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable more_;  // lines queued
  std::condition_variable room_;  // the queue took some lines away
  std::string pending_;
  bool writing_ = false;
  std::atomic<bool> full_ = false;  // read without the lock, by the receive loop
  std::thread thread_;  // last: it starts once the rest is there
};

// Never destroyed, and its thread never joined: the process ends only from outside
// (Ctrl+C, the console closed) or through _Exit. On Windows the first two end every other
// thread and then run the exit handlers, and a destructor that took the lock or waited for
// the thread would wait for a thread that is gone, leaving a window that will not close.
log_writer& writer()
{
  static log_writer& w = *new log_writer;
  return w;
}

}  // namespace

void log_line(std::string_view message)
{
  std::time_t now = std::time(nullptr);
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &now);
#else
  localtime_r(&now, &local);
#endif
  char stamp[32];
  size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(stamp, n);
  line += message;
  if (line.back() != '\n')
    line += '\n';
  writer().queue(std::move(line));
}

bool log_queue_full()
{
  return writer().full();
}

void log_fatal(std::string_view message)
{
  log_line(message);
  writer().drain();
  hold_own_console();
  std::_Exit(1);
}

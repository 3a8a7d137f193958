/*
 * Sets up a connection's buffer and tears the connection down, once, however often that is asked
 * for.
 */
#include "websocket/conn.hpp"

#include "websocket/failure.hpp"

#include <cstring>

namespace ws {

conn::conn(std::unique_ptr<transport> t, link_timings timings)
    : t_(std::move(t)), timings_(timings)
{
}

conn::~conn()
{
  close_transport();
}

void conn::preload(const uint8_t* p, size_t n)
{
  // Replaces the whole buffer, so it must come before the first read.
  rbuf_.assign(p, p + n);
  rbeg_ = 0;
  rend_ = n;
}

void conn::close_transport()
{
  if (closed_)
    return;
  // Set before the wake-ups, so that woken waiters find it true.
  closed_ = true;
  t_->close();
  read_lock_.wake_all();
  write_lock_.wake_all();
  closed_watch_.wake_all();
  for (auto& [payload, waiter] : waiting_pings_)
    waiter->sleeper->wake();
}

error conn::closed_error() const
{
  return fail(failure::use_of_closed_connection);
}

}  // namespace ws

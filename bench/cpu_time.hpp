#pragma once

#include <ctime>

// CPU seconds the calling thread has used: the load generator's own cost, without the
// threads that drain the children's output.
inline double thread_cpu_seconds()
{
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

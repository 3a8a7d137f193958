#pragma once

#include <sys/types.h>

#include <cstdint>

// What the system tells about other processes and about UDP, from /proc.

// utime + stime of `pid`, in seconds (the clock-tick resolution of /proc/PID/stat); -1
// when the process is gone.
double process_cpu_seconds(pid_t pid);

// VmRSS of `pid` in KiB; -1 when the process is gone.
long resident_kib(pid_t pid);

// The machine's UDP drop counters (/proc/net/snmp, "Udp:").
struct udp_drops {
  uint64_t rcvbuf = 0;  // RcvbufErrors: a datagram found its socket's receive buffer full
  uint64_t sndbuf = 0;  // SndbufErrors
};
udp_drops read_udp_drops();

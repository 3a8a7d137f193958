#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

// What Linux's /proc tells about a process the test started, and the one limit the tests
// with thousands of sessions must raise.

// Whether this build runs under AddressSanitizer, as the program built beside it does:
// then its resident memory holds shadow memory and a quarantine of freed blocks (256 MB
// by default), and says nothing about the program's own use.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool address_sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool address_sanitized = true;
#else
inline constexpr bool address_sanitized = false;
#endif
#else
inline constexpr bool address_sanitized = false;
#endif

// VmRSS in KiB: what the process holds in memory now. Nothing once it has gone.
std::optional<long> resident_kib(pid_t pid);

// The threads it runs (a Windows program's under Wine too). Nothing once it has gone.
std::optional<long> thread_count(pid_t pid);

// The local ports of the UDP sockets it holds, IPv4 and IPv6, in no order.
std::vector<uint16_t> udp_ports(pid_t pid);

// The processor time it has used so far, user and system, in seconds. Nothing once it
// has gone.
std::optional<double> cpu_seconds(pid_t pid);

// The number of file descriptors it holds open. Nothing once it has gone.
std::optional<size_t> open_fds(pid_t pid);

// Raises this process's RLIMIT_NOFILE to at least `wanted`, as far as the hard limit
// allows; children started afterwards inherit it. Returns the limit now in force.
size_t raise_fd_limit(size_t wanted);

#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A DNS server on UDP 127.0.0.1:53 that the test scripts, for a network namespace of the
// test's own (tests/netns/in_netns.sh points the resolver at it): each name either has an
// IPv4 address, with its AAAA queries left unanswered, as a router that drops them does,
// or gets an error code. A name it was not told of gets NXDOMAIN.
class dns_server {
public:
  enum class reply { address_without_aaaa, servfail, refused };

  // Throws std::system_error when port 53 cannot be had.
  dns_server();
  dns_server(const dns_server&) = delete;
  dns_server& operator=(const dns_server&) = delete;
  ~dns_server();

  // `name` answers as `how`; an address_without_aaaa name resolves to `ipv4`.
  void set(const std::string& name, reply how, const std::string& ipv4 = "127.0.0.1");

  // The queries so far, "A name" or "AAAA name".
  std::vector<std::string> queries() const;

private:
  void run();
  std::vector<uint8_t> answer(const std::vector<uint8_t>& query);

  struct entry {
    reply how;
    std::string ipv4;
  };

  int fd_ = -1;
  mutable std::mutex mu_;
  std::map<std::string, entry> names_;
  std::vector<std::string> queries_;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

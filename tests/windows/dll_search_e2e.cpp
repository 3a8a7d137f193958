// The .exe in a folder that another program can write (a Downloads folder): a DLL there
// named after a system DLL the program uses is never loaded, at start-up or by a ws:// or
// a wss:// session.
//
// Windows looks for a DLL that is not one of its KnownDLLs in the .exe's own folder before
// the system folder. Wine loads its own ("builtin") DLLs instead, unless told to prefer a
// native one: WINEDLLOVERRIDES=name=n,b makes Wine search for each name as Windows does,
// the .exe's folder first, so a planted file is found where Windows would find it.

#include "support/beast_bridge.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "windows/driver.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

using namespace wine_driver;

// System DLLs the .exe uses that are not KnownDLLs; bcrypt gives the random numbers,
// crypt32 and cryptnet check certificates, iphlpapi names IPv6 zones, and mswsock is
// named by Asio's accept path.
constexpr const char* planted_names[] = {"bcrypt", "crypt32", "cryptnet", "iphlpapi", "mswsock"};

TEST(windows_dll_search, DllsBesideTheExeAreNeverLoaded)
{
  temp_dir downloads;
  std::filesystem::path exe = downloads.path() / "brisalto-bridge.exe";
  std::filesystem::copy_file(paths.bridge_exe, exe);
  std::string prefer_native;
  for (const char* name : planted_names) {
    std::filesystem::copy_file(paths.marker_dll, downloads.path() / (std::string(name) + ".dll"));
    prefer_native += std::string(prefer_native.empty() ? "" : ",") + name;
  }
  // The session's own overrides stay (no Mono, no Gecko).
  child_process::env_changes env{{"WINEDLLOVERRIDES", "mscoree,mshtml=;" + prefer_native + "=n,b"}};

  auto loaded = [&] {
    std::string found;
    for (const auto& entry : std::filesystem::directory_iterator(downloads.path()))
      if (entry.path().extension() == ".loaded")
        found += entry.path().filename().string() + " ";
    return found;
  };

  beast_bridge plain;
  windows_bridge ws = start_windows_bridge(plain.url(), exe.string(), env);
  EXPECT_EQ(loaded(), "") << "at start-up";
  udp_peer game;
  game.send(ws.port, "over ws");
  EXPECT_EQ(next_log(*ws.proc, arrive), connected(game));
  ASSERT_NO_FATAL_FAILURE(expect_datagram(game, ws.port, bytes_of("over ws")));
  EXPECT_EQ(loaded(), "") << "by a ws:// session";

  // The certificate check and the handshake's keys use crypt32 and bcrypt. The run's
  // authority is in the prefix's ROOT store already.
  test_ca ca = test_ca::for_run("Brisalto DLL search test CA");
  auto id = ca.issue({{"localhost"}, {}});
  beast_bridge tls({.cert_pem = id.cert_pem, .key_pem = id.key_pem});
  windows_bridge wss = start_windows_bridge("wss://localhost:" + std::to_string(tls.port()) + "/brisalto",
                                            exe.string(), env);
  udp_peer player;
  player.send(wss.port, "over wss");
  EXPECT_EQ(next_log(*wss.proc, arrive), connected(player));
  ASSERT_NO_FATAL_FAILURE(expect_datagram(player, wss.port, bytes_of("over wss")));
  EXPECT_EQ(loaded(), "") << "by a wss:// session";
}

}  // namespace

// The Windows build end to end under Wine, driven from Linux over loopback: its options,
// banner and start-up failure, relaying to Beast's WebSocket server, and wss:// against
// the Windows ROOT certificate store. Not a ctest test: scripts/test-windows.sh builds
// the .exe and a fresh prefix and runs this as
//
//   WINEPREFIX=... BRIDGE_TEST_CA_CERT=... BRIDGE_TEST_CA_KEY=... wine_e2e [gtest options]
//     brisalto-bridge.exe add_root.exe read_resources.exe marker.dll start_console.exe
//
// The cases of the program as players start it (a folder another program can write, a
// console of its own, a network that swallows a certificate fetch) are in files of their
// own beside this one; what they share is in driver.hpp.
//
// Every program start under Wine costs a good part of a second, so the program is started
// as seldom as the checks allow: the relay cases are the steps of one run, and the
// certificate cases run in the order written, as the CA goes into the store between them.

#include "support/beast_bridge.hpp"
#include "support/bridge_program.hpp"
#include "support/free_port.hpp"
#include "support/helpers.hpp"
#include "support/renegotiating_bridge.hpp"
#include "support/scripted_proxy.hpp"
#include "support/standalone_bridge.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "support/udp_peer.hpp"
#include "windows/driver.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace wine_driver;
using ::PrintTo;

// The program puts its standard streams in binary mode: lines end in "\n" alone, as on
// Linux, and next_log() reads them as it does there. A line ending in "\r\n" would show
// as unstamped.

// True when a UDP socket can bind 127.0.0.1:port, as no other can while the program holds it.
bool port_is_free(uint16_t port)
{
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A run of the program that is expected to end by itself.
finished run_to_end(std::vector<std::string> args)
{
  return finish(*wine->start(paths.bridge_exe, std::move(args)), exit_wait);
}

// Options, and a port another program holds: each run ends by itself.

struct ending_case {
  std::string name;
  std::vector<std::string> args;  // "{held}" is a UDP port another socket holds
  int status;
  // Regular expressions for the first lines of standard error; "{held}" as above.
  std::vector<std::string> head;
  bool usage_follows;  // the options' listing comes after the head
};

class ending_run : public testing::TestWithParam<ending_case> {};

TEST_P(ending_run, StatusAndStandardError)
{
  const ending_case& c = GetParam();
  udp_peer holder;
  std::string held = std::to_string(holder.port());
  std::vector<std::string> args;
  for (const auto& a : c.args)
    args.push_back(replace_all(a, "{held}", held));

  finished f = run_to_end(args);

  EXPECT_EQ(f.status, c.status);
  EXPECT_EQ(f.out, "") << "nothing goes to standard output";
  ASSERT_GE(f.err_lines.size(), c.head.size()) << testing::PrintToString(f.err_lines);
  for (size_t i = 0; i < c.head.size(); ++i) {
    std::regex want(replace_all(c.head[i], "{held}", held) + "\n");
    EXPECT_TRUE(std::regex_match(f.err_lines[i], want)) << "line " << i << ": " << f.err_lines[i];
  }
  std::vector<std::string> rest(f.err_lines.begin() + static_cast<long>(c.head.size()), f.err_lines.end());
  if (c.usage_follows) {
    ASSERT_FALSE(rest.empty());
    std::string exe_name = std::filesystem::path(paths.bridge_exe).filename().string();
    EXPECT_TRUE(rest[0].starts_with("Usage of ") && rest[0].ends_with("\\" + exe_name + ":\n")) << rest[0];
    for (std::string option : {"  -idle duration\n", "  -listen string\n", "  -url string\n"})
      EXPECT_NE(std::find(rest.begin(), rest.end(), option), rest.end()) << option;
  } else {
    EXPECT_EQ(rest, std::vector<std::string>{});
  }
}

// A log line's time stamp, "YYYY/MM/DD HH:MM:SS ".
constexpr const char* stamp = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";

INSTANTIATE_TEST_SUITE_P(
  wine, ending_run,
  testing::Values(
    ending_case{"help", {"-h"}, 0, {}, true},
    ending_case{"unknown_flag", {"-nope"}, 2, {"flag provided but not defined: -nope"}, true},
    // Arguments arrive as UTF-8 whatever the code page: a micro sign reads as typed.
    ending_case{"non_ascii_value", {"-idle", "10µ"}, 2, {R"(invalid value "10µ" for flag -idle: parse error)"}, true},
    ending_case{"micro_seconds", {"-idle", "10µs", "-listen", "127.0.0.1"}, 1,
                {std::string(stamp) + R"(address 127\.0\.0\.1: missing port in address)"}, false},
    ending_case{"port_taken", {"-listen", "127.0.0.1:{held}", "-url", "ws://127.0.0.1:9/x"}, 1,
                {std::string(stamp) +
                 R"(Khong mo duoc cong 127\.0\.0\.1:{held} \(co the dang bi chuong trinh khac dung\): )"
                 // Windows words the cause; Wine's message table has no text for it.
                 R"(listen udp 127\.0\.0\.1:{held}: bind: \S.*)"},
                false}),
  [](const auto& info) { return info.param.name; });

// One run relaying to Beast's WebSocket server over ws://, step by step.

class relay : public testing::Test {
protected:
  static void SetUpTestSuite()
  {
    bridge_ = new beast_bridge;
    program_ = new windows_bridge(start_windows_bridge(bridge_->url()));
  }

  static void TearDownTestSuite()
  {
    delete program_;  // kills and reaps the program unless a step already has
    program_ = nullptr;
    delete bridge_;
    bridge_ = nullptr;
  }

  void SetUp() override { ASSERT_TRUE(program_ && program_->proc) << "the program did not start"; }

  child_process& proc() { return *program_->proc; }
  uint16_t port() { return program_->port; }

  // Sends `hello` from `game`, which has no session yet, and checks the new connection
  // and the echo; `index` is the connection's.
  void open_session(udp_peer& game, std::string_view hello, size_t* index)
  {
    size_t i = bridge_->connections();
    game.send(port(), hello);
    ASSERT_TRUE(bridge_->wait_messages(i, 1, arrive)) << "no message on a new connection";
    EXPECT_EQ(next_log(proc(), arrive), connected(game));
    auto c = bridge_->at(i);
    EXPECT_EQ(c.target, "/brisalto");
    ASSERT_EQ(c.messages.size(), 1u);
    EXPECT_TRUE(c.messages[0].binary);
    EXPECT_EQ(c.messages[0].data, bytes_of(hello));
    ASSERT_NO_FATAL_FAILURE(expect_datagram(game, port(), bytes_of(hello)));
    *index = i;
  }

  static beast_bridge* bridge_;
  static windows_bridge* program_;
};

beast_bridge* relay::bridge_ = nullptr;
windows_bridge* relay::program_ = nullptr;

TEST_F(relay, BannerIsFiveLinesNamingTheListenAddress)
{
  std::string rule(46, '=');
  EXPECT_EQ(program_->banner, rule + "\n" +
                                 "  Ostreva Brisalto Bridge dang chay\n"
                                 "  Vao game Brisalto, ket noi toi: 127.0.0.1:" + std::to_string(port()) + "\n" +
                                 "  Giu cua so nay mo trong luc choi.\n" +
                                 rule + "\n");
}

TEST_F(relay, EachDatagramIsOneBinaryMessageAndEachEchoOneDatagram)
{
  udp_peer a;
  size_t ia = 0;
  ASSERT_NO_FATAL_FAILURE(open_session(a, "a: hello", &ia));

  // The empty datagram, sizes a game uses, and the largest one IPv4 carries.
  std::vector<bytes> sent{bytes_of("a: hello")};
  for (size_t size : {size_t{0}, size_t{1}, size_t{1200}, size_t{65507}}) {
    sent.push_back(pattern(size, static_cast<uint8_t>(size)));
    a.send(port(), sent.back());
    ASSERT_NO_FATAL_FAILURE(expect_datagram(a, port(), sent.back())) << size << " bytes";
  }
  ASSERT_TRUE(bridge_->wait_messages(ia, sent.size(), arrive));
  auto c = bridge_->at(ia);
  std::vector<bytes> got;
  for (const auto& m : c.messages) {
    EXPECT_TRUE(m.binary);
    got.push_back(m.data);
  }
  EXPECT_EQ(got, sent);
}

TEST_F(relay, SecondClientAddressGetsASessionOfItsOwn)
{
  udp_peer a, b;
  size_t before = bridge_->connections();
  size_t ia = 0, ib = 0;
  ASSERT_NO_FATAL_FAILURE(open_session(a, "first", &ia));
  ASSERT_NO_FATAL_FAILURE(open_session(b, "second", &ib));
  EXPECT_NE(ia, ib);
  EXPECT_EQ(bridge_->connections(), before + 2);

  a.send(port(), "a again");
  ASSERT_NO_FATAL_FAILURE(expect_datagram(a, port(), bytes_of("a again")));
  EXPECT_FALSE(b.receive(silence)) << "b got a's echo";
  EXPECT_EQ(bridge_->at(ia).messages.size(), 2u);
  EXPECT_EQ(bridge_->at(ib).messages.size(), 1u);
}

// Windows reports a datagram sent to a closed port as a failure of a later receive unless
// SIO_UDP_CONNRESET is switched off. Wine 8 reports none (its recvfrom never fails with
// WSAECONNRESET), so here this shows only that replies to a client that went away
// disturb no other client; whether the switch is set only Windows itself can show.
TEST_F(relay, ClientThatWentAwayDisturbsNoOtherClient)
{
  udp_peer stays;
  size_t gone_index = 0;
  {
    udp_peer gone;
    ASSERT_NO_FATAL_FAILURE(open_session(gone, "soon gone", &gone_index));
  }
  bridge_->send_binary(gone_index, bytes_of("to nobody"));
  bridge_->send_binary(gone_index, bytes_of("to nobody, again"));
  std::this_thread::sleep_for(silence);

  size_t stays_index = 0;
  ASSERT_NO_FATAL_FAILURE(open_session(stays, "still here", &stays_index));
  stays.send(port(), "and again");
  ASSERT_NO_FATAL_FAILURE(expect_datagram(stays, port(), bytes_of("and again")));
}

TEST_F(relay, NothingElseIsLoggedAndKillingTheChildEndsTheProgram)
{
  EXPECT_EQ(logs_until_quiet(proc(), silence), std::vector<std::string>{});
  size_t open = bridge_->connections();
  ASSERT_GT(open, 0u);

  proc().kill_and_reap();
  // The .exe held the UDP port and every bridge connection: they go with it.
  for (size_t i = 0; i < open; ++i)
    EXPECT_TRUE(bridge_->wait_end(i, arrive)) << "connection " << i << " outlived the program";
  EXPECT_TRUE(port_is_free(port()));
  EXPECT_EQ(proc().out(), program_->banner) << "nothing but the banner goes to standard output";
}

// wss:// trusts what the Windows ROOT store trusts, which starts without the test CA.
// Each step is a run of its own: the program reads the store once, at its first dial.

class windows_roots : public testing::Test {
protected:
  static void SetUpTestSuite()
  {
    ca_ = new test_ca("Brisalto throw-away test CA");
    test_ca::leaf name;
    name.dns = {"localhost"};
    auto named = ca_->issue(name);
    name.dns = {"bridge.invalid"};
    auto misnamed = ca_->issue(name);
    named_ = new beast_bridge({.cert_pem = named.cert_pem, .key_pem = named.key_pem});
    misnamed_ = new beast_bridge({.cert_pem = misnamed.cert_pem, .key_pem = misnamed.key_pem});
  }

  static void TearDownTestSuite()
  {
    delete misnamed_;
    misnamed_ = nullptr;
    delete named_;
    named_ = nullptr;
    delete ca_;
    ca_ = nullptr;
  }

  void SetUp() override { ASSERT_TRUE(named_ && misnamed_) << "the TLS bridges did not start"; }

  // By name, so that the name is what the certificate is checked against.
  static std::string url(const beast_bridge& b)
  {
    return "wss://localhost:" + std::to_string(b.port()) + "/brisalto";
  }

  // Starts the program against `b`, sends one datagram, and returns the log line of the
  // dial it refused.
  static std::optional<std::string> refusal(const beast_bridge& b)
  {
    size_t hellos = b.hellos().size();
    windows_bridge program = start_windows_bridge(url(b));
    udp_peer game;
    game.send(program.port, "hello");
    auto message = next_log(*program.proc, arrive);
    EXPECT_TRUE(b.wait_hellos(hellos + 1, arrive)) << "no TLS handshake reached the bridge";
    auto h = b.hellos();
    if (h.size() > hellos) {
      EXPECT_FALSE(h[hellos].completed) << "the program went through with the handshake";
    }
    EXPECT_FALSE(game.receive(silence)) << "a refused dial relays nothing";
    EXPECT_EQ(b.connections(), 0u);
    return message;
  }

  static std::string refused_pattern(const beast_bridge& b, std::string_view why)
  {
    return R"(Khong ket noi duoc server: failed to WebSocket dial: failed to send handshake request: )"
           R"(Get "https://localhost:)" + std::to_string(b.port()) + R"(/brisalto": )"
           R"(tls: failed to verify certificate: )" + std::string(why);
  }

  static test_ca* ca_;
  static beast_bridge* named_;
  static beast_bridge* misnamed_;
};

test_ca* windows_roots::ca_ = nullptr;
beast_bridge* windows_roots::named_ = nullptr;
beast_bridge* windows_roots::misnamed_ = nullptr;

TEST_F(windows_roots, RefusedWhileTheCaIsUnknown)
{
  auto message = refusal(*named_);
  ASSERT_TRUE(message) << "no log line";
  EXPECT_TRUE(std::regex_match(*message, std::regex(refused_pattern(*named_, "unable to get local issuer certificate"))))
    << *message;
}

TEST_F(windows_roots, AcceptedOnceTheCaIsInTheRootStore)
{
  ASSERT_EQ(wine->run_quiet(paths.add_root, {base64_body(ca_->cert_pem())}, exit_wait), 0) << "add_root.exe failed";

  windows_bridge program = start_windows_bridge(url(*named_));
  udp_peer game;
  game.send(program.port, "over TLS");
  EXPECT_EQ(next_log(*program.proc, arrive), connected(game));
  ASSERT_NO_FATAL_FAILURE(expect_datagram(game, program.port, bytes_of("over TLS")));
  ASSERT_EQ(named_->connections(), 1u);
  EXPECT_EQ(named_->at(0).messages.size(), 1u);
  auto h = named_->hellos();
  ASSERT_FALSE(h.empty());
  EXPECT_TRUE(h.back().completed) << h.back().failure;
  EXPECT_EQ(h.back().server_name, "localhost") << "the host name goes in the hello";
  EXPECT_EQ(logs_until_quiet(*program.proc, silence), std::vector<std::string>{});
}

// With the test CA trusted (the case above), a bridge that asks for a renegotiation once
// the session is open is refused it: the chain check never runs a second time, long
// after the handshake that set it up.
TEST_F(windows_roots, RenegotiationAskedByTheBridgeIsRefused)
{
  test_ca::leaf name;
  name.dns = {"localhost"};
  renegotiating_bridge bridge(ca_->issue(name));
  auto outcome = bridge.outcome();
  windows_bridge program = start_windows_bridge("wss://localhost:" + std::to_string(bridge.port()) + "/brisalto");
  udp_peer game;
  game.send(program.port, "hello");
  EXPECT_EQ(next_log(*program.proc, arrive), connected(game));
  std::this_thread::sleep_for(200ms);  // the request on its way
  game.send(program.port, "after the request");
  ASSERT_EQ(outcome.wait_for(arrive), std::future_status::ready);
  EXPECT_EQ(outcome.get(), "refused");
  EXPECT_EQ(program.proc->wait_exit(0ms), std::nullopt) << "the program goes on";
}

TEST_F(windows_roots, RefusedForAnotherHostNameEvenFromATrustedCa)
{
  auto message = refusal(*misnamed_);
  ASSERT_TRUE(message) << "no log line";
  EXPECT_TRUE(std::regex_match(*message, std::regex(refused_pattern(*misnamed_, "hostname mismatch")))) << *message;
}

// The certificate's name is OpenSSL's to check, as on Linux; Windows judges only the
// chain. Its policy matches DNS names alone, and once refused a bridge named by its
// address whose certificate holds that address.
TEST_F(windows_roots, AddressInTheUrlIsCheckedAgainstTheCertificatesAddresses)
{
  struct row {
    std::string cert_ip;
    std::optional<std::string> refusal;  // the verification's text; none: accepted
  };
  for (const row& r : {row{"127.0.0.1", std::nullopt}, row{"127.0.0.2", "IP address mismatch"}}) {
    SCOPED_TRACE("certificate for " + r.cert_ip);
    test_ca::leaf at;
    at.ips = {r.cert_ip};
    auto id = ca_->issue(at);
    beast_bridge bridge({.cert_pem = id.cert_pem, .key_pem = id.key_pem});
    std::string where = "127.0.0.1:" + std::to_string(bridge.port()) + "/brisalto";
    windows_bridge program = start_windows_bridge("wss://" + where);
    udp_peer game;
    game.send(program.port, "by address");
    if (!r.refusal) {
      EXPECT_EQ(next_log(*program.proc, arrive), connected(game));
      ASSERT_NO_FATAL_FAILURE(expect_datagram(game, program.port, bytes_of("by address")));
      auto h = bridge.hellos();
      ASSERT_FALSE(h.empty());
      EXPECT_EQ(h.back().server_name, std::nullopt) << "no server name goes with an address";
    } else {
      EXPECT_EQ(next_log(*program.proc, arrive), request_failed + "Get \"https://" + where +
                                                     "\": tls: failed to verify certificate: " + *r.refusal);
      EXPECT_EQ(bridge.connections(), 0u);
    }
  }
}

// A host name that IDNA's STD3 rules refuse ("%" decoded from %25) is a failed dial, the
// same each time, and the program goes on: it once reached Boost.URL as a host it cannot
// hold, which threw, and nothing caught it.
TEST(windows_urls, HostThatStd3RulesRefuseIsAFailedDial)
{
  windows_bridge program = start_windows_bridge("ws://\u00e9%25x.example/brisalto");
  udp_peer game;
  for (int attempt = 0; attempt < 2; ++attempt) {
    game.send(program.port, "hello");
    auto message = next_log(*program.proc, arrive);
    ASSERT_TRUE(message) << "attempt " << attempt;
    EXPECT_TRUE(message->starts_with(dial_failed + "failed to parse url: invalid host name \"\u00e9%x.example\""))
      << *message;
  }
  EXPECT_EQ(program.proc->wait_exit(0ms), std::nullopt) << "the program goes on";
}

// "wss://./" names an empty host once its trailing dot is gone: with no name to check the
// certificate against, the dial is refused before the TLS handshake, whatever the chain.
TEST(windows_urls, EmptyHostNameIsRefusedBeforeTheHandshake)
{
  test_ca ca("Brisalto empty-host test CA");
  auto id = ca.issue({{"localhost"}, {"127.0.0.1"}});
  beast_bridge bridge({.cert_pem = id.cert_pem, .key_pem = id.key_pem});
  scripted_proxy proxy(bridge.port());  // the tunnel reaches the bridge whatever it names
  ::setenv("HTTPS_PROXY", proxy.url().c_str(), 1);
  std::string url = "wss://.:" + std::to_string(bridge.port()) + "/brisalto";
  windows_bridge program = start_windows_bridge(url);
  ::unsetenv("HTTPS_PROXY");
  udp_peer game;
  game.send(program.port, "anyone");
  EXPECT_EQ(next_log(*program.proc, arrive),
            request_failed + "Get \"https://.:" + std::to_string(bridge.port()) +
              "/brisalto\": tls: either ServerName or InsecureSkipVerify must be specified in the tls.Config");
  for (const auto& h : bridge.hellos())
    EXPECT_FALSE(h.completed) << "the program went through with a TLS handshake";
  EXPECT_EQ(bridge.connections(), 0u);
}

// Standard error a pipe nobody reads, as a console window with a text selection in it
// would be: the program logs far more than the pipe holds, and goes on relaying; once
// the pipe is read, every line is there.
TEST(windows_console, RelayGoesOnWhileStandardErrorIsNotRead)
{
  constexpr int refused_datagrams = 1500;  // about 240 kB of log, the pipe holds 64 KiB
  uint16_t port = free_tcp_port();
  standalone_bridge bridge({.port = port, .accept = 1});  // then dials meet a closed port
  windows_bridge program = start_windows_bridge("ws://127.0.0.1:" + std::to_string(port) + "/brisalto");
  udp_peer served, refused;
  served.send(program.port, "hello");
  ASSERT_EQ(next_log(*program.proc, arrive), connected(served));
  ASSERT_NO_FATAL_FAILURE(expect_datagram(served, program.port, bytes_of("hello")));
  ASSERT_TRUE(bridge.wait_event("stopped listening", arrive)) << bridge.events();

  for (int sent = 0, k = 0; sent < refused_datagrams; ++k) {
    for (int i = 0; i < 10; ++i, ++sent)
      refused.send(program.port, "no bridge for me");
    std::string data = "still served " + std::to_string(k);
    served.send(program.port, data);
    ASSERT_NO_FATAL_FAILURE(expect_datagram(served, program.port, bytes_of(data)))
      << "the relay stopped after " << sent << " refused dials";
  }

  std::string refusal = request_failed + "Get \"http://127.0.0.1:" + std::to_string(port) +
                        "/brisalto\": dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: ";
  std::optional<std::string> first;
  for (int i = 0; i < refused_datagrams; ++i) {
    auto message = next_log(*program.proc, arrive);
    ASSERT_TRUE(message) << "line " << i << " never came";
    ASSERT_TRUE(message->starts_with(refusal) && message->size() > refusal.size()) << "line " << i << ": " << *message;
    if (!first)
      first = message;
    ASSERT_EQ(*message, *first) << "line " << i;
  }
  EXPECT_EQ(logs_until_quiet(*program.proc, silence), std::vector<std::string>{});
}

// OpenSSL inside the .exe reads no configuration file, so none can make it load a DLL: not
// one at the folder compiled into OpenSSL (under Wine a path that begins with "/" is the
// Linux one; on Windows it is that folder on the current drive, which any account may
// create), nor one that OPENSSL_CONF names. The configuration names a DLL that leaves a
// file beside it when loaded, as an engine and as a provider module; each place is tried
// with a ws:// and a wss:// dial.
class windows_openssl : public testing::Test {
protected:
  // OPENSSLDIR as scripts/build-windows.sh configures it, and the folder above it, which
  // this test makes and removes.
  static constexpr const char* compiled_in_root = "/opt/brisalto-openssl";
  static constexpr const char* compiled_in_folder = "/opt/brisalto-openssl/ssl";

  // A configuration that loads `dll` every way OpenSSL's configuration can.
  static std::string loading(const std::filesystem::path& dll)
  {
    std::string at = replace_all("Z:" + dll.string(), "/", "\\\\");
    return "openssl_conf = conf\n"
           "[conf]\nengines = engines\nproviders = providers\n"
           "[engines]\nforeign = foreign_engine\n"
           "[foreign_engine]\ndynamic_path = " + at + "\n"
           "[providers]\nforeign = foreign_provider\ndefault = default_provider\n"
           "[foreign_provider]\nmodule = " + at + "\nactivate = 1\n"
           "[default_provider]\nactivate = 1\n";
  }

  // Runs the program against `url`, dials once, and says whether the DLL was loaded.
  bool dial_loads(const std::string& url)
  {
    std::filesystem::remove(marker_);
    windows_bridge program = start_windows_bridge(url);
    udp_peer game;
    game.send(program.port, "hello");
    auto message = next_log(*program.proc, arrive);
    EXPECT_TRUE(message) << "the dial to " << url << " logged nothing";
    return std::filesystem::exists(marker_);
  }

  void expect_no_load()
  {
    beast_bridge plain;
    EXPECT_FALSE(dial_loads(plain.url())) << "a ws:// dial loaded the DLL";
    test_ca ca("Brisalto configuration test CA");
    auto id = ca.issue({{"localhost"}, {}});
    beast_bridge tls({.cert_pem = id.cert_pem, .key_pem = id.key_pem});
    EXPECT_FALSE(dial_loads("wss://localhost:" + std::to_string(tls.port()) + "/brisalto"))
      << "a wss:// dial loaded the DLL";
  }

  temp_dir dir_;
  std::filesystem::path dll_ = dir_.path() / "foreign.dll";
  std::filesystem::path marker_ = dir_.path() / "foreign.dll.loaded";
  std::string config_ = loading(dll_);

  void SetUp() override { std::filesystem::copy_file(paths.marker_dll, dll_); }
};

TEST_F(windows_openssl, ConfigurationNamedByOpensslConfIsNotRead)
{
  auto file = dir_.write("openssl.cnf", config_);
  ::setenv("OPENSSL_CONF", windows_path(file.string()).c_str(), 1);
  expect_no_load();
  ::unsetenv("OPENSSL_CONF");
}

TEST_F(windows_openssl, ConfigurationAtTheCompiledInFolderIsNotRead)
{
  std::filesystem::path root(compiled_in_root), folder(compiled_in_folder);
  if (std::filesystem::exists(root))
    GTEST_SKIP() << root << " exists already, and is not this test's to change";
  std::error_code made;
  std::filesystem::create_directories(folder, made);
  if (made)
    GTEST_SKIP() << "cannot make " << folder << ": " << made.message();
  std::ofstream(folder / "openssl.cnf") << config_;
  expect_no_load();
  std::filesystem::remove_all(root);
}

// What Explorer's Properties show of the .exe, its icon, and the manifest Windows starts
// it with.
TEST(windows_resources, VersionIconAndManifestAreThere)
{
  auto p = wine->start(paths.read_resources, {windows_path(paths.bridge_exe)});
  ASSERT_EQ(p->wait_exit(exit_wait), 0) << p->next_err_line(0ms).value_or("");
  p->kill_and_reap();
  std::string out = p->out();
  for (std::string line : {"ProductName=Ostreva Brisalto Bridge\n", "FileDescription=Ostreva Brisalto Bridge\n",
                           "FileVersion=" BRIDGE_VERSION "\n", "ProductVersion=" BRIDGE_VERSION "\n",
                           "LegalCopyright=Copyright (C) 2026 Ostreva\n", "OriginalFilename=brisalto-bridge.exe\n",
                           "icon=16,32,48,256\n"})
    EXPECT_NE(out.find(line), std::string::npos) << line << " in:\n" << out;
  for (std::string part : {"<requestedExecutionLevel level=\"asInvoker\"", ">UTF-8</activeCodePage>",
                           "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}", "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"})
    EXPECT_NE(out.find(part), std::string::npos) << part << " in:\n" << out;
}

std::string absolute(const char* path)
{
  return std::filesystem::absolute(path).lexically_normal().string();
}

}  // namespace

// Ends with "N passed, N failed" alone on the last line, as scripts/test-windows.sh
// reports it.
int main(int argc, char** argv)
{
  testing::InitGoogleTest(&argc, argv);
  if (argc != 6) {
    std::cerr << "usage: WINEPREFIX=... " << argv[0]
              << " [gtest options] brisalto-bridge.exe add_root.exe read_resources.exe marker.dll start_console.exe\n";
    return 2;
  }
  paths = {absolute(argv[1]), absolute(argv[2]), absolute(argv[3]), absolute(argv[4]), absolute(argv[5])};
  // The cases that need a trusted bridge take the run's authority, which is in the
  // prefix's ROOT store before they start: none of them writes the store while another
  // program reads it.
  if (!std::getenv("BRIDGE_TEST_CA_CERT") || !std::getenv("BRIDGE_TEST_CA_KEY")) {
    std::cerr << argv[0] << ": BRIDGE_TEST_CA_CERT and BRIDGE_TEST_CA_KEY name the run's test CA, "
              << "already in the prefix's ROOT store\n";
    return 2;
  }

  int status = 1;
  int passed = 0, failed = 0;
  try {
    wine_session session;
    wine = &session;
    status = RUN_ALL_TESTS();
    wine = nullptr;
    const testing::UnitTest& all = *testing::UnitTest::GetInstance();
    passed = all.successful_test_count();
    failed = all.failed_test_count();
    // A suite whose set-up failed has failed, whatever its cases say.
    for (int i = 0; i < all.total_test_suite_count(); ++i)
      if (all.GetTestSuite(i)->ad_hoc_test_result().Failed())
        ++failed;
  } catch (const std::exception& e) {
    std::cerr << "wine_e2e: " << e.what() << "\n";
    failed = 1;
  }
  std::cout << std::flush;
  std::printf("%d passed, %d failed\n", passed, failed);
  return failed > 0 || status != 0 ? 1 : 0;
}

// The built program's start end to end: its banner and where it listens, start-up
// failures, and option errors and -h, through the real binary over loopback.

#include "support/beast_bridge.hpp"
#include "support/bridge_program.hpp"
#include "support/free_port.hpp"
#include "support/helpers.hpp"
#include "support/proc_status.hpp"
#include "support/udp_peer.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using ::PrintTo;

// Loopback answers within milliseconds; these bound a wait only when something is wrong.
constexpr auto arrive = 2s;
constexpr auto exit_wait = 5s;

// A run of the program that is expected to end by itself.
finished run_to_end(std::vector<std::string> args)
{
  args.insert(args.begin(), bridge_exe());
  child_process p(args);
  return finish(p, exit_wait);
}

// Banner and listening.

struct listen_case {
  std::string name;
  std::string host;  // as typed after -listen, before the port
  std::string game;  // the address the game sends from
  std::string shown; // the game's address as the log shows it, before the port
};

class listen_text : public testing::TestWithParam<listen_case> {};

TEST_P(listen_text, BannerShowsItAsTypedAndTheProgramServesThere)
{
  const listen_case& c = GetParam();
  beast_bridge bridge;
  running_bridge program = start_bridge({"-url", bridge.url()}, c.host);

  std::string rule(46, '=');
  std::string listen = c.host + ":" + std::to_string(program.port);
  std::string banner = rule + "\n" +
                       "  Ostreva Brisalto Bridge dang chay\n"
                       "  Vao game Brisalto, ket noi toi: " + listen + "\n" +
                       "  Giu cua so nay mo trong luc choi.\n" +
                       rule + "\n";
  // start_bridge gives the five lines a few seconds: a banner held in a buffer until the
  // program exits never gets this far.
  EXPECT_EQ(program.banner, banner);

  udp_peer game(c.game);
  game.send(program.port, "hello");
  ASSERT_TRUE(bridge.wait_messages(0, 1, arrive));
  EXPECT_EQ(bridge.at(0).target, "/brisalto");
  EXPECT_EQ(next_log(*program.proc, arrive), connected(c.shown + ":" + std::to_string(game.port())));

  program->kill_and_reap();
  EXPECT_EQ(program->out(), banner) << "nothing but the banner goes to standard output";
}

INSTANTIATE_TEST_SUITE_P(e2e, listen_text,
                         testing::Values(listen_case{"ipv4", "127.0.0.1", "127.0.0.1", "127.0.0.1"},
                                         listen_case{"host_name", "localhost", "127.0.0.1", "127.0.0.1"},
                                         listen_case{"ipv6", "[::1]", "::1", "[::1]"}),
                         [](const auto& info) { return info.param.name; });

// Forms of the listen text that the system's resolver takes: a port with a sign, and the
// empty text (every address, a port the system picks). The banner shows the text as typed.

std::string banner_for(const std::string& listen)
{
  std::string rule(46, '=');
  return rule + "\n  Ostreva Brisalto Bridge dang chay\n  Vao game Brisalto, ket noi toi: " + listen +
         "\n  Giu cua so nay mo trong luc choi.\n" + rule + "\n";
}

// Starts the program with `listen` as typed, and sends it a datagram at `port` from
// 127.0.0.1 once its banner is out; the session opens.
void expect_served(child_process& p, beast_bridge& bridge, const std::string& listen, std::optional<uint16_t> port)
{
  EXPECT_EQ(p.wait_out_lines(5, arrive), banner_for(listen));
  if (!port) {
    auto ports = udp_ports(p.pid());
    ASSERT_EQ(ports.size(), 1u) << "the program holds one UDP socket";
    port = ports[0];
  }
  udp_peer game;
  game.send(*port, "hello");
  ASSERT_TRUE(bridge.wait_messages(0, 1, arrive));
  EXPECT_EQ(next_log(p, arrive), connected(game));
}

TEST(listen_forms, PortWithAPlusSign)
{
  beast_bridge bridge;
  uint16_t port = free_udp_port();
  std::string listen = "127.0.0.1:+" + std::to_string(port);
  child_process p({bridge_exe(), "-listen", listen, "-url", bridge.url()});
  expect_served(p, bridge, listen, port);
}

TEST(listen_forms, EmptyTextListensEverywhereOnAPortOfTheSystems)
{
  beast_bridge bridge;
  child_process p({bridge_exe(), "-listen", "", "-url", bridge.url()});
  expect_served(p, bridge, "", std::nullopt);
}

// Start-up failures: one log line, status 1, no banner. "{held}" stands for a UDP port
// that another socket holds.

struct startup_case {
  std::string name;
  std::string listen;
  std::string message;  // a regular expression for the whole message
};

class startup_failure : public testing::TestWithParam<startup_case> {};

TEST_P(startup_failure, LogsOneLineAndExitsWithOne)
{
  const startup_case& c = GetParam();
  udp_peer holder;
  std::string held = std::to_string(holder.port());

  finished f = run_to_end({"-listen", replace_all(c.listen, "{held}", held), "-url", "ws://127.0.0.1:9/x"});

  EXPECT_EQ(f.status, 1);
  EXPECT_EQ(f.out, "");
  ASSERT_EQ(f.err_lines.size(), 1u) << testing::PrintToString(f.err_lines);
  std::string message = log_message(f.err_lines[0]);
  EXPECT_FALSE(message.starts_with("unstamped: ")) << message;
  EXPECT_TRUE(std::regex_match(message, std::regex(replace_all(c.message, "{held}", held)))) << message;
}

INSTANTIATE_TEST_SUITE_P(
  e2e, startup_failure,
  testing::Values(
    startup_case{"port_taken", "127.0.0.1:{held}",
                 R"(Khong mo duoc cong 127\.0\.0\.1:{held} \(co the dang bi chuong trinh khac dung\): .+)"},
    startup_case{"no_port", "127.0.0.1", R"(.*missing port.*)"},
    startup_case{"negative_port", "127.0.0.1:-1", R"(address -1: invalid port)"},
    startup_case{"port_past_65535", "127.0.0.1:65536", R"(address 65536: invalid port)"}),
  [](const auto& info) { return info.param.name; });

// Option errors and -h, through the real binary.

struct usage_case {
  std::string name;
  std::vector<std::string> args;
  int status;
  std::vector<std::string> head;  // the first lines of standard error; "{exe}" is the program
};

class usage : public testing::TestWithParam<usage_case> {};

TEST_P(usage, ExitStatusAndFirstLines)
{
  const usage_case& c = GetParam();
  finished f = run_to_end(c.args);

  EXPECT_EQ(f.status, c.status);
  EXPECT_EQ(f.out, "");
  ASSERT_GT(f.err_lines.size(), c.head.size()) << "the options' listing follows";
  for (size_t i = 0; i < c.head.size(); ++i)
    EXPECT_EQ(f.err_lines[i], replace_all(c.head[i], "{exe}", program_name_shown()) + "\n") << "line " << i;
}

INSTANTIATE_TEST_SUITE_P(
  e2e, usage,
  testing::Values(usage_case{"help", {"-h"}, 0, {"Usage of {exe}:"}},
                  usage_case{"bad_duration", {"-idle", "90"}, 2,
                             {R"(invalid value "90" for flag -idle: parse error)", "Usage of {exe}:"}},
                  usage_case{"unknown_flag", {"-nope"}, 2,
                             {"flag provided but not defined: -nope", "Usage of {exe}:"}}),
  [](const auto& info) { return info.param.name; });

}  // namespace

#include "base/console.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <future>
#include <ostream>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

struct piece_case {
  std::string name;
  std::string text;
  size_t piece;
};

void PrintTo(const piece_case& c, std::ostream* os)
{
  *os << c.name;
}

class next_piece_cut : public testing::TestWithParam<piece_case> {};

TEST_P(next_piece_cut, EndsAtALineOrACharacter)
{
  EXPECT_EQ(next_piece(GetParam().text), GetParam().piece);
}

const std::string line(100, 'x');
const std::string long_line(console_piece_bytes + 10, 'y');
// A two-byte character across the piece's edge: it starts at the last byte of the piece.
const std::string straddled = std::string(console_piece_bytes - 1, 'z') + "\xC3\xA9" + "tail";

INSTANTIATE_TEST_SUITE_P(
  console, next_piece_cut,
  testing::Values(piece_case{"empty", "", 0}, piece_case{"short_text_whole", "a\nb", 3},
                  piece_case{"exactly_one_piece", std::string(console_piece_bytes, 'a'), console_piece_bytes},
                  piece_case{"cut_after_the_last_whole_line", line + "\n" + long_line, line.size() + 1},
                  piece_case{"line_ending_on_the_edge", std::string(console_piece_bytes - 1, 'a') + "\n" + line,
                             console_piece_bytes},
                  piece_case{"long_line_cut_at_the_limit", long_line, console_piece_bytes},
                  piece_case{"character_kept_whole", straddled, console_piece_bytes - 1}),
  [](const auto& info) { return info.param.name; });

// Standard error inherited as a non-blocking pipe that nobody reads for a while: the
// writes meet EAGAIN, and every byte still arrives, in order, once the pipe is read.
TEST(write_stream, NonBlockingPipeThatFillsUpLosesNothing)
{
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
  std::string text;
  for (int i = 0; text.size() < 300 * 1024; ++i)  // the pipe holds 64 KiB
    text += "line " + std::to_string(i) + " " + line + "\n";

  std::string got;
  std::thread reader([&] {
    std::this_thread::sleep_for(200ms);  // the writer meets a full pipe meanwhile
    char buf[65536];
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (got.size() < text.size() && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0)
        continue;
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0)
        break;
      got.append(buf, static_cast<size_t>(n));
    }
  });
  write_stream(fds[1], text);
  reader.join();
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_EQ(got.size(), text.size());
  EXPECT_TRUE(got == text) << "the bytes differ from what was written";
}

// A stream that cannot take anything any more (its reader gone) ends the write at once
// instead of waiting for room that never comes.
TEST(write_stream, PipeWithoutReaderEndsTheWrite)
{
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  auto previous = std::signal(SIGPIPE, SIG_IGN);
  auto done = std::async(std::launch::async, [&] { write_stream(fds[1], "nobody reads this\n"); });
  EXPECT_EQ(done.wait_for(5s), std::future_status::ready) << "the write waits for a reader that is gone";
  done.wait();
  std::signal(SIGPIPE, previous);
  ::close(fds[1]);
}

}  // namespace

#pragma once

#include <boost/system/error_code.hpp>

#include <exception>
#include <string>
#include <string_view>
#include <utility>

// A failure as the program prints it. Each layer that passes a failure on puts its own
// words in front ("outer: inner"), so a logged failure reads from the outermost layer
// inwards. Nothing in the program throws: failures travel as these values.
class error {
public:
  error() = default;
  explicit error(std::string text) : text_(std::move(text)), failed_(true) {}

  explicit operator bool() const { return failed_; }
  const std::string& text() const { return text_; }

  // "words: <this error's text>"
  error wrap(std::string_view words) const
  {
    std::string t(words);
    t += ": ";
    t += text_;
    return error(std::move(t));
  }

private:
  std::string text_;
  bool failed_ = false;
};

// The system's text for an I/O failure, in the lower case that wrapped texts use. On
// Windows it is the system's English text where the system has one, whatever the
// player's display language, as on Linux.
std::string os_text(const boost::system::error_code& ec);

// A value beside the error that explains its absence.
template <class T>
struct result {
  T value{};
  error err;
};

// The completion handler of every spawned coroutine. Nothing in the program throws, so an
// exception escaping a coroutine is a bug: it must end the program loudly rather than
// leave it running without that coroutine.
inline void rethrow_escaped(std::exception_ptr e)
{
  if (e)
    std::rethrow_exception(e);
}

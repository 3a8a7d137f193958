#include "http/answer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <string_view>

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace ws {

namespace {

using answer_parser = http::response_parser<http::dynamic_body>;

// The body's length is no concern while the head is read: a refused answer's body is
// only ever read in part (drain_refused), so a large one must not fail the head.
std::unique_ptr<answer_parser> new_parser()
{
  auto p = std::make_unique<answer_parser>();
  p->header_limit(answer_head_limit);
  p->body_limit(boost::none);
  p->eager(false);
  return p;
}

error transport_error(const boost::system::error_code& ec)
{
  return error(ec == asio::error::eof ? std::string("EOF") : os_text(ec));
}

error malformed(const boost::system::error_code& ec)
{
  return error("malformed HTTP response: " + os_text(ec));
}

bool is_digit(uint8_t c)
{
  return c >= '0' && c <= '9';
}

// A status line that ends right after its code ("HTTP/1.1 101") gets the blank that
// Beast's parser wants before the (empty) reason. Clients read the code and ignore the
// reason (RFC 9112, section 4), and servers and proxies leave both out. Returns the bytes
// `buf` now holds of the answer.
constexpr size_t code_end = 12;  // "HTTP/1.1 101"

// Whether the first `n` bytes of `buf` are those of "HTTP/d.d ddd" and then perhaps CR.
bool bare_status_so_far(const std::vector<uint8_t>& buf, size_t n)
{
  constexpr std::string_view shape = "HTTP/0.0 000\r";  // 0: any digit
  if (n > shape.size())
    return false;
  for (size_t i = 0; i < n; ++i)
    if (shape[i] == '0' ? !is_digit(buf[i]) : buf[i] != static_cast<uint8_t>(shape[i]))
      return false;
  return true;
}

// True while the first line may yet turn out to end right after its code: the parser
// must not see it before its line end has come, or it would refuse the missing blank.
bool may_be_bare_status(const std::vector<uint8_t>& buf, size_t have)
{
  return std::find(buf.begin(), buf.begin() + static_cast<long>(have), '\n') == buf.begin() + static_cast<long>(have) &&
         bare_status_so_far(buf, have);
}

size_t blank_before_missing_reason(std::vector<uint8_t>& buf, size_t have)
{
  auto line_end = std::find(buf.begin(), buf.begin() + static_cast<long>(have), '\n');
  if (line_end == buf.begin() + static_cast<long>(have))
    return have;  // the line is not all there yet
  size_t length = static_cast<size_t>(line_end - buf.begin());
  if (length > 0 && buf[length - 1] == '\r')
    --length;
  if (length != code_end || !bare_status_so_far(buf, code_end))
    return have;
  if (have == buf.size())
    buf.resize(buf.size() + 1);
  std::copy_backward(buf.begin() + code_end, buf.begin() + static_cast<long>(have),
                     buf.begin() + static_cast<long>(have) + 1);
  buf[code_end] = ' ';
  return have + 1;
}

}  // namespace

asio::awaitable<result<answer>> read_answer(const context& ctx, transport& t)
{
  auto parser = new_parser();
  std::vector<uint8_t> buf(4096);
  size_t have = 0;
  size_t interim = 0;  // bytes of the interim answers passed over: they count to the limit
  size_t taken = 0;    // bytes of this head the parser has taken while it waits for the rest
  auto drop = close_on_end(ctx, t);
  for (;;) {
    if (taken == 0)
      have = blank_before_missing_reason(buf, have);
    boost::system::error_code perr = http::error::need_more;
    bool hold = taken == 0 && may_be_bare_status(buf, have);
    size_t used = have && !hold ? parser->put(asio::buffer(buf.data(), have), perr) : 0;
    if (perr && perr != http::error::need_more)
      co_return result<answer>{{}, malformed(perr)};
    // What put() took is the parser's, even when it waits for more (a status line that
    // came alone, say): handing it over again would read it as a header field. The rest
    // moves to the front, and the buffer keeps its size: a parser that took a whole
    // buffer (a first line that filled it) must not leave nothing to read into.
    std::copy(buf.begin() + static_cast<long>(used), buf.begin() + static_cast<long>(have), buf.begin());
    have -= used;
    taken += used;
    if (!perr && parser->is_header_done()) {
      unsigned status = parser->get().result_int();
      if (status >= 100 && status < 200 && status != 101) {
        interim += taken;
        taken = 0;
        parser = new_parser();
        continue;
      }
      answer a;
      a.status = status;
      for (const auto& f : parser->get().base())
        a.headers.insert(f.name_string(), f.value());
      a.rest.assign(buf.begin(), buf.begin() + static_cast<long>(have));
      a.parser = std::move(parser);
      co_return result<answer>{std::move(a), {}};
    }
    if (interim + taken + have >= answer_head_limit)
      co_return result<answer>{{}, malformed(http::error::header_limit)};
    if (have == buf.size())
      buf.resize(buf.size() * 2);
    size_t room = std::min(buf.size() - have, answer_head_limit - interim - taken - have);
    auto [ec, n] = co_await t.read_some(asio::buffer(buf.data() + have, room));
    if (ctx.ended())
      co_return result<answer>{{}, ctx.err()};
    if (ec)
      co_return result<answer>{{}, transport_error(ec)};
    have += n;
  }
}

namespace {

// Hands the parser what it takes of `pending`; false once the body needs no more bytes:
// it is complete, the parser refused it, or enough of it has been read.
bool feed(answer_parser& p, std::vector<uint8_t>& pending)
{
  boost::system::error_code ec;
  while (!pending.empty() && !p.is_done()) {
    size_t used = p.put(asio::buffer(pending), ec);
    pending.erase(pending.begin(), pending.begin() + static_cast<long>(used));
    if (ec == http::error::need_more || (!ec && used == 0))
      break;
    if (ec)
      return false;
  }
  return !p.is_done() && p.get().body().size() < refused_body_limit;
}

}  // namespace

asio::awaitable<void> drain_refused(transport& t, answer& a)
{
  bool upgraded = a.status == 101;
  answer_parser& p = *a.parser;
  // Bytes taken off the connection for the body, a chunked body's framing included; the
  // cap keeps a chunk-size line or a trailer that never ends from growing anything.
  size_t budget = refused_body_limit + (!upgraded && p.chunked() ? refused_framing_limit : 0);
  size_t taken = std::min(a.rest.size(), budget);
  std::vector<uint8_t> pending(a.rest.begin(), a.rest.begin() + static_cast<long>(taken));
  a.rest.clear();
  p.eager(true);
  if (!upgraded && !feed(p, pending))
    co_return;

  context limit = context::background().with_deadline(co_await asio::this_coro::executor, refused_body_time);
  auto drop = close_on_end(limit, t);
  std::array<uint8_t, refused_body_limit> chunk;
  while (taken < budget) {
    auto [ec, n] = co_await t.read_some(asio::buffer(chunk.data(), std::min(chunk.size(), budget - taken)));
    if (ec) {
      if (ec == asio::error::eof && !upgraded) {
        boost::system::error_code ignored;
        p.put_eof(ignored);
      }
      co_return;
    }
    taken += n;
    if (upgraded)
      continue;
    pending.insert(pending.end(), chunk.begin(), chunk.begin() + static_cast<long>(n));
    if (!feed(p, pending))
      co_return;
  }
}

}  // namespace ws

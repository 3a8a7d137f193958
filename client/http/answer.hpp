#pragma once

#include "base/context.hpp"
#include "base/error.hpp"
#include "http/limits.hpp"
#include "net/transport.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/dynamic_body.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// One HTTP/1.1 answer read off a transport, within bounds a hostile server cannot move:
// the head (interim answers included) is at most `answer_head_limit` bytes, and what is
// read of a refused answer's body is at most `refused_body_limit` bytes of body, during at
// most `refused_body_time`, whatever length the answer announces.
namespace ws {

struct answer {
  unsigned status = 0;
  boost::beast::http::fields headers;
  // Bytes that came behind the head: after a 101, the first frames; otherwise the
  // beginning of the body.
  std::vector<uint8_t> rest;
  // Where a refused answer's body is read on: it knows the body's framing. Its body type
  // reserves nothing for the length an answer announces, which may be any number.
  std::unique_ptr<boost::beast::http::response_parser<boost::beast::http::dynamic_body>> parser;
};

// Reads the answer's head, passing over interim (1xx) answers other than 101. Fails with
// "malformed HTTP response: ..." for bytes that are no HTTP answer, "EOF" when the
// connection ends first, or the end of `ctx`.
boost::asio::awaitable<result<answer>> read_answer(const context& ctx, transport& t);

// Reads what a refused answer's body allows (see above) and returns; the caller then
// drops the connection. After a 101 the "body" is the connection itself.
boost::asio::awaitable<void> drain_refused(transport& t, answer& a);

}  // namespace ws

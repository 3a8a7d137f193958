#include "relay/game_socket.hpp"

#include <boost/asio/ip/udp.hpp>

#include <boost/asio/ip/v6_only.hpp>

#include <charconv>
#include <string>

#ifdef _WIN32
#include <mstcpip.h>
#include <winsock2.h>
#ifndef SIO_UDP_NETRESET
#define SIO_UDP_NETRESET _WSAIOW(IOC_VENDOR, 15)
#endif
#else
#include <netdb.h>
#endif

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

struct host_port {
  std::string host;
  std::string port;
};

error address_error(std::string_view text, std::string_view why)
{
  return error("address " + std::string(text) + ": " + std::string(why));
}

result<host_port> split_host_port(std::string_view text)
{
  host_port hp;
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos)
    return {{}, address_error(text, "missing port in address")};
  if (text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos)
      return {{}, address_error(text, "missing ']' in address")};
    if (close + 1 != colon)
      return {{}, address_error(text, close + 1 == text.size() ? "missing port in address"
                                                                : "too many colons in address")};
    hp.host = text.substr(1, close - 1);
  } else {
    hp.host = text.substr(0, colon);
    if (hp.host.find(':') != std::string::npos)
      return {{}, address_error(text, "too many colons in address")};
  }
  if (hp.host.find_first_of("[]") != std::string::npos)
    return {{}, address_error(text, "unexpected '[' or ']' in address")};
  hp.port = text.substr(colon + 1);
  return {hp, {}};
}

result<unsigned short> parse_port(const std::string& port)
{
  if (port.empty())
    return {0, {}};  // an empty port asks the system for any free one
  // A number may carry a sign, as the resolver reads it: "+8192" is 8192, "-0" (or a sign
  // alone) is 0, and any other negative number is no port.
  bool negative = port[0] == '-';
  size_t sign = port[0] == '+' || negative ? 1 : 0;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data() + sign, port.data() + port.size(), value);
  bool number = sign == port.size() ||
                (end == port.data() + port.size() && (ec == std::errc() || ec == std::errc::result_out_of_range));
  if (number) {
    if (ec == std::errc::result_out_of_range || value > 65535 || (negative && value != 0))
      return {0, error("address " + port + ": invalid port")};
    return {static_cast<unsigned short>(value), {}};
  }
  if (const servent* s = ::getservbyname(port.c_str(), "udp"))
    return {static_cast<unsigned short>(ntohs(static_cast<uint16_t>(s->s_port))), {}};
  return {0, error("lookup udp/" + port + ": unknown port")};
}

}  // namespace

result<udp::endpoint> resolve_udp(std::string_view text)
{
  if (text.empty())
    return {udp::endpoint(udp::v6(), 0), {}};  // every address, any free port
  auto [hp, err] = split_host_port(text);
  if (err)
    return {{}, err};
  auto [port, perr] = parse_port(hp.port);
  if (perr)
    return {{}, perr};

  if (hp.host.empty())
    return {udp::endpoint(udp::v6(), port), {}};

  boost::system::error_code ec;
  auto literal = asio::ip::make_address(hp.host, ec);
  if (!ec)
    return {udp::endpoint(literal, port), {}};

  asio::io_context io;
  udp::resolver resolver(io);
  auto found = resolver.resolve(hp.host, "", ec);
  if (ec || found.empty())
    return {{}, error("lookup " + hp.host + ": no such host")};

  bool want_v6 = text.find('[') != std::string_view::npos;
  for (const auto& entry : found)
    if (entry.endpoint().address().is_v6() == want_v6)
      return {udp::endpoint(entry.endpoint().address(), port), {}};
  return {udp::endpoint(found.begin()->endpoint().address(), port), {}};
}

#ifdef _WIN32
// A control code the system refuses as unknown to it (WSAEINVAL: "not a valid command")
// or not carried out (WSAEOPNOTSUPP) switches nothing on either.
static bool unknown_control_code(int wsa_error)
{
  return wsa_error == WSAEINVAL || wsa_error == WSAEOPNOTSUPP;
}

// Without these a send to a vanished game client makes the next receive fail.
// SIO_UDP_NETRESET came with Windows 8: Windows 7 does not know it, and delivers no
// network-reset reports as receive errors at all, so there is nothing to switch off there.
static error disable_icmp_reports(udp::socket& sock)
{
  BOOL off = FALSE;
  DWORD returned = 0;
  if (WSAIoctl(sock.native_handle(), SIO_UDP_CONNRESET, &off, sizeof off, nullptr, 0, &returned,
               nullptr, nullptr) == SOCKET_ERROR)
    return error("SIO_UDP_CONNRESET: " +
                 os_text(boost::system::error_code(WSAGetLastError(), boost::system::system_category())));
  if (WSAIoctl(sock.native_handle(), SIO_UDP_NETRESET, &off, sizeof off, nullptr, 0, &returned,
               nullptr, nullptr) == SOCKET_ERROR &&
      !unknown_control_code(WSAGetLastError()))
    return error("SIO_UDP_NETRESET: " +
                 os_text(boost::system::error_code(WSAGetLastError(), boost::system::system_category())));
  return {};
}
#endif

error bind_udp(udp::socket& sock, const udp::endpoint& ep)
{
  auto fail = [&](std::string_view step, const boost::system::error_code& ec) {
    std::string text = "listen udp ";
    if (ep.address().is_v6())
      text.append("[").append(ep.address().to_string()).append("]");
    else
      text.append(ep.address().to_string());
    text.append(":").append(std::to_string(ep.port())).append(": ");
    text.append(step).append(": ").append(os_text(ec));
    return error(std::move(text));
  };
  boost::system::error_code ec;
  sock.open(ep.protocol(), ec);
  if (ec)
    return fail("socket", ec);
  if (ep.address().is_v6() && ep.address().is_unspecified())
    sock.set_option(asio::ip::v6_only(false), ec);  // ":port" serves both IP versions
#ifdef _WIN32
  // Windows lets a bind to one address share the port with a socket bound to all of
  // them, and then hands the datagrams to the narrower bind: without this a second copy
  // of the program (or any other) could take the game's traffic instead of failing.
  BOOL exclusive = TRUE;
  if (::setsockopt(sock.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
                   sizeof exclusive) == SOCKET_ERROR)
    return fail("setsockopt", boost::system::error_code(WSAGetLastError(), boost::system::system_category()));
#endif
  sock.bind(ep, ec);
  if (ec)
    return fail("bind", ec);
#ifdef _WIN32
  if (auto err = disable_icmp_reports(sock))
    return err;
#endif
  // Room for the datagrams that arrive while the loop waits for a dial or a write; the
  // system may grant less. Reads and sends are tried at once, and wait for the socket
  // only when it has nothing to read or no room to send.
  sock.set_option(asio::socket_base::receive_buffer_size(receive_queue_bytes), ec);
  sock.non_blocking(true, ec);
  if (ec)
    return fail("socket", ec);
  return {};
}

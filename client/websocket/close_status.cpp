/*
 * Translates between close frame payloads and a status with a reason. Parsing and encoding both
 * treat an empty payload as status 1005, so a close without a status survives the round trip.
 */
#include "websocket/close_status.hpp"

#include "base/quote.hpp"
#include "websocket/failure.hpp"

namespace ws {

std::string status_name(uint16_t code)
{
  switch (code) {
  case 1000: return "StatusNormalClosure";
  case 1001: return "StatusGoingAway";
  case 1002: return "StatusProtocolError";
  case 1003: return "StatusUnsupportedData";
  case 1004: return "statusReserved";
  case 1005: return "StatusNoStatusRcvd";
  case 1006: return "StatusAbnormalClosure";
  case 1007: return "StatusInvalidFramePayloadData";
  case 1008: return "StatusPolicyViolation";
  case 1009: return "StatusMessageTooBig";
  case 1010: return "StatusMandatoryExtension";
  case 1011: return "StatusInternalError";
  case 1012: return "StatusServiceRestart";
  case 1013: return "StatusTryAgainLater";
  case 1014: return "StatusBadGateway";
  case 1015: return "StatusTLSHandshake";
  default: return "StatusCode(" + std::to_string(code) + ")";
  }
}

bool valid_wire_status(uint16_t code)
{
  // The gaps matter: 1004 to 1006 and 1015 are refused although status_name() knows them, and so
  // is 2999.
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
         (code >= 3000 && code <= 4999);
}

result<close_payload> parse_close_payload(std::span<const uint8_t> p)
{
  if (p.empty())
    return {close_payload{}, {}};
  // A status takes two bytes, so a single one cannot hold it.
  if (p.size() == 1)
    return {{}, fail(failure::close_payload_too_small, {quote(std::string(1, static_cast<char>(p[0])))})};
  close_payload c;
  // High byte first: 0x03 0xE8 gives 3 * 256 + 232 = 1000.
  c.code = static_cast<uint16_t>(p[0] << 8 | p[1]);
  c.reason.assign(reinterpret_cast<const char*>(p.data()) + 2, p.size() - 2);
  if (!valid_wire_status(c.code))
    return {{}, fail(failure::invalid_status_code, {status_name(c.code)})};
  return {c, {}};
}

std::vector<uint8_t> encode_close_payload(const close_payload& c)
{
  // A reason cannot travel without a status before it, so any reason set here is dropped.
  if (c.code == status_no_status)
    return {};
  std::vector<uint8_t> p{static_cast<uint8_t>(c.code >> 8), static_cast<uint8_t>(c.code)};
  p.insert(p.end(), c.reason.begin(), c.reason.end());
  return p;
}

error close_error(const close_payload& c)
{
  return fail(failure::peer_closed, {status_name(c.code), quote(c.reason)});
}

}  // namespace ws

/*
 * Writes an IP address as text, with equal address bytes giving equal text. IPv4 goes straight to
 * dotted decimal. IPv6 bytes are first joined into eight 16-bit groups, from which the mapped
 * form, the run to shorten and the output are worked out.
 */
#include "http/ip_text.h"

#include <array>
#include <cstdint>

namespace strov {
namespace {

void append_dotted(std::string& out, const unsigned char* octets) {
  for (int i = 0; i < 4; ++i) {
    if (i > 0) out += '.';
    out += std::to_string(octets[i]);
  }
}

void append_hex_group(std::string& out, unsigned group) {
  static constexpr char kHexDigits[] = "0123456789abcdef";
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    const unsigned nibble = (group >> shift) & 0xF;
    // Zero digits are skipped until the first nonzero one, but the last digit is written
    // regardless: 0x0db8 gives "db8" and 0 gives "0", not an empty group.
    if (nibble != 0 || started || shift == 0) {
      out += kHexDigits[nibble];
      started = true;
    }
  }
}

std::string ipv6_text(const boost::asio::ip::address_v6::bytes_type& bytes) {
  std::array<unsigned, 8> groups{};
  for (std::size_t i = 0; i < 8; ++i) {
    // The high byte comes first: 0x20, 0x01 make 0x2001.
    groups[i] = (static_cast<unsigned>(bytes[2 * i]) << 8) | bytes[2 * i + 1];
  }

  // IPv4-mapped (::ffff:0:0/96): ten zero bytes, then 0xffff.
  if (groups[0] == 0 && groups[1] == 0 && groups[2] == 0 && groups[3] == 0 &&
      groups[4] == 0 && groups[5] == 0xFFFF) {
    std::string out = "::ffff:";
    append_dotted(out, &bytes[12]);
    return out;
  }

  // Longest run of zero groups; a strict ">" keeps the first on a tie.
  std::size_t best_start = 0;
  std::size_t best_length = 0;
  for (std::size_t i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < 8 && groups[end] == 0) ++end;
    if (end - i > best_length) {
      best_start = i;
      best_length = end - i;
    }
    i = end;
  }
  if (best_length < 2) best_length = 0;  // a lone zero group stays "0"

  std::string out;
  for (std::size_t i = 0; i < 8;) {
    if (best_length != 0 && i == best_start) {
      out += "::";
      i += best_length;
      continue;
    }
    // After "::" the separator is already there: 2001:db8::1 must not get a third colon before its
    // 1.
    if (!out.empty() && out.back() != ':') out += ':';
    append_hex_group(out, groups[i]);
    ++i;
  }
  return out;
}

}  // namespace

std::string ip_address_text(const boost::asio::ip::address& address) {
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    std::string out;
    append_dotted(out, bytes.data());
    return out;
  }
  // to_bytes leaves the scope id out, so fe80::1 reads the same on every interface.
  return ipv6_text(address.to_v6().to_bytes());
}

}  // namespace strov

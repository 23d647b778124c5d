/*
 * Reduces an IP address, its text or a 64-bit key to a family tag and 64 bits, and turns that back
 * into an address or text. For IPv6 only the upper 64 bits are kept, so all addresses of one /64
 * give the same value. Text that does not parse gives a default Source.
 */
#include "base/source.hpp"

#include <algorithm>

#include <boost/system/error_code.hpp>

namespace base {

namespace ip = boost::asio::ip;

Source Source::of(const ip::address& address) {
  Source s;
  if (address.is_v4() || address.to_v6().is_v4_mapped()) {
    const auto v4 = address.is_v4() ? address.to_v4() : ip::make_address_v4(ip::v4_mapped, address.to_v6());
    s.family_ = Family::V4;
    s.bits_ = v4.to_uint();
    return s;
  }
  const auto bytes = address.to_v6().to_bytes();
  s.family_ = Family::V6;
  for (int i = 0; i < 8; ++i) s.bits_ = (s.bits_ << 8) | bytes[static_cast<std::size_t>(i)];
  return s;
}

Source Source::parse(std::string_view text) {
  if (text.empty()) return {};
  boost::system::error_code ec;
  const auto address = ip::make_address(text, ec);
  if (ec) return {};
  return of(address);
}

Source Source::keyed(std::uint64_t key) {
  Source s;
  s.family_ = Family::Key;
  s.bits_ = key;
  return s;
}

ip::address Source::address() const {
  switch (family_) {
    case Family::V4: return ip::address_v4(static_cast<ip::address_v4::uint_type>(bits_));
    case Family::V6: {
      ip::address_v6::bytes_type bytes{};
      for (int i = 0; i < 8; ++i)
        bytes[static_cast<std::size_t>(i)] = static_cast<unsigned char>(bits_ >> (56 - 8 * i));
      return ip::address_v6(bytes);
    }
    case Family::Key:
    case Family::None: break;
  }
  return {};
}

std::string Source::to_string() const {
  switch (family_) {
    case Family::V4: return address().to_string();
    case Family::V6: return address().to_string() + "/64";
    case Family::Key: return "key:" + std::to_string(bits_);
    case Family::None: break;
  }
  return {};
}

}  // namespace base

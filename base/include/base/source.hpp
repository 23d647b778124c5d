#pragma once
// Source: where a caller comes from, the unit by which the server divides what
// its callers share. An IPv4 address is a source of its own (an IPv4-mapped
// IPv6 address counts as that IPv4 address); an IPv6 address counts as its
// /64 network, since one host commonly holds a whole /64 and counting its
// addresses apart would hand it thousands of shares. A connection made inside
// the process has no source (none()): it is the server's own.
//
// A value: 16 bytes, hashable, comparable. Any thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

namespace base {

class Source {
 public:
  // No source: a connection made inside the process.
  Source() = default;
  static Source of(const boost::asio::ip::address& address);
  // Of a textual address ("192.0.2.7", "2001:db8::1"); none() when the text is
  // empty or not an address.
  static Source parse(std::string_view text);
  // A source of its own for a caller whose address is not known (a peer of
  // another router, known by its id): apart from every address and from
  // every other key.
  static Source keyed(std::uint64_t key);

  bool is_none() const { return family_ == Family::None; }
  // The group's address: the IPv4 address, or the /64 network with its host
  // part zeroed ("2001:db8:1:2::"); unspecified for a keyed source.
  boost::asio::ip::address address() const;
  // "192.0.2.7", "2001:db8:1:2::/64", "key:42" for a keyed source, "" for
  // none; stable, so that it may name the source in a store that several
  // processes share.
  std::string to_string() const;

  std::size_t hash() const { return std::hash<std::uint64_t>{}(bits_ ^ (static_cast<std::uint64_t>(family_) << 62)); }
  friend bool operator==(const Source&, const Source&) = default;

 private:
  enum class Family : std::uint8_t { None, V4, V6, Key };
  std::uint64_t bits_ = 0;  // the IPv4 address, the upper 64 bits of the IPv6 one, or the key
  Family family_ = Family::None;
};

}  // namespace base

template <>
struct std::hash<base::Source> {
  std::size_t operator()(const base::Source& s) const noexcept { return s.hash(); }
};

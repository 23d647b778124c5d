#pragma once
// Directory servers for tests, each started from a script in tests/support:
//
// - Slapd: Debian's slapd on 127.0.0.1 and a port held for it while the
//   object lives (PortReservation: a stopped one refuses connections), holding the suffix
//   dc=example,dc=org and the entries of a seed LDIF (administrator
//   cn=admin,dc=example,dc=org / adminpw). Server size limit: 500 entries.
// - AdDomainController: Samba's Active Directory domain controller (realm
//   TEST.LAN) in a network namespace of its own (named and addressed after
//   this process, so that test runs side by side do not meet), reached at
//   url() through a veth pair; users alice, bob, carol, svc-ldap, nested groups
//   staff <- engineering <- backend, 25 bulk users. Needs root; about 12 s.
//
// Both stop their server in the destructor.

#include <cstdint>
#include <string>

#include "support/child_process.hpp"
#include "support/loopback.hpp"

namespace support {

class Slapd {
 public:
  static constexpr const char* kSuffix = "dc=example,dc=org";
  static constexpr const char* kAdmin = "cn=admin,dc=example,dc=org";
  static constexpr const char* kAdminPassword = "adminpw";

  // Starts slapd with `seed_ldif` (LDIF text) added; throws when it does not start.
  explicit Slapd(const std::string& seed_ldif);
  ~Slapd();
  Slapd(const Slapd&) = delete;
  Slapd& operator=(const Slapd&) = delete;

  std::string url() const { return "ldap://127.0.0.1:" + std::to_string(port_); }
  // Adds LDIF text as the administrator; returns whether ldapadd succeeded.
  bool add(const std::string& ldif) const;
  // Stops the server now (a directory going down).
  void stop();

 private:
  PortReservation reserved_;  // given up only once the server is gone
  std::uint16_t port_ = reserved_.port();
  std::string dir_;
};

class AdDomainController {
 public:
  static constexpr const char* kNamingContext = "DC=test,DC=lan";

  // Whether this process may start one (root, with samba and ip installed).
  static bool available();
  // Starts the domain controller; throws when it does not come up.
  AdDomainController();
  ~AdDomainController();
  AdDomainController(const AdDomainController&) = delete;
  AdDomainController& operator=(const AdDomainController&) = delete;

  std::string url() const { return "ldap://" + ip_; }

 private:
  std::string env() const;
  std::string base_;
  std::string ns_;
  std::string ip_;
};

}  // namespace support

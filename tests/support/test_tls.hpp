#pragma once
// A throw-away PKI for TLS tests, made in memory with OpenSSL: a CA and a
// server certificate for "localhost" and 127.0.0.1 signed by it, packed as a
// password-protected PKCS#12 archive. Nothing touches the disk.

#include <string>

namespace test_support {

struct TestPki {
  std::string ca_pem;          // trust this to accept the server
  std::string server_p12;      // server certificate, key and CA, as PKCS#12
  std::string p12_password;

  // A fresh CA and server identity (EC P-256, valid for one day). Throws
  // std::runtime_error when OpenSSL fails.
  static TestPki make();
};

}  // namespace test_support

#pragma once
// Stand-ins of the identity service and the PKI server, on the programmable
// HTTP stub (plain HTTP on a free loopback port; every request recorded with
// its method, path, headers and body bytes; answers programmed per route).
//
// MorskStub answers only what a test programs; publish_keys() programs the
// two routes of key discovery the way the identity service publishes them.
// PkiStub makes a throw-away CA at start (openssl) and, unless a test
// programs other answers, serves the CA chain, reads the common name of real
// CSRs and signs them (pki_stub.py). Nothing is written outside a private
// temporary directory. One owner; not thread-safe.

#include <string>

#include <nlohmann/json.hpp>

#include "support/http_stub.hpp"

namespace support {

class MorskStub : public HttpStub {
 public:
  using HttpStub::HttpStub;
  static constexpr const char* kDiscoveryPath = "/openid/.well-known/openid-configuration";

  // The discovery document names `jwks_uri`; the key set {"keys":[keys_json]}
  // is served at "/openid/jwks".
  void publish_keys(const std::string& keys_json, const std::string& jwks_uri) {
    program("GET", kDiscoveryPath, {.body = R"({"issuer":"morsk","jwks_uri":")" + jwks_uri + R"("})"});
    program("GET", "/openid/jwks", {.body = R"({"keys":[)" + keys_json + "]}"});
  }
};

class PkiStub : public HttpStub {
 public:
  PkiStub() : HttpStub(std::nullopt, {"pki_stub"}) {}

  // The test CA's certificate (PEM), as GET /chain/<name> serves it.
  std::string ca_chain() const {
    return nlohmann::json::parse(control(R"({"op":"ca_chain"})")).at("chain").get<std::string>();
  }
};

}  // namespace support

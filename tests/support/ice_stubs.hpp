#pragma once
// Stand-ins of the ICE providers and of the relay server, on the programmable
// HTTP stub (plain HTTP on a free loopback port; every request recorded; a
// programmed answer wins over the default one). Defaults:
//   XirsysStub: PUT /_turn/rudurar -> 200, an "ok" document with a STUN and a TURN entry
//   TwilioStub: POST /2010-04-01/Accounts/<sid>/Tokens.json -> 200, a token with a STUN and a TURN entry
//   RylStub:    POST /ryl/association/<session id> -> 200, empty body
// One owner; not thread-safe.

#include <string>

#include "support/http_stub.hpp"

namespace support {

class XirsysStub : public HttpStub {
 public:
  static constexpr const char* kTurnPath = "/_turn/rudurar";
  // The default answer's document, as the stand-in writes it (compact).
  static constexpr const char* kDefaultDocument =
      R"({"s": "ok", "v": {"iceServers": [{"url": "stun:turn.xirsys.test:3478"}, )"
      R"({"username": "xu", "credential": "xc", "url": "turn:turn.xirsys.test:3478?transport=udp"}]}})";

  XirsysStub() : HttpStub(std::nullopt, {"xirsys_stub"}) {}
  // The origin to configure: "http://127.0.0.1:<port>".
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port()); }
  void answer(int status, std::string body) { program("PUT", kTurnPath, {.status = status, .body = std::move(body)}); }
};

class TwilioStub : public HttpStub {
 public:
  TwilioStub() : HttpStub(std::nullopt, {"twilio_stub"}) {}
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port()); }
  // The token path of an account sid as it travels (percent-encoded).
  static std::string token_path(const std::string& encoded_sid) {
    return "/2010-04-01/Accounts/" + encoded_sid + "/Tokens.json";
  }
  void answer(const std::string& encoded_sid, int status, std::string body) {
    program("POST", token_path(encoded_sid), {.status = status, .body = std::move(body)});
  }
};

class RylStub : public HttpStub {
 public:
  RylStub() : HttpStub(std::nullopt, {"ryl_stub"}) {}
};

}  // namespace support

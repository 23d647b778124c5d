#pragma once
// PublishController: GET /publish/key, the public half of the server's token
// key pair, so that clients can check the tokens the server signs. PEM
// (SubjectPublicKeyInfo) by default; DER when the query holds format=der
// (exactly, case-sensitive). No Content-Type header in either case.
//
// Thread-safety: any number of requests at once; the key is read under the
// service cell's shared lock.

#include "http/message.hpp"
#include "services/service_cell.hpp"

namespace kiv_server::http::controllers {

class PublishController {
 public:
  explicit PublishController(const services::ServiceCell& cell) : cell_(cell) {}

  // Status 200 with the key bytes; status 500 and an empty body when no key is
  // loaded or it cannot be encoded.
  void key(Request& request, Response& response) const;

  // True when the form-urlencoded `query` asks for DER ("format" is "der";
  // the last "format" counts). A query that does not decode asks for PEM.
  static bool wants_der(std::string_view query);

 private:
  const services::ServiceCell& cell_;
};

}  // namespace kiv_server::http::controllers

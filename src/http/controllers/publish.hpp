#pragma once
// PublishController: GET /publish/key, the public half of the server's token
// key pair, so that clients can check the tokens the server signs. PEM
// (SubjectPublicKeyInfo) by default; DER when the query holds format=der
// (exactly, case-sensitive). No Content-Type header in either case.
//
// The key's encodings are made once per key and kept (an encoding takes a few
// hundred microseconds; the key is loaded once at start-up).
//
// Thread-safety: any number of requests at once; the key is read under the
// service cell's shared lock, the kept encodings under their own mutex.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "auth/openssl.hpp"
#include "http/reply.hpp"
#include "services/service_cell.hpp"

namespace kiv_server::http::controllers {

class PublishController {
 public:
  explicit PublishController(const services::ServiceCell& cell) : cell_(cell), encoded_(std::make_shared<Encoded>()) {}

  // Status 200 with the key bytes; status 500 and an empty body when no key is
  // loaded or it cannot be encoded.
  Reply key(Request& request) const;

  // True when the form-urlencoded `query` asks for DER ("format" is "der";
  // the last "format" counts). A query that does not decode asks for PEM.
  static bool wants_der(std::string_view query);

 private:
  // The encodings of one key; copies of the controller share them.
  struct Encoded {
    std::mutex mutex;
    auth::KeyPtr key;                // guarded by mutex; held, so that its address is not reused
    std::optional<std::string> pem;  // guarded by mutex
    std::optional<std::string> der;  // guarded by mutex
  };

  // The key's PEM or DER bytes; none when it cannot be encoded.
  std::optional<std::string> encoding(const auth::KeyPtr& key, bool der) const;

  const services::ServiceCell& cell_;
  std::shared_ptr<Encoded> encoded_;
};

}  // namespace kiv_server::http::controllers

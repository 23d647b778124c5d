#pragma once
// The certificate request flow: a peer's CSR is signed by the PKI server only
// when the CSR's common name resolves, on the RPC network, to that very peer.
// Steps, one after the other: the PKI server's common name of the CSR; the
// name resolved through the server's own peer (5 s limit); the tev ids
// compared; the CSR signed by the authority of the realm ("RuduRar" when none
// is configured). Nothing is retried, stored or logged; the causes of the
// failures other than a failed signing are dropped.
//
// `request_certificate_async` runs on any executor (the RPC procedure's task);
// `request_certificate` blocks the calling thread (never one of the runtime's)
// while the same flow runs on the server's runtime: the peer completes its
// calls from its own threads, so the flow may not run on a runtime that goes
// away when the caller stops waiting. Both own copies of everything they use.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include "base/display.hpp"

#include "base/result.hpp"
#include "tevrpc/peer.hpp"
#include "varnu/varnu_client.hpp"

namespace kiv_server::varnu {

class CertificateRequestError {
 public:
  enum class Kind {
    CommonNameNotOwned,     // the common name resolves to another peer
    ResolveFailed,          // the router refused, the time ran out, or the server's peer is not running
    CommonNameUnavailable,  // no PKI client, or its common-name request failed
    SigningFailed,          // the signing request failed; carries its error text
  };

  static CertificateRequestError common_name_not_owned() { return CertificateRequestError(Kind::CommonNameNotOwned); }
  static CertificateRequestError resolve_failed() { return CertificateRequestError(Kind::ResolveFailed); }
  static CertificateRequestError common_name_unavailable() {
    return CertificateRequestError(Kind::CommonNameUnavailable);
  }
  static CertificateRequestError signing_failed(std::string text) {
    return CertificateRequestError(Kind::SigningFailed, std::move(text));
  }

  Kind kind() const { return kind_; }
  // The signing request's error text (SigningFailed only; empty otherwise).
  const std::string& signing_error() const { return text_; }
  std::string display() const;

  friend bool operator==(const CertificateRequestError&, const CertificateRequestError&) = default;

 private:
  explicit CertificateRequestError(Kind kind, std::string text = {}) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

// Resolves an identity name to the tev id that the router holds for it.
class IdentityResolver {
 public:
  virtual ~IdentityResolver() = default;
  // Nothing on any failure. Must end within `timeout`; the flow also stops
  // waiting then.
  virtual boost::asio::awaitable<std::optional<std::uint32_t>> resolve(std::string name,
                                                                      std::chrono::milliseconds timeout) const = 0;
};
using IdentityResolverPtr = std::shared_ptr<const IdentityResolver>;

// The resolver of the server's own RPC peer.
class PeerIdentityResolver final : public IdentityResolver {
 public:
  explicit PeerIdentityResolver(tevrpc::TevRpcPeerHandle peer) : peer_(std::move(peer)) {}
  boost::asio::awaitable<std::optional<std::uint32_t>> resolve(std::string name,
                                                              std::chrono::milliseconds timeout) const override;

 private:
  tevrpc::TevRpcPeerHandle peer_;
};

// What the flow takes from the server's shared services.
struct CertificateServices {
  std::optional<VarnuClient> varnu;  // absent without varnu_url or varnu_api_key
  std::optional<std::string> realm;  // varnu_realm
  IdentityResolverPtr resolver;      // absent when the server's peer does not exist
  std::chrono::milliseconds resolve_timeout = std::chrono::seconds(5);
  // Where request_certificate runs the flow: the server peer's runtime (none
  // before the peer started: the flow then runs on the calling thread).
  std::optional<boost::asio::any_io_executor> runtime;
};

inline constexpr std::string_view kDefaultRealm = "RuduRar";

boost::asio::awaitable<base::Result<std::string, CertificateRequestError>> request_certificate_async(
    CertificateServices services, std::uint32_t caller_id, std::string csr);

base::Result<std::string, CertificateRequestError> request_certificate(CertificateServices services,
                                                                       std::uint32_t caller_id, std::string csr);

}  // namespace kiv_server::varnu

/*
 * Gets the CSR's common name from the PKI server, resolves it to a tev id and has the CSR signed
 * only if that id is the caller's. The coroutine holds the whole flow; the blocking function
 * merely runs it and waits. A failed step ends the flow with its own error kind, so signing is
 * never reached without a match.
 */
#include "varnu/certificate_request.hpp"

#include "base/async.hpp"

namespace kiv_server::varnu {

namespace {

constexpr auto kBlockingLimit = std::chrono::seconds(60);

}  // namespace

std::string CertificateRequestError::display() const {
  switch (kind_) {
    case Kind::CommonNameNotOwned:
      return "The common name is not owned by the requesting peer";
    case Kind::ResolveFailed:
      return "The common name could not be resolved";
    case Kind::CommonNameUnavailable:
      return "The common name is not available";
    case Kind::SigningFailed:
      break;
  }
  return "Signing failed: " + text_;
}

boost::asio::awaitable<std::optional<std::uint32_t>> PeerIdentityResolver::resolve(
    std::string name, std::chrono::milliseconds timeout) const {
  auto id = co_await peer_.resolve_async(std::move(name), timeout);
  if (!id) co_return std::nullopt;
  co_return *id;
}

boost::asio::awaitable<base::Result<std::string, CertificateRequestError>> request_certificate_async(
    CertificateServices services, std::uint32_t caller_id, std::string csr) {
  using Error = CertificateRequestError;
  if (!services.varnu) co_return base::Unexpected(Error::common_name_unavailable());
  // Refers to the coroutine's own copy of the services, so it stays valid across the awaits below.
  const auto& varnu = *services.varnu;

  // The CSR is copied here because signing needs it again.
  auto name = co_await varnu.get_common_name(csr);
  if (!name) co_return base::Unexpected(Error::common_name_unavailable());

  if (!services.resolver) co_return base::Unexpected(Error::resolve_failed());
  auto resolving = services.resolver->resolve(*name, services.resolve_timeout);
  // The limit applies twice: the resolver gets it as an argument, and this wait ends even if the
  // resolver overruns it.
  auto resolved = co_await base::with_timeout(std::move(resolving), services.resolve_timeout);
  // The outer level is empty on a time-out, the inner one when the resolver found no id.
  if (!resolved || !*resolved) co_return base::Unexpected(Error::resolve_failed());
  if (**resolved != caller_id) co_return base::Unexpected(Error::common_name_not_owned());

  auto realm = services.realm.value_or(std::string(kDefaultRealm));
  auto certificate = co_await varnu.sign_certificate(std::move(csr), std::move(realm));
  if (!certificate) co_return base::Unexpected(Error::signing_failed(certificate.error().display()));
  co_return std::move(*certificate);
}

base::Result<std::string, CertificateRequestError> request_certificate(CertificateServices services,
                                                                       std::uint32_t caller_id, std::string csr) {
  // Taken out before services is moved into the flow.
  auto runtime = services.runtime;
  auto flow = request_certificate_async(std::move(services), caller_id, std::move(csr));
  // Each step is bounded on its own; this bounds a runtime that stopped
  // running the flow (the server going down).
  auto outcome = base::block_on(std::move(flow), kBlockingLimit, std::move(runtime));
  // Reported as a signing failure whichever step the flow had reached.
  if (!outcome) return base::Unexpected(CertificateRequestError::signing_failed("the request did not end in time"));
  return std::move(*outcome);
}

}  // namespace kiv_server::varnu

// RequestCertificate: the caller's certificate request, signed when its
// common name is the caller's own identity.

#include "tev/kiv_server_interface.hpp"
#include "tev/procedures/procedures.hpp"
#include "tev/tev_server.hpp"
#include "varnu/certificate_request.hpp"

namespace kiv_server::tev::procedures {

// Runs the signing flow and turns its outcome into a text result: code and certificate on success,
// code and empty text on failure.
boost::asio::awaitable<std::string> request_certificate(TevServer server, std::uint32_t caller_id, std::string csr) {
  auto services = server.certificate_services();
  // Must be set before services is moved into the flow; certificate_services fills in the other
  // fields but not this one.
  services.resolve_timeout = kPeerRequestTimeout;
  auto flow = varnu::request_certificate_async(std::move(services), caller_id, std::move(csr));
  auto certificate = co_await std::move(flow);
  if (certificate) co_return encode_text_result(kSuccess, *certificate);
  using Kind = varnu::CertificateRequestError::Kind;
  switch (certificate.error().kind()) {
    case Kind::CommonNameNotOwned: co_return encode_text_result(kNotOwner, "");
    case Kind::ResolveFailed: co_return encode_text_result(kUnknownKivId, "");
    // Every other kind of error becomes kFailed, so the caller learns only that signing failed.
    default: co_return encode_text_result(kFailed, "");
  }
}

}  // namespace kiv_server::tev::procedures

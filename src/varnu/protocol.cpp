/*
 * Turns a PKI operation into an HTTP request and an HTTP exchange into either the body text or a
 * VarnuError. The request functions choose method, path and JSON body, and one shared helper adds
 * the URL and headers. Sending lies between the two halves and is left to the clients. The
 * operation passed to read_answer must be the one the request was built for, since it selects the
 * error wording.
 */
#include "varnu/protocol.hpp"

#include <nlohmann/json.hpp>

#include "config/url.hpp"
#include "http_client/text_body.hpp"

namespace kiv_server::varnu {
namespace protocol_detail {

using Kind = VarnuError::Kind;

// What the error texts call each operation.
struct Words {
  // Prefixes end in ": " because a cause is appended to them; the others are complete texts.
  std::string_view url_prefix;
  std::string_view unauthorized_async;
  std::string_view unauthorized_blocking;
  std::string_view failed_async;
  std::string_view status_blocking;
  std::string_view body_blocking;
};

// The tables are built once, on first use, and live until the program ends, so the returned
// reference may be kept. Sign leaves the switch and is returned below it, which gives the function
// a result on every path.
const Words& words(Operation op) {
  static const Words kCaChain{"Unable to create ca_chain req uri: ",
                              "Unauthorized to access ca chain",
                              "Unauthorized to access ca chain",
                              "An error Occured while getting the ca chain",
                              "An error occured while getting the ca cahin: HTTP response code: ",
                              "An error occured while getting the ca chain: "};
  static const Words kCommonName{"Unable to create root req uri: ",
                                 "Unauthorized to access common name",
                                 "Unauthorized to access common name",
                                 "An error Occured while getting the common name",
                                 "An error occured while getting the common name: HTTP response code: ",
                                 "An error occured while getting the common name: "};
  static const Words kSign{"Unable to create root req uri: ",
                           "Unauthorized to access common name",
                           "Unauthorized to access varnu",
                           "An error Occured while getting the common name",
                           "An error occured while getting the certificate: HTTP response code: ",
                           "An error occured while getting the certificate: "};
  switch (op) {
    case Operation::CaChain:
      return kCaChain;
    case Operation::CommonName:
      return kCommonName;
    case Operation::Sign:
      break;
  }
  return kSign;
}

base::Result<http_client::Request, VarnuError> request(Operation op, boost::urls::url_view base,
                                                       std::string_view api_key, http_client::Method method, std::string path,
                                                 std::optional<std::string> body) {
  // Resolved before anything else is filled in, so a bad URL yields a Url error and no half-built
  // request.
  auto url = config::resolve_path(base, path);
  if (!url) return base::Unexpected(VarnuError(Kind::Url, std::string(words(op).url_prefix) + url.error()));
  http_client::Request r;
  r.method = method;
  r.url = std::string(url->buffer());
  // Without a body no Content-Type is set, as for the CA chain's GET.
  if (body) {
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = std::move(*body);
  }
  r.headers.emplace_back("Authorization", "Bearer " + std::string(api_key));
  return r;
}

}  // namespace protocol_detail

base::Result<http_client::Request, VarnuError> ca_chain_request(boost::urls::url_view base, std::string_view api_key,
                                                          std::string_view name) {
  // The name is appended unencoded, so a caller wanting a single segment passes a ca_chain_key, as
  // in "/chain/UnVkdVJhciBBdXRob3JpdHk".
  return protocol_detail::request(Operation::CaChain, base, api_key, http_client::Method::Get, "/chain/" + std::string(name),
                                  std::nullopt);
}

base::Result<http_client::Request, VarnuError> common_name_request(boost::urls::url_view base, std::string_view api_key,
                                                             std::string_view csr) {
  // The inner braces hold a string and a value, which the JSON library reads as a key and its
  // value, so this is an object and not an array.
  nlohmann::ordered_json body = {{"csr", std::string(csr)}};
  return protocol_detail::request(Operation::CommonName, base, api_key, http_client::Method::Post, "/name", body.dump());
}

base::Result<http_client::Request, VarnuError> sign_request(boost::urls::url_view base, std::string_view api_key,
                                                      std::string_view csr, std::string_view realm) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["csr"] = std::string(csr);
  // Takes the bare realm and adds the suffix here: "RuduRar" is sent as "RuduRar Authority".
  // Passing the result of ca_name would double the suffix.
  body["ca"] = std::string(realm) + " Authority";
  return protocol_detail::request(Operation::Sign, base, api_key, http_client::Method::Post, "/signcert", body.dump());
}

base::Result<std::string, VarnuError> read_answer(Operation op, Form form,
                                                  base::Result<http_client::Response, http_client::Error> exchange) {
  using protocol_detail::Kind;
  const auto& w = protocol_detail::words(op);
  // Must come first, as there is no status to read without an answer. Both forms pass on the HTTP
  // client's own text.
  if (!exchange) return base::Unexpected(VarnuError(Kind::Http, exchange.error().display()));
  const int status = exchange->status;
  // Handled ahead of the general status check so that a refused API key keeps its own kind and
  // text.
  if (status == 401) {
    auto text = form == Form::Async ? w.unauthorized_async : w.unauthorized_blocking;
    return base::Unexpected(VarnuError(Kind::Unauthorized, std::string(text)));
  }
  // Only 200 counts as success; a 201 or 204 is an error too. The asynchronous text is fixed and
  // leaves the status out, while the blocking text ends with it.
  if (status != 200) {
    auto text = form == Form::Async ? std::string(w.failed_async)
                                    : std::string(w.status_blocking) + http_client::status_text(status);
    return base::Unexpected(VarnuError(Kind::Status, std::move(text)));
  }
  if (form == Form::Async) return http_client::decode_text(exchange->body);
  // A missing Content-Type is passed on as an empty string.
  return http_client::decode_text(exchange->body, http_client::charset_of(exchange->header("Content-Type").value_or("")));
}

}  // namespace kiv_server::varnu

#pragma once
// The PKI server's REST protocol, spoken by both PKI clients: the three
// requests (CA chain, common name of a CSR, signing) and the reading of their
// answers into a text or the error text of the asynchronous or the blocking
// client. Plain functions; thread-safe.

#include <string>
#include <string_view>

#include <boost/url/url_view.hpp>

#include "base/result.hpp"
#include "http_client/http_client.hpp"
#include "varnu/error.hpp"

namespace kiv_server::varnu {

enum class Operation { CaChain, CommonName, Sign };
// The two clients word their errors differently.
enum class Form { Async, Blocking };

// GET "/chain/" + name; the name goes into the path as given (a "/" in it
// splits segments, what a path cannot hold is percent-encoded).
base::Result<http_client::Request, VarnuError> ca_chain_request(boost::urls::url_view base, std::string_view api_key,
                                                          std::string_view name);
// POST "/name" with {"csr": csr}.
base::Result<http_client::Request, VarnuError> common_name_request(boost::urls::url_view base, std::string_view api_key,
                                                             std::string_view csr);
// POST "/signcert" with {"csr": csr, "ca": realm + " Authority"}.
base::Result<http_client::Request, VarnuError> sign_request(boost::urls::url_view base, std::string_view api_key,
                                                      std::string_view csr, std::string_view realm);

// The result of an exchange: the body of a 200 answer as text (decoded from
// the Content-Type's character set by the blocking form, as UTF-8 by the
// asynchronous one), or the form's error text.
base::Result<std::string, VarnuError> read_answer(Operation op, Form form,
                                                  base::Result<http_client::Response, http_client::Error> exchange);

}  // namespace kiv_server::varnu

/*
 * Serves the public token key as PEM or DER. A request's query picks the form, the service cell
 * supplies the key, and the bytes come from a cache that starts over when the key differs from the
 * one it was filled for.
 */
#include "http/controllers/publish.hpp"

#include <boost/url/parse_query.hpp>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "auth/openssl.hpp"

namespace kiv_server::http::controllers {
namespace {

std::optional<std::string> encode_der(EVP_PKEY* key) {
  const int length = i2d_PUBKEY(key, nullptr);
  if (length <= 0) return std::nullopt;
  std::string out(static_cast<std::size_t>(length), '\0');
  // The first call only measures. The second writes and moves the pointer it is given, hence a
  // separate p instead of the string's own.
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  if (i2d_PUBKEY(key, &p) != length) return std::nullopt;
  return out;
}

std::optional<std::string> encode_pem(EVP_PKEY* key) {
  auth::BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PUBKEY(bio.get(), key) != 1) return std::nullopt;
  return auth::memory_bio_bytes(bio.get());
}

}  // namespace

bool PublishController::wants_der(std::string_view query) {
  if (query.empty()) return false;
  auto params = boost::urls::parse_query(query);
  if (!params) return false;
  boost::urls::encoding_opts form;
  form.space_as_plus = true;
  std::optional<std::string> format;
  for (const auto& p : *params) {
    if (p.key.decode(form) != "format") continue;
    // A bare "format" counts as empty, so "format=der&format" ends as PEM.
    format = p.has_value ? p.value.decode(form) : std::string();
  }
  return format == "der";
}

std::optional<std::string> PublishController::encoding(const auth::KeyPtr& key, bool der) const {
  // Held while encoding too, so simultaneous first requests encode a form once.
  std::lock_guard lock(encoded_->mutex);
  if (encoded_->key != key) {
    encoded_->key = key;
    encoded_->pem.reset();
    encoded_->der.reset();
  }
  auto& kept = der ? encoded_->der : encoded_->pem;
  if (!kept) {
    kept = der ? encode_der(key.get()) : encode_pem(key.get());
    // A failed encoding leaves entries in this thread's OpenSSL error queue, which a later,
    // unrelated call could report as its own.
    ERR_clear_error();
  }
  return kept;
}

Reply PublishController::key(Request& request) const {
  const bool der = wants_der(request.query());
  auto key = cell_.read([](const services::Services& services) { return services.token_service.public_key; });
  if (!key) return refuse(500);
  auto bytes = encoding(key, der);
  if (!bytes) return refuse(500);
  return text_response(std::move(*bytes));
}

}  // namespace kiv_server::http::controllers

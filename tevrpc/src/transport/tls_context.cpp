/*
 * Builds the OpenSSL contexts for both ends of a TLS connection and tells a single connection
 * which peer name to expect. The server side installs a PEM identity when there is one and
 * otherwise unpacks a PKCS#12 archive; either way the certificate goes in before the key, because
 * the final check compares the two. Identity errors that OpenSSL causes carry text drained from
 * its error queue. The client context checks only the chain, so set_expected_host() has to run on
 * each SSL object before its handshake.
 */
#include "tls_context.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>

namespace tevrpc::transport::detail {

namespace ssl = boost::asio::ssl;

namespace {

// Owns what PKCS12_parse() hands out, so that every return of make_server_context() releases it.
// The free functions accept null, which covers an archive that yields only some of the three.
struct TlsCtxPkcs12Parts {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  STACK_OF(X509)* chain = nullptr;
  ~TlsCtxPkcs12Parts() {
    EVP_PKEY_free(key);
    X509_free(cert);
    sk_X509_pop_free(chain, X509_free);
  }
};

TevRpcError tls_identity_error(std::string cause) {
  return TevRpcError::transport(TevRpcTransportError::tls_error("Unable to load tls identity: " + std::move(cause)));
}

}  // namespace

std::string openssl_error_text() {
  std::string out;
  // ERR_get_error() removes the oldest entry and returns 0 once the queue is empty, so two errors
  // come out as "first; second" and a second call finds nothing.
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "unknown TLS error" : out;
}

namespace {

TevRpcResult<void> use_pem_identity(SSL_CTX* native, const TlsPemIdentity& id) {
  using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;
  // The memory BIOs read the identity's bytes in place, so id has to outlive them.
  BioPtr certs(BIO_new_mem_buf(id.certificate_chain.data(), static_cast<int>(id.certificate_chain.size())), &BIO_free);
  BioPtr key_bio(BIO_new_mem_buf(id.private_key.data(), static_cast<int>(id.private_key.size())), &BIO_free);
  if (!certs || !key_bio) return base::Unexpected(tls_identity_error(openssl_error_text()));
  // The first certificate of the text is taken as the server's own; those after it become the
  // chain sent along with it.
  std::unique_ptr<X509, decltype(&X509_free)> leaf(PEM_read_bio_X509(certs.get(), nullptr, nullptr, nullptr),
                                                   &X509_free);
  if (!leaf) return base::Unexpected(tls_identity_error("no PEM certificate: " + openssl_error_text()));
  if (SSL_CTX_use_certificate(native, leaf.get()) != 1) {
    return base::Unexpected(tls_identity_error(openssl_error_text()));
  }
  while (X509* extra = PEM_read_bio_X509(certs.get(), nullptr, nullptr, nullptr)) {
    // add0 takes over the reference on success only; after a failure the certificate is still ours
    // to free.
    if (SSL_CTX_add0_chain_cert(native, extra) != 1) {
      X509_free(extra);
      return base::Unexpected(tls_identity_error(openssl_error_text()));
    }
  }
  ERR_clear_error();  // the end of the chain reads as an error
  // No password callback: an encrypted key is refused, never prompted for.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(key_bio.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr),
      &EVP_PKEY_free);
  if (!key) return base::Unexpected(tls_identity_error("no PEM private key: " + openssl_error_text()));
  if (SSL_CTX_use_PrivateKey(native, key.get()) != 1 || SSL_CTX_check_private_key(native) != 1) {
    return base::Unexpected(tls_identity_error("the key does not match the certificate: " + openssl_error_text()));
  }
  return {};
}

}  // namespace

TevRpcResult<SslContextPtr> make_server_context(const TlsOptions& options) {
  if (!options.identity() && !options.pem_identity()) return base::Unexpected(tls_identity_error("no identity"));
  // The queue belongs to the thread, so entries left by earlier work on it would otherwise show up
  // in the errors reported here.
  ERR_clear_error();
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  // With both identities set, the PEM one wins and the archive is not opened.
  if (options.pem_identity()) {
    if (auto used = use_pem_identity(native, *options.pem_identity()); !used) {
      return base::Unexpected(std::move(used).error());
    }
    return ctx;
  }
  const auto& id = *options.identity();

  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(id.pkcs12.data(), static_cast<int>(id.pkcs12.size())),
                                                &BIO_free);
  std::unique_ptr<PKCS12, decltype(&PKCS12_free)> p12(d2i_PKCS12_bio(bio.get(), nullptr), &PKCS12_free);
  if (!p12) return base::Unexpected(tls_identity_error("not a PKCS#12 archive: " + openssl_error_text()));
  TlsCtxPkcs12Parts parts;
  if (PKCS12_parse(p12.get(), id.password.c_str(), &parts.key, &parts.cert, &parts.chain) != 1) {
    return base::Unexpected(tls_identity_error("cannot open the archive: " + openssl_error_text()));
  }
  // PKCS12_parse() can succeed on an archive that lacks the key or the certificate, leaving that
  // pointer null.
  if (!parts.key || !parts.cert) return base::Unexpected(tls_identity_error("the archive holds no certificate and key"));
  if (SSL_CTX_use_certificate(native, parts.cert) != 1 || SSL_CTX_use_PrivateKey(native, parts.key) != 1 ||
      SSL_CTX_check_private_key(native) != 1) {
    return base::Unexpected(tls_identity_error(openssl_error_text()));
  }
  for (int i = 0; parts.chain && i < sk_X509_num(parts.chain); ++i) {
    // add1 takes a reference of its own, unlike add0 in use_pem_identity(), so parts still frees
    // the whole chain.
    if (SSL_CTX_add1_chain_cert(native, sk_X509_value(parts.chain, i)) != 1) {
      return base::Unexpected(tls_identity_error(openssl_error_text()));
    }
  }
  return ctx;
}

TevRpcResult<SslContextPtr> make_client_context(std::string_view extra_ca_pem) {
  ERR_clear_error();
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  boost::system::error_code ec;
  ctx->set_default_verify_paths(ec);
  if (!extra_ca_pem.empty()) {
    ctx->add_certificate_authority(boost::asio::buffer(extra_ca_pem.data(), extra_ca_pem.size()), ec);
    if (ec) return base::Unexpected(TevRpcError::transport(TevRpcTransportError::tls_error(ec.message())));
  }
  ctx->set_verify_mode(ssl::verify_peer);
  return ctx;
}

bool set_expected_host(SSL* ssl, const std::string& host) {
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address(host, ec);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // An address is matched against the certificate's IP entries and returns before SNI, which
  // carries DNS names only.
  if (!ec) return X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
  // A wildcard has to fill a whole label: *.example.com can match, w*.example.com cannot.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  return SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0) == 1;
}

}  // namespace tevrpc::transport::detail

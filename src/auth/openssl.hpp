#pragma once
// Owning handles of the OpenSSL objects this library uses (unique_ptr with
// the matching free function) and the text of OpenSSL's error queue.
//
// Thread-safety: a handle is owned by one thread at a time; the objects it
// points to follow OpenSSL's rules (a key may be used by many threads at once
// for signing and verifying, a context by one).

#include <memory>
#include <string>
#include <string_view>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

namespace kiv_server::auth {

template <class T, void (*Free)(T*)>
struct OpenSslDeleter {
  void operator()(T* p) const { Free(p); }
};
template <class T, void (*Free)(T*)>
using OpenSslPtr = std::unique_ptr<T, OpenSslDeleter<T, Free>>;

inline void bio_free(BIO* b) { BIO_free(b); }

using BioPtr = OpenSslPtr<BIO, bio_free>;
using PkeyPtr = OpenSslPtr<EVP_PKEY, EVP_PKEY_free>;
using PkeyCtxPtr = OpenSslPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using MdCtxPtr = OpenSslPtr<EVP_MD_CTX, EVP_MD_CTX_free>;
using X509Ptr = OpenSslPtr<X509, X509_free>;

// A shared, reference-counted key: copies share one EVP_PKEY, freed with the
// last copy. Signing and verifying with it from several threads is safe.
using KeyPtr = std::shared_ptr<EVP_PKEY>;
inline KeyPtr share_key(PkeyPtr key) { return KeyPtr(key.release(), EVP_PKEY_free); }

// A read-only memory BIO over `bytes` (which must outlive it); null when
// OpenSSL cannot make one.
BioPtr memory_bio(std::string_view bytes);

// The bytes written so far into a memory BIO.
std::string memory_bio_bytes(BIO* bio);

// Empties the calling thread's OpenSSL error queue and returns the text of its
// first error (the root cause), or "unknown OpenSSL error" when it was empty.
// The text names library and reason only: no key material ends up in it.
std::string take_openssl_error();

// SHA-256 as OpenSSL's default provider implements it, fetched once.
const EVP_MD* sha256();

}  // namespace kiv_server::auth

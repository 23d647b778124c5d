/*
 * Loads RSA keys from settings and signs two kinds of JSON Web Token with the private one. For
 * loading, load_key gets the text from key_text, has a parser pick the key out of it through
 * read_pem_key, and stores the shared key in the TokenService. For signing, create_pop_token and
 * create_session_token assemble their claims and pass them to sign, which serialises them and
 * calls sign_rs256. The private key must therefore be in place before a token is asked for;
 * without it the answer is PrivateKeyIsMissing. Failures are turned into a TokenServiceError,
 * which keeps one text for display and another for debugging.
 */
#include "auth/token_service.hpp"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <limits>

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "base/quoted.hpp"

namespace kiv_server::auth {
namespace {

using Kind = TokenServiceError::Kind;

std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::OpenSslErrorStack: return "OpenSslErrorStack";
    case Kind::OpenSslError: return "OpenSslError";
    case Kind::IoError: return "IoError";
    case Kind::JsonError: return "JsonError";
    case Kind::TokenError: return "TokenError";
    case Kind::KeyFormatError: return "KeyFormatError";
    case Kind::Base64DecodeError: return "Base64DecodeError";
    case Kind::InvalidToken: return "InvalidToken";
    case Kind::InvalidPrivateKey: return "InvalidPrivateKey";
    case Kind::InvalidPublicKey: return "InvalidPublicKey";
    case Kind::PrivateKeyIsMissing: return "PrivateKeyIsMissing";
    case Kind::PublicKeyIsMissing: return "PublicKeyIsMissing";
  }
  return "Unknown";
}

// Texts of kinds that come with a cause end in ": ", because display() appends the cause directly.
// The others can stand alone, so a cause added to one of them must bring its own separator.
std::string_view kind_text(Kind kind) {
  switch (kind) {
    case Kind::OpenSslErrorStack: return "Open ssl error stack: ";
    case Kind::OpenSslError: return "Open ssl error: ";
    case Kind::IoError: return "Io error: ";
    case Kind::JsonError: return "Json error: ";
    case Kind::TokenError: return "Token error: ";
    case Kind::KeyFormatError: return "Key format error: ";
    case Kind::Base64DecodeError: return "Base64 decode error: ";
    case Kind::InvalidToken: return "Invalid token";
    case Kind::InvalidPrivateKey: return "Invalid private key";
    case Kind::InvalidPublicKey: return "Invalid public key";
    case Kind::PrivateKeyIsMissing: return "Private key is missing";
    case Kind::PublicKeyIsMissing: return "Public key is missing";
  }
  return "";
}

base::Unexpected<TokenServiceError> fail(Kind kind) { return base::Unexpected(TokenServiceError(kind)); }

// One PEM block as OpenSSL read it; the decoded bytes are wiped when freed.
struct PemBlock {
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  // PEM_read_bio allocates all three buffers. Only data can hold the decoded key, so it alone is
  // overwritten before it is freed.
  ~PemBlock() {
    OPENSSL_free(name);
    OPENSSL_free(header);
    if (data) OPENSSL_clear_free(data, static_cast<std::size_t>(length));
  }
};

// Scans `pem` for the first block whose name `wanted` accepts and hands its
// DER bytes to `decode`; null when there is none or it does not decode.
template <class Wanted, class Decode>
PkeyPtr read_pem_key(std::string_view pem, Wanted wanted, Decode decode) {
  auto bio = memory_bio(pem);
  if (!bio) return nullptr;
  PkeyPtr key;
  for (;;) {
    // A new block for each turn, so that the buffers of a skipped one are released before the next
    // read.
    PemBlock block;
    // Also ends the loop when the input holds no further block, which leaves key null.
    if (PEM_read_bio(bio.get(), &block.name, &block.header, &block.data, &block.length) != 1) break;
    // Blocks of other names are passed over, so a certificate placed before the key does no harm.
    if (!wanted(std::string_view(block.name))) continue;
    // A header (Proc-Type, DEK-Info) means an encrypted key: never accepted.
    if (block.header != nullptr && block.header[0] != '\0') break;
    // The decoder moves p past what it consumed, so p must be a copy: block.data has to keep the
    // address to free. If 294 of 296 bytes form the key, p stops 2 short of the end and the key is
    // refused.
    const unsigned char* p = block.data;
    key = decode(&p, block.length);
    if (key && p != block.data + block.length) key.reset();  // bytes after the structure
    // The first block of a wanted name settles the matter; a later one is not tried, even if this
    // one failed to decode.
    break;
  }
  // Running out of blocks or a failed decode leaves entries in OpenSSL's queue. They are dropped
  // here so that a later take_openssl_error does not report them.
  ERR_clear_error();
  // Needed because the general decoders also accept other key types, such as elliptic curve keys.
  if (key && EVP_PKEY_is_a(key.get(), "RSA") != 1) key.reset();
  return key;
}

// The key text named by a setting: the file's bytes when the path is set and
// exists, nothing when it is set and does not exist, else the inline text.
base::Result<std::optional<std::string>, TokenServiceError> key_text(const std::optional<std::filesystem::path>& file,
                                                                     const std::optional<std::string>& data) {
  // The inline text is returned as a copy, so load_key can overwrite what it receives without
  // touching the setting.
  if (!file) return data;
  // Its errors name the path: the operator sees which setting to mend.
  const auto failed = [&](const std::error_code& ec) {
    return base::Unexpected(TokenServiceError::io_at(file->string(), ec));
  };
  std::error_code ec;
  // A file that is simply absent leaves ec clear; ec is set when the path could not be examined,
  // and that is reported as an error instead of a missing key.
  if (!std::filesystem::exists(*file, ec)) {
    if (ec) return failed(ec);
    return std::optional<std::string>();
  }
  std::unique_ptr<std::FILE, decltype(&std::fclose)> f(std::fopen(file->c_str(), "rb"), &std::fclose);
  if (!f) return failed(std::error_code(errno, std::generic_category()));
  std::string text;
  char buffer[4096];
  // Cleared so that a value left by an earlier call is not mistaken for the cause of a read error.
  errno = 0;
  for (;;) {
    std::size_t n = std::fread(buffer, 1, sizeof buffer, f.get());
    text.append(buffer, n);
    // Checked after each chunk, so the text never grows more than one buffer beyond the limit,
    // however long the file is. A file of exactly kMaxKeyFileSize bytes is still accepted.
    if (text.size() > kMaxKeyFileSize) {
      OPENSSL_cleanse(text.data(), text.size());
      return failed(std::make_error_code(std::errc::file_too_large));
    }
    // A short count means end of file or an error; ferror tells them apart below. A 5000-byte file
    // takes reads of 4096 and 904, and one of 8192 bytes needs a third read that returns 0.
    if (n < sizeof buffer) break;
  }
  // EIO stands in when the stream reports an error but errno was not set, so a failed read cannot
  // pass as success.
  const int read_error = std::ferror(f.get()) ? (errno != 0 ? errno : EIO) : 0;
  OPENSSL_cleanse(buffer, sizeof buffer);
  if (read_error != 0) {
    OPENSSL_cleanse(text.data(), text.size());
    return failed(std::error_code(read_error, std::generic_category()));
  }
  return std::optional<std::string>(std::move(text));
}

// The slot changes only after a successful parse, so a failed load leaves an earlier key in place.
// When the settings yield no text, a key already in the slot is kept and the call succeeds.
template <class Parse>
base::Result<void, TokenServiceError> load_key(KeyPtr& slot, const std::optional<std::filesystem::path>& file,
                                               const std::optional<std::string>& data, Parse parse, Kind missing) {
  auto text = key_text(file, data);
  if (!text) return base::Unexpected(std::move(text).error());
  // Text that is present but empty goes to the parser too and is reported as an invalid key, not a
  // missing one.
  if (*text) {
    auto key = parse(**text);
    // Overwritten before the result is examined, so that it happens whether or not the parse
    // succeeded.
    OPENSSL_cleanse((*text)->data(), (*text)->size());
    if (!key) return base::Unexpected(std::move(key).error());
    slot = std::move(*key);
  }
  if (!slot && file && !*text) {
    // A path set to no file: named, so that a typo in it shows.
    const std::string where = fmt::format("no file at {}", file->string());
    // The cause starts with ": " because the text for a missing key has no separator, giving for
    // example "Public key is missing: no file at /etc/k.pem".
    return base::Unexpected(TokenServiceError(missing, ": " + where, base::quoted(where)));
  }
  if (!slot) return fail(missing);
  return {};
}

base::Result<std::string, TokenServiceError> sign(const TokenService& service, const nlohmann::ordered_json& claims) {
  // A reference of our own for the call: the key stays alive whatever the holder does.
  KeyPtr key = service.private_key;
  if (!key) return fail(Kind::PrivateKeyIsMissing);
  // Serialised once, on first use. ordered_json keeps the members as written, so the header is
  // always {"alg":"RS256","typ":"JWT"}.
  static const std::string header = nlohmann::ordered_json{{"alg", "RS256"}, {"typ", "JWT"}}.dump();
  std::string claims_text;
  // dump() throws on a string that is not valid UTF-8, which a caller's identifiers may contain;
  // here that becomes a JsonError instead of an exception leaving the function.
  try {
    claims_text = claims.dump();
  } catch (const nlohmann::json::exception& e) {
    return base::Unexpected(TokenServiceError::json(e.what()));
  }
  auto token = sign_rs256(header, claims_text, key.get());
  if (!token) return base::Unexpected(TokenServiceError::token(token.error()));
  return std::move(*token);
}

}  // namespace

TokenServiceError TokenServiceError::io(const std::error_code& ec) {
  return TokenServiceError(Kind::IoError, ec.message(),
                           fmt::format("Os {{ code: {}, message: {} }}", ec.value(), base::quoted(ec.message())));
}

TokenServiceError TokenServiceError::io_at(std::string_view path, const std::error_code& ec) {
  return TokenServiceError(Kind::IoError, fmt::format("{}: {}", path, ec.message()),
                           fmt::format("Os {{ code: {}, message: {}, path: {} }}", ec.value(),
                                       base::quoted(ec.message()), base::quoted(path)));
}

TokenServiceError TokenServiceError::json(const json::Error& e) {
  return TokenServiceError(Kind::JsonError, e.display(),
                           fmt::format("Error({}, line: {}, column: {})", base::quoted(e.message()), e.line(),
                                       e.column()));
}

// For errors raised while writing JSON, which have no line or column to report.
TokenServiceError TokenServiceError::json(std::string writer_error) {
  // Built before the next statement moves writer_error away.
  std::string debug = fmt::format("Error({})", base::quoted(writer_error));
  return TokenServiceError(Kind::JsonError, std::move(writer_error), std::move(debug));
}

TokenServiceError TokenServiceError::token(const JwtError& e) {
  TokenServiceError error(Kind::TokenError, e.display(), e.debug());
  // Each JwtError becomes the same kind, TokenError, so this flag is what still tells a signature
  // mismatch from the other failures without comparing texts.
  error.bad_signature_ = e.kind() == JwtError::Kind::InvalidSignature;
  return error;
}

std::string TokenServiceError::display() const {
  std::string text(kind_text(kind_));
  if (cause_) text += *cause_;
  return text;
}

std::string TokenServiceError::debug() const {
  if (!cause_) return std::string(kind_name(kind_));
  return fmt::format("{}({})", kind_name(kind_), cause_debug_);
}

// Accepts only a block named "PUBLIC KEY". One named "RSA PUBLIC KEY" is skipped, and whatever
// goes wrong is reported as InvalidPublicKey.
base::Result<KeyPtr, TokenServiceError> parse_public_key_pem(std::string_view pem) {
  auto key = read_pem_key(
      pem, [](std::string_view name) { return name == PEM_STRING_PUBLIC; },
      [](const unsigned char** p, long n) { return PkeyPtr(d2i_PUBKEY(nullptr, p, n)); });
  if (!key) return fail(Kind::InvalidPublicKey);
  return share_key(std::move(key));
}

base::Result<KeyPtr, TokenServiceError> parse_private_key_pem(std::string_view pem) {
  // Set by the name test and read by the decoder. This works because read_pem_key decodes a block
  // right after its name was accepted, with no other name tested in between.
  bool pkcs8 = false;
  auto key = read_pem_key(
      pem,
      [&](std::string_view name) {
        pkcs8 = name == PEM_STRING_PKCS8INF;
        // Two forms are taken: "PRIVATE KEY" (PKCS#8) and "RSA PRIVATE KEY" (PKCS#1). "ENCRYPTED
        // PRIVATE KEY" matches neither and is skipped.
        return pkcs8 || name == PEM_STRING_RSA;
      },
      [&](const unsigned char** p, long n) {
        if (!pkcs8) return PkeyPtr(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, p, n));
        PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, p, n);
        if (!info) return PkeyPtr();
        PkeyPtr k(EVP_PKCS82PKEY(info));
        // EVP_PKCS82PKEY builds a separate key and does not take over info, so info is freed here
        // whether or not the conversion worked.
        PKCS8_PRIV_KEY_INFO_free(info);
        return k;
      });
  if (!key) return fail(Kind::InvalidPrivateKey);
  return share_key(std::move(key));
}

base::Result<void, TokenServiceError> TokenService::load_public_key(const config::KeysSetting& keys) {
  return load_key(public_key, keys.kiv_public_key_file, keys.kiv_public_key_data, parse_public_key_pem,
                  Kind::PublicKeyIsMissing);
}

base::Result<void, TokenServiceError> TokenService::load_private_key(const config::KeysSetting& keys) {
  return load_key(private_key, keys.kiv_private_key_file, keys.kiv_private_key_data, parse_private_key_pem,
                  Kind::PrivateKeyIsMissing);
}

base::Result<std::string, TokenServiceError> create_pop_token(const TokenService& service, std::string_view sub,
                                                              const std::optional<std::string>& user) {
  nlohmann::ordered_json cnf = nlohmann::ordered_json::object();
  if (user) cnf["user"] = *user;
  // The cnf claim is a string holding JSON text, not a nested object: user "ann" gives
  // "{\"user\":\"ann\"}" and no user gives "{}".
  std::string cnf_text;
  // Needed besides the handler in sign, because a user that is not valid UTF-8 already throws
  // here.
  try {
    cnf_text = cnf.dump();
  } catch (const nlohmann::json::exception& e) {
    return base::Unexpected(TokenServiceError::json(e.what()));
  }
  nlohmann::ordered_json claims{{"iss", kPopIssuer}, {"sub", sub}, {"cnf", std::move(cnf_text)}};
  return sign(service, claims);
}

base::Result<std::string, TokenServiceError> create_session_token(const TokenService& service,
                                                                  const model::Uuid& session_id,
                                                                  std::string_view source_id,
                                                                  std::string_view target_id,
                                                                  std::chrono::system_clock::time_point now) {
  // floor rounds towards the past: half a second before the epoch becomes -1 and is refused, where
  // plain truncation would give 0 and let it through.
  const auto since_epoch = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  if (since_epoch < 0) {
    return base::Unexpected(TokenServiceError(Kind::TokenError, "UNIX EPOCH should be in the past",
                                              base::quoted("UNIX EPOCH should be in the past")));
  }
  // The conversion must follow the sign check, since a negative count would wrap to a huge
  // unsigned number.
  const auto iat = static_cast<std::uint64_t>(since_epoch);
  // Both times derive from the same whole second: with now at 1000.9 s, iat is 1000 and exp is
  // 1000 plus the count of kSessionTokenLifetime.
  nlohmann::ordered_json claims{{"kiv_session_id", session_id.to_string()},
                                {"kiv_source_id", source_id},
                                {"kiv_target_id", target_id},
                                {"iat", iat},
                                {"exp", iat + static_cast<std::uint64_t>(kSessionTokenLifetime.count())}};
  return sign(service, claims);
}

}  // namespace kiv_server::auth

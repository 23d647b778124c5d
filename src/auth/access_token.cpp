/*
 * Turns a signed token into claims in three steps: the RS256 signature, the strict reading of the
 * claims, then the time window. validate_access_token runs them in that order and stops at the
 * first failure, so claims are read only from a payload whose signature held. The verifier comes
 * from a per-thread cache keyed by the PEM text, the only state kept between calls. One field
 * callback fills the claims from both the array and the object form.
 */
#include "auth/access_token.hpp"

#include <array>

#include "json/record.hpp"

namespace kiv_server::auth {
namespace {

// The nine claims of the array form, then `nbf`, which only the object form
// can carry.
constexpr std::array<json::Field, 10> kClaimFields{{{"iss", true},
                                                    {"sub", true},
                                                    {"obj", false},
                                                    {"iat", true},
                                                    {"exp", true},
                                                    {"aud", true},
                                                    {"scope", true},
                                                    {"usr", true},
                                                    {"roles", false},
                                                    {"nbf", false}}};
// A field's index in the table is its case number in read_access_token_claims, so table and switch
// must change together. The array form takes the first nine entries, which keeps nbf, index 9, out
// of it.
constexpr json::RecordShape kClaimsShape{"AccessTokenClaims", std::span(kClaimFields).first<9>()};
constexpr json::RecordShape kClaimsObjectShape{"AccessTokenClaims", kClaimFields};

json::Result<void> read_list(json::Reader& reader, std::vector<std::string>& out) {
  auto text = reader.read_string("a string");
  if (!text) return base::Unexpected(std::move(text).error());
  out = deserialize_space_separated(*text);
  return {};
}

// Tries null first, then an array. Elements gather in a local vector, so `out` changes only once
// the whole array has been read.
json::Result<void> read_roles(json::Reader& reader, std::optional<std::vector<nlohmann::ordered_json>>& out) {
  auto null = reader.read_null();
  if (!null) return base::Unexpected(std::move(null).error());
  if (*null) {
    out.reset();
    return {};
  }
  if (auto open = reader.begin_array("a sequence"); !open) return open;
  std::vector<nlohmann::ordered_json> roles;
  for (;;) {
    auto more = reader.next_element();
    if (!more) return base::Unexpected(std::move(more).error());
    if (!*more) break;
    auto raw = reader.read_raw_value();
    if (!raw) return base::Unexpected(std::move(raw).error());
    // Already checked well-formed by the strict reader; parsed only to hand back.
    roles.push_back(nlohmann::ordered_json::parse(*raw, nullptr, false));
  }
  out = std::move(roles);
  return {};
}

// A clock reading in whole seconds since the epoch, or none before it.
std::optional<std::uint64_t> unix_seconds(std::chrono::system_clock::time_point now) {
  // floor, not a truncating cast: half a second before the epoch becomes -1 and is refused, where
  // truncation would give 0.
  const auto s = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  if (s < 0) return std::nullopt;
  return static_cast<std::uint64_t>(s);
}

// One prepared verifier per thread, kept while the same PEM text comes back:
// the identity service's key changes rarely, and reading it and setting up
// the check cost about half as much as the check. Nothing of a token is kept.
Rs256Verifier* verifier_for(const std::string& pem) {
  // The returned pointer aims into this thread's slot, so it stays good only until the same thread
  // asks with a different PEM.
  thread_local std::string last_pem;
  thread_local std::optional<Rs256Verifier> last;
  if (last && last_pem == pem) return &*last;
  // Emptied before the new key is tried, so a PEM that fails leaves no verifier behind and is
  // parsed again next time. last_pem is set last, once the verifier it stands for exists.
  last.reset();
  last_pem.clear();
  auto key = parse_public_key_pem(pem);
  if (!key) return nullptr;
  auto verifier = Rs256Verifier::create(std::move(*key));
  if (!verifier) return nullptr;
  last.emplace(std::move(*verifier));
  last_pem = pem;
  return &*last;
}

}  // namespace

std::vector<std::string> deserialize_space_separated(std::string_view text) {
  std::vector<std::string> out;
  for (;;) {
    auto space = text.find(' ');
    // Without a further space, substr(0, npos) takes the whole rest, so "a b " gives "a", "b" and
    // a final empty piece.
    out.emplace_back(text.substr(0, space));
    if (space == std::string_view::npos) break;
    text.remove_prefix(space + 1);
  }
  return out;
}

json::Result<AccessTokenClaims> read_access_token_claims(std::string_view claims_json) {
  return json::read_document(claims_json, [](json::Reader& reader) -> json::Result<AccessTokenClaims> {
    AccessTokenClaims c;
    auto field = [&](std::size_t i) -> json::Result<void> {
      switch (i) {
        case 0: return json::store(c.iss, reader.read_string("a string"));
        case 1: return json::store(c.sub, reader.read_string("a string"));
        case 2: return json::store(c.obj, reader.read_string("a string"));
        case 3: return json::store(c.iat, reader.read_integer<std::uint64_t>("u64"));
        case 4: return json::store(c.exp, reader.read_integer<std::uint64_t>("u64"));
        case 5: return read_list(reader, c.aud);
        case 6: return read_list(reader, c.scope);
        case 7: return json::store(c.usr, reader.read_string("a string"));
        case 8: return read_roles(reader, c.roles);
        default: return json::store(c.nbf, reader.read_integer<std::uint64_t>("u64"));
      }
    };
    auto read = [&]() -> json::Result<void> {
      // Whatever does not open with a brace goes to read_record with the nine-field shape. An
      // object is opened here instead, so that its members are matched against all ten fields, nbf
      // included.
      if (reader.peek() != '{') return json::read_record(reader, kClaimsShape, field);
      if (auto open = reader.begin_object(""); !open) return open;
      return json::read_record_members(reader, kClaimsObjectShape, field);
    };
    if (auto r = read(); !r) return base::Unexpected(std::move(r).error());
    return c;
  });
}

base::Result<AccessTokenClaims, TokenServiceError> validate_access_token(
    const TokenService& /*service*/, std::string_view token, const std::optional<std::string>& public_key_pem,
    std::chrono::system_clock::time_point now) {
  Rs256Verifier* verifier = public_key_pem ? verifier_for(*public_key_pem) : nullptr;
  auto verified = verifier ? verifier->verify(token) : verify_rs256(token, nullptr);
  if (!verified) return base::Unexpected(TokenServiceError::token(verified.error()));
  auto claims = read_access_token_claims(verified->claims);
  if (!claims) {
    // Claims that are not JSON at all are a fault of the token, not of its claims.
    if (!is_json(verified->claims)) {
      return base::Unexpected(TokenServiceError::token(JwtError(JwtError::Kind::Malformed, "claims are not JSON")));
    }
    return base::Unexpected(TokenServiceError::json(claims.error()));
  }
  auto current = unix_seconds(now);
  // exp is exclusive and nbf inclusive: with nbf 900 and exp 1000, seconds 900 and 999 pass and
  // 1000 fails. `!current` stands before the comparisons because they dereference it.
  if (claims->exp > kMaxExpiry || !current || *current >= claims->exp || (claims->nbf && *current < *claims->nbf)) {
    return base::Unexpected(TokenServiceError(TokenServiceError::Kind::InvalidToken));
  }
  return std::move(*claims);
}

}  // namespace kiv_server::auth

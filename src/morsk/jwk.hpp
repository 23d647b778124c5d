#pragma once
// JSON Web Key helpers of the key discovery: an RSA public key rebuilt from
// the base64url modulus and exponent of a key set entry, written as PEM.
// Plain functions; thread-safe.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kiv_server::morsk {

// Base64 with the URL-safe alphabet ("-" and "_"); trailing "=" padding is
// accepted and not required. Nothing for any other character or a length
// that no encoding has.
std::optional<std::string> base64url_decode(std::string_view text);

// The RSA public key with modulus `n` and exponent `e` (each base64url of an
// unsigned big-endian integer) as a PEM SubjectPublicKeyInfo document.
// Nothing when either does not decode or the key cannot be built (a zero or
// empty modulus or exponent).
std::optional<std::string> rsa_public_key_pem(std::string_view n, std::string_view e);

// The text form of a member: compact JSON of `value[name]` (null when
// `value` is not an object or has no such member) with every leading and
// trailing double quote removed. A string gives its contents, a number its
// digits, a missing member "null".
std::string member_text_form(const nlohmann::ordered_json& value, std::string_view name);

// The member as text: only a JSON string counts; anything else is nothing.
std::optional<std::string> member_string(const nlohmann::ordered_json& value, std::string_view name);

}  // namespace kiv_server::morsk

/*
 * Decides whether a request's text proves the identity it claims. The text is cut into header
 * lines, the id and token are trimmed, the current public key is fetched, the token is verified
 * with it and its "sub" claim is compared with the id; a failed step ends in the refusal answer.
 * Threads share the last key read from the file and its stamp under one mutex, while the prepared
 * verifier belongs to its thread and needs no lock.
 */
#include "router/pop_check.hpp"

#include <sys/stat.h>

#include <cctype>
#include <chrono>
#include <map>

#include <nlohmann/json.hpp>

#include "auth/jwt.hpp"
#include "auth/token_service.hpp"
#include "http_client/text_body.hpp"

namespace kiv_server::router {
namespace {

std::string_view pop_trim(std::string_view s) {
  // The cast matters: std::isspace is undefined for a negative char, which a byte above 127 can
  // be.
  auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

auth::KeyPtr pop_inline_key(const config::KeysSetting& keys) {
  if (keys.kiv_public_key_file || !keys.kiv_public_key_data) return nullptr;
  auto key = auth::parse_public_key_pem(*keys.kiv_public_key_data);
  return key ? std::move(*key) : nullptr;
}

// A file version younger than `age` may still change without its stamp
// moving (file times are kept in clock ticks, on some file systems whole
// seconds): its key is read again at every check until it is older.
bool pop_older_than(const timespec& t, std::chrono::milliseconds age) {
  // A stamp ahead of the clock gives a negative age and so counts as not older.
  const auto at = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec)));
  return std::chrono::system_clock::now() - at > age;
}

// The verification of `token` with `key`, set up once per thread and key.
base::Result<auth::VerifiedToken, auth::JwtError> pop_verify(const auth::KeyPtr& key, std::string_view token) {
  thread_local std::optional<auth::Rs256Verifier> prepared;
  if (!prepared || prepared->key() != key) {
    // Dropped first, so that a failed create leaves no verifier of the previous key behind.
    prepared.reset();
    auto made = auth::Rs256Verifier::create(key);
    if (!made) return base::Unexpected(std::move(made).error());
    prepared.emplace(std::move(*made));
  }
  return prepared->verify(token);
}

}  // namespace

bool PopCheck::FileStamp::operator==(const FileStamp& o) const {
  return device == o.device && inode == o.inode && size == o.size && modified.tv_sec == o.modified.tv_sec &&
         modified.tv_nsec == o.modified.tv_nsec && changed.tv_sec == o.changed.tv_sec &&
         changed.tv_nsec == o.changed.tv_nsec;
}

PopCheck::PopCheck(const config::KeysSetting& keys, std::chrono::milliseconds settle)
    : file_(keys.kiv_public_key_file), inline_key_(pop_inline_key(keys)), settle_(settle) {}

std::uint64_t PopCheck::key_loads() const {
  std::lock_guard lock(mutex_);
  return loads_;
}

auth::KeyPtr PopCheck::current_key() const {
  // The inline key is const after construction, so it is returned without the lock.
  if (!file_) return inline_key_;
  struct stat st {};
  if (::stat(file_->c_str(), &st) != 0) {
    std::lock_guard lock(mutex_);
    // With the stamp gone, a file that comes back is read again even if its stamp is the old one.
    stamp_.reset();
    key_.reset();
    return nullptr;
  }
  // Taken before the read: if the file changes in between, the older stamp is kept with the newer
  // key, and the next check sees a difference and reads again.
  const FileStamp now{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                      static_cast<std::int64_t>(st.st_size), st.st_mtim, st.st_ctim};
  {
    std::lock_guard lock(mutex_);
    if (stamp_ && *stamp_ == now) return key_;
  }
  // Read outside the lock; checks that meet the same new version meanwhile read it too.
  config::KeysSetting only_file;
  // Only the path is passed on, so inline text cannot stand in for a file that fails to load.
  only_file.kiv_public_key_file = file_;
  auth::TokenService loaded;
  auth::KeyPtr key = loaded.load_public_key(only_file) ? loaded.public_key : nullptr;
  std::lock_guard lock(mutex_);
  ++loads_;
  // A null key is stored too: a settled file without a usable key is not parsed again until its
  // stamp changes.
  key_ = key;
  // With a settle of 2000 ms, a file modified 1500 ms ago leaves no stamp and the next check reads
  // it again; at 2500 ms the stamp is kept and later checks reuse the key.
  if (pop_older_than(now.modified, settle_) && pop_older_than(now.changed, settle_)) {
    stamp_ = now;
  } else {
    stamp_.reset();
  }
  return key;
}

std::pair<std::string, std::optional<std::string>> PopCheck::on_http_handshake(std::string_view payload) const {
  const std::string text = http_client::decode_text(payload, "utf-8");
  // Names and values are views into `text`, which must outlive them; the accepted id is copied
  // into a string on return.
  std::map<std::string_view, std::string_view> headers;
  std::string_view rest = text;
  while (true) {
    const auto end = rest.find("\r\n");
    std::string_view line = rest.substr(0, end);
    if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      value = value.substr(0, value.find(':'));
      // Names match exactly, case included, and a repeated header keeps its last value.
      headers[line.substr(0, colon)] = value;
    }
    // Tested after the line is parsed, so a last line without a line break still counts.
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 2);
  }
  const auto id = headers.find("Kiv-Id");
  const auto token = headers.find("Kiv-Pop-Token");
  if (id != headers.end() && token != headers.end()) {
    const std::string_view trimmed = pop_trim(id->second);
    if (check_pop_token(trimmed, pop_trim(token->second))) {
      return {std::string(kAccepted), std::string(trimmed)};
    }
  }
  return {std::string(kRefused), std::nullopt};
}

std::string PopError::display() const {
  constexpr std::string_view kDecodeFailed = "pop_token can't be decoded: ";
  switch (kind_) {
    case Kind::NoKey: return std::string(kDecodeFailed) + "InvalidKey";
    case Kind::Token: return std::string(kDecodeFailed) + std::string(auth::kind_name(token_error_));
    case Kind::Claims: return std::string(kDecodeFailed) + "Json";
    case Kind::Possession: break;
  }
  return "Error in proving possession";
}

base::Result<void, PopError> PopCheck::check_pop_token(std::string_view id, std::string_view token) const {
  const auth::KeyPtr key = current_key();
  if (!key) return base::Unexpected(PopError::no_key());
  auto verified = pop_verify(key, token);
  if (!verified) return base::Unexpected(PopError::token(verified.error().kind()));
  // With exceptions off, malformed JSON comes back as a discarded value instead of a throw.
  auto claims = nlohmann::json::parse(verified->claims, nullptr, false);
  if (claims.is_discarded() || !claims.is_object()) return base::Unexpected(PopError::claims());
  const auto sub = claims.find("sub");
  // The order matters: get_ref throws on a value that is not a string, so the type is tested
  // first.
  if (sub == claims.end() || !sub->is_string() || sub->get_ref<const std::string&>() != id) {
    return base::Unexpected(PopError::possession());
  }
  return {};
}

}  // namespace kiv_server::router

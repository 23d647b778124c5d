// The proof-of-possession check of peers' Verify requests.
#include "router/pop_check.hpp"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "auth/jwt.hpp"
#include "support/test_keys.hpp"

namespace kiv_server::router {
namespace {

using namespace std::chrono_literals;

std::string token(std::string_view claims, int key = 0) {
  auto t = auth::sign_rs256(R"({"alg":"RS256","typ":"JWT"})", claims, support::rsa_key(key).key.get());
  EXPECT_TRUE(t);
  return t ? *t : std::string();
}

config::KeysSetting inline_public_key() {
  config::KeysSetting k;
  k.kiv_public_key_data = support::rsa_key(0).public_pem;
  return k;
}

std::string request(std::string_view headers) { return "POST /verify HTTP/1.1\r\n" + std::string(headers) + "\r\n"; }

// A public key file in a folder of its own, removed at the end.
class KeyFile {
 public:
  KeyFile()
      : dir_(std::filesystem::temp_directory_path() /
             ("kiv-pop-check-" + std::to_string(::getpid()) + "-" + std::to_string(next_++))) {
    std::filesystem::create_directories(dir_);
  }
  ~KeyFile() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  std::filesystem::path path() const { return dir_ / "public.pem"; }
  // Writes the public key of test key `index` over the file in place (same inode).
  void write(int index) const { std::ofstream(path(), std::ios::trunc) << support::rsa_key(index).public_pem; }
  void remove() const { std::filesystem::remove(path()); }
  config::KeysSetting keys() const {
    config::KeysSetting k;
    k.kiv_public_key_file = path();
    return k;
  }

 private:
  static inline std::atomic<int> next_{0};
  std::filesystem::path dir_;
};

TEST(PopCheck, VerifyRequestsAreAcceptedOnlyWithAValidProof) {
  const std::string good = token(R"({"iss":"rudurar","sub":"machine-1","cnf":"{}"})");
  struct Case {
    const char* name;
    std::string payload;
    std::optional<std::string> id;  // none: refused
  };
  const Case cases[] = {
      {"good", request("Kiv-Id: machine-1\r\nKiv-Pop-Token: " + good + "\r\n"), "machine-1"},
      {"missing token header", request("Kiv-Id: machine-1\r\n"), std::nullopt},
      {"missing id header", request("Kiv-Pop-Token: " + good + "\r\n"), std::nullopt},
      {"no headers", "", std::nullopt},
      {"bad token", request("Kiv-Id: machine-1\r\nKiv-Pop-Token: not-a-token\r\n"), std::nullopt},
      {"wrong sub", request("Kiv-Id: machine-2\r\nKiv-Pop-Token: " + good + "\r\n"), std::nullopt},
      {"blanks around the id", request("Kiv-Id: \t machine-1  \r\nKiv-Pop-Token:  " + good + " \r\n"), "machine-1"},
      {"blank before the colon", request("Kiv-Id : machine-1\r\nKiv-Pop-Token: " + good + "\r\n"), std::nullopt},
      {"other letter case", request("kiv-id: machine-1\r\nKiv-Pop-Token: " + good + "\r\n"), std::nullopt},
      {"the last of two ids counts",
       request("Kiv-Id: machine-2\r\nKiv-Pop-Token: " + good + "\r\nKiv-Id: machine-1\r\n"), "machine-1"},
      {"sub is a number", request("Kiv-Id: 5\r\nKiv-Pop-Token: " + token(R"({"sub":5})") + "\r\n"), std::nullopt},
      {"signed by another key",
       request("Kiv-Id: machine-1\r\nKiv-Pop-Token: " + token(R"({"sub":"machine-1"})", 1) + "\r\n"), std::nullopt},
      {"header claims another algorithm",
       request("Kiv-Id: machine-1\r\nKiv-Pop-Token: eyJhbGciOiJub25lIn0.eyJzdWIiOiJtYWNoaW5lLTEifQ.\r\n"),
       std::nullopt},
      {"invalid UTF-8 around the headers",
       "POST /\xff\xfe HTTP/1.1\r\nX-A: \xc3\r\nKiv-Id: machine-1\r\nKiv-Pop-Token: " + good + "\r\n\r\n\x80",
       "machine-1"},
      {"a colon in the id ends it", request("Kiv-Id: machine-1:tail\r\nKiv-Pop-Token: " + good + "\r\n"), "machine-1"},
  };
  const PopCheck check(inline_public_key());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [answer, id] = check.on_http_handshake(c.payload);
    EXPECT_EQ(answer, c.id ? PopCheck::kAccepted : PopCheck::kRefused);
    EXPECT_EQ(id, c.id);
  }
}

TEST(PopCheck, KeyComesFromTheFileWhenOneIsNamed) {
  const std::string good = token(R"({"sub":"machine-1"})");
  auto keys = inline_public_key();
  keys.kiv_public_key_file = "/nonexistent/kiv-public.pem";  // the inline key is not consulted then
  EXPECT_FALSE(PopCheck(keys).check_pop_token("machine-1", good));

  // No key at all: every check fails.
  EXPECT_FALSE(PopCheck(config::KeysSetting{}).check_pop_token("machine-1", good));

  KeyFile file;
  std::ofstream(file.path()) << "not a key";
  auto unusable = PopCheck(file.keys()).check_pop_token("machine-1", good);
  ASSERT_FALSE(unusable);
  EXPECT_EQ(unusable.error().kind(), PopError::Kind::NoKey);
  EXPECT_EQ(unusable.error().display(), "pop_token can't be decoded: InvalidKey");
}

TEST(PopCheck, ErrorTextsNameTheFailure) {
  const PopCheck check(inline_public_key());
  auto wrong = check.check_pop_token("machine-2", token(R"({"sub":"machine-1"})"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind(), PopError::Kind::Possession);
  EXPECT_EQ(wrong.error().display(), "Error in proving possession");
  auto bad = check.check_pop_token("machine-1", token(R"({"sub":"machine-1"})", 1));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), PopError::Kind::Token);
  EXPECT_EQ(bad.error().token_error(), auth::JwtError::Kind::InvalidSignature);
  EXPECT_EQ(bad.error().display(), "pop_token can't be decoded: InvalidSignature");
  EXPECT_TRUE(check.check_pop_token("machine-1", token(R"({"sub":"machine-1"})")));
}

// Each step changes the key file (or not) and then checks tokens signed by
// test keys 0 and 1; the file is read only when it changed.
TEST(PopCheck, KeyFileIsReadAgainOnlyWhenItChanges) {
  const std::string by0 = token(R"({"sub":"m"})", 0), by1 = token(R"({"sub":"m"})", 1);
  KeyFile file;
  file.write(0);
  const PopCheck check(file.keys(), 0ms);  // every version counts as settled at once
  struct Step {
    const char* name;
    std::function<void()> change;
    bool by0_accepted, by1_accepted;
    std::uint64_t loads;  // reads of the key file so far
  };
  const Step steps[] = {
      {"first check reads it", [] {}, true, false, 1},
      {"unchanged: kept", [] {}, true, false, 1},
      {"rewritten in place with another key", [&] { file.write(1); }, false, true, 2},
      {"removed: every check fails", [&] { file.remove(); }, false, false, 2},
      {"back again", [&] { file.write(0); }, true, false, 3},
      {"replaced by a rename",
       [&] {
         const auto next = file.path().string() + ".next";
         std::ofstream(next) << support::rsa_key(1).public_pem;
         std::filesystem::rename(next, file.path());
       },
       false, true, 4},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    s.change();
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(check.check_pop_token("m", by0).has_value(), s.by0_accepted);
      EXPECT_EQ(check.check_pop_token("m", by1).has_value(), s.by1_accepted);
    }
    EXPECT_EQ(check.key_loads(), s.loads);
  }
}

// A version written within the settle time may still change without its
// size or times moving (the same clock tick): it is read at every check until
// it has settled, so that a quick second write is never missed.
TEST(PopCheck, AFreshlyWrittenKeyFileIsReadAtEveryCheck) {
  KeyFile file;
  file.write(0);
  const PopCheck check(file.keys(), 1h);
  EXPECT_TRUE(check.check_pop_token("m", token(R"({"sub":"m"})", 0)));
  file.write(1);  // same size, very likely the same tick
  EXPECT_TRUE(check.check_pop_token("m", token(R"({"sub":"m"})", 1)));
  EXPECT_FALSE(check.check_pop_token("m", token(R"({"sub":"m"})", 0)));
  EXPECT_EQ(check.key_loads(), 3u);
}

// Many threads check with one PopCheck at once while the key file is
// replaced (each answer may come from either version: nothing to compare);
// once the writes stop, the last key is the one in use and is kept.
TEST(PopCheck, ChecksFromManyThreadsAtOnce) {
  const std::string by0 = token(R"({"sub":"m"})", 0), by1 = token(R"({"sub":"m"})", 1);
  KeyFile file;
  file.write(0);
  const PopCheck check(file.keys(), 0ms);
  std::atomic<bool> stop{false};
  std::atomic<int> checks{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      while (!stop) {
        (void)check.check_pop_token("m", by0);
        (void)check.check_pop_token("m", by1);
        ++checks;
      }
    });
  }
  for (int i = 0; i < 40; ++i) {
    const auto next = file.path().string() + ".next";
    std::ofstream(next) << support::rsa_key(i % 2).public_pem;
    std::filesystem::rename(next, file.path());  // whole versions only
    std::this_thread::sleep_for(2ms);            // lets checks run between the versions
  }
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_GT(checks.load(), 0);
  EXPECT_TRUE(check.check_pop_token("m", by1));  // the last version written is key 1
  EXPECT_FALSE(check.check_pop_token("m", by0));
  const auto loads = check.key_loads();
  EXPECT_TRUE(check.check_pop_token("m", by1));
  EXPECT_EQ(check.key_loads(), loads);
}

}  // namespace
}  // namespace kiv_server::router

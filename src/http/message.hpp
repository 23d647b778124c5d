#pragma once
// Request and Response: one HTTP exchange as the REST framework sees it,
// independent of where it came from (the REST listener, or an HTTP request a
// peer sent over the RPC network). Plain values, used by one thread at a time.

#include <any>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

namespace kiv_server::http {

// Header fields in arrival order; names compare case-insensitively.
class Headers {
 public:
  // The first value of `name`, if any.
  std::optional<std::string_view> get(std::string_view name) const;
  // Replaces every field `name` by one with `value`.
  void set(std::string_view name, std::string value);
  void add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
  // Removes every field `name`.
  void remove(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// Values attached to a request by middlewares, one per type.
class Extensions {
 public:
  template <class T>
  void insert(T value) {
    values_[std::type_index(typeid(T))] = std::move(value);
  }
  template <class T>
  const T* get() const {
    auto it = values_.find(std::type_index(typeid(T)));
    return it == values_.end() ? nullptr : std::any_cast<T>(&it->second);
  }

 private:
  std::map<std::type_index, std::any> values_;
};

// Set only on requests that a peer sent over the RPC network: the sender's
// tev id as the router checked it. No HTTP client can set it.
struct PeerMark {
  std::uint64_t tev_id = 0;
};

struct Request {
  std::string method;  // "GET", "POST", ... as received
  std::string target;  // path and query as received
  Headers headers{};
  std::string body{};
  std::optional<PeerMark> peer{};
  Extensions extensions{};

  // The target without its query, and the query without "?".
  std::string_view path() const;
  std::string_view query() const;
};

struct Response {
  int status = 200;
  Headers headers{};
  std::string body{};
};

}  // namespace kiv_server::http

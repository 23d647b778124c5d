#pragma once
// Reading a JSON array whose elements are all read by one element reader.

#include <vector>

#include "json/reader.hpp"

namespace kiv_server::webrtc {

// The elements of the array that comes next, each read by `read_one(reader)`;
// the first error is returned.
template <class F>
auto read_json_array(json::Reader& reader, F&& read_one)
    -> json::Result<std::vector<typename decltype(read_one(reader))::value_type>> {
  using T = typename decltype(read_one(reader))::value_type;
  if (auto open = reader.begin_array("a sequence"); !open) return json::Unexpected(std::move(open).error());
  std::vector<T> out;
  for (;;) {
    auto more = reader.next_element();
    if (!more) return json::Unexpected(std::move(more).error());
    if (!*more) return out;
    auto one = read_one(reader);
    if (!one) return json::Unexpected(std::move(one).error());
    out.push_back(std::move(*one));
  }
}

}  // namespace kiv_server::webrtc

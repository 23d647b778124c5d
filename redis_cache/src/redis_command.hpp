#pragma once
// One Redis command sent as an argument vector on a hiredis context.

#include <memory>
#include <string_view>
#include <vector>

#include <hiredis/hiredis.h>

namespace redis_cache::detail {

struct ReplyDeleter {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using ReplyPtr = std::unique_ptr<redisReply, ReplyDeleter>;

// The reply, or null when the client failed (its text is in c->errstr).
inline ReplyPtr command_argv(redisContext* c, const std::vector<std::string_view>& args) {
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  for (auto a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  return ReplyPtr(static_cast<redisReply*>(redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data())));
}

}  // namespace redis_cache::detail

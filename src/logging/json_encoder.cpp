/*
 * Writes a log record as compact JSON; the ordered object keeps the keys in insertion order, and
 * JSON escaping keeps a multi-line message on one line.
 */
#include "logging/json_encoder.hpp"

#include <nlohmann/json.hpp>

namespace kiv_server::logging {

base::Result<void, base::log::Error> JsonEncoder::encode(std::string& out, const base::log::Record& record) const {
  std::string time;
  base::log::format_local_time(time, record.time);
  nlohmann::ordered_json j;
  j["time"] = time;
  j["level"] = base::log::level_name(record.level);
  j["target"] = record.target;
  j["message"] = record.message;
  j["thread"] = record.thread_id;
  // With the default error handler, dump would throw on invalid UTF-8.
  out += j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  out += '\n';
  return {};
}

}  // namespace kiv_server::logging

#pragma once
// The JSON encoder: one object per line with "time" (local ISO 8601),
// "level", "target", "message" and "thread". Invalid UTF-8 becomes U+FFFD.

#include "base/log/framework.hpp"

namespace kiv_server::logging {

class JsonEncoder final : public base::log::Encoder {
 public:
  base::Result<void, base::log::Error> encode(std::string& out, const base::log::Record& record) const override;
};

}  // namespace kiv_server::logging

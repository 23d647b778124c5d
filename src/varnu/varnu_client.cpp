#include "varnu/varnu_client.hpp"

#include <boost/url/parse.hpp>

#include "base/log.hpp"

namespace kiv_server::varnu {
namespace varnu_detail {

const base::LoggerPtr& log() {
  static const auto& l = base::logger("kiv_server::varnu");
  return l;
}

std::optional<boost::urls::url> parse(std::string_view text) {
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) {
    log()->error("Varnu url can't be parsed: {}", parsed.error().message());
    return std::nullopt;
  }
  return boost::urls::url(*parsed);
}

constexpr std::string_view kNotAvailable = "the PKI server requests are not available in this build";

}  // namespace varnu_detail

VarnuClient::VarnuClient(boost::urls::url url, std::string api_key, VarnuCachePtr cache)
    : url_(std::move(url)), api_key_(std::move(api_key)), http_(std::chrono::seconds(30)), cache_(std::move(cache)) {}

std::optional<VarnuClient> VarnuClient::create(std::string_view url, std::string api_key, VarnuCachePtr cache) {
  auto parsed = varnu_detail::parse(url);
  if (!parsed) return std::nullopt;
  return VarnuClient(std::move(*parsed), std::move(api_key), std::move(cache));
}

base::Result<std::string, std::string> VarnuClient::ca_chain() const {
  return base::Unexpected(std::string(varnu_detail::kNotAvailable));
}

SyncVarnuClient::SyncVarnuClient(boost::urls::url url, std::string api_key, VarnuCachePtr cache)
    : url_(std::move(url)), api_key_(std::move(api_key)), http_(kRequestTimeout), cache_(std::move(cache)) {}

std::optional<SyncVarnuClient> SyncVarnuClient::create(std::string_view url, std::string api_key,
                                                       VarnuCachePtr cache) {
  auto parsed = varnu_detail::parse(url);
  if (!parsed) return std::nullopt;
  return SyncVarnuClient(std::move(*parsed), std::move(api_key), std::move(cache));
}

base::Result<std::string, std::string> SyncVarnuClient::ca_chain() const {
  return base::Unexpected(std::string(varnu_detail::kNotAvailable));
}

}  // namespace kiv_server::varnu

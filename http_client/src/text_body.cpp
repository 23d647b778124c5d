#include "http_client/text_body.hpp"

#include <cerrno>

#include <iconv.h>

#include "base/ascii.hpp"
#include "base/utf8.hpp"

namespace http_client {
namespace text_body_detail {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

class Converter {
 public:
  explicit Converter(const std::string& from) : cd_(iconv_open("UTF-8", from.c_str())) {}
  ~Converter() {
    if (ok()) iconv_close(cd_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

  std::string run(std::string_view bytes) {
    std::string out;
    char* in = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    char buf[4096];
    while (in_left > 0) {
      char* o = buf;
      std::size_t o_left = sizeof buf;
      std::size_t rc = iconv(cd_, &in, &in_left, &o, &o_left);
      out.append(buf, static_cast<std::size_t>(o - buf));
      if (rc != static_cast<std::size_t>(-1) || errno == E2BIG) continue;
      // An invalid or truncated sequence of another character set: one
      // replacement, then go on after its first byte.
      out.append(kReplacement);
      ++in;
      --in_left;
      iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    }
    char* o = buf;
    std::size_t o_left = sizeof buf;
    iconv(cd_, nullptr, nullptr, &o, &o_left);  // flush a stateful encoding
    out.append(buf, static_cast<std::size_t>(o - buf));
    return out;
  }

 private:
  iconv_t cd_;
};

}  // namespace text_body_detail

std::string charset_of(std::string_view content_type) {
  using text_body_detail::trim;
  auto rest = content_type;
  for (auto semi = rest.find(';'); semi != std::string_view::npos; semi = rest.find(';')) {
    rest.remove_prefix(semi + 1);
    auto param = rest.substr(0, rest.find(';'));
    auto eq = param.find('=');
    if (eq == std::string_view::npos) continue;
    if (base::ascii_lower(trim(param.substr(0, eq))) != "charset") continue;
    auto value = trim(param.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    if (!value.empty()) return std::string(value);
  }
  return "utf-8";
}

std::string decode_text(std::string_view bytes, std::string_view charset) {
  const auto name = base::ascii_lower(charset);
  if (name == "utf-8" || name == "utf8") return base::to_utf8_lossy(bytes);
  text_body_detail::Converter named{std::string(charset)};
  if (named.ok()) return named.run(bytes);
  return base::to_utf8_lossy(bytes);
}

}  // namespace http_client

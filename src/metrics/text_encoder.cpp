/*
 * Writes gathered families as text by appending to one string. encode_text() emits the two header
 * lines of a family, then hands each sample to append_sample(), which adds labels and escapes
 * their values. Numbers are turned into text beforehand, so integer counts and doubles share the
 * same path.
 */
#include "metrics/text_encoder.hpp"

#include <fmt/format.h>

#include <cmath>

namespace kiv_server::metrics {

namespace {

// Backslash and line feed always; the double quote only inside label values.
void append_escaped(std::string& out, std::string_view text, bool quote) {
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '"':
        // In help text the quote falls through to the default case and is copied unchanged.
        if (quote) {
          out += "\\\"";
          break;
        }
        [[fallthrough]];
      default:
        out += c;
    }
  }
}

std::string_view type_name(MetricType type) {
  switch (type) {
    case MetricType::Counter:
      return "counter";
    case MetricType::Gauge:
      return "gauge";
    case MetricType::Histogram:
      return "histogram";
  }
  // Reached only for a value outside the enumerators.
  return "untyped";
}

// name{labels...,extra="extra_value"} value
void append_sample(std::string& out, std::string_view name, std::string_view suffix,
                   const std::vector<LabelPair>& labels, const LabelPair* extra, std::string_view value) {
  out += name;
  out += suffix;
  // Braces are left out when there is nothing to put in them. With the label peer="a" and an extra
  // le="0.5", the sample reads name_bucket{peer="a",le="0.5"} 3.
  if (!labels.empty() || extra) {
    out += '{';
    bool first = true;
    auto add = [&](const LabelPair& l) {
      if (!first) out += ',';
      first = false;
      out += l.name;
      out += "=\"";
      append_escaped(out, l.value, true);
      out += '"';
    };
    for (const auto& l : labels) add(l);
    if (extra) add(*extra);
    out += '}';
  }
  out += ' ';
  out += value;
  out += '\n';
}

}  // namespace

std::string format_value(double v) {
  // The special values are handled before fmt, which would write them as "nan" and "inf" rather
  // than in the spelling of the format.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", v);
}

std::string encode_text(const std::vector<MetricFamily>& families) {
  std::string out;
  for (const auto& f : families) {
    out += "# HELP ";
    out += f.name;
    out += ' ';
    append_escaped(out, f.help, false);
    out += "\n# TYPE ";
    out += f.name;
    out += ' ';
    out += type_name(f.type);
    out += '\n';
    for (const auto& m : f.metrics) {
      if (f.type != MetricType::Histogram) {
        append_sample(out, f.name, "", m.labels, nullptr, format_value(m.value));
        continue;
      }
      for (const auto& b : m.buckets) {
        // The bound travels as an extra label, so the metric's own labels need no copy or change
        // for each bucket.
        LabelPair le{"le", format_value(b.upper_bound)};
        append_sample(out, f.name, "_bucket", m.labels, &le, fmt::format("{}", b.cumulative_count));
      }
      LabelPair inf{"le", "+Inf"};
      // One text serves both the "+Inf" bucket and "_count", which keeps the two lines equal.
      auto count = fmt::format("{}", m.sample_count);
      append_sample(out, f.name, "_bucket", m.labels, &inf, count);
      append_sample(out, f.name, "_sum", m.labels, nullptr, format_value(m.sample_sum));
      append_sample(out, f.name, "_count", m.labels, nullptr, count);
    }
  }
  return out;
}

}  // namespace kiv_server::metrics

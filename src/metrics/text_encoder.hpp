#pragma once
// The Prometheus text exposition format, version 0.0.4: "# HELP" and "# TYPE"
// lines per family, then one line per sample; histograms as their "_bucket"
// (with "le"), "_sum" and "_count" series. Help texts and label values are
// escaped as the format requires.

#include <string>
#include <string_view>
#include <vector>

#include "metrics/metric_family.hpp"

namespace kiv_server::metrics {

inline constexpr std::string_view kTextContentType = "text/plain; version=0.0.4";

// The families in the order given; an empty list gives an empty text.
std::string encode_text(const std::vector<MetricFamily>& families);

// A sample value as the format writes it: the shortest text that reads back
// as the same double, "+Inf", "-Inf" or "NaN".
std::string format_value(double v);

}  // namespace kiv_server::metrics

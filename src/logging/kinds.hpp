#pragma once
// The framework's standard configuration kinds, as a log configuration file
// names them:
//   appenders: console {target: stdout|stderr, encoder}
//              file {path, append = true, encoder}
//              rolling_file {path, append = true, encoder, policy: {kind: compound,
//                trigger: {kind: size, limit: "10 mb"},
//                roller: {kind: fixed_window, pattern: "x.{}.log", base = 0, count} | {kind: delete}}}
//   encoders:  pattern {pattern = "{d} {l} {t} - {m}{n}"}, json
//   filters:   threshold {level}
// An appender without `encoder` uses the pattern encoder's default pattern.

#include "base/log/framework.hpp"

namespace kiv_server::logging {

base::log::Kinds standard_kinds();

// A level filter written as text: "off", "error", "warn", "info", "debug", "trace".
base::Result<base::log::LevelFilter, base::log::Error> read_level(const YAML::Node& node);

}  // namespace kiv_server::logging

#pragma once
// Helpers for the structure forms of the library's records and errors.

#include "base/quoted.hpp"

namespace tevrpc::structure_form {

// A text in its quoted form: in double quotes, a quote, a backslash and
// control characters escaped.
using base::append_quoted;
using base::quoted;

}  // namespace tevrpc::structure_form

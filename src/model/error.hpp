#pragma once
// RecordError: why a record could not be built from its source, or a stored
// document has no JSON form. Its display text is the exact text callers log.

#include "base/text_error.hpp"

namespace kiv_server::model {

enum class RecordErrorKind {
  MissingField,  // the source lacks a value the record needs
  Unreadable,    // a stored document (or one embedded in it) cannot be read
  NoJsonForm,    // a stored value of a BSON type that has no JSON form
};

using RecordError = base::TextError<RecordErrorKind>;

}  // namespace kiv_server::model

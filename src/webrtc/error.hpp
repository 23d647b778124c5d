#pragma once
// WebrtcError: the error of an ICE provider or relay request, or of writing an
// ICE list document. Its display text is the exact text callers log; no text
// ever holds a provider's credentials or the relay's API key.

#include "base/text_error.hpp"

namespace kiv_server::webrtc {

enum class WebrtcErrorKind {
  NoProvider,     // no ICE provider configured; nothing was sent
  Url,            // a client's URL could not be formed
  Http,           // no answer: connection, TLS, time-out
  Status,         // an answer with a status other than 200
  Reply,          // a 200 answer whose body could not be read or written back
  ErrorDocument,  // the provider answered with an error document
  Write,          // a document could not be written (a text that is not UTF-8)
};

using WebrtcError = base::TextError<WebrtcErrorKind>;

}  // namespace kiv_server::webrtc

/*
 * Builds transport errors and turns them into text. Each factory pairs a kind with the payload
 * that kind uses: a UriError, a string or nothing. The accessors read the payload back with a
 * fallback when it holds something else, and display() and debug() switch on the kind to pick the
 * fitting accessor. A new kind therefore needs a factory and a case in both switches.
 */
#include "tevrpc/transport_error.hpp"

#include "structure_form.hpp"

namespace tevrpc {

// These texts stand alone as the display form of an InvalidUri error, without a prefix.
std::string_view to_string(UriError e) {
  switch (e) {
    case UriError::Empty: return "empty Uri string";
    case UriError::Malformed: return "invalid character in Uri authority";
    case UriError::MissingAuthority: return "absolute Uri missing authority segment";
  }
  return "invalid character in Uri authority";  // not reached
}

std::string_view debug_name(UriError e) {
  switch (e) {
    case UriError::Empty: return "Empty";
    case UriError::Malformed: return "Malformed";
    case UriError::MissingAuthority: return "MissingAuthority";
  }
  return "Malformed";  // not reached
}

// The one factory that stores a UriError; the others store a string or leave the payload empty.
TevRpcTransportError TevRpcTransportError::invalid_uri(UriError e) { return {Kind::InvalidUri, e}; }
TevRpcTransportError TevRpcTransportError::invalid_url(std::string text) { return {Kind::InvalidUrl, std::move(text)}; }
TevRpcTransportError TevRpcTransportError::invalid_protocol(std::string text) {
  return {Kind::InvalidProtocol, std::move(text)};
}
TevRpcTransportError TevRpcTransportError::port_already_in_use(std::string text) {
  return {Kind::PortAlreadyInUse, std::move(text)};
}
TevRpcTransportError TevRpcTransportError::endpoint_unreachable(std::string text) {
  return {Kind::EndpointUnreachable, std::move(text)};
}
TevRpcTransportError TevRpcTransportError::tls_error(std::string text) { return {Kind::TlsError, std::move(text)}; }
TevRpcTransportError TevRpcTransportError::ws_error(std::string text) { return {Kind::WsError, std::move(text)}; }
TevRpcTransportError TevRpcTransportError::unable_to_connect() { return {Kind::UnableToConnect, {}}; }
TevRpcTransportError TevRpcTransportError::connection_reset() { return {Kind::ConnectionReset, {}}; }
TevRpcTransportError TevRpcTransportError::other() { return {Kind::Other, {}}; }

// Returns a reference, so the case without a string needs an object that outlives the call; the
// static empty string serves for that.
const std::string& TevRpcTransportError::text() const {
  static const std::string kEmpty;
  const auto* s = std::get_if<std::string>(&payload_);
  return s ? *s : kEmpty;
}

// A payload that is not a UriError reads as Malformed, so the call doesn't throw.
UriError TevRpcTransportError::uri_error() const {
  const auto* e = std::get_if<UriError>(&payload_);
  return e ? *e : UriError::Malformed;
}

std::string TevRpcTransportError::display() const {
  switch (kind_) {
    case Kind::InvalidUri: return std::string(to_string(uri_error()));
    case Kind::InvalidUrl: return "Invalid url: " + text();
    case Kind::InvalidProtocol: return "Invalid protocol: " + text();
    case Kind::PortAlreadyInUse: return "Port already in use: " + text();
    case Kind::EndpointUnreachable: return "Endpoint unreachable: " + text();
    // These two pass their text through without a prefix: tls_error("bad cert") displays as "bad
    // cert".
    case Kind::TlsError:
    case Kind::WsError: return text();
    case Kind::UnableToConnect: return "Unable to connect";
    case Kind::ConnectionReset: return "Connection reset";
    // The display text differs from the kind's name here; debug() prints "Other".
    case Kind::Other: return "Unknown";
  }
  return "Unknown";  // not reached
}

std::string TevRpcTransportError::debug() const {
  // Puts the quoted text after the kind name, as in WsError("closed"); the quoting keeps quotes
  // and control characters in the text from blurring where it ends.
  auto wrap = [this](std::string_view name) { return std::string(name) + "(" + structure_form::quoted(text()) + ")"; };
  switch (kind_) {
    case Kind::InvalidUri: return "InvalidUri(" + std::string(debug_name(uri_error())) + ")";
    case Kind::InvalidUrl: return wrap("InvalidUrl");
    case Kind::InvalidProtocol: return wrap("InvalidProtocol");
    case Kind::PortAlreadyInUse: return wrap("PortAlreadyInUse");
    case Kind::EndpointUnreachable: return wrap("EndpointUnreachable");
    case Kind::TlsError: return wrap("TlsError");
    case Kind::WsError: return wrap("WsError");
    case Kind::UnableToConnect: return "UnableToConnect";
    case Kind::ConnectionReset: return "ConnectionReset";
    case Kind::Other: return "Other";
  }
  return "Other";  // not reached
}

}  // namespace tevrpc

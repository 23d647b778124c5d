/*
 * Converts between ICE server lists and a JSON document with a status "s" and a body "v". Reading
 * goes down through nested record readers, each passing the first error up. Writing builds an
 * ordered JSON tree and dumps it at the end. The list builders at the bottom all go through the
 * one writer, so they share its layout and its failure.
 */
#include "webrtc/ice_document.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "json/reader.hpp"
#include "json/record.hpp"
#include "json/values.hpp"

namespace kiv_server::webrtc {
namespace ice_document_detail {

using json::Reader;
using OrderedJson = nlohmann::ordered_json;

// The order matters: read_response takes index 0 as Ok and the other as Error.
constexpr std::array<std::string_view, 2> kStatusNames = {"ok", "error"};

// An absent username or credential is left out, not written as null. Keys appear in the order they
// are set here.
OrderedJson to_json(const IceServer& server) {
  OrderedJson out = OrderedJson::object();
  if (server.username) out["username"] = *server.username;
  if (server.credential) out["credential"] = *server.credential;
  out["url"] = server.url;
  return out;
}

json::Result<IceServer> read_ice_server(Reader& reader) {
  // The position in this list is the index passed to the lambda below: 0 is username, 1
  // credential, 2 url. Reordering the fields means changing the switch too.
  static constexpr json::Field kFields[] = {{"username", false}, {"credential", false}, {"url", true}};
  static constexpr json::RecordShape kShape{"IceServer", kFields};
  IceServer server;
  // Wrapped as a callable because read_optional needs a reader to apply when a value is present.
  auto text = [](Reader& r) { return r.read_string("a string"); };
  auto read = json::read_record(reader, kShape, [&](std::size_t i) -> json::Result<void> {
    switch (i) {
      case 0: return json::store(server.username, json::read_optional(reader, text));
      case 1: return json::store(server.credential, json::read_optional(reader, text));
      default: return json::store(server.url, reader.read_string("a string"));
    }
  });
  if (!read) return json::Unexpected(std::move(read).error());
  return server;
}

json::Result<IceBody> read_ice_body(Reader& reader) {
  static constexpr json::Field kFields[] = {{"iceServers", true}};
  static constexpr json::RecordShape kShape{"IceBody", kFields};
  IceBody body;
  // The index is ignored because the shape has a single field.
  auto read = json::read_record(reader, kShape, [&](std::size_t) {
    return json::store(body.ice_servers, json::read_array(reader, read_ice_server));
  });
  if (!read) return json::Unexpected(std::move(read).error());
  return body;
}

json::Result<ErrorBody> read_error_body(Reader& reader) {
  static constexpr json::Field kFields[] = {{"message", true}};
  static constexpr json::RecordShape kShape{"ErrorBody", kFields};
  ErrorBody body;
  auto read = json::read_record(reader, kShape,
                                [&](std::size_t) { return json::store(body.message, reader.read_string("a string")); });
  if (!read) return json::Unexpected(std::move(read).error());
  return body;
}

// The untagged body: the raw value tried as each shape in turn.
json::Result<ResponseBody> read_response_body(Reader& reader) {
  // Takes the whole value out of the reader as text, so that it can be parsed twice from its
  // start; the outer reader carries on behind it whichever shape fits.
  auto raw = reader.read_raw_value();
  if (!raw) return json::Unexpected(std::move(raw).error());
  // The server list is tried first, so a value that both shapes accept becomes an IceBody.
  if (auto ice = json::read_document(*raw, read_ice_body)) return ResponseBody(std::move(*ice));
  if (auto error = json::read_document(*raw, read_error_body)) return ResponseBody(std::move(*error));
  // The errors of both attempts are dropped in favour of this one, which carries no position (0,
  // 0).
  return json::Unexpected(json::Error(json::Error::Kind::InvalidType,
                                      "data did not match any variant of untagged enum ResponseBody", 0, 0));
}

json::Result<ServerResponse> read_response(Reader& reader) {
  static constexpr json::Field kFields[] = {{"s", true}, {"v", true}};
  static constexpr json::RecordShape kShape{"ServerResponse", kFields};
  ServerResponse response;
  auto read = json::read_record(reader, kShape, [&](std::size_t i) -> json::Result<void> {
    // Status and body are read independently, as their keys may come in either order; the status
    // does not decide which body shape is tried.
    if (i == 0) {
      auto status = json::read_variant_name(reader, kStatusNames);
      if (!status) return json::Unexpected(std::move(status).error());
      response.s = *status == 0 ? ResponseStatus::Ok : ResponseStatus::Error;
      return {};
    }
    return json::store(response.v, read_response_body(reader));
  });
  if (!read) return json::Unexpected(std::move(read).error());
  return response;
}

}  // namespace ice_document_detail

base::Result<std::string, WebrtcError> write_server_response(const ServerResponse& response) {
  using ice_document_detail::OrderedJson;
  OrderedJson doc = OrderedJson::object();
  doc["s"] = response.s == ResponseStatus::Ok ? "ok" : "error";
  // The body's type alone selects the layout of "v"; the status is written separately above. An Ok
  // response with no servers gives "s" as "ok" and "v" holding an empty "iceServers" array.
  if (const auto* ice = std::get_if<IceBody>(&response.v)) {
    OrderedJson list = OrderedJson::array();
    for (const auto& server : ice->ice_servers) list.push_back(ice_document_detail::to_json(server));
    doc["v"] = OrderedJson{{"iceServers", std::move(list)}};
  } else {
    doc["v"] = OrderedJson{{"message", std::get<ErrorBody>(response.v).message}};
  }
  // The library checks strings for valid UTF-8 while dumping, not while the tree is built, so the
  // try needs to cover only this call. The exception becomes a Write error and no partial text is
  // returned.
  try {
    return doc.dump(2);
  } catch (const nlohmann::json::exception& e) {  // a text that is not UTF-8
    return base::Unexpected(WebrtcError(WebrtcError::Kind::Write, e.what()));
  }
}

base::Result<ServerResponse, json::Error> read_server_response(std::string_view text) {
  return json::read_document(text, ice_document_detail::read_response);
}

IceServer relay_entry(std::string_view relay_tcp_address) {
  // The address is inserted unchecked: "relay:3478" gives "ryl:relay:3478?transport=tcp". The
  // entry carries neither username nor credential.
  return IceServer{std::nullopt, std::nullopt, "ryl:" + std::string(relay_tcp_address) + "?transport=tcp"};
}

base::Result<std::string, WebrtcError> ice_servers_json(const std::vector<IceServer>& servers) {
  return write_server_response(ServerResponse{ResponseStatus::Ok, IceBody{servers}});
}

base::Result<std::string, WebrtcError> public_ice_servers(std::string_view relay_tcp_address) {
  std::vector<IceServer> servers;
  // Keeps the order of the constant list; the relay's entry follows as the last one.
  for (auto stun : kPublicStunServers)
    servers.push_back(IceServer{std::nullopt, std::nullopt, "stun:" + std::string(stun)});
  servers.push_back(relay_entry(relay_tcp_address));
  auto doc = ice_servers_json(servers);
  // Wraps the writer's error to say which document failed; the kind stays Write and the original
  // text follows the prefix.
  if (!doc) {
    return base::Unexpected(
        WebrtcError(WebrtcError::Kind::Write, "Response for public ice servers can't be built: " + doc.error().display()));
  }
  return doc;
}

}  // namespace kiv_server::webrtc

#include "tev/kiv_server_interface.hpp"

#include <openssl/evp.h>

#include "base/async.hpp"
#include "base/log.hpp"
#include "tev/kiv_client.hpp"
#include "tev/msgpack_codec.hpp"
#include "tev/orvo_id.hpp"
#include "tev/procedure_slots.hpp"
#include "varnu/certificate_request.hpp"

namespace kiv_server::tev {
namespace {

using tevrpc::TevRpcError;
using tevrpc::TevRpcErrorCode;
using DispatchResult = base::Result<tevrpc::TevRpcCallResultPtr, TevRpcError>;

constexpr std::chrono::seconds kPeerRequestTimeout{5};

const base::LoggerPtr& interface_log() {
  static const auto& l = base::logger("kiv_server::tev::interfaces");
  return l;
}

DispatchResult encoded(std::string bytes) { return tevrpc::TevRpcCallResultPtr(new EncodedResult(std::move(bytes))); }

tevrpc::TevRpcServed failed_at_once(TevRpcErrorCode code) {
  return base::Unexpected(TevRpcError::tevrpc_failure(code));
}

tevrpc::TevRpcServed answered_at_once(std::string bytes) { return tevrpc::TevRpcServed::encoded(std::move(bytes)); }

boost::asio::awaitable<DispatchResult> answer_from(boost::asio::awaitable<std::string> procedure) {
  auto bytes = co_await std::move(procedure);
  co_return encoded(std::move(bytes));
}

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xf];
  }
  return out;
}

std::string realm_of(const ServerContext& context) {
  return context.config.varnu_realm ? *context.config.varnu_realm : std::string(varnu::kDefaultRealm);
}

}  // namespace

namespace kiv_server_iface {
tevrpc::TevRpcIfaceDesc iface_desc() {
  return tevrpc::TevRpcIfaceDesc(std::string(kIfaceName), {{"Handshake", kHandshake},
                                                           {"Terminate", kTerminate},
                                                           {"SessionInitiate", kSessionInitiate},
                                                           {"SessionTerminate", kSessionTerminate},
                                                           {"SessionGetIceServers", kSessionGetIceServers},
                                                           {"GetId", kGetId},
                                                           {"GetCaChain", kGetCaChain},
                                                           {"RequestCertificate", kRequestCertificate}});
}
}  // namespace kiv_server_iface

std::string encode_handshake_result(std::int32_t code, std::uint32_t one, std::uint32_t flags) {
  return msgpack::Writer().array(3).i32(code).u32(one).u32(flags).bytes();
}
std::string encode_code_result(std::int32_t code) { return msgpack::Writer().array(1).i32(code).bytes(); }
std::string encode_session_result(std::int32_t code, std::uint32_t number, std::string_view first,
                                  std::string_view second) {
  return msgpack::Writer().array(4).i32(code).u32(number).str(first).str(second).bytes();
}
std::string encode_identity_result(std::int32_t code, std::string_view identity, std::string_view token) {
  return msgpack::Writer().array(3).i32(code).str(identity).bin(token).bytes();
}
std::string encode_text_result(std::int32_t code, std::string_view text) {
  return msgpack::Writer().array(2).i32(code).str(text).bytes();
}

tevrpc::TevRpcServed KivServerInterface::dispatch(std::uint32_t caller_id, std::uint16_t proc_local_id,
                                                  std::string msgpack_args) {
  using namespace kiv_server_iface;
  if (proc_local_id > kRequestCertificate) return failed_at_once(TevRpcErrorCode::ProcId);
  msgpack::Reader r(msgpack_args);
  r.array();
  switch (proc_local_id) {
    case kHandshake: {
      auto version = r.u32();
      r.u32();
      if (!r.ok()) break;
      return answered_at_once(handshake(caller_id, *version));
    }
    case kTerminate:
      if (!r.ok()) break;
      return answered_at_once(terminate(caller_id));
    case kSessionInitiate: {
      auto target = r.str();
      auto first = r.str();
      auto second = r.str();
      if (!r.ok()) break;
      return answer_from(session_initiate(caller_id, std::move(*target), std::move(*first), std::move(*second)));
    }
    case kSessionTerminate: {
      auto number = r.u32();
      auto unused = r.i32();
      if (!r.ok()) break;
      auto procedure = [](TevServer server, std::uint32_t caller, std::uint32_t number,
                          std::int32_t unused) -> boost::asio::awaitable<std::string> {
        auto terminate = session_terminate(std::move(server), caller, number, unused);
        co_return encode_code_result(co_await std::move(terminate));
      };
      return answer_from(procedure(server_, caller_id, *number, *unused));
    }
    case kSessionGetIceServers: {
      auto unused = r.u32();
      if (!r.ok()) break;
      auto procedure = [](TevServer server, std::uint32_t caller,
                          std::uint32_t unused) -> boost::asio::awaitable<std::string> {
        auto ice = session_get_ice_servers(std::move(server), caller, unused);
        auto answer = co_await std::move(ice);
        co_return encode_text_result(answer.code, answer.document);
      };
      return answer_from(procedure(server_, caller_id, *unused));
    }
    case kGetId: {
      auto identity = r.str();
      auto token = r.bin();
      if (!r.ok()) break;
      return answer_from(get_id(caller_id, std::move(*identity), std::move(*token)));
    }
    case kGetCaChain: {
      auto digest = r.str();
      if (!r.ok()) break;
      return answer_from(get_ca_chain(caller_id, std::move(*digest)));
    }
    case kRequestCertificate: {
      auto csr = r.str();
      if (!r.ok()) break;
      return answer_from(request_certificate(caller_id, std::move(*csr)));
    }
    default: break;
  }
  return failed_at_once(TevRpcErrorCode::Payload);
}

std::string KivServerInterface::handshake(std::uint32_t /*caller_id*/, std::uint32_t version) const {
  const auto& config = server_.context().config;
  std::uint32_t flags = kCapabilityBase;
  if (config.ryl_relay.required) flags |= kCapabilityRelayRequired;
  if (config.login_required) flags |= kCapabilityLoginRequired;
  return encode_handshake_result(version == 1 ? kSuccess : kBadVersion, 1, flags);
}

std::string KivServerInterface::terminate(std::uint32_t /*caller_id*/) const { return encode_code_result(kSuccess); }

boost::asio::awaitable<std::string> KivServerInterface::session_initiate(std::uint32_t caller_id,
                                                                         std::string target_kiv_id, std::string first,
                                                                         std::string second) const {
  const TevServer server = server_;
  const auto& handle = server.handle();
  auto resolve = handle.resolve_async(target_kiv_id, kPeerRequestTimeout);
  auto target = co_await std::move(resolve);
  if (!target) {
    interface_log()->error("error while resolving target id: {}", target.error().display());
    co_return encode_session_result(kUnknownKivId, 0, "", "");
  }
  const std::uint32_t target_id = *target;
  auto bind_request = handle.bind_async(target_id, server.kiv_client_iface_id(), kPeerRequestTimeout);
  auto bind = co_await std::move(bind_request);
  if (!bind) {
    interface_log()->error("error while sending request to {} : {}", target_id, bind.error().display());
    co_return encode_session_result(kBindFailed, 0, "", "");
  }
  auto reverse = handle.resolve_reverse_async(caller_id, kPeerRequestTimeout);
  auto initiator = co_await std::move(reverse);
  const std::string initiator_kiv_id = initiator ? *initiator : std::string("Unknown");

  auto& pool = *server.context().blocking_pool;
  auto open = [server, caller_id, initiator_kiv_id, target_id, target_kiv_id] {
    return server.create_session(caller_id, initiator_kiv_id, target_id, target_kiv_id, 1);
  };
  auto created = co_await base::run_blocking(pool, std::move(open));
  if (!created) {
    interface_log()->error("Session can't be created: {}", created.error().display());
    co_return encode_session_result(kFailed, 0, "", "");
  }
  const TevSession session = *created;
  kiv_client::SessionInitiateArgs args{session.session_number, initiator_kiv_id, std::move(first), std::move(second)};
  auto call = kiv_client::session_initiate(handle, *bind, std::move(args));
  auto answer = co_await std::move(call);
  if (answer && answer->code == kSuccess) {
    co_return encode_session_result(kSuccess, session.session_number, answer->first, answer->second);
  }
  // The target refused, or could not be reached: the session never ran.
  if (!answer) {
    interface_log()->error("error while sending sessionInitiate call request to {} : {}", target_id, answer.error().display());
  }
  auto close = [server, session] { return server.end_session(session, false); };
  auto closed = co_await base::run_blocking(pool, std::move(close));
  if (!closed) interface_log()->error("session_terminate failed: {}", closed.error());
  co_return encode_session_result(answer ? answer->code : kFailed, 0, "", "");
}

boost::asio::awaitable<std::string> KivServerInterface::get_id(std::uint32_t /*caller_id*/, std::string identity,
                                                               std::string token) const {
  const auto& context = server_.context();
  if (context.config.login_required) {
    interface_log()->debug("Login required: Orvo Kiv doesn't give ID to user not logged.");
    co_return encode_identity_result(kLoginRequired, "", "");
  }
  std::optional<std::string> presented;
  if (!identity.empty()) presented = std::move(identity);
  auto assign = orvo::assign_orvo_id(context.repositories, context.blocking_pool, std::move(presented),
                                     orvo::decode_guid_bytes(token), std::nullopt);
  auto assigned = co_await std::move(assign);
  if (!assigned) co_return encode_identity_result(kFailed, "", "");
  co_return encode_identity_result(kSuccess, assigned->identity, orvo::encode_guid_bytes(assigned->token));
}

boost::asio::awaitable<std::string> KivServerInterface::get_ca_chain(std::uint32_t /*caller_id*/,
                                                                     std::string digest) const {
  const auto client = server_.context().async_varnu_client;
  if (!client || !*client) co_return encode_text_result(kFailed, "");
  auto fetch = (*client)->get_ca_chain(base64(realm_of(server_.context()) + " Authority"));
  auto chain = co_await std::move(fetch);
  if (!chain) co_return encode_text_result(kFailed, "");
  if (sha256_hex(*chain) == digest) co_return encode_text_result(kSuccess, "");
  co_return encode_text_result(kSuccess, *chain);
}

boost::asio::awaitable<std::string> KivServerInterface::request_certificate(std::uint32_t caller_id,
                                                                            std::string csr) const {
  auto services = server_.certificate_services();
  services.resolve_timeout = kPeerRequestTimeout;
  auto flow = varnu::request_certificate_async(std::move(services), caller_id, std::move(csr));
  auto certificate = co_await std::move(flow);
  if (certificate) co_return encode_text_result(kSuccess, *certificate);
  using Kind = varnu::CertificateRequestError::Kind;
  switch (certificate.error().kind()) {
    case Kind::CommonNameNotOwned: co_return encode_text_result(kNotOwner, "");
    case Kind::ResolveFailed: co_return encode_text_result(kUnknownKivId, "");
    default: co_return encode_text_result(kFailed, "");
  }
}

}  // namespace kiv_server::tev

// Processing of one received message: the bookkeeping (matching a pending
// request, interface look-ups, bind contexts, the state) happens at once, in
// arrival order; the returned task queues the replies or delivers the
// response. Replies are queued without waiting for their write: the answers
// of a burst leave together (PeerShared::post_message, flush_queued).

#include <fmt/format.h>

#include "peer/peer_shared.hpp"
#include "peer/peer_wire.hpp"

namespace tevrpc::peer_detail {

namespace {

using base::Unexpected;
using Req = TevRpcAsyncReq;

// Reported when an Identity, Resolve, Verify or Http response fits no pending entry. Bind, Unbind
// and Result responses without a match are dropped without an error.
constexpr const char* kNoMatch = "Unable to find the matching request";
const std::string kNotImplemented = "HTTP/1.1 501 Not Implemented\r\n\r\n";
const std::string kInternalServerError = "HTTP/1.1 500 Internal Server Error\r\n\r\n";

// Wraps the error as a finished outcome, with no task to run. The error goes back to whoever
// processes the message; nothing is sent to the remote side.
Processed process_fail(TevRpcError err) { return TevRpcResult<void>(Unexpected(std::move(err))); }

// Queues the messages in order; the first failure ends it.
TevRpcResult<void> post_all(const PeerShared& shared, std::vector<TevRpcMessage> msgs) {
  for (auto& m : msgs) {
    auto r = shared.post_message(std::move(m));
    // Messages queued before the failure are not withdrawn; the ones after it are dropped with the
    // vector.
    if (!r) return r;
  }
  return {};
}

// Hands the reply to the waiting request (whose entry has just been taken).
TevRpcResult<void> deliver_to(PeerShared& shared, Req& req, TevRpcAsyncReply reply) {
  // The empty error code says only that a reply arrived. A failure reported by the remote side
  // travels inside the reply record, and the waiting operation turns it into its own error, as
  // identify_async does through code_to_result.
  shared.finish(req, boost::system::error_code{}, std::move(reply), true);
  return {};
}

// Reply builders for one interface of a Bind or Unbind request.
TevRpcMessage iface_reply(const PeerShared& shared, TevRpcMsgType kind, std::uint32_t dst, TevRpcIfaceDef def,
                          std::uint16_t flags) {
  // A failure is written into the definition as well as the header, because bind_response_code
  // looks at the definition first. On success the definition goes back with the flags it came
  // with.
  if (flags & kFlagFailure) def.flags = flags;
  std::vector<TevRpcIfaceDef> one;
  one.push_back(std::move(def));
  const auto hdr_flags = static_cast<std::uint16_t>(flags | kFlagResponse);
  return kind == TevRpcMsgType::Bind ? make_bind(shared.get_tev_id(), dst, hdr_flags, std::move(one))
                                     : make_unbind(shared.get_tev_id(), dst, hdr_flags, std::move(one));
}

const std::uint16_t kIfaceIdFlags = error_code_to_flags(TevRpcErrorCode::IfaceId);

// Answers each interface with a message of its own, in the order of the request. All contexts are
// recorded before the first answer is queued, so the requester cannot see a success for a context
// that is not there yet.
TevRpcResult<void> serve_bind(const PeerSharedPtr& shared, TevRpcMessage::Bind bind) {
  const auto src = bind.hdr.src_id;
  std::vector<TevRpcMessage> replies;
  for (auto& def : bind.msg.ifaces) {
    // The id comes from the wire, hence false; bind_async passes true to look up by local id.
    auto iface = shared->find_iface(def.id, false);
    if (!iface) {
      // An unknown interface fails alone; the remaining ones are still bound.
      replies.push_back(iface_reply(*shared, TevRpcMsgType::Bind, src, std::move(def), kIfaceIdFlags));
      continue;
    }
    std::uint16_t flags = 0;
    {
      // The search and the insertion share one exclusive lock. If it were released between them,
      // another thread could add the same context and the list would hold it twice. It is released
      // before any answer is queued.
      std::unique_lock lock(shared->binds_mutex);
      bool known = false;
      for (const auto& bc : shared->bind_contexts) {
        if (bc->remote_id != src || bc->iface->wire_id != iface->wire_id) continue;
        // This side already holds the client context for the same interface with that peer. A
        // requester using bind_async treats AlreadyBound as success and creates its local context
        // from it.
        if (!bc->is_server) {
          flags = error_code_to_flags(TevRpcErrorCode::AlreadyBound);
          break;
        }
        known = true;  // a repeated Bind from the same peer keeps its one context
      }
      // Example: peer 5 binds wire id 9 twice. The first Bind finds nothing and adds a server
      // context for 5; the second finds it, sets known and adds nothing. Both are answered with
      // flags 0, that is, as successes.
      if (flags == 0 && !known) {
        shared->bind_contexts.push_back(
            std::make_shared<const TevRpcBindContext>(TevRpcBindContext{iface, src, true}));
      }
    }
    replies.push_back(iface_reply(*shared, TevRpcMsgType::Bind, src, std::move(def), flags));
  }
  return post_all(*shared, std::move(replies));
}

// An answer paired with the context whose removal it reports; removed is null when there was
// nothing to remove, and then no callback runs.
struct UnbindReply {
  TevRpcBindContextPtr removed;
  TevRpcMessage msg;
};

TevRpcResult<void> process_unbind_replies(const PeerShared& shared, std::vector<UnbindReply> replies) {
  // Every removed context is announced before any answer goes out: a failed
  // answer must not leave a removed context unannounced.
  for (auto& r : replies) {
    // The callback is optional and is called in place, so the answers wait until it has returned.
    if (r.removed && shared.unbind_callback) shared.unbind_callback(std::move(r.removed));
  }
  for (auto& r : replies) {
    auto sent = shared.post_message(std::move(r.msg));
    if (!sent) return sent;
  }
  return {};
}

// Removes the contexts while walking the request and collects the answers; process_unbind_replies
// then announces and sends. An interface that is unknown or not bound gets a failure answer and
// does not stop the others.
TevRpcResult<void> serve_unbind(const PeerSharedPtr& shared, TevRpcMessage::Unbind unbind) {
  const auto src = unbind.hdr.src_id;
  // With the flag clear, the context to remove here is the server one, as made by serve_bind. With
  // kFlagUnbindReversed set it is the client one, as made by bind_async.
  const bool is_server = (unbind.hdr.flags & kFlagUnbindReversed) == 0;
  std::vector<UnbindReply> replies;
  for (auto& def : unbind.msg.ifaces) {
    auto iface = shared->find_iface(def.id, false);
    if (!iface) {
      replies.push_back({nullptr, iface_reply(*shared, TevRpcMsgType::Unbind, src, std::move(def), kIfaceIdFlags)});
      continue;
    }
    auto removed = shared->remove_bind_context(is_server, src, iface->wire_id);
    const std::uint16_t flags = removed ? 0 : error_code_to_flags(TevRpcErrorCode::NotBound);
    replies.push_back({removed, iface_reply(*shared, TevRpcMsgType::Unbind, src, std::move(def), flags)});
  }
  return process_unbind_replies(*shared, std::move(replies));
}

// Queues the Result answer of `call` with `msgpack` as its result.
TevRpcResult<void> encoded_response(const PeerShared& shared, std::uint32_t dst, const TevRpcCallMsg& call,
                                    std::string_view msgpack) {
  // For results that are already encoded: the size is known at once, so the size checks of
  // result_response are not needed.
  std::string& out = encode_space();
  write_call_head(out, TevRpcMsgType::Result, kFlagResponse, shared.get_tev_id(), dst, call, msgpack.size());
  out += msgpack;
  return shared.post_encoded(out);
}

// Builds a Result answer and queues it; a result that cannot be written
// fails and nothing is sent.
TevRpcResult<void> result_response(const PeerShared& shared, std::uint32_t dst, const TevRpcCallMsg& call,
                                   TevRpcCallResultPtr result, std::uint16_t flags) {
  // The head comes first and announces the length, so the result must state its size before it is
  // written. Without a result the length stays 0 and only the head is sent.
  std::uint32_t len = 0;
  if (result) {
    auto size = result->get_size();
    if (!size) return Unexpected(std::move(size).error());
    len = *size;
  }
  std::string& out = encode_space();
  write_call_head(out, TevRpcMsgType::Result, static_cast<std::uint16_t>(flags | kFlagResponse), shared.get_tev_id(),
                  dst, call, len);
  if (result) {
    // Taken after the head is written, so that the difference below counts the result's bytes
    // only.
    const std::size_t head = out.size();
    auto written = result->write_to(out);
    if (!written) return Unexpected(std::move(written).error());
    // Example: get_size gave 10 but write_to appended 8. The head already says 10, so the message
    // would contradict itself; it is given up before post_encoded.
    if (out.size() - head != len) {
      return Unexpected(
          TevRpcError::internal(fmt::format("Call result wrote {} bytes but announced {}", out.size() - head, len)));
    }
  }
  return shared.post_encoded(out);
}

// The answer to a served call from its dispatch outcome.
TevRpcResult<void> answer_call(const PeerShared& shared, std::uint32_t dst, const TevRpcCallMsg& call,
                               TevRpcDispatchResult r) {
  if (r) return result_response(shared, dst, call, std::move(*r), 0);
  const auto& err = r.error();
  // Only a TevRpcFailure carries a code the caller can be given; other kinds of error become
  // Internal. The error's text is not sent, since the answer has no result bytes.
  const auto code = err.kind() == TevRpcError::Kind::TevRpcFailure ? err.code() : TevRpcErrorCode::Internal;
  return result_response(shared, dst, call, nullptr, error_code_to_flags(code));
}

// The parameters are taken by value because the coroutine outlives the call to serve_call: its
// frame must own the peer, the call fields and the place while the task is suspended.
net::awaitable<TevRpcResult<void>> process_finish_call(PeerSharedPtr shared, std::uint32_t dst, TevRpcCallMsg call,
                                                       net::awaitable<TevRpcDispatchResult> task, ServingPlace place) {
  auto r = co_await std::move(task);
  auto sent = answer_call(*shared, dst, call, std::move(r));
  // Released explicitly once the answer is queued; otherwise the place would be held until the
  // coroutine's frame is destroyed.
  place.reset();
  co_return sent;
}

}  // namespace

// A call answered at once holds no serving place; one whose dispatch hands
// back a task takes one, counting its argument bytes, until its answer is
// queued. A task that finds none is dropped before it starts.
Processed serve_call(const PeerSharedPtr& shared, std::uint32_t src, const TevRpcCallMsg& call, std::string args) {
  // Look-ups go by wire ids, first the interface and then the procedure within it. Each miss is
  // answered with its own code, so the caller learns which of the two is unknown.
  const TevRpcLocalIface* iface = nullptr;
  for (const auto& i : shared->ifaces) {
    if (i->wire_id == call.iface_id) {
      iface = i.get();
      break;
    }
  }
  if (!iface) return result_response(*shared, src, call, nullptr, kIfaceIdFlags);
  const TevRpcLocalProc* proc = nullptr;
  for (const auto& p : iface->procs) {
    if (p.wire_id == call.proc_id) {
      proc = &p;
      break;
    }
  }
  if (!proc) return result_response(*shared, src, call, nullptr, error_code_to_flags(TevRpcErrorCode::ProcId));
  if (!iface->dispatch) {
    return result_response(*shared, src, call, nullptr, error_code_to_flags(TevRpcErrorCode::Internal));
  }
  // Read before the arguments are moved into the dispatch, which leaves args without a dependable
  // size.
  const std::size_t arg_bytes = args.size();
  auto served = iface->dispatch->dispatch(src, proc->local_id, std::move(args));
  // The dispatch ends in one of three ways, tested in this order: bytes already encoded, an
  // outcome that is ready, or a task still to be awaited. The first two are answered before this
  // function returns.
  if (auto* bytes = served.encoded_result()) return encoded_response(*shared, src, call, *bytes);
  if (served.ready()) return answer_call(*shared, src, call, std::move(served.outcome()));
  auto place = ServingPlace::take(shared, src, arg_bytes);
  if (!place) return result_response(*shared, src, call, nullptr, error_code_to_flags(TevRpcErrorCode::Unavailable));
  return process_finish_call(shared, src, call, std::move(served.task()), std::move(place));
}

// Completes the pending call that a Result belongs to. The sender, the call id, the interface and
// the procedure must all agree, so a Result from another node cannot complete the call.
void deliver_call_result(PeerShared& shared, const TevRpcHdr& hdr, const TevRpcResultMsg& fields,
                         std::string_view raw) {
  auto req = shared.pending.take_first([&](const Req& r) {
    return r.kind == Req::Kind::Call && r.dst_id == hdr.src_id &&
           static_cast<std::uint32_t>(r.call_id) == fields.call_id && r.iface_id == fields.iface_id &&
           r.proc_id == fields.proc_id;
  });
  // The entry is gone once the deadline has passed or the connection has ended, so a late Result
  // is normal and is ignored.
  if (!req) return;
  // Entries made by start_call carry a completion and receive the raw bytes directly. Entries
  // without one get a reply record, which needs its own copy of the bytes because raw is only a
  // view.
  if (req->done) return shared.finish_call(*req, error_code_from_flags(hdr.flags), raw, true);
  shared.finish(*req, boost::system::error_code{},
                TevRpcAsyncCallRsp{error_code_from_flags(hdr.flags), std::string(raw)}, true);
}

namespace {

net::awaitable<TevRpcResult<void>> process_finish_http(PeerSharedPtr shared, TevRpcHdr req_hdr, std::uint32_t call_id,
                                                       std::optional<net::awaitable<TevRpcResult<std::string>>> task,
                                                       ServingPlace place) {
  // This answer stands when no handler is set. It is sent without adding the failure flag, unlike
  // the one for a handler that failed.
  std::string bytes = kNotImplemented;
  std::uint16_t flags = req_hdr.flags | kFlagResponse | kFlagHttp;
  if (task) {
    auto r = co_await std::move(*task);
    if (r) {
      bytes = std::move(*r);
    } else {
      bytes = kInternalServerError;
      flags |= kFlagFailure;
    }
  }
  auto sent = shared->post_message(make_http(shared->get_tev_id(), req_hdr.src_id, flags, call_id, std::move(bytes)));
  place.reset();
  co_return sent;
}

Processed serve_http(const PeerSharedPtr& shared, TevRpcMessage::Http& http, ServingPlace place) {
  std::optional<net::awaitable<TevRpcResult<std::string>>> task;
  // Only the body is moved out of the message; its header and call id are still read on the next
  // line.
  if (shared->http_handler) task.emplace(shared->http_handler(http.hdr.src_id, std::move(http.raw)));
  return process_finish_http(shared, http.hdr, http.msg.call_id, std::move(task), std::move(place));
}

// The error code of a Bind response: the first definition's when it reports a
// failure, else the header's.
TevRpcErrorCode bind_response_code(const TevRpcMessage::Bind& bind) {
  // Example: the first definition is flagged with IfaceId while the header has no failure: the
  // result is IfaceId. If the definition shows no failure, the header decides.
  if (!bind.msg.ifaces.empty() && (bind.msg.ifaces.front().flags & kFlagFailure)) {
    return error_code_from_flags(bind.msg.ifaces.front().flags);
  }
  return error_code_from_flags(bind.hdr.flags);
}

}  // namespace

// Pairs a response with the request that waits for it. take_first removes the entry it finds, so
// one response completes at most one request and a repeated one finds nothing. A response that
// reports a failure is delivered like a success, with its code in the reply.
TevRpcResult<void> process_response(PeerShared& shared, TevRpcMessage& msg) {
  auto& table = shared.pending;
  const TevRpcHdr hdr = msg.hdr();
  const auto code = error_code_from_flags(hdr.flags);
  // A response counts only if it comes from the node the request was sent to.
  const auto from_dst = [&](const Req& r) { return r.dst_id == hdr.src_id; };
  const auto fail = [](TevRpcError e) -> TevRpcResult<void> { return Unexpected(std::move(e)); };

  if (msg.get_if<TevRpcMessage::Handshake>() || msg.get_if<TevRpcMessage::Register>()) {
    return fail(TevRpcError::proto("Received unexpected msg : " + msg.debug()));
  }
  if (auto* m = msg.get_if<TevRpcMessage::Identity>()) {
    // Identity responses are matched by the name asked for, which is why identify_async keeps a
    // copy of it in the entry.
    auto req = table.take_first([&](const Req& r) {
      return r.kind == Req::Kind::Identify && from_dst(r) && r.name && *r.name == m->msg.identity;
    });
    if (!req) return fail(TevRpcError::internal(kNoMatch));
    return deliver_to(shared, *req, TevRpcAsyncIdentifyRsp{code});
  }
  if (auto* m = msg.get_if<TevRpcMessage::Resolve>()) {
    const bool reverse = (hdr.flags & kFlagReverse) != 0;
    const auto& identity = m->msg.identity;
    // A forward request is recognised by its name, a reverse one by its node id. The direction
    // must agree too, so that a forward answer cannot complete a reverse request.
    auto req = table.take_first([&](const Req& r) {
      if (r.kind != Req::Kind::Resolve || r.reverse != reverse || !from_dst(r)) return false;
      if (reverse) return r.node_id && *r.node_id == m->msg.node_id;
      return r.name && identity && *r.name == identity->identity;
    });
    if (!req) return fail(TevRpcError::internal(kNoMatch));
    TevRpcAsyncResolveRsp rsp{code, std::nullopt, std::nullopt};
    if (reverse) {
      // A missing identity leaves the name empty; resolve_reverse_async reports that as a protocol
      // error.
      if (identity) rsp.name = identity->identity;
    } else {
      rsp.node_id = m->msg.node_id;
    }
    return deliver_to(shared, *req, std::move(rsp));
  }
  if (auto* m = msg.get_if<TevRpcMessage::Bind>()) {
    // Without a definition there is no interface id to match, and front() on an empty vector would
    // be undefined.
    if (m->msg.ifaces.empty()) return {};
    auto req = table.take_first([&](const Req& r) {
      return r.kind == Req::Kind::Bind && from_dst(r) && r.remote_id == hdr.src_id &&
             r.iface_id == m->msg.ifaces.front().id;
    });
    if (!req) return {};
    return deliver_to(shared, *req, TevRpcAsyncBindRsp{bind_response_code(*m)});
  }
  if (auto* m = msg.get_if<TevRpcMessage::Unbind>()) {
    if (m->msg.ifaces.empty()) return {};
    // Read as in serve_unbind, so a pending Unbind for one role is not completed by the answer for
    // the other.
    const bool is_server = (hdr.flags & kFlagUnbindReversed) == 0;
    auto req = table.take_first([&](const Req& r) {
      return r.kind == Req::Kind::Unbind && from_dst(r) && r.remote_id == hdr.src_id &&
             r.iface_id == m->msg.ifaces.front().id && r.is_server == is_server;
    });
    if (!req) return {};
    return deliver_to(shared, *req, TevRpcAsyncUnbindRsp{code});
  }
  if (msg.get_if<TevRpcMessage::Call>()) {
    return fail(TevRpcError::proto("Received unexpected call msg on which the response flag has been set"));
  }
  if (auto* m = msg.get_if<TevRpcMessage::Result>()) {
    deliver_call_result(shared, hdr, m->msg, m->raw);
    return {};
  }
  if (auto* m = msg.get_if<TevRpcMessage::Verify>()) {
    auto req = table.take_first([&](const Req& r) {
      return r.kind == Req::Kind::Verify && from_dst(r) && static_cast<std::uint32_t>(r.call_id) == m->msg.call_id;
    });
    if (!req) return fail(TevRpcError::internal(kNoMatch));
    // Verify has no record of its own and shares the one for Http.
    return deliver_to(shared, *req, TevRpcAsyncHttpRsp{std::move(m->raw), code});
  }
  if (auto* m = msg.get_if<TevRpcMessage::Http>()) {
    auto req = table.take_first([&](const Req& r) {
      return r.kind == Req::Kind::Http && from_dst(r) && static_cast<std::uint32_t>(r.call_id) == m->msg.call_id;
    });
    if (!req) return fail(TevRpcError::internal(kNoMatch));
    return deliver_to(shared, *req, TevRpcAsyncHttpRsp{std::move(m->raw), code});
  }
  // Terminate
  shared.set_state(TevRpcPeerState::TERMINATE);
  return {};
}

// Responses are sorted out first, since the same message types serve for requests and answers. The
// place matters only to Http, which carries it until its answer is queued; for other messages it
// is released when this function is done. A served call takes its own place in serve_call.
Processed process_msg(const PeerSharedPtr& shared, TevRpcMessage& msg, ServingPlace place) {
  const TevRpcHdr hdr = msg.hdr();
  if (hdr.is_response()) return process_response(*shared, msg);

  if (msg.get_if<TevRpcMessage::Handshake>() || msg.get_if<TevRpcMessage::Register>()) {
    return process_fail(TevRpcError::proto("Received unexpected msg : " + msg.debug()));
  }
  if (auto* m = msg.get_if<TevRpcMessage::Identity>()) {
    return process_fail(TevRpcError::proto("Received unexpected identify request : " + m->msg.identity));
  }
  if (auto* m = msg.get_if<TevRpcMessage::Resolve>()) {
    return process_fail(TevRpcError::proto("Received unexpected resolve request : " + m->msg.debug()));
  }
  if (auto* m = msg.get_if<TevRpcMessage::Bind>()) return serve_bind(shared, std::move(*m));
  if (auto* m = msg.get_if<TevRpcMessage::Unbind>()) return serve_unbind(shared, std::move(*m));
  if (auto* m = msg.get_if<TevRpcMessage::Call>()) {
    return serve_call(shared, m->hdr.src_id, m->msg, std::move(m->raw));
  }
  if (msg.get_if<TevRpcMessage::Result>()) {
    return process_fail(
        TevRpcError::proto("Received unexpected result msg on which the response flag has not been set"));
  }
  if (msg.get_if<TevRpcMessage::Verify>()) {
    return process_fail(TevRpcError::proto("Received unexpected verify request"));
  }
  if (auto* m = msg.get_if<TevRpcMessage::Http>()) return serve_http(shared, *m, std::move(place));
  // Terminate
  return shared->post_message(make_terminate(shared->get_tev_id(), hdr.src_id, kFlagResponse));
}

// Builds, without sending it, the answer that turns a request down with the given code. It is
// empty when there is nothing to answer: for responses, for types without a refusal, and for a
// Bind or Unbind that lists no interface.
std::optional<TevRpcMessage> refusal(const PeerShared& shared, const TevRpcMessage& msg, TevRpcErrorCode code) {
  const auto& hdr = msg.hdr();
  if (hdr.is_response()) return std::nullopt;
  const auto failed = error_code_to_flags(code);
  if (const auto* c = msg.get_if<TevRpcMessage::Call>()) {
    return make_result(shared.get_tev_id(), hdr.src_id, static_cast<std::uint16_t>(failed | kFlagResponse),
                       c->msg.call_id, c->msg.iface_id, c->msg.proc_id, std::string());
  }
  if (const auto* h = msg.get_if<TevRpcMessage::Http>()) {
    // An Http refusal does not carry the code: the requester sees the failure flag and the 503
    // status.
    const auto flags = static_cast<std::uint16_t>(hdr.flags | kFlagResponse | kFlagHttp | kFlagFailure);
    return make_http(shared.get_tev_id(), hdr.src_id, flags, h->msg.call_id,
                     "HTTP/1.1 503 Service Unavailable\r\n\r\n");
  }
  const auto* bind = msg.get_if<TevRpcMessage::Bind>();
  const auto* unbind = msg.get_if<TevRpcMessage::Unbind>();
  // At most one of the two pointers is set, so Bind and Unbind can share the steps below.
  const auto* defs = bind != nullptr ? &bind->msg.ifaces : unbind != nullptr ? &unbind->msg.ifaces : nullptr;
  if (defs == nullptr || defs->empty()) return std::nullopt;
  return iface_reply(shared, bind != nullptr ? TevRpcMsgType::Bind : TevRpcMsgType::Unbind, hdr.src_id, defs->front(),
                     failed);
}

}  // namespace tevrpc::peer_detail

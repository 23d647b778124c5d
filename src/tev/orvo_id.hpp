#pragma once
// Orvo identities: the short numeric identity a peer is known by and the token
// (a UUID) that proves it holds it. assign_orvo_id confirms a presented
// identity whose token matches, takes over a presented identity nobody holds,
// and otherwise draws a new one (6 digits for the first three attempts, then
// 9), one attempt after the other until one is stored or the deadline passes.
// The store is insert-if-absent: two peers never receive the same identity
// and no stored token is overwritten; a lost race draws again. After a
// database failure the next attempt waits 50 ms, doubling each time; an
// attempt still running at the deadline is not waited for. The attempts may
// take turns by source on the pool (DatabaseTurns).
//
// Token bytes (GUID layout): the UUID's first field as 4 little-endian bytes,
// the second and third as 2 little-endian bytes each, then its last 8 bytes.
//
// Thread-safety: the attempt blocks (database); assign_orvo_id runs it on the
// blocking pool and may be awaited from any runtime thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/fair_lane.hpp"
#include "base/result.hpp"
#include "base/source.hpp"
#include "db/repositories.hpp"
#include "model/field_types.hpp"

namespace kiv_server::tev::orvo {

inline constexpr std::chrono::seconds kAssignLimit{5};
inline constexpr std::chrono::milliseconds kFirstPause{50};

std::string encode_guid_bytes(const model::Uuid& token);
// The UUID in the first 16 bytes; nothing when there are fewer.
std::optional<model::Uuid> decode_guid_bytes(std::string_view bytes);

// A candidate identity: a digit from 1-9, then 5 digits (attempts 1 to 3) or
// 8 digits (attempt 4 on).
std::string draw_identity(std::uint32_t attempt);

struct Assigned {
  std::string identity;
  model::Uuid token;
};

// NotAllowed: no new identity may be stored (NewIdentityGate).
enum class AttemptOutcome { Stored, Taken, DatabaseFailed, NotAllowed };

// Asked right before a new identity is stored (a confirmed one is not new):
// `allow` says whether it may be, `unused` is told when one it allowed was
// not stored after all. Empty members allow every store. Called on the
// blocking pool.
struct NewIdentityGate {
  std::function<bool()> allow;
  std::function<void()> unused;
};
struct Attempt {
  AttemptOutcome outcome = AttemptOutcome::Taken;
  Assigned assigned;  // when Stored
};

// One attempt (blocking). With a presented identity: confirmed when stored
// with `token`, taken over when nobody holds it (with `token`, or a new one),
// otherwise Taken. Without one: a drawn candidate with a new token. A new
// identity is stored only when `gate` allows it (NotAllowed otherwise).
Attempt assign_attempt(const db::Repositories& repos, std::uint32_t attempt, std::optional<std::string> identity,
                       std::optional<model::Uuid> token, std::optional<std::string> user_id,
                       const NewIdentityGate& gate = {});

// Why no identity was assigned: the server was too busy to try in time (no
// attempt could run, or end, before the limit, and none failed), `gate`
// allowed no new identity, or the database failed.
enum class AssignFailure { Busy, NotAllowed, Failed };

// Where the attempts take their turns on the pool: `lane`'s, in the turn of
// `source`, then of `member` (a caller), so that one source's backlog of
// attempts holds up no other's beyond a turn. Without a lane, an attempt goes
// to the pool at once.
struct DatabaseTurns {
  std::shared_ptr<base::FairLane> lane;
  base::Source source;
  std::uint64_t member = 0;
};

// The attempts until one stores or `limit` passes (each waiting for its
// turn, which counts against the limit), or `gate` allows no new identity.
boost::asio::awaitable<base::Result<Assigned, AssignFailure>> assign_orvo_id(
    db::Repositories repos, std::shared_ptr<boost::asio::thread_pool> pool, std::optional<std::string> identity,
    std::optional<model::Uuid> token, std::optional<std::string> user_id,
    std::chrono::steady_clock::duration limit = kAssignLimit, NewIdentityGate gate = {}, DatabaseTurns turns = {});

}  // namespace kiv_server::tev::orvo

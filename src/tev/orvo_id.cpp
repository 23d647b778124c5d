/*
 * Hands out identities by trying database attempts in turn until one stores, is refused, or the
 * time is up. assign_orvo_id is the loop on the runtime: it takes a turn, runs assign_attempt on
 * the blocking pool and decides from its outcome whether to answer, draw again or pause first.
 * assign_attempt confirms or claims one identity through the store, with draw_identity supplying
 * candidates when none was presented. The attempts of one call share a single deadline, and the
 * loop's failed flag decides which error the caller gets when no identity was stored.
 */
#include "tev/orvo_id.hpp"

#include <array>
#include <exception>
#include <random>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/async.hpp"
#include "base/log.hpp"

namespace kiv_server::tev::orvo {
namespace {

namespace net = boost::asio;
using Clock = std::chrono::steady_clock;

KIV_LOGGER(orvo_log, "kiv_server::tev::orvo")

std::mt19937_64& generator() {
  // One generator per thread, so draws on the pool's threads need no lock. It only picks identity
  // digits; new tokens come from model::Uuid::random.
  thread_local std::mt19937_64 gen = [] {
    std::array<std::uint8_t, 8> seed{};
    model::fill_random(seed);
    std::uint64_t s = 0;
    for (auto b : seed) s = (s << 8) | b;
    return std::mt19937_64(s);
  }();
  return gen;
}

}  // namespace

std::string encode_guid_bytes(const model::Uuid& token) {
  const auto& b = token.bytes;
  std::string out(16, '\0');
  // Entry i is the source index of output byte i: a UUID starting 00112233-4455-6677 is written as
  // 33 22 11 00 55 44 77 66, and the last 8 bytes stay in place.
  static constexpr int kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  for (int i = 0; i < 16; ++i) out[i] = static_cast<char>(b[kOrder[i]]);
  return out;
}

std::optional<model::Uuid> decode_guid_bytes(std::string_view bytes) {
  if (bytes.size() < 16) return std::nullopt;
  // The layout is its own reverse.
  model::Uuid raw;
  for (int i = 0; i < 16; ++i) raw.bytes[i] = static_cast<std::uint8_t>(bytes[i]);
  const std::string swapped = encode_guid_bytes(raw);
  model::Uuid out;
  for (int i = 0; i < 16; ++i) out.bytes[i] = static_cast<std::uint8_t>(swapped[i]);
  return out;
}

std::string draw_identity(std::uint32_t attempt) {
  auto& gen = generator();
  std::uniform_int_distribution<int> first(1, 9);
  std::uniform_int_distribution<int> digit(0, 9);
  // Attempts count from 1. Six digits give 900000 identities; from the fourth attempt nine digits
  // give 900000000, so collisions become rare even when the short ones are crowded.
  const int rest = attempt >= 4 ? 8 : 5;
  std::string out(1, static_cast<char>('0' + first(gen)));
  for (int i = 0; i < rest; ++i) out += static_cast<char>('0' + digit(gen));
  return out;
}

Attempt assign_attempt(const db::Repositories& repos, std::uint32_t attempt, std::optional<std::string> identity,
                       std::optional<model::Uuid> token, std::optional<std::string> user_id,
                       const NewIdentityGate& gate) {
  const auto& store = *repos.orvo_id;
  const auto now = model::now_datetime();
  // A confirmation returns before the gate is asked, so it costs the caller no share of new
  // identities. When refresh answers false, the presented pair goes on to the claim below as a new
  // identity.
  if (identity && token) {
    // Confirmed: stored with this very token.
    model::OrvoId record{std::nullopt, *identity, token->to_string(), user_id, now};
    auto refreshed = store.refresh(record);
    if (!refreshed) return {AttemptOutcome::DatabaseFailed, {}};
    if (*refreshed) return {AttemptOutcome::Stored, {*identity, *token}};
  }
  if (gate.allow && !gate.allow()) return {AttemptOutcome::NotAllowed, {}};
  // Once allow has said yes, each path that stores nothing must pass through here, or the share
  // taken in get_id's gate would not be given back.
  const auto not_stored = [&](AttemptOutcome outcome) {
    if (gate.unused) gate.unused();
    return Attempt{outcome, {}};
  };
  std::string candidate = identity ? *identity : draw_identity(attempt);
  const model::Uuid new_token = identity && token ? *token : model::Uuid::random();
  model::OrvoId record{std::nullopt, candidate, new_token.to_string(), std::move(user_id), now};
  auto claimed = store.claim(record);
  if (!claimed) return not_stored(AttemptOutcome::DatabaseFailed);
  // The identity is already held, by an earlier owner or by a peer that claimed it first.
  if (!*claimed) return not_stored(AttemptOutcome::Taken);
  return {AttemptOutcome::Stored, {std::move(candidate), new_token}};
}

boost::asio::awaitable<base::Result<Assigned, AssignFailure>> assign_orvo_id(
    db::Repositories repos, std::shared_ptr<boost::asio::thread_pool> pool, std::optional<std::string> identity,
    std::optional<model::Uuid> token, std::optional<std::string> user_id, Clock::duration limit, NewIdentityGate gate,
    DatabaseTurns turns) {
  const auto deadline = Clock::now() + limit;
  auto pause = std::chrono::duration_cast<Clock::duration>(kFirstPause);
  std::uint32_t attempts = 0;
  // Time up with no answer: the database failed, or (none failed) the
  // server was too busy to try in time.
  bool failed = false;
  // One failed attempt is enough to answer Failed, even if a later one merely ran out of time.
  // get_id relies on the difference: it answers Busy as Unavailable, not as a failure code.
  const auto ended = [&failed] { return base::Unexpected(failed ? AssignFailure::Failed : AssignFailure::Busy); };
  while (Clock::now() < deadline) {
    // Counted before use, so the first draw sees attempt 1.
    ++attempts;
    // Only the first attempt sees the presented identity and token.
    auto presented = std::exchange(identity, std::nullopt);
    auto presented_token = std::exchange(token, std::nullopt);
    // A turn of the caller's source among the database work, when there are turns.
    std::optional<base::FairLane::Turn> turn;
    if (turns.lane) {
      auto taking = turns.lane->take_turn_until(turns.source, turns.member, deadline);
      auto taken = co_await std::move(taking);
      if (!taken) co_return ended();
      turn.emplace(std::move(*taken));
    }
    // The turn goes with the attempt's job (run, or dropped unrun).
    auto work = [repos, attempts, presented, presented_token, user_id, gate, turn = std::move(turn)] {
      return assign_attempt(repos, attempts, presented, presented_token, user_id, gate);
    };
    std::optional<Attempt> outcome;
    try {
      auto run = base::run_blocking_until(*pool, deadline, std::move(work));
      outcome = co_await std::move(run);
    } catch (const std::exception& e) {
      orvo_log()->error("An identity could not be assigned: {}", e.what());
      failed = true;
    } catch (...) {
      orvo_log()->error("An identity could not be assigned: an unknown exception");
      failed = true;
    }
    // Empty after an exception, which ends the call without another attempt, or when the deadline
    // passed before the job delivered an outcome.
    if (!outcome) co_return ended();
    if (outcome->outcome == AttemptOutcome::Stored) co_return std::move(outcome->assigned);
    if (outcome->outcome == AttemptOutcome::NotAllowed) co_return base::Unexpected(AssignFailure::NotAllowed);
    if (outcome->outcome == AttemptOutcome::DatabaseFailed) {
      failed = true;
      const auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) break;
      // The pause is cut to the time left. With the 5 s limit, six pauses from 50 to 1600 ms take
      // 3150 ms; the seventh would be 3200 ms but gets at most 1850 ms, and the loop then ends. A
      // Taken outcome skips this and draws again at once.
      net::steady_timer timer(co_await net::this_coro::executor, std::min(pause, left));
      auto wait = timer.async_wait(base::use_nothrow);
      co_await std::move(wait);
      pause *= 2;
    }
  }
  co_return ended();
}

}  // namespace kiv_server::tev::orvo

#pragma once
// MongoFaultProxy: a TCP proxy on 127.0.0.1 in front of a MongoDB server (the
// stand-in) that spoils chosen replies, to show what the server does with a
// database link it does not control. Requests pass unchanged; a reply is
// held until it is whole, then passed on, changed when a fault was armed for
// the request it answers (the request's bytes hold the fault's marker):
// - corrupt: some bytes of the reply overwritten or flipped;
// - stall: the first bytes of the reply sent, the rest held back for a while
//   (until the client closes the connection or the proxy ends).
// Each armed fault hits one reply; faults are taken in the order armed.
//
// Thread-safe: arm faults from any thread. The destructor closes every
// connection and joins the proxy's threads.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace support {

class MongoFaultProxy {
 public:
  struct Fault {
    std::string marker;  // the request holds these bytes (any request when empty)
    // corrupt: at `offset`, these bytes replace the reply's, or are XORed into
    // them with `flip` (a reply shorter than the change passes unchanged).
    std::size_t offset = 0;
    std::string bytes;
    bool flip = false;
    bool from_end = false;  // `offset` counts back from the reply's end
    // stall: after `offset` bytes the rest waits for `hold` (when `stall`).
    bool stall = false;
    std::chrono::milliseconds hold{0};
  };

  explicit MongoFaultProxy(std::uint16_t target_port);
  ~MongoFaultProxy();
  MongoFaultProxy(const MongoFaultProxy&) = delete;
  MongoFaultProxy& operator=(const MongoFaultProxy&) = delete;

  std::uint16_t port() const;
  // "mongodb://127.0.0.1:<port>/" followed by "?<options>" when options are given.
  std::string url(const std::string& options = "") const;

  void arm(Fault fault);
  // The next reply to a request holding `marker` with byte `offset` XORed with `mask`.
  void corrupt_next(std::string marker, std::size_t offset, std::uint8_t mask = 0xff);
  // The next reply to a request holding `marker` stops after `after` bytes for `hold`.
  void stall_next(std::string marker, std::size_t after, std::chrono::milliseconds hold);
  // Drops the faults not yet used.
  void disarm();
  // Faults that have hit a reply so far.
  int faults_done() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace support

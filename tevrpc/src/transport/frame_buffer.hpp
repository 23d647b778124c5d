#pragma once
// FrameBuffer: the read buffer of a stream, which cuts the incoming bytes into
// messages by each header's `size`. A buffer belongs to one stream and is used
// by one thread at a time; the spare storages it draws from are the thread's
// own.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include <boost/asio/buffer.hpp>

#include "tevrpc/error.hpp"
#include "tevrpc/message.hpp"

namespace tevrpc::transport::detail {

namespace net = boost::asio;

// Frees a read storage: a mapped one (`mapped` bytes) goes back to the system.
struct ReadStorageFree {
  std::size_t mapped = 0;
  void operator()(char* p) const noexcept;
};

// The read buffer of a stream: bytes received and not yet decoded. The
// storage is reused from read to read; decoded messages advance a start offset
// instead of moving the rest. A read is offered kMinReadChunk bytes at first,
// twice as many after each read that filled its space, up to kMaxReadChunk
// (more when a larger message is under way), and never more than what is
// buffered already unless that is less than the read chunk: a message's
// header alone never has its whole declared size offered, and what one read
// may bring grows with what arrived (the inbound budget charges it before the
// read starts). The storage in memory is what the reads were offered, no
// more: what is buffered of messages up to the first read chunk grows with
// the reads; a larger message has a storage of its own for the whole of it,
// mapped, whose pages the system provides only as its bytes arrive, and
// takes back at once when it is freed.
class FrameBuffer {
 public:
  using Storage = std::unique_ptr<char[], ReadStorageFree>;

  static constexpr std::size_t kMinReadChunk = 8 * 1024;
  static constexpr std::size_t kMaxReadChunk = 64 * 1024;
  // The most one read is offered, also while a larger message is under way:
  // the rest of a large message comes in several reads, and the thread lets
  // other connections' work run between them.
  static constexpr std::size_t kMaxReadSlice = 256 * 1024;

  // True when a complete message (by its `size`) is buffered.
  bool complete() const;
  // The declared size of the first message. Only when complete().
  std::size_t first_size() const { return declared_size(); }
  // Error when the buffered header announces more than `limit` bytes.
  TevRpcResult<void> check_size(std::size_t limit = kMaxMessageSize) const;
  // Gives a storage larger than a read-sized one back once nothing is
  // buffered: a connection keeps no large message's storage after it.
  void shrink_if_idle();
  // Decodes and removes the first message. Only when complete(). On a decode
  // error the buffer keeps its bytes.
  TevRpcResult<TevRpcMessage> take();
  // Removes the first message and returns its bytes, undecoded. Only when
  // complete(). The view is valid until the next prepare(), append() or
  // shrink.
  std::string_view take_encoded();
  // As take_encoded(), but the bytes are the caller's: the storage itself
  // when the message is at least as large as what follows it (that rest,
  // then, is copied to a storage of its own), else a copy of the message.
  struct Owned {
    Storage data;
    std::size_t begin = 0;
    std::size_t size = 0;
    std::string_view view() const { return std::string_view(data.get() + begin, size); }
  };
  Owned take_encoded_owned();

  // Free space for the next read: room for the rest of the message under way
  // (up to kMaxReadSlice of it offered), or up to the current read chunk
  // buffered unless that message is larger than a chunk (its storage, sized
  // for it once, is not moved again). Call check_size() first. Fill it, then
  // commit() what was received.
  net::mutable_buffer prepare();
  // The size of the space that prepare() would offer now, without making
  // room for it.
  std::size_t next_read_size() const { return next_offer().size; }
  void commit(std::size_t n);
  // Appends bytes received in another form (a WebSocket message).
  void append(std::string_view bytes);
  // While on, prepare() offers only what the first message still lacks (the
  // rest of its header, then the rest of the size it declares): nothing sent
  // behind that message is read, and the buffer holds at most that message.
  void read_first_message_only(bool on) { first_only_ = on; }
  // True when nothing is buffered.
  bool empty() const { return begin_ == end_; }
  // The size of the storage (0: none).
  std::size_t storage_size() const { return capacity_; }
  // The size that the first message declares while it is not complete; 0
  // when it is, or its header is not there yet.
  std::size_t unfinished_size() const { return buffered() >= 4 && !complete() ? declared_size() : 0; }
  // The bytes of that message that arrived so far; 0 as for unfinished_size().
  std::size_t unfinished_arrived() const { return buffered() >= 4 && !complete() ? buffered() : 0; }
  // Gives the storage back while nothing is buffered, so that an idle
  // connection holds no read buffer; the next prepare() takes one again. A
  // read-sized storage goes to a few kept by the thread for the next stream
  // that reads, rather than back to the allocator.
  void release();

 private:
  std::size_t buffered() const { return end_ - begin_; }
  std::uint32_t declared_size() const;
  // The most one read is offered now.
  std::size_t read_cap() const;
  // What the next read is offered, and the free space made for it.
  struct Offer {
    std::size_t size = 0;
    std::size_t room = 0;
    bool own = false;  // the room is the rest of a message, in a storage of its own
  };
  Offer next_offer() const;
  void reserve_free(std::size_t n, bool own);
  Storage data_;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;  // first undecoded byte
  std::size_t end_ = 0;    // one past the last received byte
  std::size_t chunk_ = kMinReadChunk;
  std::size_t offered_ = 0;  // free space handed out by the last prepare()
  bool first_only_ = false;
};

}  // namespace tevrpc::transport::detail

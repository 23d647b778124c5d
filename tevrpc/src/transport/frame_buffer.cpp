#include "frame_buffer.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <utility>

#include "tevrpc/byte_reader.hpp"

namespace tevrpc::transport::detail {

std::uint32_t FrameBuffer::declared_size() const {
  auto b = [this](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(data_[begin_ + i])); };
  return b(0) | (b(1) << 8) | (b(2) << 16) | (b(3) << 24);
}

bool FrameBuffer::complete() const { return buffered() > 4 && buffered() >= declared_size(); }

TevRpcResult<void> FrameBuffer::check_size(std::size_t limit) const {
  if (buffered() < 4) return {};
  if (limit < kMaxMessageSize && declared_size() > limit) {
    return base::Unexpected(TevRpcError::proto("Message size " + std::to_string(declared_size()) +
                                               " exceeds the limit of " + std::to_string(limit) + " bytes"));
  }
  return check_message_size(declared_size());
}

void ReadStorageFree::operator()(char* p) const noexcept {
  if (mapped != 0) {
    ::munmap(p, mapped);
  } else {
    delete[] p;
  }
}

namespace {

// A storage of `n` bytes. One for the whole of a message larger than the
// first read chunk (`own`), or larger than a read chunk, is mapped on its
// own: the system provides its pages only as bytes are written to them
// (memory the allocator kept from earlier use would be in memory whole at
// once), and takes them back as soon as it is freed (what thousands of
// connections that the inbound budget ended held goes with them, rather
// than staying with the allocator for a while on top of what the others
// hold). From the allocator when no mapping can be had.
FrameBuffer::Storage new_storage(std::size_t n, bool own) {
  if (own || n > FrameBuffer::kMaxReadChunk) {
    void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p != MAP_FAILED) return FrameBuffer::Storage(static_cast<char*>(p), ReadStorageFree{n});
  }
  return FrameBuffer::Storage(new char[n]);
}

// Read storages that idle streams gave back, kept by each thread for the next
// stream that reads on it: a connection that goes quiet between bursts would
// otherwise free its storage and allocate it again for every burst, and the
// allocator may give such memory back to the system and fault it in again
// each time. Bounded in count and size.
class SpareReadBuffers {
 public:
  static constexpr std::size_t kCount = 16;
  static constexpr std::size_t kLargest = 2 * FrameBuffer::kMaxReadChunk;

  bool keep(FrameBuffer::Storage& data, std::size_t capacity) {
    // (A storage smaller than a read chunk would only stand in the way; a
    // mapped one as large as a read chunk or two, a message's own, serves as
    // well as any: its pages that the message used are in memory, as those
    // of one from the allocator.)
    if (count_ == kCount || capacity > kLargest || capacity < FrameBuffer::kMinReadChunk) return false;
    items_[count_++] = Item{std::move(data), capacity};
    return true;
  }
  // A kept storage of at least `n` bytes and its capacity; none when the
  // last one kept is smaller.
  std::pair<FrameBuffer::Storage, std::size_t> take(std::size_t n) {
    if (count_ == 0 || items_[count_ - 1].capacity < n) return {nullptr, 0};
    Item& top = items_[--count_];
    return {std::move(top.data), top.capacity};
  }

 private:
  struct Item {
    FrameBuffer::Storage data;
    std::size_t capacity = 0;
  };
  std::array<Item, kCount> items_;
  std::size_t count_ = 0;
};

SpareReadBuffers& spare_read_buffers() {
  thread_local SpareReadBuffers spares;
  return spares;
}

}  // namespace

void FrameBuffer::release() {
  if (!empty() || !data_) return;
  if (!spare_read_buffers().keep(data_, capacity_)) data_.reset();
  capacity_ = begin_ = end_ = 0;
}

void FrameBuffer::shrink_if_idle() {
  // Normal traffic stays within a read chunk and keeps its storage; a large
  // message's is its own (what it held would stay in memory, held by
  // nothing that the inbound budget counts, while the connection reads on).
  if (begin_ != end_ || capacity_ <= SpareReadBuffers::kLargest) return;
  data_.reset();
  capacity_ = 0;
  begin_ = end_ = 0;
  chunk_ = kMinReadChunk;
}

TevRpcResult<TevRpcMessage> FrameBuffer::take() {
  // The message is exactly its declared size: decoding never reads into the
  // next message, and what the decoder leaves of it is dropped with it.
  std::size_t size = declared_size();
  ByteReader reader(std::string_view(data_.get() + begin_, size));
  auto msg = TevRpcMessage::read_from(reader);
  if (!msg) return msg;
  begin_ += size;
  if (begin_ == end_) begin_ = end_ = 0;
  return msg;
}

std::string_view FrameBuffer::take_encoded() {
  const std::size_t size = declared_size();
  std::string_view bytes(data_.get() + begin_, size);
  begin_ += size;
  if (begin_ == end_) begin_ = end_ = 0;
  return bytes;
}

FrameBuffer::Owned FrameBuffer::take_encoded_owned() {
  const std::size_t size = declared_size();
  Owned out;
  out.size = size;
  const std::size_t after = buffered() - size;
  if (after <= size) {
    // The smaller part is the one copied: a large message keeps the storage
    // it was read into (a copy of it would be written to memory never
    // touched, on the reading thread), and the bytes read after it move.
    out.data = std::move(data_);
    out.begin = begin_;
    capacity_ = begin_ = end_ = 0;
    chunk_ = kMinReadChunk;
    if (after > 0) append(std::string_view(out.data.get() + out.begin + size, after));
    return out;
  }
  out.data = Storage(new char[size]);
  std::memcpy(out.data.get(), data_.get() + begin_, size);
  begin_ += size;
  return out;
}

void FrameBuffer::reserve_free(std::size_t n, bool own) {
  if (capacity_ - end_ >= n) return;
  std::size_t have = buffered();
  if (capacity_ - have >= n) {
    // Room enough once the undecoded rest moves to the front (it is less than
    // one message, as complete messages are taken before reading more).
    std::memmove(data_.get(), data_.get() + begin_, have);
  } else if (capacity_ == 0) {
    auto [spare, spare_capacity] = spare_read_buffers().take(n);
    if (spare) {
      data_ = std::move(spare);
      capacity_ = spare_capacity;
    } else {
      data_ = new_storage(n, own);
      capacity_ = n;
    }
  } else {
    // As large as what arrived and the room offered: what the inbound
    // budget holds (what a burst of small messages buffers grows a few times
    // at most; a larger message's storage is the whole of it).
    const std::size_t cap = have + n;
    auto bigger = new_storage(cap, own);
    if (have > 0) std::memcpy(bigger.get(), data_.get() + begin_, have);
    // The one left behind (a first read's, say) serves the thread's next
    // stream that reads.
    Storage left = std::exchange(data_, std::move(bigger));
    (void)spare_read_buffers().keep(left, capacity_);
    capacity_ = cap;
  }
  begin_ = 0;
  end_ = have;
}

FrameBuffer::Offer FrameBuffer::next_offer() const {
  if (first_only_) {
    // Up to the end of the header, then up to the end of the message (its
    // size checked by the caller); complete() needs more than 4 bytes.
    const std::size_t upto = buffered() < 4 ? 4 : std::max<std::size_t>(declared_size(), 5);
    const std::size_t want = upto > buffered() ? upto - buffered() : 1;
    return Offer{std::min(want, read_cap()), want};
  }
  // The message under way (its size checked by the caller) fits after this.
  // What is buffered fills up to a read chunk: the read may bring the
  // messages sent behind a small one.
  std::size_t want = chunk_ - std::min(chunk_, buffered());
  bool large = false;
  if (buffered() >= 4 && declared_size() > buffered()) {
    const std::size_t rest = declared_size() - buffered();
    // A message larger than a read chunk asks room for its rest only: a read
    // chunk more, asked once its last bytes are on the way, would move all
    // that is buffered of it to a storage twice as large (a copy of up to a
    // whole message, into memory never touched, on the connection's thread).
    want = declared_size() > chunk_ ? rest : std::max(want, rest);
    large = declared_size() > kMinReadChunk;
  }
  want = std::max<std::size_t>(want, 1);
  // What the read is offered depends on what arrived, never on a storage
  // left larger (a spare, an earlier message's): the inbound budget holds it.
  const std::size_t offered = std::min(want, read_cap());
  // A message larger than the first read chunk has a storage for the whole
  // of it at once (mapped: in memory as its bytes arrive), made once rather
  // than grown and copied with its reads; what is buffered of smaller ones
  // grows with what the reads are offered.
  return Offer{offered, large ? want : offered, large};
}

net::mutable_buffer FrameBuffer::prepare() {
  const Offer offer = next_offer();
  if (first_only_ && capacity_ == 0) {
    // A storage of its own, as small as that: the read-sized ones kept by
    // the thread serve connections that read on.
    data_ = new_storage(offer.room, offer.own);
    capacity_ = offer.room;
    begin_ = end_ = 0;
  } else {
    reserve_free(offer.room, offer.own);
  }
  offered_ = offer.size;
  return net::buffer(data_.get() + end_, offered_);
}

std::size_t FrameBuffer::read_cap() const { return std::min(kMaxReadSlice, std::max(chunk_, buffered())); }

void FrameBuffer::commit(std::size_t n) {
  end_ += n;
  // The peer sends faster than we read: offer more at once next time.
  if (!first_only_ && n == offered_ && chunk_ < kMaxReadChunk) chunk_ *= 2;
}

void FrameBuffer::append(std::string_view bytes) {
  reserve_free(bytes.size(), false);
  std::memcpy(data_.get() + end_, bytes.data(), bytes.size());
  end_ += bytes.size();
}

}  // namespace tevrpc::transport::detail

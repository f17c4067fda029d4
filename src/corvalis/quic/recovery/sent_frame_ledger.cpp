/*
 * Remembers which frames of each sent packet would have to be repeated, and gives them back once
 * when the packet is settled. Frames become compact records, held in one of three rings ordered by
 * packet number and found again by binary search. Taking a packet marks its entry as no longer
 * live; the ends are trimmed at once, the middle is compacted now and then. Slots outside the
 * counted range keep old contents and storage, so whatever fills a slot must reset it.
 */
#include "corvalis/quic/recovery/sent_frame_ledger.h"

#include <algorithm>
#include <type_traits>

namespace corvalis::quic {

namespace {

// Keeps the range, not the bytes, so a repeat needs the data from elsewhere. An empty frame with
// FIN still gives a record, of length 0.
SentFrameRecord recordOf(const StreamFrame& f, EncryptionLevel level) {
  SentFrameRecord r;
  r.kind = SentFrameRecord::Kind::stream;
  r.level = level;
  r.streamID = f.streamID;
  r.offset = f.offset;
  r.length = f.data.size();
  r.fin = f.fin;
  return r;
}

}  // namespace

std::optional<SentFrameRecord> SentFrameRecord::of(const Frame& frame, EncryptionLevel level) {
  SentFrameRecord r;
  r.level = level;
  using K = Kind;
  return frame.visit([&](const auto& f) -> std::optional<SentFrameRecord> {
    using T = std::decay_t<decltype(f)>;
    if constexpr (std::is_same_v<T, CryptoFrame>) {
      r.kind = K::crypto;
      r.offset = f.offset;
      r.length = f.data.size();
    } else if constexpr (std::is_same_v<T, StreamFrame>) {
      r = recordOf(f, level);
    } else if constexpr (std::is_same_v<T, ResetStreamFrame>) {
      r.kind = K::resetStream;
      r.streamID = f.streamID;
      r.value = f.applicationErrorCode;
      r.length = f.finalSize;
    } else if constexpr (std::is_same_v<T, StopSendingFrame>) {
      r.kind = K::stopSending;
      r.streamID = f.streamID;
      r.value = f.applicationErrorCode;
    } else if constexpr (std::is_same_v<T, MaxDataFrame>) {
      r.kind = K::maxData;
      r.value = f.maxData;
    } else if constexpr (std::is_same_v<T, MaxStreamDataFrame>) {
      r.kind = K::maxStreamData;
      r.streamID = f.streamID;
      r.value = f.maxStreamData;
    } else if constexpr (std::is_same_v<T, MaxStreamsFrame>) {
      r.kind = K::maxStreams;
      r.value = f.maxStreams;
      r.bidirectional = f.isBidirectional;
    } else if constexpr (std::is_same_v<T, DataBlockedFrame>) {
      r.kind = K::dataBlocked;
      r.value = f.dataLimit;
    } else if constexpr (std::is_same_v<T, StreamDataBlockedFrame>) {
      r.kind = K::streamDataBlocked;
      r.streamID = f.streamID;
      r.value = f.streamDataLimit;
    } else if constexpr (std::is_same_v<T, StreamsBlockedFrame>) {
      r.kind = K::streamsBlocked;
      r.value = f.streamLimit;
      r.bidirectional = f.isBidirectional;
    } else if constexpr (std::is_same_v<T, NewConnectionIDFrame>) {
      r.kind = K::newConnectionID;
      r.value = f.sequenceNumber;
    } else if constexpr (std::is_same_v<T, RetireConnectionIDFrame>) {
      r.kind = K::retireConnectionID;
      r.value = f.sequenceNumber;
    } else if constexpr (std::is_same_v<T, HandshakeDoneFrame>) {
      r.kind = K::handshakeDone;
    } else if constexpr (std::is_same_v<T, NewTokenFrame>) {
      r.kind = K::newToken;
    } else if constexpr (std::is_same_v<T, PingFrame>) {
      r.kind = K::ping;
    } else {
      // Without a record the frame leaves no trace; a packet made up of such frames takes no slot.
      return std::nullopt;
    }
    return r;
  });
}

namespace {

/// The records of those frames that need one, in frame order.
void appendRecordsOf(std::span<const Frame> frames, EncryptionLevel level, SentFrameRecords& out) {
  for (const Frame& f : frames) {
    if (const auto* stream = f.getIf<StreamFrame>()) {
      // What most packets carry, recorded without going through every kind of frame.
      out.push_back(recordOf(*stream, level));
    } else if (auto r = SentFrameRecord::of(f, level)) {
      out.push_back(*r);
    }
  }
}

}  // namespace

void SentFrameLedger::grow(Space& s) {
  // An empty ring starts at 16 slots; doubling from there keeps the size a power of two, which the
  // index mask in at() relies on.
  std::vector<Entry> bigger(std::max<std::size_t>(16, 2 * s.ring.size()));
  // Entry i lands in slot i, which undoes any wrap-around; that is why head can go back to 0.
  for (std::size_t i = 0; i < s.count; ++i) bigger[i] = std::move(s.at(i));
  s.ring.swap(bigger);
  s.head = 0;
}

void SentFrameLedger::onPacketSent(EncryptionLevel level, std::uint64_t packetNumber,
                                   const SentFrameRecords& records) {
  if (records.empty()) return;
  Space& s = spaces_[spaceIndex(level)];
  const std::size_t i = lowerBound(s, packetNumber);
  if (i < s.count && s.at(i).packetNumber == packetNumber) {
    Entry& e = s.at(i);
    // The number is already held: its records are replaced, and the live count rises only if the
    // entry had been taken.
    occupy(s, e, packetNumber, level, e.live);
    e.records = records;
    return;
  }
  // Must precede the shift: in a full ring at(count) wraps round to the oldest entry. The index i
  // counts from head, so it survives the move.
  if (s.count == s.ring.size()) grow(s);
  // Newer entries move up one slot, each taking the storage of the one above it.
  for (std::size_t j = s.count; j > i; --j) std::swap(s.at(j), s.at(j - 1));
  ++s.count;
  Entry& e = s.at(i);
  // False rather than e.live, because discardLevel() can leave the live flag set in slots outside
  // the count.
  occupy(s, e, packetNumber, level, false);
  e.records = records;
}

void SentFrameLedger::onPacketSent(EncryptionLevel level, std::uint64_t packetNumber, std::span<const Frame> frames) {
  Space& s = spaces_[spaceIndex(level)];
  if (s.count == 0 || s.at(s.count - 1).packetNumber < packetNumber) {
    // The usual case, a packet newer than all recorded: its records go straight into the next slot.
    if (s.count == s.ring.size()) grow(s);
    Entry& e = s.at(s.count);
    // The slot may still hold records from earlier use. It stays uncounted until occupy(), so
    // returning early below leaves the ring as it was.
    e.records.clear();
    appendRecordsOf(frames, level, e.records);
    if (e.records.empty()) return;
    occupy(s, e, packetNumber, level, false);
    ++s.count;
    return;
  }
  SentFrameRecords records;
  appendRecordsOf(frames, level, records);
  onPacketSent(level, packetNumber, records);
}

// Taken entries keep their packet numbers, so the order holds across them. For 5 among 2, 4, 7, 9
// it probes 7, then 4, and returns index 2.
std::size_t SentFrameLedger::lowerBound(const Space& s, std::uint64_t packetNumber) noexcept {
  std::size_t first = 0;
  std::size_t n = s.count;
  while (n > 0) {
    const std::size_t half = n / 2;
    if (s.at(first + half).packetNumber < packetNumber) {
      first += half + 1;
      n -= half + 1;
    } else {
      n = half;
    }
  }
  return first;
}

SentFrameLedger::Entry* SentFrameLedger::find(Space& s, std::uint64_t packetNumber) noexcept {
  const std::size_t i = lowerBound(s, packetNumber);
  // Past the last entry, at() would give a leftover slot or wrap to the oldest one, so the count
  // is checked first.
  if (i == s.count) return nullptr;
  Entry& e = s.at(i);
  return e.packetNumber == packetNumber ? &e : nullptr;
}

void SentFrameLedger::release(Space& s) {
  const std::size_t mask = s.ring.size() - 1;
  while (s.count > 0 && !s.ring[s.head].live) {
    s.head = (s.head + 1) & mask;
    --s.count;
  }
  while (s.count > 0 && !s.at(s.count - 1).live) --s.count;
  if (s.count == 0) {
    s.head = 0;
    return;
  }
  // Taken entries in the middle go once they outnumber the live ones; the live
  // ones close up, the taken ones (and their storage) end up past the last.
  const std::size_t dead = s.count - s.live;
  // With 10 live and 17 taken entries the middle is compacted; with 20 live and 18 taken it is
  // left alone, which keeps the cost of the scan rare.
  if (dead > 16 && dead > s.live) {
    std::size_t out = 0;
    for (std::size_t i = 0; i < s.count; ++i) {
      if (!s.at(i).live) continue;
      // Entries from out up to i are all taken here, so the swap keeps the live ones in ascending
      // order.
      if (out != i) std::swap(s.at(out), s.at(i));
      ++out;
    }
    s.count = out;
  }
}

std::optional<SentFrameRecords> SentFrameLedger::take(EncryptionLevel level, std::uint64_t packetNumber) {
  std::optional<SentFrameRecords> out;
  // The callback runs only for a live entry, so the result stays empty otherwise.
  take(level, packetNumber, [&](SentFrameRecords& records) { out.emplace(std::move(records)); });
  return out;
}

// The cast is there to share find(), which only reads. The pointer leads into the ring, so use it
// before the next call that records, takes or discards packets.
const SentFrameRecords* SentFrameLedger::peek(EncryptionLevel level, std::uint64_t packetNumber) const {
  Entry* e = find(const_cast<Space&>(spaces_[spaceIndex(level)]), packetNumber);
  return e && e->live ? &e->records : nullptr;
}

void SentFrameLedger::discardLevel(EncryptionLevel level) {
  Space& s = spaces_[spaceIndex(level)];
  if (level == EncryptionLevel::zeroRTT) {
    for (std::size_t i = 0; i < s.count; ++i) {
      Entry& e = s.at(i);
      // 0-RTT and 1-RTT packets share this space, so the entry's own level decides. The live test
      // keeps taken entries from being subtracted twice.
      if (e.live && e.level == EncryptionLevel::zeroRTT) {
        e.live = false;
        e.records.clear();
        --s.live;
      }
    }
    // Released after the loop, since moving head or closing gaps would shift the indices being
    // walked.
    release(s);
    return;
  }
  // Resetting the counters is enough: the ring keeps its storage, and later packets overwrite the
  // stale entries.
  s.head = 0;
  s.count = 0;
  s.live = 0;
}

std::size_t SentFrameLedger::trackedPacketCount() const {
  return spaces_[0].live + spaces_[1].live + spaces_[2].live;
}

// With packets 1, 2 and 3 recorded and 2 taken, this gives 3 while trackedPacketCount() gives 2.
std::size_t SentFrameLedger::slotCount() const {
  return spaces_[0].count + spaces_[1].count + spaces_[2].count;
}

}  // namespace corvalis::quic

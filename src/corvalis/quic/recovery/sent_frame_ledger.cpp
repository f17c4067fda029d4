#include "corvalis/quic/recovery/sent_frame_ledger.h"

#include <algorithm>
#include <type_traits>

namespace corvalis::quic {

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
      r.kind = K::stream;
      r.streamID = f.streamID;
      r.offset = f.offset;
      r.length = f.data.size();
      r.fin = f.fin;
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
      return std::nullopt;
    }
    return r;
  });
}

namespace {

/// The records of those frames that need one, in frame order.
void appendRecordsOf(std::span<const Frame> frames, EncryptionLevel level, SentFrameRecords& out) {
  for (const Frame& f : frames) {
    if (auto r = SentFrameRecord::of(f, level)) out.push_back(*r);
  }
}

}  // namespace

SentFrameLedger::Entry& SentFrameLedger::appendEntry(Space& s) {
  if (s.entries.size() == s.entries.capacity() && s.head > 0 && s.head >= s.size()) {
    // Full, and at least half of it dropped: move the entries down rather than grow.
    s.entries.erase(s.entries.begin(), s.begin());
    s.head = 0;
  }
  return s.entries.emplace_back();
}

void SentFrameLedger::onPacketSent(EncryptionLevel level, std::uint64_t packetNumber,
                                   const SentFrameRecords& records) {
  if (records.empty()) return;
  Space& s = spaces_[spaceIndex(level)];
  if (s.empty() || s.entries.back().packetNumber < packetNumber) {
    Entry& e = appendEntry(s);
    e.packetNumber = packetNumber;
    e.live = true;
    e.level = level;
    e.records = records;
  } else {
    auto it = std::lower_bound(s.begin(), s.end(), packetNumber,
                               [](const Entry& e, std::uint64_t pn) { return e.packetNumber < pn; });
    if (it != s.end() && it->packetNumber == packetNumber) {
      if (!it->live) ++s.live;
      it->live = true;
      it->level = level;
      it->records = records;
      return;
    }
    s.entries.insert(it, Entry{packetNumber, true, level, records});
  }
  ++s.live;
}

void SentFrameLedger::onPacketSent(EncryptionLevel level, std::uint64_t packetNumber, std::span<const Frame> frames) {
  Space& s = spaces_[spaceIndex(level)];
  if (s.empty() || s.entries.back().packetNumber < packetNumber) {
    // The usual case, a packet newer than all recorded: its records go straight into its entry.
    Entry& e = appendEntry(s);
    appendRecordsOf(frames, level, e.records);
    if (e.records.empty()) {
      s.entries.pop_back();
      return;
    }
    e.packetNumber = packetNumber;
    e.live = true;
    e.level = level;
    ++s.live;
    return;
  }
  SentFrameRecords records;
  appendRecordsOf(frames, level, records);
  onPacketSent(level, packetNumber, records);
}

std::vector<SentFrameLedger::Entry>::iterator SentFrameLedger::find(Space& s, std::uint64_t packetNumber) {
  // Acknowledgements come mostly in sending order: the oldest recorded packet first.
  if (!s.empty() && s.entries[s.head].packetNumber == packetNumber)
    return s.entries[s.head].live ? s.begin() : s.end();
  auto it = std::lower_bound(s.begin(), s.end(), packetNumber,
                             [](const Entry& e, std::uint64_t pn) { return e.packetNumber < pn; });
  if (it == s.end() || it->packetNumber != packetNumber || !it->live) return s.end();
  return it;
}

void SentFrameLedger::compact(Space& s) {
  while (!s.empty() && !s.entries[s.head].live) ++s.head;
  while (!s.empty() && !s.entries.back().live) s.entries.pop_back();
  if (s.empty()) {
    s.entries.clear();
    s.head = 0;
    return;
  }
  // Taken entries in the middle go once they outnumber the live ones.
  const std::size_t dead = s.size() - s.live;
  if (dead > 16 && dead > s.live) {
    s.entries.erase(std::remove_if(s.begin(), s.end(), [](const Entry& e) { return !e.live; }), s.entries.end());
  }
  // The dropped prefix goes once it is longer than what follows it.
  if (s.head > 16 && s.head > s.size()) {
    s.entries.erase(s.entries.begin(), s.begin());
    s.head = 0;
  }
}

std::optional<SentFrameRecords> SentFrameLedger::take(EncryptionLevel level, std::uint64_t packetNumber) {
  Space& s = spaces_[spaceIndex(level)];
  auto it = find(s, packetNumber);
  if (it == s.end()) return std::nullopt;
  it->live = false;
  std::optional<SentFrameRecords> out(std::move(it->records));
  it->records.clear();
  --s.live;
  compact(s);
  return out;
}

const SentFrameRecords* SentFrameLedger::peek(EncryptionLevel level, std::uint64_t packetNumber) const {
  Space& s = const_cast<Space&>(spaces_[spaceIndex(level)]);
  auto it = find(s, packetNumber);
  return it == s.end() ? nullptr : &it->records;
}

void SentFrameLedger::discardLevel(EncryptionLevel level) {
  Space& s = spaces_[spaceIndex(level)];
  if (level == EncryptionLevel::zeroRTT) {
    for (auto e = s.begin(); e != s.end(); ++e) {
      if (e->live && e->level == EncryptionLevel::zeroRTT) {
        e->live = false;
        e->records.clear();
        --s.live;
      }
    }
    compact(s);
    return;
  }
  s.entries.clear();
  s.head = 0;
  s.live = 0;
}

std::size_t SentFrameLedger::trackedPacketCount() const {
  return spaces_[0].live + spaces_[1].live + spaces_[2].live;
}

std::size_t SentFrameLedger::slotCount() const {
  return spaces_[0].size() + spaces_[1].size() + spaces_[2].size();
}

}  // namespace corvalis::quic

#include "corvalis/quic/recovery/sent_frame_ledger.h"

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

void SentFrameLedger::onPacketSent(EncryptionLevel level, std::uint64_t packetNumber,
                                   const SentFrameRecords& records) {
  Space& s = spaces_[spaceIndex(level)];
  if (s.slots.empty()) s.base = packetNumber;
  if (packetNumber < s.base + s.slots.size()) return;  // out of order: not tracked
  while (s.base + s.slots.size() < packetNumber) s.slots.emplace_back();
  s.slots.push_back(Slot{true, records});
  ++s.live;
}

void SentFrameLedger::onPacketSent(EncryptionLevel level, std::uint64_t packetNumber, std::span<const Frame> frames) {
  SentFrameRecords records;
  for (const Frame& f : frames) {
    if (auto r = SentFrameRecord::of(f, level)) records.push_back(*r);
  }
  onPacketSent(level, packetNumber, records);
}

std::optional<SentFrameRecords> SentFrameLedger::take(EncryptionLevel level, std::uint64_t packetNumber) {
  Space& s = spaces_[spaceIndex(level)];
  if (packetNumber < s.base || packetNumber >= s.base + s.slots.size()) return std::nullopt;
  Slot& slot = s.slots[static_cast<std::size_t>(packetNumber - s.base)];
  if (!slot.live) return std::nullopt;
  slot.live = false;
  SentFrameRecords out = slot.records;
  slot.records.clear();
  --s.live;
  while (!s.slots.empty() && !s.slots.front().live) {
    s.slots.pop_front();
    ++s.base;
  }
  return out;
}

const SentFrameRecords* SentFrameLedger::peek(EncryptionLevel level, std::uint64_t packetNumber) const {
  const Space& s = spaces_[spaceIndex(level)];
  if (packetNumber < s.base || packetNumber >= s.base + s.slots.size()) return nullptr;
  const Slot& slot = s.slots[static_cast<std::size_t>(packetNumber - s.base)];
  return slot.live ? &slot.records : nullptr;
}

void SentFrameLedger::discardLevel(EncryptionLevel level) {
  Space& s = spaces_[spaceIndex(level)];
  s.slots.clear();
  s.live = 0;
  s.base = 0;
}

std::size_t SentFrameLedger::trackedPacketCount() const {
  return spaces_[0].live + spaces_[1].live + spaces_[2].live;
}

}  // namespace corvalis::quic

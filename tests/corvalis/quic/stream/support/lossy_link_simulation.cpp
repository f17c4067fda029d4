/*
 * Runs a client and a server QUIC endpoint against each other in simulated time over a lossy,
 * reordering link and checks the bytes that come out. The main loop fires timers, lets the
 * applications read and write, moves outgoing datagrams into the two links, then jumps the clock
 * to the next arrival or deadline and delivers what has arrived. Datagrams carry encoded frames
 * but no encryption; key possession is a set of flags driven by how many handshake bytes were
 * read. Both endpoints and both links write into one shared result, and a failure on either side
 * ends the run.
 */
#include "corvalis/quic/stream/support/lossy_link_simulation.h"

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <queue>
#include <random>
#include <vector>

#include "corvalis/common/data_reader.h"
#include "corvalis/common/data_writer.h"
#include "corvalis/quic/core/frame_codec.h"
#include "corvalis/quic/core/frame_size.h"
#include "corvalis/quic/crypto/crypto_stream.h"
#include "corvalis/quic/recovery/new_reno_congestion_controller.h"
#include "corvalis/quic/recovery/packet_number_space_manager.h"
#include "corvalis/quic/recovery/sent_frame_ledger.h"
#include "corvalis/quic/stream/stream_manager.h"

namespace corvalis::quic::sim {

namespace {

using namespace std::chrono_literals;
// Packet numbers travel at full width, so the receiver has no truncated number to reconstruct.
constexpr std::size_t kPacketNumberBytes = 8;

// Content is a pure function of stream, direction and offset, so a receiver can check a byte
// without a stored copy of what was sent. The direction enters the mix so that bytes looped back
// to their sender would not pass as the peer's.
std::uint8_t contentByte(std::uint64_t streamIndex, bool fromClient, std::uint64_t offset) {
  std::uint64_t x = offset * 0x9E3779B97F4A7C15ull + streamIndex * 0xBF58476D1CE4E5B9ull + (fromClient ? 7 : 13);
  x ^= x >> 29;
  return static_cast<std::uint8_t>(x >> 17);
}

std::vector<std::uint8_t> content(std::uint64_t streamIndex, bool fromClient, std::uint64_t length) {
  std::vector<std::uint8_t> out(length);
  for (std::uint64_t i = 0; i < length; ++i) out[i] = contentByte(streamIndex, fromClient, i);
  return out;
}

// One direction of the path: serialisation at a fixed rate, a fixed delay
// plus uniform jitter (which reorders), random loss and duplication.
class Link {
 public:
  Link(const SimulationConfig& c, std::uint64_t seed) : config_(c), rng_(seed) {}

  // Loss is drawn first, so a dropped packet takes no time on the link. Otherwise the packet waits
  // for the previous one and occupies the link for its size: 1200 bytes at 1,200,000 bytes per
  // second add 1 ms to busyUntil_.
  void send(Bytes packet, Instant now, SimulationResult& stats) {
    ++stats.packetsSent;
    if (uniform() < config_.lossRate) {
      ++stats.packetsDropped;
      return;
    }
    const Instant start = std::max(now, busyUntil_);
    busyUntil_ = start + Duration(static_cast<std::int64_t>(packet.size() * 1'000'000'000ull / config_.bytesPerSecond));
    const bool duplicate = uniform() < config_.duplicateRate;
    // The copy draws its own delay and may arrive well before or after the other one. It has to be
    // queued first, because the next line moves the packet away.
    if (duplicate) queue_.push(Delivery{arrival(), seq_++, packet});
    queue_.push(Delivery{arrival(), seq_++, std::move(packet)});
  }

  std::optional<Instant> nextArrival() const {
    if (queue_.empty()) return std::nullopt;
    return queue_.top().at;
  }

  std::optional<Bytes> popArrived(Instant now) {
    if (queue_.empty() || queue_.top().at > now) return std::nullopt;
    // top() gives const access only, hence the cast. Moving the data out leaves the time and
    // sequence number alone, and the heap compares nothing else, so the pop that follows still
    // works on a valid heap.
    Bytes b = std::move(const_cast<Delivery&>(queue_.top()).data);
    queue_.pop();
    return b;
  }

 private:
  struct Delivery {
    Instant at;
    std::uint64_t seq;
    Bytes data;
    // Used with std::greater to put the earliest arrival on top. Equal times fall back to queueing
    // order, which keeps a run repeatable for a given seed.
    bool operator>(const Delivery& o) const { return at != o.at ? at > o.at : seq > o.seq; }
  };

  double uniform() { return std::uniform_real_distribution<double>(0.0, 1.0)(rng_); }
  // A fraction of the packets is held back by up to the jitter, so it
  // arrives after packets sent later.
  Instant arrival() {
    // The delay counts from busyUntil_, the moment the last byte leaves, so send() must update
    // that before calling here.
    Duration extra{0};
    if (uniform() < config_.reorderRate) {
      extra = Duration(std::uniform_int_distribution<std::int64_t>(0, config_.jitter.count())(rng_));
    }
    return busyUntil_ + config_.oneWayDelay + extra;
  }

  const SimulationConfig& config_;
  std::mt19937_64 rng_;
  Instant busyUntil_{};
  std::uint64_t seq_ = 0;
  std::priority_queue<Delivery, std::vector<Delivery>, std::greater<>> queue_;
};

// Handshake flights, in bytes: what a TLS 1.3 handshake with a certificate
// chain sends at each level.
constexpr std::uint64_t kClientInitialBytes = 1300;  // ClientHello
// These sizes are also the progress marks of the handshake: advanceHandshake() compares the bytes
// read with them exactly, and cryptoComplete() expects the same totals at the end.
constexpr std::uint64_t kServerInitialBytes = 200;   // ServerHello
constexpr std::uint64_t kServerHandshakeBytes = 3500; // EncryptedExtensions .. Finished
constexpr std::uint64_t kClientHandshakeBytes = 60;  // Finished
constexpr std::uint64_t kServerAppCryptoBytes = 300; // NewSessionTicket

// The position in this array is the level's number on the wire and its index into the per-level
// arrays. li() is the inverse mapping and must change together with it.
constexpr EncryptionLevel kLevels[3] = {EncryptionLevel::initial, EncryptionLevel::handshake,
                                        EncryptionLevel::application};
constexpr std::size_t li(EncryptionLevel level) {
  return level == EncryptionLevel::initial ? 0 : level == EncryptionLevel::handshake ? 1 : 2;
}
// One level byte and the packet number, nine bytes in all. receive() skips the same amount before
// decoding frames.
constexpr std::size_t kHeaderBytes = 1 + kPacketNumberBytes;

// Handshake bytes of one level and direction.
std::uint8_t cryptoByte(std::size_t level, bool fromClient, std::uint64_t offset) {
  return contentByte(1000 + level, fromClient, offset);
}

// One side of the connection, joining stream, crypto, recovery and congestion objects. The caller
// drives it through onTimers(), poll() and receive() with the current time. Errors are stored in
// failure_ instead of being returned, and once it is set these calls do nothing.
class Endpoint {
 public:
  Endpoint(bool isClient, const SimulationConfig& c, SimulationResult& stats)
      : isClient_(isClient),
        config_(c),
        stats_(stats),
        streams_(isClient, limits(isClient, c)),
        cc_(static_cast<std::int64_t>(c.maxDatagramSize)) {
    // Both sides hold Initial keys from the outset, but only the client has something to say; the
    // server waits for that first flight.
    hasKeys_[0] = true;
    frames_.reserve(64);
    decoded_.reserve(64);
    if (isClient_) writeCrypto(EncryptionLevel::initial, kClientInitialBytes);
  }

  bool failed() const { return !failure_.empty(); }
  std::string debugState() const {
    std::string out = isClient_ ? "client" : "server";
    for (int i = 0; i < 3; ++i) {
      out += " L" + std::to_string(i) + "{keys=" + std::to_string(hasKeys_[i]) + " read=" + std::to_string(cryptoRead_[i]) +
             " sendOff=" + std::to_string(crypto_.sendStream(kLevels[i]).sendOffset()) + "/" +
             std::to_string(crypto_.sendStream(kLevels[i]).writtenEnd()) +
             " inflight=" + std::to_string(recovery_.lossDetector(kLevels[i])->ackElicitingInFlight()) + "}";
    }
    out += " complete=" + std::to_string(handshakeComplete_) + " confirmed=" + std::to_string(handshakeConfirmed());
    out += " streams=" + std::to_string(streams_.activeStreamCount()) + " pending=" + std::to_string(streams_.hasPendingStreamData()) +
           " cwnd=" + std::to_string(cc_.congestionWindow()) + " inflightBytes=" + std::to_string(recovery_.totalBytesInFlight());
    return out;
  }
  const std::string& failure() const { return failure_; }
  StreamManager& streams() { return streams_; }
  bool handshakeComplete() const { return handshakeComplete_; }
  bool handshakeConfirmed() const { return recovery_.handshakeConfirmed(); }
  // Every handshake byte the peer sends was read, byte-exact.
  bool cryptoComplete() const {
    // Totals are those of the peer's direction. The client sends no handshake bytes at the
    // application level, so the server expects 0 there.
    const std::uint64_t want[3] = {isClient_ ? kServerInitialBytes : kClientInitialBytes,
                                   isClient_ ? kServerHandshakeBytes : kClientHandshakeBytes,
                                   isClient_ ? kServerAppCryptoBytes : 0};
    for (std::size_t i = 0; i < 3; ++i) {
      if (cryptoRead_[i] != want[i]) return false;
    }
    return true;
  }

  // Builds the next datagram if anything may and needs to go out now: the
  // lowest level with something to send.
  std::optional<Bytes> poll(Instant now) {
    if (failed()) return std::nullopt;
    // One call yields at most one packet of one level, so the caller repeats it until it gets
    // nothing. Going from the lowest level up puts handshake data ahead of application data.
    for (EncryptionLevel level : kLevels) {
      if (!hasKeys_[li(level)]) continue;
      if (auto p = buildPacket(level, now)) return p;
      if (failed()) return std::nullopt;
    }
    return std::nullopt;
  }

  void receive(const Bytes& datagram, Instant now) {
    if (failed()) return;
    // The first byte indexes kLevels, so a value above 2 must be refused before the lookup. The
    // length check also guarantees the eight bytes that the packet number read below relies on.
    if (datagram.size() < kHeaderBytes || datagram[0] > 2) {
      failure_ = "short datagram";
      return;
    }
    const EncryptionLevel level = kLevels[datagram[0]];
    if (!hasKeys_[li(level)]) return;  // no keys (yet, or any more): dropped
    DataReader reader{ByteSpan(datagram).subspan(1)};
    const std::uint64_t pn = *reader.readUInt64();
    if (auto r = StandardFrameCodec::decodeFramesInto(ByteSpan(datagram).subspan(kHeaderBytes), decoded_);
        !r.hasValue()) {
      failure_ = "decode failed: " + r.error().description();
      return;
    }
    const bool eliciting =
        std::any_of(decoded_.begin(), decoded_.end(), [](const Frame& f) { return f.isAckEliciting(); });
    // A refused packet number ends processing here, before a frame is applied, so a duplicated
    // datagram cannot deliver its contents twice.
    if (!recovery_.onPacketReceived(pn, level, eliciting, now)) {
      ++stats_.duplicatesDropped;
      return;
    }
    ++stats_.packetsReceived;
    // A server drops its Initial keys once it opens a Handshake packet.
    if (!isClient_ && level == EncryptionLevel::handshake && hasKeys_[0]) discard(EncryptionLevel::initial);
    // The stream and crypto objects may throw on a frame they reject. That becomes this endpoint's
    // failure, which the main loop reports with the side's name.
    try {
      for (const Frame& f : decoded_) {
        apply(level, f, now);
        if (failed()) return;
      }
    } catch (const std::exception& e) {
      failure_ = std::string("frame rejected: ") + e.what();
      return;
    }
    // Reading comes after the whole packet is applied and before the handshake step, which decides
    // by the byte counts that readCrypto() updates.
    readCrypto();
    advanceHandshake();
  }

  void onTimers(Instant now) {
    if (failed()) return;
    // Loss by time comes before the probe timeout, so the deadline computed below already reflects
    // the packets just declared lost.
    if (auto lt = recovery_.earliestLossTime(); lt && lt->second <= now) {
      lostScratch_.clear();
      recovery_.lossDetector(lt->first)->detectLostPackets(now, recovery_.rttEstimator(), lostScratch_);
      onLost(lt->first, lostScratch_, now);
    }
    const auto pto = recovery_.ptoDeadline(now, hasKeys_[0], hasKeys_[1], isClient_);
    if (pto && pto->time <= now) {
      recovery_.onPTOExpired();
      ++stats_.ptoCount;
      const EncryptionLevel level = pto->level;
      // Two packets may now go out at this level even with a closed window; buildPacket() uses up
      // one for each ack-eliciting packet.
      probes_[li(level)] = 2;
      if (config_.retransmitLostData) {
        // Probe with what is outstanding, ahead of new data. During the
        // handshake every level with handshake bytes not yet acknowledged is
        // probed (RFC 9002 section 6.2.4): the peer may hold keys for only
        // one of them, and lost bytes of a level with nothing in flight could
        // otherwise wait behind a window full of probes the peer cannot open.
        crypto_.requeueUnacknowledged(level);
        for (EncryptionLevel other : {EncryptionLevel::initial, EncryptionLevel::handshake}) {
          if (other == level || !hasKeys_[li(other)]) continue;
          crypto_.requeueUnacknowledged(other);
          // Another level gets a probe only if it has bytes to send, and a larger count already
          // pending is kept.
          if (crypto_.hasDataToSend(other)) probes_[li(other)] = std::max(probes_[li(other)], 1);
        }
        if (level == EncryptionLevel::application) {
          for (const SentPacket& p : recovery_.lossDetector(level)->getOldestUnackedPackets(2)) {
            // The records are peeked at, not taken: these packets are not declared lost, and a
            // later acknowledgment must still find them. Their contents are only queued for
            // another sending.
            if (const SentFrameRecords* records = ledger_.peek(level, p.id)) {
              for (const SentFrameRecord& r : *records) dispatchLost(r);
            }
          }
        }
      }
    }
  }

  std::optional<Instant> nextTimeout(Instant now) const {
    std::optional<Instant> t;
    const auto consider = [&](std::optional<Instant> c) {
      if (c && (!t || *c < *t)) t = c;
    };
    if (auto lt = recovery_.earliestLossTime()) consider(lt->second);
    if (auto pto = recovery_.ptoDeadline(now, hasKeys_[0], hasKeys_[1], isClient_)) consider(pto->time);
    if (auto at = recovery_.earliestAckTime(now)) consider(at->second);
    // A pacing time matters only while stream data is waiting for it. One already reached is left
    // out, since the main loop would otherwise creep forward a microsecond at a time.
    if (auto pace = cc_.nextSendTime(); pace && *pace > now && handshakeComplete_ && streams_.hasPendingStreamData()) {
      consider(*pace);
    }
    return t;
  }

 private:
  static StreamManager::Limits limits(bool isClient, const SimulationConfig& c) {
    StreamManager::Limits l;
    l.initialMaxData = c.connectionWindow;
    l.initialMaxStreamDataBidiLocal = c.streamWindow;
    l.initialMaxStreamDataBidiRemote = c.streamWindow;
    l.initialMaxStreamDataUni = c.streamWindow;
    // Only the client opens streams, so the server grants the stream count and the client grants
    // none. The peer limits below mirror this; the two halves must agree, or one side would send
    // beyond what the other accepts.
    l.initialMaxStreamsBidi = isClient ? 0 : c.maxConcurrentStreams;
    l.initialMaxStreamsUni = 0;
    // Both sides know each other's parameters from the start.
    l.peerInitialMaxData = c.connectionWindow;
    l.peerInitialMaxStreamDataBidiLocal = c.streamWindow;
    l.peerInitialMaxStreamDataBidiRemote = c.streamWindow;
    l.peerInitialMaxStreamDataUni = c.streamWindow;
    l.peerInitialMaxStreamsBidi = isClient ? c.maxConcurrentStreams : 0;
    l.peerInitialMaxStreamsUni = 0;
    l.maxBufferSize = 16 * 1024 * 1024;
    return l;
  }

  void writeCrypto(EncryptionLevel level, std::uint64_t n) {
    Bytes bytes(n);
    // Content depends on the offset, so a later flight at the same level has to continue from the
    // bytes already written, not restart at 0.
    const std::uint64_t base = crypto_.sendStream(level).writtenEnd();
    for (std::uint64_t i = 0; i < n; ++i) bytes[i] = cryptoByte(li(level), isClient_, base + i);
    crypto_.write(bytes, level);
  }

  void readCrypto() {
    for (EncryptionLevel level : kLevels) {
      while (auto bytes = crypto_.read(level)) {
        std::uint64_t& at = cryptoRead_[li(level)];
        for (std::uint8_t b : *bytes) {
          // Expected bytes use the opposite direction, as they were written by the peer. The
          // reference advances cryptoRead_ along with the check.
          if (b != cryptoByte(li(level), !isClient_, at++)) {
            failure_ = "handshake bytes differ";
            return;
          }
        }
        stats_.cryptoBytesDelivered += bytes->size();
      }
    }
  }

  // The TLS stand-in: each side answers once it has read the peer's flight.
  void advanceHandshake() {
    if (isClient_) {
      // The byte count stays at its final value, so without the discarded_ test the next packet
      // received after confirmation would bring the Handshake keys back.
      if (!hasKeys_[1] && !discarded_[1] && cryptoRead_[0] == kServerInitialBytes) hasKeys_[1] = true;
      // Completion needs both server flights in full, 200 bytes at Initial and 3500 at Handshake.
      // The closing flight is written before application keys are enabled.
      if (!handshakeComplete_ && cryptoRead_[0] == kServerInitialBytes && cryptoRead_[1] == kServerHandshakeBytes) {
        writeCrypto(EncryptionLevel::handshake, kClientHandshakeBytes);
        hasKeys_[2] = true;
        handshakeComplete_ = true;
      }
    } else {
      // flightWritten_ makes this happen once, although the condition stays true from then on. The
      // server gets application keys here, ahead of the client's last flight, but
      // hasElicitingContent() holds back stream data until the handshake completes.
      if (!flightWritten_ && cryptoRead_[0] == kClientInitialBytes) {
        writeCrypto(EncryptionLevel::initial, kServerInitialBytes);
        writeCrypto(EncryptionLevel::handshake, kServerHandshakeBytes);
        hasKeys_[1] = true;
        hasKeys_[2] = true;
        flightWritten_ = true;
      }
      // The server confirms at the moment it completes and drops its Handshake keys, so it will
      // not acknowledge the client's last flight at that level. The client stops resending it when
      // HANDSHAKE_DONE arrives and it calls confirm() itself.
      if (!handshakeComplete_ && cryptoRead_[1] == kClientHandshakeBytes) {
        handshakeComplete_ = true;
        confirm();
        handshakeDonePending_ = true;
        writeCrypto(EncryptionLevel::application, kServerAppCryptoBytes);
      }
    }
  }

  void confirm() {
    recovery_.setHandshakeConfirmed(true);
    if (hasKeys_[1]) discard(EncryptionLevel::handshake);
  }

  // Recovery, ledger and crypto must forget a level together; otherwise timers could fire for
  // packets whose records are gone, or data could wait at a level that poll() skips. Pending
  // probes go too.
  void discard(EncryptionLevel level) {
    hasKeys_[li(level)] = false;
    discarded_[li(level)] = true;
    recovery_.discardLevel(level);
    ledger_.discardLevel(level);
    crypto_.discardLevel(level);
    probes_[li(level)] = 0;
  }

  bool congestionAllows(Instant now) const {
    const std::int64_t room = cc_.availableWindow(recovery_.totalBytesInFlight());
    // Room for a full datagram is required, whatever the packet's real size: with a 1200-byte
    // maximum, 1199 free bytes mean waiting.
    if (room < static_cast<std::int64_t>(config_.maxDatagramSize)) return false;
    const auto pace = cc_.nextSendTime();
    return !pace || *pace <= now;
  }

  bool hasElicitingContent(EncryptionLevel level) const {
    // Handshake bytes may go at a level as soon as they exist. The remaining kinds belong to the
    // application level and wait until this side has completed the handshake.
    if (crypto_.hasDataToSend(level)) return true;
    if (level != EncryptionLevel::application || !handshakeComplete_) return false;
    return handshakeDonePending_ || !pendingControl_.empty() || streams_.hasPendingStreamData();
  }

  // Assembles one packet in a fixed order: ACK, handshake bytes, HANDSHAKE_DONE, control frames,
  // stream data. An ACK may go alone when the window is closed; the rest needs room or a pending
  // probe. The packet is then recorded in recovery and ledger before it is returned.
  std::optional<Bytes> buildPacket(EncryptionLevel level, Instant now) {
    const std::size_t i = li(level);
    const bool probe = probes_[i] > 0;
    const bool mayElicit = probe || congestionAllows(now);
    if (mayElicit && level == EncryptionLevel::application && handshakeComplete_) {
      // Credit that is due now waits with the other control frames.
      flowScratch_.clear();
      streams_.appendFlowControlFrames(flowScratch_);
      for (Frame& f : flowScratch_) {
        if (f.is<MaxStreamsFrame>()) ++stats_.maxStreamsFramesSent;
        if (f.is<MaxDataFrame>()) ++stats_.maxDataFramesSent;
        if (f.is<MaxStreamDataFrame>()) ++stats_.maxStreamDataFramesSent;
        pendingControl_.push_back(std::move(f));
      }
    }
    // Evaluated after the flow control frames are collected, so credit that has just become due is
    // enough to cause a packet.
    const bool content = mayElicit && hasElicitingContent(level);
    std::vector<Frame>& frames = frames_;
    frames.clear();
    // With a 1200-byte maximum, 1191 bytes remain for frames. The budget is signed because sizes
    // are subtracted from it and the loops below compare it with zero.
    std::int64_t budget = static_cast<std::int64_t>(config_.maxDatagramSize - kHeaderBytes);
    std::optional<std::uint64_t> carriedAck;
    // An ACK when one is due, or riding along on a packet that goes anyway.
    if (auto ack = recovery_.generateAckFrame(level, now, 3, std::nullopt, content || probe,
                                              static_cast<std::size_t>(budget))) {
      const std::size_t size = FrameSize::ackFrame(*ack);
      budget -= static_cast<std::int64_t>(size);
      carriedAck = ack->largestAcknowledged;
      ++stats_.ackFramesSent;
      if (probe) ++stats_.ackFramesOnProbes;
      stats_.ackFrameBytes += size;
      stats_.largestAckFrame = std::max<std::uint64_t>(stats_.largestAckFrame, size);
      frames.emplace_back(std::move(*ack));
    }
    if (content) {
      while (budget > 0) {
        // Looked up before nextFrame(), because taking the frame may clear the lost range that
        // marks it as a resend.
        const bool resend = !crypto_.sendStream(level).lostRanges().empty();
        auto f = crypto_.nextFrame(level, static_cast<std::size_t>(budget));
        if (!f) break;
        if (resend) ++stats_.cryptoFramesResent;
        budget -= static_cast<std::int64_t>(FrameSize::frame(Frame(*f)));
        frames.emplace_back(*f);
      }
      if (level == EncryptionLevel::application && handshakeComplete_) {
        if (handshakeDonePending_ && budget >= 1) {
          frames.emplace_back(HandshakeDoneFrame{});
          // The frame is a lone type byte, hence the budget of 1. The flag is cleared on sending,
          // and dispatchLost() sets it again if the packet is lost.
          handshakeDonePending_ = false;
          budget -= 1;
        }
        // The first control frame that does not fit ends the loop and stays at the front for the
        // next packet, so their order is kept.
        while (!pendingControl_.empty() &&
               static_cast<std::int64_t>(FrameSize::frame(pendingControl_.front())) <= budget) {
          budget -= static_cast<std::int64_t>(FrameSize::frame(pendingControl_.front()));
          frames.push_back(std::move(pendingControl_.front()));
          pendingControl_.pop_front();
        }
        // Stream data comes last and fills what is left, so bulk data cannot crowd out credit
        // updates or handshake bytes.
        budget -= streams_.appendStreamFrames(budget, frames);
      }
    }
    bool eliciting = std::any_of(frames.begin(), frames.end(), [](const Frame& f) { return f.isAckEliciting(); });
    if (level == EncryptionLevel::application) {
      // Stopped with room in the window and nothing to send: application-limited.
      if (mayElicit && !eliciting) cc_.setApplicationLimited(true);
      // A sender blocked by window or pacing is not application-limited, nor is one that just
      // found something to send.
      if (!mayElicit || eliciting) cc_.setApplicationLimited(false);
    }
    // A probe must draw an acknowledgment even when there is nothing to resend, and recovery can
    // ask for one on a packet that would only carry an ACK. A PING turns either into an
    // ack-eliciting packet.
    if (!eliciting && mayElicit && (probe || (carriedAck && recovery_.shouldElicitAckOfAck(level)))) {
      frames.emplace_back(PingFrame{});
      eliciting = true;
    }
    // Leaving here uses no packet number and records nothing; a pending probe cannot reach this
    // point, as it has at least a PING.
    if (frames.empty()) return std::nullopt;

    Bytes out;
    out.reserve(config_.maxDatagramSize);
    DataWriter writer(out);
    // Level byte first, then the packet number: receive() reads them back in this order.
    writer.writeByte(static_cast<std::uint8_t>(i));
    writer.writeUInt64(nextPacketNumber_[i]);
    if (auto r = StandardFrameCodec::encodeFramesInto(frames, writer); !r.hasValue()) {
      failure_ = "encode failed: " + r.error().description();
      return std::nullopt;
    }
    if (out.size() > config_.maxDatagramSize) {
      failure_ = "datagram of " + std::to_string(out.size()) + " bytes exceeds the maximum";
      return std::nullopt;
    }
    const auto size = static_cast<std::int64_t>(out.size());
    SentPacket sent(nextPacketNumber_[i], level, now, eliciting, eliciting, size);
    sent.carriedAckLargest = carriedAck;
    // Recovery and ledger must know the packet under the same level and number, because onAck()
    // and onLost() use the IDs from recovery to find the frame records.
    recovery_.onPacketSent(sent);
    ledger_.onPacketSent(level, nextPacketNumber_[i], frames);
    stats_.maxLedgerSlots = std::max<std::uint64_t>(stats_.maxLedgerSlots, ledger_.slotCount());
    // Packets that carry only an ACK are not reported to congestion control and do not use up a
    // probe.
    if (eliciting) {
      cc_.onPacketSent(size, now);
      if (probes_[i] > 0) --probes_[i];
    } else {
      ++stats_.ackOnlyPacketsSent;
    }
    ++nextPacketNumber_[i];
    // A client drops its Initial keys once it sends a Handshake packet.
    if (isClient_ && level == EncryptionLevel::handshake && hasKeys_[0]) discard(EncryptionLevel::initial);
    return out;
  }

  void apply(EncryptionLevel level, const Frame& frame, Instant now) {
    if (const auto* ack = frame.getIf<AckFrame>()) {
      onAck(level, *ack, now);
    } else if (const auto* c = frame.getIf<CryptoFrame>()) {
      // Crypto reports refusal through its return value, so it needs this check, while exceptions
      // from the stream calls are caught in receive().
      if (auto r = crypto_.receive(*c, level); !r.hasValue()) failure_ = "CRYPTO refused: " + r.error().description();
    } else if (frame.is<HandshakeDoneFrame>()) {
      if (isClient_ && !recovery_.handshakeConfirmed()) {
        confirm();
        // The one second is the simulation's start time in runLossyLinkSimulation(); the two must
        // stay equal for this to be time since the start.
        stats_.handshakeConfirmedAt = now - Instant(std::chrono::seconds(1));
      }
    } else if (const auto* s = frame.getIf<StreamFrame>()) {
      streams_.receive(*s);
    } else if (const auto* r = frame.getIf<ResetStreamFrame>()) {
      streams_.handleResetStream(*r);
    } else if (const auto* ss = frame.getIf<StopSendingFrame>()) {
      streams_.handleStopSending(*ss);
    } else if (const auto* md = frame.getIf<MaxDataFrame>()) {
      streams_.handleMaxData(*md);
    } else if (const auto* msd = frame.getIf<MaxStreamDataFrame>()) {
      streams_.handleMaxStreamData(*msd);
    } else if (const auto* ms = frame.getIf<MaxStreamsFrame>()) {
      streams_.handleMaxStreams(*ms);
    }
  }

  void onAck(EncryptionLevel level, const AckFrame& ack, Instant now) {
    LossDetectionResult& result = ackResult_;
    try {
      recovery_.onAckReceived(ack, level, now, result);
    } catch (const RecoveryError& e) {
      failure_ = e.what();
      return;
    }
    for (const SentPacket& p : result.ackedPackets) {
      // take() removes the records, so the frames of one packet are not reported as acknowledged a
      // second time.
      if (auto records = ledger_.take(level, p.id)) {
        for (const SentFrameRecord& r : *records) dispatchAcked(r);
      }
    }
    if (!result.ackedPackets.empty()) cc_.onPacketsAcknowledged(result.ackedPackets, now, recovery_.rttEstimator());
    // Acknowledged frames are handled before lost ones, so data confirmed by this ACK is known
    // before ranges are queued again.
    onLost(level, result.lostPackets, now);
  }

  void onLost(EncryptionLevel level, const std::vector<SentPacket>& lost, Instant now) {
    if (lost.empty()) return;
    bool inFlight = false;
    for (const SentPacket& p : lost) {
      // Records of every lost packet are released; those that were in flight count.
      if (auto records = ledger_.take(level, p.id); records && config_.retransmitLostData) {
        for (const SentFrameRecord& r : *records) dispatchLost(r);
      }
      if (p.inFlight) {
        inFlight = true;
        ++stats_.packetsLostDeclared;
      }
    }
    // Losses that were not in flight release their records above but do not reduce the congestion
    // window.
    if (!inFlight) return;
    // Persistent congestion replaces the ordinary loss reaction; one batch of losses does not
    // trigger both.
    if (recovery_.checkPersistentCongestion(lost)) {
      cc_.onPersistentCongestion();
    } else {
      cc_.onPacketsLost(lost, now, recovery_.rttEstimator());
    }
  }

  void dispatchAcked(const SentFrameRecord& r) {
    using K = SentFrameRecord::Kind;
    if (r.kind == K::crypto) crypto_.onFrameAcked(r.level, r.offset, r.length);
    if (r.kind == K::stream) streams_.onStreamFrameAcked(r.streamID, r.offset, r.length, r.fin);
    if (r.kind == K::resetStream) streams_.onResetStreamAcked(r.streamID);
  }

  // Nothing is copied into a new packet here: the object that owns the data is told, and
  // buildPacket() later asks it for frames. onTimers() also comes here for packets that are merely
  // being probed. Kinds without a case are left alone.
  void dispatchLost(const SentFrameRecord& r) {
    using K = SentFrameRecord::Kind;
    switch (r.kind) {
      case K::crypto: crypto_.onFrameLost(r.level, r.offset, r.length); break;
      case K::handshakeDone: handshakeDonePending_ = true; break;
      case K::stream: streams_.onStreamFrameLost(r.streamID, r.offset, r.length, r.fin); break;
      case K::resetStream: streams_.onResetStreamLost(r.streamID); break;
      case K::stopSending: streams_.onStopSendingLost(r.streamID); break;
      case K::maxData: streams_.onMaxDataLost(); break;
      case K::maxStreamData: streams_.onMaxStreamDataLost(r.streamID); break;
      case K::maxStreams: streams_.onMaxStreamsLost(r.bidirectional); break;
      default: break;
    }
  }

  const bool isClient_;
  // Held by reference, like the result below, so both must outlive the endpoint.
  const SimulationConfig& config_;
  SimulationResult& stats_;
  StreamManager streams_;
  CryptoStreamManager crypto_;
  PacketNumberSpaceManager recovery_;
  NewRenoCongestionController cc_;
  SentFrameLedger ledger_;
  std::deque<Frame> pendingControl_;
  // The frame and packet vectors here are reused between calls to save allocations; their contents
  // mean nothing once the call that filled them has finished.
  std::vector<Frame> flowScratch_;
  std::vector<Frame> decoded_;
  std::vector<Frame> frames_;
  std::vector<SentPacket> lostScratch_;
  LossDetectionResult ackResult_;
  // Each level numbers its packets on its own, starting from 0.
  std::uint64_t nextPacketNumber_[3] = {};
  int probes_[3] = {};
  bool hasKeys_[3] = {};
  // Tells keys that were dropped from keys not yet obtained; both look the same in hasKeys_.
  bool discarded_[3] = {};
  // Handshake bytes read and verified per level; also the next offset expected.
  std::uint64_t cryptoRead_[3] = {};
  bool flightWritten_ = false;
  bool handshakeComplete_ = false;
  bool handshakeDonePending_ = false;
  std::string failure_;
};

// The applications: the client sends a request on each of its streams and
// reads the response; the server reads each request in full and answers it.
// Every byte read is checked; streams are closed once both directions are done.
struct Applications {
  const SimulationConfig& config;
  SimulationResult& result;
  std::vector<std::uint8_t> request;
  std::vector<std::uint8_t> response;
  std::size_t clientOpened = 0;
  std::size_t clientDone = 0;
  std::size_t serverDone = 0;
  std::map<std::uint64_t, std::uint64_t> clientReceived;  // stream ID -> response bytes read
  std::map<std::uint64_t, std::uint64_t> serverReceived;  // stream ID -> request bytes read
  std::map<std::uint64_t, bool> serverAnswered;

  bool done() const { return clientDone == config.streamCount && serverDone == config.streamCount; }

  bool check(std::uint64_t id, bool fromClient, std::uint64_t& received, const std::vector<std::uint8_t>& bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      // Bytes beyond the agreed length count as a mismatch too. Client stream IDs go up in steps
      // of four, so id >> 2 turns 0, 4, 8 into the indexes 0, 1, 2 that the content was generated
      // with.
      if (received + i >= config.bytesPerStreamEachWay ||
          bytes[i] != contentByte(id >> 2, fromClient, received + i)) {
        result.byteExact = false;
        return false;
      }
    }
    received += bytes.size();
    result.bytesDelivered += bytes.size();
    return true;
  }

  void runClient(StreamManager& m) {
    // Opens as many streams as the current limit allows. The main loop calls this on each pass, so
    // opening resumes where it stopped once more credit arrives.
    while (clientOpened < config.streamCount) {
      if (!m.canOpenStream(true)) break;  // wait for MAX_STREAMS
      const std::uint64_t id = m.openStream(true);
      ++clientOpened;
      std::vector<std::uint8_t> data = content(id >> 2, true, config.bytesPerStreamEachWay);
      m.write(id, data);
      m.finish(id);
      clientReceived[id] = 0;
    }
    for (auto& [id, received] : clientReceived) {
      // UINT64_MAX marks a finished stream. The entry stays in the map, so nothing is erased
      // during iteration and the stream is counted as done once.
      if (received == UINT64_MAX) continue;
      while (auto bytes = m.read(id)) {
        if (!check(id, false, received, *bytes)) return;
      }
      // A stream whose both directions are done leaves the table by itself.
      if (received == config.bytesPerStreamEachWay && (m.isStreamReceiveComplete(id) || !m.hasStream(id)) &&
          m.isStreamClosed(id)) {
        m.closeStream(id);
        received = UINT64_MAX;
        ++clientDone;
      }
    }
  }

  void runServer(StreamManager& m) {
    // try_emplace adds newly seen streams and leaves existing counters alone, including the marks
    // of finished ones.
    for (std::uint64_t id : m.activeStreamIDs()) serverReceived.try_emplace(id, 0);
    for (auto& [id, received] : serverReceived) {
      if (received == UINT64_MAX) continue;
      while (auto bytes = m.read(id)) {
        if (!check(id, true, received, *bytes)) return;
      }
      // The answer waits for the full request and for the receive side to be complete;
      // serverAnswered keeps later passes from writing it again.
      if (!serverAnswered[id] && received == config.bytesPerStreamEachWay && m.isStreamReceiveComplete(id)) {
        m.write(id, content(id >> 2, false, config.bytesPerStreamEachWay));
        m.finish(id);
        serverAnswered[id] = true;
      }
      if (serverAnswered[id] && m.isStreamClosed(id)) {
        m.closeStream(id);
        received = UINT64_MAX;
        ++serverDone;
      }
    }
  }
};

}  // namespace

// The driver is event based: time stands still while both sides work and then jumps to the next
// event, so long delays cost no real waiting. The result's steps count passes through the loop,
// and their bound ends a run that never settles.
SimulationResult runLossyLinkSimulation(const SimulationConfig& config) {
  SimulationResult result;
  Endpoint client(true, config, result);
  Endpoint server(false, config, result);
  // Each direction gets its own random sequence, and neighbouring seeds do not overlap: seed 1
  // uses 3 and 4, seed 2 uses 5 and 6.
  Link toServer(config, config.seed * 2 + 1);
  Link toClient(config, config.seed * 2 + 2);
  Applications apps{config, result, {}, {}};

  const Instant start = Instant(std::chrono::seconds(1));
  Instant now = start;
  for (; result.steps < 50'000'000; ++result.steps) {
    // Timers run before the applications and before packets are built, so data found lost is ready
    // to be resent in this same pass.
    client.onTimers(now);
    server.onTimers(now);
    if (client.handshakeComplete()) apps.runClient(client.streams());
    if (server.handshakeComplete()) apps.runServer(server.streams());
    if (!result.byteExact) {
      result.failure = "received bytes differ from those written";
      break;
    }
    if (client.failed() || server.failed()) {
      result.failure = client.failed() ? "client: " + client.failure() : "server: " + server.failure();
      break;
    }
    // Finished streams are not enough: both sides must also have confirmed the handshake and read
    // the peer's handshake bytes in full, including the server's late application-level ones.
    if (apps.done() && client.handshakeConfirmed() && server.handshakeConfirmed() && client.cryptoComplete() &&
        server.cryptoComplete()) {
      result.completed = true;
      result.handshakeConfirmed = true;
      break;
    }
    while (auto p = client.poll(now)) toServer.send(std::move(*p), now, result);
    while (auto p = server.poll(now)) toClient.send(std::move(*p), now, result);
    // Building packets can fail as well, so this is checked again before the clock moves.
    if (client.failed() || server.failed()) {
      result.failure = client.failed() ? "client: " + client.failure() : "server: " + server.failure();
      break;
    }

    std::optional<Instant> next;
    for (auto t : {toServer.nextArrival(), toClient.nextArrival(), client.nextTimeout(now), server.nextTimeout(now)}) {
      if (t && (!next || *t < *next)) next = t;
    }
    // With no arrival and no deadline, time has nowhere to go and the run could not make progress.
    if (!next) {
      result.failure = "stalled: nothing in flight and no timer armed " + client.debugState() + " | " + server.debugState();
      break;
    }
    // A deadline may already be due, for instance when the window keeps a side from acting on it.
    // The minimum step of 1 µs keeps the clock moving, so the time limit is reached eventually.
    now = std::max(*next, now + 1us);
    if (now - start > config.timeLimit) {
      result.failure = "time limit reached " + client.debugState() + " | " + server.debugState();
      break;
    }
    while (auto d = toServer.popArrived(now)) server.receive(*d, now);
    while (auto d = toClient.popArrived(now)) client.receive(*d, now);
  }
  // Each exit from the loop passes here, so failed runs report their elapsed time too.
  result.elapsed = now - start;
  return result;
}

}  // namespace corvalis::quic::sim

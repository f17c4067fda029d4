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
#include "corvalis/quic/recovery/new_reno_congestion_controller.h"
#include "corvalis/quic/recovery/packet_number_space_manager.h"
#include "corvalis/quic/recovery/sent_frame_ledger.h"
#include "corvalis/quic/stream/stream_manager.h"

namespace corvalis::quic::sim {

namespace {

using namespace std::chrono_literals;
constexpr EncryptionLevel kLevel = EncryptionLevel::application;
constexpr std::size_t kPacketNumberBytes = 8;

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

  void send(Bytes packet, Instant now, SimulationResult& stats) {
    ++stats.packetsSent;
    if (uniform() < config_.lossRate) {
      ++stats.packetsDropped;
      return;
    }
    const Instant start = std::max(now, busyUntil_);
    busyUntil_ = start + Duration(static_cast<std::int64_t>(packet.size() * 1'000'000'000ull / config_.bytesPerSecond));
    const bool duplicate = uniform() < config_.duplicateRate;
    if (duplicate) queue_.push(Delivery{arrival(), seq_++, packet});
    queue_.push(Delivery{arrival(), seq_++, std::move(packet)});
  }

  std::optional<Instant> nextArrival() const {
    if (queue_.empty()) return std::nullopt;
    return queue_.top().at;
  }

  std::optional<Bytes> popArrived(Instant now) {
    if (queue_.empty() || queue_.top().at > now) return std::nullopt;
    Bytes b = std::move(const_cast<Delivery&>(queue_.top()).data);
    queue_.pop();
    return b;
  }

 private:
  struct Delivery {
    Instant at;
    std::uint64_t seq;
    Bytes data;
    bool operator>(const Delivery& o) const { return at != o.at ? at > o.at : seq > o.seq; }
  };

  double uniform() { return std::uniform_real_distribution<double>(0.0, 1.0)(rng_); }
  // A fraction of the packets is held back by up to the jitter, so it
  // arrives after packets sent later.
  Instant arrival() {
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

class Endpoint {
 public:
  Endpoint(bool isClient, const SimulationConfig& c, SimulationResult& stats)
      : isClient_(isClient),
        config_(c),
        stats_(stats),
        streams_(isClient, limits(isClient, c)),
        cc_(static_cast<std::int64_t>(c.maxDatagramSize)) {
    recovery_.setHandshakeConfirmed(true);
  }

  bool failed() const { return !failure_.empty(); }
  const std::string& failure() const { return failure_; }
  StreamManager& streams() { return streams_; }

  // Builds the next datagram if anything may and needs to go out now.
  std::optional<Bytes> poll(Instant now) {
    if (failed()) return std::nullopt;
    std::vector<Frame>& frames = frames_;
    frames.clear();
    std::int64_t budget = static_cast<std::int64_t>(config_.maxDatagramSize - kPacketNumberBytes);
    if (auto ack = recovery_.generateAckFrame(kLevel, now, 3, std::nullopt)) {
      budget -= static_cast<std::int64_t>(FrameSize::ackFrame(*ack));
      frames.emplace_back(std::move(*ack));
    }
    if (mayAckElicit(now)) {
      for (Frame& f : streams_.generateFlowControlFrames()) {
        if (f.is<MaxStreamsFrame>()) ++stats_.maxStreamsFramesSent;
        if (f.is<MaxDataFrame>()) ++stats_.maxDataFramesSent;
        if (f.is<MaxStreamDataFrame>()) ++stats_.maxStreamDataFramesSent;
        pendingControl_.push_back(std::move(f));
      }
      while (!pendingControl_.empty() &&
             static_cast<std::int64_t>(FrameSize::frame(pendingControl_.front())) <= budget) {
        budget -= static_cast<std::int64_t>(FrameSize::frame(pendingControl_.front()));
        frames.push_back(std::move(pendingControl_.front()));
        pendingControl_.pop_front();
      }
      for (const StreamFrame& f : streams_.generateStreamFrames(budget)) frames.emplace_back(f);
      const bool eliciting = std::any_of(frames.begin(), frames.end(), [](const Frame& f) { return f.isAckEliciting(); });
      if (!eliciting && probes_ > 0) frames.emplace_back(PingFrame{});
    }
    if (frames.empty()) return std::nullopt;

    Bytes out;
    out.reserve(config_.maxDatagramSize);
    DataWriter writer(out);
    writer.writeUInt64(nextPacketNumber_);
    if (auto r = StandardFrameCodec::encodeFramesInto(frames, writer); !r.hasValue()) {
      failure_ = "encode failed: " + r.error().description();
      return std::nullopt;
    }
    if (out.size() > config_.maxDatagramSize) {
      failure_ = "datagram of " + std::to_string(out.size()) + " bytes exceeds the maximum";
      return std::nullopt;
    }
    const bool eliciting = std::any_of(frames.begin(), frames.end(), [](const Frame& f) { return f.isAckEliciting(); });
    const auto size = static_cast<std::int64_t>(out.size());
    recovery_.onPacketSent(SentPacket(nextPacketNumber_, kLevel, now, eliciting, eliciting, size));
    if (eliciting) {
      cc_.onPacketSent(size, now);
      ledger_.onPacketSent(kLevel, nextPacketNumber_, frames);
      if (probes_ > 0) --probes_;
    }
    ++nextPacketNumber_;
    return out;
  }

  void receive(const Bytes& datagram, Instant now) {
    if (failed()) return;
    DataReader reader{ByteSpan(datagram)};
    const auto pn = reader.readUInt64();
    if (!pn) {
      failure_ = "short datagram";
      return;
    }
    if (auto r = StandardFrameCodec::decodeFramesInto(ByteSpan(datagram).subspan(kPacketNumberBytes), decoded_);
        !r.hasValue()) {
      failure_ = "decode failed: " + r.error().description();
      return;
    }
    const bool eliciting =
        std::any_of(decoded_.begin(), decoded_.end(), [](const Frame& f) { return f.isAckEliciting(); });
    recovery_.onPacketReceived(*pn, kLevel, eliciting, now);
    try {
      for (const Frame& f : decoded_) apply(f, now);
    } catch (const std::exception& e) {
      failure_ = std::string("frame rejected: ") + e.what();
    }
  }

  void onTimers(Instant now) {
    if (failed()) return;
    if (auto lt = recovery_.earliestLossTime(); lt && lt->second <= now) {
      auto lost = recovery_.lossDetector(lt->first)->detectLostPackets(now, recovery_.rttEstimator());
      onLost(lost, now);
    }
    if (recovery_.hasAckElicitingInFlight() && recovery_.nextPTODeadline(now) <= now) {
      const auto action = recovery_.handlePTOTimeout(false, false);
      ++stats_.ptoCount;
      probes_ = 2;
      if (action && config_.retransmitLostData) {
        // Probe with the oldest outstanding data, queued ahead of new data.
        for (const SentPacket& p : action->packetsToProbe) {
          if (const SentFrameRecords* records = ledger_.peek(kLevel, p.id)) {
            for (const SentFrameRecord& r : *records) dispatchLost(r);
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
    if (recovery_.hasAckElicitingInFlight()) consider(recovery_.nextPTODeadline(now));
    if (auto at = recovery_.earliestAckTime(now)) consider(at->second);
    if (auto pace = cc_.nextSendTime(); pace && *pace > now && streams_.hasPendingStreamData()) consider(*pace);
    return t;
  }

 private:
  static StreamManager::Limits limits(bool isClient, const SimulationConfig& c) {
    StreamManager::Limits l;
    l.initialMaxData = c.connectionWindow;
    l.initialMaxStreamDataBidiLocal = c.streamWindow;
    l.initialMaxStreamDataBidiRemote = c.streamWindow;
    l.initialMaxStreamDataUni = c.streamWindow;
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

  bool mayAckElicit(Instant now) const {
    if (probes_ > 0) return true;
    const std::int64_t room = cc_.availableWindow(recovery_.totalBytesInFlight());
    if (room < static_cast<std::int64_t>(config_.maxDatagramSize)) return false;
    const auto pace = cc_.nextSendTime();
    return !pace || *pace <= now;
  }

  void apply(const Frame& frame, Instant now) {
    if (const auto* ack = frame.getIf<AckFrame>()) {
      onAck(*ack, now);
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

  void onAck(const AckFrame& ack, Instant now) {
    const LossDetectionResult result = recovery_.onAckReceived(ack, kLevel, now);
    for (const SentPacket& p : result.ackedPackets) {
      if (auto records = ledger_.take(kLevel, p.id)) {
        for (const SentFrameRecord& r : *records) dispatchAcked(r);
      }
    }
    const RTTEstimator rtt = recovery_.rttEstimator();
    if (!result.ackedPackets.empty()) cc_.onPacketsAcknowledged(result.ackedPackets, now, rtt);
    onLost(result.lostPackets, now);
  }

  void onLost(const std::vector<SentPacket>& lost, Instant now) {
    if (lost.empty()) return;
    stats_.packetsLostDeclared += lost.size();
    for (const SentPacket& p : lost) {
      if (auto records = ledger_.take(kLevel, p.id); records && config_.retransmitLostData) {
        for (const SentFrameRecord& r : *records) dispatchLost(r);
      }
    }
    if (recovery_.checkPersistentCongestion(lost)) {
      cc_.onPersistentCongestion();
    } else {
      cc_.onPacketsLost(lost, now, recovery_.rttEstimator());
    }
  }

  void dispatchAcked(const SentFrameRecord& r) {
    using K = SentFrameRecord::Kind;
    if (r.kind == K::stream) streams_.onStreamFrameAcked(r.streamID, r.offset, r.length, r.fin);
    if (r.kind == K::resetStream) streams_.onResetStreamAcked(r.streamID);
  }

  void dispatchLost(const SentFrameRecord& r) {
    using K = SentFrameRecord::Kind;
    switch (r.kind) {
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
  const SimulationConfig& config_;
  SimulationResult& stats_;
  StreamManager streams_;
  PacketNumberSpaceManager recovery_;
  NewRenoCongestionController cc_;
  SentFrameLedger ledger_;
  std::deque<Frame> pendingControl_;
  std::vector<Frame> decoded_;
  std::vector<Frame> frames_;
  std::uint64_t nextPacketNumber_ = 0;
  int probes_ = 0;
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
      if (received == UINT64_MAX) continue;
      while (auto bytes = m.read(id)) {
        if (!check(id, false, received, *bytes)) return;
      }
      if (received == config.bytesPerStreamEachWay && m.isStreamReceiveComplete(id) && m.isStreamClosed(id)) {
        m.closeStream(id);
        received = UINT64_MAX;
        ++clientDone;
      }
    }
  }

  void runServer(StreamManager& m) {
    for (std::uint64_t id : m.activeStreamIDs()) {
      auto& received = serverReceived[id];
      while (auto bytes = m.read(id)) {
        if (!check(id, true, received, *bytes)) return;
      }
      if (!serverAnswered[id] && received == config.bytesPerStreamEachWay && m.isStreamReceiveComplete(id)) {
        m.write(id, content(id >> 2, false, config.bytesPerStreamEachWay));
        m.finish(id);
        serverAnswered[id] = true;
      }
      if (serverAnswered[id] && m.isStreamClosed(id)) {
        m.closeStream(id);
        ++serverDone;
      }
    }
  }
};

}  // namespace

SimulationResult runLossyLinkSimulation(const SimulationConfig& config) {
  SimulationResult result;
  Endpoint client(true, config, result);
  Endpoint server(false, config, result);
  Link toServer(config, config.seed * 2 + 1);
  Link toClient(config, config.seed * 2 + 2);
  Applications apps{config, result, {}, {}};

  const Instant start = Instant(std::chrono::seconds(1));
  Instant now = start;
  for (; result.steps < 50'000'000; ++result.steps) {
    client.onTimers(now);
    server.onTimers(now);
    apps.runClient(client.streams());
    apps.runServer(server.streams());
    if (!result.byteExact) {
      result.failure = "received bytes differ from those written";
      break;
    }
    if (apps.done()) {
      result.completed = true;
      break;
    }
    while (auto p = client.poll(now)) toServer.send(std::move(*p), now, result);
    while (auto p = server.poll(now)) toClient.send(std::move(*p), now, result);
    if (client.failed() || server.failed()) {
      result.failure = client.failed() ? "client: " + client.failure() : "server: " + server.failure();
      break;
    }

    std::optional<Instant> next;
    for (auto t : {toServer.nextArrival(), toClient.nextArrival(), client.nextTimeout(now), server.nextTimeout(now)}) {
      if (t && (!next || *t < *next)) next = t;
    }
    if (!next) {
      result.failure = "stalled: nothing in flight and no timer armed";
      break;
    }
    now = std::max(*next, now + 1us);
    if (now - start > config.timeLimit) {
      result.failure = "time limit reached";
      break;
    }
    while (auto d = toServer.popArrived(now)) server.receive(*d, now);
    while (auto d = toClient.popArrived(now)) client.receive(*d, now);
  }
  result.elapsed = now - start;
  return result;
}

}  // namespace corvalis::quic::sim

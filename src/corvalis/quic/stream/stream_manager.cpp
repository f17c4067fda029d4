/*
 * Keeps the streams of one QUIC connection, from opening to release, and joins them with the
 * connection's flow control. Incoming frames find or create their stream through resolveLocked,
 * are checked against the credit, and are then counted in flowController_. Application calls use
 * findLocked and so never create a stream. Whatever gives a stream something to send ends in
 * enqueueLocked or pendingControlStreams_, which appendStreamFramesTo and appendFlowControlFrames
 * drain. closeStream undoes all of this for one stream. No method here takes a lock, so calls must
 * not overlap.
 */
#include "corvalis/quic/stream/stream_manager.h"

#include <algorithm>
#include <limits>

#include "corvalis/common/corvalis_logging.h"

namespace corvalis::quic {

namespace {

// Ceiling at which the count of bytes sent sticks instead of wrapping round to a small number.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// The logger is made on the first call, and later calls return the same object.
const Logger& managerLogger() {
  // Never destroyed: an event loop may still log while the program ends.
  static const Logger& logger = *new Logger(CorvalisLogging::logger("quic.stream.manager"));
  return logger;
}

// The peer's per-stream data limits are left out on purpose of this config: the manager keeps them
// in its initialSendMaxData fields and hands them to each DataStream as its send limit.
FlowController::Config flowConfig(bool isClient, const StreamManager::Limits& l) {
  FlowController::Config c;
  c.isClient = isClient;
  c.initialMaxData = l.initialMaxData;
  c.initialMaxStreamDataBidiLocal = l.initialMaxStreamDataBidiLocal;
  c.initialMaxStreamDataBidiRemote = l.initialMaxStreamDataBidiRemote;
  c.initialMaxStreamDataUni = l.initialMaxStreamDataUni;
  c.initialMaxStreamsBidi = l.initialMaxStreamsBidi;
  c.initialMaxStreamsUni = l.initialMaxStreamsUni;
  c.peerMaxData = l.peerInitialMaxData;
  c.peerMaxStreamsBidi = l.peerInitialMaxStreamsBidi;
  c.peerMaxStreamsUni = l.peerInitialMaxStreamsUni;
  c.autoUpdateThreshold = 0.5;
  return c;
}

}  // namespace

// ---- StreamManagerError ----------------------------------------------------------

StreamManagerError StreamManagerError::streamLimitReached(bool bidirectional) {
  StreamManagerError e(Kind::streamLimitReached,
                       std::string("stream limit reached for ") + (bidirectional ? "bidirectional" : "unidirectional") +
                           " streams");
  e.bidirectional_ = bidirectional;
  return e;
}

StreamManagerError StreamManagerError::streamNotFound(std::uint64_t id) {
  StreamManagerError e(Kind::streamNotFound, "stream not found: " + std::to_string(id));
  e.streamID_ = id;
  return e;
}

StreamManagerError StreamManagerError::invalidStreamID(std::uint64_t id) {
  StreamManagerError e(Kind::invalidStreamID, "invalid stream ID: " + std::to_string(id));
  e.streamID_ = id;
  return e;
}

StreamManagerError StreamManagerError::streamAlreadyExists(std::uint64_t id) {
  StreamManagerError e(Kind::streamAlreadyExists, "stream already exists: " + std::to_string(id));
  e.streamID_ = id;
  return e;
}

StreamManagerError StreamManagerError::streamError(const StreamError& error) {
  // The message is copied from the stream's error and the error itself is kept beside it, because
  // transportErrorCode asks it for the code.
  StreamManagerError e(Kind::streamError, error.what());
  e.streamError_ = error;
  return e;
}

StreamManagerError StreamManagerError::connectionFlowControlViolation() {
  return StreamManagerError(Kind::connectionFlowControlViolation, "connection flow control violation");
}

// Maps the error to the code for closing the connection. A wrapped StreamError decides for itself;
// 0x05 stands in only when none is stored.
std::uint64_t StreamManagerError::transportErrorCode() const noexcept {
  switch (kind_) {
    case Kind::streamLimitReached: return 0x04;  // STREAM_LIMIT_ERROR
    case Kind::connectionFlowControlViolation: return 0x03;
    case Kind::streamError: return streamError_ ? streamError_->transportErrorCode() : 0x05;
    case Kind::streamNotFound:
    case Kind::invalidStreamID:
    case Kind::streamAlreadyExists: return 0x05;  // STREAM_STATE_ERROR
  }
  return 0x01;
}

// ---- construction ----------------------------------------------------------------

StreamManager::StreamManager(bool isClient, std::uint64_t initialMaxData, std::uint64_t initialMaxStreamDataBidiLocal,
                             std::uint64_t initialMaxStreamDataBidiRemote, std::uint64_t initialMaxStreamDataUni,
                             std::uint64_t initialMaxStreamsBidi, std::uint64_t initialMaxStreamsUni,
                             std::uint64_t peerInitialMaxData, std::uint64_t peerInitialMaxStreamDataBidiLocal,
                             std::uint64_t peerInitialMaxStreamDataBidiRemote, std::uint64_t peerInitialMaxStreamDataUni,
                             std::uint64_t peerInitialMaxStreamsBidi, std::uint64_t peerInitialMaxStreamsUni,
                             std::uint64_t maxBufferSize)
    : StreamManager(isClient, Limits{initialMaxData, initialMaxStreamDataBidiLocal, initialMaxStreamDataBidiRemote,
                                     initialMaxStreamDataUni, initialMaxStreamsBidi, initialMaxStreamsUni,
                                     peerInitialMaxData, peerInitialMaxStreamDataBidiLocal,
                                     peerInitialMaxStreamDataBidiRemote, peerInitialMaxStreamDataUni,
                                     peerInitialMaxStreamsBidi, peerInitialMaxStreamsUni, maxBufferSize}) {}

// The reassembly budget, shared by all streams, is twice the connection's receive window but at
// least kMinOutOfOrderLimit. A window of 1,000,000 asks for 2,000,000. A window above half of
// UINT64_MAX gives UINT64_MAX, since doubling it would wrap to a small budget.
StreamManager::StreamManager(bool isClient, const Limits& limits)
    : reassemblyBudget_(std::make_shared<ReassemblyBudget>(
          std::max(kMinOutOfOrderLimit, limits.initialMaxData > UINT64_MAX / 2 ? UINT64_MAX : 2 * limits.initialMaxData))),
      flowController_(flowConfig(isClient, limits)),
      isClient_(isClient),
      initialSendMaxDataBidiLocal_(limits.peerInitialMaxStreamDataBidiLocal),
      initialSendMaxDataBidiRemote_(limits.peerInitialMaxStreamDataBidiRemote),
      initialSendMaxDataUni_(limits.peerInitialMaxStreamDataUni),
      maxBufferSize_(limits.maxBufferSize) {}

// ---- opening and lookup ----------------------------------------------------------

std::uint64_t StreamManager::openStream(bool bidirectional, StreamPriority priority) {
  // Checked before the index is taken, so a refused call uses up no stream ID.
  if (!flowController_.canOpenStream(bidirectional)) throw StreamManagerError::streamLimitReached(bidirectional);
  std::uint64_t& next = bidirectional ? nextLocalBidiStreamIndex_ : nextLocalUniStreamIndex_;
  // A client's second bidirectional stream has index 1 and becomes ID 4; its first unidirectional
  // one has index 0 and becomes ID 2.
  const std::uint64_t id = StreamID::make(next, isClient_, bidirectional);
  ++next;
  // The peer names its limits from its own side: a stream opened here is remote to the peer, so
  // its "bidi remote" value bounds what may be sent. The receive limit is this side's own and so
  // uses "bidi local".
  const std::uint64_t sendLimit = bidirectional ? initialSendMaxDataBidiRemote_ : initialSendMaxDataUni_;
  const std::uint64_t recvLimit =
      bidirectional ? flowController_.initialMaxStreamDataBidiLocal() : flowController_.initialMaxStreamDataUni();
  const Logger& log = managerLogger();
  if (log.isEnabled(LogLevel::debug)) {
    log.log(LogLevel::debug, "Opening stream " + std::to_string(id) + ": sendLimit=" + std::to_string(sendLimit) +
              ", recvLimit=" + std::to_string(recvLimit), "QUICStream/StreamManager", __func__, __LINE__);
  }
  streams_.emplace(id, std::make_shared<DataStream>(id, isClient_, sendLimit, recvLimit, receiveBufferCapLocked(id),
                                                   priority, chunkPool_, reassemblyBudget_));
  flowController_.recordLocalStreamOpened(bidirectional);
  flowController_.initializeStream(id);
  return id;
}

bool StreamManager::canOpenStream(bool bidirectional) const {
  return flowController_.canOpenStream(bidirectional);
}

StreamIdentifier StreamManager::openTypedStream(bool bidirectional, StreamPriority priority) {
  return StreamIdentifier(openStream(bidirectional, priority));
}

// Returns a borrowed pointer, or nullptr for an ID with no live stream. streams_ owns the object,
// so the pointer is dead once closeStream or closeAllStreams has removed the entry.
DataStream* StreamManager::findLocked(std::uint64_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

std::uint64_t StreamManager::receiveBufferCapLocked(std::uint64_t id) const {
  // The buffer takes whatever the stream's credit lets the peer send before the application reads.
  return std::max(maxBufferSize_, flowController_.maxStreamWindow(id));
}

// Creates exactly one stream and does not check or count it. resolveLocked must have checked the
// stream limit before and must record the opening afterwards.
DataStream* StreamManager::createPeerStreamLocked(std::uint64_t id) {
  const bool bidi = StreamID::isBidirectional(id);
  // The mirror image of openStream: the peer opened this stream, so its "bidi local" value bounds
  // sending here, and this side's "bidi remote" value bounds receiving.
  const std::uint64_t sendLimit = bidi ? initialSendMaxDataBidiLocal_ : initialSendMaxDataUni_;
  const std::uint64_t recvLimit =
      bidi ? flowController_.initialMaxStreamDataBidiRemote() : flowController_.initialMaxStreamDataUni();
  auto stream = std::make_shared<DataStream>(id, isClient_, sendLimit, recvLimit, receiveBufferCapLocked(id),
                                             StreamPriority(3, false), chunkPool_, reassemblyBudget_);
  streams_.emplace(id, stream);
  flowController_.initializeStream(id);
  // False means the transport still has the stream. closeStream turns it to true, and releaseHold
  // removes the entry.
  if (holdPeerStreams_) peerStreamHolds_.emplace(id, false);
  return stream.get();
}

// Has three outcomes: the live stream, created if the peer may open it; nullptr for a stream that
// existed and is gone, so that callers can ignore late frames; or an exception for an ID that is
// not allowed.
DataStream* StreamManager::resolveLocked(std::uint64_t id) {
  if (auto s = findLocked(id)) return s;
  const StreamIdentifier sid(id);
  const bool bidi = sid.isBidirectional();
  const std::uint64_t index = sid.streamIndex();
  if (sid.isLocal(isClient_)) {
    const std::uint64_t next = bidi ? nextLocalBidiStreamIndex_ : nextLocalUniStreamIndex_;
    if (index < next) return nullptr;  // opened and since closed
    // Only this side may open its own IDs, so a peer naming one that was never opened has made a
    // protocol error.
    throw StreamManagerError::invalidStreamID(id);
  }
  const std::uint64_t opened =
      bidi ? flowController_.openRemoteBidiStreams() : flowController_.openRemoteUniStreams();
  if (index < opened) return nullptr;  // existed and was closed: never re-created
  // Tests the highest index before anything is created, so a refused ID leaves no lower streams
  // behind.
  if (!flowController_.canAcceptRemoteStreamIndex(index, bidi)) throw StreamManagerError::streamLimitReached(bidi);
  // Opening stream N of a type opens the lower ones of that type too.
  DataStream* created = nullptr;
  // On a server with no client streams yet, a frame for ID 8 has index 2 and creates 0, 4 and 8.
  // The last one created is the stream asked for.
  for (std::uint64_t i = opened; i <= index; ++i) {
    created = createPeerStreamLocked(StreamID::make(i, !isClient_, bidi));
  }
  // Recorded once for the whole range, after the loop. From then on, an index in the range with no
  // live stream counts as closed and is not created again.
  flowController_.recordRemoteStreamsOpenedThrough(index, bidi);
  return created;
}

std::uint64_t StreamManager::getOrCreateStream(std::uint64_t id) {
  // Here a stream already closed is an error, unlike in the frame handlers, which drop the frame.
  if (!resolveLocked(id)) throw StreamManagerError::streamNotFound(id);
  return id;
}

StreamIdentifier StreamManager::getOrCreateStream(StreamIdentifier id) {
  return StreamIdentifier(getOrCreateStream(id.rawValue()));
}

bool StreamManager::hasStream(std::uint64_t id) const {
  return streams_.count(id) != 0;
}

// Tells a stream that is gone from one that never was. IDs of a type are opened without holes, so
// an index below the count opened must have existed. For a client that opened 0 and 4, the next
// index is 2: a missing 4 was released, while 8 was never opened.
bool StreamManager::wasReleasedLocked(std::uint64_t id) const {
  if (streams_.count(id) != 0) return false;
  const StreamIdentifier sid(id);
  const bool bidi = sid.isBidirectional();
  if (sid.isLocal(isClient_)) return sid.streamIndex() < (bidi ? nextLocalBidiStreamIndex_ : nextLocalUniStreamIndex_);
  return sid.streamIndex() < peerStreamsOpened(bidi);
}

std::uint64_t StreamManager::peerStreamsOpened(bool bidirectional) const {
  return bidirectional ? flowController_.openRemoteBidiStreams() : flowController_.openRemoteUniStreams();
}

std::int64_t StreamManager::activeStreamCount() const {
  return static_cast<std::int64_t>(streams_.size());
}

// The result is a copy, so a caller can close streams while walking it. The order is whatever
// streams_ yields.
std::vector<std::uint64_t> StreamManager::activeStreamIDs() const {
  std::vector<std::uint64_t> ids;
  ids.reserve(streams_.size());
  for (const auto& [id, s] : streams_) ids.push_back(id);
  return ids;
}

std::vector<StreamIdentifier> StreamManager::activeStreamIdentifiers() const {
  std::vector<StreamIdentifier> out;
  for (std::uint64_t id : activeStreamIDs()) out.emplace_back(id);
  return out;
}

// ---- incoming frames -------------------------------------------------------------

void StreamManager::receive(const StreamFrame& frame) {
  // A stream already closed gives nullptr, and its late or repeated data is dropped without an
  // error.
  auto stream = resolveLocked(frame.streamID);
  if (!stream) return;
  // Copied before the stream takes the frame, because the frame may move it to another state and
  // the counting below depends on the old one.
  const StreamState before = stream->state();
  const std::uint64_t end = frame.offset + frame.data.size();
  // With 100 as the highest offset so far, 50 bytes at offset 150 end at 200 and use 100 bytes of
  // connection credit, not 50. A retransmission that ends at or below 100 uses none.
  const std::uint64_t highest = flowController_.streamBytesReceived(frame.streamID);
  // The whole growth of the stream's highest offset counts, gaps included.
  const std::uint64_t increment = end > highest ? end - highest : 0;
  // Must come before stream->receive, so that a frame beyond the connection's credit is never
  // stored in the stream.
  if (!flowController_.canReceive(increment)) throw StreamManagerError::connectionFlowControlViolation();
  try {
    stream->receive(frame);
  } catch (const StreamError& e) {
    throw StreamManagerError::streamError(e);
  }
  // Counted only if the stream was still receiving before this frame. The stream's own count is
  // raised first, and what that call returns goes to the connection's count.
  if (before.recvState == RecvState::recv || before.recvState == RecvState::sizeKnown) {
    flowController_.recordBytesReceived(flowController_.recordStreamBytesReceived(frame.streamID, end));
  }
  // The application has given up reading, so no later read will return the credit for these bytes;
  // it is returned here for each frame that arrives.
  if (stream->isReceiveStopped()) {
    returnUnreadCreditLocked(frame.streamID);
    releaseIfClosedLocked(frame.streamID, *stream);
  }
}

void StreamManager::returnUnreadCreditLocked(std::uint64_t id) {
  // Bytes nobody will read count as consumed: the connection's credit goes on.
  const std::uint64_t received = flowController_.streamBytesReceived(id);
  // With 500 bytes received and 200 consumed, 300 are returned. They are recorded on the stream as
  // well, because closeStream compares the same two counts and would otherwise return them again.
  const std::uint64_t consumed = flowController_.streamBytesConsumed(id);
  if (received <= consumed) return;
  flowController_.recordBytesConsumed(received - consumed);
  flowController_.recordStreamBytesConsumed(id, received - consumed);
}

// When this closes the stream, the reference passed in is dead on return. Callers therefore make
// it their last use of the stream.
void StreamManager::releaseIfClosedLocked(std::uint64_t id, const DataStream& s) {
  if (s.isClosed()) closeStream(id);
}

void StreamManager::handleResetStream(const ResetStreamFrame& frame) {
  auto stream = resolveLocked(frame.streamID);
  if (!stream) return;
  if (stream->isSendOnly()) throw StreamManagerError::streamError(StreamError::cannotReceiveOnSendOnlyStream());
  // Both limits are tested before the stream or the counters change. The final size counts like
  // data up to that offset, even if most of those bytes never arrive.
  const std::uint64_t streamLimit = stream->state().recvMaxData;
  if (frame.finalSize > streamLimit) throw StreamError::flowControlViolation(streamLimit, frame.finalSize);
  const std::uint64_t highest = flowController_.streamBytesReceived(frame.streamID);
  const std::uint64_t increment = frame.finalSize > highest ? frame.finalSize - highest : 0;
  if (!flowController_.canReceive(increment)) throw StreamManagerError::connectionFlowControlViolation();
  // Read before the call that sets it. A repeated RESET_STREAM still has its final size handled by
  // the stream, but must not be counted a second time.
  const bool wasReset = stream->isResetByPeer();
  stream->handleResetStream(frame.applicationErrorCode, frame.finalSize);  // StreamError passes through
  if (wasReset) return;
  // Say the final size is 1000, the highest offset 600 and 200 bytes were read. The connection
  // then counts 400 more received, and the step below counts 800 as consumed, so its credit is
  // whole again.
  flowController_.recordBytesReceived(flowController_.recordStreamBytesReceived(frame.streamID, frame.finalSize));
  // Bytes the application will never read return their connection credit.
  const std::uint64_t consumed = flowController_.streamBytesConsumed(frame.streamID);
  if (frame.finalSize > consumed) {
    flowController_.recordBytesConsumed(frame.finalSize - consumed);
    flowController_.recordStreamBytesConsumed(frame.streamID, frame.finalSize - consumed);
  }
  releaseIfClosedLocked(frame.streamID, *stream);
}

// Guards the frames that steer this side's sending. On a client, ID 3 is a server's unidirectional
// stream with nothing to send, so it throws; ID 1 passes and may be opened; ID 4 passes only once
// this side has opened it.
void StreamManager::checkPeerMayControlSendingLocked(std::uint64_t id) const {
  const StreamIdentifier sid(id);
  if (sid.isLocal(isClient_)) {
    const std::uint64_t next = sid.isBidirectional() ? nextLocalBidiStreamIndex_ : nextLocalUniStreamIndex_;
    if (sid.streamIndex() >= next) throw StreamManagerError::invalidStreamID(id);  // never opened
  } else if (sid.isUnidirectional()) {
    throw StreamManagerError::streamError(StreamError::cannotSendOnReceiveOnlyStream());
  }
}

void StreamManager::handleStopSending(const StopSendingFrame& frame) {
  // Must run before resolveLocked, which would otherwise create a unidirectional stream of the
  // peer for a frame that is not allowed on it.
  checkPeerMayControlSendingLocked(frame.streamID);
  // For a bidirectional stream of the peer not seen yet, the frame opens it (RFC 9000 section 3.2).
  if (auto s = resolveLocked(frame.streamID)) {
    s->handleStopSending(frame.applicationErrorCode);
    // Leaves the queues at once, so that appendStreamFramesTo does not visit the stream for data
    // the peer no longer wants. Any control frame in answer goes out through
    // appendFlowControlFrames.
    dequeueLocked(frame.streamID, *s);
    if (s->hasPendingControlFrames()) pendingControlStreams_.insert(frame.streamID);
  }
}

void StreamManager::handleMaxStreamData(const MaxStreamDataFrame& frame) {
  checkPeerMayControlSendingLocked(frame.streamID);
  // For a bidirectional stream of the peer not seen yet, the frame opens it and the credit is kept
  // for the data to come (RFC 9000 sections 3.2 and 19.10).
  if (auto s = resolveLocked(frame.streamID)) {
    s->updateSendMaxData(frame.maxStreamData);
    // A stream blocked by its own window has left newBytesQueues_, so the new credit has to put it
    // back or its data would stay unsent.
    enqueueLocked(frame.streamID, *s);
  }
}

void StreamManager::handleMaxData(const MaxDataFrame& frame) {
  // No stream needs queueing here. When the connection's window is closed, appendStreamFramesTo
  // returns before it takes a stream out, so those streams are still waiting.
  flowController_.updateConnectionSendLimit(frame.maxData);
}

void StreamManager::handleMaxStreams(const MaxStreamsFrame& frame) {
  flowController_.updateRemoteStreamLimit(frame.maxStreams, frame.isBidirectional);
}

// Gives the same limits as openStream and createPeerStreamLocked. On a client, its own stream 4
// gets the peer's "bidi remote" value and the server's stream 1 gets "bidi local".
std::uint64_t StreamManager::sendLimitForLocked(std::uint64_t id) const {
  if (StreamID::isUnidirectional(id)) return initialSendMaxDataUni_;
  return StreamIdentifier(id).isLocal(isClient_) ? initialSendMaxDataBidiRemote_ : initialSendMaxDataBidiLocal_;
}

void StreamManager::updatePeerStreamDataLimits(std::uint64_t bidiLocal, std::uint64_t bidiRemote, std::uint64_t uni) {
  const Logger& log = managerLogger();
  if (log.isEnabled(LogLevel::debug)) {
    std::vector<std::uint64_t> ids;
    for (const auto& [id, s] : streams_) ids.push_back(id);
    // Sorted for the log only; the update itself needs no order.
    std::sort(ids.begin(), ids.end());
    std::string list = "[";
    for (std::size_t i = 0; i < ids.size(); ++i) {
      // A separator that may be empty, put in front of the number's text, is an insert at the
      // start of that text, which g++ 12 misreads after link-time inlining as a copy of more
      // than half the address space (-Wstringop-overflow): appended one after the other.
      if (i > 0) list += ", ";
      list += std::to_string(ids[i]);
    }
    list += "]";
    log.log(LogLevel::debug, "Updating peer stream data limits: bidiLocal=" + std::to_string(bidiLocal) +
              ", bidiRemote=" + std::to_string(bidiRemote) + ", uni=" + std::to_string(uni), "QUICStream/StreamManager", __func__, __LINE__);
    log.log(LogLevel::debug, "Existing streams before update: " + list, "QUICStream/StreamManager", __func__, __LINE__);
  }
  // Stored before the loop because sendLimitForLocked reads these fields, and they also serve the
  // streams opened later.
  initialSendMaxDataBidiLocal_ = bidiLocal;
  initialSendMaxDataBidiRemote_ = bidiRemote;
  initialSendMaxDataUni_ = uni;
  for (const auto& [id, s] : streams_) {
    const std::uint64_t limit = sendLimitForLocked(id);
    if (log.isEnabled(LogLevel::debug)) {
      log.log(LogLevel::debug, "Updating stream " + std::to_string(id) + " send limit to " + std::to_string(limit),
              "QUICStream/StreamManager", __func__, __LINE__);
    }
    s->updateSendMaxData(limit);
    // A larger limit may unblock a stream that already holds buffered data.
    enqueueLocked(id, *s);
  }
}

// Wider than updatePeerStreamDataLimits: it also replaces the connection's send limit and both
// stream counts, and it goes through the reset calls instead of the update ones.
void StreamManager::resetPeerLimits(std::uint64_t maxData, std::uint64_t bidiLocal, std::uint64_t bidiRemote,
                                    std::uint64_t uni, std::uint64_t maxStreamsBidi, std::uint64_t maxStreamsUni) {
  flowController_.resetConnectionSendLimit(maxData);
  flowController_.resetRemoteStreamLimit(maxStreamsBidi, true);
  flowController_.resetRemoteStreamLimit(maxStreamsUni, false);
  initialSendMaxDataBidiLocal_ = bidiLocal;
  initialSendMaxDataBidiRemote_ = bidiRemote;
  initialSendMaxDataUni_ = uni;
  for (const auto& [id, s] : streams_) {
    s->resetSendMaxData(sendLimitForLocked(id));
    enqueueLocked(id, *s);
  }
}

// ---- application data ------------------------------------------------------------

void StreamManager::write(std::uint64_t streamID, std::span<const std::uint8_t> data,
                          std::shared_ptr<const void> keepAlive) {
  // Looks the stream up without creating it, so a write to a stream never opened or already
  // released throws streamNotFound.
  auto s = findLocked(streamID);
  if (!s) throw StreamManagerError::streamNotFound(streamID);
  try {
    // Ownership of keepAlive passes to the stream's write. If that throws, the error is wrapped
    // and the queues stay as they were.
    s->write(data, std::move(keepAlive));
  } catch (const StreamError& e) {
    throw StreamManagerError::streamError(e);
  }
  enqueueLocked(streamID, *s);
}

void StreamManager::finish(std::uint64_t streamID) {
  auto s = findLocked(streamID);
  if (!s) throw StreamManagerError::streamNotFound(streamID);
  try {
    s->finish();
  } catch (const StreamError& e) {
    throw StreamManagerError::streamError(e);
  }
  // A FIN with no data left before it needs no credit, so this can queue the stream even when its
  // window is closed.
  enqueueLocked(streamID, *s);
}

std::optional<std::vector<std::uint8_t>> StreamManager::read(std::uint64_t streamID) {
  auto s = findLocked(streamID);
  // An unknown or released stream gives nullopt, not an exception.
  if (!s) return std::nullopt;
  auto bytes = s->read();
  if (bytes && !bytes->empty()) {
    // The consumption must be recorded before releaseIfClosedLocked below. closeStream returns the
    // credit of everything not yet consumed, and would count these bytes as unread.
    flowController_.recordBytesConsumed(bytes->size());
    flowController_.recordStreamBytesConsumed(streamID, bytes->size());
    // Reading is what makes new stream credit due; the mark has appendFlowControlFrames look at
    // this stream next time.
    markCreditCheckLocked(streamID, *s);
  }
  // Taking the last bytes may have been all the stream was waiting for. The bytes are already held
  // in a local, so they survive the release.
  releaseIfClosedLocked(streamID, *s);
  return bytes;
}

void StreamManager::resetStream(std::uint64_t streamID, std::uint64_t errorCode) {
  auto s = findLocked(streamID);
  if (!s) throw StreamManagerError::streamNotFound(streamID);
  s->requestReset(errorCode);
  // Queued data is given up in favour of the reset, which waits in pendingControlStreams_.
  dequeueLocked(streamID, *s);
  if (s->hasPendingControlFrames()) pendingControlStreams_.insert(streamID);
}

void StreamManager::stopSending(std::uint64_t streamID, std::uint64_t errorCode) {
  auto s = findLocked(streamID);
  if (!s) throw StreamManagerError::streamNotFound(streamID);
  s->requestStopSending(errorCode);
  if (s->hasPendingControlFrames()) pendingControlStreams_.insert(streamID);
  // Bytes already buffered give their credit back now; those still on their way are dealt with in
  // receive. This has to precede the release, which forgets the stream's counts.
  if (s->isReceiveStopped()) returnUnreadCreditLocked(streamID);
  releaseIfClosedLocked(streamID, *s);
}

void StreamManager::closeStream(std::uint64_t id) {
  auto it = streams_.find(id);
  // A peer's stream that goes hands its slot back: MAX_STREAMS follows (RFC 9000 section 4.6).
  if (it == streams_.end()) return;
  // The queue marks live inside the stream, so it has to leave the queues before it is erased.
  dequeueLocked(id, *it->second);
  // Unread bytes of a forgotten stream return their connection credit.
  const std::uint64_t received = flowController_.streamBytesReceived(id);
  const std::uint64_t consumed = flowController_.streamBytesConsumed(id);
  if (received > consumed) flowController_.recordBytesConsumed(received - consumed);
  streams_.erase(it);
  flowController_.removeStream(id);
  maxStreamDataLost_.erase(id);
  pendingControlStreams_.erase(id);
  // Streams opened by this side take no slot from the limit granted to the peer.
  if (!StreamIdentifier(id).isRemote(isClient_)) return;
  // A stream the application still holds keeps its slot until the hold goes.
  if (const auto hold = peerStreamHolds_.find(id); hold != peerStreamHolds_.end()) {
    // The transport is done but the application is not: true tells releaseHold to return the slot.
    hold->second = true;
    return;
  }
  flowController_.recordRemoteStreamClosed(StreamID::isBidirectional(id));
}

// The slot goes back once both sides have let go, in either order. If the transport was first, the
// flag is true and the slot is returned here. If the application was first, the entry is simply
// removed, and closeStream, finding no hold, returns the slot. True means that a slot was returned
// by this call.
bool StreamManager::releaseHold(std::uint64_t id) {
  const auto hold = peerStreamHolds_.find(id);
  if (hold == peerStreamHolds_.end()) return false;
  const bool released = hold->second;
  peerStreamHolds_.erase(hold);
  if (!released) return false;  // the slot goes back when the transport releases the stream
  flowController_.recordRemoteStreamClosed(StreamID::isBidirectional(id));
  return true;
}

void StreamManager::setPriority(StreamPriority priority, std::uint64_t id) {
  auto s = findLocked(id);
  if (!s) throw StreamManagerError::streamNotFound(id);
  s->setPriority(priority);
  // The new priority is set first, because enqueueLocked compares it with the urgency the stream
  // was queued under and moves the stream if they differ.
  enqueueLocked(id, *s);
}

StreamPriority StreamManager::priority(std::uint64_t id) const {
  auto s = findLocked(id);
  if (!s) throw StreamManagerError::streamNotFound(id);
  return s->priority();
}

// ---- status ----------------------------------------------------------------------

bool StreamManager::hasDataToRead(std::uint64_t streamID) const {
  // This and the similar queries answer false for a stream that is not live. They do not tell a
  // released stream from one never opened; isStreamClosed does.
  auto s = findLocked(streamID);
  return s && s->hasDataToRead();
}

bool StreamManager::isStreamReceiveComplete(std::uint64_t streamID) const {
  auto s = findLocked(streamID);
  return s && s->isReceiveComplete();
}

bool StreamManager::isStreamResetByPeer(std::uint64_t streamID) const {
  auto s = findLocked(streamID);
  return s && s->isResetByPeer();
}

bool StreamManager::isStreamReceiveStopped(std::uint64_t streamID) const {
  auto s = findLocked(streamID);
  return s && s->isReceiveStopped();
}

bool StreamManager::hasDataToSend(std::uint64_t streamID) const {
  auto s = findLocked(streamID);
  return s && s->hasDataToSend();
}

std::optional<std::uint64_t> StreamManager::bufferedSendBytes(std::uint64_t streamID) const {
  auto s = findLocked(streamID);
  // nullopt means that nothing can be written, which a caller must keep apart from 0, an empty
  // buffer on a writable stream.
  if (!s || !s->acceptsWrites()) return std::nullopt;
  return s->bufferedSendBytes();
}

bool StreamManager::isStreamClosed(std::uint64_t streamID) const {
  auto s = findLocked(streamID);
  // A released stream counts as closed, one never opened does not.
  return s ? s->isClosed() : wasReleasedLocked(streamID);
}

bool StreamManager::hasPendingStreamData() const {
  // True means that a stream is queued, not that a frame will come out: new bytes also wait here
  // while the connection's window is closed.
  if (!creditFreeQueue_.empty()) return true;
  for (const auto& q : newBytesQueues_) {
    if (!q.empty()) return true;
  }
  return false;
}

bool StreamManager::hasPendingFlowControlFrames() const {
  // May be true although no frame follows: a stream in creditCheck_ need not be due for more
  // credit. appendFlowControlFrames empties the list either way.
  return !creditCheck_.empty() || maxDataLost_ || !maxStreamDataLost_.empty() || maxStreamsLost_[0] ||
         maxStreamsLost_[1] || !pendingControlStreams_.empty() || flowController_.maxDataDue() ||
         flowController_.maxStreamsDue(true) || flowController_.maxStreamsDue(false);
}

std::optional<StreamState> StreamManager::streamState(std::uint64_t streamID) const {
  auto s = findLocked(streamID);
  if (!s) return std::nullopt;
  return s->state();
}

// ---- send queues -------------------------------------------------------------

void StreamManager::enqueueLocked(std::uint64_t id, DataStream& s) {
  // The marks mirror membership in the queues, so calling this repeatedly never queues a stream
  // twice. A stream can be in the credit-free queue and in one urgency queue at the same time.
  DataStream::SendQueueMarks& m = s.sendQueueMarks();
  if (!m.creditFree && s.hasCreditFreeFrames()) {
    m.creditFree = true;
    creditFreeQueue_.push_back(id);
  }
  // Keeps the index in 0 to 7: an urgency of 9 is queued as 7.
  const std::uint8_t urgency = std::min<std::uint8_t>(s.priority().urgency, 7);
  // m.urgency is the queue the stream is in, which may no longer match its priority. Going from
  // urgency 3 to 1 takes it out of queue 3, and the next step puts it at the back of queue 1 if it
  // has new bytes.
  if (m.newBytes && m.urgency != urgency) {
    newBytesQueues_[m.urgency].remove(id);
    m.newBytes = false;
  }
  if (!m.newBytes && s.hasNewBytesToSend()) {
    m.newBytes = true;
    m.urgency = urgency;
    newBytesQueues_[urgency].push_back(id);
  }
}

void StreamManager::dequeueLocked(std::uint64_t id, DataStream& s) {
  DataStream::SendQueueMarks& m = s.sendQueueMarks();
  if (m.creditFree) {
    creditFreeQueue_.remove(id);
    m.creditFree = false;
  }
  if (m.newBytes) {
    // Uses the remembered urgency, not the present priority, since only that names the queue
    // holding the ID.
    newBytesQueues_[m.urgency].remove(id);
    m.newBytes = false;
  }
  if (m.creditCheck) {
    creditCheck_.erase(std::remove(creditCheck_.begin(), creditCheck_.end(), id), creditCheck_.end());
    m.creditCheck = false;
  }
}

void StreamManager::markCreditCheckLocked(std::uint64_t id, DataStream& s) {
  // The mark keeps the ID in creditCheck_ once, however many reads happen between two looks.
  if (s.sendQueueMarks().creditCheck) return;
  s.sendQueueMarks().creditCheck = true;
  creditCheck_.push_back(id);
}

// ---- outgoing frames -------------------------------------------------------------

template <class Out>
std::int64_t StreamManager::appendStreamFramesTo(std::int64_t maxBytes, Out& out) {
  // The budget is what remains of maxBytes; the return value is the part used, in both phases
  // together.
  std::int64_t budget = maxBytes;
  // What needs no credit first: lost ranges, lost FINs, lone FINs. Each
  // stream in the queue is visited at most once.
  for (std::size_t visits = creditFreeQueue_.size(); visits > 0 && budget > 0 && !creditFreeQueue_.empty(); --visits) {
    const std::uint64_t id = creditFreeQueue_.front();
    creditFreeQueue_.pop_front();
    DataStream* stream = findLocked(id);
    if (stream == nullptr) continue;
    // Cleared to match the pop. Left set, it would make enqueueLocked take the stream for queued,
    // and its remaining frames would never be sent.
    stream->sendQueueMarks().creditFree = false;
    budget -= stream->appendCreditFreeFrames(budget, out);
    enqueueLocked(id, *stream);
  }
  // New bytes by urgency, round robin among streams of one urgency: a stream
  // that sent goes to the back of its queue. Streams blocked by their own
  // window leave the queue until the peer raises it; when the connection's
  // window is closed nothing is visited.
  for (auto& queue : newBytesQueues_) {
    if (budget <= 0) break;
    for (std::size_t visits = queue.size(); visits > 0 && !queue.empty(); --visits) {
      // Read again for each visit, because the stream before may have used part of the window.
      const std::uint64_t window = flowController_.connectionSendWindow();
      if (window == 0) return maxBytes - budget;
      const std::uint64_t id = queue.front();
      DataStream* stream = findLocked(id);
      if (stream == nullptr) {
        queue.pop_front();
        continue;
      }
      // Two counts are kept apart: the bytes used come off the budget, while the growth of the
      // send offset comes off the connection's window. Retransmissions leave that offset alone and
      // so cost no credit twice.
      const std::uint64_t sentBefore = stream->sendOffset();
      const std::int64_t used = stream->appendNewFrames(budget, window, out);
      budget -= used;
      const std::uint64_t newBytes = stream->sendOffset() - sentBefore;
      if (newBytes > 0) {
        std::uint64_t sent = flowController_.connectionBytesSent();
        bool blocked = flowController_.connectionBlocked();
        // Tested by subtraction, as the sum could wrap. With 10 left below kMax and 20 new bytes,
        // the count stops at kMax and the connection is marked blocked.
        if (newBytes > kMax - sent) {
          sent = kMax;
          blocked = true;
        } else {
          sent += newBytes;
        }
        // Reaching the limit exactly is enough: 900 sent plus 100 new under a limit of 1000 blocks
        // the connection. An earlier blocked state is carried over.
        if (sent >= flowController_.connectionSendLimit()) blocked = true;
        flowController_.setConnectionBytesSent(sent, blocked);
      }
      // A stream alone in its queue with more to send keeps its place: going
      // to the back would bring it to the front again.
      if (queue.size() != 1 || !stream->hasNewBytesToSend()) {
        // The pop and the mark go together, so that enqueueLocked can append the stream again.
        // With A and B queued and A having more to send, the queue becomes B, A.
        queue.pop_front();
        stream->sendQueueMarks().newBytes = false;
      }
      enqueueLocked(id, *stream);
      // Ends this urgency only. If some budget is left, the next queue still gets a try with it.
      if (used == 0 || budget <= 0) break;  // not even one frame fits any more
    }
  }
  return maxBytes - budget;
}

std::int64_t StreamManager::appendStreamFrames(std::int64_t maxBytes, std::vector<Frame>& out) {
  return appendStreamFramesTo(maxBytes, out);
}

std::int64_t StreamManager::appendStreamFrames(std::int64_t maxBytes, std::vector<StreamFrame>& out) {
  return appendStreamFramesTo(maxBytes, out);
}

std::vector<StreamFrame> StreamManager::generateStreamFrames(std::int64_t maxBytes) {
  std::vector<StreamFrame> result;
  appendStreamFramesTo(maxBytes, result);
  return result;
}

std::vector<Frame> StreamManager::generateFlowControlFrames() {
  std::vector<Frame> frames;
  appendFlowControlFrames(frames);
  return frames;
}

void StreamManager::appendFlowControlFrames(std::vector<Frame>& frames) {
  // A newly due limit replaces a lost one, so at most one MAX_DATA goes out. If none is due, the
  // current limit is repeated, not the value that was in the lost frame.
  if (auto f = flowController_.generateMaxData()) {
    frames.emplace_back(*f);
    maxDataLost_ = false;
  } else if (maxDataLost_) {
    frames.emplace_back(MaxDataFrame{flowController_.connectionRecvLimit()});
    maxDataLost_ = false;
  }
  // Only streams whose data was consumed since the last look can need more credit.
  for (std::uint64_t id : creditCheck_) {
    DataStream* s = findLocked(id);
    if (s == nullptr) continue;
    // Cleared before any of the skips below, so that the next read can put the stream on the list
    // again.
    s->sendQueueMarks().creditCheck = false;
    if (s->isSendOnly() || s->isReceiveStopped()) continue;  // a stopped stream gets no more credit
    const StreamState st = s->state();
    if (!(st.recvState == RecvState::recv || st.recvState == RecvState::sizeKnown)) continue;
    // With a final size of 5000 and a limit of 8000, the peer can already send everything.
    if (st.finalSize && st.recvMaxData >= *st.finalSize) continue;  // no more credit is needed
    if (auto f = flowController_.generateMaxStreamData(id)) {
      // The stream must know the raised limit before the peer does, or it would refuse data the
      // frame allows.
      s->updateRecvMaxData(f->maxStreamData);
      frames.emplace_back(*f);
      // The new frame carries a newer limit, so the lost one need not be repeated below.
      maxStreamDataLost_.erase(id);
    }
  }
  creditCheck_.clear();
  for (std::uint64_t id : maxStreamDataLost_) {
    DataStream* s = findLocked(id);
    if (s == nullptr) continue;
    const StreamState st = s->state();
    // Once the final size is known, the peer has no use for more credit, and the loss is
    // forgotten.
    if (st.recvState == RecvState::recv && !s->isReceiveStopped()) {
      frames.emplace_back(MaxStreamDataFrame{id, st.recvMaxData});
    }
  }
  maxStreamDataLost_.clear();
  for (bool bidi : {true, false}) {
    if (auto f = flowController_.generateMaxStreams(bidi)) {
      frames.emplace_back(*f);
      // Slot 1 is bidirectional and slot 0 unidirectional, the same as in onMaxStreamsLost.
      maxStreamsLost_[bidi ? 1 : 0] = false;
    } else if (maxStreamsLost_[bidi ? 1 : 0]) {
      frames.emplace_back(MaxStreamsFrame{bidi ? flowController_.maxLocalBidiStreams()
                                               : flowController_.maxLocalUniStreams(),
                                          bidi});
      maxStreamsLost_[bidi ? 1 : 0] = false;
    }
  }
  // Resets and stop requests, first sent or lost, are gathered here. The set is emptied after the
  // loop, since each live stream in it has been asked for its frames.
  for (std::uint64_t id : pendingControlStreams_) {
    if (DataStream* s = findLocked(id)) {
      s->takePendingControlFrames(frames);
      enqueueLocked(id, *s);  // a reset leaves nothing to send
    }
  }
  pendingControlStreams_.clear();
}

// Answers STOP_SENDING: each stream that needs a reset is reset with the error code the peer gave,
// and one without such a code is skipped. Nothing may be closed inside the loop, because erasing
// from streams_ would upset the iteration.
std::vector<ResetStreamFrame> StreamManager::generateResetFrames() {
  std::vector<ResetStreamFrame> out;
  for (const auto& [id, s] : streams_) {
    if (!s->needsResetStream()) continue;
    const auto code = s->stopSendingErrorCode();
    if (!code) continue;
    if (auto f = s->generateResetStream(*code)) {
      out.push_back(*f);
      dequeueLocked(id, *s);
    }
  }
  return out;
}

std::uint64_t StreamManager::receiveMemoryAllocated() const {
  // The pool is shared by the streams, so it is counted once, outside the loop.
  std::uint64_t total = reassemblyBudget_->pooledBytes();
  for (const auto& [id, s] : streams_) total += s->receiveMemoryAllocated();
  return total;
}

std::optional<std::uint64_t> StreamManager::receiveWindowEnd(std::uint64_t streamID) const {
  auto s = findLocked(streamID);
  if (!s) return std::nullopt;
  return s->receiveWindowEnd();
}

void StreamManager::dropDataPastGaps() {
  // Only the streams change; flowController_ keeps its counts of what was received.
  for (const auto& [id, s] : streams_) s->dropReceivedPastGap();
}

std::vector<ResetStreamFrame> StreamManager::closeAllStreams(std::optional<std::uint64_t> errorCode) {
  std::vector<ResetStreamFrame> out;
  // The frames have to be made while the streams still exist. Without an error code the streams go
  // without any reset, and the result is empty.
  if (errorCode) {
    for (const auto& [id, s] : streams_) {
      if (auto f = s->generateResetStream(*errorCode)) out.push_back(*f);
    }
  }
  // Unlike closeStream, this returns neither unread credit nor the peer's stream slots. The local
  // indexes stay where they are, so IDs already used are not handed out again.
  for (const auto& [id, s] : streams_) flowController_.removeStream(id);
  streams_.clear();
  peerStreamHolds_.clear();
  maxStreamDataLost_.clear();
  pendingControlStreams_.clear();
  creditFreeQueue_.clear();
  for (auto& q : newBytesQueues_) q.clear();
  creditCheck_.clear();
  return out;
}

// ---- acknowledgement and loss ----------------------------------------------------

void StreamManager::onStreamFrameAcked(std::uint64_t streamID, std::uint64_t offset, std::uint64_t length, bool fin) {
  if (auto s = findLocked(streamID)) {
    s->onDataAcknowledged(offset, length, fin);
    // The last acknowledgement can complete a stream, which is then released here. Later
    // acknowledgements for it find no stream and do nothing.
    if (s->isClosed()) closeStream(streamID);
  }
}

void StreamManager::onStreamFrameLost(std::uint64_t streamID, std::uint64_t offset, std::uint64_t length, bool fin) {
  if (auto s = findLocked(streamID)) {
    s->onDataLost(offset, length, fin);
    // Lost ranges were charged to the windows when first sent, so they go into the credit-free
    // queue.
    enqueueLocked(streamID, *s);
  }
}

void StreamManager::onResetStreamAcked(std::uint64_t streamID) {
  if (auto s = findLocked(streamID)) {
    s->acknowledgeReset();
    releaseIfClosedLocked(streamID, *s);
  }
}

void StreamManager::onResetStreamLost(std::uint64_t streamID) {
  if (auto s = findLocked(streamID)) {
    s->onResetLost();
    // The reset is pending again and goes out with the next appendFlowControlFrames.
    if (s->hasPendingControlFrames()) pendingControlStreams_.insert(streamID);
  }
}

void StreamManager::onStopSendingLost(std::uint64_t streamID) {
  if (auto s = findLocked(streamID)) {
    s->onStopSendingLost();
    if (s->hasPendingControlFrames()) pendingControlStreams_.insert(streamID);
  }
}

void StreamManager::onMaxDataLost() {
  // Only a flag is set: the frame is built later, with the limit that is current by then.
  maxDataLost_ = true;
}

void StreamManager::onMaxStreamDataLost(std::uint64_t streamID) {
  // An ID whose stream is gone is not recorded, as its credit no longer matters to the peer.
  if (streams_.count(streamID) != 0) maxStreamDataLost_.insert(streamID);
}

void StreamManager::onMaxStreamsLost(bool bidirectional) {
  maxStreamsLost_[bidirectional ? 1 : 0] = true;
}

FlowController StreamManager::flowControllerSnapshot() const {
  // Returned by value, so changes to the copy's own counters do not reach the manager.
  return flowController_;
}

}  // namespace corvalis::quic

#pragma once
// An in-memory stand-in for QUIC's UDP socket: it binds nothing and sends nothing. What a test
// hands to receive() waits in incomingPackets() as if it had arrived; what is sent is recorded in
// order. It keeps the socket's rules that callers see: one start, no send before start or after
// stop, an empty batch that returns at once, and the packet queue ending on stop.

#include <cstddef>
#include <optional>
#include <vector>

#include "corvalis/quic/transport/quic_socket.h"
#include "corvalis/quic/transport/udp_error.h"

namespace corvalis::quic::testing {

class QUICSocketDouble final : public QUICSocket {
public:
    struct Sent {
        Bytes payload;
        UDPEndpoint destination;
    };

    explicit QUICSocketDouble(UDPEndpoint address, std::size_t maxDatagramSize = 65507)
        : address_(std::move(address)), maxDatagramSize_(maxDatagramSize) {}

    [[nodiscard]] std::optional<UDPEndpoint> localAddress() const override {
        return state_ == State::started ? std::optional<UDPEndpoint>(address_) : std::nullopt;
    }

    asio::awaitable<void> send(ByteSpan datagram, UDPEndpoint destination) override {
        checkSendable(datagram);
        sent.push_back(Sent{Bytes(datagram.begin(), datagram.end()), destination});
        co_return;
    }

    asio::awaitable<void> sendBatch(std::span<const ByteSpan> datagrams, UDPEndpoint destination) override {
        if (datagrams.empty()) co_return;
        for (const ByteSpan datagram : datagrams) checkSendable(datagram);
        for (const ByteSpan datagram : datagrams) sent.push_back(Sent{Bytes(datagram.begin(), datagram.end()), destination});
        co_return;
    }

    DatagramQueue<IncomingPacket>& incomingPackets() noexcept override { return incoming_; }

    void start() override {
        if (state_ != State::initial) throw UDPError::alreadyStarted();
        state_ = State::started;
    }

    void stop() override {
        if (state_ == State::started) state_ = State::stopped;
        incoming_.finish();
    }

    /// A datagram from `from` arrives (dropped once the socket stopped, as a real one would).
    void receive(ByteSpan payload, UDPEndpoint from, ECNCodepoint ecn = ECNCodepoint::notECT,
                 Instant at = Instant{}) {
        incoming_.push(IncomingPacket{DatagramBuffer::copyOf(payload), std::move(from), at, ecn});
    }

    /// Everything sent, in order.
    std::vector<Sent> sent;

private:
    enum class State { initial, started, stopped };

    void checkSendable(ByteSpan datagram) const {
        if (state_ != State::started) throw UDPError::notStarted();
        if (datagram.size() > maxDatagramSize_)
            throw UDPError::datagramTooLarge(static_cast<std::int64_t>(datagram.size()),
                                             static_cast<std::int64_t>(maxDatagramSize_));
    }

    UDPEndpoint address_;
    std::size_t maxDatagramSize_;
    State state_ = State::initial;
    DatagramQueue<IncomingPacket> incoming_{100};
};

}  // namespace corvalis::quic::testing

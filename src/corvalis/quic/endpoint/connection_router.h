#pragma once
// Maps every connection ID that a connection of the endpoint answers to onto
// that connection, and decides for each received datagram, from the
// Destination Connection ID of its first packet, whether it belongs to a
// known connection, opens a new server connection, or belongs to nobody. It
// reads headers only (type bits as the packet's version defines them) and
// keeps no packet state. One thread (the endpoint's) owns a router.

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "corvalis/common/bytes.h"
#include "corvalis/common/logger.h"
#include "corvalis/quic/core/connection_id.h"
#include "corvalis/quic/core/packet_type.h"
#include "corvalis/quic/core/wire_error.h"
#include "corvalis/quic/endpoint/packet_processor.h"
#include "corvalis/quic/endpoint/socket_address.h"
#include "corvalis/quic/endpoint/timer_wheel.h"

namespace corvalis::quic {

/// The first packet of a new server connection: the client's Initial.
struct IncomingConnectionInfo {
    /// The client's original Destination Connection ID.
    ConnectionID destinationConnectionID;
    ConnectionID sourceConnectionID;
    PacketType packetType = PacketType::initial;
    SocketAddress remoteAddress;
    ByteView data;
};

/// The router's logger ("quic.connection.router"), made once per process.
const Logger& connectionRouterLogger();
/// "[a, b, c]" of connection IDs in their text form.
std::string describeConnectionIDs(const std::vector<ConnectionID>& ids);

template <class Connection, class Traits = TimerConnectionTraits<Connection>>
class ConnectionRouter {
public:
    using Handle = std::shared_ptr<Connection>;

    struct Routed {
        Handle connection;
    };
    struct NewConnection {
        IncomingConnectionInfo info;
    };
    struct NotFound {
        ConnectionID connectionID;
    };
    struct Invalid {
        WireError error;
    };
    using RouteResult = std::variant<Routed, NewConnection, NotFound, Invalid>;

    ConnectionRouter(bool isServer, int dcidLength) : isServer_(isServer), dcidLength_(dcidLength < 0 ? 0 : dcidLength > 20 ? 20 : dcidLength) {}

    /// Where a datagram goes, by the first packet's Destination Connection ID.
    /// Never throws: an unreadable header is `Invalid`.
    RouteResult route(ByteSpan datagram, const SocketAddress& from) const {
        auto header = PacketProcessor::extractHeaderInfo(datagram, dcidLength_);
        if (!header) return Invalid{header.error()};
        if (auto it = connections_.find(header->dcid); it != connections_.end()) return Routed{it->second};
        if (isServer_ && header->packetType == PacketType::initial && header->scid) {
            return NewConnection{IncomingConnectionInfo{header->dcid, *header->scid, PacketType::initial, from, ByteView(datagram)}};
        }
        return notFound(header->dcid);
    }

    /// The answer for a Destination Connection ID that names no connection (logged with the IDs
    /// that do).
    RouteResult notFound(const ConnectionID& dcid) const {
        const Logger& logger = connectionRouterLogger();
        if (logger.isEnabled(LogLevel::debug)) {
            std::vector<ConnectionID> registered;
            registered.reserve(connections_.size());
            for (const auto& entry : connections_) registered.push_back(entry.first);
            std::sort(registered.begin(), registered.end());
            logger.log(LogLevel::debug,
                       "Connection not found for DCID: " + dcid.description() + " Registered DCIDs: " +
                           describeConnectionIDs(registered),
                       logSource, __func__, __LINE__);
        }
        return NotFound{dcid};
    }

    /// Maps each ID to the connection (an ID mapped to another connection is taken over).
    void register_(const Handle& connection, const std::vector<ConnectionID>& ids) {
        const Logger& logger = connectionRouterLogger();
        if (logger.isEnabled(LogLevel::debug))
            logger.log(LogLevel::debug, "Registering connection for CIDs: " + describeConnectionIDs(ids), logSource, __func__, __LINE__);
        auto& owned = connectionIDs_[connection.get()];
        for (const ConnectionID& id : ids) {
            if (auto it = connections_.find(id); it != connections_.end() && it->second != connection) {
                // The previous owner no longer answers to this ID.
                if (auto other = connectionIDs_.find(it->second.get()); other != connectionIDs_.end()) other->second.erase(id);
            }
            connections_.insert_or_assign(id, connection);
            owned.insert(id);
        }
    }
    /// Under its current source connection ID.
    void register_(const Handle& connection) { register_(connection, {Traits::key(*connection)}); }

    /// Takes every ID of the connection out at once.
    void unregister(const Connection& connection) {
        auto it = connectionIDs_.find(&connection);
        if (it == connectionIDs_.end()) return;
        for (const ConnectionID& id : it->second) {
            if (auto found = connections_.find(id); found != connections_.end() && found->second.get() == &connection) {
                connections_.erase(found);
            }
        }
        const Logger& logger = connectionRouterLogger();
        if (logger.isEnabled(LogLevel::debug)) {
            logger.log(LogLevel::debug,
                       "UNREGISTER connection SCID=" + Traits::key(connection).description() + " removed CIDs: " +
                           describeConnectionIDs({it->second.begin(), it->second.end()}) + " (remaining: " +
                           std::to_string(connections_.size()) + ")",
                       logSource, __func__, __LINE__);
        }
        connectionIDs_.erase(it);
    }

    void addConnectionID(const ConnectionID& id, const Handle& connection) { register_(connection, {id}); }

    void retireConnectionID(const ConnectionID& id, const Connection& connection) {
        if (auto found = connections_.find(id); found != connections_.end() && found->second.get() == &connection) {
            connections_.erase(found);
        }
        if (auto it = connectionIDs_.find(&connection); it != connectionIDs_.end()) it->second.erase(id);
    }

    [[nodiscard]] std::set<ConnectionID> registeredConnectionIDs(const Connection& connection) const {
        auto it = connectionIDs_.find(&connection);
        return it == connectionIDs_.end() ? std::set<ConnectionID>{} : it->second;
    }

    [[nodiscard]] Handle connection(const ConnectionID& id) const {
        auto it = connections_.find(id);
        return it == connections_.end() ? nullptr : it->second;
    }

    /// Each connection once.
    [[nodiscard]] std::vector<Handle> allConnections() const {
        std::vector<Handle> result;
        std::set<const Connection*> seen;
        for (const auto& [id, connection] : connections_) {
            if (seen.insert(connection.get()).second) result.push_back(connection);
        }
        return result;
    }

    [[nodiscard]] std::size_t connectionIDCount() const noexcept { return connections_.size(); }
    [[nodiscard]] std::size_t connectionCount() const { return allConnections().size(); }
    [[nodiscard]] bool isServer() const noexcept { return isServer_; }
    [[nodiscard]] int dcidLength() const noexcept { return dcidLength_; }

private:
    static constexpr std::string_view logSource = "QUIC/ConnectionRouter";

    bool isServer_;
    int dcidLength_;
    std::unordered_map<ConnectionID, Handle> connections_;
    std::map<const Connection*, std::set<ConnectionID>> connectionIDs_;
};

}  // namespace corvalis::quic

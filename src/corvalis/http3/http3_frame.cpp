/*
 * Classifies HTTP/3 frame and settings numbers, and answers questions about a frame held as a
 * variant. The wire-value lookups accept only the numbers they list and return nothing for others,
 * without saying why a number was refused. The frame methods work from the variant's active
 * alternative to give its type number, the streams it may appear on, whether it has content, and a
 * readable text. Reserved frame types sit in a set of their own, which callers consult separately.
 */
#include "corvalis/http3/http3_frame.h"

#include <cstdio>

namespace corvalis::http3 {

namespace HTTP3FrameTypes {

// The known numbers have gaps, so each is listed and a range test would not do. The priority
// update types that frameType() can report are not among them and give nothing here.
std::optional<HTTP3FrameType> fromWireValue(std::uint64_t value) noexcept {
    switch (value) {
        case 0x00:
        case 0x01:
        case 0x03:
        case 0x04:
        case 0x05:
        case 0x07:
        case 0x0d:
            return static_cast<HTTP3FrameType>(value);
        default:
            return std::nullopt;
    }
}

std::string_view description(HTTP3FrameType type) noexcept {
    switch (type) {
        case HTTP3FrameType::data:
            return "DATA";
        case HTTP3FrameType::headers:
            return "HEADERS";
        case HTTP3FrameType::cancelPush:
            return "CANCEL_PUSH";
        case HTTP3FrameType::settings:
            return "SETTINGS";
        case HTTP3FrameType::pushPromise:
            return "PUSH_PROMISE";
        case HTTP3FrameType::goaway:
            return "GOAWAY";
        case HTTP3FrameType::maxPushID:
            break;
    }
    return "MAX_PUSH_ID";
}

}  // namespace HTTP3FrameTypes

namespace HTTP3ReservedFrameType {

// The set is built on the first call, which C++ makes thread-safe, and later calls return the same
// object.
const std::set<std::uint64_t>& reservedTypes() {
    // Never destroyed: an event loop may still read it while the program ends.
    static const std::set<std::uint64_t>& types = *new std::set<std::uint64_t>{0x02, 0x06, 0x08, 0x09};
    return types;
}

// RFC 9114 reserves these numbers because HTTP/2 used them, and receiving one is an error, whereas
// other unknown types are ignored. fromWireValue() returns nothing for both kinds, so this check
// tells them apart: 0x02 is reserved, 0x0a merely unknown.
bool isReserved(std::uint64_t type) {
    return reservedTypes().contains(type);
}

}  // namespace HTTP3ReservedFrameType

namespace HTTP3SettingsIdentifiers {

// An unlisted identifier gives an empty result and not an error, which fits the HTTP/3 rule that
// unknown settings are ignored. A new enumerator needs a case here too, or it will be taken for
// unknown.
std::optional<HTTP3SettingsIdentifier> fromWireValue(std::uint64_t value) noexcept {
    switch (value) {
        case 0x01:
        case 0x06:
        case 0x07:
        case 0x08:
        case 0x33:
        case 0xffd277:
        case 0xc671706a:
        case 0x2b603742:
        case 0x2b603743:
            return static_cast<HTTP3SettingsIdentifier>(value);
        default:
            return std::nullopt;
    }
}

}  // namespace HTTP3SettingsIdentifiers

namespace {

// Merges several lambdas into one visitor whose call operator is overloaded by frame type. The
// using-declaration is needed because calls to operators inherited from different bases would
// otherwise be ambiguous.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
// Deduces the base types from the lambdas in the braces, whose types cannot be written out.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

std::uint64_t HTTP3Frame::frameType() const noexcept {
    // std::visit needs one return type from all handlers, hence the explicit std::uint64_t where a
    // literal would give int. An alternative without a handler fails to compile. Unknown reports
    // the number it carries.
    return std::visit(Overloaded{
                          [](const Data&) -> std::uint64_t { return 0x00; },
                          [](const Headers&) -> std::uint64_t { return 0x01; },
                          [](const CancelPush&) -> std::uint64_t { return 0x03; },
                          [](const Settings&) -> std::uint64_t { return 0x04; },
                          [](const PushPromise&) -> std::uint64_t { return 0x05; },
                          [](const Goaway&) -> std::uint64_t { return 0x07; },
                          [](const MaxPushID&) -> std::uint64_t { return 0x0d; },
                          [](const PriorityUpdateRequest&) -> std::uint64_t {
                              return quic::PriorityUpdate::requestStreamFrameType;
                          },
                          [](const PriorityUpdatePush&) -> std::uint64_t {
                              return quic::PriorityUpdate::pushStreamFrameType;
                          },
                          [](const Unknown& u) -> std::uint64_t { return u.type; },
                      },
                      value);
}

bool HTTP3Frame::isAllowedOnControlStream() const noexcept {
    // Lists what is forbidden, so a newly added frame type is allowed here by default; the request
    // stream check below lists what is allowed and would refuse it.
    return !(is<Data>() || is<Headers>() || is<PushPromise>());
}

bool HTTP3Frame::isAllowedOnRequestStream() const noexcept {
    // Unknown passes whatever its type number, so reserved types need the separate isReserved()
    // check.
    return is<Data>() || is<Headers>() || is<PushPromise>() || is<Unknown>();
}

bool HTTP3Frame::hasPayload() const noexcept {
    if (const auto* d = getIf<Data>()) return !d->payload.empty();
    if (const auto* h = getIf<Headers>()) return !h->payload.empty();
    // Only the header block counts; a push promise with an ID and an empty block has no payload.
    if (const auto* p = getIf<PushPromise>()) return !p->headerBlock.empty();
    if (const auto* u = getIf<Unknown>()) return !u->payload.empty();
    // The remaining frames return true without being inspected, even a SETTINGS frame with no
    // entries.
    return true;
}

std::string HTTP3Frame::description() const {
    auto n = [](std::uint64_t v) { return std::to_string(v); };
    // Payloads appear only as sizes, never as content: five bytes of data give "DATA(5 bytes)".
    return std::visit(
        Overloaded{
            [&](const Data& f) { return "DATA(" + n(f.payload.size()) + " bytes)"; },
            [&](const Headers& f) { return "HEADERS(" + n(f.payload.size()) + " bytes)"; },
            [&](const CancelPush& f) { return "CANCEL_PUSH(pushID=" + n(f.pushID) + ")"; },
            [&](const Settings& f) { return "SETTINGS(" + f.settings.description() + ")"; },
            [&](const PushPromise& f) {
                return "PUSH_PROMISE(pushID=" + n(f.pushID) + ", " + n(f.headerBlock.size()) +
                       " bytes)";
            },
            [&](const Goaway& f) { return "GOAWAY(streamID=" + n(f.streamID) + ")"; },
            [&](const MaxPushID& f) { return "MAX_PUSH_ID(pushID=" + n(f.pushID) + ")"; },
            [&](const PriorityUpdateRequest& f) {
                return "PRIORITY_UPDATE_REQUEST(streamID=" + n(f.streamID) + ", " +
                       f.priority.description() + ")";
            },
            [&](const PriorityUpdatePush& f) {
                return "PRIORITY_UPDATE_PUSH(pushID=" + n(f.pushID) + ", " +
                       f.priority.description() + ")";
            },
            [&](const Unknown& f) {
                // The type is printed in hex, so type 0x21 with three bytes reads
                // "UNKNOWN(type=0x21, 3 bytes)". The buffer has room for the 16 digits of the
                // largest value.
                char hex[24];
                std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(f.type));
                return "UNKNOWN(type=0x" + std::string(hex) + ", " + n(f.payload.size()) +
                       " bytes)";
            },
        },
        value);
}

}  // namespace corvalis::http3

// Extension blocks in each message context, and every extension payload
// decoder on its own (the first byte picks it).

#include <cstddef>
#include <cstdint>
#include <vector>

#include "corvalis/tls/new_session_ticket.h"
#include "corvalis/tls/tls_extension.h"
#include "tls_fuzz_common.h"

namespace {

using namespace corvalis::tls;
using corvalis::tls::fuzz::checkStable;
using corvalis::tls::fuzz::require;

// Decodes a block, encodes the result and decodes that again in the same context, since a type's
// payload layout can depend on the message that carries it.
void checkBlock(ByteSpan block, ExtensionContext context) {
    auto first = TLSExtension::decodeExtensions(block, context);
    // Refusing the input is a valid outcome; the checks below concern accepted blocks.
    if (!first.ok()) return;
    const Bytes encoded = TLSExtension::encodeExtensions(*first);
    auto second = TLSExtension::decodeExtensions(encoded, context);
    if (!second.ok()) {
        // The one refusal tolerated for our own encoding is the kind isEmptyListRejection
        // recognises; any other means the encoder wrote something the decoder won't take.
        require(corvalis::tls::fuzz::isEmptyListRejection(second.error()));
        return;
    }
    // Compares decoded values rather than bytes, so the encoding may differ from the input as long
    // as its meaning is kept.
    require(*second == *first);
    for (const TLSExtension& extension : *first) {
        // A recognised extension must report the code of its type; an unrecognised one must report
        // the number stored with its payload.
        require(extension.rawType() == (extension.extensionType() ? codeOf(*extension.extensionType())
                                                                  : extension.get<UnknownExtension>()->type));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteSpan input(data, size);
    checkBlock(input, ExtensionContext::general);
    checkBlock(input, ExtensionContext::serverHello);
    checkBlock(input, ExtensionContext::newSessionTicket);
    // The selector below needs one byte, while the block checks above also run on empty input.
    if (input.empty()) return 0;

    const ByteSpan body = input.subspan(1);
    // Cases 0 to 17 each name one decoder and remainder 18 falls to the default: a first byte of
    // 21 gives 2, signature algorithms.
    switch (input[0] % 19) {
        case 0: checkStable(body, [](ByteSpan b) { return ServerNameExtension::decode(b); }); break;
        case 1: checkStable(body, [](ByteSpan b) { return SupportedGroupsExtension::decode(b); }); break;
        case 2: checkStable(body, [](ByteSpan b) { return SignatureAlgorithmsExtension::decode(b); }); break;
        case 3: checkStable(body, [](ByteSpan b) { return ALPNExtension::decode(b); }); break;
        case 4: checkStable(body, [](ByteSpan b) { return SupportedVersionsExtension::decode(b); }); break;
        case 5: checkStable(body, [](ByteSpan b) { return SupportedVersionsClientHello::decode(b); }); break;
        case 6: checkStable(body, [](ByteSpan b) { return KeyShareExtension::decode(b); }); break;
        case 7: checkStable(body, [](ByteSpan b) { return KeyShareClientHello::decode(b); }); break;
        case 8: checkStable(body, [](ByteSpan b) { return KeyShareServerHello::decode(b); }); break;
        case 9: checkStable(body, [](ByteSpan b) { return KeyShareHelloRetryRequest::decode(b); }); break;
        case 10: checkStable(body, [](ByteSpan b) { return OfferedPsks::decode(b); }); break;
        case 11: checkStable(body, [](ByteSpan b) { return SelectedPsk::decode(b); }); break;
        case 12: checkStable(body, [](ByteSpan b) { return PskKeyExchangeModesExtension::decode(b); }); break;
        case 13: checkStable(body, [](ByteSpan b) { return EarlyDataExtension::decodeEmpty(b); }); break;
        case 14: checkStable(body, [](ByteSpan b) { return EarlyDataExtension::decodeNewSessionTicket(b); }); break;
        case 15: checkStable(body, [](ByteSpan b) { return EarlyDataIndication::decode(b); }); break;
        case 16: checkStable(body, [](ByteSpan b) { return PreSharedKeyExtension::decodeClientHello(b); }); break;
        case 17: checkStable(body, [](ByteSpan b) { return PreSharedKeyExtension::decodeServerHello(b); }); break;
        default: {
            TLSReader reader(body);
            // Reads extensions back to back from one reader. Each success consumes at least the
            // type and length fields, so the loop ends; after a failure the position is no longer
            // a known boundary, so it stops.
            while (reader.hasMore()) {
                auto extension = TLSExtension::decode(reader);
                if (!extension.ok()) break;
            }
            break;
        }
    }
    return 0;
}

/*
 * Turns the early_data extension body to and from bytes. The body does not say which message
 * carried it, so the caller picks the decoder: one accepts only zero bytes, the other only four.
 */
#include "corvalis/tls/early_data_extension.h"

#include "corvalis/tls/tls_writer.h"

namespace corvalis::tls {

Bytes EarlyDataExtension::encode() const {
    if (form_ != Form::newSessionTicket) return {};
    TLSWriter writer(4);
    writer.writeUInt32(maxEarlyDataSize_);
    return writer.finish();
}

DecodeResult<EarlyDataExtension> EarlyDataExtension::decodeEmpty(ByteSpan body) {
    if (!body.empty()) {
        return TLSDecodeError::invalidFormat("EarlyData: expected empty for ClientHello/EncryptedExtensions");
    }
    return clientHello();
}

DecodeResult<EarlyDataExtension> EarlyDataExtension::decodeNewSessionTicket(ByteSpan body) {
    if (body.size() != 4) return TLSDecodeError::invalidFormat("EarlyData in NewSessionTicket: expected 4 bytes");
    // Big-endian: 00 00 40 00 gives 16384. Each of the upper bytes is widened before its shift, so
    // 0xFF << 24 cannot overflow an int.
    return newSessionTicket((std::uint32_t{body[0]} << 24) | (std::uint32_t{body[1]} << 16) |
                            (std::uint32_t{body[2]} << 8) | body[3]);
}

}  // namespace corvalis::tls

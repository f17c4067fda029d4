// A control answer either fails with a decoding error or gives a value that writes and
// reads back equal; a release it carries is then validated as the control channel does.
#include "marrowdale/contracts/contract_validation_error.h"
#include "marrowdale/contracts/json_codec.h"
#include "marrowdale/contracts/web_transport_control_response.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace marrowdale::contracts;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    WebTransportControlResponse response;
    try {
        response = decodeJson<WebTransportControlResponse>(bytes);
    } catch (const JsonDecodingError&) {
        return 0;
    }
    if (decodeJson<WebTransportControlResponse>(encodeJson(response)) != response) std::abort();
    if (response.currentRelease) {
        try {
            CurrentReleaseValidator::validate(*response.currentRelease);
        } catch (const ContractValidationError&) {
        }
    }
    return 0;
}

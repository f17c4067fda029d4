// Decoding a release descriptor either fails with a decoding error or gives a value that
// writes and reads back equal; validation then passes or fails with a contract error.
#include "marrowdale/contracts/contract_validation_error.h"
#include "marrowdale/contracts/current_release.h"
#include "marrowdale/contracts/json_codec.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace marrowdale::contracts;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    CurrentRelease release;
    try {
        release = CurrentReleaseValidator::decode(bytes);
    } catch (const JsonDecodingError&) {
        return 0;
    }
    if (CurrentReleaseValidator::decode(encodeJson(release)) != release) std::abort();
    try {
        CurrentReleaseValidator::validate(release);
    } catch (const ContractValidationError&) {
    }
    return 0;
}

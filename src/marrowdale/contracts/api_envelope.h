#pragma once
// A success flag and a time around one payload (server side).

#include "marrowdale/contracts/json_codec.h"

#include <string>

namespace marrowdale::contracts {

/// Payload is any model with toJson()/fromJson() and equality.
template <class Payload>
struct APIEnvelope {
    bool ok = false;          ///< "ok"
    std::string generatedAt;  ///< "generated_at"
    Payload payload;          ///< "payload"

    friend bool operator==(const APIEnvelope&, const APIEnvelope&) = default;

    [[nodiscard]] nlohmann::json toJson() const {
        return json_codec::ObjectWriter().field("ok", ok).field("generated_at", generatedAt).field("payload", payload).take();
    }

    static APIEnvelope fromJson(const nlohmann::json& value, const std::string& path) {
        const json_codec::ObjectReader r(value, path);
        return APIEnvelope{
            .ok = r.requiredBool("ok"),
            .generatedAt = r.requiredString("generated_at"),
            .payload = r.template requiredObject<Payload>("payload"),
        };
    }
};

}  // namespace marrowdale::contracts

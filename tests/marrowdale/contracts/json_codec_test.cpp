/*
 * Checks which Kind of error decodeJson gives for bad text and what encodeJson writes, with
 * ClientWriteAck standing for signed integers and WebTransportPreflightPayload for unsigned ones.
 * Tables pair a JSON text with its expected Kind, and decodeErrorKind turns one decode into that
 * Kind, or into nullopt when it succeeds. The tests share no state and can run in any order.
 */
#include "marrowdale/contracts/client_write_ack.h"
#include "marrowdale/contracts/json_codec.h"
#include "marrowdale/contracts/web_transport_preflight_payload.h"

#include "json_test_support.h"

#include <gtest/gtest.h>

namespace marrowdale::contracts {
namespace {

using Kind = JsonDecodingError::Kind;
using testing::decodeErrorKind;

TEST(JsonCodec, IntegersMustBeWholeAndInRange) {
    // Numbers are kept as text and spliced into the document, so notation such as 2.0 or 1e3
    // reaches the parser as written. A value of another JSON type is a typeMismatch; a number that
    // the field cannot take is dataCorrupted.
    const std::pair<std::string, std::optional<Kind>> int64Cases[] = {
        {"0", std::nullopt},
        {"-0", std::nullopt},
        {"9223372036854775807", std::nullopt},
        {"-9223372036854775808", std::nullopt},
        // Only integer notation: a fraction or an exponent goes through a double, which
        // would round long numbers silently.
        {"2.0", Kind::dataCorrupted},
        {"1e3", Kind::dataCorrupted},
        {"9223372036854775808", Kind::dataCorrupted},
        {"-9223372036854775809", Kind::dataCorrupted},
        {"2.5", Kind::dataCorrupted},
        {"1e300", Kind::dataCorrupted},
        {"9007199254740993.0", Kind::dataCorrupted},
        {"1e18", Kind::dataCorrupted},
        {"\"2\"", Kind::typeMismatch},
        {"true", Kind::typeMismatch},
        {"[1]", Kind::typeMismatch},
        {"null", std::nullopt},  // "files" is optional: null reads as absent
    };
    for (const auto& [number, kind] : int64Cases) {
        EXPECT_EQ(decodeErrorKind<ClientWriteAck>(R"({"ok":true,"files":)" + number + "}"), kind) << number;
    }
    // The table shows only that decoding succeeds; this compares the decoded value at the lower
    // limit.
    EXPECT_EQ(decodeJson<ClientWriteAck>(R"({"ok":true,"files":-9223372036854775808})").files,
              std::numeric_limits<std::int64_t>::min());

    // 18446744073709551615 is 2^64 - 1 and does not fit a signed 64-bit integer, so it passes only
    // if read as unsigned. -1 must fail instead of wrapping round to that same maximum.
    const std::pair<std::string, std::optional<Kind>> uint64Cases[] = {
        {"18446744073709551615", std::nullopt},
        {"0", std::nullopt},
        {"18446744073709551616", Kind::dataCorrupted},
        {"-1", Kind::dataCorrupted},
        {"0.5", Kind::dataCorrupted},
        {"\"1\"", Kind::typeMismatch},
    };
    const auto preflight = nlohmann::json::parse(R"({"api_version":"1","server_time":"t","draft":"d","endpoint":"e",
        "session_url":"https://h:4433/wt","public_host":"h","public_port":4433,"ready":true,"upgrade_token":"webtransport",
        "required_http3_settings":{},"requires_quic_datagrams":true,"requires_reset_stream_at":false,
        "uses_nginx":false,"nginx_role":"none"})");
    for (const auto& [number, kind] : uint64Cases) {
        // A fresh copy for each number keeps the other fields valid, so an error can come only
        // from the setting put in below.
        auto doc = preflight;
        doc["required_http3_settings"] = nlohmann::json::parse(R"({"SETTINGS_ENABLE_WEBTRANSPORT":)" + number + "}");
        EXPECT_EQ(decodeErrorKind<WebTransportPreflightPayload>(doc.dump()), kind) << number;
    }
}

TEST(JsonCodec, DocumentProblemsAreDecodingErrorsWithTheirPlace) {
    EXPECT_EQ(decodeErrorKind<ClientWriteAck>("{\"ok\":true"), Kind::dataCorrupted);
    EXPECT_EQ(decodeErrorKind<ClientWriteAck>(""), Kind::dataCorrupted);
    // 1e999 is beyond the range of a double, so the text fails although "ok" itself is fine.
    EXPECT_EQ(decodeErrorKind<ClientWriteAck>("{\"ok\":true,\"x\":1e999}"), Kind::dataCorrupted);
    EXPECT_EQ(decodeErrorKind<ClientWriteAck>("{\"ok\":true,\"client_id\":\"\xff\"}"), Kind::dataCorrupted);
    EXPECT_EQ(decodeErrorKind<ClientWriteAck>("[]"), Kind::typeMismatch);
    EXPECT_EQ(decodeErrorKind<ClientWriteAck>("{}"), Kind::keyNotFound);
    // A required key that holds null is told apart from one that is absent, as in the line before.
    EXPECT_EQ(decodeErrorKind<ClientWriteAck>("{\"ok\":null}"), Kind::valueNotFound);
    EXPECT_EQ(decodeErrorKind<ClientWriteAck>("{\"ok\":1}"), Kind::typeMismatch);
    EXPECT_EQ(decodeErrorKind<ClientWriteAck>("{\"ok\":\"true\"}"), Kind::typeMismatch);
    EXPECT_EQ(decodeErrorKind<ClientWriteAck>("{\"OK\":true}"), Kind::keyNotFound);  // keys are exact
    try {
        (void)decodeJson<ClientWriteAck>("{\"ok\":true,\"events\":\"3\"}");
        ADD_FAILURE();
    } catch (const JsonDecodingError& e) {
        EXPECT_EQ(e.path(), "events");
        EXPECT_STREQ(e.what(), "JSON type mismatch at events: expected integer, found string");
    }
}

TEST(JsonCodec, WritingIsCompactAndNeverFails) {
    // The nullopt leaves no key at all, while the 0 is written; the keys come out in alphabetical
    // order, not in the order of these values.
    const ClientWriteAck ack{true, std::string("bad \xff utf-8"), std::nullopt, 0};
    // Invalid UTF-8 is replaced by U+FFFD; no blanks between tokens.
    EXPECT_EQ(encodeJson(ack), "{\"client_id\":\"bad \xef\xbf\xbd utf-8\",\"events\":0,\"ok\":true}");
}

}  // namespace
}  // namespace marrowdale::contracts

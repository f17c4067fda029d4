/*
 * Checks the shared validation helpers and the error they throw. A small wrapper runs a call and
 * returns the error text, so the tests can compare the full message, including the field label
 * supplied by the caller. Accepted and refused values are listed side by side to mark the exact
 * limits of the digest and client ID rules.
 */
#include "marrowdale/contracts/contract_validation.h"
#include "marrowdale/contracts/contract_validation_error.h"

#include <gtest/gtest.h>

#include <string>

namespace marrowdale::contracts {
namespace {

const std::string kDigest = "3f" + std::string(62, 'a');

// Takes a callable so that the throwing call runs inside the try block. The marker is returned
// only when nothing was thrown.
std::string messageOf(auto&& call) {
    try {
        call();
    } catch (const ContractValidationError& e) {
        return e.what();
    }
    return "<no error>";
}

TEST(ContractValidationError, TextIsTheMessageAndEqualityGoesByIt) {
    const ContractValidationError a("line 3: name is required");
    EXPECT_STREQ(a.what(), "line 3: name is required");
    EXPECT_EQ(a.kind(), ContractValidationError::Kind::invalid);
    EXPECT_EQ(a, ContractValidationError::invalid("line 3: name is required"));
    EXPECT_FALSE(a == ContractValidationError("line 4: name is required"));
}

TEST(ContractValidation, RequireThrowsTheCallersMessageOnlyWhenFalse) {
    EXPECT_NO_THROW(ContractValidation::require(true, "unused"));
    EXPECT_EQ(messageOf([] { ContractValidation::require(false, "status is required"); }), "status is required");
}

TEST(ContractValidation, RequireSHA256) {
    EXPECT_NO_THROW(ContractValidation::requireSHA256(kDigest, "sha256"));
    EXPECT_NO_THROW(ContractValidation::requireSHA256(std::string(64, '0') , "sha256"));
    // Dropping the first character and adding one keeps the length at 64, so the g and line break
    // cases fail on the character alone, not on the length.
    const std::string bad[] = {
        kDigest.substr(1),                       // 63 characters
        kDigest + "a",                           // 65 characters
        "3F" + std::string(62, 'A'),             // upper case
        "sha256:" + kDigest,                     // still carrying the prefix
        kDigest.substr(1) + "g",                 // not hex
        kDigest.substr(1) + "\n",                // line break at the end
        kDigest + "\n",
        " " + kDigest.substr(1),
        "",
    };
    for (const auto& value : bad) {
        // The label is put in front of the fixed text, which lets callers include a line number in
        // it.
        EXPECT_EQ(messageOf([&] { ContractValidation::requireSHA256(value, "line 7 sha256"); }),
                  "line 7 sha256 must be lowercase 64-character SHA256 hex")
            << value;
    }
}

TEST(ContractValidation, RequireClientIDTrimsThenChecks) {
    // Length counts after trimming: 8 and 128 characters are the inclusive limits.
    const std::string good[] = {
        "abcdefgh",                              // eight characters
        "  abcdefgh \t",                         // blanks around are trimmed
        "abcdefgh\n",                            // a line break at the end is trimmed too
        "\u00a0\u3000client.id_1:x@y-z\u2028",    // Unicode spaces and separators
        std::string(128, 'x'),
        "A.b_C:d@E-9",
    };
    for (const auto& value : good) EXPECT_NO_THROW(ContractValidation::requireClientID(value, "client_id")) << value;
    // The accented value has eight characters, so it fails on its letter and not on length; only
    // unaccented letters pass. Eight blanks trim to nothing and are too short.
    const std::string bad[] = {
        "abcdefg",               // seven characters
        "abcd efgh",             // inner blank
        std::string(129, 'x'),
        "abcdefgh/",             // slash is not allowed
        "abcdéfgh",
        "",
        "        ",
    };
    for (const auto& value : bad) {
        EXPECT_EQ(messageOf([&] { ContractValidation::requireClientID(value, "client_id"); }),
                  "client_id must be 8-128 characters and contain only letters, numbers, dot, underscore, colon, at, "
                  "or dash")
            << value;
    }
}

}  // namespace
}  // namespace marrowdale::contracts

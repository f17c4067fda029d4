#pragma once
// An EC test PKI made with the openssl command line in a fresh temporary directory: a CA, a
// server certificate for "localhost" and a client certificate.
#include <string>
#include <vector>

#include "corvalis/common/bytes.h"

namespace corvalis::tls::testing {

/// Runs a program (no shell) and returns its exit status; output goes to the given file.
int runProgram(const std::vector<std::string>& argv, const std::string& outputFile = "/dev/null");

struct EnginePKI {
    std::string dir;
    std::string caCert, caKey;
    std::string serverCert, serverKey;
    std::string clientCert, clientKey;
    std::string otherKey;  // a P-256 key no certificate uses

    /// Creates everything; throws std::runtime_error when openssl fails.
    static const EnginePKI& shared();
    ~EnginePKI();

    [[nodiscard]] Bytes readFile(const std::string& path) const;
};

}  // namespace corvalis::tls::testing

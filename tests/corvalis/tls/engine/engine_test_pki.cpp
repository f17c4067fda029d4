/*
 * Creates a throwaway certificate authority, with server and client certificates signed by it, by
 * running the openssl command-line tool. EnginePKI::shared does this once, on first use, and later
 * callers get the same files. The CA's key, configuration and certificate come first because issue
 * needs all three. The files live in a temporary directory that the destructor removes.
 */
#include "engine_test_pki.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

extern char** environ;

namespace corvalis::tls::testing {

// Returns the program's exit code, or -1 if it could not be started or was ended by a signal. No
// shell is involved, so arguments need no quoting.
int runProgram(const std::vector<std::string>& argv, const std::string& outputFile) {
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    // posix_spawnp finds the end of the argument list by this null pointer.
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {

void openssl(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    if (runProgram(argv) != 0) throw std::runtime_error("openssl failed: " + args.front());
}

void writeText(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
}

void makeKey(const std::string& path) {
    openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", path});
}

// Makes a signing request with the subject's key, then has the CA sign it. The extensions are
// supplied at the signing step through their own file.
void issue(const EnginePKI& pki, const std::string& name, const std::string& subject, const std::string& extensions,
           const std::string& key, const std::string& cert) {
    const std::string csr = pki.dir + "/" + name + ".csr";
    const std::string ext = pki.dir + "/" + name + ".ext";
    writeText(ext, "[v3]\n" + extensions);
    openssl({"req", "-new", "-key", key, "-subj", subject, "-config", pki.dir + "/ca.cnf", "-out", csr});
    // Serials fall between 2 and 100001.
    openssl({"x509", "-req", "-in", csr, "-CA", pki.caCert, "-CAkey", pki.caKey, "-set_serial",
             std::to_string(std::rand() % 100000 + 2), "-days", "30", "-sha256", "-extfile", ext, "-extensions", "v3",
             "-out", cert});
}

}  // namespace

const EnginePKI& EnginePKI::shared() {
    // A static local is initialised once even with concurrent callers. If the setup throws, the
    // next call tries again.
    static EnginePKI pki = [] {
        EnginePKI p;
        // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/tls_engine_pki_XXXXXX";
        if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
        p.dir = pattern;
        p.caKey = p.dir + "/ca.key";
        p.caCert = p.dir + "/ca.pem";
        p.serverKey = p.dir + "/server.key";
        p.serverCert = p.dir + "/server.pem";
        p.clientKey = p.dir + "/client.key";
        p.clientCert = p.dir + "/client.pem";
        p.otherKey = p.dir + "/other.key";
        makeKey(p.caKey);
        // The v3 section with CA:TRUE applies only to the self-signed request below. The leaf
        // requests reuse this file but take their extensions from issue.
        writeText(p.dir + "/ca.cnf",
                  "[req]\ndistinguished_name=dn\nx509_extensions=v3\nprompt=no\n[dn]\n[v3]\n"
                  "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
                  "subjectKeyIdentifier=hash\n");
        openssl({"req", "-x509", "-new", "-key", p.caKey, "-subj", "/CN=Engine Test CA", "-days", "30", "-sha256",
                 "-config", p.dir + "/ca.cnf", "-out", p.caCert});
        makeKey(p.serverKey);
        issue(p, "server", "/CN=localhost",
              "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
              "extendedKeyUsage=serverAuth\nsubjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\n",
              p.serverKey, p.serverCert);
        makeKey(p.clientKey);
        issue(p, "client", "/CN=engine client",
              "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=clientAuth\n",
              p.clientKey, p.clientCert);
        // This key gets no certificate, so it matches none of the issued ones.
        makeKey(p.otherKey);
        return p;
    }();
    return pki;
}

EnginePKI::~EnginePKI() {
    if (!dir.empty()) {
        // The error_code overload keeps a failed removal from throwing out of the destructor,
        // which would terminate the program.
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
}

// A file that cannot be opened gives empty bytes, not an error.
Bytes EnginePKI::readFile(const std::string& path) const {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace corvalis::tls::testing

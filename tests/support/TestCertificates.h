#pragma once

#include <string>

namespace TestSupport
{

/// Throwaway certificates made at run time: a CA and a server certificate
/// that it signs, valid for "localhost" and 127.0.0.1, written as PEM files
/// into a folder of the caller's (EC P-256 keys, SHA-256 signatures,
/// valid from an hour ago for two days).
///
/// To make a client trust the CA the way a user's system would, call
/// TrustForThisProcess() before the first TLS client context is built (for
/// this system: before the first SSLContextInitializer); it points
/// OpenSSL's default CA file (SSL_CERT_FILE) at the CA. A second set with
/// another CA name, left untrusted, serves the rejection cases.
class TestCertificates
{
public:
    TestCertificates(const std::string& folder, const std::string& caName);

    const std::string& CaFile() const { return _caFile; }           ///< the CA's certificate (PEM)
    const std::string& ServerCertFile() const { return _certFile; } ///< the server's certificate (PEM)
    const std::string& ServerKeyFile() const { return _keyFile; }   ///< the server's private key (PEM, no passphrase)

    /// A second server certificate from the same CA that names only
    /// "other.invalid", and its key: for the host-name check.
    const std::string& OtherNameCertFile() const { return _otherCertFile; }
    const std::string& OtherNameKeyFile() const { return _otherKeyFile; }

    /// Sets SSL_CERT_FILE to this CA for the whole process.
    void TrustForThisProcess() const;

private:
    std::string _caFile;
    std::string _certFile;
    std::string _keyFile;
    std::string _otherCertFile;
    std::string _otherKeyFile;
};

} // namespace TestSupport

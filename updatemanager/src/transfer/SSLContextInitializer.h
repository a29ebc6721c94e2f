#pragma once

#include <Poco/Crypto/OpenSSLInitializer.h>
#include <Poco/Net/InvalidCertificateHandler.h>
#include <Poco/Net/PrivateKeyPassphraseHandler.h>
#include <Poco/Net/VerificationErrorArgs.h>

#include <string>

namespace Poco::Tolmera
{

/// The process-wide TLS client set-up, done once per process before the
/// first HTTPS request.
///
/// Constructing it initialises the TLS library (reference counted through
/// the base) and, the first time in the process, registers the passphrase
/// and certificate handlers and installs the library's default client
/// context, built on the built-in CA bundle (written for the purpose to a
/// temporary file, created exclusively with owner-only permissions) and on
/// OpenSSL's default CA locations. The server's certificate is verified and
/// TLS 1.2 or later is required. The temporary file is tried in the
/// system's temporary folder, the resources folder and the home folder, in
/// this order; it is gone once the constructor returns. When no folder
/// works, HTTPS uses whatever default client context the library provides.
///
/// The presence of the private-key factory "MyEmptyPassphraseHandler"
/// records that the set-up has run: a later instance changes nothing and
/// logs nothing. The constructor throws nothing; failures are logged under
/// "init". Not made for two threads constructing at once.
class SSLContextInitializer : public Poco::Crypto::OpenSSLInitializer
{
public:
    /// Name under which the passphrase handler's factory is registered.
    static const char* const FactoryName;

    SSLContextInitializer();
    virtual ~SSLContextInitializer();
};

/// Answers a private key's passphrase request with the empty passphrase.
class MyEmptyPassphraseHandler : public Poco::Net::PrivateKeyPassphraseHandler
{
public:
    explicit MyEmptyPassphraseHandler(bool onServerSide);
    ~MyEmptyPassphraseHandler() override;

    void onPrivateKeyRequested(const void* sender, std::string& privateKey) override;
};

/// Logs one report for each certificate that fails verification (at level
/// error, under a category of its own) and rejects it, so the handshake
/// fails. Called on the thread that performs the handshake.
class MyRejectCertificateHandler : public Poco::Net::InvalidCertificateHandler
{
public:
    explicit MyRejectCertificateHandler(bool handleErrorsOnServerSide);
    ~MyRejectCertificateHandler() override;

    void onInvalidCertificate(const void* sender, Poco::Net::VerificationErrorArgs& errorCert) override;
};

} // namespace Poco::Tolmera

/*
 * Generates a fresh CA and two leaf certificates each time an object is built, and writes them as
 * PEM files. The constructor makes the self-signed CA first, then the localhost leaf and the
 * other-name leaf, each signed with the CA's key. MakeCert takes a null issuer to mean
 * self-signed. Keys and certificates live in unique_ptr wrappers that use OpenSSL's free functions
 * as deleters, so whatever was made before a failing step is released when Check throws.
 */
#include "tests/support/TestCertificates.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace TestSupport
{

namespace
{

// Deleters that let unique_ptr own OpenSSL keys, certificates and C files, so each is freed on
// every way out, a throw included.
struct KeyFree
{
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree
{
    void operator()(X509* cert) const { X509_free(cert); }
};
struct FileClose
{
    void operator()(FILE* file) const { std::fclose(file); }
};

using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// Turns a failed OpenSSL step into a std::runtime_error whose message names that step.
void Check(bool ok, const char* what)
{
    if (!ok)
        throw std::runtime_error(std::string("certificate maker: ") + what);
}

Key MakeKey()
{
    Key key(EVP_EC_gen("P-256"));
    Check(key != nullptr, "key generation");
    return key;
}

void AddExtension(X509* cert, X509* issuer, int nid, const char* value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The context tells the extension builders which certificate is the subject and which the
    // issuer: "hash" reads the subject's public key, and "keyid" copies the issuer's subject key
    // identifier, which is why the CA gets one.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    Check(ext != nullptr, "extension");
    // The extension is appended at the end (-1), and the local copy is freed right after.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

Cert MakeCert(EVP_PKEY* key, const std::string& commonName, X509* issuer, EVP_PKEY* issuerKey, long serial,
              const char* altNames = "DNS:localhost,IP:127.0.0.1")
{
    Cert cert(X509_new());
    Check(cert != nullptr, "certificate");
    // Version numbers are zero-based, so 2 is X.509 v3, the version that can carry extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2 * 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Loopback Tests"), -1,
                               -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                               -1, 0);
    // With no issuer, the certificate names itself as issuer and, at the end, signs with its own
    // key.
    X509* signer = issuer ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    if (!issuer)
    {
        // The CA may sign certificates and CRLs, and its key identifier is what the leaves'
        // authority key identifier points at.
        AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
    }
    else
    {
        // Leaves cannot act as a CA and are limited to server use; altNames holds the names that a
        // client's host check compares.
        AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        AddExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        AddExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        AddExtension(cert.get(), signer, NID_subject_alt_name, altNames);
        AddExtension(cert.get(), signer, NID_authority_key_identifier, "keyid");
    }
    // Signing comes last, so the signature covers every field and extension set above; X509_sign
    // returns the signature's size, so zero or less means failure.
    Check(X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) > 0, "signature");
    return cert;
}

std::unique_ptr<FILE, FileClose> Open(const std::string& path)
{
    std::unique_ptr<FILE, FileClose> file(std::fopen(path.c_str(), "w"));
    Check(file != nullptr, "cannot write a PEM file");
    return file;
}

} // namespace

TestCertificates::TestCertificates(const std::string& folder, const std::string& caName)
    : _caFile(folder + "/ca.pem"),
      _certFile(folder + "/server.pem"),
      _keyFile(folder + "/server.key"),
      _otherCertFile(folder + "/other.pem"),
      _otherKeyFile(folder + "/other.key")
{
    // Shared by every instance and only incremented, so certificates from different sets in one
    // process get distinct serials: the first set takes 1, 2, 3 and the second 4, 5, 6.
    static long serial = 1;
    Key caKey = MakeKey();
    Cert ca = MakeCert(caKey.get(), caName, nullptr, nullptr, serial++);
    Key serverKey = MakeKey();
    Cert server = MakeCert(serverKey.get(), "localhost", ca.get(), caKey.get(), serial++);

    // Open's temporary FILE is closed at the end of each statement, so each PEM is flushed before
    // the next file is written.
    Check(PEM_write_X509(Open(_caFile).get(), ca.get()) == 1, "CA PEM");
    Check(PEM_write_X509(Open(_certFile).get(), server.get()) == 1, "server PEM");
    // The key is written unencrypted, with a null cipher and no passphrase.
    Check(PEM_write_PrivateKey(Open(_keyFile).get(), serverKey.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1,
          "key PEM");
    Key otherKey = MakeKey();
    // Same CA, so the chain verifies and only the host-name check can reject this certificate.
    Cert other = MakeCert(otherKey.get(), "other.invalid", ca.get(), caKey.get(), serial++, "DNS:other.invalid");
    Check(PEM_write_X509(Open(_otherCertFile).get(), other.get()) == 1, "other PEM");
    Check(PEM_write_PrivateKey(Open(_otherKeyFile).get(), otherKey.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1,
          "other key PEM");
}

// setenv with overwrite 1 replaces any earlier value, so the last set whose CA was trusted is the
// one in effect.
void TestCertificates::TrustForThisProcess() const
{
    ::setenv("SSL_CERT_FILE", _caFile.c_str(), 1);
}

} // namespace TestSupport

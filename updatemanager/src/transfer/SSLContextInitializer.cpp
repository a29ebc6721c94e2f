/*
 * Sets up the client side of Poco's SSLManager once per process. It installs a passphrase handler
 * that supplies an empty passphrase and a certificate handler that logs and refuses invalid
 * certificates, and it registers a private key factory under FactoryName. It then builds a client
 * Context that verifies against a CA bundle written to a temporary file. Candidate folders are
 * tried in order until one both takes the file and yields a Context; each failure is logged and
 * the next folder is tried. Log texts are stored enciphered and turned back into strings by Text
 * when logged.
 */
#include "updatemanager/src/transfer/SSLContextInitializer.h"

#include "basictools/CLog.h"
#include "basictools/Paths.h"
#include "basictools/Resources.h"
#include "basictools/UniqueFd.h"
#include "basictools/WriteAll.h"
#include "updatemanager/src/transfer/CaBundle.h"
#include "updatemanager/src/transfer/Cipher.h"

#include <Poco/DateTime.h>
#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/Exception.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/PrivateKeyFactory.h>
#include <Poco/Net/PrivateKeyFactoryMgr.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/TemporaryFile.h>

#include <cerrno>
#include <fcntl.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace Poco::Tolmera
{

namespace
{

using ::Tolmera::DecipherString;

// Texts kept out of the binary's plain strings; lengths are fixed.
#define HIDDEN_TEXT(name, size, literal)                                   \
    constexpr auto name = ::Tolmera::Encipher(literal, TOLMERA_BUILD_KEY); \
    static_assert(name.length == (size), "length of " #name)

HIDDEN_TEXT(OpeningText, 31, "Preparing the TLS client setup.");
HIDDEN_TEXT(AttemptText, 21, "Writing the CA file..");
HIDDEN_TEXT(FileErrorText, 19, "Cannot create file ");
HIDDEN_TEXT(ContextFailureText, 32, "TLS client context failed here: ");
HIDDEN_TEXT(ExceptionFailureText, 34, "CA file attempt got an exception: ");
HIDDEN_TEXT(OtherFailureText, 33, "CA file attempt failed, no cause.");
HIDDEN_TEXT(SuccessText, 34, "TLS client context is ready to go.");

HIDDEN_TEXT(ReportCategory, 3, "tls");
HIDDEN_TEXT(ErrorLabel, 21, "Certificate refused: ");
HIDDEN_TEXT(NumberLabel, 13, ", error no.: ");
HIDDEN_TEXT(DepthLabel, 19, ", chain depth was: ");
HIDDEN_TEXT(IssuerLabel, 14, ", issuer was: ");
HIDDEN_TEXT(SubjectLabel, 15, ", subject was: ");
HIDDEN_TEXT(CommonNameLabel, 14, ", subject CN: ");
HIDDEN_TEXT(ValidFromLabel, 12, ", issued on ");
HIDDEN_TEXT(ExpiresLabel, 4, " to ");
HIDDEN_TEXT(NowLabel, 15, ", time now is: ");

#undef HIDDEN_TEXT

// Each call deciphers the constant again with the same build key and returns an owned std::string.
template <std::size_t N>
std::string Text(const ::Tolmera::EncipheredText<N>& text)
{
    return DecipherString(text, TOLMERA_BUILD_KEY);
}

// Category for set-up messages; certificate refusals use the deciphered ReportCategory instead.
const char* const Category = "init";
const char* const CipherList = "ALL:!ADH:!LOW:!EXP:!MD5:@STRENGTH";

// Writes the bundle to a file that must not exist yet: a name planted in a
// shared folder (a link, or a file with someone else's CA) is refused
// rather than followed or trusted.
void WriteCaFile(Poco::TemporaryFile& file)
{
    const std::string& path = file.path();
    // O_EXCL makes creation fail when the name already exists, and O_NOFOLLOW refuses a symbolic
    // link. The file is readable and writable by its owner only.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0)
    {
        if (errno == EEXIST)
            file.keep(); // not ours to delete
        throw std::runtime_error(Text(FileErrorText) + path);
    }
    ::Tolmera::UniqueFd guard(fd);

    std::string content;
    // Every bundle line is followed by a newline, so the file ends with one.
    for (const auto& line : GetCaBundleLines())
    {
        content += line;
        content += '\n';
    }
    // A short file fails when the context reads it.
    ::Tolmera::WriteAll(guard.Get(), content);
}

std::vector<std::string> CandidateFolders()
{
    std::vector<std::string> folders;
    // The order of the candidates sets which folder is tried first: the temporary folder, then
    // resources, then home, which is added only when it can be found.
    folders.emplace_back(); // the system's temporary folder
    folders.push_back(CSingleton<::Tolmera::Resources>::Instance()->GetResourcesFolder());
    std::string home;
    if (::Tolmera::GetSpecialFolder(::Tolmera::SpecialFolder::UserHome, home))
        folders.push_back(home);
    return folders;
}

void RunSetup()
{
    CLog* log = &Logger();
    Poco::Net::SSLManager& manager = Poco::Net::SSLManager::instance();
    // The factory is registered before any CA attempt. Once a set-up has started, later calls
    // return here whether or not a Context was built.
    if (manager.privateKeyFactoryMgr().hasFactory(SSLContextInitializer::FactoryName))
        return;

    log->Log(Category, LogLevel::Debug, Text(OpeningText));
    Poco::Net::SSLManager::PrivateKeyPassphraseHandlerPtr passphraseHandler(new MyEmptyPassphraseHandler(false));
    Poco::Net::SSLManager::InvalidCertificateHandlerPtr certificateHandler(new MyRejectCertificateHandler(false));
    // A first set-up with an empty Context pointer installs the handlers before any CA file
    // exists; a successful attempt below replaces it with a real Context.
    manager.initializeClient(passphraseHandler, certificateHandler, Poco::Net::Context::Ptr());
    manager.privateKeyFactoryMgr().setFactory(SSLContextInitializer::FactoryName,
                                              new Poco::Net::PrivateKeyFactoryImpl<MyEmptyPassphraseHandler>());

    for (const auto& folder : CandidateFolders())
    {
        // Declared inside the loop, so each candidate gets its own TemporaryFile. Unless
        // WriteCaFile kept it, the file is removed when it leaves scope at continue, at the end of
        // the iteration or at return.
        Poco::TemporaryFile caFile(folder);
        try
        {
            log->Log(Category, LogLevel::Debug, Text(AttemptText));
            WriteCaFile(caFile);
        }
        catch (const std::exception& e)
        {
            log->Log(Category, LogLevel::Error, Text(ExceptionFailureText), e.what());
            continue;
        }
        catch (...)
        {
            log->Log(Category, LogLevel::Error, Text(OtherFailureText));
            continue;
        }

        std::string failure;
        try
        {
            // Client use with no key or certificate of its own, the written file as CA location,
            // chain depth 9, the default CAs loaded as well, and the cipher list above. Any
            // exception is recorded as text, and the loop moves on to the next folder.
            Poco::Net::Context::Ptr context =
                new Poco::Net::Context(Poco::Net::Context::CLIENT_USE, "", "", caFile.path(),
                                       Poco::Net::Context::VERIFY_RELAXED, 9, true, CipherList);
            // This context refuses connections below TLS 1.2.
            context->requireMinimumProtocol(Poco::Net::Context::PROTO_TLSV1_2);
            manager.initializeClient(passphraseHandler, certificateHandler, context);
            log->Log(Category, LogLevel::Info, Text(SuccessText));
            return;
        }
        catch (const Poco::Exception& e)
        {
            failure = e.displayText();
        }
        catch (const std::exception& e)
        {
            failure = e.what();
        }
        catch (...)
        {
            failure = "unknown exception";
        }
        log->Log(Category, LogLevel::Error, Text(ContextFailureText), failure);
    }
}

std::string HttpDate(const Poco::DateTime& time)
{
    return Poco::DateTimeFormatter::format(time, Poco::DateTimeFormat::HTTP_FORMAT);
}

} // namespace

// Name under which the key factory is registered; RunSetup treats its presence as a sign of an
// earlier set-up.
const char* const SSLContextInitializer::FactoryName = "MyEmptyPassphraseHandler";

SSLContextInitializer::SSLContextInitializer()
{
    try
    {
        RunSetup();
    }
    catch (...)
    {
        // The set-up never stops the construction of its owner; HTTPS then
        // runs on the library's own default context.
    }
}

SSLContextInitializer::~SSLContextInitializer() = default;

MyEmptyPassphraseHandler::MyEmptyPassphraseHandler(bool onServerSide)
    : Poco::Net::PrivateKeyPassphraseHandler(onServerSide)
{
}

MyEmptyPassphraseHandler::~MyEmptyPassphraseHandler() = default;

void MyEmptyPassphraseHandler::onPrivateKeyRequested(const void*, std::string& privateKey)
{
    // Every private key request gets an empty passphrase.
    privateKey.clear();
}

MyRejectCertificateHandler::MyRejectCertificateHandler(bool handleErrorsOnServerSide)
    : Poco::Net::InvalidCertificateHandler(handleErrorsOnServerSide)
{
}

MyRejectCertificateHandler::~MyRejectCertificateHandler() = default;

void MyRejectCertificateHandler::onInvalidCertificate(const void*, Poco::Net::VerificationErrorArgs& errorCert)
{
    const Poco::Crypto::X509Certificate& certificate = errorCert.certificate();
    std::ostringstream message;
    // Builds one line with the verification error, its number and depth, the certificate's issuer,
    // subject and common name, its validity dates in HTTP date format, and the current time.
    message << Text(ErrorLabel) << errorCert.errorMessage() << Text(NumberLabel) << errorCert.errorNumber()
            << Text(DepthLabel) << errorCert.errorDepth() << Text(IssuerLabel) << certificate.issuerName()
            << Text(SubjectLabel) << certificate.subjectName() << Text(CommonNameLabel) << certificate.commonName()
            << Text(ValidFromLabel) << HttpDate(certificate.validFrom()) << Text(ExpiresLabel)
            << HttpDate(certificate.expiresOn()) << Text(NowLabel) << HttpDate(Poco::DateTime());
    // Kept in a local so the pointer from c_str stays valid for the Log call.
    const std::string category = Text(ReportCategory);
    Logger().Log(category.c_str(), LogLevel::Error, message.str());
    // Not ignoring the error makes the verification, and with it the handshake, fail.
    errorCert.setIgnoreError(false);
}

} // namespace Poco::Tolmera

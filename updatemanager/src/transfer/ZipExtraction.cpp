#include "updatemanager/src/transfer/ZipExtraction.h"

#include "basictools/CLog.h"
#include "updatemanager/src/transfer/ArchiveStream.h"
#include "updatemanager/src/transfer/ShellQuote.h"
#include "updatemanager/src/transfer/ZipCheckedDecompress.h"
#include "updatemanager/src/transfer/ZipCheckedEntries.h"
#include "updatemanager/src/transfer/ZipDestination.h"
#include "updatemanager/src/transfer/ZipDirectory.h"
#include "updatemanager/src/transfer/ZipEntryRules.h"
#include "updatemanager/src/transfer/ZipFailure.h"
#include "updatemanager/src/transfer/ZipFileModes.h"
#include "updatemanager/src/transfer/ZipLocalWalk.h"

#include <Poco/Delegate.h>
#include <Poco/Exception.h>
#include <Poco/Path.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace Tolmera::UpdateManager
{

namespace
{

const char* const Category = LogCategory::Install;

// An archive of no entries: its end record alone.
bool IsEmptyZip(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    char signature[4] = {};
    return in.read(signature, 4) && std::string(signature, 4) == std::string("PK\x05\x06", 4);
}

void LogRefusal(const std::string& name, const std::string& archivePath, const std::string& reason)
{
    Logger().Log(Category, LogLevel::Error, "Refusing to extract ", StreamQuoted(name), " from ", archivePath, ": ",
                 reason);
}

// An archive that does not hold what it says, or holds one path twice.
ProductState Damaged(const std::string& archivePath, const std::string& reason)
{
    Logger().Log(Category, LogLevel::Error, StreamQuoted(archivePath), " is damaged: ", reason);
    return ProductState::Error;
}

template <typename NameAt>
std::optional<ProductState> RefuseTwoSpellings(const std::string& archivePath, std::size_t count, NameAt nameAt)
{
    const auto two = TwoSpellingsOfOnePath(count, nameAt);
    if (!two)
        return std::nullopt;
    return Damaged(archivePath, "its entries " + StreamQuoted(std::string(nameAt(two->first))) + " and " +
                                    StreamQuoted(std::string(nameAt(two->second))) + " name one path");
}

// Collects the entries the archive library reports as failed, and has each
// file it wrote given its mode.
class ZipEntryReport
{
public:
    struct Error
    {
        Poco::Zip::ZipLocalFileHeader header;
        std::string message;
    };

    explicit ZipEntryReport(ZipFileModes& modes) : _modes(modes) {}

    void OnError(const void*, std::pair<const Poco::Zip::ZipLocalFileHeader, const std::string>& info)
    {
        errors.push_back({info.first, info.second});
    }

    void OnOk(const void*, std::pair<const Poco::Zip::ZipLocalFileHeader, const Poco::Path>& info)
    {
        _modes.Give(info.first);
    }

    std::vector<Error> errors;

private:
    ZipFileModes& _modes;
};

// Checks every entry, given by `forEach` in the byte order of their names,
// then makes the folders they go to: true when extraction may begin, else
// false after logging why not.
template <typename ForEach>
bool CheckAndPrepare(const std::string& archivePath, const std::string& destination, ForEach forEach)
{
    bool refused = false;
    ZipLinkCheck links(destination);
    forEach([&](const std::string& name, bool) {
        std::string reason = NameRefusal(name, destination);
        if (reason.empty() && links.PassesThroughLink(name))
            reason = "it would be written outside " + StreamQuoted(destination);
        if (!reason.empty())
        {
            LogRefusal(name, archivePath, reason);
            refused = true;
        }
        return !refused;
    });
    if (refused)
        return false;

    // Nothing is written through or into what is not ours alone.
    ZipExtractionTree tree(destination);
    forEach([&](const std::string& name, bool isFolder) {
        tree.AddFolders(name, isFolder);
        return true;
    });
    std::string notOurs = tree.Check();
    if (notOurs.empty())
    {
        forEach([&](const std::string& name, bool isFolder) {
            if (!isFolder)
                tree.AddFile(name);
            return true;
        });
        notOurs = tree.Prepare();
    }
    if (!notOurs.empty())
    {
        Logger().Log(Category, LogLevel::Error, "Refusing to extract ", archivePath, " into ",
                     StreamQuoted(destination), ": ", notOurs);
        return false;
    }
    return true;
}

// The checks before extraction on the entries that the archive library
// meets walking the local headers, for an archive whose central directory
// does not match them, read as the extraction will read them; what they
// met goes into `checked`. The outcome when the archive is refused.
std::optional<ProductState> CheckByLocalHeaders(std::istream& in, const std::string& archivePath,
                                                const std::string& destination, const ZipDirectory* directory,
                                                ZipCheckedEntries& checked)
{
    ZipLocalWalk walk;
    const auto& entries = walk.Entries();
    // Two spellings of one path, or a folder that carries data, among the
    // entries met.
    const auto refuseWhatWasMet = [&]() -> std::optional<ProductState> {
        const auto nameAt = [&entries](std::size_t i) { return std::string_view(entries[i].name); };
        if (const auto refused = RefuseTwoSpellings(archivePath, entries.size(), nameAt))
            return refused;
        for (const auto& entry : entries)
        {
            if (entry.folder && entry.carriesData)
            {
                LogRefusal(entry.name, archivePath, "it is a folder entry that carries data");
                return ProductState::Error;
            }
        }
        return std::nullopt;
    };
    try
    {
        walk.Walk(in);
    }
    catch (const Poco::Exception&)
    {
        // The library gives up on a name twice, or on what a folder's data
        // hides, by itself; say why.
        if (const auto refused = refuseWhatWasMet())
            return refused;
        throw;
    }
    if (entries.empty() && !IsEmptyZip(archivePath))
    {
        // The library finds no entry in a file that is no archive at all;
        // nothing was installed, so it must not count as complete.
        Logger().Log(Category, LogLevel::Error, StreamQuoted(archivePath), " is not a zip archive");
        return ProductState::Error;
    }
    if (const auto refused = refuseWhatWasMet())
        return refused;

    std::vector<std::uint32_t> byName(entries.size());
    for (std::size_t i = 0; i < byName.size(); ++i)
        byName[i] = static_cast<std::uint32_t>(i);
    std::sort(byName.begin(), byName.end(),
              [&entries](std::uint32_t a, std::uint32_t b) { return entries[a].name < entries[b].name; });
    // Every entry the directory lists must be one the extraction writes.
    if (directory)
    {
        for (std::size_t i = 0; i < directory->Count(); ++i)
        {
            const std::string_view listed = directory->Name(i);
            const auto it =
                std::lower_bound(byName.begin(), byName.end(), listed,
                                 [&entries](std::uint32_t e, std::string_view n) { return entries[e].name < n; });
            if (it == byName.end() || entries[*it].name != listed)
                return Damaged(archivePath, "its directory lists " + StreamQuoted(std::string(listed)) +
                                                ", which is not among the entries extracted");
        }
    }

    const bool ready = CheckAndPrepare(archivePath, destination, [&](const auto& visit) {
        for (const std::uint32_t i : byName)
            if (!visit(entries[i].name, entries[i].folder))
                return;
    });
    if (!ready)
        return ProductState::Error;
    for (const auto& entry : entries)
        checked.Add(entry.offset, directory ? directory->StoredMode(entry.name) : 0);
    checked.Seal();
    return std::nullopt;
}

} // namespace

ProductState ExtractZip(const std::string& archivePath, const std::string& destination)
{
    // Read a large block at a time, so that the library's many small reads
    // and seeks are no system calls.
    const ArchiveFile file(archivePath);
    if (!file.Valid())
        return ProductState::Error;

    // The archive library refuses escaping names only through its error
    // event, and it follows links already in the destination: check every
    // entry before anything is written. The central directory, read once,
    // gives the names, when it lists exactly what the library will meet.
    std::optional<ZipDirectory> directory = ZipDirectory::Read(file);
    if (directory)
    {
        // The extraction would write one of them over the other.
        const auto refused = RefuseTwoSpellings(archivePath, directory->Count(),
                                                [&directory](std::size_t i) { return directory->Name(i); });
        if (refused)
            return *refused;
    }
    std::size_t readable = file.Size();
    ZipCheckedEntries checked;
    if (directory && directory->MatchesLocalHeaders(file))
    {
        if (const auto folder = directory->FolderWithData())
        {
            LogRefusal(std::string(directory->Name(*folder)), archivePath, "it is a folder entry that carries data");
            return ProductState::Error;
        }
        std::string name;
        const bool ready = CheckAndPrepare(archivePath, destination, [&](const auto& visit) {
            for (std::size_t i = 0; i < directory->Count(); ++i)
            {
                const std::size_t entry = directory->ByName(i);
                name.assign(directory->Name(entry));
                if (!visit(name, directory->IsFolder(entry)))
                    return;
            }
        });
        if (!ready)
            return ProductState::Error;
        // The library keeps a copy of every directory record it reads, which
        // tells it nothing more: it is shown the entries alone. Of the
        // directory only where each entry begins and its mode are kept.
        readable = static_cast<std::size_t>(directory->EntriesEnd());
        checked = directory->CheckedEntries();
    }
    else
    {
        ArchiveInputStream in(file);
        const std::optional<ProductState> refused =
            CheckByLocalHeaders(in, archivePath, destination, directory ? &*directory : nullptr, checked);
        if (refused)
            return *refused;
    }
    directory.reset();

    ArchiveInputStream in(file, readable);
    ZipFileModes modes(destination, checked);
    ZipEntryReport report(modes);
    ZipCheckedDecompress decompress(in, destination, archivePath, checked);
    decompress.EError += Poco::delegate(&report, &ZipEntryReport::OnError);
    decompress.EOk += Poco::delegate(&report, &ZipEntryReport::OnOk);
    bool refused = false;
    try
    {
        decompress.decompressAllFiles();
    }
    catch (const ZipEntryRefused&)
    {
        refused = true; // logged where it was refused
    }
    decompress.EError -= Poco::delegate(&report, &ZipEntryReport::OnError);
    decompress.EOk -= Poco::delegate(&report, &ZipEntryReport::OnOk);
    if (refused)
        return ProductState::Error;

    if (!report.errors.empty())
    {
        for (const auto& error : report.errors)
            Logger().Log(Category, LogLevel::Error, "Failed to extract ", error.header.getFileName(), ": ",
                         ZipEntryFailure(archivePath, destination, error.header, error.message), " from ", archivePath);
        return ProductState::Error;
    }
    if (modes.Failure())
        throw *modes.Failure();
    return ProductState::InstallComplete;
}

} // namespace Tolmera::UpdateManager

#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Soak
{

/// A TCP relay on 127.0.0.1 (ephemeral port) in front of an HTTP origin on
/// the same host, which breaks the installer's transfers on purpose.
///
/// Each accepted connection is relayed byte for byte to the origin. It is
/// classified by its first request: a target starting with
/// "/api/resources/" is a description connection, one starting with
/// "/downloads/" an installer connection. The script decides what happens:
/// the n-th installer connection of the script gets the n-th fault of
/// `installerFaults` (a reset, an orderly close or a stall at a byte offset
/// of its answer); the first description connection may get a fault or be
/// held (the answer stops at an offset and `onDescriptionHeld` is called).
/// `onFilePosition` is called once when the installer's bytes relayed reach
/// `notifyAtFilePosition` of the file (the range start counts).
///
/// The hooks run on the relay's threads.
class FaultProxy
{
public:
    enum class FaultKind
    {
        Reset,   ///< the client's connection is reset (RST)
        Orderly, ///< the client's connection is closed normally (FIN)
        Stall    ///< nothing is relayed for `stallMs`, then the transfer goes on
    };

    struct Fault
    {
        FaultKind kind = FaultKind::Reset;
        /// Where in the answer: a fraction (0 to 1) of its body, or, when
        /// negative, of its header (-0.5: in the middle of the header).
        double at = 0.5;
        int stallMs = 0;
    };

    struct Script
    {
        std::vector<Fault> installerFaults;
        bool descriptionFault = false; ///< the first description answer gets `description`
        Fault description;
        /// Hold the first description answer at this fraction of it (0 to 1)
        /// and call onDescriptionHeld; negative: no hold.
        double holdDescriptionAt = -1;
        std::function<void()> onDescriptionHeld;
        std::int64_t notifyAtFilePosition = -1;
        std::function<void()> onFilePosition;
    };

    /// What the relay did, since the last SetScript.
    struct Stats
    {
        int resets = 0;
        int orderlyCloses = 0;
        int shortStalls = 0;
        int longStalls = 0; ///< stalls of at least the client's time-out
        int installerConnections = 0;
        int descriptionConnections = 0;
        bool descriptionHeld = false;
        bool positionReached = false;
    };

    /// A stall at least this long outlasts the client's 10 s time-out.
    static constexpr int LongStallMs = 10000;

    explicit FaultProxy(unsigned short originPort);
    ~FaultProxy();
    FaultProxy(const FaultProxy&) = delete;
    FaultProxy& operator=(const FaultProxy&) = delete;

    /// "http://127.0.0.1:PORT".
    std::string BaseUrl() const;

    /// Starts a new script: fault numbering and counts start over.
    void SetScript(Script script);
    /// Drops the hooks (and a pending hold) but keeps the numbering, so that
    /// the faults not yet used go on with the next connections.
    void ClearHooks();
    /// The counts so far.
    Stats GetStats() const;
    /// When the last byte of the installer file was relayed (the epoch of
    /// steady_clock when it was not since the last SetScript).
    std::chrono::steady_clock::time_point LastInstallerByte() const;

    /// Stops accepting and ends every relayed connection. Called by the destructor.
    void Stop();

    class Connection;

private:
    void Accept();
    void Relay(int client);

    friend class Connection;

    unsigned short _originPort;
    unsigned short _port = 0;
    int _listener = -1;
    int _wake[2] = {-1, -1};
    std::atomic<bool> _stopping{false};
    std::thread _acceptor;

    mutable std::mutex _mutex;
    Script _script;
    Stats _stats;
    std::size_t _nextInstallerFault = 0;
    bool _descriptionSeen = false;
    std::chrono::steady_clock::time_point _lastInstallerByte{};
    struct Worker
    {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::vector<Worker> _workers; ///< the acceptor's alone until Stop
};

} // namespace Soak

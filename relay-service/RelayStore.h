#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace SQLite {
class Database;
}

/// Members, their invitations and their devices, in one SQLite file in the state directory.
/// Codes and credentials are kept only as SHA-256 hashes. Every change is one transaction.
/// Safe to use from several threads; several processes may open the same file.
class RelayStore {
public:
    using Clock = std::int64_t; // Unix seconds

    /// A device that presented a valid credential.
    struct Identity {
        std::int64_t deviceId = 0;
        std::string displayName;
        /// Why the time it was seen could not be recorded; empty when it was, or needed not be.
        std::string lastSeenProblem;
    };
    /// The member of a device that was revoked, and how many of their devices remain.
    struct Revocation {
        std::string member;
        int otherDevices = 0;
        /// Why the revocation could not be written (a full disk, say); empty when it was. It
        /// is held in this store's memory then, and the device refused all the same.
        std::string unsaved;
    };
    /// What a successful redemption hands out, once.
    struct Redemption {
        std::int64_t deviceId = 0;
        std::string credential;
        std::string displayName;
    };
    struct DeviceRow {
        std::int64_t id = 0;
        std::string member;
        std::string name;
        Clock created = 0;
        std::optional<Clock> lastSeen;
        std::optional<Clock> revoked;
    };
    struct MemberRow {
        std::string name;
        int pendingInvitations = 0;
        std::vector<DeviceRow> devices;
    };

    /// Opens (and creates) `file`. Throws std::runtime_error.
    explicit RelayStore(const std::filesystem::path& file);
    ~RelayStore();

    /// Creates the member if needed (names compare without regard to case) and a fresh code
    /// for them, valid until `expires`. Returns the code in the form to hand out.
    std::string invite(const std::string& displayName, Clock now, Clock expires);

    /// Trades an unused, unexpired code for a new device of its member.
    std::optional<Redemption> redeem(const std::string& typedCode, const std::string& deviceName,
                                     Clock now);

    /// The unrevoked device with this credential. Records it as seen (at most once a minute),
    /// as far as the file can be written: a failed write does not fail the request.
    std::optional<Identity> authenticate(const std::string& credential, Clock now);

    /// Ends the device's access (again, if it was revoked before). Nullopt when there is no
    /// such device. When the file cannot be written, the revocation is held (see `unsaved`).
    std::optional<Revocation> revoke(std::int64_t deviceId, Clock now);

    /// Refuses the device from now on, as a revocation another process could not save; it is
    /// written by saveHeldRevocations().
    void holdRevocation(std::int64_t deviceId);
    /// Writes the revocations held in memory, as far as the file takes them. How many are
    /// still held.
    std::size_t saveHeldRevocations(Clock now);
    std::size_t heldRevocations();

    /// Whether the device is revoked (or held revoked) or gone.
    bool isRevoked(std::int64_t deviceId);

    /// A number that changes whenever another connection (another process) changed the file.
    std::int64_t dataVersion();

    std::vector<MemberRow> members();

    /// Writes a consistent copy of the whole store to `file` (owner-only) with SQLite's online
    /// backup, so that rows still in the write-ahead log are in it too. The copy replaces
    /// `file` only once it is complete. Throws std::runtime_error.
    void backupTo(const std::filesystem::path& file);

private:
    /// Writes the revocation; false (with the reason in `problem`) when the file refused it.
    bool writeRevocation(std::int64_t deviceId, Clock now, std::string& problem);

    std::mutex m_mutex;
    std::unique_ptr<SQLite::Database> m_db;
    /// Revoked devices whose revocation the file has not taken yet.
    std::set<std::int64_t> m_held;
};

/// Why a member name cannot be used, or an empty string when it can.
std::string memberNameProblem(const std::string& name);

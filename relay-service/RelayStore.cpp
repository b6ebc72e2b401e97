/*
 * Keeps members, invitations and devices in one SQLite file, where codes and credentials are
 * stored only as SHA-256 hashes. An invitation code is traded once for a device credential, which
 * then identifies the device until it is revoked. One connection serves all callers, so the public
 * methods take `m_mutex` before they use it. A revocation that the file does not take stays in
 * `m_held`, which is consulted beside the table until a later write succeeds.
 */
#include "relay-service/RelayStore.h"

#include "relay-service/Secrets.h"

#include <SQLiteCpp/Backup.h>
#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <stdexcept>

namespace {
// How long SQLite retries while another connection holds a lock, such as that of a `revoke`
// process.
constexpr int kBusyTimeoutMs = 5000;
// Runs at each start, so a changed column here does not reach a file that already has the table. A
// NULL `redeemed_at` or `revoked_at` means still usable. AUTOINCREMENT never gives a device id out
// again, so an id kept in memory cannot come to mean another device.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS members (
    id INTEGER PRIMARY KEY,
    display_name TEXT NOT NULL UNIQUE COLLATE NOCASE,
    created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS invitations (
    id INTEGER PRIMARY KEY,
    member_id INTEGER NOT NULL REFERENCES members(id),
    code_hash TEXT NOT NULL UNIQUE,
    created_at INTEGER NOT NULL,
    expires_at INTEGER NOT NULL,
    redeemed_at INTEGER,
    device_id INTEGER REFERENCES devices(id)
);
CREATE TABLE IF NOT EXISTS devices (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    member_id INTEGER NOT NULL REFERENCES members(id),
    name TEXT NOT NULL,
    credential_hash TEXT NOT NULL UNIQUE,
    created_at INTEGER NOT NULL,
    last_seen INTEGER,
    revoked_at INTEGER
);
)sql";

/// The device name as kept: control characters dropped, at most 100 bytes of whole characters.
std::string cleanDeviceName(const std::string& name) {
    std::string out;
    for (const char c : name) {
        const auto u = static_cast<unsigned char>(c);
        // Compared as unsigned: where `char` is signed, the bytes of a UTF-8 sequence are negative
        // and would be dropped as controls.
        if (u >= 0x20 && u != 0x7f)
            out += c;
    }
    if (out.size() > 100) {
        // `out[cut]` is the first byte to go. With 99 ASCII bytes and then a two-byte character,
        // byte 100 is a continuation byte, so the cut moves to 99 and the character goes whole.
        std::size_t cut = 100;
        while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80)
            --cut; // do not split a UTF-8 sequence
        out.resize(cut);
    }
    return out.empty() ? std::string("unnamed") : out;
}
} // namespace

// Returns the reason a name is refused, or an empty string for a good one; `invite` throws that
// text.
std::string memberNameProblem(const std::string& name) {
    if (name.empty())
        return "A member needs a name.";
    if (name.front() == ' ' || name.back() == ' ' || name.front() == '\t' || name.back() == '\t')
        return "A member name has no blanks at either end; the app trims them.";
    if (name.size() > 100)
        return "A member name has at most 100 bytes.";
    for (std::size_t i = 0; i < name.size(); ++i) {
        // The mask 0xe0 leaves 0x80 for the second bytes 80 to 9F alone: C2 85 is refused, while
        // C2 A0, a no-break space, gives 0xa0 and passes.
        const auto u = static_cast<unsigned char>(name[i]);
        // C0 controls and DEL, and the C1 controls (U+0080 to U+009F, C2 80 to C2 9F in UTF-8).
        const bool c1 = u == 0xc2 && i + 1 < name.size() &&
                        (static_cast<unsigned char>(name[i + 1]) & 0xe0) == 0x80;
        if (u < 0x20 || u == 0x7f || c1)
            return "A member name has no control characters.";
    }
    return {};
}

RelayStore::RelayStore(const std::filesystem::path& file) {
    m_db = std::make_unique<SQLite::Database>(file.string(),
                                              SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    // Set first, so that the statements below already wait for a lock instead of failing at once.
    m_db->setBusyTimeout(kBusyTimeoutMs);
    // With a write-ahead log, readers and a writer in another process do not block each other.
    m_db->exec("PRAGMA journal_mode = WAL");
    m_db->exec("PRAGMA synchronous = NORMAL");
    // Holds for this connection only, and SQLite ignores it inside a transaction, so it comes
    // before the one below.
    m_db->exec("PRAGMA foreign_keys = ON");
    SQLite::Transaction transaction(*m_db);
    m_db->exec(kSchema);
    transaction.commit();
}

RelayStore::~RelayStore() = default;

// Writes beside the target and renames at the end, so `file` holds either its former content or a
// complete copy. A failed copy leaves only the partial file, which the next call removes.
void RelayStore::backupTo(const std::filesystem::path& file) {
    const std::filesystem::path partial = file.string() + ".partial";
    std::filesystem::remove(partial);
    {
        // The mask has to be in force when SQLite creates the file: the copy is then open to its
        // owner only.
        const mode_t previous = ::umask(077);
        SQLite::Database copy(partial.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        ::umask(previous);
        std::lock_guard lock(m_mutex);
        SQLite::Backup backup(copy, *m_db);
        // One step copies every page under one read transaction: a snapshot of one moment.
        if (backup.executeStep(-1) != SQLITE_DONE)
            throw std::runtime_error("The backup did not complete.");
    }
    // The block has closed the copy by now, so nothing is still being written under the old name.
    std::filesystem::rename(partial, file);
}

// Returns the code in plain text, which cannot be had again from its stored hash. A member who
// already exists gets a further invitation, and earlier ones stay valid.
std::string RelayStore::invite(const std::string& displayName, Clock now, Clock expires) {
    if (const std::string problem = memberNameProblem(displayName); !problem.empty())
        throw std::invalid_argument(problem);
    const std::string code = secrets::newInvitationCode();
    std::lock_guard lock(m_mutex);
    SQLite::Transaction transaction(*m_db);
    SQLite::Statement addMember(*m_db,
                                "INSERT INTO members (display_name, created_at) VALUES (?, ?) "
                                "ON CONFLICT (display_name) DO NOTHING");
    addMember.bind(1, displayName);
    addMember.bind(2, now);
    addMember.exec();
    // Looked up rather than taken from the last insert, which added nothing if the member existed.
    // Names compare without ASCII case: inviting "ann" after "Ann" finds the same member, whose
    // spelling stays "Ann".
    SQLite::Statement member(*m_db, "SELECT id FROM members WHERE display_name = ?");
    member.bind(1, displayName);
    member.executeStep();
    const std::int64_t memberId = member.getColumn(0).getInt64();
    SQLite::Statement add(*m_db, "INSERT INTO invitations (member_id, code_hash, created_at, "
                                 "expires_at) VALUES (?, ?, ?, ?)");
    add.bind(1, memberId);
    // `redeem` normalizes and hashes the same way; if the two differed, no code would be found.
    add.bind(2, secrets::sha256Hex(secrets::normalizedCode(code)));
    add.bind(3, now);
    add.bind(4, expires);
    add.exec();
    transaction.commit();
    return code;
}

// Unknown, used and expired codes all give nullopt, with no distinction. The new device and the
// used mark are committed together, so a failure between them leaves the code unspent.
std::optional<RelayStore::Redemption> RelayStore::redeem(const std::string& typedCode,
                                                         const std::string& deviceName, Clock now) {
    const std::string hash = secrets::sha256Hex(secrets::normalizedCode(typedCode));
    std::lock_guard lock(m_mutex);
    SQLite::Transaction transaction(*m_db);
    // The expiry itself is already too late: an invitation that expires at 1000 works at 999 and
    // not at 1000.
    SQLite::Statement find(*m_db,
                           "SELECT invitations.id, members.id, members.display_name "
                           "FROM invitations JOIN members ON members.id = invitations.member_id "
                           "WHERE code_hash = ? AND redeemed_at IS NULL AND expires_at > ?");
    find.bind(1, hash);
    find.bind(2, now);
    if (!find.executeStep())
        return std::nullopt;
    Redemption redemption;
    const std::int64_t invitationId = find.getColumn(0).getInt64();
    const std::int64_t memberId = find.getColumn(1).getInt64();
    redemption.displayName = find.getColumn(2).getString();
    redemption.credential = secrets::newCredential();

    SQLite::Statement device(*m_db, "INSERT INTO devices (member_id, name, credential_hash, "
                                    "created_at) VALUES (?, ?, ?, ?)");
    device.bind(1, memberId);
    device.bind(2, cleanDeviceName(deviceName));
    device.bind(3, secrets::sha256Hex(redemption.credential));
    device.bind(4, now);
    device.exec();
    // Read before any other insert on this connection; the lock keeps other methods from making
    // one.
    redemption.deviceId = m_db->getLastInsertRowid();

    // Comes after the device's insert, because `device_id` must refer to an existing row.
    SQLite::Statement used(*m_db,
                           "UPDATE invitations SET redeemed_at = ?, device_id = ? WHERE id = ?");
    used.bind(1, now);
    used.bind(2, redemption.deviceId);
    used.bind(3, invitationId);
    used.exec();
    transaction.commit();
    return redemption;
}

std::optional<RelayStore::Identity> RelayStore::authenticate(const std::string& credential,
                                                             Clock now) {
    const std::string hash = secrets::sha256Hex(credential);
    std::lock_guard lock(m_mutex);
    SQLite::Statement find(*m_db, "SELECT devices.id, members.display_name, devices.last_seen "
                                  "FROM devices JOIN members ON members.id = devices.member_id "
                                  "WHERE credential_hash = ? AND revoked_at IS NULL");
    find.bind(1, hash);
    // A held revocation still has a NULL `revoked_at` in its row, so the query alone would let the
    // device in.
    if (!find.executeStep() || m_held.contains(find.getColumn(0).getInt64()))
        return std::nullopt;
    Identity identity{find.getColumn(0).getInt64(), find.getColumn(1).getString(), {}};
    // Limits the writes for a busy device: at 1000, a `last_seen` of 941 is left alone and one of
    // 940 is renewed.
    const bool seenLately = !find.getColumn(2).isNull() && find.getColumn(2).getInt64() > now - 60;
    // Ends the read, so that the update does not start from its older snapshot, which SQLite
    // refuses if another process has written since.
    find.reset();
    if (!seenLately) {
        // Best effort, and without waiting for a lock: a full disk or a busy file must not
        // keep a device out.
        m_db->setBusyTimeout(0);
        try {
            SQLite::Statement seen(*m_db, "UPDATE devices SET last_seen = ? WHERE id = ?");
            seen.bind(1, now);
            seen.bind(2, identity.deviceId);
            seen.exec();
        } catch (const SQLite::Exception& error) {
            identity.lastSeenProblem = error.what();
        }
        // Restored before the lock is released, so no other method runs with the zero timeout.
        m_db->setBusyTimeout(kBusyTimeoutMs);
    }
    return identity;
}

// The caller holds `m_mutex`. True means that the statement ran, even if it matched no row: an
// earlier revocation keeps its time. `problem` is set only on failure.
bool RelayStore::writeRevocation(std::int64_t deviceId, Clock now, std::string& problem) {
    try {
        SQLite::Statement update(
            *m_db, "UPDATE devices SET revoked_at = ? WHERE id = ? AND revoked_at IS NULL");
        update.bind(1, now);
        update.bind(2, deviceId);
        update.exec();
        return true;
    } catch (const SQLite::Exception& error) {
        problem = error.what();
        return false;
    }
}

// Gives nullopt only for an unknown id; a device already revoked is reported like any other.
std::optional<RelayStore::Revocation> RelayStore::revoke(std::int64_t deviceId, Clock now) {
    std::lock_guard lock(m_mutex);
    SQLite::Statement member(*m_db,
                             "SELECT members.display_name, members.id FROM devices JOIN "
                             "members ON members.id = devices.member_id WHERE devices.id = ?");
    member.bind(1, deviceId);
    if (!member.executeStep())
        return std::nullopt;
    Revocation revocation{member.getColumn(0).getString(), 0, {}};
    const std::int64_t memberId = member.getColumn(1).getInt64();
    member.reset();
    // A full disk must not leave the device working: it is refused from memory meanwhile.
    if (!writeRevocation(deviceId, now, revocation.unsaved))
        m_held.insert(deviceId);
    // Counts the member's devices that still work. Held ones look active in the table and are
    // skipped: with devices 4, 5 and 6, and 5 held, revoking 4 counts one.
    SQLite::Statement others(
        *m_db, "SELECT id FROM devices WHERE member_id = ? AND id != ? AND revoked_at IS NULL");
    others.bind(1, memberId);
    others.bind(2, deviceId);
    while (others.executeStep())
        if (!m_held.contains(others.getColumn(0).getInt64()))
            ++revocation.otherDevices;
    return revocation;
}

// Touches memory only, so it works when the file cannot be written; `saveHeldRevocations` stores
// it later.
void RelayStore::holdRevocation(std::int64_t deviceId) {
    std::lock_guard lock(m_mutex);
    m_held.insert(deviceId);
}

// Returns how many are still held, 0 when all are stored. The first failure ends the round and
// keeps that id and those after it. `revoked_at` becomes the time of saving.
std::size_t RelayStore::saveHeldRevocations(Clock now) {
    std::lock_guard lock(m_mutex);
    for (auto it = m_held.begin(); it != m_held.end();) {
        std::string problem;
        if (!writeRevocation(*it, now, problem))
            break; // the file takes none now; try again later
        it = m_held.erase(it);
    }
    return m_held.size();
}

std::size_t RelayStore::heldRevocations() {
    std::lock_guard lock(m_mutex);
    return m_held.size();
}

// An id without a row counts as revoked.
bool RelayStore::isRevoked(std::int64_t deviceId) {
    std::lock_guard lock(m_mutex);
    if (m_held.contains(deviceId))
        return true;
    SQLite::Statement find(*m_db, "SELECT revoked_at IS NOT NULL FROM devices WHERE id = ?");
    find.bind(1, deviceId);
    return !find.executeStep() || find.getColumn(0).getInt() != 0;
}

// SQLite changes this number when another connection commits, not for writes through `m_db`. It
// means something only compared with an earlier value from this same connection, as
// `watchRevocations` does.
std::int64_t RelayStore::dataVersion() {
    std::lock_guard lock(m_mutex);
    SQLite::Statement version(*m_db, "PRAGMA data_version");
    version.executeStep();
    return version.getColumn(0).getInt64();
}

std::vector<RelayStore::MemberRow> RelayStore::members() {
    std::lock_guard lock(m_mutex);
    std::vector<MemberRow> rows;
    // `strftime` gives text, which SQLite compares as a number because `expires_at` is an INTEGER
    // column.
    SQLite::Statement members(
        *m_db, "SELECT id, display_name, (SELECT count(*) FROM invitations WHERE member_id = "
               "members.id AND redeemed_at IS NULL AND expires_at > strftime('%s','now')) "
               "FROM members ORDER BY display_name COLLATE NOCASE");
    SQLite::Statement devices(*m_db, "SELECT id, name, created_at, last_seen, revoked_at "
                                     "FROM devices WHERE member_id = ? ORDER BY id");
    while (members.executeStep()) {
        MemberRow member;
        member.name = members.getColumn(1).getString();
        member.pendingInvitations = members.getColumn(2).getInt();
        // The one prepared statement serves each member in turn; SQLite refuses a new binding
        // until it is reset.
        devices.reset();
        devices.bind(1, members.getColumn(0).getInt64());
        while (devices.executeStep()) {
            DeviceRow row;
            row.id = devices.getColumn(0).getInt64();
            row.member = member.name;
            row.name = devices.getColumn(1).getString();
            row.created = devices.getColumn(2).getInt64();
            // A NULL would read as 0, a real time, so the field is left unset instead.
            if (!devices.getColumn(3).isNull())
                row.lastSeen = devices.getColumn(3).getInt64();
            if (!devices.getColumn(4).isNull())
                row.revoked = devices.getColumn(4).getInt64();
            member.devices.push_back(row);
        }
        rows.push_back(std::move(member));
    }
    return rows;
}

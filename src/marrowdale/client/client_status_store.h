#pragma once
// The only writer of the local DuckDB database and the owner of its schema.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "marrowdale/client/client_default_health.h"
#include "marrowdale/client/client_status_types.h"
#include "marrowdale/client/client_sync_configuration.h"
#include "marrowdale/contracts/file_inventory.h"

namespace marrowdale::contracts {
class DuckDBSession;
struct DuckDBSetAside;
}

namespace marrowdale::client {

class ClientStatusStore {
public:
    static constexpr int schemaVersion = 2;
    /// Endpoint messages keep their first this many characters.
    static constexpr std::size_t endpointMessageCharacters = 1000;

    /// `stop` is the stop of the run, check or watcher that makes this store's writes: a
    /// request on it ends a trial open of the database that one of them waits for (see
    /// contracts::DuckDBDatabase), and that write fails with contracts::DuckDBOpenStopped.
    explicit ClientStatusStore(std::filesystem::path databaseURL, std::stop_token stop = {})
        : databaseURL_(std::move(databaseURL)), stop_(std::move(stop)) {}

    [[nodiscard]] const std::filesystem::path& databaseURL() const { return databaseURL_; }

    /// While a Batch lives, the writes of every store on this thread to the same database
    /// share one open database (opened, and its schema checked, at the first of them)
    /// instead of opening it for each write. Nothing else may use DuckDB on this thread
    /// meanwhile; keep it around writes that follow each other, never around network work.
    class Batch {
    public:
        explicit Batch(const ClientStatusStore& store);
        ~Batch();
        Batch(const Batch&) = delete;
        Batch& operator=(const Batch&) = delete;

        struct Open;

    private:
        std::unique_ptr<Open> open_;
        Open* outer_ = nullptr;
    };

    /// A log left beside the file that a preparation asked to stop still checkpoints from
    /// this size on (a sync run's record is a few kilobytes): every open replays the log,
    /// at about a million instructions per kilobyte, where a checkpoint costs about ten
    /// million. A run whose preparation is always asked to stop before it folds (a small
    /// release, verified before the database is open) folds every few runs.
    static constexpr std::uintmax_t leftLogFoldSize = 16 * 1024;

    /// Opens the database, makes its schema current, checkpoints a write-ahead log that an
    /// earlier run left beside the file and closes it, without writing a row: a caller with
    /// other work before its first write can have this done meanwhile on another thread,
    /// and that write then skips the schema check. Once `stop` is requested (the caller's
    /// write is due), a log smaller than leftLogFoldSize is left for the next preparation
    /// instead of making that write wait for the checkpoint.
    void prepare(std::stop_token stop = {}) const;
    /// One client_state row, outside a transaction.
    void recordClientState(const std::string& key, const std::string& value) const;
    /// One status check, as one transaction with the trimming of old rows. Returns the
    /// warnings it logged that this process had not told of yet (see
    /// unreadableDatabaseWarning).
    std::vector<std::string> record(const ClientStatusSnapshot& snapshot) const;
    /// One sync run, as one transaction with the trimming of old rows; the network protocol
    /// its requests used, when known, goes into the same transaction as the client state
    /// "last_network_protocol". The transaction is on disk in the file's write-ahead log
    /// when this returns; the log is checkpointed into the file by the next prepare().
    /// Returns the warnings it logged that this process had not told of yet (see
    /// unreadableDatabaseWarning).
    std::vector<std::string> record(const ClientSyncResult& syncResult, const std::vector<ClientDefaultHealthRow>& defaultsHealth,
                const std::vector<contracts::FileInventoryEntry>& installedFiles,
                const std::optional<std::string>& networkProtocol = std::nullopt) const;

    /// A database file that was not a readable database (at its open, or in a statement
    /// later) is moved aside with its log and made anew by whichever write meets it first,
    /// and a log that could not be replayed into its database for its content, or was found
    /// without its database, is moved aside alone (see contracts::DuckDBDatabase). The next
    /// record of a status check or a sync run logs each such move once, as a sync_events row
    /// of level "warning" with this text: what was moved, where to, and for a log that its
    /// database did not take, that the runs it held are in the file set aside. The player is
    /// told of each move once per process, by whichever comes first: the result of the record
    /// that logs it, or untoldWarnings().
    static std::string unreadableDatabaseWarning(const contracts::DuckDBSetAside& file);
    /// The warnings of the moves that no record has logged yet (a write that logs none, a
    /// record that failed) and that this process has not told of yet; each is returned once.
    /// The moves stay for the next record to log, which then does not return them again.
    [[nodiscard]] std::vector<std::string> untoldWarnings() const;
    /// Logs the moves that no record has logged yet as warning rows of the run `runID`, in a
    /// write of their own (none when there are none): for what the writes after a run's
    /// record moved aside (its report's, say), which the next record, in a later process,
    /// would never see. Returns the warnings of those this process had not told of yet.
    std::vector<std::string> recordSetAsides(const std::string& runID) const;

    /// The schema script (nine tables, two migrations, seven indexes), idempotent.
    static std::string schemaScript(std::chrono::system_clock::time_point now);
    /// "yyyy-MM-dd HH:mm:ss" in UTC, bound where a TIMESTAMP goes.
    static std::string databaseTimestamp(std::chrono::system_clock::time_point time);
    /// The same for an internet date-time text; the current time when it does not parse.
    static std::string databaseTimestamp(const std::string& iso8601);
    /// The first `characters` user-perceived characters of the text (invalid UTF-8 read
    /// as U+FFFD): never cut inside a character.
    static std::string leadingCharacters(const std::string& text, std::size_t characters);

private:
    /// Where the commits of a write outside a Batch land before the file is closed.
    enum class Landing {
        /// Checkpointed into the file at each commit.
        file,
        /// In the write-ahead log, left there when the file is closed: for the last write
        /// of a run, so the checkpoint is made by the next run's prepare() (on its own
        /// thread) instead of at the end of this one.
        log,
    };
    /// Runs `work` on an open database whose schema is current: the Batch's, else a
    /// fresh one (retried as a whole when the database is busy).
    void write(const std::function<void(contracts::DuckDBSession&)>& work, Landing landing = Landing::file) const;
    /// One attempt of write(); `skippedCheck` is set when it trusted the schema check of
    /// an earlier write in this process instead of checking.
    void writeOnce(const std::function<void(contracts::DuckDBSession&)>& work, Landing landing,
                   bool mayTrustEarlierCheck, bool& skippedCheck) const;

    std::filesystem::path databaseURL_;
    std::stop_token stop_;
};

}  // namespace marrowdale::client

// Expiry of log segment files: per directory and base name, the segment files
// known, oldest first, and the deletion of those beyond the newest N files or
// older than N days. One manager per log server, or one shared by all.
#ifndef KESTOVA_MGMT_LOG_EXPIREMANAGER_H
#define KESTOVA_MGMT_LOG_EXPIREMANAGER_H

#include <list>
#include <mutex>
#include <string>
#include <vector>

class TLogServer;

struct logMaskedName {
    std::string path;   // as the outputs write it, normalised
    std::string suffix; // its last 23 characters: the time stamp and ".log"
};
typedef std::list<logMaskedName> LogFileList;

struct TLogDirEntry {
    std::string dirName; // empty for the current directory
    std::string mask;    // the base name of the segment files
    bool updateSkipped = false;
    bool isNew = true; // not scanned yet
    LogFileList fileList;
};
typedef std::list<TLogDirEntry> LogDirList;

// Whether 23 characters are a segment suffix: 8 digits, '_', 6 digits, '_',
// 3 digits and ".log".
bool logIsSegmentSuffix(const char* s, size_t n);

class ExpireManager {
public:
    // The manager the file output of `logServer` must use, null when none.
    static void Link(int keepFiles, int keepDays, int share, TLogServer* logServer, ExpireManager** manager);
    void Unlink();
    static void UpdateConfig(int keepFiles, int keepDays, TLogServer* logServer);
    void RegisterNewFile(const char* path);
    int RemoveExpiredFiles(const char* dir, const char* mask, int keepFiles, int keepDays,
                           const char* startupFile);

    // For tests: the sharing mode (-1 undecided, 0 per server, 1 shared) and
    // the number of files this manager tracks.
    static int SharingMode();
    size_t TrackedFiles();

    ExpireManager(const ExpireManager&) = delete;
    ExpireManager& operator=(const ExpireManager&) = delete;

private:
    typedef std::unique_lock<std::mutex> Lock;
    ExpireManager(int keepFiles, int keepDays) : keepFileCount(keepFiles), keepDayCount(keepDays) {}
    ~ExpireManager() = default;

    TLogDirEntry* GetDirEntry(const char* dir, const char* mask, bool makeNew);
    void UpdateFileList(TLogDirEntry* entry, const char* startupFile, Lock& lock);
    // `newest`: a file just made, which goes to the newest end of its list
    // (moved there when the directory scan found it first); otherwise the
    // file is placed by its suffix.
    void TrackLogFile(const std::string& path, const std::string& suffix, bool newest = false);
    void RemoveOldFiles(const char* dir, const char* mask, Lock& lock);
    void RemoveOldFiles(Lock& lock);
    void UpdateConfigInternal(int keepFiles, int keepDays, bool purge, Lock& lock);
    void MergeToSharedList();
    int AddRef() { return ++openFileCount; }
    int Release() { return --openFileCount; }
    // With no output linked and no call pinning it, the manager goes (the
    // lock held).
    void DestroyIfUnused();

    LogDirList dirList;
    LogFileList fileList; // the combined list of the shared manager
    int openFileCount = 1;
    // Calls that use the manager with the lock let go and hold no link (a
    // change of the limits): it outlives them.
    int pinned = 0;
    int keepFileCount;
    int keepDayCount;

    // Process-wide, under expireManagerLock: the sharing mode, the shared
    // manager and the trackers of the per-server managers.
    struct LogServerTracker {
        TLogServer* logServer;
        ExpireManager* expireManager;
    };
    struct Shared {
        std::mutex expireManagerLock;
        int shareExpire = -1;
        ExpireManager* expireManager = nullptr;
        std::vector<LogServerTracker> logServerList;
    };
    static Shared& shared();
};

#endif

// Segment expiry: the managers, their sharing, the directory scan and the
// deletion of the oldest files.
#include "mgmt/log/ExpireManager.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "mgmt/log/LogFileNames.h"
#include "mgmt/log/LogTypes.h"

namespace {

constexpr size_t kMaxPath = 8191;
constexpr size_t kSuffix = 23; // 19 characters of time stamp and ".log"

bool isSeparator(char c) {
    return c == '/' || c == '\\';
}

bool isCurrentDir(const char* t) {
    return std::strcmp(t, ".") == 0 || std::strcmp(t, "./") == 0 || std::strcmp(t, ".\\") == 0;
}

// Equal texts, texts that differ by one trailing separator, or the empty text
// beside a name of the current directory.
bool sameDir(const std::string& a, const char* b) {
    size_t la = a.size(), lb = std::strlen(b);
    if (a == b)
        return true;
    if (la == lb + 1 && lb >= 1 && isSeparator(a[la - 1]) && a.compare(0, lb, b) == 0)
        return true;
    if (lb == la + 1 && la >= 1 && isSeparator(b[lb - 1]) && std::strncmp(a.c_str(), b, la) == 0)
        return true;
    return (a.empty() && isCurrentDir(b)) || (lb == 0 && isCurrentDir(a.c_str()));
}

// Deletes a segment file: only a regular file (a link, a directory or
// anything else planted under the name stays), by the descriptor of its
// directory. 0, or the error; ENOENT for what was not deleted and must not be
// tried again.
int deleteSegment(const std::string& path) {
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.size() <= kSuffix || !logIsSegmentSuffix(name.c_str() + name.size() - kSuffix, kSuffix))
        return ENOENT;
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0)
        return errno;
    int err = 0;
    struct stat64 st;
    if (fstatat64(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        err = errno;
    else if (!S_ISREG(st.st_mode))
        err = ENOENT;
    else if (unlinkat(dfd, name.c_str(), 0) != 0)
        err = errno;
    close(dfd);
    return err;
}

} // namespace

bool logIsSegmentSuffix(const char* s, size_t n) {
    static const char kForm[] = "dddddddd_dddddd_ddd.log";
    if (!s || n != kSuffix)
        return false;
    for (size_t i = 0; i < kSuffix; i++) {
        if (kForm[i] == 'd' ? (s[i] < '0' || s[i] > '9') : s[i] != kForm[i])
            return false;
    }
    return true;
}

ExpireManager::Shared& ExpireManager::shared() {
    // Lives to the end of the process: outputs may still unlink at exit.
    static Shared* s = new Shared;
    return *s;
}

int ExpireManager::SharingMode() {
    Shared& g = shared();
    std::lock_guard<std::mutex> lock(g.expireManagerLock);
    return g.shareExpire;
}

size_t ExpireManager::TrackedFiles() {
    std::lock_guard<std::mutex> lock(shared().expireManagerLock);
    size_t n = fileList.size();
    for (const TLogDirEntry& e : dirList)
        n += e.fileList.size();
    return n;
}

// ---- Linking --------------------------------------------------------------------

void ExpireManager::Link(int keepFiles, int keepDays, int share, TLogServer* logServer,
                         ExpireManager** manager) {
    Shared& g = shared();
    Lock lock(g.expireManagerLock);
    *manager = nullptr;
    if (g.shareExpire == -1)
        g.shareExpire = share ? 1 : 0;
    if (g.shareExpire == 0 && share && g.logServerList.size() == 1) {
        // The one server's manager becomes the shared one.
        g.expireManager = g.logServerList[0].expireManager;
        g.logServerList.clear();
        g.shareExpire = 1;
        if (g.expireManager)
            g.expireManager->MergeToSharedList();
    }
    if (g.shareExpire == 1) {
        if (!g.expireManager) {
            g.expireManager = new ExpireManager(keepFiles, keepDays);
        } else {
            g.expireManager->AddRef();
            g.expireManager->UpdateConfigInternal(keepFiles, keepDays, true, lock);
        }
        *manager = g.expireManager;
        return;
    }
    for (LogServerTracker& t : g.logServerList) {
        if (t.logServer != logServer)
            continue;
        if (t.expireManager) {
            t.expireManager->AddRef();
            t.expireManager->UpdateConfigInternal(keepFiles, keepDays, true, lock);
        }
        *manager = t.expireManager;
        return;
    }
    auto* m = new ExpireManager(keepFiles, keepDays);
    g.logServerList.push_back({logServer, m});
    *manager = m;
}

void ExpireManager::Unlink() {
    Lock lock(shared().expireManagerLock);
    Release();
    DestroyIfUnused();
}

void ExpireManager::DestroyIfUnused() {
    Shared& g = shared();
    if (openFileCount > 0 || pinned > 0)
        return;
    if (g.shareExpire == 1 && g.expireManager == this) {
        g.expireManager = nullptr;
        g.shareExpire = -1;
        delete this;
        return;
    }
    for (auto t = g.logServerList.begin(); t != g.logServerList.end(); ++t)
        if (t->expireManager == this) {
            g.logServerList.erase(t);
            break;
        }
    if (g.logServerList.empty() && !g.expireManager)
        g.shareExpire = -1;
    delete this;
}

void ExpireManager::UpdateConfig(int keepFiles, int keepDays, TLogServer* logServer) {
    Shared& g = shared();
    Lock lock(g.expireManagerLock);
    ExpireManager* m = nullptr;
    if (g.shareExpire == 1)
        m = g.expireManager;
    else if (g.shareExpire == 0)
        for (LogServerTracker& t : g.logServerList)
            if (t.logServer == logServer)
                m = t.expireManager;
    if (!m)
        return;
    // The deletions let the lock go, and the calling server need not hold a
    // link of its own: meanwhile the last output of another server may
    // unlink the manager. Pinned here, it stays until the end.
    m->pinned++;
    m->UpdateConfigInternal(keepFiles, keepDays, true, lock);
    m->pinned--;
    m->DestroyIfUnused();
}

void ExpireManager::UpdateConfigInternal(int keepFiles, int keepDays, bool purge, Lock& lock) {
    if (keepFiles == keepFileCount && keepDays == keepDayCount)
        return;
    // Unsigned: -1, no limit, is the loosest of all.
    bool tighter = static_cast<unsigned>(keepFiles) < static_cast<unsigned>(keepFileCount) ||
                   static_cast<unsigned>(keepDays) < static_cast<unsigned>(keepDayCount);
    keepFileCount = keepFiles;
    keepDayCount = keepDays;
    if (tighter && purge)
        RemoveOldFiles(lock);
}

// ---- Files ------------------------------------------------------------------------

TLogDirEntry* ExpireManager::GetDirEntry(const char* dir, const char* mask, bool makeNew) {
    if (!dir || !mask || std::strlen(dir) > kMaxPath || std::strlen(mask) > kMaxPath)
        return nullptr;
    for (TLogDirEntry& e : dirList)
        if (e.mask == mask && sameDir(e.dirName, dir))
            return &e;
    if (!makeNew)
        return nullptr;
    dirList.emplace_back();
    TLogDirEntry& e = dirList.back();
    e.dirName = dir;
    e.mask = mask;
    return &e;
}

void ExpireManager::UpdateFileList(TLogDirEntry* entry, const char* startupFile, Lock& lock) {
    entry->isNew = false;
    if (entry->dirName.size() + entry->mask.size() + 26 > kMaxPath + 1)
        return;
    const std::string dir = entry->dirName, mask = entry->mask;
    std::string startup;
    if (startupFile) {
        const char* s = startupFile;
        for (const char* p = startupFile; *p; p++)
            if (isSeparator(*p))
                s = p + 1;
        startup = s;
    }
    // The directory is read unlocked into a list of its own; the entry is
    // found again afterwards, under the lock.
    std::vector<logMaskedName> found;
    lock.unlock();
    if (DIR* d = opendir(dir.empty() ? "." : dir.c_str())) {
        while (struct dirent64* de = readdir64(d)) {
            const char* n = de->d_name;
            size_t len = std::strlen(n);
            if (len != mask.size() + 1 + kSuffix || std::strncmp(n, mask.c_str(), mask.size()) != 0 ||
                n[mask.size()] != '.' || !logIsSegmentSuffix(n + mask.size() + 1, kSuffix) || startup == n)
                continue;
            std::string full = dir;
            if (!full.empty() && !isSeparator(full.back()))
                full += '/';
            full += n;
            found.push_back({full, std::string(n + mask.size() + 1)});
        }
        closedir(d);
    }
    lock.lock();
    TLogDirEntry* again = GetDirEntry(dir.c_str(), mask.c_str(), false);
    if (!again)
        return;
    for (const logMaskedName& f : found)
        TrackLogFile(f.path, f.suffix);
    again->updateSkipped = false;
}

void ExpireManager::TrackLogFile(const std::string& given, const std::string& suffix, bool newest) {
    // One file, one entry, whatever form of its name came in.
    const std::string path = logNormalisePath(given);
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        slash = path.rfind('\\');
    std::string dirPart = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    std::string rest = slash == std::string::npos ? path : path.substr(slash + 1);
    if (rest.size() <= kSuffix + 1 || !logIsSegmentSuffix(suffix.c_str(), suffix.size()))
        return;
    TLogDirEntry* e = GetDirEntry(dirPart.c_str(), rest.substr(0, rest.size() - kSuffix - 1).c_str(), false);
    if (!e)
        return;
    LogFileList& list = shared().shareExpire == 1 ? fileList : e->fileList;
    for (auto f = list.begin(); f != list.end(); ++f)
        if (f->path == path) {
            if (!newest)
                return;
            list.erase(f);
            break;
        }
    // A file an output has just made is the newest, whatever its name says
    // (a name from before the clock went back may sort later).
    if (newest) {
        list.push_back(logMaskedName{path, suffix});
        return;
    }
    // From the newest end: after the first file whose suffix is not greater.
    auto at = list.end();
    while (at != list.begin()) {
        auto prev = std::prev(at);
        if (!(suffix < prev->suffix))
            break;
        at = prev;
    }
    list.insert(at, logMaskedName{path, suffix});
}

void ExpireManager::RegisterNewFile(const char* path) {
    if (!path)
        return;
    size_t n = std::strlen(path);
    if (n > kMaxPath || n < kSuffix)
        return;
    std::lock_guard<std::mutex> lock(shared().expireManagerLock);
    TrackLogFile(path, std::string(path + n - kSuffix), true);
}

void ExpireManager::RemoveOldFiles(const char* dir, const char* mask, Lock& lock) {
    bool sharedMode = shared().shareExpire == 1;
    LogFileList* list = nullptr;
    if (sharedMode)
        list = &fileList;
    else if (TLogDirEntry* e = GetDirEntry(dir, mask, false))
        list = &e->fileList;
    if (!list)
        return;
    LogFileList removal;
    if (keepFileCount != -1) {
        size_t keep = static_cast<size_t>(keepFileCount);
        // No file open at this moment (one per linked output) goes.
        if (sharedMode && keep < static_cast<size_t>(openFileCount))
            keep = static_cast<size_t>(openFileCount);
        while (list->size() > keep)
            removal.splice(removal.end(), *list, list->begin());
    } else if (keepDayCount != -1) {
        // The moment that many days ago by the clock, not by the sequence of
        // segment names (which runs ahead of a clock set back).
        time_t now;
        int usec;
        logGetTime(&now, &usec);
        char cut[64];
        logFormatSuffix(cut, sizeof cut, now, usec, keepDayCount * 86400, ".log");
        while (!list->empty() && list->front().suffix < cut)
            removal.splice(removal.end(), *list, list->begin());
    }
    for (const logMaskedName& f : removal) {
        lock.unlock();
        int err = deleteSegment(f.path);
        lock.lock();
        if (err != 0 && err != ENOENT)
            TrackLogFile(f.path, f.suffix);
    }
}

void ExpireManager::RemoveOldFiles(Lock& lock) {
    if (shared().shareExpire == 1) {
        RemoveOldFiles(nullptr, nullptr, lock);
        return;
    }
    for (TLogDirEntry& e : dirList) {
        const std::string dir = e.dirName, mask = e.mask;
        RemoveOldFiles(dir.c_str(), mask.c_str(), lock);
    }
}

void ExpireManager::MergeToSharedList() {
    for (TLogDirEntry& e : dirList) {
        LogFileList files;
        files.swap(e.fileList);
        for (const logMaskedName& f : files)
            TrackLogFile(f.path, f.suffix);
    }
}

int ExpireManager::RemoveExpiredFiles(const char* dir, const char* mask, int keepFiles, int keepDays,
                                      const char* startupFile) {
    Lock lock(shared().expireManagerLock);
    TLogDirEntry* e = GetDirEntry(dir, mask, true);
    if (e && e->isNew)
        UpdateFileList(e, startupFile, lock);
    UpdateConfigInternal(keepFiles, keepDays, false, lock);
    RemoveOldFiles(dir, mask, lock);
    return 0;
}

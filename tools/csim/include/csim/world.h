// What the simulated configuration servers know: the object database (with
// folders and object paths), users, sessions, the history of notifications
// with its event numbers, access lists, accounts, locales and the small
// settings the requests read. One World may be shared by several simulator
// instances (a primary and its backup): they then answer from the same data,
// restore each other's sessions and replay each other's history.
#pragma once

#include "csim/messages.h"

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace csim {

struct Stored {
    Record rec;
    uint32_t folder = 0; // the DBID of the folder holding it (0: none)
    std::string path;    // its object path ("" for none)
};

// The form of object notifications: 14/15/16, 74/75/16 or 100/101/102.
// Auto: 14/15 below protocol 360 (of the instance sending it), else 74/75.
enum class NoticeForm { Auto, Old, Two, Ex };

// A notification as it was published; each instance builds the message for
// each of its connections (the form and the record encoding follow the
// connection's protocol).
struct Notice {
    enum What { Added, Changed, Deleted, Other } what = Other;
    uint32_t event = 0;   // its event number
    int objectType = 0;
    uint32_t dbid = 0;    // Deleted: the object's DBID
    uint32_t folder = 0;  // Added: the folder DBID
    Record rec;           // Added: the object; Changed: the delta
    Message msg;          // Other: the message, without event number
    NoticeForm form = NoticeForm::Auto;
    int32_t timestamp = 0;
    enum Audience { Subscribers, ReadLocale, ReadConfig, ReadAccess, Everyone } audience = Subscribers;
    const void* origin = nullptr; // the instance and connection that asked for it: they got it as the reply
    int originConn = 0;
};

struct Session {
    uint32_t number = 0;
    std::string app, user;
    int32_t appType = 0;
    std::set<std::pair<int, uint32_t>> subscriptions; // (object type, tenant DBID); type 0: every type
    bool readConfig = false, readAccess = false, readLocale = false;
    std::string server; // the instance it was last registered on
    bool open = false; // a connection of it is open
};

// The data, reached under the World's lock (World::with).
struct Database {
    std::map<std::pair<int, uint32_t>, Stored> objects; // by (object type, DBID)

    std::map<std::string, std::string> users; // user name to password; empty: every login is taken
    std::map<uint32_t, Session> sessions;
    uint32_t nextSession = 1;

    uint32_t eventNumber = 0;   // the last one given out
    std::deque<Notice> history; // oldest first
    std::size_t historyLimit = 1000;
    uint32_t expiredUpTo = 0;   // events up to this number are lost: asking for them gives error 27

    std::map<std::pair<int, uint32_t>, Record> acls;     // CfgACL by the object's (type, DBID)
    std::map<std::pair<int, uint32_t>, Record> accounts; // CfgID of the account by the application's (type, DBID)
    int32_t permissions = 0x7F;                          // the answer to every permission request
    int32_t operationalMode = 0;

    ServerVersion version;
    std::string schemaVersion = "8.1.000.00";
    std::string localeVersion = "8.1.000.00";
    std::string localeSets = "1033";
    std::map<uint32_t, Locale> locales; // by LCID
    std::map<std::string, std::string> schemaFiles;
    int32_t routeCount = 0;
    std::string routeTable;
    std::vector<Record> packages; // CfgUpdatePackageRecord
    std::string xmlResult;        // the answer to object updates in XML
    int32_t lastLoginPerson = 0, lastLoginTime = 0;
    std::string lastLoginApp; // LAST_LOGIN_* pairs of the registration answer (left out while 0 and "")
    std::function<int32_t()> clock; // the time stamps of notices (seconds); null: the system clock

    // Objects.
    bool put(const Record& r, uint32_t folder = 0, std::string path = {}); // add or replace; false for an invalid record
    bool remove(int type, uint32_t dbid);
    const Stored* find(int type, uint32_t dbid) const;
    uint32_t nextDbid(int type) const;
    // The objects of a type that pass every filter pair, in DBID order. Keys the
    // simulator does not evaluate go to ignored (they do not narrow the result);
    // "read_folder_dbid" sets *folders.
    std::vector<const Stored*> query(int type, const KvList& filter, std::vector<std::string>* ignored = nullptr,
                                     bool* folders = nullptr) const;
    // Applies a delta record to its object as a receiver does; the updated
    // object, or false with a reason (no such object, not a delta).
    bool apply(const Record& delta, Record* updated = nullptr, std::string* err = nullptr);

    int32_t now() const;
    // Gives out the next event number, stamps the notice and keeps it in the history.
    uint32_t record(Notice& n);
    // Drops the whole history and makes every earlier event number expired.
    void expireHistory();
    bool checkUser(const std::string& name, const std::string& password) const;
};

class Simulator;

class World {
public:
    World() = default;
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    // Runs f(Database&) under the lock and returns its result. Never call a
    // Simulator from inside f.
    template <class F>
    auto with(F&& f) {
        std::lock_guard<std::mutex> g(mu_);
        return f(db_);
    }

    // Shorthands.
    bool put(const Record& r, uint32_t folder = 0, std::string path = {});
    bool remove(int type, uint32_t dbid);
    std::optional<Record> get(int type, uint32_t dbid);
    void setUser(const std::string& name, const std::string& password);

private:
    friend class Simulator;
    struct Inbox;
    // Instances hand each other notices through their inboxes (leaf locks).
    void attach(const std::shared_ptr<Inbox>& in);
    void publish(const Notice& n, const Inbox* except);

    std::mutex mu_;
    Database db_;
    std::vector<std::weak_ptr<Inbox>> inboxes_;
};

} // namespace csim

// The scenario language: words, options, records from FIELD=VALUE words,
// one table of commands, and the runner of whole scenario files.
#include "csim/scenario.h"

#include <charconv>
#include <stdexcept>

namespace csim {

// Splits a line at blanks that stand outside quotes. An empty line or a comment line gives true
// with no words, so callers must test for an empty list. On false, err is set and out holds the
// words finished before the error. Example: a "b c"d gives the two words a and b cd.
bool splitWords(std::string_view line, std::vector<std::string>& out, std::string& err) {
    out.clear();
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\n'))
            ++i;
        // A # opens a comment just where a new word would begin. So x #y gives the word x, while
        // x#y stays one word, and "#y" in quotes is a word because it begins with the quote.
        if (i >= line.size() || line[i] == '#')
            return true;
        std::string w;
        bool quoted = false;
        // Quotes switch a mode and are not stored, so they can open and close in the middle of a
        // word: name="a b" becomes name=a b. A bare "" also passes through here and gives an empty
        // word, which is kept.
        while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t' && line[i] != '\r' && line[i] != '\n'))) {
            char ch = line[i++];
            if (ch == '"') {
                quoted = !quoted;
                continue;
            }
            if (quoted && ch == '\\' && i < line.size()) {
                char e = line[i++];
                if (e == 'x') {
                    unsigned v = 0;
                    // The length is tested first so that from_chars cannot read past the end of
                    // the line. Exactly two hex digits are needed: \x41 adds the byte 0x41, while
                    // \x4g stops after one digit, and the pointer test below turns that into an
                    // error.
                    auto r = i + 2 <= line.size() ? std::from_chars(line.data() + i, line.data() + i + 2, v, 16)
                                                  : std::from_chars_result{nullptr, std::errc::invalid_argument};
                    if (r.ec != std::errc() || r.ptr != line.data() + i + 2) {
                        err = "bad \\x escape";
                        return false;
                    }
                    w += static_cast<char>(v);
                    i += 2;
                } else {
                    w += e;
                }
                continue;
            }
            w += ch;
        }
        if (quoted) {
            err = "unclosed quote";
            return false;
        }
        out.push_back(std::move(w));
    }
    return true;
}

namespace {

// True when the whole text is one decimal number that fits T; blanks, a leading plus or trailing
// characters make it false. The value must not be used after false: from_chars leaves v alone for
// abc but has already stored 12 for 12x.
template <class T>
bool num(std::string_view s, T& v) {
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    return !s.empty() && r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// Returns false each time, so that a caller can set the message and leave in one expression, as in
// return fail(...) or test || fail(...).
bool fail(std::string& err, std::string m) {
    err = std::move(m);
    return false;
}

// Finds v among the names by exact, case-sensitive match. Without a match, out keeps its value and
// the error lists the names gathered on the way, such as "x" is not one of close|reset.
template <class E>
bool pick(std::string_view v, std::initializer_list<std::pair<const char*, E>> names, E& out, std::string& err) {
    std::string all;
    for (const auto& [n, e] : names) {
        if (v == n) {
            out = e;
            return true;
        }
        all += (all.empty() ? "" : "|") + std::string(n);
    }
    return fail(err, "\"" + std::string(v) + "\" is not one of " + all);
}

} // namespace

// Sets one option from its text form. Both the instance lines of a scenario and the set command
// come through here, so a key added here works in both places. False comes with err filled, for an
// unknown key as well as for a bad value.
bool setOption(Options& o, std::string_view key, std::string_view v, std::string& err) {
    auto u32 = [&](uint32_t& x) { return num(v, x) || fail(err, std::string(key) + " takes a number"); };
    auto i32 = [&](int32_t& x) { return num(v, x) || fail(err, std::string(key) + " takes a number"); };
    auto flag = [&](bool& x) {
        if (v != "0" && v != "1")
            return fail(err, std::string(key) + " takes 0 or 1");
        x = v == "1";
        return true;
    };
    if (key == "name") {
        o.name = v;
        return true;
    }
    if (key == "port") {
        uint32_t p;
        // The number is read into 32 bits and checked before the cast, because the cast alone
        // would wrap 65536 to 0. Port 0 itself is accepted.
        if (!num(v, p) || p > 65535)
            return fail(err, "bad port");
        o.port = static_cast<uint16_t>(p);
        return true;
    }
    if (key == "protocol")
        return u32(o.protocol);
    if (key == "handshake")
        return pick<Handshake>(v, {{"normal", Handshake::Normal}, {"tls", Handshake::DemandTls},
                                   {"old", Handshake::OldServer}, {"silent", Handshake::Silent}},
                               o.handshake, err);
    if (key == "tls-first")
        return flag(o.tlsFromStart);
    if (key == "cert") {
        o.certFile = v;
        return true;
    }
    if (key == "key") {
        o.keyFile = v;
        return true;
    }
    if (key == "security-params") {
        o.securityParams = v;
        return true;
    }
    if (key == "cipher-key") {
        o.cipherKey = v;
        return true;
    }
    if (key == "own-dbid")
        return u32(o.ownDbid);
    if (key == "peer-dbid")
        return u32(o.peerDbid);
    if (key == "encoding")
        return i32(o.serverEncoding);
    if (key == "extauth")
        return i32(o.externalAuth);
    if (key == "crypt")
        return i32(o.cryptPasswords);
    if (key == "server-message") {
        o.serverMessage = v;
        return true;
    }
    if (key == "objectinfo2-from")
        return u32(o.objectInfo2From);
    if (key == "records-per-frame") {
        // The value is parsed into a local first, so a bad number leaves the current setting as it
        // was.
        uint32_t n;
        if (!num(v, n))
            return fail(err, "records-per-frame takes a number");
        o.recordsPerFrame = n;
        return true;
    }
    if (key == "total-count")
        return flag(o.totalCount);
    if (key == "notices")
        return pick<NoticeForm>(v, {{"auto", NoticeForm::Auto}, {"old", NoticeForm::Old}, {"two", NoticeForm::Two},
                                    {"ex", NoticeForm::Ex}},
                                o.notices, err);
    if (key == "addp-poll")
        return flag(o.addpPoll);
    if (key == "bench")
        return pick<Bench>(v, {{"off", Bench::Off}, {"twins", Bench::Twins}, {"json", Bench::Json}}, o.bench, err);
    return fail(err, "unknown option " + std::string(key));
}

// Builds a record of the named type from the words at index from onwards. Words are applied in
// order and the first bad one ends the work, with out then partly filled. The words @folder and
// @path are special when the caller passes a pointer for them; otherwise they are handed to the
// record like any field name.
bool buildRecord(std::string_view typeName, const std::vector<std::string>& words, std::size_t from, Record& out,
                 std::string& err, uint32_t* folder, std::string* path) {
    const TypeDesc* t = findTypeByName(typeName);
    if (!t)
        return fail(err, "unknown record type " + std::string(typeName));
    out = Record(t);
    for (std::size_t i = from; i < words.size(); ++i) {
        const std::string& w = words[i];
        // The first = divides the word, so a value may hold more of them: a=b=c sets a to b=c. An
        // empty value is allowed here, an empty field name is not.
        std::size_t eq = w.find('=');
        if (eq == std::string::npos || eq == 0)
            return fail(err, "expected FIELD=VALUE, got " + w);
        std::string_view k(w.data(), eq), v(w.data() + eq + 1, w.size() - eq - 1);
        if (k == "@folder" && folder) {
            if (!num(v, *folder))
                return fail(err, "@folder takes a number");
            continue;
        }
        if (k == "@path" && path) {
            *path = v;
            continue;
        }
        if (!out.set(k, v, &err))
            return false;
    }
    return true;
}

// ---------------------------------------------------------------- commands

namespace {

using Words = std::vector<std::string>;

// Takes the words KEY=VALUE with these keys out of w (from index from on).
std::vector<std::pair<std::string, std::string>> takeOptions(Words& w, std::size_t from,
                                                             std::initializer_list<const char*> keys) {
    // Matching words are returned in their order, repeats included, so the callers, which assign
    // in a loop, let the last one win. Words that do not match keep their relative order in w.
    std::vector<std::pair<std::string, std::string>> out;
    for (std::size_t i = from; i < w.size();) {
        std::size_t eq = w[i].find('=');
        bool hit = false;
        if (eq != std::string::npos)
            for (const char* k : keys)
                if (w[i].compare(0, eq, k) == 0 && std::char_traits<char>::length(k) == eq)
                    hit = true;
        if (hit) {
            // The key and value are copied out before the erase destroys the word. The index stays
            // put afterwards, since the next word has moved into this place.
            out.emplace_back(w[i].substr(0, eq), w[i].substr(eq + 1));
            w.erase(w.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
            ++i;
        }
    }
    return out;
}

// Removes form= from the words and reads it, with Auto when it is absent. It has to run before
// buildRecord or buildDelta, which would otherwise take form=ex for a field of the record.
bool formOf(Words& w, NoticeForm& f, std::string& err) {
    f = NoticeForm::Auto;
    for (const auto& [k, v] : takeOptions(w, 1, {"form"}))
        if (!pick<NoticeForm>(v, {{"auto", NoticeForm::Auto}, {"old", NoticeForm::Old}, {"two", NoticeForm::Two},
                                  {"ex", NoticeForm::Ex}},
                              f, err))
            return false;
    return true;
}

// Accepts a type by name or by number and returns 0 for no type. The text 0 parses as a number, so
// it returns 0 with err still empty; that is why callers test err.empty() and supply a message of
// their own.
int typeOf(const std::string& name, std::string& err) {
    int t = objectTypeByName(name);
    if (!t && !num(name, t))
        err = "unknown object type " + name;
    return t;
}

// A delta of the type from "TYPE DBID FIELD=VALUE..." (fields of the delta record).
bool buildDelta(const Words& w, Record& d, std::string& err) {
    int t = typeOf(w[1], err);
    const TypeDesc* dt = t ? findType(Class::Delta, t) : nullptr;
    if (!dt)
        return fail(err, err.empty() ? "no delta record for " + w[1] : err);
    if (!buildRecord(dt->name, w, 3, d, err))
        return false;
    // The delta's first field is taken to be the nested record of the object itself, so a delta
    // type must have one. The DBID is written after the other fields, and so the one from the
    // command wins over a DBID given for the same path.
    return d.set(dt->fields[0].name + ".DBID", w[2], &err);
}

// The connections a selector names: a number, "last" or "*" (every open one).
std::vector<ConnId> select(Simulator& s, const std::string& sel, std::string& err) {
    // A connection given by number is not checked against the open ones here; that shows when the
    // caller's action fails. With * and last, having nothing to name is an error, set at the end.
    std::vector<ConnId> out;
    if (sel == "*") {
        for (const auto& c : s.connections())
            if (c.open)
                out.push_back(c.id);
    } else if (sel == "last") {
        if (s.lastConnection())
            out.push_back(s.lastConnection());
    } else {
        ConnId c;
        if (!num(sel, c))
            err = "bad connection " + sel;
        else
            out.push_back(c);
    }
    if (out.empty() && err.empty())
        err = "no connection for " + sel;
    return out;
}

// Runs f on the selected connections and succeeds if at least one of them accepted. With * and
// three connections, one refusal is therefore not an error, but three are.
bool forConns(Simulator& s, const std::string& sel, std::string& err, const std::function<bool(ConnId)>& f) {
    auto ids = select(s, sel, err);
    if (!err.empty())
        return false;
    bool any = false;
    // The call stands on the left of || on purpose: any || f(c) would skip the remaining
    // connections after the first success.
    for (ConnId c : ids)
        any = f(c) || any;
    return any || fail(err, "connection " + sel + " is not open");
}

bool dropMode(const std::string& v, DropMode& m, std::string& err) {
    return pick<DropMode>(v, {{"close", DropMode::Close}, {"reset", DropMode::Reset},
                              {"blackhole", DropMode::Blackhole}, {"addp-silence", DropMode::AddpSilence},
                              {"partition", DropMode::Partition}},
                          m, err);
}

bool worldSetting(Simulator& s, const Words& w, std::string& err) {
    const std::string& k = w[1];
    // Gives an empty text for a word that is not there. A text setting then becomes empty, while a
    // number setting fails, because num refuses empty text.
    auto arg = [&](std::size_t i) { return i < w.size() ? w[i] : std::string(); };
    auto i32 = [&](std::size_t i, int32_t& x) { return num(arg(i), x) || fail(err, k + " takes a number"); };
    // The whole chain runs inside one with call, and the lambda's bool becomes the result of the
    // command. Branches that end without a return fall through to the return true at the bottom.
    return s.world().with([&](Database& db) {
        if (k == "schema-version") db.schemaVersion = arg(2);
        else if (k == "locale-version") db.localeVersion = arg(2);
        else if (k == "locale-sets") db.localeSets = arg(2);
        else if (k == "xml-result") db.xmlResult = arg(2);
        else if (k == "permissions") return i32(2, db.permissions);
        else if (k == "operational-mode") return i32(2, db.operationalMode);
        else if (k == "history-limit") {
            uint32_t n;
            if (!num(arg(2), n))
                return fail(err, "history-limit takes a number");
            db.historyLimit = n;
        } else if (k == "route-table") {
            db.routeTable = arg(3);
            return i32(2, db.routeCount);
        } else if (k == "last-login") {
            db.lastLoginApp = arg(4);
            // The order of words is person, time, application: world last-login 101 5000 App
            // stores 101 as the person, 5000 as the time and App as the application.
            return i32(2, db.lastLoginPerson) && i32(3, db.lastLoginTime);
        } else if (k == "schema-file") {
            db.schemaFiles[arg(2)] = arg(3);
        } else if (k == "server-version") {
            db.version.text = arg(2);
            return i32(3, db.version.major) && i32(4, db.version.minor) && i32(5, db.version.build) &&
                   i32(6, db.version.index);
        } else if (k == "clock") {
            int32_t t;
            if (!i32(2, t))
                return false;
            // The clock becomes a function that returns the same value on every call, so database
            // time stands still at t. It captures t by value because the local is gone when the
            // clock is read.
            db.clock = [t] { return t; };
        } else if (k == "package") {
            Record p = Record::named("CfgUpdatePackageRecord");
            p.set("packageVersion", arg(2));
            // An absent or empty status is stored as 0. Packages are appended, so repeated
            // commands build up a list.
            p.set("packageStatus", arg(3).empty() ? "0" : arg(3), &err);
            p.set("packageDateTime", arg(4));
            db.packages.push_back(p);
        } else {
            return fail(err, "unknown world setting " + k);
        }
        return true;
    });
}

// One row of the command table. minWords is compared with the word count twice: in Scenario::parse
// when a file is read, and in runWords before run is called. run is a plain function pointer, so
// the lambdas in the table cannot capture anything; the words are passed by mutable reference so
// that a command can take its options out of them.
struct Command {
    const char* name;
    std::size_t minWords; // the command included
    const char* usage;
    bool (*run)(Simulator&, Words&, std::string&);
};

const Command kCommands[] = {
    {"object", 2, "object TYPE FIELD=VALUE... [@folder=N] [@path=TEXT]",
     [](Simulator& s, Words& w, std::string& err) {
         Record r;
         uint32_t folder = 0;
         std::string path;
         if (!buildRecord(w[1], w, 2, r, err, &folder, &path))
             return false;
         // Puts the record straight into the world, whereas add goes through the simulator's
         // objectAdded with a notice form.
         return s.world().put(r, folder, path) || fail(err, w[1] + " is not an object type");
     }},
    {"remove", 3, "remove TYPE DBID",
     [](Simulator& s, Words& w, std::string& err) {
         uint32_t dbid;
         int t = typeOf(w[1], err);
         if (!t || !num(w[2], dbid))
             return fail(err, err.empty() ? "bad DBID" : err);
         return s.world().remove(t, dbid) || fail(err, "no such object");
     }},
    {"silent-change", 3, "silent-change TYPE DBID FIELD=VALUE...",
     [](Simulator& s, Words& w, std::string& err) {
         Record d;
         if (!buildDelta(w, d, err))
             return false;
         // Applies the delta to the database directly and does not go through objectChanged, which
         // is what sets this command apart from change.
         return s.world().with([&](Database& db) { return db.apply(d, nullptr, &err); });
     }},
    {"add", 2, "add TYPE FIELD=VALUE... [@folder=N] [form=old|two|ex]",
     [](Simulator& s, Words& w, std::string& err) {
         NoticeForm f;
         Record r;
         uint32_t folder = 0;
         // The order matters: formOf must strip form= before buildRecord reads the remaining words
         // as fields.
         if (!formOf(w, f, err) || !buildRecord(w[1], w, 2, r, err, &folder))
             return false;
         return s.objectAdded(r, folder, f) != 0 || fail(err, w[1] + " is not an object type");
     }},
    {"change", 3, "change TYPE DBID FIELD=VALUE... [form=old|two|ex]",
     [](Simulator& s, Words& w, std::string& err) {
         NoticeForm f;
         Record d;
         if (!formOf(w, f, err) || !buildDelta(w, d, err))
             return false;
         return s.objectChanged(d, f) != 0 || fail(err, "no " + w[1] + " with DBID " + w[2]);
     }},
    {"delete", 3, "delete TYPE DBID [form=ex]",
     [](Simulator& s, Words& w, std::string& err) {
         NoticeForm f;
         uint32_t dbid;
         if (!formOf(w, f, err))
             return false;
         int t = typeOf(w[1], err);
         if (!t || !num(w[2], dbid))
             return fail(err, err.empty() ? "bad DBID" : err);
         s.objectDeleted(t, dbid, f);
         return true;
     }},
    {"db-down", 1, "db-down", [](Simulator& s, Words&, std::string&) { return s.dbDisconnected() != 0; }},
    {"db-up", 1, "db-up", [](Simulator& s, Words&, std::string&) { return s.dbConnected() != 0; }},
    {"client-info", 2, "client-info TEXT", [](Simulator& s, Words& w, std::string&) { return s.clientInfo(w[1]) != 0; }},
    {"locale-changed", 7, "locale-changed OPER LCID ENUM PAIR NAME FLAG",
     [](Simulator& s, Words& w, std::string& err) {
         // The slot of a value is its word index less one: word 6 goes to v[5]. Word 5 is the name
         // and stays text, so v[4] is left at 0 and not passed on.
         int32_t v[6] = {};
         for (std::size_t i : {1u, 2u, 3u, 4u, 6u})
             if (!num(w[i], v[i - 1]))
                 return fail(err, "locale-changed takes numbers");
         return s.localeChanged(v[0], v[1], v[2], v[3], w[5], v[5]) != 0;
     }},
    {"disconnect", 2, "disconnect CODE",
     [](Simulator& s, Words& w, std::string& err) {
         int32_t code;
         if (!num(w[1], code))
             return fail(err, "disconnect takes an error code");
         s.disconnectClients(code);
         return true;
     }},
    {"user", 3, "user NAME PASSWORD",
     [](Simulator& s, Words& w, std::string&) {
         s.world().setUser(w[1], w[2]);
         return true;
     }},
    {"expire-history", 1, "expire-history",
     [](Simulator& s, Words&, std::string&) {
         s.world().with([](Database& db) { db.expireHistory(); });
         return true;
     }},
    {"world", 3, "world SETTING VALUE...", [](Simulator& s, Words& w, std::string& err) { return worldSetting(s, w, err); }},
    {"set", 3, "set OPTION VALUE",
     [](Simulator& s, Words& w, std::string& err) {
         // The result of setOption is carried out of the callback through ok, so that err and the
         // return value agree.
         bool ok = true;
         s.configure([&](Options& o) { ok = setOption(o, w[1], w[2], err); });
         return ok;
     }},
    {"acl", 3, "acl TYPE DBID [ACCOUNTTYPE:DBID:MASK]...",
     [](Simulator& s, Words& w, std::string& err) {
         int t = typeOf(w[1], err);
         Record acl = Record::named("CfgACL");
         if (!t || !acl.set("objectID.type", std::to_string(t), &err) || !acl.set("objectID.DBID", w[2], &err))
             return false;
         for (std::size_t i = 3; i < w.size(); ++i) {
             // The first and last colon divide the entry, and equal positions mean there is just
             // one colon. For 3:101:127 they are at 1 and 5, which gives type 3, DBID 101 and mask
             // 127.
             std::size_t a = w[i].find(':'), b = w[i].rfind(':');
             if (a == std::string::npos || a == b)
                 return fail(err, "an access entry is TYPE:DBID:MASK");
             int at = typeOf(w[i].substr(0, a), err);
             // The [+] path opens a new entry and the [$] paths fill that same entry, so the type
             // has to be set first.
             if (!at || !acl.set("ACEs[+].ID.type", std::to_string(at), &err) ||
                 !acl.set("ACEs[$].ID.DBID", w[i].substr(a + 1, b - a - 1), &err) ||
                 !acl.set("ACEs[$].accessMask", w[i].substr(b + 1), &err))
                 return false;
         }
         // The list is stored after all entries have parsed, so a bad entry leaves the world
         // untouched. The key uses the DBID read back from the record, and a later acl for the
         // same object replaces this one.
         s.world().with([&](Database& db) {
             db.acls[{t, static_cast<uint32_t>(acl.num("objectID.DBID"))}] = acl;
         });
         return true;
     }},
    {"account", 3, "account APPDBID PERSONDBID",
     [](Simulator& s, Words& w, std::string& err) {
         uint32_t app;
         Record id = Record::named("CfgID");
         if (!num(w[1], app) || !id.set("DBID", w[2], &err) || !id.set("type", "3", &err))
             return fail(err, err.empty() ? "bad DBID" : err);
         s.world().with([&](Database& db) { db.accounts[{9, app}] = id; });
         return true;
     }},
    {"locale", 4, "locale LCID ENUMID ENUMNAME [PAIRID=NAME]...",
     [](Simulator& s, Words& w, std::string& err) {
         uint32_t lcid, eid;
         if (!num(w[1], lcid) || !num(w[2], eid))
             return fail(err, "locale takes numbers");
         Enumerator e{eid, w[3], {}};
         for (std::size_t i = 4; i < w.size(); ++i) {
             std::size_t eq = w[i].find('=');
             uint32_t pid;
             if (eq == std::string::npos || !num(std::string_view(w[i]).substr(0, eq), pid))
                 return fail(err, "a pair is ID=NAME");
             e.pairs.push_back({pid, w[i].substr(eq + 1), 0});
         }
         s.world().with([&](Database& db) {
             // The locale is created on first use and its enumerators are appended, so several
             // locale lines with the same LCID together describe one locale.
             Locale& l = db.locales[lcid];
             l.id = lcid;
             l.enums.push_back(std::move(e));
         });
         return true;
     }},
    {"answer", 3, "answer ID error CODE [TEXT]|never|close|reset|normal|fault KIND|clear [times=N] [delay=MS]",
     [](Simulator& s, Words& w, std::string& err) {
         uint32_t id;
         if (!num(w[1], id))
             return fail(err, "answer takes a message id");
         int times = -1, delay = 0;
         Rule::End end = Rule::Stay;
         // Taking the options out first lets them stand between the other words, and the count of
         // words left then tells whether a code or text was given. For example, answer 5 error
         // times=2 7 leaves answer 5 error 7, so the code is found at index 3.
         for (const auto& [k, v] : takeOptions(w, 2, {"times", "delay", "then"})) {
             if (k == "then") {
                 if (!pick<Rule::End>(v, {{"close", Rule::CloseAfter}, {"reset", Rule::ResetAfter}}, end, err))
                     return fail(err, err.empty() ? "then takes close or reset" : err);
             } else if (!num(v, k == "times" ? times : delay)) {
                 return fail(err, k + " takes a number");
             }
         }
         const std::string& kind = w[2];
         Rule r;
         // Clearing acts at once and returns before addRule; the other kinds choose a rule that
         // receives the limit, delay and ending below.
         if (kind == "clear") {
             s.clearRules(id);
             return true;
         } else if (kind == "error") {
             uint32_t code;
             if (w.size() < 4 || !num(w[3], code))
                 return fail(err, "answer ID error CODE [TEXT]");
             // The text is a single word, so a message with blanks needs quotes: answer 5 error 7
             // "not found".
             r = Rule::error(code, w.size() > 4 ? w[4] : "");
         } else if (kind == "never") {
             r = Rule::never();
         } else if (kind == "close") {
             r = Rule::close();
         } else if (kind == "reset") {
             r = Rule::reset();
         } else if (kind == "normal") {
             r = Rule();
         } else if (kind == "as-type") {
             int32_t type;
             if (w.size() < 4 || !num(w[3], type))
                 return fail(err, "answer ID as-type TYPE");
             r = Rule::asType(type);
         } else if (kind == "fault") {
             Fault f;
             // With no KIND word pick is not called and err stays empty, which selects the usage
             // text; a wrong KIND keeps pick's list of names.
             if (w.size() < 4 || !pick<Fault>(w[3],
                                              {{"unknown-message", Fault::UnknownMessage},
                                               {"malformed-record", Fault::MalformedRecord},
                                               {"long-text", Fault::LongText},
                                               {"mistyped", Fault::MistypedAttr},
                                               {"truncated", Fault::Truncated},
                                               {"overlong", Fault::OverlongAttr},
                                               {"request-id-letter", Fault::RequestIdLetter},
                                               {"damaged-before-id", Fault::DamagedBeforeId},
                                               {"request-id-text", Fault::RequestIdText},
                                               {"missing", Fault::MissingAttr},
                                               {"missing-record", Fault::MissingRecord}},
                                              f, err))
                 return fail(err, err.empty() ? "answer ID fault KIND" : err);
             r = Rule::damaged(f);
         } else {
             return fail(err, "unknown answer " + kind);
         }
         s.addRule(id, r.limit(times).delay(delay).then(end));
         return true;
     }},
    {"send", 3, "send CONN ID [ATTR=#INT|ATTR=TEXT|ATTR=x:HEX]...",
     [](Simulator& s, Words& w, std::string& err) {
         Message m;
         if (!num(w[2], m.id))
             return fail(err, "send takes a message id");
         for (std::size_t i = 3; i < w.size(); ++i) {
             std::size_t eq = w[i].find('=');
             uint32_t a;
             if (eq == std::string::npos || !num(std::string_view(w[i]).substr(0, eq), a))
                 return fail(err, "an attribute is ID=VALUE");
             std::string v = w[i].substr(eq + 1);
             int32_t n;
             std::string bin;
             // The form of the value decides the attribute type. #12 is sent as the integer 12 and
             // x: followed by valid hex as binary. Whatever fits neither form is sent as text, so
             // #abc goes out as the four characters written.
             if (!v.empty() && v[0] == '#' && num(std::string_view(v).substr(1), n))
                 m.addInt(a, n);
             else if (v.rfind("x:", 0) == 0 && unhex(v.substr(2), bin))
                 m.addBinary(a, bin);
             else
                 m.addText(a, v);
         }
         return forConns(s, w[1], err, [&](ConnId c) { return s.push(c, m); });
     }},
    {"raw", 3, "raw CONN HEX...",
     [](Simulator& s, Words& w, std::string& err) {
         std::string hex, bytes;
         // The hex words are joined before decoding, so the bytes may be grouped with blanks at
         // will: 0a0b and 0a 0b are the same.
         for (std::size_t i = 2; i < w.size(); ++i)
             hex += w[i];
         if (!unhex(hex, bytes))
             return fail(err, "bad hex");
         return forConns(s, w[1], err, [&](ConnId c) { return s.pushRaw(c, bytes); });
     }},
    {"writes", 2, "writes together|split N [GAPMS]",
     [](Simulator& s, Words& w, std::string& err) {
         WriteMode m;
         if (w[1] == "split") {
             // Too few words, a bad number and a piece size of 0 share one message. For together,
             // the default-constructed WriteMode is passed on unchanged.
             if (w.size() < 3 || !num(w[2], m.chunk) || m.chunk == 0 || (w.size() > 3 && !num(w[3], m.gapMs)))
                 return fail(err, "writes split N [GAPMS]");
         } else if (w[1] != "together") {
             return fail(err, "writes together|split N [GAPMS]");
         }
         s.setWriteMode(m);
         return true;
     }},
    {"hold", 2, "hold CONN",
     [](Simulator& s, Words& w, std::string& err) { return forConns(s, w[1], err, [&](ConnId c) { return s.hold(c); }); }},
    {"flush", 2, "flush CONN",
     [](Simulator& s, Words& w, std::string& err) { return forConns(s, w[1], err, [&](ConnId c) { return s.flush(c); }); }},
    {"drop", 2, "drop close|reset|blackhole|addp-silence|partition [CONN]",
     [](Simulator& s, Words& w, std::string& err) {
         DropMode m;
         if (!dropMode(w[1], m, err))
             return false;
         // Without CONN the mode goes to the simulator as a whole and the command succeeds even
         // when no connection is open. With *, forConns reports an error in that case.
         if (w.size() < 3) {
             s.drop(m);
             return true;
         }
         return forConns(s, w[2], err, [&](ConnId c) { return s.drop(c, m); });
     }},
    {"restore", 1, "restore",
     [](Simulator& s, Words&, std::string&) {
         s.restore();
         return true;
     }},
};

// Returns a pointer into the constant table, valid for the life of the program, or null for an
// unknown name.
const Command* findCommand(const std::string& name) {
    for (const auto& c : kCommands)
        if (name == c.name)
            return &c;
    return nullptr;
}

// Takes the words by value because a command may erase some of them. An empty list counts as
// success, so blank and comment lines do nothing.
bool runWords(Simulator& s, Words w, std::string& err) {
    if (w.empty())
        return true;
    const Command* c = findCommand(w[0]);
    if (!c)
        return fail(err, "unknown command " + w[0]);
    if (w.size() < c->minWords)
        return fail(err, std::string("usage: ") + c->usage);
    // Exceptions from a command become an ordinary error text. Timed steps run from a simulator
    // callback, and there an exception would have no caller here to report it.
    try {
        return c->run(s, w, err);
    } catch (const std::exception& e) {
        return fail(err, e.what());
    }
}

// ${port}, ${port:NAME}, ${dbid:NAME} in a word.
std::string expand(std::string_view w, Simulator& self, const std::function<Simulator*(std::string_view)>& find) {
    std::string out;
    std::size_t i = 0;
    while (i < w.size()) {
        std::size_t b = w.find("${", i);
        // Without a closing brace, e is npos and the rest of the word is copied as it stands.
        std::size_t e = b == std::string_view::npos ? b : w.find('}', b);
        if (e == std::string_view::npos) {
            out += w.substr(i);
            break;
        }
        out += w.substr(i, b - i);
        // For p=${port} the opening is at 2 and the brace at 8, so ref is the four characters
        // port. Having no colon, it refers to self.
        std::string_view ref = w.substr(b + 2, e - b - 2);
        std::size_t colon = ref.find(':');
        std::string_view what = ref.substr(0, colon);
        Simulator* s = colon == std::string_view::npos ? &self : find(ref.substr(colon + 1));
        // A reference that cannot be resolved, by its name or its kind, is copied back unchanged,
        // braces included, rather than reported.
        if (s && what == "port")
            out += std::to_string(s->port());
        else if (s && what == "dbid")
            out += std::to_string(s->options().ownDbid);
        else
            out += w.substr(b, e - b + 1);
        // Scanning goes on behind the brace, so inserted text is not expanded a second time.
        i = e + 1;
    }
    return out;
}

} // namespace

// Runs one command on this simulator alone. Words are split before placeholders are expanded, so
// an inserted value cannot break a word in two. A placeholder that names another instance stays as
// text here, and an @NAME prefix is not understood; Scenario::command handles both. err may be
// null.
bool Simulator::command(std::string_view line, std::string* err) {
    std::string e;
    Words w;
    bool ok = splitWords(line, w, e);
    if (ok) {
        for (auto& x : w)
            x = expand(x, *this, [this](std::string_view n) { return n == name() ? this : nullptr; });
        ok = runWords(*this, std::move(w), e);
    }
    if (!ok && err)
        *err = e;
    return ok;
}

// ---------------------------------------------------------------- whole scenarios

bool Scenario::parse(std::string_view text, std::string& err) {
    int lineNo = 0;
    std::size_t pos = 0;
    // The last line sets pos to size + 1, which ends the loop. Using <= means that text ending in
    // a line break yields one more, empty line, which is skipped.
    while (pos <= text.size()) {
        std::size_t nl = text.find('\n', pos);
        std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
        ++lineNo;
        Words w;
        std::string e;
        auto bad = [&](const std::string& m) { return fail(err, "line " + std::to_string(lineNo) + ": " + m); };
        if (!splitWords(line, w, e))
            return bad(e);
        if (w.empty())
            continue;
        if (w[0] == "instance") {
            Options o;
            // The default name counts all instances so far, named ones too: instance A followed by
            // a bare instance gives A and S1. A name= option further on in the line overrides
            // either kind of name.
            o.name = "S" + std::to_string(opts_.size());
            std::size_t i = 1;
            if (i < w.size() && w[i].find('=') == std::string::npos)
                o.name = w[i++];
            for (; i < w.size(); ++i) {
                std::size_t eq = w[i].find('=');
                if (eq == std::string::npos)
                    return bad("expected KEY=VALUE, got " + w[i]);
                if (!setOption(o, w[i].substr(0, eq), w[i].substr(eq + 1), e))
                    return bad(e);
            }
            opts_.push_back(std::move(o));
            continue;
        }
        if (w[0] == "end") {
            if (w.size() != 2 || !num(w[1], endMs_))
                return bad("end MS");
            continue;
        }
        Step st;
        st.lineNo = lineNo;
        std::size_t i = 0;
        if (w[0] == "at") {
            // start tells timed steps from immediate ones by the sign of atMs, so a step without
            // at relies on the default value of that field.
            if (w.size() < 3 || !num(w[1], st.atMs))
                return bad("at MS [@NAME] COMMAND...");
            i = 2;
        }
        if (i < w.size() && w[i][0] == '@')
            st.target = w[i++].substr(1);
        if (i >= w.size())
            return bad("no command");
        const Command* c = findCommand(w[i]);
        if (!c)
            return bad("unknown command " + w[i]);
        if (w.size() - i < c->minWords)
            return bad(std::string("usage: ") + c->usage);
        // Kept as text: placeholders are filled when the command runs.
        std::string rest;
        // Each word is quoted again, with quotes and backslashes escaped, so that splitWords later
        // returns the same words. The word a"b is stored as "a\"b". Blanks, line breaks and # need
        // no escape inside quotes.
        for (std::size_t k = i; k < w.size(); ++k) {
            std::string q = "\"";
            for (char ch : w[k])
                q += ch == '"' || ch == '\\' ? std::string("\\") + ch : std::string(1, ch);
            rest += (k > i ? " " : "") + q + "\"";
        }
        st.line = rest;
        // A step without @NAME belongs to the nearest instance line above it. Before the first
        // instance line the target stays empty, and start gives the step to the first instance.
        if (st.target.empty() && !opts_.empty())
            st.target = opts_.back().name;
        steps_.push_back(std::move(st));
    }
    // Targets are checked after the whole text is read, so a step may name an instance declared
    // further down. S0 is accepted when there are no instance lines, because start then creates
    // it.
    for (const auto& st : steps_) {
        bool known = st.target.empty() || (opts_.empty() && st.target == "S0");
        for (const auto& o : opts_)
            known = known || o.name == st.target;
        if (!known)
            return fail(err, "line " + std::to_string(st.lineNo) + ": no instance " + st.target);
    }
    return true;
}

// Returns null for an unknown name, and for any name before start has created the simulators. The
// scenario keeps ownership of the result.
Simulator* Scenario::find(std::string_view n) {
    for (auto& s : sims_)
        if (s->name() == n)
            return s.get();
    return nullptr;
}

std::vector<Simulator*> Scenario::instances() {
    std::vector<Simulator*> v;
    for (auto& s : sims_)
        v.push_back(s.get());
    return v;
}

// Works in three passes: create all simulators on the shared world, start them all, then go
// through the steps. So even the first step can refer to any instance, as in ${port:NAME}.
void Scenario::start(const std::function<void(const std::string&)>& log) {
    if (opts_.empty())
        opts_.push_back(Options{.name = "S0"});
    // Iterates over copies, so the log callback is set for the simulator and the stored options
    // stay as parsed.
    for (auto o : opts_) {
        o.log = log;
        sims_.push_back(std::make_unique<Simulator>(std::move(o), world_));
    }
    for (auto& s : sims_)
        s->start();
    for (const auto& st : steps_) {
        // The pointer is used without a test, which relies on parse having returned true: it
        // refuses targets that no instance bears.
        Simulator* s = st.target.empty() ? sims_.front().get() : find(st.target);
        std::string line = st.line;
        int lineNo = st.lineNo;
        // The step may run long after this loop, so text, line number and log are captured as
        // copies. It also captures this, so the scenario must outlive its pending steps.
        auto run = [this, line, lineNo, log](Simulator& sim) {
            std::string err;
            // Going through Scenario::command with the instance's name in front fills in
            // placeholders at run time and lets them refer to other instances. A failure is logged
            // and the other steps still run.
            if (!command("@" + sim.name() + " " + line, err) && log)
                log("!! scenario line " + std::to_string(lineNo) + ": " + err);
        };
        // Untimed steps run right here in file order, before start returns, even when they are
        // written below a timed one.
        if (st.atMs < 0)
            run(*s);
        else
            s->after(static_cast<int>(st.atMs), run);
    }
}

// The simulators are stopped but not removed, so find and instances still return them afterwards.
void Scenario::stop() {
    for (auto& s : sims_)
        s->stop();
}

// Runs one line on the instance named by a leading @NAME, or else on the first one. A placeholder
// without a name refers to that chosen instance.
bool Scenario::command(std::string_view line, std::string& err) {
    Words w;
    if (!splitWords(line, w, err))
        return false;
    if (w.empty())
        return true;
    Simulator* s = sims_.empty() ? nullptr : sims_.front().get();
    if (w[0][0] == '@') {
        // The lookup reads a view into the first word, so it must be finished before that word is
        // erased. A line holding nothing but @NAME leaves no words and succeeds without effect if
        // the instance exists.
        s = find(std::string_view(w[0]).substr(1));
        w.erase(w.begin());
    }
    if (!s)
        return fail(err, "no such instance");
    for (auto& x : w)
        x = expand(x, *s, [this](std::string_view n) { return find(n); });
    return runWords(*s, std::move(w), err);
}

} // namespace csim

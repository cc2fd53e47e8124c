// What the simulated server answers: the handshake, registration and
// restore, the 45 requests, rules and faults, and the notifications built
// for each connection.
#include "impl.h"

#include <algorithm>

namespace csim {

namespace {

// These requests may come before registration; onMessage records an issue for the others.
bool isHandshake(uint32_t id) {
    return id == 49 || id == 3 || id == 103 || id == 40;
}

// Builds the (type, DBID) key under which both the acls and the accounts maps are read and
// written, so lookups and stores must go through it.
std::pair<int, uint32_t> idKey(const Record& cfgId) {
    return {static_cast<int>(cfgId.num("type")), static_cast<uint32_t>(cfgId.num("DBID"))};
}

// Gives null both when the attribute is absent and when it holds no record. The pointer leads into
// d and is good only as long as d is.
const Record* firstRecord(const Decoded& d, uint32_t attr) {
    const std::vector<Record>* rs = d.recordsOf(attr);
    return rs && !rs->empty() ? &rs->front() : nullptr;
}

// The object types a subscription list names ("object_type" integer pairs), or 0 for all.
std::vector<int> subscribedTypes(const KvList* l) {
    std::vector<int> out;
    if (l)
        for (const auto& p : *l)
            if ((p.key == "object_type" || p.key == "type") && p.type == kvInt)
                out.push_back(p.i);
    // The result is never empty, which the subscription branch of answer relies on when it reads
    // subs.front().
    if (out.empty())
        out.push_back(0);
    return out;
}

// Spoils a finished answer in place, between answer() and framing. Most cases change the first
// attribute that fits and leave the messages alone if none does. Truncated and OtherType have no
// case here: sendOut cuts the bytes itself, and onMessage alters the request instead.
void damage(std::vector<Message>& ms, Fault f, int32_t rq) {
    switch (f) {
    case Fault::UnknownMessage:
        // The extra message goes ahead of the real answer and carries the same request id, so a
        // client meets it while still waiting for the answer.
        ms.insert(ms.begin(), Message(250).addInt(2, rq));
        break;
    case Fault::MalformedRecord:
        for (auto& m : ms)
            for (auto& a : m.attrs) {
                const AttrInfo* ai = attrInfo(a.id);
                if (ai && ai->kind == AttrKind::Record && !a.data.empty()) {
                    // Keeps the first half of the data, so 100 bytes become 50. Returning here
                    // leaves later records whole.
                    a.data.resize(a.data.size() / 2);
                    return;
                }
            }
        break;
    case Fault::OverlongAttr:
        for (auto& m : ms)
            for (std::size_t k = 0; k < m.attrs.size(); ++k) {
                const AttrInfo* ai = attrInfo(m.attrs[k].id);
                if (ai && ai->kind == AttrKind::Record && !m.attrs[k].data.empty()) {
                    // Copied first, because erase invalidates references into the vector. The
                    // attribute then goes to the end of its message, so nothing follows the one
                    // that carries the overrun.
                    Attr a = m.attrs[k];
                    m.attrs.erase(m.attrs.begin() + static_cast<std::ptrdiff_t>(k));
                    a.overrun = 20;
                    m.attrs.push_back(std::move(a));
                    return;
                }
            }
        break;
    case Fault::LongText:
        for (auto& m : ms)
            for (auto& a : m.attrs) {
                const AttrInfo* ai = attrInfo(a.id);
                // Attributes 1 and 41 carry the protocol text in the replies built here and are
                // spared. Unlike the other cases this one does not stop at the first match: the
                // remaining text attributes of every message become 255 letters.
                if (ai && ai->kind == AttrKind::Text && a.type == 's' && a.id != 1 && a.id != 41)
                    a.data.assign(255, 'x');
            }
        break;
    case Fault::MistypedAttr:
        // Attribute 2 is passed over so that the client can still match the answer to its request;
        // the next integer, say 12, turns into the text "12".
        for (auto& m : ms)
            for (auto& a : m.attrs)
                if (a.id != 2 && a.type == 'i') {
                    a.type = 's';
                    a.data = std::to_string(a.i);
                    return;
                }
        break;
    case Fault::RequestIdLetter:
        // Looks at the first message alone. The id keeps its place but gets type 'x' and four zero
        // bytes, so it can no longer be read as an integer.
        if (!ms.empty())
            if (Attr* a = ms.front().find(2)) {
                a->type = 'x';
                a->data.assign(4, '\0');
            }
        break;
    case Fault::DamagedBeforeId:
        // Inserted at the very front, so a reader meets the odd attribute before it has seen the
        // request id.
        if (!ms.empty()) {
            Attr bad;
            bad.id = 9999;
            bad.type = 'x';
            bad.data = "damaged";
            ms.front().attrs.insert(ms.front().attrs.begin(), std::move(bad));
        }
        break;
    case Fault::RequestIdText:
        if (!ms.empty())
            if (Attr* a = ms.front().find(2)) {
                // The id keeps its value and changes its form: 7 is sent as the text "7".
                a->type = 's';
                a->data = std::to_string(a->i);
            }
        break;
    case Fault::MissingAttr:
        // Drops the first integer other than the request id, from the first message only; later
        // messages of a list stay complete.
        if (!ms.empty())
            for (std::size_t k = 0; k < ms.front().attrs.size(); ++k)
                if (ms.front().attrs[k].id != 2 && ms.front().attrs[k].type == 'i') {
                    ms.front().attrs.erase(ms.front().attrs.begin() + static_cast<std::ptrdiff_t>(k));
                    return;
                }
        break;
    case Fault::MissingRecord:
        // As for MissingAttr, but the attribute removed is the first one that attrInfo knows as a
        // record.
        if (!ms.empty())
            for (std::size_t k = 0; k < ms.front().attrs.size(); ++k) {
                const AttrInfo* ai = attrInfo(ms.front().attrs[k].id);
                if (ai && ai->kind == AttrKind::Record) {
                    ms.front().attrs.erase(ms.front().attrs.begin() + static_cast<std::ptrdiff_t>(k));
                    return;
                }
            }
        break;
    default:
        break;
    }
}

// The request as if it named `type`: its attribute 10, and an object it
// carries, a new record of that type.
void retype(Decoded& d, int32_t type) {
    // Works on the copy of the exchange that onMessage makes, so the request already logged keeps
    // its real type.
    if (Attr* a = d.msg.find(10))
        a->i = type;
    else
        d.msg.addInt(10, type);
    // Only attribute 9 holds the object itself. Its content is replaced, not converted: the fields
    // the client sent are gone from the copy.
    for (auto& rs : d.records)
        if (rs.attr == 9)
            for (auto& r : rs.records)
                r = Record::object(type);
}

} // namespace

// ---------------------------------------------------------------- a request comes in

void Simulator::Impl::onMessage(Conn& c, const std::string& body) {
    Exchange e;
    e.when = Clock::now();
    e.conn = c.id;
    e.dir = Exchange::In;
    e.tls = c.tls;
    DecodeOptions dopt;
    dopt.protocol = c.protocol;
    dopt.cipher = &cipher;
    e.d = decode(body, dopt);
    // One issue per message is enough, so the search stops at the first password that is neither
    // enciphered nor empty.
    if (!c.tls)
        for (const auto& p : e.d.passwords)
            if (!p.enciphered && !p.empty) {
                e.d.issues.push_back("clear password on a plain socket (" + p.where + ")");
                break;
            }
    // Only recorded as an issue: the request is still answered below.
    if (!c.registered && e.d.info && e.d.info->request && !isHandshake(e.d.msg.id))
        e.d.issues.push_back("request before registration");
    // The issues above must be in e.d before this, or they would be absent from what describe and
    // remember are given.
    e.line = describe(e.d);
    remember(e);
    // Read after remember has run, so a custom handler sees the sequence number as it stands once
    // this exchange is recorded.
    e.seq = seq;

    Fault fault = Fault::None;
    auto rit = rules.find(e.d.msg.id);
    if (rit != rules.end())
        for (Rule& r : rit->second) {
            // times is a countdown: 0 is used up and skipped, a negative value never runs out. A
            // rule with times 2 handles two requests; the third goes to the next rule for the id,
            // or to the normal answer.
            if (r.times == 0)
                continue;
            if (r.times > 0)
                --r.times;
            Out out;
            switch (r.kind) {
            case Rule::Never:
                note(c.id, "not answered (rule)");
                return;
            case Rule::Close:
            case Rule::Reset:
                closeConn(c, r.kind == Rule::Reset, "by rule for " + std::to_string(e.d.msg.id));
                return;
            case Rule::Error:
                out.msgs.push_back(errorReply(e.d.requestId, r.code, r.description));
                break;
            case Rule::Answer:
                if (r.fault == Fault::OtherType) {
                    // The request is altered, not the answer, so fault stays None and sendOut
                    // damages nothing further.
                    Exchange other = e;
                    retype(other.d, r.otherType);
                    out = answer(c, other);
                    break;
                }
                out = answer(c, e);
                fault = r.fault;
                break;
            case Rule::Custom:
                out = answer(c, e);
                // The normal answer is worked out first, so its effects on the database and the
                // connection stand whatever the handler returns. Only the messages are replaced; a
                // rule without a handler sends none.
                out.msgs = r.handler ? r.handler(e, std::move(out.msgs)) : std::vector<Message>{};
                break;
            }
            // Sets how the connection ends after the answer. sendOut carries it out, at once or
            // after closeMs.
            if (r.end != Rule::Stay) {
                out.close = true;
                out.reset = r.end == Rule::ResetAfter;
                out.closeMs = r.endMs;
            }
            if (r.delayMs > 0) {
                // The connection may be gone when the timer fires, so its id is captured and
                // looked up again instead of holding a reference. The answer was built before the
                // delay: changes to the database are already made while the client waits.
                ConnId id = c.id;
                after(r.delayMs, [this, id, out, fault] {
                    if (Conn* cc = conn(id))
                        sendOut(*cc, out, fault);
                });
                return;
            }
            sendOut(c, std::move(out), fault);
            return;
        }
    sendOut(c, answer(c, e), Fault::None);
}

// Sends an answer in a fixed order: damage, frames, TLS start, closing. onMessage uses it both
// directly and from a delay timer.
void Simulator::Impl::sendOut(Conn& c, Out out, Fault f) {
    // Takes the request id from the first message that has one, for the extra message of
    // UnknownMessage; 0 if there is none. This has to precede damage, which may make the id
    // unreadable.
    int32_t rq = 0;
    for (const auto& m : out.msgs)
        if (auto r = m.getInt(2)) {
            rq = *r;
            break;
        }
    damage(out.msgs, f, rq);
    // Sending can close the connection, so c.open is tested before each message and again after
    // the loop.
    for (std::size_t i = 0; i < out.msgs.size() && c.open; ++i) {
        // Only the last message is cut; those before it go out whole. A frame of 101 bytes is sent
        // as its first 50, and the connection is then closed so that the rest cannot be expected.
        if (f == Fault::Truncated && i + 1 == out.msgs.size()) {
            std::string bytes = frame(out.msgs[i]);
            note(c.id, "-> " + std::to_string(out.msgs[i].id) + " cut after " + std::to_string(bytes.size() / 2) +
                           " of " + std::to_string(bytes.size()) + " bytes");
            bytes.resize(bytes.size() / 2);
            sendBytes(c, std::move(bytes), "truncated");
            out.close = true;
            break;
        }
        send(c, out.msgs[i]);
    }
    if (!c.open)
        return;
    // Comes after the messages, because the answer that demands TLS must itself reach the client
    // in plain form.
    if (out.tlsAfter)
        startTls(c);
    if (out.close && out.closeMs > 0) {
        // As with a delayed answer, the timer keeps the id and looks the connection up again,
        // since the client may have left meanwhile.
        ConnId id = c.id;
        bool reset = out.reset;
        after(out.closeMs, [this, id, reset] {
            if (Conn* cc = conn(id))
                closeConn(*cc, reset, "a while after the answer");
        });
    } else if (out.close) {
        // The close is requested through flags instead of closeConn, so that it waits for the
        // output. Both flags must be set before writeOut runs.
        c.closeWhenWritten = true;
        c.resetWhenWritten = out.reset;
        writeOut(c);
        runTimers();
    }
    wake();
}

// ---------------------------------------------------------------- answers

Message Simulator::Impl::registered(Conn& c, int32_t rq) {
    // Builds the successful answer to a login or a restore. The caller must have set c.session
    // already, as it is sent in attribute 22.
    Reply r(19, c.protocol, &cipher);
    // An option of 0 or more wins. Otherwise the protocol decides: 365 and later give 1, so a
    // connection held at 363 gets 0.
    int32_t crypt = o.cryptPasswords >= 0 ? o.cryptPasswords : c.protocol >= 365 ? 1 : 0;
    r.i(2, rq).i(22, static_cast<int32_t>(c.session)).text(1, protocolText(c.protocol)).i(36, o.externalAuth);
    if (!o.serverMessage.empty())
        r.text(45, o.serverMessage);
    r.text(41, protocolText(c.protocol))
        .i(34, static_cast<int32_t>(o.ownDbid))
        .i(35, static_cast<int32_t>(o.peerDbid))
        .i(48, crypt);
    // Reads the event number and the last login in one visit to the database, so they belong to
    // the same state. Unset last-login values are left out, and attribute 67 is added only if at
    // least one is set.
    self->world_->with([&](Database& d) {
        r.i(21, static_cast<int32_t>(d.eventNumber)).text(39, d.schemaVersion).text(70, d.localeVersion);
        KvList p;
        if (d.lastLoginPerson)
            p.push_back(KvPair::num("LAST_LOGIN_PERSON", d.lastLoginPerson));
        if (d.lastLoginTime)
            p.push_back(KvPair::num("LAST_LOGIN_TIME", d.lastLoginTime));
        if (!d.lastLoginApp.empty())
            p.push_back(KvPair::str("LAST_LOGIN_APPLICATION", d.lastLoginApp));
        if (!p.empty())
            r.kv(67, p);
    });
    r.i(71, o.serverEncoding);
    return r.message();
}

// Turns query results into the frames of a list. Protocols below objectInfo2From get one message
// 17 per object, later ones get batches. Both end with the end-of-list message, so an empty result
// is that message alone.
Simulator::Impl::Out Simulator::Impl::objectFrames(Conn& c, int32_t rq, int type, const std::vector<Stored>& found,
                                                   bool folders) {
    Out out;
    int32_t n = static_cast<int32_t>(found.size());
    if (c.protocol < o.objectInfo2From) {
        for (const auto& s : found)
            out.msgs.push_back(Reply(17, c.protocol, &cipher).i(2, rq).i(10, type).i(16, n).record(9, s.rec).message());
    } else {
        // With no limit set, size + 1 puts everything into one frame and keeps the step above zero
        // even for an empty result. With a limit of 2, five objects give frames of 2, 2 and 1.
        std::size_t per = o.recordsPerFrame ? o.recordsPerFrame : found.size() + 1;
        for (std::size_t b = 0; b < found.size(); b += per) {
            std::vector<Record> rs;
            ObjectInfoExtras x;
            bool paths = true;
            for (std::size_t i = b; i < std::min(found.size(), b + per); ++i) {
                rs.push_back(found[i].rec);
                x.paths.push_back(found[i].path);
                x.folders.push_back(found[i].folder);
                // Paths are sent for a whole frame or not at all: one object without a path clears
                // the list for its frame, while other frames keep theirs.
                paths = paths && !found[i].path.empty();
            }
            if (!paths)
                x.paths.clear();
            if (!folders)
                x.folders.clear();
            // Counts the objects from this frame on, not the whole list: five objects in frames of
            // two give 5, 3 and 1.
            x.totalCount = o.totalCount ? n - static_cast<int32_t>(b) : 0;
            out.msgs.push_back(objectInfo2(rq, type, rs, x, c.protocol, &cipher));
        }
    }
    out.msgs.push_back(endObjectsList(rq, type));
    return out;
}

// Works out the normal answer to one request. It may change the database and the connection and
// publish notices to others, but its own reply is only returned, for sendOut to send. That gap is
// where rules can delay, replace or damage it.
Simulator::Impl::Out Simulator::Impl::answer(Conn& c, const Exchange& req) {
    const Decoded& d = req.d;
    const int32_t rq = d.requestId;
    const uint32_t id = d.msg.id;
    World& w = *self->world_;
    Out out;
    auto reply = [&](uint32_t mid) { return Reply(mid, c.protocol, &cipher).i(2, rq); };
    // Adds to out and returns a copy, so what was set on out before, such as tlsAfter, goes along.
    auto one = [&](Message m) {
        out.msgs.push_back(std::move(m));
        return out;
    };
    auto err = [&](uint32_t code) { return one(errorReply(rq, code)); };
    // The pointer leads into db.sessions and may be used only inside the with() call that supplied
    // db. It is null for a connection without a known session.
    auto session = [&](Database& db) -> Session* {
        auto it = db.sessions.find(c.session);
        return it == db.sessions.end() ? nullptr : &it->second;
    };
    const int type = d.getInt(10).value_or(0);

    // Unknown ids and known messages that are not requests get the same error.
    if (!d.info || !d.info->request)
        return err(3);
    // These requests store something out of the records they carry, so a body that did not decode
    // fully is refused before anything changes. Other requests are answered from whatever could be
    // read.
    if (!d.ok && (id == 7 || id == 8 || id == 45 || id == 26 || id == 32))
        return err(14);

    switch (id) {
    case 49:
        switch (o.handshake) {
        case Handshake::Normal:
            break;
        case Handshake::DemandTls:
            // Once the connection runs on TLS, a repeated 49 leaves the inner switch here and gets
            // the normal answer below.
            if (c.ssl)
                break;
            out.tlsAfter = true;
            return one(reply(50).i(0, 38).text(1, protocolText(c.protocol)).text(66, o.securityParams)
                           .i(71, o.serverEncoding).message());
        case Handshake::OldServer:
            // The cap stays on the connection and shapes later replies: 380 becomes 363, while 350
            // stays 350. The error is the one an unknown request gets.
            c.protocol = std::min<uint32_t>(c.protocol, 363);
            return err(3);
        case Handshake::Silent:
            note(c.id, "not answered (silent server)");
            return out;
        }
        return one(reply(50).i(0, 0).text(1, protocolText(c.protocol)).i(71, o.serverEncoding).message());

    // 3 and 103 open a new session, 40 takes up an existing one. All three must pass the user
    // check first and share the steps after it.
    case 3:
    case 103:
    case 40: {
        std::string user = d.getText(3).value_or(""), app = d.getText(5).value_or("");
        const Secret* pw = d.secret(4);
        const Secret* npw = d.secret(46);
        uint32_t number = 0;
        uint32_t code = w.with([&](Database& db) -> uint32_t {
            if (!db.checkUser(user, pw ? pw->plain : std::string()))
                return 4;
            if (id == 40) {
                auto it = db.sessions.find(static_cast<uint32_t>(d.getInt(22).value_or(0)));
                // A restore never creates a session: an unknown number ends in error 27 and the
                // client has to register anew.
                if (it == db.sessions.end())
                    return 27;
                number = it->first;
            } else {
                number = db.nextSession++;
                Session& s = db.sessions[number];
                s.number = number;
                s.app = app;
                s.user = user;
                s.appType = d.getInt(13).value_or(0);
                // A new password is stored only for a user already in the table, as db.users[user]
                // would otherwise create one. A restore does not look at attribute 46.
                if (npw && db.users.count(user))
                    db.users[user] = npw->plain;
            }
            Session& s = db.sessions[number];
            s.open = true;
            s.server = name;
            return 0;
        });
        // The connection's fields are set only after success, so a failed attempt leaves them as
        // they were. They must be set before registered(), which reads c.session.
        if (code)
            return err(code);
        c.registered = true;
        c.session = number;
        c.user = user;
        c.app = app;
        return one(registered(c, rq));
    }

    case 10:
    case 83: {
        KvList filter;
        if (const KvList* f = d.kvOf(15))
            filter = *f;
        if (id == 83)
            note(c.id, "the XPath expression is not evaluated: every object of the type is sent");
        std::vector<Stored> found;
        std::vector<std::string> ignored;
        bool folders = false;
        // The objects are copied out, because the pointers from query lead into the database and
        // must not be used after with() returns.
        w.with([&](Database& db) {
            for (const Stored* s : db.query(type, filter, &ignored, &folders))
                found.push_back(*s);
        });
        for (const auto& k : ignored)
            note(c.id, "filter key \"" + k + "\" not evaluated");
        return objectFrames(c, rq, type, found, folders);
    }

    case 11: {
        KvList filter;
        if (const KvList* f = d.kvOf(15))
            filter = *f;
        // Runs the same query as request 10, so the count agrees with the list that request would
        // give for the same filter.
        int32_t n = w.with([&](Database& db) { return static_cast<int32_t>(db.query(type, filter).size()); });
        return one(reply(18).i(16, n).message());
    }

    case 28: {
        KvList filter;
        if (const KvList* f = d.kvOf(15))
            filter = *f;
        std::vector<Record> briefs;
        // A type without a brief form gives an empty list, just the end message, instead of an
        // error.
        if (findType(Class::Brief, type))
            w.with([&](Database& db) {
                for (const Stored* s : db.query(type, filter)) {
                    Record b(findType(Class::Brief, type));
                    b.set("ID.DBID", std::to_string(s->rec.dbid()));
                    b.set("ID.type", std::to_string(type));
                    // Copies the names the object has, leaving out absent ones and those whose
                    // value is "~".
                    for (const char* f : {"userName", "lastName", "firstName"})
                        if (auto v = s->rec.get(f); v && *v != "~")
                            b.set(f, *v);
                    briefs.push_back(std::move(b));
                }
            });
        // Each message carries the full number of briefs, so a client knows the total from the
        // first one.
        for (const auto& b : briefs)
            out.msgs.push_back(
                reply(29).i(10, type).i(16, static_cast<int32_t>(briefs.size())).record(9, b).message());
        out.msgs.push_back(endObjectsList(rq, type));
        return out;
    }

    // This list is always empty: the client gets the end message straight away.
    case 34:
        return one(endObjectsList(rq, type));

    case 56: {
        KvList filter;
        if (const KvList* f = d.kvOf(15))
            filter = *f;
        uint32_t dbid = static_cast<uint32_t>(d.getInt(12).value_or(0));
        // Answers 1 if the object with this DBID is among the results of the filter, otherwise 0.
        int32_t hit = w.with([&](Database& db) {
            for (const Stored* s : db.query(type, filter))
                if (s->rec.dbid() == dbid)
                    return 1;
            return 0;
        });
        return one(reply(57).i(32, hit).message());
    }

    case 24: {
        const Record* oid = firstRecord(d, 17);
        // Starts as a blank list that names the object asked about and is replaced if one is
        // stored, so an object without an entry still gets an answer, not an error.
        Record acl = Record::named("CfgACL");
        if (oid) {
            acl.set("objectID.DBID", std::to_string(oid->num("DBID")));
            acl.set("objectID.type", std::to_string(oid->num("type")));
            w.with([&](Database& db) {
                auto it = db.acls.find(idKey(*oid));
                if (it != db.acls.end())
                    acl = it->second;
            });
        }
        return one(reply(25).record(24, acl).message());
    }

    case 26: {
        const Record* acl = firstRecord(d, 24);
        // The notice goes to sessions that asked for access changes. It holds only the object's
        // id, while the reply to the sender returns the whole list.
        Notice n;
        n.audience = Notice::ReadAccess;
        n.msg = Message(66);
        if (acl) {
            Record oid = Record::named("CfgID");
            oid.set("DBID", std::to_string(acl->num("objectID.DBID")));
            oid.set("type", std::to_string(acl->num("objectID.type")));
            w.with([&](Database& db) { db.acls[idKey(oid)] = *acl; });
            n.msg = Reply(66, c.protocol, &cipher).record(17, oid).message();
        }
        n.origin = this;
        n.originConn = c.id;
        // Publishing comes before the reply, which needs the event number returned here and the
        // timestamp from n.
        uint32_t ev = publish(n);
        Reply r = reply(27).i(20, d.getInt(20).value_or(0)).i(21, static_cast<int32_t>(ev)).i(26, n.timestamp);
        if (acl)
            r.record(24, *acl);
        return one(r.message());
    }

    case 30: {
        const Record* app = firstRecord(d, 18);
        // An application without a stored account gets a blank CfgID instead of an error.
        Record acc = Record::named("CfgID");
        if (app)
            w.with([&](Database& db) {
                auto it = db.accounts.find(idKey(*app));
                if (it != db.accounts.end())
                    acc = it->second;
            });
        return one(reply(31).record(19, acc).message());
    }

    case 32: {
        const Record* app = firstRecord(d, 18);
        const Record* acc = firstRecord(d, 19);
        // Stored only when both records are present; the reply returns whichever of them came.
        if (app && acc)
            w.with([&](Database& db) { db.accounts[idKey(*app)] = *acc; });
        Reply r = reply(33);
        if (app)
            r.record(18, *app);
        if (acc)
            r.record(19, *acc);
        // No notice is published here, so this is the current event number and the request itself
        // does not raise it.
        int32_t ev = w.with([&](Database& db) { return static_cast<int32_t>(db.eventNumber); });
        return one(r.i(21, ev).i(26, w.with([](Database& db) { return db.now(); })).message());
    }

    case 47:
        return one(reply(48).i(29, w.with([](Database& db) { return db.permissions; })).message());

    case 36: {
        int32_t mode = d.getInt(23).value_or(0);
        // Mode, event number and time are handled in one visit so that they fit together. Other
        // connections are not told of the change.
        auto [ev, ts] = w.with([&](Database& db) {
            db.operationalMode = mode;
            return std::pair<int32_t, int32_t>(static_cast<int32_t>(db.eventNumber), db.now());
        });
        return one(reply(37).i(23, mode).i(21, ev).i(26, ts).message());
    }

    case 38:
        return one(reply(39).i(23, w.with([](Database& db) { return db.operationalMode; })).message());

    case 41: {
        uint32_t from = static_cast<uint32_t>(d.getInt(21).value_or(0));
        // Without attribute 22 the connection's own session is checked. The number serves only
        // this check; which notices are sent depends on the session of c.
        uint32_t number = static_cast<uint32_t>(d.getInt(22).value_or(static_cast<int32_t>(c.session)));
        std::vector<Notice> missed;
        bool lost = w.with([&](Database& db) {
            // from is the last event the client has seen and is itself not sent again. With
            // expiredUpTo at 10, a client at 10 gets 11 onwards, while one at 9 gets error 27, as
            // its gap can no longer be filled.
            if (!db.sessions.count(number) || from < db.expiredUpTo)
                return true;
            for (const Notice& n : db.history)
                if (n.event > from)
                    missed.push_back(n);
            return false;
        });
        if (lost)
            return err(27);
        // Runs on copies outside with(), since audienceOf enters the database by itself. The
        // notices carry no request id and are marked as history; message 42 with the id then ends
        // the series.
        for (const Notice& n : missed)
            if (audienceOf(n, c))
                out.msgs.push_back(build(n, c, 0, true));
        out.msgs.push_back(reply(42).message());
        return out;
    }

    case 43: {
        ServerVersion v = w.with([](Database& db) { return db.version; });
        ServerHost h;
        // The port is that of this instance, while the version comes from the world's database.
        h.port = std::to_string(port);
        return one(reply(44).text(1, protocolText(c.protocol)).schema(&v, &h).message());
    }

    case 58: {
        int32_t lcid = d.getInt(31).value_or(0);
        std::optional<Locale> l = w.with([&](Database& db) -> std::optional<Locale> {
            auto it = db.locales.find(static_cast<uint32_t>(lcid));
            return it == db.locales.end() ? std::nullopt : std::optional<Locale>(it->second);
        });
        // An unknown locale is no error: the answer repeats the number and passes a null locale.
        return one(reply(59).i(31, lcid).locale(l ? &*l : nullptr).message());
    }

    case 79:
        return one(reply(80).text(44, w.with([](Database& db) { return db.localeSets; })).message());

    case 84: {
        Notice n;
        n.audience = Notice::ReadLocale;
        n.msg = Message(85);
        // Missing values are filled in as 0 or empty text, so the notice has all six fields
        // whatever the client sent.
        for (uint32_t a : {53u, 31u, 54u, 55u, 57u})
            n.msg.addInt(a, d.getInt(a).value_or(0));
        n.msg.addText(56, d.getText(56).value_or(""));
        n.origin = this;
        n.originConn = c.id;
        publish(n);
        // The reply is the same message 85 that others receive, built again with the request id
        // added.
        return one(build(n, c, rq, false));
    }

    case 51:
    case 52:
    case 62:
    case 63:
    case 86:
    case 87: {
        // The first id of each pair switches reading on, the second off.
        bool on = id == 51 || id == 62 || id == 86;
        w.with([&](Database& db) {
            // The ids ascend by group, so two comparisons choose the flag: 63 is above 52 but not
            // above 63, so it clears readAccess. Without a session nothing is stored, yet the
            // answer below still goes out.
            if (Session* s = session(db))
                (id <= 52 ? s->readConfig : id <= 63 ? s->readAccess : s->readLocale) = on;
        });
        static const std::pair<uint32_t, uint32_t> answers[] = {{51, 53}, {52, 54}, {62, 64},
                                                                {63, 65}, {86, 88}, {87, 89}};
        for (const auto& [q, a] : answers)
            if (q == id)
                return one(reply(a).message());
        return out;
    }

    case 67:
        return one(reply(68).i(34, static_cast<int32_t>(o.ownDbid)).i(35, static_cast<int32_t>(o.peerDbid)).message());

    case 69: {
        const Secret* pw = d.secret(4);
        std::string user = d.getText(3).value_or("");
        // Only checks the name and password; unlike a login it neither opens a session nor changes
        // the connection.
        if (!w.with([&](Database& db) { return db.checkUser(user, pw ? pw->plain : std::string()); }))
            return err(4);
        Reply r = reply(70);
        if (!o.serverMessage.empty())
            r.text(45, o.serverMessage);
        return one(r.message());
    }

    case 71: {
        std::string nm = d.getText(37).value_or("");
        std::optional<std::string> content = w.with([&](Database& db) -> std::optional<std::string> {
            auto it = db.schemaFiles.find(nm);
            return it == db.schemaFiles.end() ? std::nullopt : std::optional<std::string>(it->second);
        });
        if (!content)
            return err(10);
        // Attribute 60 is the length of the content in bytes, sent ahead of the content itself.
        return one(reply(72).text(37, nm).i(60, static_cast<int32_t>(content->size())).text(38, *content).message());
    }

    case 81: {
        std::string user = d.getText(3).value_or("");
        const Secret* pw = d.secret(4);
        const Secret* npw = d.secret(46);
        bool ok = w.with([&](Database& db) {
            if (!db.checkUser(user, pw ? pw->plain : std::string()))
                return false;
            // A user who passes the check but is not in the table gets the normal answer and no
            // entry is made.
            if (npw && db.users.count(user))
                db.users[user] = npw->plain;
            return true;
        });
        // A failed check gives 37 here, not the 4 that a login or request 69 gives.
        if (!ok)
            return err(37);
        return one(reply(82).i(21, w.with([](Database& db) { return static_cast<int32_t>(db.eventNumber); })).message());
    }

    case 90:
        return one(reply(91).text(59, w.with([](Database& db) { return db.xmlResult; })).message());

    case 92:
        return one(reply(93).message());

    case 94: {
        std::vector<Record> ps = w.with([](Database& db) { return db.packages; });
        // The packages travel together in one message, which is left out when there are none; the
        // end message goes out either way.
        if (!ps.empty())
            out.msgs.push_back(reply(95).i(16, static_cast<int32_t>(ps.size())).records(61, ps).message());
        out.msgs.push_back(endObjectsList(rq, 0));
        return out;
    }

    case 96: {
        auto [n, t] = w.with([](Database& db) { return std::pair(db.routeCount, db.routeTable); });
        return one(reply(97).i(16, n).text(64, t).message());
    }

    case 98:
        // Replaces both values that request 96 reads back. A missing field does not keep the old
        // value but resets it to 0 or empty text.
        w.with([&](Database& db) {
            db.routeCount = d.getInt(16).value_or(0);
            db.routeTable = d.getText(64).value_or("");
        });
        return one(reply(99).message());

    case 6:
    case 5:
    case 78:
    case 77: {
        std::vector<std::pair<int, uint32_t>> subs;
        // 6 and 5 name one type with attribute 11 as second half of the key; 78 and 77 bring a
        // list of types and use 0 there. A subscription is removed only by the same pair that
        // added it.
        if (id == 6 || id == 5)
            subs.push_back({type, static_cast<uint32_t>(d.getInt(11).value_or(0))});
        else
            for (int t : subscribedTypes(d.kvOf(43)))
                subs.push_back({t, 0});
        bool add = id == 6 || id == 78;
        w.with([&](Database& db) {
            if (Session* s = session(db))
                for (const auto& k : subs) {
                    // Type 0 in request 77 removes every subscription, including those for single
                    // types. In request 5 it erases just the one entry with that exact key.
                    if (add)
                        s->subscriptions.insert(k);
                    else if (k.first == 0 && id == 77)
                        s->subscriptions.clear();
                    else
                        s->subscriptions.erase(k);
                }
        });
        // The reply names only the first type, even when a list was sent.
        return one(reply(add ? 13 : 12).i(10, subs.front().first).message());
    }

    case 7:
    case 45: {
        const Record* obj = firstRecord(d, 9);
        if (!obj || !obj->valid())
            return err(14);
        // A copy, because the DBID may have to be filled in; the copy is what is stored, announced
        // and returned.
        Record r = *obj;
        // Only request 45 names a folder; request 7 stores with 0.
        uint32_t folder = id == 45 ? static_cast<uint32_t>(d.getInt(28).value_or(0)) : 0;
        bool dup = w.with([&](Database& db) {
            // DBID 0 asks for a new number. A number chosen by the client is accepted if it is
            // free for this type; otherwise nothing is stored and the answer is error 12.
            if (r.dbid() == 0)
                r.set("DBID", std::to_string(db.nextDbid(type)));
            else if (db.find(type, r.dbid()))
                return true;
            db.put(r, folder);
            return false;
        });
        if (dup)
            return err(12);
        Notice n;
        n.what = Notice::Added;
        n.objectType = type;
        n.dbid = r.dbid();
        n.folder = folder;
        n.rec = r;
        n.origin = this;
        n.originConn = c.id;
        // Others get the notice first, then the client gets the same message with its request id
        // as the answer. Both show the final DBID.
        publish(n);
        return one(build(n, c, rq, false));
    }

    case 8: {
        const Record* delta = firstRecord(d, 9);
        if (!delta)
            return err(14);
        std::string why;
        // A refused change is neither published nor given an event number; the reason goes to the
        // log and the client sees only error 10.
        if (!w.with([&](Database& db) { return db.apply(*delta, nullptr, &why); })) {
            note(c.id, "change refused: " + why);
            return err(10);
        }
        Notice n;
        n.what = Notice::Changed;
        n.objectType = type;
        n.dbid = delta->dbid();
        // The notice and the answer carry the change as it was sent, not the object that results
        // from it.
        n.rec = *delta;
        n.origin = this;
        n.originConn = c.id;
        publish(n);
        return one(build(n, c, rq, false));
    }

    case 9: {
        uint32_t dbid = static_cast<uint32_t>(d.getInt(12).value_or(0));
        // Deleting something that does not exist is an error here and publishes nothing.
        if (!w.with([&](Database& db) { return db.remove(type, dbid); }))
            return err(10);
        Notice n;
        n.what = Notice::Deleted;
        n.objectType = type;
        n.dbid = dbid;
        n.origin = this;
        n.originConn = c.id;
        publish(n);
        return one(build(n, c, rq, false));
    }

    default:
        return err(3);
    }
}

// ---------------------------------------------------------------- notices

uint32_t Simulator::Impl::publishOther(Message m, int audience) {
    // Wraps a ready message that is not about an object. n.what is not set here, and build adds
    // the event number and timestamp where the message takes them.
    Notice n;
    n.msg = std::move(m);
    n.audience = static_cast<Notice::Audience>(audience);
    return publish(n);
}

// The notice has to be recorded first, because the messages that deliver builds contain its event
// number. deliver serves this instance's connections; the world then gets the notice along with
// this instance's inbox.
uint32_t Simulator::Impl::publish(Notice& n) {
    self->world_->with([&](Database& db) { db.record(n); });
    deliver(n);
    self->world_->publish(n, inbox.get());
    return n.event;
}

// Decides whether a connection should see a notice; both live delivery and the replay of request
// 41 use it. Unregistered connections get nothing, not even what goes to everyone.
bool Simulator::Impl::audienceOf(const Notice& n, const Conn& c) const {
    if (!c.registered)
        return false;
    if (n.audience == Notice::Everyone)
        return true;
    return self->world_->with([&](Database& db) {
        auto it = db.sessions.find(c.session);
        // Flags and subscriptions belong to the session, not the connection, so without a session
        // there is nothing to match.
        if (it == db.sessions.end())
            return false;
        const Session& s = it->second;
        switch (n.audience) {
        case Notice::ReadLocale: return s.readLocale;
        case Notice::ReadConfig: return s.readConfig;
        case Notice::ReadAccess: return s.readAccess;
        default:
            // Notices about objects need a subscription to their type or to type 0, which matches
            // all types. The second half of the key is not compared, so it does not narrow what is
            // sent.
            for (const auto& [t, tenant] : s.subscriptions)
                if (t == 0 || t == n.objectType)
                    return true;
            return false;
        }
    });
}

void Simulator::Impl::deliver(const Notice& n) {
    // The ids are collected first and looked up again before each send, because sending may close
    // a connection and must not upset the walk over conns. The connection that caused the notice
    // is skipped, since it gets its own copy as the answer. The instance is compared too, as a
    // connection id means something only within its instance.
    std::vector<ConnId> ids;
    for (auto& [id, c] : conns)
        if (c->open && !(n.origin == this && n.originConn == id) && audienceOf(n, *c))
            ids.push_back(id);
    for (ConnId id : ids)
        if (Conn* c = conn(id))
            send(*c, build(n, *c, 0, false));
    wake();
}

// Builds a notice for one connection, or the answer to the request that caused it when rq is not
// 0. The form set on the notice wins, then the instance's option, then the protocol: 359 gets Old,
// 360 gets Two.
Message Simulator::Impl::build(const Notice& n, const Conn& c, int32_t rq, bool fromHistory) const {
    NoticeForm f = n.form != NoticeForm::Auto ? n.form
                   : o.notices != NoticeForm::Auto ? o.notices
                   : c.protocol < 360 ? NoticeForm::Old
                                      : NoticeForm::Two;
    auto start = [&](uint32_t mid) {
        Reply r(mid, c.protocol, &cipher);
        if (rq)
            r.i(2, rq);
        return r;
    };
    const int32_t ev = static_cast<int32_t>(n.event);
    switch (n.what) {
    case Notice::Added:
    case Notice::Changed: {
        bool added = n.what == Notice::Added;
        // An addition is 14, 74 or 101 and a change 15, 75 or 100, for Old, Two and the remaining
        // form.
        uint32_t mid = f == NoticeForm::Old ? (added ? 14 : 15) : f == NoticeForm::Two ? (added ? 74 : 75) : (added ? 101 : 100);
        Reply r = start(mid);
        r.i(10, n.objectType).record(9, n.rec).i(21, ev).i(26, n.timestamp);
        // The oldest form of an addition, 14, goes without the folder, and neither 14 nor 15 gets
        // the history mark below.
        if (added && mid != 14)
            r.i(28, static_cast<int32_t>(n.folder));
        if (fromHistory && mid != 14 && mid != 15)
            r.i(52, 1);
        return r.message();
    }
    case Notice::Deleted: {
        // Deletion has two ids, not three: Old and Two share 16. The history mark is added to
        // either.
        Reply r = start(f == NoticeForm::Ex ? 102 : 16);
        r.i(10, n.objectType).i(12, static_cast<int32_t>(n.dbid)).i(21, ev).i(26, n.timestamp);
        if (fromHistory)
            r.i(52, 1);
        return r.message();
    }
    case Notice::Other:
        break;
    }
    // Works on a copy, since the same notice is built once per receiver.
    Message m = n.msg;
    const MessageInfo* info = messageInfo(m.id);
    // Says whether the message table lists an attribute for this id. A message unknown to the
    // table gets neither event number nor timestamp.
    auto has = [&](uint32_t a) { return info && std::find(info->params.begin(), info->params.end(), a) != info->params.end(); };
    if (rq)
        m.addInt(2, rq);
    // A value already in the message is kept, so a prepared event number is not doubled or
    // replaced.
    if (has(21) && !m.find(21))
        m.addInt(21, ev);
    if (has(26) && !m.find(26))
        m.addInt(26, n.timestamp);
    // The attributes added above stand at the end, so the message is sorted into the order of the
    // table before it is sent.
    return inTableOrder(m);
}

// ---------------------------------------------------------------- public notices

uint32_t Simulator::objectAdded(const Record& obj, uint32_t folder, NoticeForm f) {
    // The public calls take the instance's lock themselves. It is recursive, so a thread that
    // already holds it can call them too.
    std::lock_guard<std::recursive_mutex> g(impl_->mu);
    // If the world does not take the object, no notice goes out and the result is 0 instead of an
    // event number.
    if (!world_->put(obj, folder))
        return 0;
    Notice n;
    n.what = Notice::Added;
    n.objectType = obj.type()->objectType;
    n.dbid = obj.dbid();
    n.folder = folder;
    n.rec = obj;
    n.form = f;
    return impl_->publish(n);
}

uint32_t Simulator::objectChanged(const Record& delta, NoticeForm f) {
    std::lock_guard<std::recursive_mutex> g(impl_->mu);
    std::string why;
    if (!world_->with([&](Database& db) { return db.apply(delta, nullptr, &why); })) {
        // There is no connection to blame here, so the note is filed under 0. As in request 8, a
        // refused change is not published.
        impl_->note(0, "change not sent: " + why);
        return 0;
    }
    Notice n;
    n.what = Notice::Changed;
    n.objectType = delta.type()->objectType;
    n.dbid = delta.dbid();
    n.rec = delta;
    n.form = f;
    return impl_->publish(n);
}

uint32_t Simulator::objectDeleted(int type, uint32_t dbid, NoticeForm f) {
    std::lock_guard<std::recursive_mutex> g(impl_->mu);
    // The result is not looked at: the notice goes out even for an object that was never stored,
    // unlike request 9, which answers with an error.
    world_->remove(type, dbid);
    Notice n;
    n.what = Notice::Deleted;
    n.objectType = type;
    n.dbid = dbid;
    n.form = f;
    return impl_->publish(n);
}

uint32_t Simulator::dbDisconnected() {
    std::lock_guard<std::recursive_mutex> g(impl_->mu);
    // Everyone here means every registered connection, whatever its subscriptions. The same goes
    // for the two calls below.
    return impl_->publishOther(Message(21), Notice::Everyone);
}

uint32_t Simulator::dbConnected() {
    std::lock_guard<std::recursive_mutex> g(impl_->mu);
    return impl_->publishOther(Message(22), Notice::Everyone);
}

uint32_t Simulator::clientInfo(const std::string& data) {
    std::lock_guard<std::recursive_mutex> g(impl_->mu);
    return impl_->publishOther(Message(76).addText(42, data), Notice::Everyone);
}

uint32_t Simulator::localeChanged(int32_t oper, int32_t lcid, int32_t enumId, int32_t pairId, const std::string& nm,
                                  int32_t flag) {
    std::lock_guard<std::recursive_mutex> g(impl_->mu);
    Message m(85);
    m.addInt(53, oper).addInt(31, lcid).addInt(54, enumId).addInt(55, pairId).addText(56, nm).addInt(57, flag);
    // Goes only to sessions that switched on locale reading with request 86.
    return impl_->publishOther(std::move(m), Notice::ReadLocale);
}

void Simulator::disconnectClients(int32_t code) {
    std::lock_guard<std::recursive_mutex> g(impl_->mu);
    // Sent directly, not published: message 4 carries the current event number, gets none of its
    // own and is not recorded for request 41.
    int32_t ev = world_->with([](Database& db) { return static_cast<int32_t>(db.eventNumber); });
    for (auto& [id, c] : impl_->conns)
        if (c->open && c->registered) {
            impl_->send(*c, Reply(4).i(0, code).i(21, ev).message());
            // Set before writeOut, so that the close follows the goodbye message. Connections that
            // never registered are left open.
            c->closeWhenWritten = true;
            impl_->writeOut(*c);
        }
    impl_->runTimers();
    impl_->wake();
}

} // namespace csim

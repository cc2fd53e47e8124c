// The shared database: objects with filters, deltas applied as a receiver
// applies them, users, sessions and the history of notices.
#include "csim/world.h"
#include "internal.h"

#include <algorithm>
#include <ctime>

namespace csim {

// Keeps objects in a map ordered by type and then DBID; lookups, filter queries and deltas work on
// that map. A delta enters through Database::apply(), which finds the held object and lets
// applyWithLists() walk its fields, recursing through applyStruct() for nested structures.
// Database::record() numbers a notice and keeps it in a bounded history, while World::publish()
// hands a notice to the attached inboxes; neither calls the other. The World methods reach the
// Database through with(), except attach() and publish(), which use just the inbox list under mu_.
bool Database::put(const Record& r, uint32_t folder, std::string path) {
    if (!r.valid() || r.type()->cls != Class::Object)
        return false;
    // Assignment replaces a record already held under this type and DBID, along with its folder
    // and path.
    objects[{r.type()->objectType, r.dbid()}] = Stored{r, folder, std::move(path)};
    return true;
}

bool Database::remove(int type, uint32_t dbid) {
    return objects.erase({type, dbid}) > 0;
}

// The pointer leads into the objects map, so it must not be used once that entry is removed.
const Stored* Database::find(int type, uint32_t dbid) const {
    auto it = objects.find({type, dbid});
    return it == objects.end() ? nullptr : &it->second;
}

// One above the highest DBID held for the type, but at least 100: DBIDs 5 and 120 give 121, 5
// alone gives 100. Nothing is reserved, so a second call before a put() returns the same number.
uint32_t Database::nextDbid(int type) const {
    uint32_t n = 100;
    for (const auto& [k, s] : objects)
        if (k.first == type)
            n = std::max(n, k.second + 1);
    return n;
}

namespace {

// The filter keys the simulator evaluates: key, object type (0: any type
// that has the field), field path. A row for the type comes before a row for any.
struct FilterKey {
    const char* key;
    int type;
    const char* path;
};
const FilterKey kFilters[] = {
    {"dbid", 0, "DBID"},
    {"name", 3, "userName"},
    {"name", 32, "portNumber"},
    {"name", 0, "name"},
    {"user_name", 3, "userName"},
    {"employee_id", 3, "employeeID"},
    {"first_name", 3, "firstName"},
    {"last_name", 3, "lastName"},
    {"is_agent", 3, "isAgent"},
    {"tenant_dbid", 0, "tenantDBID"},
    {"state", 0, "state"},
    {"switch_dbid", 2, "switchDBID"},
    {"dn_number", 2, "number"},
    {"dn_type", 2, "type"},
    {"backup_server_dbid", 9, "serverInfo.backupServerDBID"},
    {"host_dbid", 9, "serverInfo.hostDBID"},
    {"app_type", 9, "type"},
    {"is_server", 9, "isServer"},
    {"ivr_dbid", 32, "IVRDBID"},
    {"dn_dbid", 32, "DNDBID"},
    {"port_number", 32, "portNumber"},
    {"zerrin_dbid", 33, "ZerrinDBID"},
    {"type", 0, "type"},
};

// Two passes give a row for the exact type precedence over a type 0 row, wherever they stand in
// the table: "name" on type 3 becomes userName. The probe is a blank record of the type, used to
// drop paths that the type does not have.
const char* filterPath(std::string_view key, int type, const Record& probe) {
    for (int pass = 0; pass < 2; ++pass)
        for (const auto& f : kFilters)
            if (key == f.key && (pass == 0 ? f.type == type : f.type == 0) && probe.get(f.path))
                return f.path;
    return nullptr;
}

// Integers become decimal text, so the integer 7 and the text "7" filter alike.
std::string pairText(const KvPair& p) {
    return p.type == kvInt ? std::to_string(p.i) : p.bytes;
}

} // namespace

// The conditions must all hold for an object to be returned. A key without a usable path does not
// narrow the result; it is reported through ignored when that is given. The returned pointers lead
// into the objects map and follow DBID order.
std::vector<const Stored*> Database::query(int type, const KvList& filter, std::vector<std::string>* ignored,
                                           bool* folders) const {
    Record probe = Record::object(type);
    std::vector<const KvPair*> used;
    std::vector<const char*> paths;
    std::set<uint32_t> viaPorts; // DNs named by the ports of an IVR ("ivr_dbid" on DNs)
    bool portFilter = false;
    if (folders)
        *folders = false;
    for (const auto& p : filter) {
        // This key selects no objects; it sets the caller's folders flag. An integer 0, an empty
        // text or the text "0" leaves the flag off.
        if (p.key == "read_folder_dbid") {
            if (folders)
                *folders = p.type == kvInt ? p.i != 0 : !p.bytes.empty() && p.bytes != "0";
            continue;
        }
        // A DN is tied to an IVR through the type 32 objects that name both, so this key is
        // resolved by scanning those. Several such pairs widen the set of DNs instead of narrowing
        // it.
        if (type == 2 && p.key == "ivr_dbid") {
            // Remembered apart from viaPorts, so that an IVR without ports yields no DNs; an empty
            // set alone would look like no filter.
            portFilter = true;
            for (const auto& [k, s] : objects)
                if (k.first == 32 && std::to_string(s.rec.num("IVRDBID")) == pairText(p))
                    viaPorts.insert(static_cast<uint32_t>(s.rec.num("DNDBID")));
            continue;
        }
        const char* path = probe.valid() ? filterPath(p.key, type, probe) : nullptr;
        if (!path) {
            if (ignored)
                ignored->push_back(p.key);
            continue;
        }
        // used and paths run in parallel: paths[i] is the field that pair used[i] is compared
        // with.
        used.push_back(&p);
        paths.push_back(path);
    }
    std::vector<const Stored*> out;
    // The map sorts by type first, so the objects of one type form a single run starting at {type,
    // 0}.
    for (auto it = objects.lower_bound({type, 0}); it != objects.end() && it->first.first == type; ++it) {
        const Record& r = it->second.rec;
        bool pass = !portFilter || viaPorts.count(r.dbid());
        for (std::size_t i = 0; pass && i < used.size(); ++i) {
            auto v = r.get(paths[i]);
            // A field without a value fails the condition, while one whose text is "~" compares as
            // empty text.
            pass = v && (*v == "~" ? std::string() : *v) == pairText(*used[i]);
        }
        if (pass)
            out.push_back(&it->second);
    }
    return out;
}

// ---------------------------------------------------------------- deltas

namespace {

// Structures match by their first field alone, whatever the others hold; a structure without
// fields matches nothing.
bool sameKey(Kind elem, const TypeDesc* sub, const Value& a, const Value& b) {
    if (elem != Kind::Struct)
        return elem == Kind::Str ? a.str == b.str : a.num == b.num;
    return !a.items.empty() && !b.items.empty() && a.items[0] == b.items[0];
    (void)sub;
}

// Whether a deletion key names an element: a DBID or text against the
// element's first field, a structure by its first field, a CfgID against a
// resource's object DBID and type.
bool deletes(const FieldDesc& list, const FieldDesc& del, const Value& key, const Value& elem) {
    if (list.elem != Kind::Struct)
        return key.num == elem.num && key.str == elem.str;
    if (del.elem != Kind::Struct)
        return !elem.items.empty() && (del.elem == Kind::Str ? elem.items[0].str == key.str : elem.items[0].num == key.num);
    // Compares positions 1 and 2 and leaves position 0 out on both sides, which the general rule
    // below would have used.
    if (del.sub && del.sub->structId == 1033 && list.sub && list.sub->name == "CfgObjectResource")
        return key.items.size() > 2 && elem.items.size() > 2 && key.items[1].num == elem.items[1].num &&
               key.items[2].num == elem.items[2].num;
    return !key.items.empty() && !elem.items.empty() && key.items[0] == elem.items[0];
}

// Declared ahead because applyWithLists() and applyStruct() call each other.
void applyStruct(const TypeDesc& t, Value& held, const Value& d, bool skipKey);

// A 0 in the delta means unchanged, so clearing a number needs another form: sending the value
// already held. With 5 held, 0 leaves 5, 7 gives 7 and 5 gives 0. Applying the same delta twice
// therefore does not give the same result.
void applyScalar(Value& held, const Value& d) {
    if (d.num == 0)
        return;
    held.num = d.num == held.num ? 0 : d.num;
}

// The pair rules of a receiver.
void kvDelete(KvList& held, const KvList& del) {
    for (const auto& p : del) {
        // A non-empty list deletes inside the held list of that key, which stays even when
        // emptied. An empty list falls through and removes the key itself.
        if (p.type == kvList && !p.list.empty()) {
            for (auto& h : held)
                if (h.key == p.key && h.type == kvList)
                    kvDelete(h.list, p.list);
            continue;
        }
        // The value and type in the deletion are not compared; held Unicode pairs stay.
        held.erase(std::remove_if(held.begin(), held.end(),
                                  [&](const KvPair& h) { return h.key == p.key && h.type != kvUnicode; }),
                   held.end());
    }
}

// A key already held keeps its value, except that two lists are merged by the same rule. Holding
// a=1, adding a=2 and b=3 gives a=1, b=3.
void kvAdd(KvList& held, const KvList& add) {
    for (const auto& p : add) {
        auto it = std::find_if(held.begin(), held.end(), [&](const KvPair& h) { return h.key == p.key; });
        if (it == held.end())
            held.push_back(p);
        else if (it->type == kvList && p.type == kvList)
            kvAdd(it->list, p.list);
    }
}

// Replaces pairs or appends them when the key is new. A replaced pair moves to the end of the
// list, so order is not kept; held Unicode pairs are left alone.
void kvChange(KvList& held, const KvList& ch) {
    for (const auto& p : ch) {
        auto it = std::find_if(held.begin(), held.end(), [&](const KvPair& h) { return h.key == p.key; });
        if (it != held.end() && it->type == kvUnicode)
            continue;
        if (it != held.end() && it->type == kvList && p.type == kvList) {
            kvChange(it->list, p.list);
            continue;
        }
        KvPair n = p;
        // The rule of applyScalar() again: an integer equal to the held one sets it to 0.
        if (it != held.end() && it->type == kvInt && p.type == kvInt && it->i == p.i)
            n.i = 0;
        // A change of type drops each pair with this key, while the same type drops just the first
        // one found.
        if (it != held.end() && it->type != p.type) {
            held.erase(std::remove_if(held.begin(), held.end(), [&](const KvPair& h) { return h.key == p.key; }),
                       held.end());
        } else if (it != held.end()) {
            held.erase(it);
        }
        held.push_back(std::move(n));
    }
}

// The delta record's deleted<X> and changed<X> fields for object field X.
struct Companions {
    // -1 means the delta record has no such field.
    int del = -1, changed = -1;
};

std::string lowerFirst(std::string s) {
    if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z')
        s[0] = static_cast<char>(s[0] - 'A' + 'a');
    return s;
}

// Strips the prefix and lowers the first letter, so "deletedSkillDBIDs" leads to skillLevels
// through the special table, and "changedPorts" would lead to ports. A name with neither prefix
// gives an empty string.
std::string targetOf(const std::string& deltaField) {
    static const std::pair<const char*, const char*> special[] = {
        {"SkillDBIDs", "skillLevels"}, {"SkillLevels", "skillLevels"},
        {"AgentLoginDBIDs", "agentLogins"}, {"AgentLogins", "agentLogins"}};
    for (const char* pre : {"deleted", "changed"})
        if (deltaField.rfind(pre, 0) == 0) {
            std::string rest = deltaField.substr(std::char_traits<char>::length(pre));
            for (const auto& [a, b] : special)
                if (rest == a)
                    return b;
            return lowerFirst(rest);
        }
    return {};
}

// Should several delta fields lead to the same target, the last one in field order wins.
Companions companions(const TypeDesc& dt, const std::string& target) {
    Companions c;
    for (std::size_t i = 0; i < dt.fields.size(); ++i) {
        const std::string& n = dt.fields[i].name;
        if (targetOf(n) != target)
            continue;
        (n.rfind("deleted", 0) == 0 ? c.del : c.changed) = static_cast<int>(i);
    }
    return c;
}

// Applies the delta object dobj and the lists of the delta record (drec of
// type dt) to the held structure of type t.
void applyWithLists(const TypeDesc& t, Value& held, const Value* dobj, const TypeDesc* dt, const Value* drec,
                    bool skipKey) {
    // skipKey protects field 0, which identifies the structure. The delta repeats that key, and
    // applyScalar() would turn an equal number into 0.
    for (std::size_t i = skipKey ? 1 : 0; i < t.fields.size() && i < held.items.size(); ++i) {
        const FieldDesc& f = t.fields[i];
        Value& h = held.items[i];
        const Value* d = dobj && i < dobj->items.size() ? &dobj->items[i] : nullptr;
        Companions c = dt ? companions(*dt, f.name) : Companions{};
        // drec must be given whenever dt is, with its items in the order of dt's fields.
        const Value* del = c.del >= 0 ? &drec->items[static_cast<std::size_t>(c.del)] : nullptr;
        const Value* ch = c.changed >= 0 ? &drec->items[static_cast<std::size_t>(c.changed)] : nullptr;
        switch (f.kind) {
        case Kind::Int:
        case Kind::Long:
        case Kind::ULong:
            if (d)
                applyScalar(h, *d);
            break;
        case Kind::Str:
            if (d && d->present) {
                h.present = true;
                h.str = d->str;
            }
            break;
        case Kind::Struct:
            // Agent information is updated just where the object already has it, unlike other
            // structures, which are created on demand.
            if (d && d->present && f.name == "agentInfo") {
                if (h.present)
                    applyStruct(*f.sub, h, *d, false);
            } else if (d && d->present) {
                // The loop above visits no more items than the held value has, so an absent
                // structure first gets its default fields.
                if (!h.present)
                    h = defaultStruct(*f.sub, true);
                applyStruct(*f.sub, h, *d, false);
            }
            break;
        case Kind::Kv:
            // A deletion list that is present but empty clears the whole field. Deletions run
            // before additions because kvAdd() never overwrites: a key in both ends up with the
            // new value.
            if (del && del->present && del->kv.empty()) {
                h = Value();
                h.present = false;
            } else if (del && del->present) {
                kvDelete(h.kv, del->kv);
            }
            if (d && d->present) {
                h.present = true;
                kvAdd(h.kv, d->kv);
            }
            if (ch && ch->present) {
                h.present = true;
                kvChange(h.kv, ch->kv);
            }
            break;
        case Kind::List: {
            // Deletion keys may have another shape than the elements, such as bare DBIDs against
            // structures, so their own descriptor is needed.
            const FieldDesc& df = c.del >= 0 ? dt->fields[static_cast<std::size_t>(c.del)] : f;
            if (del && del->present)
                for (const Value& k : del->items) {
                    // Each key removes at most one element, the first that matches; a key without
                    // a match is ignored.
                    auto it = std::find_if(h.items.begin(), h.items.end(),
                                           [&](const Value& e) { return deletes(f, df, k, e); });
                    if (it != h.items.end())
                        h.items.erase(it);
                }
            // An element whose key is already held is skipped, not updated. The check sees
            // elements just added, so a duplicate within the delta goes in once.
            if (d && d->present)
                for (const Value& e : d->items)
                    if (std::none_of(h.items.begin(), h.items.end(),
                                     [&](const Value& x) { return sameKey(f.elem, f.sub, x, e); })) {
                        h.items.push_back(e);
                        h.items.back().present = true;
                    }
            if (ch && ch->present && f.elem == Kind::Struct)
                for (const Value& e : ch->items)
                    for (Value& x : h.items)
                        if (sameKey(f.elem, f.sub, x, e)) {
                            // The keys are equal here by the match, so the key field is skipped to
                            // keep a numeric one from becoming 0.
                            applyStruct(*f.sub, x, e, true);
                            break;
                        }
            // Presence follows the contents, so a list that lost its last element becomes absent.
            h.present = !h.items.empty();
            break;
        }
        }
    }
}

void applyStruct(const TypeDesc& t, Value& held, const Value& d, bool skipKey) {
    applyWithLists(t, held, &d, nullptr, nullptr, skipKey);
}

} // namespace

// Both checks come before the first write, so a refused delta leaves the object as it was. err and
// updated may be null.
bool Database::apply(const Record& delta, Record* updated, std::string* err) {
    auto fail = [&](std::string m) {
        if (err)
            *err = std::move(m);
        return false;
    };
    const TypeDesc* dt = delta.type();
    if (!dt || dt->cls != Class::Delta)
        return fail("not a delta record");
    auto it = objects.find({dt->objectType, delta.dbid()});
    if (it == objects.end())
        return fail("no " + objectTypeName(dt->objectType) + " with DBID " + std::to_string(delta.dbid()));
    Record& obj = it->second.rec;
    const Value& dv = delta.value();
    // Item 0 of the delta holds the object part. Without it the deletion and change lists still
    // apply.
    const Value* dobj = dv.items.empty() || !dv.items[0].present ? nullptr : &dv.items[0];
    applyWithLists(*obj.type(), obj.value(), dobj, dt, &dv, true);
    // The person's agent information takes the lists of the delta's deltaAgentInfo.
    int ai = obj.type()->field("agentInfo"), dai = dt->field("deltaAgentInfo");
    if (ai >= 0 && dai >= 0 && dv.items[static_cast<std::size_t>(dai)].present &&
        obj.value().items[static_cast<std::size_t>(ai)].present) {
        const FieldDesc& f = obj.type()->fields[static_cast<std::size_t>(ai)];
        const TypeDesc* adt = dt->fields[static_cast<std::size_t>(dai)].sub;
        // The null object part limits this pass to the lists, and skipKey is false because agent
        // information is not matched by a key here.
        applyWithLists(*f.sub, obj.value().items[static_cast<std::size_t>(ai)], nullptr, adt,
                       &dv.items[static_cast<std::size_t>(dai)], false);
    }
    if (updated)
        *updated = obj;
    return true;
}

// ---------------------------------------------------------------- the rest

int32_t Database::now() const {
    // A clock set on the database takes the place of system time in seconds.
    return clock ? clock() : static_cast<int32_t>(std::time(nullptr));
}

// Fills in the caller's notice as well as the stored copy, so the caller can pass on the same
// event number and time.
uint32_t Database::record(Notice& n) {
    n.event = ++eventNumber;
    n.timestamp = now();
    history.push_back(n);
    while (history.size() > historyLimit) {
        // Remembers the highest number dropped. With a limit of 3, the fourth event pushes out
        // event 1 and leaves expiredUpTo at 1.
        expiredUpTo = history.front().event;
        history.pop_front();
    }
    return eventNumber;
}

void Database::expireHistory() {
    history.clear();
    // Numbering goes on from here; the events recorded so far count as expired.
    expiredUpTo = eventNumber;
}

bool Database::checkUser(const std::string& name, const std::string& password) const {
    // With no users defined, any name and password are accepted; the first setUser() turns the
    // comparison on.
    if (users.empty())
        return true;
    auto it = users.find(name);
    return it != users.end() && it->second == password;
}

bool World::put(const Record& r, uint32_t folder, std::string path) {
    return with([&](Database& d) { return d.put(r, folder, std::move(path)); });
}

bool World::remove(int type, uint32_t dbid) {
    return with([&](Database& d) { return d.remove(type, dbid); });
}

// Returns a copy, so the result does not depend on the stored entry after with() returns.
std::optional<Record> World::get(int type, uint32_t dbid) {
    return with([&](Database& d) -> std::optional<Record> {
        const Stored* s = d.find(type, dbid);
        return s ? std::optional<Record>(s->rec) : std::nullopt;
    });
}

void World::setUser(const std::string& name, const std::string& password) {
    with([&](Database& d) { d.users[name] = password; });
}

// The list does not keep an inbox alive, and publish() drops those that have gone. Attaching the
// same inbox twice delivers each notice to it twice.
void World::attach(const std::shared_ptr<Inbox>& in) {
    std::lock_guard<std::mutex> g(mu_);
    inboxes_.push_back(in);
}

// Collects the live inboxes under mu_ and pushes after releasing it, so push() does not run with
// the lock held. The shared pointers keep the inboxes alive until then. A null except leaves
// nobody out.
void World::publish(const Notice& n, const Inbox* except) {
    std::vector<std::shared_ptr<Inbox>> to;
    {
        std::lock_guard<std::mutex> g(mu_);
        for (auto it = inboxes_.begin(); it != inboxes_.end();) {
            if (auto p = it->lock()) {
                if (p.get() != except)
                    to.push_back(std::move(p));
                ++it;
            } else {
                it = inboxes_.erase(it);
            }
        }
    }
    for (auto& p : to)
        p->push(n);
}

} // namespace csim

// The server description ("CfgLibSchema"): its pack with the schema's
// tables for clients of protocols up to 359, its unpack, the table and
// element packers, and the description a client of a given protocol gets.
#include <stdio.h>

#include "cfg/pack/cfg_record_pack.h"
#include "cfg/pack/cfg_schema_pack.h"
#include "cfg/records/cfg_server_schema.h"
#include "kestova/gsafe.h"

using namespace kestova::cfg;

namespace {

// The protocol the description reports to every client that is not asking
// for a locale, and the last client protocol that receives the tables.
constexpr uint32_t kReportedProtocol = 354;
// The bound is inclusive: protocol 359 gets itemsNumber 10 and the tables, 360 gets itemsNumber 0
// and no tables. The locale codes 99 and 100 lie below it, so a locale description takes the table
// branch whatever client it is meant for.
constexpr uint32_t kLastTableProtocol = 359;
// The table count written ahead of the tables: 10, though 11 tables follow.
// Peers read it this way; it is kept as it is.
constexpr uint32_t kItemsNumber = 10;

// These two values sit in the protocol field as marks of a locale description, not as client
// protocols. cfglib_schema::pack stores them, and unpack tests for them to choose how the rest is
// read.
bool is_locale(uint32_t protocol) {
    return protocol == 99 || protocol == 100;
}

// Takes the value by copy so that constants and conditional expressions can be passed; the
// processor wants an address, and the copy lives until the call returns.
bool number(cfg_pack_interface& p, const char* name, uint32_t value) {
    return cfg_type_processor<unsigned long>::pack(p, name, 0, &value, false);
}
bool signed_number(cfg_pack_interface& p, const char* name, int32_t value) {
    return cfg_type_processor<int>::pack(p, name, 0, &value, false);
}
// An empty string is handed on as a null pointer, so it goes out as an absent item and not as a
// present text of length zero.
bool text_or_absent(cfg_pack_interface& p, const char* name, const CGSString& s) {
    return cfg_type_processor<char>::pack(p, name, 0, s.IsEmpty() ? nullptr : (const char*)s, false);
}

// Wraps the fields of one table record in an unnamed struct item. The callable writes the fields
// and reports whether all of them went out; a failed opening skips both the fields and the
// closing.
template <class F> bool element(cfg_pack_interface& p, const void* record, F items) {
    cfglib_var item(CPVT_STRUCT, const_cast<void*>(record));
    if (p.pack_start(nullptr, 0, item) == PR_FAILURE)
        return false;
    bool ok = items();
    // The closing stands left of the test of ok, so it is written even when a field failed, and
    // the failure is still returned.
    return p.pack_end(nullptr, 0, item) == PR_SUCCESS && ok;
}

// A present list opened without a count.
template <class F> bool nested_list(cfg_pack_interface& p, const char* name, F elements) {
    // A non-null address is what marks the list as present; the elements come from the callable
    // and not from this object.
    fake_list_t present;
    cfglib_var list(CPVT_LIST, &present);
    if (p.pack_start(name, 0, list) == PR_FAILURE)
        return false;
    bool ok = elements();
    return p.pack_end(name, 0, list) == PR_SUCCESS && ok;
}

bool pack_message(cfg_pack_interface& p, const cfglib_message* m) {
    return element(p, m, [&] {
        bool ok = number(p, "dwID", m->id);
        // The call stands left of ok, so the remaining fields are still written after one has
        // failed and the item keeps its full sequence, while the failure survives in ok. The other
        // element packers follow the same pattern.
        ok = number(p, "dwEventType", m->event_type) && ok;
        ok = text_or_absent(p, "name", m->name) && ok;
        return nested_list(p, "pParams",
                           [&] {
                               bool all = true;
                               // The list holds its parameters by value inside the nodes, so the
                               // address within the node is passed. A failed parameter does not
                               // stop the ones after it.
                               for (auto* n = m->params.get_first_node(); n; n = m->params.get_next_node(n))
                                   all = cfg_type_processor<cfglib_messageparam>::pack(p, nullptr, 0,
                                                                                       &n->Value, false) &&
                                         all;
                               return all;
                           }) &&
               ok;
    });
}

// Class and level go through the signed form and the three other numbers' fields through the
// unsigned one, so a negative level keeps its sign.
bool pack_error(cfg_pack_interface& p, const cfglib_error* e) {
    return element(p, e, [&] {
        bool ok = number(p, "dwID", e->id);
        ok = text_or_absent(p, "name", e->name) && ok;
        ok = text_or_absent(p, "description", e->description) && ok;
        ok = signed_number(p, "errorClass", e->error_class) && ok;
        ok = signed_number(p, "errorLevel", e->error_level) && ok;
        return number(p, "errorLogID", e->error_log_id) && ok;
    });
}

bool pack_filter(cfg_pack_interface& p, const cfglib_filter* f) {
    return element(p, f, [&] {
        bool ok = number(p, "dwID", f->id);
        ok = number(p, "dwSynxID", f->syntax_id) && ok;
        ok = text_or_absent(p, "name", f->name) && ok;
        ok = number(p, "linkClassID", f->link_class_id) && ok;
        return number(p, "linkAttrID", f->link_attr_id) && ok;
    });
}

bool pack_enumerator(cfg_pack_interface& p, const cfglib_enumerator* e) {
    return element(p, e, [&] {
        bool ok = number(p, "dwID", e->id);
        ok = text_or_absent(p, "name", e->name) && ok;
        return nested_list(
                   p, "pEnumPairs",
                   [&] {
                       bool all = true;
                       // Walks the pairs as pack_message walks its parameters: all of them are
                       // tried, and one failure makes the whole enumerator fail.
                       for (auto* n = e->enum_pairs.get_first_node(); n; n = e->enum_pairs.get_next_node(n))
                           all = cfg_type_processor<cfglib_enumpair>::pack(p, nullptr, 0, &n->Value, false) &&
                                 all;
                       return all;
                   }) &&
               ok;
    });
}

// One table: a list opened with its entry count, present even when empty,
// absent under null_flag; an element failure ends it at once.
template <class Next, class Pack>
bool pack_table(cfg_pack_interface& p, const char* name, int32_t count, bool null_flag, Next next,
                Pack pack) {
    fake_list_t present;
    // Under null_flag the pointer is null, which writes the table as absent: the loop below is
    // skipped and next is not called. The count handed to the opening is still the table's own.
    cfglib_var list(CPVT_LIST, null_flag ? nullptr : &present);
    if (p.pack_start_with_count(name, 0, list, (uint32_t)count) == PR_FAILURE)
        return false;
    if (!null_flag) {
        // A failing entry returns without pack_end, so the list stays open and the output is
        // incomplete once this function yields false.
        for (auto* e = next(); e; e = next())
            if (!pack(e))
                return false;
    }
    return p.pack_end(name, 0, list) == PR_SUCCESS;
}

// Turns a getter that advances a node reference into a callable without arguments, as pack_table
// wants it. The node starts as null and lives inside the lambda, hence mutable, so one cursor
// serves one pass over a table.
template <class Node, class Get> auto cursor(Get get) {
    return [get, c = (Node*)nullptr]() mutable { return get(c); };
}

// Used by both the description and cfg_locale::pack, so a locale packed alone has the same
// "enumTable" item as one carried by a description.
bool pack_locale_table(cfg_pack_interface& p, const cfg_locale& l, bool null_flag) {
    return pack_table(p, "enumTable", l.enumerator_count(), null_flag,
                      cursor<cfg_locale::enumerator_table::TNode>(
                          [&](cfg_locale::enumerator_table::TNode*& c) { return l.get_enumerator(c); }),
                      [&](const cfglib_enumerator* e) { return pack_enumerator(p, e); });
}

// The order of the tables is part of the format: the positional encoding writes neither name nor
// opening for a counted list, so a reader can tell the tables apart by position alone. Adding,
// dropping or moving one shifts all that follow.
bool pack_tables(cfg_pack_interface& p, const cfglib_schema& s, bool null_flag, const cfg_locale* locale) {
    using S = cfglib_schema;
    // Classes, deltas, structures and briefs are all cfglib_class records, so the four tables
    // share this packer.
    auto cls = [&](const cfglib_class* c) {
        return cfg_type_processor<cfglib_class>::pack(p, nullptr, 0, c, false);
    };
    bool ok = pack_table(
        p, "syntaxTable", s.syntax_count(), null_flag,
        cursor<S::syntax_table::TNode>([&](S::syntax_table::TNode*& c) { return s.get_syntax(c); }),
        [&](const cfglib_syntax* e) {
            return cfg_type_processor<cfglib_syntax>::pack(p, nullptr, 0, e, false);
        });
    // Here ok stands left of the call, unlike in the element packers: once a table has failed, the
    // ones after it are not written at all.
    ok = ok && pack_table(p, "attrTable", s.attribute_count(), null_flag,
                          cursor<S::attribute_table::TNode>(
                              [&](S::attribute_table::TNode*& c) { return s.get_attribute(c); }),
                          [&](const cfglib_attribute* e) {
                              return cfg_type_processor<cfglib_attribute>::pack(p, nullptr, 0, e, false);
                          });
    ok = ok &&
         pack_table(p, "classTable", s.class_count(), null_flag,
                    cursor<S::class_table::TNode>([&](S::class_table::TNode*& c) { return s.get_class(c); }),
                    cls);
    ok = ok &&
         pack_table(p, "deltaTable", s.delta_count(), null_flag,
                    cursor<S::class_table::TNode>([&](S::class_table::TNode*& c) { return s.get_delta(c); }),
                    cls);
    ok = ok && pack_table(p, "structTable", s.structure_count(), null_flag,
                          cursor<S::class_table::TNode>(
                              [&](S::class_table::TNode*& c) { return s.get_structure(c); }),
                          cls);
    ok = ok &&
         pack_table(p, "msgAttrTable", s.messageattribute_count(), null_flag,
                    cursor<S::messageattribute_table::TNode>(
                        [&](S::messageattribute_table::TNode*& c) { return s.get_messageattribute(c); }),
                    [&](const cfglib_messageattribute* e) {
                        return cfg_type_processor<cfglib_messageattribute>::pack(p, nullptr, 0, e, false);
                    });
    ok = ok && pack_table(p, "msgTable", s.message_count(), null_flag,
                          cursor<S::message_table::TNode>(
                              [&](S::message_table::TNode*& c) { return s.get_message(c); }),
                          [&](const cfglib_message* e) { return pack_message(p, e); });
    ok = ok &&
         pack_table(p, "briefTable", s.brief_count(), null_flag,
                    cursor<S::class_table::TNode>([&](S::class_table::TNode*& c) { return s.get_brief(c); }),
                    cls);
    // A description carrying a locale writes the locale's enumerations in
    // place of the schema's, present even in a locale description.
    if (locale)
        ok = ok && pack_locale_table(p, *locale, false);
    else
        ok = ok && pack_table(p, "enumTable", s.enumerator_count(), null_flag,
                              cursor<S::enumerator_table::TNode>(
                                  [&](S::enumerator_table::TNode*& c) { return s.get_enumerator(c); }),
                              [&](const cfglib_enumerator* e) { return pack_enumerator(p, e); });
    // In a locale description null_flag is set, so this table and the filters follow as absent.
    // With a locale present the sequence is eight absent tables, the enumerations, then two absent
    // tables.
    ok = ok &&
         pack_table(p, "errorTable", s.error_count(), null_flag,
                    cursor<S::error_table::TNode>([&](S::error_table::TNode*& c) { return s.get_error(c); }),
                    [&](const cfglib_error* e) { return pack_error(p, e); });
    ok = ok && pack_table(p, "filterTable", s.filter_count(), null_flag,
                          cursor<S::filter_table::TNode>(
                              [&](S::filter_table::TNode*& c) { return s.get_filter(c); }),
                          [&](const cfglib_filter* e) { return pack_filter(p, e); });
    return ok;
}

// The tables a locale description writes absent ahead of "enumTable".
constexpr const char* kTablesBeforeEnums[] = {"syntaxTable", "attrTable",    "classTable", "deltaTable",
                                              "structTable", "msgAttrTable", "msgTable",   "briefTable"};

// Passes over one absent table. The named encoding writes it as NIL; the
// positional one has no list opener for a counted list, so an absent table
// is its closing mark alone. A table with entries is refused: a locale
// description carries none, and their shape is not read here.
bool pass_absent_table(cfg_pack_interface& p, const char* name) {
    uint32_t count = 0;
    cfglib_var list(CPVT_LIST, nullptr);
    if (p.unpack_start_with_count(name, 0, list, count) == PR_FAILURE)
        return false;
    // An unknown type after the opening means that the reader has already dealt with the absent
    // item, so there is no closing left to read.
    if (list.type == CPVT_UNKNOWN)
        return true;
    // The positional form arrives here with the count still 0, and unpack_end takes the closing
    // mark. A count other than 0 gives false before unpack_end is tried, leaving the entries
    // unread.
    return count == 0 && p.unpack_end(name, 0, list) == PR_SUCCESS;
}

} // namespace

bool cfg_type_processor<cfg_server_schema>::pack(cfg_pack_interface& p, const char*, uint32_t id,
                                                 const cfg_server_schema* cd, bool) {
    auto* d = const_cast<cfg_server_schema*>(cd);
    cfglib_var item(CPVT_STRUCT, d);
    if (p.pack_start("CfgLibSchema", id, item) == PR_FAILURE)
        return false;
    // A null description becomes an opening and a closing with nothing between them, and it
    // returns before the last character is cut off below.
    if (!d)
        return p.pack_end("CfgLibSchema", id, item) == PR_SUCCESS;
    // The client's own protocol stays in P and decides whether the tables follow; what is written
    // as protocolID is a different number unless this is a locale description.
    uint32_t P = d->server_protocol;
    bool locale = is_locale(P);
    char protocol[64];
    snprintf(protocol, sizeof protocol, "CfgProtocol 5.1.%1.1u.%2.2u", kReportedProtocol / 100,
             kReportedProtocol % 100);
    bool ok = cfg_type_processor<char>::pack(p, "protocol", 0, locale ? "LOCALE" : protocol, false);
    ok = number(p, "protocolID", locale ? P : kReportedProtocol) && ok;
    ok = number(p, "errorPackCode", 2) && ok;
    ok = number(p, "packCodeSet", 1) && ok;
    ok = cfg_type_processor<_CfgServerVersion>::pack(p, "serverVersion", 0, d->server_version, false) && ok;
    ok = cfg_type_processor<_CfgServerHostID>::pack(p, "serverHostID", 0, d->server_host, false) && ok;
    ok = number(p, "itemsNumber", P <= kLastTableProtocol ? kItemsNumber : 0) && ok;
    // The locale flag is passed as null_flag, so the schema's own tables go out absent in a locale
    // description while d->locale, if set, still supplies present enumerations. The call stands
    // left of ok, so it runs even after a failed field.
    if (P <= kLastTableProtocol)
        ok = pack_tables(p, cfglib_schema::instance(), locale, d->locale) && ok;
    ok = p.pack_end("CfgLibSchema", id, item) == PR_SUCCESS && ok;
    if (ok) {
        // The record ends without the item terminator that follows it.
        char* text = p.str();
        // The text is cut in place, and only after a complete pack. A size of 10 puts the zero at
        // index 9; a size of 0 puts it at index 0 instead of before the buffer.
        int n = p.str_size();
        if (text)
            text[n > 0 ? n - 1 : 0] = 0;
    }
    return ok;
}

bool cfg_type_processor<cfg_server_schema>::unpack(cfg_pack_interface& p, const char* name, uint32_t id,
                                                   cfg_server_schema*& d, bool) {
    // A description made here stays in d even when a later read fails, so the caller has to
    // release it on failure too.
    if (!d)
        d = alloc(nullptr, __alloc_control_data(false, false));
    cfglib_var item(CPVT_STRUCT, nullptr);
    if (p.unpack_start(name, id, item) == PR_FAILURE)
        return false;
    // The protocol text is read just to get past it and is dropped at once; the number that
    // follows decides what kind of description this is.
    char* text = nullptr;
    bool ok = cfg_type_processor<char>::unpack(p, "protocol", 0, text, false);
    StringDelete(text);
    // The pointer already leads to storage, so the number lands in the description's own field,
    // where the is_locale tests below look for it.
    uint32_t* w = &d->server_protocol;
    ok = cfg_type_processor<unsigned long>::unpack(p, "protocolID", 0, w, false) && ok;
    uint32_t discard = 0;
    // From here on w leads to a throwaway word: the values must be read to keep the position, but
    // nothing uses them. The itemsNumber of a locale description goes there as well.
    w = &discard;
    ok = cfg_type_processor<unsigned long>::unpack(p, "errorPackCode", 0, w, false) && ok;
    ok = cfg_type_processor<unsigned long>::unpack(p, "packCodeSet", 0, w, false) && ok;
    // This test depends on protocolID having been read just above. For a locale description the
    // version and host records held so far are dropped, so the two reads below start from null
    // pointers and not from old contents.
    if (is_locale(d->server_protocol))
        d->free();
    ok = cfg_type_processor<_CfgServerVersion>::unpack(p, "serverVersion", 0, d->server_version, false) && ok;
    ok = cfg_type_processor<_CfgServerHostID>::unpack(p, "serverHostID", 0, d->server_host, false) && ok;
    if (is_locale(d->server_protocol)) {
        ok = cfg_type_processor<unsigned long>::unpack(p, "itemsNumber", 0, w, false) && ok;
        // The eight absent tables ahead of the enumerations.
        for (const char* table : kTablesBeforeEnums)
            ok = pass_absent_table(p, table) && ok;
        // Into a pointer of our own: a locale the description carried
        // belongs to someone else and is not released here.
        cfg_locale* locale = nullptr;
        ok = cfg_type_processor<cfg_locale>::unpack(p, "enumTable", 0, locale, false) && ok;
        // Only the mark 100 sets the locale's version; under 99 the locale keeps the version it
        // was read with.
        if (locale && d->server_protocol == 100)
            locale->set_locale_version(100);
        // Assigned even when it is null, so an earlier pointer does not survive a failed read. As
        // the description does not own its locale, releasing the description does not release this
        // one.
        d->locale = locale;
    }
    // The rest of the record (a schema description's tables, a locale
    // description's error and filter tables) is not read, and the record is
    // not closed.
    return ok;
}

// With null_flag false, a locale without enumerations still gives a present, empty list.
bool cfg_locale::pack(cfg_pack_interface& packer) const {
    return pack_locale_table(packer, *this, false);
}

bool cfglib_schema::pack(cfg_pack_interface& packer, uint32_t client_protocol_id, void* schema,
                         int32_t locale_id) {
    // The protocol and locale are set on a working copy, so the caller's description stays
    // unchanged.
    cfg_server_schema* local =
        cfg_type_processor<cfg_server_schema>::alloc(nullptr, __alloc_control_data(false, false));
    // The untyped pointer must lead to a cfg_server_schema. Without one, the default version and
    // host records are dropped, and both go out from null pointers.
    if (schema)
        local->copy(*static_cast<cfg_server_schema*>(schema));
    else
        local->free();
    if (locale_id == -1) {
        local->server_protocol = client_protocol_id;
    } else {
        // Client 362 gives 99 and client 363 gives 100. The mark replaces the client's protocol in
        // the record, so a client above 359 asking for a locale still gets the table sequence. A
        // locale_id of -1 means that no locale was asked for.
        local->server_protocol = client_protocol_id <= 362 ? 99 : 100;
        // The locale stays the manager's: the description only points at it.
        local->locale = cfg_locale_manager::instance().get_locale(static_cast<uint32_t>(locale_id));
    }
    bool ok = cfg_type_processor<cfg_server_schema>::pack(packer, nullptr, 0, local, false);
    // The copy is released after success and failure alike, which is why the result was kept in ok
    // first.
    cfg_type_processor<cfg_server_schema>::free(local);
    return ok;
}

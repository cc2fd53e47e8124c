// The schema object: construction by the nine builders, the add operations,
// the lookups and the property-id rule.
#include "cfg/schema/cfglib_schema.h"

#include <new>

#include "cfg/schema/SchemaRows.h"
#include "settings/FatalStop.h"

using namespace cfgschema;

// Walks the list from the front, so the first property with the attribute id wins. The result
// points into the list node and lives no longer than the class's list.
const cfglib_property* cfglib_class::get_property(uint32_t attr_id) const {
    for (const property_list::TNode* n = attrs.get_first_node(); n; n = attrs.get_next_node(n))
        if (n->Value.attr_id == attr_id)
            return &n->Value;
    return nullptr;
}

cfglib_schema::cfglib_schema() {
    // A builder that throws leaves the records entered so far to be freed
    // here; the tables themselves go with the members.
    try {
        create_syntaxes();
        create_attributes();
        create_classes();
        create_message_attributes();
        create_messages();
        create_errors();
        create_filters();
        create_enumerators();
        create_pids();
    } catch (...) {
        delete_all_records();
        // Rethrown so that a half-built schema never reaches a caller. In instance() the static
        // then still counts as uninitialised, and the next call starts the build again.
        throw;
    }
}

template <class Table> void cfglib_schema::delete_records(Table& table) {
    for (typename Table::TNode* n = table.get_first_node(); n; n = table.get_next_node(n)) {
        delete n->Value;
        // Nulling the pointer makes a second pass over the same table harmless, since deleting
        // null does nothing.
        n->Value = nullptr;
    }
}

cfglib_schema::~cfglib_schema() {
    delete_all_records();
}

void cfglib_schema::delete_all_records() {
    // Table by table in declaration order; the tables themselves are then
    // destroyed as members, in reverse order.
    delete_records(syntaxes);
    delete_records(attributes);
    delete_records(classes);
    delete_records(deltas);
    delete_records(structures);
    delete_records(messageattributes);
    delete_records(messages);
    delete_records(briefs);
    delete_records(enumerators);
    delete_records(errors);
    delete_records(filters);
    delete_records(pids);
}

const cfglib_schema& cfglib_schema::instance() {
    // A function-local static is built exactly once; threads that arrive
    // during the build wait for it to finish. The schema is never destroyed:
    // it does not change, and a thread still reading it while the process
    // ends must not meet a freed table.
    static const cfglib_schema* const schema = new cfglib_schema();
    return *schema;
}

// Shared by the add operations: the table owns the record once push_back accepts it. A refused
// record is freed at once and null returned, so the caller can tell that nothing was entered and
// holds no dangling pointer.
template <class Table, class Record> Record* cfglib_schema::enter(Table& table, Record* record) {
    if (!table.push_back(record->id, record)) {
        delete record;
        return nullptr;
    }
    return record;
}

cfglib_syntax* cfglib_schema::add_syntax(uint32_t id, uint32_t style, uint32_t ref_id) {
    return enter(syntaxes, new cfglib_syntax(id, style, ref_id));
}

cfglib_attribute* cfglib_schema::add_attribute(uint32_t id, const char* name, uint32_t syntax_id,
                                               uint32_t ref_id, uint32_t style) {
    return enter(attributes, new cfglib_attribute(id, name, syntax_id, ref_id, style));
}

// Classes, deltas, structures and briefs share one record type but sit in separate tables, so the
// same id may be used once in each of them.
cfglib_class* cfglib_schema::add_class(uint32_t id, const char* name, uint32_t size) {
    return enter(classes, new cfglib_class(id, name, size));
}

cfglib_class* cfglib_schema::add_delta(uint32_t id, const char* name, uint32_t size) {
    return enter(deltas, new cfglib_class(id, name, size));
}

cfglib_class* cfglib_schema::add_structure(uint32_t id, const char* name, uint32_t size) {
    return enter(structures, new cfglib_class(id, name, size));
}

cfglib_class* cfglib_schema::add_brief(uint32_t id, const char* name, uint32_t size) {
    return enter(briefs, new cfglib_class(id, name, size));
}

// The syntax id comes before the name here, as in add_filter, while the row structs hold the name
// first. Keep the calls in the builders in this order.
cfglib_messageattribute* cfglib_schema::add_messageattribute(uint32_t id, uint32_t syntax_id,
                                                             const char* name) {
    return enter(messageattributes, new cfglib_messageattribute(id, syntax_id, name));
}

cfglib_message* cfglib_schema::add_message(uint32_t id, uint32_t event_type, const char* name) {
    return enter(messages, new cfglib_message(id, event_type, name));
}

cfglib_enumerator* cfglib_schema::add_enumerator(uint32_t id, const char* name) {
    return enter(enumerators, new cfglib_enumerator(id, name));
}

cfglib_error* cfglib_schema::add_error(uint32_t id, const char* name, const char* description,
                                       int32_t error_class, int32_t error_level, uint32_t error_log_id) {
    return enter(errors, new cfglib_error(id, name, description, error_class, error_level, error_log_id));
}

cfglib_filter* cfglib_schema::add_filter(uint32_t id, uint32_t syntax_id, const char* name,
                                         uint32_t link_class_id, uint32_t link_attr_id) {
    return enter(filters, new cfglib_filter(id, syntax_id, name, link_class_id, link_attr_id));
}

cfglib_pid_class* cfglib_schema::add_pid(uint32_t id) {
    return enter(pids, new cfglib_pid_class(id));
}

// Goes in two steps, from attribute id to attribute and from its syntax_id to the syntax. Null
// means that either step failed; the style, reference, enumerator and class lookups below all
// build on this.
const cfglib_syntax* cfglib_schema::get_attribute_syntax(uint32_t attr_id) const {
    const cfglib_attribute* attr = get_attribute(attr_id);
    return attr ? get_syntax(attr->syntax_id) : nullptr;
}

uint32_t cfglib_schema::get_attribute_style(uint32_t attr_id) const {
    const cfglib_syntax* syntax = get_attribute_syntax(attr_id);
    // A 0 can mean an unknown attribute or syntax as well as a syntax whose style is 0.
    return syntax ? syntax->style : 0;
}

uint32_t cfglib_schema::get_attribute_ref(uint32_t attr_id) const {
    const cfglib_syntax* syntax = get_attribute_syntax(attr_id);
    // This is the ref_id of the syntax, not the one that the attribute record is given itself.
    return syntax ? syntax->ref_id : 0;
}

const cfglib_enumerator* cfglib_schema::get_attribute_enumerator(uint32_t attr_id) const {
    const cfglib_syntax* syntax = get_attribute_syntax(attr_id);
    // The style decides which table ref_id points into, so it must be tested before the id is
    // looked up among the enumerations.
    if (!syntax || !(syntax->style & CSS_ENUM))
        return nullptr;
    return get_enumerator(syntax->ref_id);
}

const cfglib_class* cfglib_schema::get_attribute_class(uint32_t attr_id) const {
    const cfglib_syntax* syntax = get_attribute_syntax(attr_id);
    if (!syntax)
        return nullptr;
    // The order of the tests matters when a style carries several of these bits: delta is tried
    // first, then object, then the structure kinds. A list of structures passes the first two
    // tests if it has neither bit and ends in the structures table. Briefs are not reached from
    // here.
    if (syntax->style & CSS_DELTA)
        return get_delta(syntax->ref_id);
    if (syntax->style & CSS_OBJECT)
        return get_class(syntax->ref_id);
    if (syntax->style & (CSS_STRUCT | CSS_ARRAY | CSS_TABLE))
        return get_structure(syntax->ref_id);
    return nullptr;
}

// Searches one pid class by attribute id and takes the first match. property_id is written on
// success alone, so a caller may try several classes in turn with the same variable.
bool cfglib_schema::find_pid(uint32_t pid_class, uint32_t attr_id, uint32_t& property_id) const {
    const cfglib_pid_class* pc = get_pid(pid_class);
    if (!pc)
        return false;
    for (const cfglib_pid_class::row_list::TNode* n = pc->attrs.get_first_node(); n;
         n = pc->attrs.get_next_node(n))
        if (n->Value.attr_id == attr_id) {
            // The id is composed from the pid class in which the row was found and the row's pid.
            // For a match inside a nested structure it therefore carries the structure's id, not
            // that of the object type first asked for.
            property_id = cfglib_make_property_id(pc->id, n->Value.pid);
            return true;
        }
    return false;
}

bool cfglib_schema::get_property_id(int object_type, uint32_t attr_id, uint32_t& property_id) const {
    const uint32_t type = static_cast<uint32_t>(object_type);
    const cfglib_class* cls = get_class(type);
    // Attribute 120 ("type") stands for the class's own type property, the
    // one with a pack name; the last such property counts.
    uint32_t wanted = attr_id;
    // If no property of the class has a pack name, wanted stays 120 and is searched for as it is.
    if (attr_id == 120 && cls)
        for (const cfglib_class::property_list::TNode* n = cls->attrs.get_first_node(); n;
             n = cls->attrs.get_next_node(n))
            if (!n->Value.pack_name.IsEmpty())
                wanted = n->Value.attr_id;
    // A type without a pid class of its own fails here, before its structures are looked at, even
    // if one of them would hold the attribute.
    if (!get_pid(type))
        return false;
    // The type's own pids come first, so an attribute present both here and in a nested structure
    // resolves to the object's own property.
    if (find_pid(type, wanted, property_id))
        return true;
    // A pid class may exist for a type that has no entry in classes; there are then no properties
    // to descend through.
    if (!cls)
        return false;
    // One level down: the pid classes of the structures that the class's
    // lists of structures hold (structures have no entry in classes, so the
    // search goes no deeper).
    for (const cfglib_class::property_list::TNode* n = cls->attrs.get_first_node(); n;
         n = cls->attrs.get_next_node(n)) {
        // The comparison is exact, not a bit test: a list of structures whose style carries any
        // further bit is passed over, and so is a single structure.
        if (get_attribute_style(n->Value.attr_id) != (CSS_LIST | CSS_STRUCT))
            continue;
        // The structure's id from the syntax serves directly as a pid class id. Lists are tried in
        // property order and the first hit ends the search; a structure without a pid class just
        // gives false and the loop goes on.
        if (find_pid(get_attribute_ref(n->Value.attr_id), wanted, property_id))
            return true;
    }
    return false;
}

// The reverse lookup within one pid class. It takes the bare pid, not a composed property id, and
// does not descend into structures as get_property_id does. The built-in rows number pids from 1,
// so pid 0 finds nothing there, and attr_id is left alone on failure.
bool cfglib_schema::get_attribute_id(int object_type, uint32_t pid, uint32_t& attr_id) const {
    const cfglib_pid_class* pc = get_pid(static_cast<uint32_t>(object_type));
    if (!pc)
        return false;
    for (const cfglib_pid_class::row_list::TNode* n = pc->attrs.get_first_node(); n;
         n = pc->attrs.get_next_node(n))
        if (n->Value.pid == pid) {
            attr_id = n->Value.attr_id;
            return true;
        }
    return false;
}

void cfglib_schema::create_syntaxes() {
    // The result of add_syntax is not looked at: a row whose id is already held is dropped and the
    // first one stays. The attribute, error, filter and message attribute builders work the same
    // way.
    for (size_t i = 0; i < kSyntaxRowCount; ++i)
        add_syntax(kSyntaxRows[i].id, kSyntaxRows[i].style, kSyntaxRows[i].ref_id);
}

void cfglib_schema::create_attributes() {
    for (size_t i = 0; i < kAttributeRowCount; ++i) {
        const AttributeRow& r = kAttributeRows[i];
        add_attribute(r.id, r.name, r.syntax_id, r.ref_id, r.style);
    }
}

void cfglib_schema::create_classes() {
    add_class_rows(*this, kClassRows, kClassRowCount);
}

void cfgschema::add_class_rows(cfglib_schema& schema, const ClassRow* rows, size_t count) {
    // The open class and its record name carry over from a header row to the property rows after
    // it, so the order of rows decides which class a property joins.
    cfglib_class* current = nullptr;
    const char* record = nullptr;
    for (size_t i = 0; i < count; ++i) {
        const ClassRow& r = rows[i];
        // Stays 0 for a class whose header names no record type.
        uint32_t size = 0;
        if (r.kind != ClassKind::Property) {
            record = r.field;
            // Checked before the class is entered, so a misspelt record name stops the process
            // rather than leaving a class of size 0 in the schema.
            if (record && !record_size(record, size))
                fatalStopf("The configuration schema finds no record %s for class %s, exiting...\n", record,
                           r.name);
        }
        switch (r.kind) {
        case ClassKind::Object:
            current = schema.add_class(r.id, r.name, size);
            break;
        case ClassKind::Brief:
            current = schema.add_brief(r.id, r.name, size);
            break;
        case ClassKind::Delta:
            current = schema.add_delta(r.id, r.name, size);
            break;
        case ClassKind::Structure:
        // Both kinds go into the structures table, so their ids must not collide with each other.
        case ClassKind::Schema:
            current = schema.add_structure(r.id, r.name, size);
            break;
        case ClassKind::Property: {
            uint32_t offset = 0;
            // Without a record the offset stays 0 and nothing is looked up. With one, a row F(id,
            // "name") that has no named() override is looked up under "name" itself, and under a
            // header with record "_CfgSwitch" the descriptor searched is that of CfgSwitch.
            if (record && !record_field_offset(record, r.field_name(), offset))
                fatalStopf("The configuration schema finds no field %s in record %s, exiting...\n",
                           r.field_name(), record);
            // Null when the header's class was refused, for instance for a repeated id. Its
            // properties are then skipped instead of joining the class before it, though their
            // fields have still been checked above.
            if (current)
                *current +
                    cfglib_property(r.id, offset, r.min_version, 0, r.style, r.default_value, r.pack_name);
            break;
        }
        }
    }
}

void cfglib_schema::create_message_attributes() {
    for (size_t i = 0; i < kMessageAttributeRowCount; ++i) {
        const MessageAttributeRow& r = kMessageAttributeRows[i];
        add_messageattribute(r.id, r.syntax_id, r.name);
    }
}

void cfglib_schema::create_messages() {
    for (size_t i = 0; i < kMessageRowCount; ++i) {
        const MessageRow& r = kMessageRows[i];
        cfglib_message* msg = add_message(r.id, r.event_type, r.name);
        // A refused message takes its parameters with it; they are not added to the message that
        // already holds the id.
        if (!msg)
            continue;
        // Stops at count because the rest of the fixed params array is zero filler. M() has
        // already replaced each style of 0, so the values are entered as they stand: P(5) in a
        // message of event type kCfgUnknownEvent arrives here with CMS_CLIENT.
        for (uint32_t k = 0; k < r.count; ++k)
            *msg + cfglib_messageparam(r.params[k].attr_id, r.params[k].style, r.params[k].ref_id);
    }
}

void cfglib_schema::create_errors() {
    for (size_t i = 0; i < kErrorRowCount; ++i) {
        const ErrorRow& r = kErrorRows[i];
        add_error(r.id, r.name, r.description, 0, 0, r.error_log_id);
    }
}

void cfglib_schema::create_filters() {
    for (size_t i = 0; i < kFilterRowCount; ++i) {
        const FilterRow& r = kFilterRows[i];
        add_filter(r.id, r.syntax_id, r.name, 0, 0);
    }
}

void cfglib_schema::create_enumerators() {
    // Works like the open class in add_class_rows: a refused header sets this to null, so the
    // pairs after it are dropped rather than added to the previous enumeration.
    cfglib_enumerator* current = nullptr;
    for (size_t i = 0; i < kEnumRowCount; ++i) {
        const EnumRow& r = kEnumRows[i];
        if (r.header)
            current = add_enumerator(r.id, r.name);
        else if (current)
            *current + cfglib_enumpair(r.id, r.name, 0);
    }
}

void cfglib_schema::create_pids() {
    add_pid_rows(*this, kPidClassRows, kPidClassRowCount);
}

void cfgschema::add_pid_rows(cfglib_schema& schema, const PidClassRow* rows, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        const PidClassRow& r = rows[i];
        cfglib_pid_class* pc = schema.add_pid(r.id);
        // A repeated class id ends up here too, because add_pid gives null for a record that the
        // table refuses.
        if (!pc)
            fatalStopf("The configuration schema cannot hold pid class %u, exiting...\n", (unsigned)r.id);
        for (uint32_t k = 0; k < r.count; ++k) {
            // The + reports no failure that is checked here, so growth by exactly one is the proof
            // that the row was taken. The pid is the position counted from 1: the third attribute
            // has k = 2 and gets pid 3. Inserting an attribute in the middle of a row therefore
            // shifts the pids of those after it, and new ones belong at the end.
            const int32_t before = pc->attrs.count();
            *pc + cfglib_pid_property(r.attrs[k], k + 1);
            if (pc->attrs.count() != before + 1)
                fatalStopf("The configuration schema cannot hold pid %u of class %u, exiting...\n",
                           (unsigned)(k + 1), (unsigned)r.id);
        }
    }
}

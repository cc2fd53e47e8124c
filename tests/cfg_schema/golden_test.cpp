// Text dumps of every schema table, walked by cursor, against the reviewed
// copies in golden/. Offsets and sizes depend on the target's pointer width,
// so they go to a layout dump of their own per width. Run with
// KESTOVA_UPDATE_GOLDEN=1 to rewrite the files after a reviewed change.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "SchemaWalk.h"
#include "cfg/schema/cfglib_schema.h"

namespace {

using T = cfglib_schema;
const cfglib_schema& schema() {
    return cfglib_schema::instance();
}

// At least four digits, padded with zeros: 0x401 prints as 0x0401. The longest result, 0x and
// eight digits, fits the buffer.
std::string hex(uint32_t v) {
    char buf[16];
    snprintf(buf, sizeof buf, "0x%04X", v);
    return buf;
}

std::string dumpSyntaxes() {
    std::ostringstream o;
    // A null cursor starts the walk; each call moves it on and returns the next record, or null at
    // the end. The dump therefore keeps the table's own order, and a moved record shows up as a
    // difference.
    T::syntax_table::TNode* c = nullptr;
    for (const cfglib_syntax* r = schema().get_syntax(c); r; r = schema().get_syntax(c))
        o << r->id << " style=" << hex(r->style) << " ref=" << r->ref_id << "\n";
    return o.str();
}

std::string dumpAttributes() {
    std::ostringstream o;
    T::attribute_table::TNode* c = nullptr;
    for (const cfglib_attribute* r = schema().get_attribute(c); r; r = schema().get_attribute(c))
        o << r->id << " " << text(r->name) << " syntax=" << r->syntax_id << " style=" << r->style
          << " ref=" << r->ref_id << "\n";
    return o.str();
}

// Classes without their layout: properties with attribute name, versions,
// style, default and pack name.
std::string dumpClasses(const cfglib_class* (T::*step)(T::class_table::TNode*&) const) {
    std::ostringstream o;
    T::class_table::TNode* c = nullptr;
    // The getter comes in as a member pointer, so the same walk serves classes, briefs, deltas and
    // structures. It must be called with the same cursor each time, as the cursor holds the
    // position.
    for (const cfglib_class* r = (schema().*step)(c); r; r = (schema().*step)(c)) {
        o << r->id << " " << text(r->name) << "\n";
        for (auto* n = r->attrs.get_first_node(); n; n = r->attrs.get_next_node(n)) {
            const cfglib_property& p = n->Value;
            // Properties hold only the attribute id, so the name is looked up here. An id without
            // an attribute prints as a question mark instead of ending the dump.
            const cfglib_attribute* a = schema().get_attribute(p.attr_id);
            o << "  " << p.attr_id << " " << (a ? text(a->name) : "?") << " style=" << p.style;
            // Left out only when both bounds are zero; a property with just a maximum of 5 prints
            // versions=0..5.
            if (p.min_version || p.max_version)
                o << " versions=" << p.min_version << ".." << p.max_version;
            // Empty texts are left out to keep the lines short, and the style printed before them
            // still tells a default property from a plain one.
            if (!p.default_value.IsEmpty())
                o << " default=\"" << text(p.default_value) << "\"";
            if (!p.pack_name.IsEmpty())
                o << " pack=\"" << text(p.pack_name) << "\"";
            o << "\n";
        }
    }
    return o.str();
}

// Sizes and offsets, per pointer width.
std::string dumpLayouts() {
    std::ostringstream o;
    using Step = const cfglib_class* (T::*)(T::class_table::TNode*&) const;
    // The getters are overloaded, by id and by cursor. The Step type in the pair is what picks the
    // cursor form for each address taken here.
    const std::pair<const char*, Step> tables[] = {
        {"class", &T::get_class},
        {"brief", &T::get_brief},
        {"delta", &T::get_delta},
        {"structure", &T::get_structure},
    };
    for (const auto& t : tables) {
        T::class_table::TNode* c = nullptr;
        // A class is tagged with its table's label, since the same id can occur in more than one
        // table.
        for (const cfglib_class* r = (schema().*t.second)(c); r; r = (schema().*t.second)(c)) {
            o << t.first << " " << r->id << " " << text(r->name) << " size=" << r->size << "\n";
            // Properties are listed in list order and not sorted by offset, so both a moved field
            // and a reordered row change the dump.
            for (auto* n = r->attrs.get_first_node(); n; n = r->attrs.get_next_node(n))
                o << "  " << n->Value.attr_id << " offset=" << n->Value.offset << "\n";
        }
    }
    return o.str();
}

std::string dumpMessageAttributes() {
    std::ostringstream o;
    T::messageattribute_table::TNode* c = nullptr;
    for (const cfglib_messageattribute* r = schema().get_messageattribute(c); r;
         r = schema().get_messageattribute(c))
        o << r->id << " " << text(r->name) << " syntax=" << r->syntax_id << "\n";
    return o.str();
}

std::string dumpMessages() {
    std::ostringstream o;
    T::message_table::TNode* c = nullptr;
    // Each message is one line, followed by an indented line for each parameter in list order.
    for (const cfglib_message* r = schema().get_message(c); r; r = schema().get_message(c)) {
        o << r->id << " " << text(r->name) << " event=" << r->event_type << "\n";
        for (auto* n = r->params.get_first_node(); n; n = r->params.get_next_node(n))
            o << "  " << n->Value.attr_id << " style=" << n->Value.style << " ref=" << n->Value.ref_id
              << "\n";
    }
    return o.str();
}

std::string dumpEnumerators() {
    std::ostringstream o;
    T::enumerator_table::TNode* c = nullptr;
    for (const cfglib_enumerator* r = schema().get_enumerator(c); r; r = schema().get_enumerator(c)) {
        o << r->id << " " << text(r->name) << "\n";
        // Pairs are indented below their enumerator; the quotes make empty names and outer spaces
        // visible in the golden file.
        for (auto* n = r->enum_pairs.get_first_node(); n; n = r->enum_pairs.get_next_node(n))
            o << "  " << n->Value.id << " \"" << text(n->Value.name) << "\" style=" << n->Value.style << "\n";
    }
    return o.str();
}

std::string dumpErrors() {
    std::ostringstream o;
    T::error_table::TNode* c = nullptr;
    // The description comes last and in quotes, so spaces inside it cannot be confused with the
    // fields before it.
    for (const cfglib_error* r = schema().get_error(c); r; r = schema().get_error(c))
        o << r->id << " " << text(r->name) << " class=" << r->error_class << " level=" << r->error_level
          << " log=" << r->error_log_id << " \"" << text(r->description) << "\"\n";
    return o.str();
}

std::string dumpFilters() {
    std::ostringstream o;
    T::filter_table::TNode* c = nullptr;
    for (const cfglib_filter* r = schema().get_filter(c); r; r = schema().get_filter(c))
        o << r->id << " " << text(r->name) << " syntax=" << r->syntax_id << " link=" << r->link_class_id
          << "/" << r->link_attr_id << "\n";
    return o.str();
}

std::string dumpPids() {
    std::ostringstream o;
    T::pid_table::TNode* c = nullptr;
    for (const cfglib_pid_class* r = schema().get_pid(c); r; r = schema().get_pid(c)) {
        // One line per class, each row as pid=attribute. Class 1 begins "1: 1=34 2=115 3=101", as
        // its first rows are attributes 34, 115 and 101.
        o << r->id << ":";
        for (auto* n = r->attrs.get_first_node(); n; n = r->attrs.get_next_node(n))
            o << " " << n->Value.pid << "=" << n->Value.attr_id;
        o << "\n";
    }
    return o.str();
}

// Compares a dump with its golden file, or replaces the file when asked to. The quick path is a
// comparison of the whole texts; only when they differ are they split into lines to find where.
void checkGolden(const std::string& file, const std::string& dump) {
    // The directory is a string macro that has to be defined when this test is compiled.
    const std::string path = std::string(KESTOVA_CFG_SCHEMA_GOLDEN) + "/" + file;
    const char* update = getenv("KESTOVA_UPDATE_GOLDEN");
    // Only the first character counts: a value starting with 1 rewrites, while an unset, empty or
    // 0 value compares.
    if (update && *update == '1') {
        // A rewriting run returns before any comparison, so its result says nothing about the
        // schema; the changed files have to be read by a person.
        std::ofstream(path) << dump;
        return;
    }
    std::ifstream in(path);
    // A fatal assertion returns from this function, which is why it must return void. The calling
    // test has nothing left to do afterwards.
    ASSERT_TRUE(in.good()) << path << " is missing; run with KESTOVA_UPDATE_GOLDEN=1 and review it";
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string golden = ss.str();
    if (golden == dump)
        return;
    // Name the first line that differs rather than printing two whole tables.
    std::istringstream a(golden), b(dump);
    std::string la, lb;
    int line = 0;
    while (true) {
        ++line;
        // Both texts are read on every turn, even when one has run out, so that the line number
        // fits both and the longer text's extra line can be shown against <end>.
        bool ga = static_cast<bool>(std::getline(a, la));
        bool gb = static_cast<bool>(std::getline(b, lb));
        // Both texts ended on the same turn without a differing line.
        if (!ga && !gb)
            break;
        if (!ga || !gb || la != lb) {
            ADD_FAILURE() << file << " line " << line << ": golden \"" << (ga ? la : "<end>") << "\", now \""
                          << (gb ? lb : "<end>") << "\"";
            // One inserted line shifts the lines after it, so reporting beyond the first
            // difference would only add noise.
            return;
        }
    }
}

TEST(SchemaGolden, Syntaxes) {
    checkGolden("syntaxes.txt", dumpSyntaxes());
}
TEST(SchemaGolden, Attributes) {
    checkGolden("attributes.txt", dumpAttributes());
}
TEST(SchemaGolden, Classes) {
    // The parameter type of dumpClasses selects the cursor overload of the getter; the tests for
    // deltas, structures and briefs rely on the same.
    checkGolden("classes.txt", dumpClasses(&T::get_class));
}
TEST(SchemaGolden, Deltas) {
    checkGolden("deltas.txt", dumpClasses(&T::get_delta));
}
TEST(SchemaGolden, Structures) {
    checkGolden("structures.txt", dumpClasses(&T::get_structure));
}
TEST(SchemaGolden, MessageAttributes) {
    checkGolden("messageattributes.txt", dumpMessageAttributes());
}
TEST(SchemaGolden, Messages) {
    checkGolden("messages.txt", dumpMessages());
}
TEST(SchemaGolden, Briefs) {
    checkGolden("briefs.txt", dumpClasses(&T::get_brief));
}
TEST(SchemaGolden, Enumerators) {
    checkGolden("enumerators.txt", dumpEnumerators());
}
TEST(SchemaGolden, Errors) {
    checkGolden("errors.txt", dumpErrors());
}
TEST(SchemaGolden, Filters) {
    checkGolden("filters.txt", dumpFilters());
}
TEST(SchemaGolden, Pids) {
    checkGolden("pids.txt", dumpPids());
}
TEST(SchemaGolden, Layouts) {
    // Records hold pointers, so sizes and offsets differ between 64-bit and 32-bit targets. Each
    // width has its own file, and a run checks only the one for the width it was built for.
    checkGolden(sizeof(void*) == 8 ? "layouts.lp64.txt" : "layouts.ilp32.txt", dumpLayouts());
}

} // namespace

// The schema's fatal stops and their exact lines: rows the schema cannot
// take stop the process through the one fatal stop, which writes the line to
// Kestova_exit.log in the working directory and exits with -1.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "cfg/schema/SchemaRows.h"
#include "cfg/schema/cfglib_schema.h"

namespace {

using namespace cfgschema;

// Runs body in a forked child inside a fresh directory and returns what the
// child left in Kestova_exit.log; status is the child's exit status.
std::string exitLineOf(const std::function<void()>& body, int& status) {
    // mkdtemp replaces the six X characters in place, so the path has to be a writable array and
    // not a pointer to a literal.
    char dir[] = "/tmp/cfgschema_fatal_XXXXXX";
    if (!mkdtemp(dir))
        return "<no directory>";
    // The stop ends the whole process, so the body runs in a child and the test runner lives on to
    // read the result.
    pid_t child = fork();
    if (child == 0) {
        // Only the child changes directory, so the log lands in the fresh directory while the
        // parent's working directory stays as it was. A failed chdir shows up as status 3.
        if (chdir(dir) != 0)
            _exit(3);
        body();
        // Reached only when body returns, that is, when nothing stopped the process. _exit skips
        // the exit handlers and stream buffers the child inherited from the test runner.
        _exit(0);
    }
    // Stays -1 when the fork fails or the child dies from a signal, which no real exit status (0
    // to 255) can equal.
    status = -1;
    int raw = 0;
    if (child > 0 && waitpid(child, &raw, 0) == child && WIFEXITED(raw))
        status = WEXITSTATUS(raw);
    const std::string file = std::string(dir) + "/Kestova_exit.log";
    std::ifstream in(file);
    std::stringstream ss;
    ss << in.rdbuf();
    // The log has to go first, because rmdir removes only an empty directory.
    unlink(file.c_str());
    rmdir(dir);
    return ss.str();
}

// The first row is a new class and is accepted; the second repeats built-in class 1017, so the
// expected line names 1017 and not 5000.
const PidClassRow kPidsAgain[] = {PID(5000, "Extra", 34, 89), PID(1017, "Again", 34)};
const ClassRow kUnknownRecord[] = {header(ClassKind::Object, 900, "CfgNothing", "_CfgNothing"),
                                   F(34, "DBID")};
// The record of this header exists, so the stop comes from the field row and not from the header.
const ClassRow kUnknownField[] = {header(ClassKind::Object, 900, "CfgSwitch", "_CfgSwitch"), F(1, "abbr")};

struct Case {
    const char* what;
    std::function<void(cfglib_schema&)> rows;
    const char* line;
};

TEST(SchemaFatal, RowsTheSchemaCannotTakeStopWithTheirLine) {
    const Case cases[] = {
        {"a pid class entered twice", [](cfglib_schema& s) { add_pid_rows(s, kPidsAgain, 2); },
         "The configuration schema cannot hold pid class 1017, exiting...\n"},
        {"a class without a record", [](cfglib_schema& s) { add_class_rows(s, kUnknownRecord, 2); },
         "The configuration schema finds no record _CfgNothing for class CfgNothing, exiting...\n"},
        {"a property without a field", [](cfglib_schema& s) { add_class_rows(s, kUnknownField, 2); },
         "The configuration schema finds no field abbr in record _CfgSwitch, exiting...\n"},
    };
    for (const Case& c : cases) {
        int status = 0;
        const std::string line = exitLineOf(
            [&] {
                // The schema is built in the child, so each case starts from the built-in tables
                // without rows from the case before.
                cfglib_schema s;
                c.rows(s);
            },
            status);
        // Only the low eight bits of an exit status reach the parent, so -1 arrives as 255.
        EXPECT_EQ(status, 255) << c.what;
        EXPECT_EQ(line, c.line) << c.what;
    }
}

TEST(SchemaFatal, RowsOfANewClassAreEntered) {
    cfglib_schema s;
    // The class has its own id and name but points at the switch record, which is where its size
    // and offsets come from. Attribute 354 is called switchType while the record's field is type,
    // hence named().
    const ClassRow rows[] = {header(ClassKind::Structure, 5000, "Copy", "_CfgSwitch"), F(89, "name"),
                             F(354, "switchType").named("type").def("3")};
    // The count takes in the header row: one header and two fields.
    add_class_rows(s, rows, 3);
    const cfglib_class* c = s.get_structure(5000);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->size, s.get_class(1)->size);
    EXPECT_EQ(c->get_property(354)->offset, s.get_class(1)->get_property(354)->offset);
    EXPECT_EQ(c->get_property(89)->offset, s.get_class(1)->get_property(89)->offset);
    // Giving a row a default with def() is what sets this style.
    EXPECT_EQ(c->get_property(354)->style, CPS_DEFAULT);
}

} // namespace

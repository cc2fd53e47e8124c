// The local configuration file: both formats read, written back with their
// comments, the QUODRA_HOME default, file switching and the option cursor.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "kestova/gconf.h"
#include "kv_testing.h"

using kvtest::PrintCapture;

namespace {

// The option list is global to the process, so it is cleared before and after each test. Each test
// gets its own folder, which QUODRA_HOME points to.
class LocalConf : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/kestova_conf_XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        dir = tmpl;
        // The value is copied into old_home before setenv runs, because the pointer from getenv
        // need not stay valid after that.
        const char* old = getenv("QUODRA_HOME");
        had_home = old != nullptr;
        if (old)
            old_home = old;
        setenv("QUODRA_HOME", dir.c_str(), 1);
        conf_clear_all();
    }
    void TearDown() override {
        conf_clear_all();
        if (had_home)
            setenv("QUODRA_HOME", old_home.c_str(), 1);
        else
            unsetenv("QUODRA_HOME");
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    std::string path(const char* name) const { return dir + "/" + name; }
    // Binary mode keeps "\r\n" as written. The temporary stream closes at the end of the
    // statement, so the file is complete when this returns.
    void write(const char* name, const std::string& s) const {
        std::ofstream(path(name), std::ios::binary) << s;
    }
    std::string read(const char* name) const {
        std::ifstream in(path(name), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // Every section and its options, in list order.
    static std::string dump() {
        // The walk takes a plain function pointer, so the lambda can't capture anything. It
        // reaches the text through this static pointer, which is set anew on each call.
        static std::string* out;
        std::string text;
        out = &text;
        for (int i = 0; const char* s = conf_get_next_num_server(i); i++) {
            text += "[" + std::string(s) + "]";
            conf_walk_server(s, [](const char* name, const char* value) {
                *out += " " + std::string(name) + "=" + (value ? value : "(null)");
                // 0 tells the walk to go on; another value would end it.
                return 0;
            });
            text += "\n";
        }
        return text;
    }

    std::string dir, old_home;
    // Tells a variable that was not set from one that was set to an empty text, so TearDown can
    // restore either state.
    bool had_home = false;
};

// Holds the odd cases in one file: comments before a section, before an option and at the end, an
// indented marker, a second '=' in a value, a "\r\n" ending, a name without '=' and an empty
// value.
const char kSectioned[] = "; head comment\n"
                          "# second line\n"
                          "[common]\n"
                          "enable-memory-pool = 1\n"
                          "\n"
                          "  ; option comment\n"
                          "\ta = b = c \r\n"
                          "; before key\n"
                          "key\n"
                          "k=\n"
                          "[Server_1]\n"
                          "host=cfg.example\n"
                          "port = 2020\n"
                          "; bottom\n";

TEST_F(LocalConf, SectionedFormatFromTheDefaultFile) {
    write("quodra.conf", kSectioned);
    // A null name means quodra.conf in the QUODRA_HOME folder. The current file name stays null in
    // that case.
    ASSERT_EQ(conf_read_file(nullptr), 0);
    EXPECT_EQ(conf_get_current_file(), nullptr);
    EXPECT_STREQ(conf_get_option("common", "enable-memory-pool"), "1");
    // Names must match exactly: case counts, and '-' and '_' are different characters.
    EXPECT_EQ(conf_get_option("Common", "enable-memory-pool"), nullptr);
    EXPECT_EQ(conf_get_option("common", "enable_memory_pool"), nullptr);
    // The line is split at its first '=', and blanks, tabs and the "\r" around both parts are
    // dropped.
    EXPECT_STREQ(conf_get_option("common", "a"), "b = c");
    // A name without '=' gets itself as its value, while "k=" gives an empty text and not null.
    EXPECT_STREQ(conf_get_option("common", "key"), "key");
    EXPECT_STREQ(conf_get_option("common", "k"), "");
    // A comment line starts with its marker: an indented one is an option.
    EXPECT_STREQ(conf_get_option("common", "; option comment"), "; option comment");
    EXPECT_EQ(dump(), "[common] enable-memory-pool=1 ; option comment=; option comment a=b = c key=key k=\n"
                      "[Server_1] host=cfg.example port=2020\n");
    EXPECT_EQ(conf_is_server_exist("Server_1"), 1);
    EXPECT_EQ(conf_is_server_exist("server_1"), 0);

    // A second read changes nothing.
    write("quodra.conf", "[other]\nx=1\n");
    // Returns 0 without reading because a list is already loaded. Use conf_re_read_file, or clear
    // first, to pick up a changed file.
    EXPECT_EQ(conf_read_file(nullptr), 0);
    EXPECT_EQ(conf_is_server_exist("other"), 0);
}

TEST_F(LocalConf, SectionedRoundTripKeepsComments) {
    write("in.conf", kSectioned);
    ASSERT_EQ(conf_read_file(path("in.conf").c_str()), 0);
    EXPECT_EQ(conf_get_current_file(), path("in.conf"));
    ASSERT_EQ(conf_write_file(path("out.conf").c_str()), 0);
    // A comment is kept with the section or option that follows it, and one with nothing after it
    // goes to the end. Blank lines from the input are lost; the writer puts one after each
    // section.
    EXPECT_EQ(read("out.conf"), "; head comment\n"
                                "# second line\n"
                                "[common]\n"
                                "enable-memory-pool=1\n"
                                "; option comment=; option comment\n"
                                "a=b = c\n"
                                "; before key\n"
                                "key=key\n"
                                "k=\n"
                                "\n"
                                "[Server_1]\n"
                                "host=cfg.example\n"
                                "port=2020\n"
                                "\n"
                                "; bottom\n");
    // In this file the line "; option comment=; option comment" starts with the marker, so it now
    // reads as a comment and no longer as an option. That is why only the later outputs are
    // compared with each other.
    ASSERT_EQ(conf_re_read_file(path("out.conf").c_str()), 0);
    ASSERT_EQ(conf_write_file(path("again.conf").c_str()), 0);
    // The written form is stable from the second pass on.
    ASSERT_EQ(conf_re_read_file(path("again.conf").c_str()), 0);
    ASSERT_EQ(conf_write_file(path("third.conf").c_str()), 0);
    EXPECT_EQ(read("again.conf"), read("third.conf"));
    EXPECT_NE(dump().find("[Server_1] host=cfg.example port=2020"), std::string::npos);
}

TEST_F(LocalConf, RepeatedHeadersMergeAndRepeatedNamesStaySeparate) {
    write("r.conf", "[s]\na=1\n; c1\n[t]\nb=2\n[s]\na=3\nz=4\n");
    ASSERT_EQ(conf_read_file(path("r.conf").c_str()), 0);
    // The second [s] adds to the first one and opens no new section. Both values of a are kept,
    // and a lookup gives the earlier one.
    EXPECT_EQ(dump(), "[s] a=1 a=3 z=4\n[t] b=2\n");
    EXPECT_STREQ(conf_get_option("s", "a"), "1");
    conf_write_file(path("w.conf").c_str());
    // c1 stood before the new section [t], so it is written there, although it followed an option
    // of [s].
    EXPECT_EQ(read("w.conf"), "[s]\na=1\na=3\nz=4\n\n; c1\n[t]\nb=2\n\n");
    // Before a repeated header a comment stays pending for the next option.
    write("r2.conf", "[s]\n; c1\n[s]\na=3\n");
    ASSERT_EQ(conf_re_read_file(path("r2.conf").c_str()), 0);
    conf_write_file(path("w2.conf").c_str());
    EXPECT_EQ(read("w2.conf"), "[s]\n; c1\na=3\n\n");
}

// In this format sections and options are prepended, so the list is the file backwards. The ';'
// after B drops the rest of its line, but #v stands where a value is expected and is taken as one.
TEST_F(LocalConf, OldWordFormatReadsInReverseAndWritesSectioned) {
    write("old.conf", "# leading comment\n"
                      "server A option x 1\n"
                      "server B ; not a name here\n"
                      "  option y 2 option z #v\n");
    ASSERT_EQ(conf_read_file(path("old.conf").c_str()), 0);
    EXPECT_EQ(dump(), "[B] z=#v y=2\n[A] x=1\n");
    // Here this walk runs against the list order that dump shows: A first, then B. An unknown name
    // starts it over.
    EXPECT_EQ(conf_get_next_server(nullptr), std::string("A"));
    EXPECT_EQ(conf_get_next_server("A"), std::string("B"));
    EXPECT_EQ(conf_get_next_server("B"), nullptr);
    EXPECT_EQ(conf_get_next_server("missing"), std::string("A"));
    conf_write_file(path("new.conf").c_str());
    EXPECT_EQ(read("new.conf"), "[B]\nz=#v\ny=2\n\n[A]\nx=1\n\n");
    ASSERT_EQ(conf_re_read_file(path("new.conf").c_str()), 0);
    // The sectioned reader keeps the file's order, so writing and reading again doesn't turn the
    // list round once more.
    EXPECT_EQ(dump(), "[B] z=#v y=2\n[A] x=1\n");
}

TEST_F(LocalConf, ReadErrors) {
    struct Case {
        const char* name;
        const char* text;
        const char* line;
        int sections; // left in the list by the failed read
    } cases[] = {
        {"words.conf", "section A\n", "wrong format of file", 0},
        {"plain.conf", "; only\nkey=value\n", "wrong format of file", 0},
        {"empty.conf", "", "wrong format of file", 0},
        {"bad.conf", "server A\noption x 1\n\nbogus\n", "conf_read_file: syntax error(line 4)\n", 1},
        {"cut.conf", "server A option x\n", "conf_read_file: syntax error(line 2)\n", 1},
        {"cut2.conf", "server\n\n", "conf_read_file: syntax error(line 3)\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Needed before each read: a section left by the previous failure would count as a loaded
        // list, and the read would return 0 without opening the file.
        conf_clear_all();
        write(c.name, c.text);
        PrintCapture cap;
        EXPECT_EQ(conf_read_file(path(c.name).c_str()), -1);
        EXPECT_NE(cap.text().find(c.line), std::string::npos) << cap.text();
        int n = 0;
        while (conf_get_next_num_server(n))
            n++;
        EXPECT_EQ(n, c.sections);
    }
    conf_clear_all();
    PrintCapture cap;
    std::string missing = path("missing.conf");
    EXPECT_EQ(conf_read_file(missing.c_str()), -1);
    EXPECT_EQ(cap.text(), "read_config_from_file: can't open \"" + missing + "\"\n");
    cap.clear();
    EXPECT_EQ(conf_write_file(path("no/such/dir").c_str()), -1);
    EXPECT_EQ(cap.text(), "conf_write_file: can't open file '" + path("no/such/dir") + "'\n");
}

// A failed re-read must leave the program with its working configuration: the old options stay,
// and so does the old file name.
TEST_F(LocalConf, ReReadKeepsTheOldListOnFailure) {
    write("a.conf", "[a]\nx=1\n");
    ASSERT_EQ(conf_read_file(path("a.conf").c_str()), 0);
    write("bad.conf", "server A bogus\n");
    PrintCapture cap;
    EXPECT_EQ(conf_re_read_file(path("bad.conf").c_str()), -1);
    EXPECT_STREQ(conf_get_option("a", "x"), "1");
    EXPECT_EQ(conf_get_current_file(), path("a.conf"));
}

TEST_F(LocalConf, SwitchingFilesKeepsEachList) {
    write("one.conf", "[one]\nx=1\n");
    write("two.conf", "[two]\ny=2\n");
    std::string one = path("one.conf"), two = path("two.conf");
    ASSERT_EQ(conf_read_file(one.c_str()), 0);
    // 1 means that the file was current already, 0 that the switch was made.
    EXPECT_EQ(conf_set_current_file(one.c_str()), 1);
    EXPECT_EQ(conf_set_current_file(two.c_str()), 0);
    EXPECT_EQ(conf_get_current_file(), two);
    EXPECT_STREQ(conf_get_option("two", "y"), "2");
    // Lookups see only the list of the current file; the others are set aside.
    EXPECT_EQ(conf_is_server_exist("one"), 0);
    // Changed in memory only; two.conf on disk doesn't have it. Finding it after switching away
    // and back shows that the list was kept and not read again.
    conf_set_option("two", "added", "v");
    EXPECT_EQ(conf_set_current_file(one.c_str()), 0);
    EXPECT_STREQ(conf_get_option("one", "x"), "1");
    EXPECT_EQ(conf_set_current_file(two.c_str()), 0);
    EXPECT_STREQ(conf_get_option("two", "added"), "v");
    PrintCapture cap;
    EXPECT_EQ(conf_set_current_file(path("none.conf").c_str()), -1);
    // The name becomes current even though the file could not be read, so a failed switch does not
    // fall back to the previous file. The caller has to switch back, as done below.
    EXPECT_EQ(conf_get_current_file(), path("none.conf"));
    EXPECT_EQ(conf_set_current_file(one.c_str()), 0);
    EXPECT_STREQ(conf_get_option("one", "x"), "1");
}

TEST_F(LocalConf, SetClearAndLookups) {
    EXPECT_EQ(conf_set_option(nullptr, "o", "v"), nullptr);
    // Creates the section if it is missing and returns the stored value. Setting the option again
    // replaces the value and adds no second entry.
    EXPECT_STREQ(conf_set_option("s", "o", "v"), "v");
    EXPECT_STREQ(conf_set_option("s", "o", "w"), "w");
    // An option may exist without a value. The null returned here is that value and not an error,
    // as the dump below shows.
    EXPECT_EQ(conf_set_option("s", "n", nullptr), nullptr);
    conf_set_option("t", "home-location", "here");
    conf_set_option("t", "server-type", "cfg");
    conf_set_option("u", "home-location", "here");
    conf_set_option("u", "server-type", "log");
    EXPECT_EQ(dump(), "[s] o=w n=(null)\n[t] home-location=here server-type=cfg\n"
                      "[u] home-location=here server-type=log\n");
    // Both options have to match: t has the same home-location but another server-type, so u is
    // the answer.
    EXPECT_STREQ(conf_find_server_name("here", "log"), "u");
    EXPECT_EQ(conf_find_server_name("there", "log"), nullptr);
    EXPECT_EQ(conf_clear_option("s", "o"), 0);
    // Clearing something that doesn't exist counts as success.
    EXPECT_EQ(conf_clear_option("missing", "o"), 0);
    EXPECT_EQ(conf_get_option("s", "o"), nullptr);
    EXPECT_EQ(conf_get_next_num_server(3), nullptr);
    EXPECT_EQ(conf_get_next_num_server(-1), nullptr);

    // An option without a value is not written.
    ASSERT_EQ(conf_write_file(path("set.conf").c_str()), 0);
    EXPECT_EQ(read("set.conf"), "[s]\n\n[t]\nhome-location=here\nserver-type=cfg\n\n"
                                "[u]\nhome-location=here\nserver-type=log\n\n");

    // Builds a separate list that the caller frees. A missing section gives null and not an empty
    // list.
    XKVList* l = conf_to_xkvlist("t");
    ASSERT_TRUE(l);
    int r = 0;
    EXPECT_STREQ(XKVListGetStringValue(l, "server-type", &r), "cfg");
    XKVListFree(l);
    EXPECT_EQ(conf_to_xkvlist("missing"), nullptr);
}

// Global because the walk passes no user pointer to its callback.
std::vector<std::string> walked;
int collect(const char* name, const char* value) {
    walked.push_back(std::string(name) + "=" + (value ? value : ""));
    // Stops the walk at the second option with a value that is easy to recognise in the result.
    return walked.size() == 2 ? 7 : 0;
}

TEST_F(LocalConf, WalkAndCursor) {
    conf_set_option("s", "a", "1");
    conf_set_option("s", "b", "2");
    conf_set_option("s", "c", "3");
    conf_set_option("t", "only", "x");
    walked.clear();
    // The callback's 7 comes back to the caller, and c=3 is not visited. A full walk gives 0 and
    // an unknown section gives 1.
    EXPECT_EQ(conf_walk_server("s", collect), 7);
    EXPECT_EQ(walked, (std::vector<std::string>{"a=1", "b=2"}));
    EXPECT_EQ(conf_walk_server("none", collect), 1);
    walked.clear();
    EXPECT_EQ(conf_walk_server("t", collect), 0);

    EXPECT_EQ(conf_get_next_option(nullptr, nullptr), nullptr);
    EXPECT_EQ(conf_get_next_option("missing", nullptr), nullptr);
    // A null name starts the section from its first option and puts the cursor there.
    EXPECT_STREQ(conf_get_next_option("s", nullptr), "a");
    // Without a section the cursor decides. It stands on a, the name given, so it moves on to b.
    EXPECT_STREQ(conf_get_next_option(nullptr, "a"), "b");
    // Another name than the cursor's leaves the cursor where it is.
    EXPECT_STREQ(conf_get_next_option(nullptr, "zzz"), "b");
    EXPECT_STREQ(conf_get_next_option("s", "b"), "c");
    EXPECT_EQ(conf_get_next_option("s", "c"), nullptr);
    // Without a cursor the section is searched for the name.
    EXPECT_STREQ(conf_get_next_option("s", "a"), "b");
    EXPECT_STREQ(conf_get_next_option("t", "only"), nullptr);
    // With b gone the list closes up, and the option after a is c.
    conf_clear_option("s", "b");
    EXPECT_STREQ(conf_get_next_option("s", nullptr), "a");
    EXPECT_STREQ(conf_get_next_option("s", "a"), "c");
}

TEST_F(LocalConf, PrintOptions) {
    char* text = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&text, &len);
    conf_print_options(f);
    // open_memstream sets text and len only when the stream is flushed or closed, so this has to
    // come before the comparison.
    fflush(f);
    EXPECT_STREQ(text, "server_list is empty\n");
    fclose(f);
    // The buffer belongs to the caller and outlives the stream, so it is freed after fclose.
    free(text);
    write("p.conf", "; c\n[s]\na=1\n");
    ASSERT_EQ(conf_read_file(path("p.conf").c_str()), 0);
    // Adds an option without a value, which is printed as "unknown" instead of passing a null to
    // the output.
    conf_set_option("s", "n", nullptr);
    f = open_memstream(&text, &len);
    conf_print_options(f);
    fclose(f);
    EXPECT_STREQ(text, "server-name: s\nserver-comment: ; c\n\n"
                       "  option: a,\tvalue 1\tcomment empty\n"
                       "  option: n,\tvalue unknown\tcomment empty\n\n");
    free(text);
}

TEST_F(LocalConf, DefaultPathWithoutQuodraHomeIsTheCurrentFolder) {
    unsetenv("QUODRA_HOME");
    char cwd[4096];
    // The working folder belongs to the whole process, so it is saved here and restored straight
    // after the read.
    ASSERT_TRUE(getcwd(cwd, sizeof cwd));
    ASSERT_EQ(chdir(dir.c_str()), 0);
    write("quodra.conf", "[here]\nx=1\n");
    // The result is kept and checked only after the way back, so a failed read doesn't leave the
    // process in the temporary folder.
    int rc = conf_read_file(nullptr);
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_EQ(rc, 0);
    EXPECT_STREQ(conf_get_option("here", "x"), "1");

    // A very long QUODRA_HOME only fails to open.
    conf_clear_all();
    std::string longHome(5000, 'd');
    setenv("QUODRA_HOME", longHome.c_str(), 1);
    PrintCapture cap;
    EXPECT_EQ(conf_read_file(nullptr), -1);
}

TEST_F(LocalConf, LongLinesAndWordsAreReadInPieces) {
    // Longer than two pieces: with "k=" in front the line has 25,002 characters and splits into
    // 10,238, 10,238 and 4,526.
    std::string value(25000, 'v');
    write("long.conf", "[s]\nk=" + value + "\n");
    ASSERT_EQ(conf_read_file(path("long.conf").c_str()), 0);
    // The line comes in pieces of 10,238 characters, each taken as a line.
    const char* first = conf_get_option("s", "k");
    ASSERT_TRUE(first);
    // The first piece includes "k=", which leaves 10,236 characters of the value.
    EXPECT_EQ(strlen(first), 10238u - 2);
    // Without this the next conf_read_file would find a loaded list and return 0 instead of
    // reading longw.conf.
    conf_clear_all();
    // In the word format a name of this length does not fit one piece either, and here that makes
    // the whole read fail.
    write("longw.conf", "server " + value + " option k v\n");
    PrintCapture cap;
    EXPECT_EQ(conf_read_file(path("longw.conf").c_str()), -1);
}

} // namespace

// The option access over the local configuration file (names matched without
// regard to case, values set under the name the file already uses), and the
// server registry's record, callback and print functions.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "kestova/gconf.h"
#include "kestova/gsupport.h"
#include "service/kv_testing.h"

namespace {

// The local configuration read from a file of this text, then the file removed.
void load(const char* text) {
    // mkstemp overwrites the six X's in place, so the name must sit in a writable array. The same
    // array then gives the finished name to the reader and to unlink.
    char path[] = "/tmp/optionsXXXXXX";
    int fd = mkstemp(path);
    // A failed ASSERT returns from this helper only, which is also why the helper must return
    // void. The calling test then runs on with whatever configuration was there before.
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, text, strlen(text)), (ssize_t)strlen(text));
    close(fd);
    ASSERT_EQ(conf_re_read_file(path), 0);
    unlink(path);
}

// Building a std::string from a null pointer is undefined, so a null result becomes a text that
// can be compared and shown in a failure message.
std::string or_null(const char* s) {
    return s ? s : "(null)";
}

TEST(LocalOptions, GetSetAndClearMatchNamesWithoutCase) {
    load("[common]\nSend-Timeout = 30\nhost = a\n[other]\nx = 1\ny = 2\n");
    struct Get {
        const char* section;
        const char* option;
        const char* alias; // GetOptionEx when not null
        const char* value;
    } gets[] = {
        {"common", "send-timeout", nullptr, "30"},
        {"common", "SEND-TIMEOUT", nullptr, "30"},
        {"common", "absent", nullptr, "dflt"},
        {"Common", "host", nullptr, "dflt"}, // section names compare exactly
        {"missing", "x", nullptr, "dflt"},
        {"common", "absent", "HOST", "a"},
        {"common", "host", "send-timeout", "a"},
        {"common", "one", "two", "dflt"},
    };
    // The alias is a fallback, not an override. For "absent" with alias "HOST" the first name
    // fails and the alias finds "a"; for "host" with alias "send-timeout" both exist and "host"
    // wins, giving "a", not "30".
    for (const Get& g : gets) {
        const char* v = g.alias ? GetOptionEx(g.section, g.option, g.alias, "dflt")
                                : GetOption(g.section, g.option, "dflt");
        EXPECT_EQ(or_null(v), g.value) << g.section << "/" << g.option;
    }

    // conf_get_option compares names exactly, which makes it the probe here: 45 under
    // "Send-Timeout" and null under "SEND-TIMEOUT" together prove that the old entry was changed
    // and no second one was added beside it.
    SetOption("common", "SEND-TIMEOUT", "45");
    EXPECT_EQ(or_null(conf_get_option("common", "Send-Timeout")), "45") << "set under the file's own name";
    EXPECT_EQ(conf_get_option("common", "SEND-TIMEOUT"), nullptr);
    SetOption("common", "fresh", "");
    SetOption("common", "fresh", nullptr);
    EXPECT_EQ(conf_get_option("common", "fresh"), nullptr) << "an empty or null value sets nothing";
    // The loaded text has no such section, so setting an option must create the section as well.
    SetOption("new-section", "k", "v");
    EXPECT_EQ(or_null(conf_get_option("new-section", "k")), "v");

    // A result of 0 does not prove that something was removed, since an absent option gives 0 too.
    // Only a missing section is reported, with 1.
    EXPECT_EQ(ClearOption("common", "HOST"), 0);
    EXPECT_EQ(conf_get_option("common", "host"), nullptr);
    EXPECT_EQ(ClearOption("common", "absent"), 0) << "no such option";
    EXPECT_EQ(ClearOption("missing", "x"), 1) << "no such section";

    ClearSection("other");
    EXPECT_EQ(conf_is_server_exist("other"), 1) << "the section stays, empty";
    // The section held x and y. The callback would answer 1 for an entry, so the expected 0 shows
    // that neither is left.
    EXPECT_EQ(conf_walk_server("other", [](const char*, const char*) { return 1; }), 0);
    // Clearing one section must leave the others alone: the 45 set above is still there.
    EXPECT_EQ(or_null(GetOption("common", "send-timeout", "dflt")), "45");
    ClearSection("missing");
    conf_clear_all();
}

// Serves as a recognisable address for the registry to store and return; its result is not
// checked.
int dispatched(int, void*) {
    return 0;
}

TEST(ServerRegistry, RecordsCallbacksAndPrintLines) {
    // The numbers 201 and 202 are plain keys here, with no socket opened behind them.
    server_info* si = server_info_create(201);
    ASSERT_NE(si, nullptr);
    EXPECT_EQ(server_info_find_by_fd(201), si);
    EXPECT_EQ(si->srv_name, nullptr);
    EXPECT_EQ(server_info_get_dispatch(201), nullptr);
    server_info_set_dispatch_func(201, dispatched);
    EXPECT_EQ(server_info_get_dispatch(201), dispatched);
    server_info_set_dispatch_func(202, dispatched); // made when absent
    EXPECT_NE(server_info_find_by_fd(202), nullptr);
    EXPECT_EQ(server_info_get_appl_name(201), nullptr);
    server_info_set(201, "srv", "appl", nullptr, dispatched);
    EXPECT_EQ(or_null(server_info_get_appl_name(201)), "appl");
    server_info_set(201, nullptr, "appl2", nullptr, dispatched); // null texts keep theirs
    EXPECT_EQ(or_null(server_info_get_appl_name(201)), "appl2");
    EXPECT_EQ(or_null(si->srv_name), "srv");
    EXPECT_EQ(server_info_get_appl_name(999), nullptr);
    EXPECT_EQ(server_info_get_async_timer(nullptr), 0ul);
    server_info_set_location(201, "h", 2, 3);

    struct Line {
        int flags, status;
        unsigned long timer;
        long sync_sec, sync_usec;
        const char* text;
    } lines[] = {
        {0, 0, 0, 0, 0, "201 srv appl2 at h:2 (id 3) Unkn/disc\n"},
        {1 | 0x10, 512, 0x1f, 0, 0, "201 srv appl2 at h:2 (id 3) Prim/wasPrim/WARM timer=1f\n"},
        {2 | 0x20, 768, 0, 12, 34, "201 srv appl2 at h:2 (id 3) Bkup/wasBkup/HOT sync_timer=12.34\n"},
        {3 | 0x40, 256, 0, 0, 0, "201 srv appl2 at h:2 (id 3) ERR/1st/Conn\n"},
        {0, 5, 0, 0, 0, "201 srv appl2 at h:2 (id 3) Unkn/???\n"},
    };
    for (const Line& l : lines) {
        si->srv_flags = l.flags;
        server_info_set_status(201, l.status);
        server_info_set_async_timer(si, l.timer);
        EXPECT_EQ(server_info_get_async_timer(si), l.timer);
        si->sync_timer.tv_sec = l.sync_sec;
        si->sync_timer.tv_usec = l.sync_usec;
        kvtest::PrintCapture cap;
        server_info_print(si);
        EXPECT_EQ(cap.text(), l.text);
    }
    // The password is never printed, and a record without texts prints NULL.
    server_info_set(201, nullptr, nullptr, "secret", dispatched);
    si->sync_timer = {};
    {
        kvtest::PrintCapture cap;
        // A null record prints the whole registry, so the text is searched, not compared whole.
        // Record 202 was made only by setting its dispatch function, hence the NULL texts and zero
        // numbers.
        server_info_print(nullptr);
        EXPECT_EQ(cap.text().find("secret"), std::string::npos);
        EXPECT_NE(cap.text().find("202 NULL NULL at NULL:0 (id 0) Unkn/disc\n"), std::string::npos);
    }
    server_info_delete_by_addr(server_info_find_by_fd(202));
    EXPECT_EQ(server_info_find_by_fd(202), nullptr);
    server_info_delete_by_addr(nullptr);
    // After this call si must not be used again, so the check looks the record up by its number.
    server_info_delete_by_addr(si);
    EXPECT_EQ(server_info_find_by_fd(201), nullptr);
}

} // namespace

// The two texts the Conf interface hands out of process-wide state, the
// locale version of ConfGetLocaleVersion(-1) and the last error text, read
// from several threads at once while the error text changes: each thread
// reads a whole text of its own, never one another thread is rewriting.
#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "cfg/client/cfg_lib_manager.h"
#include "kestova/cfgclient.h"

TEST(SharedTexts, LocaleVersionAndLastErrorFromSeveralThreads) {
    cfg_connection_manager& m = cfg_lib_manager::instance()->get_connection_manager();
    const std::string version = "8.1.300.06-locale";
    const std::string a(200, 'a'), b(200, 'b');
    m.set_stored_locale_version(version.c_str());
    m.set_error_message(a.c_str());
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::thread writer([&] {
        for (int i = 0; !stop.load(); i++)
            m.set_error_message(i % 2 ? a.c_str() : b.c_str());
    });
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; t++)
        readers.emplace_back([&] {
            char copy[256];
            for (int i = 0; i < 20000; i++) {
                if (strcmp(ConfGetLocaleVersion(-1), version.c_str()) != 0)
                    bad++;
                snprintf(copy, sizeof copy, "%s", ConfGetLastErrorMessage());
                if (a != copy && b != copy)
                    bad++;
            }
        });
    for (auto& r : readers)
        r.join();
    stop = true;
    writer.join();
    EXPECT_EQ(0, bad.load());
    cfg_lib_manager::destroy_instance();
}

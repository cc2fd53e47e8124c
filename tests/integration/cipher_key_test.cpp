// Configuration-server mode without the password cipher's key, in a child
// process: the registration with a server above protocol 364 cannot carry
// its password, and the start-up stops with a line that names the missing
// key and where to set it, not with "Could not connect to config server".
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "integration_testing.h"

namespace {

using namespace inttest;

TEST(CipherKey, WithoutTheKeyTheStopNamesIt) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    enterTestDir();
    const std::string base = "nokey";
    removeFiles(base + ".");
    unlink("Kestova_exit.log");
    unlink("nokey_stdout.txt");
    EXPECT_EXIT(
        {
            unsetenv("QORM_CFG_KEY");
            // A folder without "quodra.conf": no password-key either.
            char home[] = "/tmp/kestova-nokey-XXXXXX";
            if (!mkdtemp(home))
                _exit(2);
            setenv("QUODRA_HOME", home, 1);
            setenv("INT_TEST_LOG", base.c_str(), 1);
            setenv("INT_TEST_INI", "cfg-server-response=false\n", 1);
            csim::Options o;
            o.protocol = 379;
            o.cipherKey = "2B7E151628AED2A6ABF7158809CF4F3C";
            csim::Simulator sim(o);
            sim.start();
            initLibrary();
            fflush(stdout);
            if (!freopen("nokey_stdout.txt", "w", stdout))
                _exit(3);
            ksConnectionOpenConfigServer("127.0.0.1", static_cast<SOCKET_PORT>(sim.port()), "app", 2000);
            _exit(0);
        },
        testing::ExitedWithCode(255), "");
    const std::string line = fileText("Kestova_exit.log");
    const std::string head = "Could not register with config server with host = 127.0.0.1, port = ";
    const std::string tail =
        ", app name = app: no cipher key is set (password-key in the [cfglib] section of "
        "quodra.conf, or QORM_CFG_KEY), exiting...\n";
    ASSERT_GT(line.size(), head.size() + tail.size()) << line;
    EXPECT_EQ(head, line.substr(0, head.size())) << line;
    EXPECT_EQ(tail, line.substr(line.size() - tail.size())) << line;
    EXPECT_EQ(std::string::npos, line.find("Could not connect")) << line;
    // Printed and logged as well, once.
    std::string bare = line.substr(0, line.size() - 1);
    EXPECT_NE(std::string::npos, fileText("nokey_stdout.txt").find(bare));
    EXPECT_EQ(1, count(filesText(base + "."), bare));
    removeFiles(base + ".");
    unlink("Kestova_exit.log");
    unlink("nokey_stdout.txt");
}

// With cfg-server-response=true the open returns 0 (-16, as for a server
// that does not answer), and a line of the log names the key all the same.
TEST(CipherKey, WhenTheOpenReturnsALineNamesIt) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    enterTestDir();
    const std::string base = "nokey_returns";
    removeFiles(base + ".");
    EXPECT_EXIT(
        {
            unsetenv("QORM_CFG_KEY");
            char home[] = "/tmp/kestova-nokey-XXXXXX";
            if (!mkdtemp(home))
                _exit(2);
            setenv("QUODRA_HOME", home, 1);
            setenv("INT_TEST_LOG", base.c_str(), 1);
            setenv("INT_TEST_INI", "cfg-server-response=true\n", 1);
            csim::Options o;
            o.protocol = 379;
            o.cipherKey = "2B7E151628AED2A6ABF7158809CF4F3C";
            csim::Simulator sim(o);
            sim.start();
            initLibrary();
            BOOL opened =
                ksConnectionOpenConfigServer("127.0.0.1", static_cast<SOCKET_PORT>(sim.port()), "app", 2000);
            _exit(!opened && ksGetLastError(ksET_NUMBER) == ksERR_NO_CONFIG_SERVER ? 0 : 4);
        },
        testing::ExitedWithCode(0), "");
    const std::string own = filesText(base + ".");
    EXPECT_EQ(1, count(own, "no cipher key is set (password-key in the [cfglib] section of quodra.conf, or "
                            "QORM_CFG_KEY)"))
        << own;
    EXPECT_EQ(1, count(own, ", reason: The password of the registration (message 3) cannot be enciphered: no "
                            "cipher key is set"))
        << own;
    removeFiles(base + ".");
}

} // namespace

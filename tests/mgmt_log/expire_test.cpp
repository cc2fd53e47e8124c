// Expiry of segment files: by count and by age, only regular files of the
// segment form, managers shared by log servers, and a tighter limit applied
// at once.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "log_testing.h"
#include "mgmt/log/ExpireManager.h"
#include "mgmt/log/LogFileNames.h"

namespace {

testing::Environment* const quiet = testing::AddGlobalTestEnvironment(new logtest::QuietCommonLibraries);

using logtest::ConfiguredLog;
using logtest::FakeClock;
using Names = std::vector<std::string>;

class Expiry : public testing::Test {
protected:
    void SetUp() override {
        dir = logtest::tempDir();
        logtest::useUtc();
        FakeClock::sec = logtest::kSecond;
        FakeClock::usec = 0;
        logSetGetTime(&FakeClock::now);
    }
    void TearDown() override {
        logSetGetTime(nullptr);
        logtest::removeTree(dir);
    }
    // base.<the suffix of the moment `ago` seconds before now>.log
    std::string make(const char* base, int ago, int ms = 0) {
        char suffix[32];
        logFormatSuffix(suffix, sizeof suffix, logtest::kSecond, ms * 1000, ago, ".log");
        std::string name = std::string(base) + "." + suffix;
        std::ofstream(dir + "/" + name) << "old";
        return name;
    }
    Names present(const char* prefix) {
        Names v;
        if (DIR* d = opendir(dir.c_str())) {
            while (dirent64* e = readdir64(d))
                if (std::string(e->d_name).compare(0, std::strlen(prefix), prefix) == 0)
                    v.push_back(e->d_name);
            closedir(d);
        }
        std::sort(v.begin(), v.end());
        return v;
    }
    std::string dir;
    int server = 0; // stands for a log server: only its address is used
    TLogServer* self() { return reinterpret_cast<TLogServer*>(&server); }
};

TEST_F(Expiry, TheNewestFilesAreKept) {
    Names made;
    for (int i = 5; i >= 1; i--)
        made.push_back(make("base", i * 60));
    std::ofstream(dir + "/base.notes-for-operators.txt") << "read me";
    std::ofstream(dir + "/other.20240101_000000_000.log") << "another base";
    ExpireManager* m = nullptr;
    ExpireManager::Link(3, -1, 0, self(), &m);
    ASSERT_NE(nullptr, m);
    EXPECT_EQ(0, ExpireManager::SharingMode());
    m->RemoveExpiredFiles(dir.c_str(), "base", 3, -1, nullptr);
    EXPECT_EQ((Names{made[2], made[3], made[4], "base.notes-for-operators.txt"}), present("base."));
    EXPECT_EQ(1u, present("other.").size());
    EXPECT_EQ(3u, m->TrackedFiles());
    m->Unlink();
    EXPECT_EQ(-1, ExpireManager::SharingMode());
}

TEST_F(Expiry, OnlyRegularFilesAreDeleted) {
    std::string victim = dir + "/victim";
    std::ofstream(victim) << "victim";
    std::string link = make("base", 3000);
    ASSERT_EQ(0, unlink((dir + "/" + link).c_str()));
    ASSERT_EQ(0, symlink(victim.c_str(), (dir + "/" + link).c_str()));
    std::string sub = make("base", 2000);
    ASSERT_EQ(0, unlink((dir + "/" + sub).c_str()));
    ASSERT_EQ(0, mkdir((dir + "/" + sub).c_str(), 0755));
    std::string plain = make("base", 1000), kept = make("base", 10);
    ExpireManager* m = nullptr;
    ExpireManager::Link(1, -1, 0, self(), &m);
    m->RemoveExpiredFiles((dir + "/").c_str(), "base", 1, -1, nullptr);
    EXPECT_EQ((Names{link, sub, kept}), present("base."));
    struct stat64 st;
    ASSERT_EQ(0, lstat64((dir + "/" + link).c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_TRUE(std::ifstream(victim).good());
    EXPECT_EQ(1u, m->TrackedFiles()); // what was not deleted is not tried again
    m->Unlink();
}

TEST_F(Expiry, DaysAreCountedFromNow) {
    std::string old = make("base", 49 * 3600), young = make("base", 47 * 3600);
    ExpireManager* m = nullptr;
    ExpireManager::Link(-1, 2, 0, self(), &m);
    // The segment names have run ahead of the clock: the age is still the clock's.
    char ahead[64];
    FakeClock::sec += 86400 * 5;
    logGetFileSuffix(ahead, sizeof ahead, 0, ".log");
    FakeClock::sec -= 86400 * 5;
    m->RemoveExpiredFiles(dir.c_str(), "base", -1, 2, nullptr);
    EXPECT_EQ((Names{young}), present("base."));
    m->Unlink();
}

TEST_F(Expiry, TwoServersShareOneManager) {
    for (int i = 4; i >= 1; i--) {
        make("a", 3600 + i * 60);
        make("b", 3600 + i * 60, 500);
    }
    std::string a = dir + "/a", b = dir + "/b";
    ConfiguredLog first(
        {{"all", a.c_str()}, {"expire", "5"}, {"share-expire", "yes"}, {"no-memory-mapping", "1"}});
    EXPECT_EQ(1, ExpireManager::SharingMode());
    EXPECT_EQ(5u, present("a.").size()); // four old ones and its own
    {
        ConfiguredLog second(
            {{"all", b.c_str()}, {"expire", "5"}, {"share-expire", "yes"}, {"no-memory-mapping", "1"}});
        // One list for both: ten files, five kept, the two open among them.
        Names left = present("a.");
        Names more = present("b.");
        left.insert(left.end(), more.begin(), more.end());
        EXPECT_EQ(5u, left.size());
        EXPECT_EQ(2u, present("a.").size());
        EXPECT_EQ(3u, present("b.").size());
    }
    EXPECT_EQ(1, ExpireManager::SharingMode());
}

TEST_F(Expiry, ATighterLimitDeletesAtOnce) {
    for (int i = 10; i >= 1; i--)
        make("app", 3600 + i * 60);
    std::string outputs = "memory," + dir + "/app";
    ConfiguredLog log({{"all", outputs.c_str()}, {"expire", "10"}, {"no-memory-mapping", "1"}});
    EXPECT_EQ(10u, present("app.").size()); // the newest ten of eleven, its own among them
    log.configure({{"all", outputs.c_str()}, {"expire", "3"}, {"no-memory-mapping", "1"}});
    Names three = present("app.");
    EXPECT_EQ(3u, three.size());
    log.configure({{"all", outputs.c_str()}, {"expire", "10"}, {"no-memory-mapping", "1"}});
    EXPECT_EQ(three, present("app."));
    EXPECT_EQ(3u, log.mentioning("expire").size()); // 10 file, 3 file, 10 file
}

// Records of about a kilobyte, numbered, and what a segment file holds of them.
constexpr int kNumbered = 30051;
void loadNumbered(TLogServerHandle* h) {
    LOG_MESSAGE_ENTRY row[] = {{LOG_LEVEL_STANDARD, kNumbered, 0, "rec %05d %s", kNumbered}};
    ASSERT_EQ(0, logLoadMessages(h, row, 1));
}
const std::string kPad(990, 'p');
std::vector<int> numbersIn(const std::string& path) {
    std::ifstream in(path);
    std::vector<int> v;
    for (std::string line; std::getline(in, line);)
        if (size_t at = line.find("rec "); at != std::string::npos)
            v.push_back(std::atoi(line.c_str() + at + 4));
    return v;
}

TEST_F(Expiry, ARelativeNameIsOneFileHoweverItIsWritten) {
    // The output names "app"; the folder's scan finds "./app...": one file.
    char cwd[4096];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
    ASSERT_EQ(0, chdir(dir.c_str()));
    {
        ConfiguredLog log({{"all", "app"}, {"segment", "100"}, {"expire", "1"}, {"no-memory-mapping", "1"}});
        loadNumbered(log.h);
        int i = 0;
        while (present("app.").size() < 2 && i < 1000)
            logMessage(log.h, kNumbered, i++, kPad.c_str());
        Names two = present("app.");
        ASSERT_EQ(2u, two.size());
        // Kept at the first switch: the one file to keep beside the new one.
        std::vector<int> first = numbersIn(dir + "/" + two[0]);
        ASSERT_FALSE(first.empty());
        EXPECT_EQ(0, first.front());
        EXPECT_EQ(i - 1, first.back());
        while (present("app.").size() < 3 && present("app.")[0] == two[0] && i < 2000)
            logMessage(log.h, kNumbered, i++, kPad.c_str());
        // The second switch: the first goes, the second stays beside the third.
        Names now = present("app.");
        EXPECT_EQ((Names{two[1], now.back()}), now);
    }
    ASSERT_EQ(0, chdir(cwd));
}

TEST_F(Expiry, SegmentNamesGoOnWhenDaylightSavingEnds) {
    ConfiguredLog log(
        {{"all", (dir + "/app").c_str()}, {"segment", "100"}, {"expire", "3"}, {"no-memory-mapping", "1"}},
        {}, 0, logtest::kSecond, 0);
    loadNumbered(log.h);
    // Summer time (one hour ahead) ends at 14:03:10 UTC, three seconds on.
    setenv("TZ", "AAA0BBB-1,M1.1.0/0,M5.1.3/15:03:10", 1);
    tzset();
    struct tm before, after;
    time_t t = logtest::kSecond, t2 = logtest::kSecond + 3;
    localtime_r(&t, &before);
    localtime_r(&t2, &after);
    ASSERT_TRUE(before.tm_isdst > 0 && after.tm_isdst == 0 && after.tm_hour < before.tm_hour);
    int records = 0;
    for (; records < 1200; records++) {
        if (records % 50 == 49)
            FakeClock::sec++; // two segments a second
        logMessage(log.h, kNumbered, records, kPad.c_str());
    }
    logFlush(log.h);
    logtest::useUtc();
    // The three segments kept at the last switch and the one opened there
    // are the last four made, and their names sort in the order they were made.
    Names kept = present("app.");
    ASSERT_EQ(4u, kept.size());
    std::vector<int> all;
    for (const std::string& n : kept) {
        std::vector<int> v = numbersIn(dir + "/" + n);
        ASSERT_FALSE(v.empty()) << n;
        all.insert(all.end(), v.begin(), v.end());
    }
    ASSERT_EQ(records - 1, all.back());
    for (size_t k = 1; k < all.size(); k++)
        ASSERT_EQ(all[k - 1] + 1, all[k])
            << "at " << k << " of " << kept[0] << " " << kept[1] << " " << kept[2] << " " << kept[3];
}

TEST(ExpiryPath, NamesAreComparedNormalised) {
    const std::pair<const char*, const char*> cases[] = {{"app", "app"},
                                                         {"./app", "app"},
                                                         {".//app", "app"},
                                                         {"logs//./app", "logs/app"},
                                                         {"/var/./log//app", "/var/log/app"},
                                                         {"../x/./y", "../x/y"},
                                                         {".", "."},
                                                         {"./", "."}};
    for (const auto& [in, out] : cases)
        EXPECT_EQ(out, logNormalisePath(in)) << in;
}

TEST(ExpirySuffix, TheSegmentForm) {
    EXPECT_TRUE(logIsSegmentSuffix("20240131_235959_042.log", 23));
    for (const char* not_one :
         {"notes-for-operators.txt", "20240131_235959_042.txt", "2024013a_235959_042.log",
          "20240131-235959_042.log", "20240131_235959_42.log"})
        EXPECT_FALSE(logIsSegmentSuffix(not_one, std::strlen(not_one))) << not_one;
}

} // namespace

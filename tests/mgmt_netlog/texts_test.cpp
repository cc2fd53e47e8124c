// The network output's events, as the log writes them.
#include "netlog_testing.h"

using namespace netlogtest;

// The log is opened without a cluster, since only its message table is needed to format the texts.
// Later checks use EXPECT, so a mismatch still reaches logClose.
TEST(NetOutputTexts, TheConnectionEventsTheDisabledOutputAndLostRecords) {
    TLogServerHandle* h = nullptr;
    CfgApplication app{};
    char name[] = "texts";
    app.name = name;
    ASSERT_EQ(0, logOpen(&h, &app, nullptr));
    struct Row {
        int id;
        int level;
        std::string text;
    };
    char buf[512];
    // Each call formats into the same buf, so the result is copied into a std::string before the
    // next call overwrites it.
    auto fmt = [&](int id, auto... args) {
        return std::string(logFormatMessage(h, id, buf, sizeof buf, args...));
    };
    const Row rows[] = {
        {4500, LOG_LEVEL_TRACE, fmt(4500, "Message server", "ms1", "host1", 4000)},
        {4502, LOG_LEVEL_STANDARD, fmt(4502, "Message server", "ms1", "host1", 4000, "111")},
        {4503, LOG_LEVEL_STANDARD, fmt(4503, "Message server", "ms1", "host1", 4000)},
        {4504, LOG_LEVEL_STANDARD, fmt(4504, "Message server", "ms1", "host1", 4000)},
        {9900, LOG_LEVEL_DEBUG, fmt(9900, "Network output disabled, cluster undefined")},
        {kLogNetLostRecords, LOG_LEVEL_STANDARD,
         fmt(kLogNetLostRecords, 12, "network", "the log closed before the message server took them")},
        {kLogNetLostRecords, LOG_LEVEL_STANDARD,
         fmt(kLogNetLostRecords, 500, "network",
             "the spool file '/var/spool/lognet-0.qsp' was cut: it ends after 500 of its 1000 records")},
        {kLogNetLostRecords, LOG_LEVEL_STANDARD,
         fmt(kLogNetLostRecords, 1000, "network", "the spool file '/var/spool/lognet-1.qsp' is missing")},
    };
    // Paired with rows by index, so a new row needs its text at the same position. For example,
    // the arguments 12, "network" and a reason become "12 records of the network output were lost:
    // " followed by that reason.
    const char* expected[] = {
        "Connecting to Message server 'ms1' at host 'host1', port 4000",
        "Cannot connect to Message server 'ms1' at host 'host1', port 4000, reason '111'",
        "Connected to Message server 'ms1' at host 'host1', port 4000",
        "Connection to Message server 'ms1' at host 'host1', port 4000 lost",
        "Network output disabled, cluster undefined",
        "12 records of the network output were lost: the log closed before the message server took them",
        "500 records of the network output were lost: the spool file '/var/spool/lognet-0.qsp' was cut: it "
        "ends after 500 of its 1000 records",
        "1000 records of the network output were lost: the spool file '/var/spool/lognet-1.qsp' is missing",
    };
    // The bound comes from rows alone; a shorter expected would be read past its end.
    for (std::size_t k = 0; k < std::size(rows); ++k) {
        SCOPED_TRACE(rows[k].id);
        EXPECT_EQ(rows[k].text, expected[k]);
        // Without this flag an id absent from CommonLmsMessages would pass unnoticed, because the
        // level comparison would never run. The search does not stop at a match, so a duplicate id
        // has its level checked too.
        bool found = false;
        for (int i = 0; i < CommonLmsMessagesSize; ++i)
            if (CommonLmsMessages[i].id == rows[k].id) {
                found = true;
                EXPECT_EQ(CommonLmsMessages[i].level, rows[k].level);
            }
        EXPECT_TRUE(found);
    }
    logClose(h);
}

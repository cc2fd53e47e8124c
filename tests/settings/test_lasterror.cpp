// The last-error store: library-wide and per-port codes.
#include "SettingsFixture.h"
#include "settings/LastError.h"

namespace {

class LastErrorTest : public SettingsTest {};

TEST_F(LastErrorTest, PortCodesLiveOnThePortRecord) {
    LastError le;
    EXPECT_EQ(le.getLastError(), 0);
    EXPECT_EQ(le.getLastError(7), 0);
    tables.ports[5] = FakePort{};
    // Setting a port's code also sets the library-wide code, which is why both reads below give
    // -7.
    le.setLastError(-7, 5);
    EXPECT_EQ(le.getLastError(5), -7);
    EXPECT_EQ(le.getLastError(), -7);
    le.setLastError(-5);
    EXPECT_EQ(le.getLastError(5), -7) << "the library-wide setter leaves the port alone";
    EXPECT_EQ(le.getLastError(), -5);
    le.setLastError(-1);
    EXPECT_EQ(le.getLastError(9), -1) << "a port never given a code reads the library-wide code";
    // The -7 was held on the record and goes with it, so port 5 falls back to the library-wide -1.
    tables.ports.erase(5);
    EXPECT_EQ(le.getLastError(5), -1);
}

// A port without a record keeps the code last recorded on it: the library-wide
// code is the last call's on any port (another driver thread's, mostly 0).
TEST_F(LastErrorTest, PortWithoutARecordKeepsItsOwnCode) {
    LastError le;
    le.setLastError(-7, 9);
    EXPECT_EQ(le.getLastError(9), -7);
    EXPECT_EQ(le.getLastError(), -7);
    // 0 counts as a recorded code: port 10 goes on reading 0 after the library-wide code becomes
    // -12, while port 11, never given one, reads -12.
    le.setLastError(0, 10);
    le.setLastError(-12);
    EXPECT_EQ(le.getLastError(9), -7) << "another port's call or a library-wide code replaced it";
    EXPECT_EQ(le.getLastError(10), 0);
    EXPECT_EQ(le.getLastError(11), -12);
    // Once port 9 has a record, setting a code there must also discard the -7 kept without one.
    // Otherwise that -7 would return when the record is erased.
    tables.ports[9] = FakePort{};
    le.setLastError(0, 9);
    le.setLastError(-12);
    tables.ports.erase(9);
    EXPECT_EQ(le.getLastError(9), -12) << "a code kept before the record came back after it went";
    tables.requests[40] = 12;
    le.setLastErrorRqid(-11, 40);
    EXPECT_EQ(le.getLastError(12), -11) << "a request's code on its port without a record";
    le.setLastError(-5, ksNO_PORT);
    le.setLastError(-1);
    EXPECT_EQ(le.getLastError(ksNO_PORT), -1) << "no port reads the library-wide code";
}

TEST_F(LastErrorTest, ByRequestIdReachesThePortOfAnActiveRequest) {
    LastError le;
    tables.ports[3] = FakePort{};
    tables.requests[40] = 3;
    le.setLastErrorRqid(-11, 40);
    EXPECT_EQ(le.getLastError(3), -11);
    EXPECT_EQ(le.getLastError(), -11);
    // Request 41 leads to no port, so the library-wide code changes alone and port 3 keeps -11.
    le.setLastErrorRqid(-12, 41); // no longer in the table
    EXPECT_EQ(le.getLastError(), -12);
    EXPECT_EQ(le.getLastError(3), -11);
}

} // namespace

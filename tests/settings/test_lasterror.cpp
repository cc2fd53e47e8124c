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
    le.setLastError(-7, 5);
    EXPECT_EQ(le.getLastError(5), -7);
    EXPECT_EQ(le.getLastError(), -7);
    le.setLastError(-5);
    EXPECT_EQ(le.getLastError(5), -7) << "the library-wide setter leaves the port alone";
    EXPECT_EQ(le.getLastError(), -5);
    le.setLastError(-7, 9);
    EXPECT_EQ(le.getLastError(9), -7) << "a port without a record reads the library-wide code";
    le.setLastError(-1);
    EXPECT_EQ(le.getLastError(9), -1);
    tables.ports.erase(5);
    EXPECT_EQ(le.getLastError(5), -1);
}

TEST_F(LastErrorTest, ByRequestIdReachesThePortOfAnActiveRequest) {
    LastError le;
    tables.ports[3] = FakePort{};
    tables.requests[40] = 3;
    le.setLastErrorRqid(-11, 40);
    EXPECT_EQ(le.getLastError(3), -11);
    EXPECT_EQ(le.getLastError(), -11);
    le.setLastErrorRqid(-12, 41); // no longer in the table
    EXPECT_EQ(le.getLastError(), -12);
    EXPECT_EQ(le.getLastError(3), -11);
}

} // namespace

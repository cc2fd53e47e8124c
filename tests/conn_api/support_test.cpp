// Object lists, number texts, command-line lookups, one-shot timers over the
// library, and the server registry.
#include "api_testing.h"

#include "kestova/gsupport.h"

#include <climits>
#include <cstring>
#include <thread>

using namespace api_testing;

TEST(Support, ObjectLists) {
    PLIST l = ListCreate();
    int a = 1, b = 2, c = 3;
    EXPECT_EQ(nullptr, ListFindByPtr(l, &a));
    // The node is kept to be found and removed later. With a then added at the head and c at the
    // tail, the order is a, b, c.
    PNODE nb = ListAddTail(l, &b);
    ListAddHead(l, &a);
    ListAddTail(l, &c);
    EXPECT_EQ(3u, l->nObjectsCount);
    EXPECT_EQ(&a, l->pNodeHead->pObject);
    EXPECT_EQ(&c, l->pNodeTail->pObject);
    EXPECT_EQ(nb, ListFindByPtr(l, &b));
    // The callback answers like a comparison: 0 means found.
    PNODE byData = ListFindByData(l, &c, [](void* p, void* o) {
        return *static_cast<const int*>(p) == *static_cast<const int*>(o) ? 0 : 1;
    });
    EXPECT_EQ(&c, byData->pObject);
    // Taking out the middle node must join its neighbours, so the head's next is now the tail.
    ListRemoveNode(l, nb);
    EXPECT_EQ(2u, l->nObjectsCount);
    EXPECT_EQ(l->pNodeTail, l->pNodeHead->pNodeNext);
    ListRemoveAllNodes(l);
    EXPECT_EQ(nullptr, l->pNodeHead);
    // The only node is head and tail at once, so removing it must clear both ends.
    PNODE only = ListAddTail(l, &a);
    ListRemoveNode(l, only);
    EXPECT_EQ(nullptr, l->pNodeHead);
    EXPECT_EQ(nullptr, l->pNodeTail);
    EXPECT_EQ(0u, l->nObjectsCount);
    // One null hook changes nothing.
    __install_list_block_allocator(nullptr, [](PNODE) {});
    // Adding and deleting after that call shows that nodes are still made and freed as before. The
    // list is deleted with one node still in it.
    ListAddTail(l, &a);
    ListDelete(l);
}

// Rounded as the quotient and remainder rule says, in 64 bits, clamped to int.
TEST(Support, DivideInts) {
    // A remainder of half the divisor or more rounds up: 7 / 2 is 3 with remainder 1, giving 4,
    // and 5 / 3 is 1 with remainder 2, giving 2. A zero divisor gives -1. INT_MIN / -1 would be
    // 2147483648, one more than an int holds, so it is clamped to INT_MAX.
    struct Case {
        int dividend, divisor, quotient;
    } cases[] = {
        {7, 2, 4},           {5, 3, 2},       {1, 0, -1},      {6, 2, 3},
        {INT_MAX, 2, 1073741824}, {INT_MAX, 1, INT_MAX}, {INT_MIN, 1, INT_MIN},
        {INT_MIN, -1, INT_MAX}, // no int quotient: it once trapped
        {INT_MIN, 2, -1073741824},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DivideInts(c.dividend, c.divisor), c.quotient) << c.dividend << " / " << c.divisor;
}

TEST(Support, NumbersAndCommandLine) {
    EXPECT_STREQ("0", My_itoa(0));
    EXPECT_STREQ("4294967295", My_itoa(UINT_MAX));
    EXPECT_STREQ("-2147483648", My_itoas(INT_MIN));
    EXPECT_STREQ("42", My_itoas(42));
    EXPECT_STREQ(sizeof(unsigned long) == 8 ? "18446744073709551615" : "4294967295",
                 My_ltoa(static_cast<unsigned long>(-1)));
    // Each thread has its own buffer.
    const char* mine = My_itoa(111);
    // The join makes sure the other thread has written its text before the check; with a shared
    // buffer, mine would now read 999.
    std::thread([] { My_itoa(999); }).join();
    EXPECT_STREQ("111", mine);
    EXPECT_EQ('[', GetDateTimeString(0)[0]);
    EXPECT_STREQ("8.1.300.00", gsupport_get_version_info());

    char a0[] = "app", a1[] = "-x", a2[] = "v", a3[] = "-last";
    char* argv[] = {a0, a1, a2, a3};
    EXPECT_STREQ("v", ParamGetValue(4, argv, "-x", "d"));
    // "-last" is present but nothing follows it, so the default is returned. The program name in
    // argv[0] is not searched, neither here nor by ParamIsPresent.
    EXPECT_STREQ("d", ParamGetValue(4, argv, "-last", "d"));
    EXPECT_STREQ("d", ParamGetValue(4, argv, "app", "d"));
    EXPECT_EQ(1, ParamIsPresent(4, argv, "-last"));
    EXPECT_EQ(0, ParamIsPresent(4, argv, "app"));
}

TEST(Support, OneShotTimersOverTheLibrary) {
    ASSERT_EQ(0, ConnStartup(0, 0, nullptr));
    // The callbacks are lambdas without captures, so the counter has to be static. A static is
    // initialised only once, hence the reset for repeated runs.
    static int fired = 0, five = 5;
    fired = 0;
    EXPECT_EQ(nullptr, TimerCreate(1, nullptr, nullptr));
    void* t = TimerCreate(
        0, [](void* p) { fired += *static_cast<int*>(p); }, &five);
    ASSERT_NE(nullptr, t);
    int64_t t0 = NowMs();
    EXPECT_TRUE(WaitFor([] { return fired != 0; }, Pump, 5000));
    // The clock is read after the timer was made, so slightly less than 2000 ms may be measured;
    // 1800 leaves room for that while still ruling out a timer of one second.
    EXPECT_GE(NowMs() - t0, 1800); // 0 seconds means 2
    EXPECT_EQ(5, fired);
    EXPECT_EQ(0, TimerDelete(nullptr));
    void* gone = TimerCreate(
        1, [](void*) { fired = 100; }, nullptr);
    // The result is 1 when a waiting timer was removed and 0 for null. The first timer has already
    // fired and is not deleted.
    EXPECT_EQ(1, TimerDelete(gone));
    ConnCleanup();
    // Without an instance the library refuses; the bounded retry gives null.
    EXPECT_EQ(nullptr, TimerCreate(
                           1, [](void*) {}, nullptr));
}

TEST(Support, ServerRegistryRolesAndDeadlines) {
    server_info* a = server_info_set(101, "srv-a", "app", "secret", nullptr);
    server_info* b = server_info_set(102, "srv-b", "app", nullptr, nullptr);
    server_info_set_location(101, "127.0.0.1", 5000, 7);
    server_info_set_location(102, "127.0.0.1", 5001, 7);
    EXPECT_STREQ("secret", server_info_get_appl_passwd(101));
    EXPECT_EQ(nullptr, server_info_get_appl_passwd(102));
    EXPECT_EQ(7, server_info_get_cluster_id(102));
    EXPECT_EQ(0, server_info_get_cluster_id(999));
    EXPECT_EQ(b, server_info_find_by_location("127.0.0.1", 5001, 7));
    EXPECT_EQ(0, server_info_is_redundant(7));

    // Both records start as primary, flag 1. Making a primary turns b into backup with 0x10 added,
    // 18 in all. Making a backup then returns 102, the new primary, and b's flags are 1 again.
    // Asking for the same role twice gives -5.
    a->srv_flags = 1;
    b->srv_flags = 1;
    EXPECT_EQ(101, server_info_set_role(a, 1));
    EXPECT_EQ(2 | 0x10, b->srv_flags);
    EXPECT_EQ(101, server_info_find_primary(7));
    EXPECT_EQ(102, server_info_set_role(a, 2));
    EXPECT_EQ(1, b->srv_flags);
    EXPECT_EQ(-5, server_info_set_role(a, 2));
    EXPECT_EQ(-1, server_info_set_role(nullptr, 1));
    EXPECT_EQ(1, server_info_is_redundant(7));
    // The walk starts at -5 and continues from the number last returned, until 0 marks the end.
    EXPECT_EQ(102, server_info_get_next(7, -5)); // newest first
    EXPECT_EQ(101, server_info_get_next(7, 102));
    EXPECT_EQ(0, server_info_get_next(7, 101));
    server_info_set_status(101, 256);
    int other = -1;
    // Status and role are added into one number: 256 and the backup role 2 make 258.
    EXPECT_EQ(256 + 2, server_info_get_cluster_stat(7, 101, &other));
    EXPECT_EQ(1, other);
    server_info_print(nullptr);

    // A passed deadline calls back; the callback may delete its own record.
    server_info_set_sync_timer(a, 1500);
    server_info_set_sync_timer(b, 0);
    // The zero deadline of b has already passed, so b is deleted from inside the check, which must
    // not touch that record afterwards. The result is the time left to a's deadline, at most 1500
    // ms and a little less for the time already gone.
    int left = server_info_check_sync_timers(7, [](server_info* si) { server_info_delete(si->srv_fd); });
    EXPECT_GT(left, 1300);
    EXPECT_LE(left, 1500);
    EXPECT_EQ(nullptr, server_info_find_by_fd(102));
    // A negative time removes the deadline. With none left the check returns 0 and has no use for
    // a callback, so null will do.
    server_info_set_sync_timer(a, -1);
    EXPECT_EQ(0, server_info_check_sync_timers(7, nullptr));
    server_info_delete(101);
    EXPECT_EQ(nullptr, server_info_find_by_cluster(7));
    server_info_delete(101);
}

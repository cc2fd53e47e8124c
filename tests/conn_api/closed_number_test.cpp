// A connection's socket closed behind the library's back, its number taken by
// a socket the library has not met (the application's own, or one still
// waiting to enter a busy queue): closing the connection, at once or as a
// close the loop finishes later, leaves that socket open. Under each provider
// and both threading models.
#include "loop_testing.h"

#include <fcntl.h>
#include <sys/stat.h>

using namespace loop_testing;

namespace {

ino_t InodeOf(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 ? st.st_ino : 0;
}

} // namespace

TEST_P(LoopThreads, ClosingAConnectionLeavesOpenTheSocketThatTookItsNumber) {
    struct Case {
        const char* what;
        bool loopThread; // a loop thread in its wait: the close is finished by it
    };
    std::vector<Case> cases = {{"closed by the thread that polls", false}};
    if (Mt())
        cases.push_back({"closed while a loop thread waits", true});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig(Provider(), Model());
        ASSERT_EQ(0, rig.rc);
        int port = 0;
        int ls = RawListen(port);
        ASSERT_GE(ls, 0);
        EventsSeen seen;
        const Connected conn = ConnectToListener(CONN_PROTO_SIMPLE, port, ls, seen);
        ASSERT_GT(seen.connected, 0) << "the connection never connected";
        CONN_HANDLE* h = conn.h;
        int peer = conn.peer;
        if (c.loopThread) {
            rig.Loops(1);
            LetLoopsSettle();
        }

        // Someone closes the connection's socket without telling the library,
        // and the next socket made gets its number.
        const int number = static_cast<int>(reinterpret_cast<intptr_t>(h));
        ASSERT_EQ(0, close(number));
        int mine = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(number, mine) << "the new socket did not get the closed number";
        const ino_t inode = InodeOf(mine);

        ConnClose(h, 0);
        if (c.loopThread)
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        else
            for (int i = 0; i < 5; ++i)
                PollPass();
        EXPECT_NE(-1, fcntl(mine, F_GETFD)) << "the library closed a socket that was not its own";
        EXPECT_EQ(inode, InodeOf(mine));
        rig.Stop();
        close(mine);
        close(peer);
        close(ls);
    }
}

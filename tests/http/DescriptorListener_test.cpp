// The listening socket under a process that has run out of descriptors, and
// under a queue of connections longer than it takes at once.
#include "TestSupport.h"
#include "http/DescriptorListener.h"

#include <gtest/gtest.h>

#include <QObject>

#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

bool connectTo(int fd, quint16 port)
{
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

TEST(DescriptorListener, AcceptsAgainOnceDescriptorsAreFreeAfterRunningOut)
{
    std::vector<qintptr> accepted;
    DescriptorListener listener([&](qintptr d) { accepted.push_back(d); }, nullptr);
    ASSERT_TRUE(listener.listenDeep(QHostAddress::LocalHost, 0));
    // The clients' own sockets are made while descriptors are plentiful.
    const int first = ::socket(AF_INET, SOCK_STREAM, 0);
    const int second = ::socket(AF_INET, SOCK_STREAM, 0);

    // Every descriptor below a lowered limit taken, the first client comes.
    rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = rlim_t(std::max(first, second) + 64);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> taken;
    for (int fd; (fd = ::dup(first)) >= 0;)
        taken.push_back(fd);
    ASSERT_TRUE(connectTo(first, listener.serverPort()));
    // Watched without a slot of the test's own: with no descriptor left the
    // sanitizer cannot check a call it has not seen before.
    const bool refused = testsupport::waitFor([&] { return listener.acceptPaused(); });
    for (int fd : taken)
        ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_TRUE(refused);
    EXPECT_TRUE(accepted.empty());

    // Descriptors free again: the waiting client is taken, and a new one.
    EXPECT_TRUE(testsupport::waitFor([&] { return accepted.size() == 1; })) << accepted.size();
    ASSERT_TRUE(connectTo(second, listener.serverPort()));
    EXPECT_TRUE(testsupport::waitFor([&] { return accepted.size() == 2; })) << accepted.size();
    for (qintptr fd : accepted)
        ::close(int(fd));
    ::close(first);
    ::close(second);
}

TEST(DescriptorListener, ALongQueueIsTakenInTurnsThatLetTheThreadsOtherWorkRun)
{
    // Under a flood the queue refills as fast as it is taken: the thread's
    // other work (the deletion of the connections it closed, the handshakes
    // of new clients) must run before the queue is empty.
    QObject context;
    std::vector<qintptr> accepted;
    int acceptedWhenOtherWorkRan = -1;
    DescriptorListener listener(
        [&](qintptr d) {
            accepted.push_back(d);
            if (accepted.size() == 1)
                QMetaObject::invokeMethod(
                    &context, [&] { acceptedWhenOtherWorkRan = int(accepted.size()); }, Qt::QueuedConnection);
        },
        nullptr);
    ASSERT_TRUE(listener.listenDeep(QHostAddress::LocalHost, 0));
    // Connected by the system while this thread does nothing else: all of
    // them wait in the queue when the listener first looks.
    const int waiting = 4 * DescriptorListener::kAcceptBatch;
    std::vector<int> clients;
    for (int i = 0; i < waiting; ++i) {
        clients.push_back(::socket(AF_INET, SOCK_STREAM, 0));
        ASSERT_TRUE(connectTo(clients.back(), listener.serverPort())) << i;
    }
    EXPECT_TRUE(testsupport::waitFor([&] { return int(accepted.size()) == waiting; })) << accepted.size();
    EXPECT_GT(acceptedWhenOtherWorkRan, 0);
    EXPECT_LT(acceptedWhenOtherWorkRan, waiting);
    for (qintptr fd : accepted)
        ::close(int(fd));
    for (int fd : clients)
        ::close(fd);
}

} // namespace

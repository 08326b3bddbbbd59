// The CM proxy's notify with real user CM files: the search reaches the connections of
// the other applications' files on the adapter by their addresses, and no longer reaches
// the files of an application whose control handle closed.
#include <ws2def.h>

#include <thread>

#include "rdma/cma.h"
#include "uverbs/ucma_seams.h"
#include "uverbs_fixture.h"

namespace {

using namespace uvtest;

class CmProxyNotifyTest : public UverbsRealTest {
protected:
    // A connection id of the library's UCMA file with the given local and remote
    // addresses (network order): its id.
    LONG Connection(UserLib& lib, ULONG local, USHORT localPort, ULONG remote, USHORT remotePort)
    {
        UCHAR* resp = lib.Memory(4);
        const LONG r = lib.Ucma(0, Body(24).u64(0, 0x4444).u64(8, lib.Addr(resp)).u16(16, RDMA_PS_TCP), 4);
        if (r <= 0) return -1;
        const LONG id = (LONG)Get32(resp);
        rdma_cm_id* cm = ucma_test_cm_id(FileOf(lib.app(), lib.ucma()), (ULONG)id);
        if (cm == nullptr) return -1;
        cm->src_addr.Ipv4.sin_family = AF_INET;
        cm->src_addr.Ipv4.sin_addr.s_addr = local;
        cm->src_addr.Ipv4.sin_port = localPort;
        cm->dst_addr.Ipv4.sin_family = AF_INET;
        cm->dst_addr.Ipv4.sin_addr.s_addr = remote;
        cm->dst_addr.Ipv4.sin_port = remotePort;
        return id;
    }
    static Bytes Notice(ULONG local, USHORT localPort, ULONG remote, USHORT remotePort)
    {
        Bytes notice(290, 0);
        SOCKADDR_IN address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = remote;
        address.sin_port = remotePort;
        std::memcpy(notice.data(), &address, 16);
        address.sin_addr.s_addr = local;
        address.sin_port = localPort;
        std::memcpy(notice.data() + 16, &address, 16);
        const USHORT length = 4;
        std::memcpy(notice.data() + 32, &length, 2);
        return notice;
    }
    // The answer the proxy's notify wrote.
    LONG Notify(UserLib& proxy, const Bytes& notice)
    {
        App::Answer a = proxy.app().Ioctl(proxy.ucma(), ndtest::kProxyNotify, notice, 4);
        EXPECT_EQ(a.status, STATUS_SUCCESS);
        EXPECT_EQ(a.bytes, 4u);
        return (LONG)Get32(a.out.data());
    }
    // The next event of the library's UCMA file: its type, or -1 when none came.
    LONG NextEvent(UserLib& lib)
    {
        UCHAR* resp = lib.Memory(324);
        if (lib.Ucma(12, Body(8).u64(0, lib.Addr(resp)), 324) <= 0) return -1;
        return (LONG)Get32(resp + 12);
    }
};

TEST_F(CmProxyNotifyTest, TheNotifyReachesTheConnectionWithItsAddressesInAnotherApplication)
{
    UserLib& proxy = NewLib();
    ASSERT_NE(proxy.OpenUcma(), nullptr);
    ASSERT_EQ(proxy.app().Ioctl(proxy.ucma(), ndtest::kProxyOpen).status, STATUS_SUCCESS);
    UserLib& a = NewLib();
    ASSERT_NE(a.OpenUcma(), nullptr);
    UserLib& b = NewLib();
    ASSERT_NE(b.OpenUcma(), nullptr);
    ASSERT_GE(Connection(a, 0x0100000a, 0x1111, 0x0200000a, 0x2222), 0);
    ASSERT_GE(Connection(b, 0x0100000a, 0x1112, 0x0200000a, 0x2222), 0);

    struct Row {
        const char* what;
        Bytes notice;
        LONG answer;
        UserLib* reached;
    };
    const Row rows[] = {
        {"no such connection", Notice(0x0100000a, 0x1113, 0x0200000a, 0x2222), -11, nullptr},
        {"another remote port", Notice(0x0100000a, 0x1111, 0x0200000a, 0x2223), -11, nullptr},
        {"another remote address", Notice(0x0100000a, 0x1111, 0x0300000a, 0x2222), -11, nullptr},
        {"b's connection", Notice(0x0100000a, 0x1112, 0x0200000a, 0x2222), 0, &b},
        {"a's connection", Notice(0x0100000a, 0x1111, 0x0200000a, 0x2222), 0, &a},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(Notify(proxy, r.notice), r.answer) << r.what;
        if (r.reached != nullptr) {
            EXPECT_EQ(NextEvent(*r.reached), (LONG)RDMA_CM_EVENT_DUPLICATE_DREQ) << r.what;
        }
    }
    EXPECT_EQ(NextEvent(a), -1) << "one disconnect each";
    EXPECT_EQ(NextEvent(b), -1) << "one disconnect each";

    // Once b's control handle closed, its files are out of the table: the search no
    // longer finds them, though the handle that holds b's file is still open.
    ASSERT_EQ(g7::UserCloseHandle(b.app().process, b.control()), STATUS_SUCCESS);
    EXPECT_EQ(Notify(proxy, Notice(0x0100000a, 0x1112, 0x0200000a, 0x2222)), -11);
    EXPECT_EQ(Notify(proxy, Notice(0x0100000a, 0x1111, 0x0200000a, 0x2222)), 0);
}

// The search holds another application's UCMA file while it visits it: that
// application may close every handle meanwhile, and the file's last reference then
// goes in the proxy's request, after the application's context is gone.
TEST_F(CmProxyNotifyTest, AFileTheSearchHoldsMayOutliveItsApplicationsHandles)
{
    UserLib& proxy = NewLib();
    ASSERT_NE(proxy.OpenUcma(), nullptr);
    ASSERT_EQ(proxy.app().Ioctl(proxy.ucma(), ndtest::kProxyOpen).status, STATUS_SUCCESS);
    UserLib& a = NewLib();
    ASSERT_NE(a.OpenUcma(), nullptr);
    ib_file* file = FileOf(a.app(), a.ucma());
    // The visit of a's file waits for its mutex while the search holds the file.
    ucma_test_lock_file(file, true);
    LONG answer = 1;
    std::thread search([&] {
        g7::MachineScope scope(machine());
        answer = Notify(proxy, Notice(0x0100000a, 0x1111, 0x0200000a, 0x2222));
    });
    for (int i = 0; i < 2000000 && ReadAcquire(&file->refcount) < 2; i++)
        std::this_thread::yield();
    ASSERT_EQ(ReadAcquire(&file->refcount), 2) << "the search holds the file";
    EXPECT_EQ(a.app().CloseAll(), STATUS_SUCCESS);
    ucma_test_lock_file(file, false);
    search.join();
    EXPECT_EQ(answer, -11);
}

}  // namespace

// Session resources: ISIDs, source ports, the reuse of a closed session's resources,
// the crash-dump context and counted wide names.
#include <algorithm>
#include <cstring>

#include "driver/session_resources.h"
#include "g7/faults.h"
#include "g7/pool.h"
#include "iser_fixture.h"
#include "iscsi/driver_services.h"
#include "iscsi/login.h"
#include "iscsi/os.h"
#include "iscsi/session.h"

namespace iser_test {
namespace {

// Starts an adapter for each test and hands out sessions that carry command contexts. Tests call
// the resource functions directly and then look at the adapter, at the driver-wide ISID table or
// at the pool counts to see what was taken and what came back.
class IserSessionResourcesTest : public IserDriverTest {
protected:
    void SetUp() override
    {
        IserDriverTest::SetUp();
        Start();
        // Events written while the adapter starts are dropped here, so a test can compare
        // TakeEvents() with an exact list.
        TakeEvents();
    }

    iscsi_session* NormalSession()
    {
        // TRUE asks for command contexts. The allocation leaves the type to the caller, so it is
        // set by hand below.
        iscsi_session* s = iscsi_initiator_session_alloc(ext_, TRUE);
        EXPECT_NE(s, nullptr);
        s->type = ISCSI_SESSION_TYPE_NORMAL;
        return s;
    }
};

TEST_F(IserSessionResourcesTest, ADuplicateIsidIsRetriedWithTheQualifierTwoHigher)
{
    iscsi_session* first = NormalSession();
    iscsi_session* second = NormalSession();
    ASSERT_EQ(iscsi_session_isid_generate(first, 0x0100007f, 3260), 0);
    // The same address and port as the first session, so the ISID generated first is already in
    // the table and the qualifier d has to move on by 2.
    ASSERT_EQ(iscsi_session_isid_generate(second, 0x0100007f, 3260), 0);
    EXPECT_EQ(second->isid.d, static_cast<USHORT>(first->isid.d + 2));
    ULONG64 words[2] = {};
    // The table keeps an ISID as a 64-bit word, so the eight bytes starting at isid are what its
    // slots are compared with.
    memcpy(&words[0], &first->isid, 8);
    memcpy(&words[1], &second->isid, 8);
    int found = 0;
    // The || is evaluated before the +=, so a slot adds 1 when it holds either word; two sessions
    // make 2.
    for (ULONG64 isid : QviserDriver.isidTable) found += isid == words[0] || isid == words[1];
    EXPECT_EQ(found, 2);
    iscsi_session_free(first);
    iscsi_session_free(second);
    for (ULONG64 isid : QviserDriver.isidTable) EXPECT_TRUE(isid != words[0] && isid != words[1]);
    // No event means that both removals found their entry: RemoveISID warns about an ISID that is
    // not in the table.
    EXPECT_TRUE(TakeEvents().empty());
}

TEST_F(IserSessionResourcesTest, AFullIsidTableAndAMissingIsidAreWarnings)
{
    // Slot i holds 0x1000 + i, which leaves no slot free. 0x42 is in none of them, while 0x1005 is
    // the value of slot 5 and is refused as a duplicate.
    for (ULONG i = 0; i < ISER_ISID_TABLE_SIZE; i++) QviserDriver.isidTable[i] = 0x1000 + i;
    EXPECT_EQ(AddISID(ext_, 0x42), STATUS_SUCCESS) << "accepted without being recorded";
    EXPECT_EQ(AddISID(ext_, 0x1005), STATUS_UNSUCCESSFUL);
    // The table belongs to the driver and not to the adapter, so the made-up entries must go. Once
    // it is empty, 0x1234 cannot be found.
    memset(QviserDriver.isidTable, 0, sizeof(QviserDriver.isidTable));
    EXPECT_EQ(RemoveISID(ext_, 0x1234), STATUS_UNSUCCESSFUL);
    // The list is exact, so it also shows that refusing the duplicate 0x1005 writes no event.
    EXPECT_EQ(TakeEvents(), (std::vector<std::string>{"isid table exhausted", "isid missing in isid table 0x1234"}));
}

TEST_F(IserSessionResourcesTest, SourcePortsRunFrom2049To2560AndTheSearchResumes)
{
    // The 512 ports run from 2049 to 2049 + 511 = 2560. None is put back in the loop, so the next
    // request finds nothing.
    for (int i = 0; i < 512; i++) ASSERT_EQ(GetSourcePortNumber(ext_), 2049 + i);
    EXPECT_EQ(GetSourcePortNumber(ext_), -1) << "the 513th";
    PutSourcePortNumber(ext_, 2100);
    EXPECT_EQ(GetSourcePortNumber(ext_), 2100);
    // The last port given was 2100. With 2049 and 2200 both free, a search going on from there
    // meets 2200 first and reaches 2049 only after wrapping round.
    PutSourcePortNumber(ext_, 2049);
    PutSourcePortNumber(ext_, 2200);
    EXPECT_EQ(GetSourcePortNumber(ext_), 2200) << "after the last port given, not from the start";
    EXPECT_EQ(GetSourcePortNumber(ext_), 2049);
    // These are the neighbours just below and just above the range. All 512 ports are out again at
    // this point, so if either call had freed one, the next request would not return -1.
    PutSourcePortNumber(ext_, 2048);
    PutSourcePortNumber(ext_, 2561);
    EXPECT_EQ(GetSourcePortNumber(ext_), -1) << "ports outside the range are not ours";
}

TEST_F(IserSessionResourcesTest, ASessionTakesOverAClosedSessionsResources)
{
    iscsi_session* first = NormalSession();
    EXPECT_EQ(first->free_commands.count, static_cast<LONG>(ISER_COMMAND_CONTEXTS));
    EXPECT_EQ(first->pdu_data.count, static_cast<LONG>(ISER_PDU_DATA_BUFFERS));
    void* block = first->command_block;
    iscsi_session_free(first);
    EXPECT_EQ(ext_->staleSessions.count, 1);

    // Counted while the first session's resources wait in staleSessions. Equal figures after the
    // next allocation mean that the command block and data buffers were taken over and not
    // allocated a second time.
    const uint64_t live = g7::PoolLiveCount(machine_, OS_POOL_TAG);
    const uint64_t bytes = g7::PoolLiveBytes(machine_, OS_POOL_TAG);
    iscsi_session* second = NormalSession();
    EXPECT_EQ(ext_->staleSessions.count, 0);
    EXPECT_EQ(second->command_block, block);
    EXPECT_EQ(second->pdu_data.count, static_cast<LONG>(ISER_PDU_DATA_BUFFERS));
    EXPECT_EQ(second->free_commands.count, static_cast<LONG>(ISER_COMMAND_CONTEXTS));
    EXPECT_EQ(g7::PoolLiveCount(machine_, OS_POOL_TAG), live) << "the old record went, the new one came";
    EXPECT_EQ(g7::PoolLiveBytes(machine_, OS_POOL_TAG), bytes);
    // Reusing the block is not enough: a context points to its session, and a pointer left from
    // the first one would lead to a freed record.
    iscsi_scsi_command* command = GetSC(second);
    ASSERT_NE(command, nullptr);
    EXPECT_EQ(command->session, second) << "the contexts were laid out for their new session";
    PutSC(second, command);
    iscsi_session_free(second);

    // A discovery session has no command contexts and gives its data buffers back.
    iscsi_session* discovery = iscsi_initiator_session_alloc(ext_, FALSE);
    ASSERT_NE(discovery, nullptr);
    EXPECT_EQ(discovery->command_block, nullptr);
    EXPECT_EQ(discovery->pdu_data.count, static_cast<LONG>(ISER_PDU_DATA_BUFFERS));
    discovery->type = ISCSI_SESSION_TYPE_DISCOVERY;
    iscsi_session_free(discovery);
    // This one entry is what freeing the second session left; the discovery session adds none.
    EXPECT_EQ(ext_->staleSessions.count, 1);
}

TEST_F(IserSessionResourcesTest, SessionResourcesThatCannotBeAllocatedFailTheSession)
{
    const uint64_t live = g7::PoolLiveCount(machine_, OS_POOL_TAG);
    // The record, the command block, then the data buffers: the 50th buffer fails.
    g7::InjectFault(machine_, "pool:sivb", {2 + 49, 1});
    EXPECT_EQ(iscsi_initiator_session_alloc(ext_, TRUE), nullptr);
    EXPECT_EQ(g7::PoolLiveCount(machine_, OS_POOL_TAG), live);
    EXPECT_EQ(TakeEvents(), (std::vector<std::string>{"Memory allocation error for session resources"}));
}

// Reads a 32-bit field at a byte offset of the dump context, by memcpy because a byte pointer
// promises no alignment.
ULONG U32(const UCHAR* p, ULONG offset)
{
    ULONG v;
    memcpy(&v, p + offset, sizeof(v));
    return v;
}

TEST_F(IserSessionResourcesTest, TheCrashDumpContextCarriesTheBootTarget)
{
    // Lives on this test's stack, and the adapter only borrows the pointer, so bootLogin is
    // cleared again at the end.
    plogin boot{};
    strcpy(boot.Password, "boot-secret-1");
    ext_->bootLogin = &boot;
    ext_->NumV4Address = 1;
    ext_->IpV4Address[0].address = 0x0A01A8C0;
    const UCHAR mac[6] = {0x02, 0x47, 0x37, 0, 0, 9};
    memcpy(ext_->PermanentMACAddress, mac, 6);
    BootSessionDetails& d = ext_->bootDetails;
    d.targetIpv4 = 0x0B01A8C0;
    d.targetPort = 3260;
    d.AuthType = 2;
    d.vlanEnabled = 1;
    d.vlanId = 42;
    d.headerDigest = 1;
    d.dataDigest = 0;
    strcpy(d.targetName, "iqn.target");
    strcpy(d.initiatorName, "iqn.initiator");
    strcpy(d.chapName, "boot-user");
    const UCHAR hop[6] = {0x0C, 1, 2, 3, 4, 5};
    memcpy(d.nextHopMac, hop, 6);
    ext_->bus.child.PortIds[VBD_PORT_ID_PORT_INDEX] = 0x0103;

    PrepareCrashDumpContext(ext_);
    // The offsets are written out as numbers because the layout itself is under test. The name
    // fields start 0x100 bytes apart, at 0x01C, 0x11C and 0x21C, and the password follows at
    // 0x31C.
    const UCHAR* c = ext_->dumpContext;
    EXPECT_EQ(U32(c, 0x000), 0x0A01A8C0u);
    EXPECT_EQ(U32(c, 0x004), 0x0B01A8C0u);
    EXPECT_EQ(U32(c, 0x008), 3260u);
    EXPECT_EQ(U32(c, 0x00C), 0x0103u);
    EXPECT_EQ(U32(c, 0x010), 2u);
    EXPECT_EQ(U32(c, 0x014), 1u);
    EXPECT_EQ(U32(c, 0x018), 42u);
    EXPECT_STREQ(reinterpret_cast<const char*>(c + 0x01C), "iqn.target");
    EXPECT_STREQ(reinterpret_cast<const char*>(c + 0x11C), "iqn.initiator");
    EXPECT_STREQ(reinterpret_cast<const char*>(c + 0x21C), "boot-user");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(c + 0x31C), 13), "boot-secret-1");
    EXPECT_EQ(memcmp(c + 0x450, mac, 6), 0);
    EXPECT_EQ(memcmp(c + 0x456, hop, 6), 0);
    // 0x03 is the low byte of the port index 0x0103, whose full word is at 0x00C. The digest
    // settings 1 and 0 differ, so swapping the two bytes after it would show.
    EXPECT_EQ(c[0x45C], 0x03);
    EXPECT_EQ(c[0x45D], 1);
    EXPECT_EQ(c[0x45E], 0);
    ULONG64 base, mapping;
    memcpy(&base, c + 0x460, 8);
    memcpy(&mapping, c + 0x468, 8);
    EXPECT_EQ(base, ext_->bus.child.RegisterBase);
    EXPECT_EQ(mapping, reinterpret_cast<ULONG64>(ext_->bus.child.RegisterMapping));
    EXPECT_EQ(U32(c, 0x470), ext_->bus.child.RegisterLength);
    // The boot CHAP secret's one further copy is this context: the adapter keeps none.
    const std::string secret = "boot-secret-1";
    const auto* bytes = reinterpret_cast<const UCHAR*>(ext_);
    // std::search returns the end of the range when nothing matches. The scan covers the adapter
    // structure's own bytes, not what its pointers lead to, so the login record and the dump
    // context are left out.
    EXPECT_EQ(std::search(bytes, bytes + sizeof(*ext_), secret.begin(), secret.end()), bytes + sizeof(*ext_));
    ext_->bootLogin = nullptr;
}

TEST(IserCountedNamesTest, NamesWidenAndNarrowByTheirFirst223Bytes)
{
    char name[256];
    // The filler makes the bytes behind the name recognisable: the name takes indexes 0 to 27, its
    // NUL index 28, and 'q' follows from 29 on.
    memset(name, 'q', sizeof(name));
    strcpy(name, "iqn.2001-04.com.example:disk");
    CountedWideName wide;
    ConvertAsciiToWideName(&wide, name);
    // The length counts bytes, not characters: 223 characters of two bytes each make 446, so index
    // 222 is the last one.
    EXPECT_EQ(wide.length, 446);
    EXPECT_EQ(wide.name[0], u'i');
    EXPECT_EQ(wide.name[222], u'q') << "bytes after the name's NUL come along";
    CountedWideName copy;
    CopyWideName(&copy, &wide);
    char back[256] = {};
    ConvertWideNameToAscii(back, &copy);
    // The NUL at index 28 was carried through both conversions, so the comparison ends there and
    // ignores the filler behind it.
    EXPECT_STREQ(back, "iqn.2001-04.com.example:disk");
}

}  // namespace
}  // namespace iser_test

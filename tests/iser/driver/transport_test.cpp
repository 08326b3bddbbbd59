// The iSER transport: data segments and their padding, the iSER header of reads and
// writes (STags, base offsets, immediate data), the release of registrations with and
// without the target's invalidation, PDUs that carry data, and processor choice.
#include <string>

#include "iscsi/conn_keys.h"
#include "iscsi/node.h"
#include "iscsi/scsi_command.h"
#include "login_fixture.h"

namespace iser_test {
namespace {

// The fourth argument of QviserInitializeDataMdl asks for padding: with 1 a segment of 13 bytes is
// described as 16 and counted in padCount, with 0 its length stays as given and the counter stands
// still.
TEST_F(IserLoginTest, DataSegmentsArePaddedToFourBytesOnlyInTheirOwnBuffers)
{
    alignas(8) UCHAR buffer[9000] = {};
    // The fill is nonzero so that the pad bytes can be told from bytes nobody wrote: the three
    // after the data must have turned from 0xAA to 0.
    std::memset(buffer, 0xAA, sizeof(buffer));
    // The MDL needs room for the page numbers of three pages: 8192 bytes that start inside a page
    // touch at most three.
    std::vector<UCHAR> mdlSpace(MmSizeOfMdl(nullptr, 0x3000));
    PMDL mdl = reinterpret_cast<PMDL>(mdlSpace.data());
    iscsi_sglist_entry entries[2] = {};
    entries[0].address = buffer;
    entries[0].length = 13;
    const LONG pads = ext_->padCount;
    ASSERT_EQ(QviserInitializeDataMdl(ext_, entries, 1, 1, mdl), STATUS_SUCCESS);
    EXPECT_EQ(mdl->ByteCount, 16u) << "13 bytes go out as 16";
    EXPECT_EQ(ext_->padCount, pads + 1);
    EXPECT_EQ(std::vector<UCHAR>(buffer + 13, buffer + 16), (std::vector<UCHAR>{0, 0, 0}));
    EXPECT_EQ(MmGetMdlVirtualAddress(mdl), buffer);

    // A command's data is not padded (the bytes after it are not ours to send).
    ASSERT_EQ(QviserInitializeDataMdl(ext_, entries, 1, 0, mdl), STATUS_SUCCESS);
    EXPECT_EQ(mdl->ByteCount, 13u);
    EXPECT_EQ(ext_->padCount, pads + 1);

    // The gap is the distance from the end of the first entry to the start of the second. The sums
    // sit on both sides of the limit: 4000 + 4192 is exactly 8192 and passes, 4096 + 4097 is 8193
    // and fails. A gap of 4 bytes fails even at 200 bytes in total, because one MDL describes one
    // contiguous range.
    const struct {
        const char* what;
        ULONG first, second;
        ptrdiff_t gap;
        NTSTATUS status;
    } cases[] = {{"two contiguous entries", 4000, 4192, 0, STATUS_SUCCESS},
                 {"not contiguous", 100, 100, 4, STATUS_INVALID_PARAMETER},
                 {"above 8192", 4096, 4097, 0, STATUS_INSUFFICIENT_RESOURCES}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        entries[0].length = c.first;
        entries[1].address = buffer + c.first + c.gap;
        entries[1].length = c.second;
        EXPECT_EQ(QviserInitializeDataMdl(ext_, entries, 2, 1, mdl), c.status);
    }
}

// With node mask 1100 and first mask 0011 the calls hand out 1000, 0100, 0010 and 0001, clearing
// each bit from its mask, and the fifth finds both masks empty.
TEST_F(IserLoginTest, ConnectionsTakeNodeProcessorsHighestFirstThenTheFirstProcessors)
{
    ext_->nodeProcessorMask = 0b1100;
    ext_->firstProcessorsMask = 0b0011;
    std::vector<ULONG64> bits;
    std::vector<USHORT> from;
    for (int i = 0; i < 5; i++) {
        GROUP_AFFINITY affinity;
        USHORT fromFirst = 0;
        bits.push_back(QviserTakeProcessor(ext_, &affinity, &fromFirst));
        from.push_back(fromFirst);
        // A return of 0 means that no processor was reserved, yet the affinity is still usable: it
        // then names processor 0, mask 1.
        EXPECT_EQ(affinity.Mask, bits.back() != 0 ? bits.back() : 1u);
    }
    EXPECT_EQ(bits, (std::vector<ULONG64>{0b1000, 0b0100, 0b0010, 0b0001, 0}));
    EXPECT_EQ(from, (std::vector<USHORT>{0, 0, 1, 1, 0}));
    // The last argument is the value the take reported in fromFirst and picks the mask the bit
    // goes back to. Both masks are empty by now, so each ends up holding just the bit returned to
    // it.
    QviserReturnProcessor(ext_, 0b0100, 0);
    QviserReturnProcessor(ext_, 0b0001, 1);
    EXPECT_EQ(ext_->nodeProcessorMask, 0b0100u);
    EXPECT_EQ(ext_->firstProcessorsMask, 0b0001u);
}

// Commands through the library onto a logged-in connection.
class IserTransportTest : public IserLoginTest {
protected:
    void SetUp() override
    {
        IserLoginTest::SetUp();
        ASSERT_TRUE(LogInNone(NewRecord()));
        connection_ = OnlyConnection();
        ASSERT_NE(connection_, nullptr);
        session_ = connection_->session;
        RemoveFromProcessLoginQ(ext_, static_cast<plogin*>(connection_->osock.login));
        // What the login posted is completed here, before a test waits for and counts requests of
        // its own.
        CompletePosted();
        buffer_ = static_cast<UCHAR*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, kBufferSize + PAGE_SIZE, 'tBsI'));
        // The allocation is one page longer than needed so that its start can be rounded up to a
        // page boundary with kBufferSize bytes still behind it. Only buffer_ may be passed to the
        // free; data_ usually points inside the allocation.
        data_ = reinterpret_cast<UCHAR*>((reinterpret_cast<ULONG_PTR>(buffer_) + PAGE_SIZE - 1) & ~ULONG_PTR(PAGE_SIZE - 1));
    }

    void TearDown() override
    {
        // The connection goes first, since commands still on it would point at the MDLs and the
        // buffer freed below.
        if (connection_ != nullptr) PeerDisconnects();
        for (PMDL m : mdls_) IoFreeMdl(m);
        ExFreePoolWithTag(buffer_, 'tBsI');
        IserLoginTest::TearDown();
    }

    // The status starts at 0xff, so a good status of 0 can only have been written by the
    // completion.
    struct Done {
        bool done = false;
        UCHAR status = 0xff;
    };
    static void Completed(void* context, iscsi_connection*)
    {
        auto* command = static_cast<iscsi_scsi_command*>(context);
        auto* done = static_cast<Done*>(command->completion_area);
        done->done = true;
        // The status is copied out before the command is freed, and the command leaves the
        // session's active list before that too. A test must therefore read what it wants from a
        // command before it delivers the response.
        done->status = command->scsi_status;
        iscsi_scmdq_remove(&command->session->active_commands, command);
        iscsi_scsi_command_free(command);
    }

    // A command of `length` bytes at the buffer's start, queued through the library.
    iscsi_scsi_command* Submit(ULONG flags, ULONG length, UCHAR opcode, Done* done)
    {
        iscsi_scsi_command* c = iscsi_scsi_command_alloc(session_);
        // An ASSERT cannot be used in a function that returns a value, so the failure is recorded
        // here and the caller asserts on the null pointer.
        EXPECT_NE(c, nullptr);
        if (c == nullptr) return nullptr;
        c->flags |= flags;
        c->expected_length = length;
        c->remaining = length;
        // With sg_count 0 this points at the data itself, not at a list of entries.
        c->sglist = data_;
        c->sg_count = 0;
        PMDL mdl = IoAllocateMdl(data_, length, FALSE, FALSE, nullptr);
        MmBuildMdlForNonPagedPool(mdl);
        // The completion frees the command but not its MDL, so the fixture keeps the MDL until
        // TearDown.
        mdls_.push_back(mdl);
        c->data_mdl = mdl;
        c->cdb_length = 10;
        c->cdb[0] = opcode;
        c->completion = Completed;
        c->completion_context = c;
        c->completion_area = done;
        // The command must be filled in completely before it is queued, as the next call may send
        // it at once.
        iscsi_scmdq_enqueue(&session_->new_commands, c);
        ii_process_new_scmd(session_);
        return c;
    }

    // The SCSI Response to the command PDU `request`, good status.
    std::vector<UCHAR> ScsiResponse(const SentMessage& request)
    {
        // 76 bytes are the 28-byte iSER header and the 48-byte BHS; the status byte stays 0, which
        // is good status.
        std::vector<UCHAR> m(76, 0);
        m[0] = 0x10;
        UCHAR* bhs = m.data() + 28;
        bhs[0] = 0x21;
        bhs[1] = 0x80;
        // The initiator task tag is copied from the request, as it ties the response to its
        // command.
        std::memcpy(bhs + 16, request.bhs() + 16, 4);
        PutBe32(bhs + 24, connection_->exp_stat_sn);
        const ULONG cmdSn = Be32(request.bhs() + 24);
        // ExpCmdSN and MaxCmdSN leave a window of 32 commands: for a command numbered 5 they are 6
        // and 37.
        PutBe32(bhs + 28, cmdSn + 1);
        PutBe32(bhs + 32, cmdSn + 32);
        return m;
    }

    size_t Count(const std::vector<fakendk::Posted>& posted, ULONG kind)
    {
        size_t n = 0;
        for (const auto& p : posted) n += p.kind == kind;
        return n;
    }

    static constexpr ULONG kBufferSize = 65536;
    iscsi_connection* connection_ = nullptr;
    iscsi_session* session_ = nullptr;
    UCHAR* buffer_ = nullptr;
    UCHAR* data_ = nullptr;
    std::vector<PMDL> mdls_;
};

TEST_F(IserTransportTest, AWriteAllInImmediateDataIsOneSendWithoutTheWFlag)
{
    connection_->initiator_recv_segment_length = 8192;
    session_->first_burst_length = 65536;
    session_->options |= ISCSI_SESSION_OPT_IMMEDIATE_DATA | ISCSI_SESSION_OPT_INITIAL_R2T;
    connection_->send_limit = 8192;
    // Multiplying by 7 runs through all 256 byte values before repeating, so data sent from a
    // slightly wrong offset fails the comparison below.
    for (ULONG i = 0; i < 4096; i++) data_[i] = static_cast<UCHAR>(i * 7);
    Done done;
    iscsi_scsi_command* command = Submit(ISCSI_SCMD_WRITE, 4096, 0x2A, &done);
    ASSERT_NE(command, nullptr);
    ASSERT_TRUE(WaitForSends(1));
    const auto posted = Posted();
    EXPECT_EQ(Count(posted, NdkSockRequestFastRegister), 0u) << "nothing registered";
    const SentMessage sent = Sends().back();
    ASSERT_EQ(sent.opcode(), 0x01);
    // The high four bits are the message type, 1; W is 0x08 and R is 0x04, so the tests below
    // expect 0x18 for a write and 0x14 for a read.
    EXPECT_EQ(sent.iser()[0], 0x10) << "no W flag, no R flag";
    EXPECT_EQ(Be32(sent.iser() + 4), 0u);
    ASSERT_EQ(command->immediate_length, 4096u);
    ASSERT_EQ(sent.bytes.size(), 76u + 4096u) << "header, BHS and the data in one Send";
    EXPECT_EQ(std::memcmp(sent.bytes.data() + 76, data_, 4096), 0);
    CompletePosted();
    Deliver(ScsiResponse(sent));
    machine_.Drain();
    EXPECT_TRUE(done.done);
    EXPECT_EQ(done.status, 0);
}

TEST_F(IserTransportTest, AWriteBeyondItsImmediateDataAdvertisesTheRestAfterIt)
{
    connection_->initiator_recv_segment_length = 8192;
    session_->first_burst_length = 65536;
    session_->options |= ISCSI_SESSION_OPT_IMMEDIATE_DATA | ISCSI_SESSION_OPT_INITIAL_R2T;
    connection_->send_limit = 8192;
    Done done;
    iscsi_scsi_command* command = Submit(ISCSI_SCMD_WRITE, 65536, 0x2A, &done);
    ASSERT_NE(command, nullptr);
    ASSERT_TRUE(WaitForSends(1));
    const auto posted = Posted();
    ASSERT_EQ(Count(posted, NdkSockRequestFastRegister), 1u);
    const SentMessage sent = Sends().back();
    const ULONG immediate = command->immediate_length;
    EXPECT_EQ(sent.bytes.size(), 76u + immediate);
    auto* registration = static_cast<NdkSockMrEntry*>(command->write_registration);
    ASSERT_NE(registration, nullptr);
    EXPECT_EQ(registration->Length, 65536u) << "the whole buffer is registered";
    EXPECT_EQ(sent.iser()[0], 0x18) << "W flag";
    EXPECT_EQ(Be32(sent.iser() + 4), registration->Token);
    // The target fetches only what it has not been sent: the base offset skips the 8192 immediate
    // bytes, leaving 57344 of the 65536 to be read through the STag.
    EXPECT_EQ(Be64(sent.iser() + 8), registration->BaseAddress + immediate);
    EXPECT_EQ(Be32(sent.iser() + 16), 0u);
    EXPECT_EQ(Be64(sent.iser() + 20), 0u);
    EXPECT_EQ(immediate, 8192u);
    CompletePosted();
    Deliver(ScsiResponse(sent));
    machine_.Drain();
    EXPECT_TRUE(done.done);
    EXPECT_EQ(Count(Posted(), NdkSockRequestInvalidate), 1u) << "released with a local invalidation";
}

// A read's region: released after the response was handed on and without a local
// invalidation when the target invalidated it with the response; invalidated locally
// first when it did not.
TEST_F(IserTransportTest, AReadRegionIsInvalidatedOnlyWhenTheTargetDidNot)
{
    for (int remote = 0; remote < 2; remote++) {
        SCOPED_TRACE(remote ? "remote invalidate" : "local invalidate");
        // Each round has its own record, so the second cannot pass on the first one's completion.
        Done done;
        iscsi_scsi_command* command = Submit(ISCSI_SCMD_READ, 16384, 0x28, &done);
        ASSERT_NE(command, nullptr);
        ASSERT_TRUE(WaitForSends(1));
        const SentMessage sent = Sends().back();
        auto* registration = static_cast<NdkSockMrEntry*>(command->read_registration);
        ASSERT_NE(registration, nullptr);
        EXPECT_EQ(sent.iser()[0], 0x14) << "R flag";
        EXPECT_EQ(Be32(sent.iser() + 16), registration->Token);
        EXPECT_EQ(Be64(sent.iser() + 20), registration->BaseAddress);
        EXPECT_EQ(sent.bytes.size(), 76u);
        // The token names the region the target claims to have invalidated, so it has to be the
        // one this command advertised.
        const ULONG token = registration->Token;
        CompletePosted();
        if (remote)
            Deliver(ScsiResponse(sent), NDK_OP_TYPE_RECEIVE_AND_INVALIDATE, token);
        else
            Deliver(ScsiResponse(sent));
        machine_.Drain();
        EXPECT_TRUE(done.done);
        EXPECT_EQ(Count(Posted(), NdkSockRequestInvalidate), remote ? 0u : 1u);
        CompletePosted();
    }
}

// A PDU other than Login, Text or SCSI Command carries the data its BHS announces (a
// NOP-Out's echo went out without it).
TEST_F(IserTransportTest, ANopOutCarriesItsData)
{
    iscsi_pdu* pdu = iscsi_pdu_get(connection_, 1, 0, 20, ISCSI_PDU_POOL_TX);
    ASSERT_NE(pdu, nullptr);
    pdu->opcode = ISCSI_OP_NOP_OUT;
    pdu->bhs[0] = ISCSI_OP_NOP_OUT;
    // Byte 7 is the low byte of the three-byte data segment length. The text is exactly 20 bytes,
    // a multiple of 4, so no padding adds to the 96 bytes expected.
    pdu->bhs[7] = 20;
    const std::string echo = "twenty bytes of echo";
    iscsi_pdu_copy_to_sglist(pdu, 0, reinterpret_cast<const UCHAR*>(echo.data()), 20);
    ASSERT_EQ(QviserSendCurrentPdu(&connection_->isock, pdu), STATUS_SUCCESS);
    ASSERT_TRUE(WaitForSends(1));
    const SentMessage sent = Sends().back();
    ASSERT_EQ(sent.bytes.size(), 76u + 20u);
    EXPECT_EQ(sent.data(), echo);
    // The send is completed before the PDU is given up, since its data must stay in place until
    // then.
    CompletePosted();
    iscsi_pdu_done(pdu);
}

// A target pings an idle session more often than its transmit pool has PDUs: each answer
// (immediate, answered by nothing) goes back to the pool once its send completes, so every
// ping is answered and the connection lives on.
TEST_F(IserTransportTest, AnIdleSessionsAnswersToPingsGoBackToThePoolOnceSent)
{
    const LONG pool = connection_->tx_pool.count;
    const LONG held = connection_->sent.count;  // the login's last request
    // Four rounds more than the pool has PDUs: if answers kept theirs, the pool would run dry
    // inside the loop and a ping would go unanswered.
    for (LONG i = 0; i < pool + 4; ++i) {
        SCOPED_TRACE(i);
        std::vector<UCHAR> ping(76, 0);
        ping[0] = 0x10;
        UCHAR* bhs = ping.data() + 28;
        bhs[0] = 0x20;  // NOP-In
        bhs[1] = 0x80;
        // The reserved initiator task tag marks a ping the target started itself; the target
        // transfer tag after it is not reserved, which asks for an answer, and differs in each
        // round so that an old answer cannot pass for the new one.
        PutBe32(bhs + 16, 0xffffffff);
        PutBe32(bhs + 20, 0x100 + static_cast<ULONG>(i));
        PutBe32(bhs + 24, connection_->exp_stat_sn);
        // The window stays at 32 commands from the session's current number, as an immediate
        // answer does not use up a command number.
        PutBe32(bhs + 28, session_->cmd_sn);
        PutBe32(bhs + 32, session_->cmd_sn + 31);
        Deliver(ping);
        ASSERT_TRUE(WaitForSends(1)) << "ping not answered";
        const SentMessage answer = Sends().back();
        EXPECT_EQ(answer.opcode(), 0x00);
        EXPECT_EQ(Be32(answer.bhs() + 20), 0x100 + static_cast<ULONG>(i));
        CompletePosted();
        machine_.Drain();
    }
    EXPECT_EQ(connection_->tx_pool.count, pool);
    EXPECT_EQ(connection_->sent.count, held);
}

}  // namespace
}  // namespace iser_test

// The target on adapter B of two joined adapters, reached over NDK by a small initiator
// on adapter A: the iSER CM private data, a login without authentication, SCSI WRITE
// (immediate data and an RDMA Read of the rest) and READ (an RDMA Write) on a RAM unit,
// responses with and without invalidate, held responses and disconnects.
#include <gtest/gtest.h>

#include "ndk_initiator.h"

namespace isertgt_test {
namespace {

constexpr char kTarget[] = "iqn.2026-12.com.example.g7:ram0";

constexpr USHORT kPort = 3260;

class IserTargetNdkTest : public iwarptest::CmTwoAdapterTest {
protected:
    void SetUp() override
    {
        CmTwoAdapterTest::SetUp();
        if (HasFatalFailure()) return;
        _SetupNdkDispatchTables();
        b_consumer_ = std::make_unique<ndktest::Consumer>(machine(), nic(b_.adapter));
        ASSERT_EQ(b_consumer_->Open(G7Ndk_Version(), nic(b_.adapter)->NetIfIndex), NDIS_STATUS_SUCCESS);
        initiator_ = std::make_unique<NdkInitiator>(machine(), nic(a_.adapter));
        initiator_->Open();
    }
    void TearDown() override
    {
        if (IsSkipped()) return;
        if (initiator_) initiator_->Close();
        if (target_) {
            target_->Stop();
            for (const Refusal& r : target_->core().Refusals())
                if (!refusals_expected_) ADD_FAILURE() << "target refused: " << r.kind << ": " << r.detail;
            target_.reset();
        }
        if (b_consumer_ && b_consumer_->adapter() != nullptr) {
            EXPECT_EQ(b_consumer_->CloseAdapter(), NDIS_STATUS_SUCCESS);
        }
        CmTwoAdapterTest::TearDown();
    }
    void StartTarget(TargetConfig config = {})
    {
        config.name = kTarget;
        config.addresses = {"10.9.0.2:3260,1"};
        target_ = std::make_unique<IserTarget>(machine(), b_consumer_->adapter(), config);
        ASSERT_EQ(target_->Listen(g7::InetAddress("10.9.0.2", kPort)), STATUS_SUCCESS);
    }
    // A login without authentication straight into full feature phase.
    void LoginNone()
    {
        ASSERT_TRUE(initiator_->Connect("10.9.0.2", kPort));
        initiator_->SendPdu(LoginPdu(0, 1, true,
                                     {{"InitiatorName", "iqn.2026-12.com.example:host"},
                                      {"TargetName", kTarget},
                                      {"SessionType", "Normal"},
                                      {"AuthMethod", "None"}}));
        auto r = initiator_->Next();
        ASSERT_TRUE(r);
        ASSERT_EQ(r->bhs.opcode(), kLoginResponse);
        ASSERT_EQ(LoginStatus(*r), 0);
        EXPECT_EQ(KeyOf(*r, "AuthMethod"), "None");
        EXPECT_EQ(r->bhs.b[1], kLoginTransit | 0 << 2 | 1);
        initiator_->SendPdu(LoginPdu(1, 3, true,
                                     {{"RDMAExtensions", "Yes"},
                                      {"HeaderDigest", "None"},
                                      {"DataDigest", "None"},
                                      {"MaxRecvDataSegmentLength", "8192"},
                                      {"InitiatorRecvDataSegmentLength", "8192"},
                                      {"ImmediateData", "Yes"},
                                      {"InitialR2T", "No"},
                                      {"MaxBurstLength", "262144"},
                                      {"FirstBurstLength", "65536"}}));
        r = initiator_->Next();
        ASSERT_TRUE(r);
        ASSERT_EQ(LoginStatus(*r), 0);
        EXPECT_EQ(r->bhs.b[1], kLoginTransit | 1 << 2 | 3);
        EXPECT_EQ(KeyOf(*r, "RDMAExtensions"), "Yes");
        EXPECT_EQ(KeyOf(*r, "InitialR2T"), "Yes") << "OR with the target's Yes";
        EXPECT_EQ(KeyOf(*r, "TargetRecvDataSegmentLength"), "8192");
        EXPECT_EQ(KeyOf(*r, "TargetPortalGroupTag"), "1");
        tsih_ = r->bhs.u16(off::kTsih);
        EXPECT_NE(tsih_, 0);
        stat_sn_ = r->bhs.u32(off::kStatSn);
        EXPECT_EQ(r->bhs.u32(off::kExpCmdSn), 1u);
        EXPECT_EQ(r->bhs.u32(off::kMaxCmdSn), 32u);
    }

    std::unique_ptr<ndktest::Consumer> b_consumer_;
    std::unique_ptr<NdkInitiator> initiator_;
    std::unique_ptr<IserTarget> target_;
    bool refusals_expected_ = false;
    uint16_t tsih_ = 0;
    uint32_t stat_sn_ = 0;
};

TEST_F(IserTargetNdkTest, LoginWriteAndReadThroughRdma)
{
    StartTarget();
    target_->core().SetSendWithInvalidate(false);
    ASSERT_NO_FATAL_FAILURE(LoginNone());

    // WRITE(10) of 8 blocks: 1 KiB immediate, the rest read by the target from the
    // initiator's buffer at Write Base Offset (base + immediate).
    constexpr ULONG kLen = 4096, kImm = 1024;
    PUCHAR src = initiator_->bytes() + NdkInitiator::kDataArea;
    for (ULONG i = 0; i < kLen; i++) src[i] = UCHAR(i * 13 + 7);
    Pdu w = ScsiRw(true, 10, 8, 0x100, 1, kLen);
    w.data.assign(src, src + kImm);
    w.iser.flags |= IserHeader::kWriteValid;
    w.iser.write_stag = initiator_->remote_token();
    w.iser.write_base_offset = initiator_->address(NdkInitiator::kDataArea + kImm);
    initiator_->SendPdu(w, false);
    auto r = initiator_->Next();
    ASSERT_TRUE(r);
    ASSERT_EQ(r->bhs.opcode(), kScsiResponse);
    EXPECT_EQ(r->bhs.itt(), 0x100u);
    EXPECT_EQ(r->bhs.b[3], kStatusGood);
    EXPECT_EQ(r->bhs.u32(off::kStatSn), stat_sn_ + 1);
    EXPECT_EQ(r->bhs.u32(off::kExpCmdSn), 2u);
    EXPECT_EQ(target_->core().luns().Bytes(0, 10 * 512, kLen), std::vector<uint8_t>(src, src + kLen));

    // READ(10) of the same blocks: the target writes them into the initiator's buffer.
    PUCHAR dst = initiator_->bytes() + NdkInitiator::kDataArea + 8192;
    std::memset(dst, 0, kLen);
    Pdu rd = ScsiRw(false, 10, 8, 0x101, 2, kLen);
    rd.iser.flags |= IserHeader::kReadValid;
    rd.iser.read_stag = initiator_->remote_token();
    rd.iser.read_base_offset = initiator_->address(NdkInitiator::kDataArea + 8192);
    initiator_->SendPdu(rd);
    NDK_RESULT_EX how{};
    r = initiator_->Next(g7::Seconds(5), &how);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->bhs.b[3], kStatusGood);
    EXPECT_EQ(how.Type, ULONG(NDK_OP_TYPE_RECEIVE)) << "a plain Send when invalidation is off";
    EXPECT_EQ(std::memcmp(dst, src, kLen), 0);

    // A read past the unit's end: CHECK CONDITION with ILLEGAL REQUEST, LBA out of range.
    Pdu bad = ScsiRw(false, 2047, 8, 0x102, 3, kLen);
    bad.iser.flags |= IserHeader::kReadValid;
    bad.iser.read_stag = initiator_->remote_token();
    bad.iser.read_base_offset = initiator_->address(NdkInitiator::kDataArea);
    initiator_->SendPdu(bad);
    r = initiator_->Next();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->bhs.b[3], kStatusCheckCondition);
    ASSERT_GE(r->data.size(), 2u + 14);
    EXPECT_EQ(r->data[2 + 2] & 0x0f, kSenseIllegalRequest);
    EXPECT_EQ(r->data[2 + 12], 0x21);

    // Many more than either side's receives: each is reposted as it is used.
    for (uint32_t i = 0; i < 150; i++) {
        SCOPED_TRACE(i);
        Pdu again = ScsiRw(false, 10 + i % 8, 1, 0x1000 + i, 4 + i, 512);
        again.iser.flags |= IserHeader::kReadValid;
        again.iser.read_stag = initiator_->remote_token();
        again.iser.read_base_offset = initiator_->address(NdkInitiator::kDataArea + 16384);
        initiator_->SendPdu(again);
        r = initiator_->Next();
        ASSERT_TRUE(r);
        ASSERT_EQ(r->bhs.itt(), 0x1000 + i);
        ASSERT_EQ(r->bhs.b[3], kStatusGood);
        ASSERT_EQ(std::memcmp(initiator_->bytes() + NdkInitiator::kDataArea + 16384, src + (i % 8) * 512, 512), 0);
    }
}

TEST_F(IserTargetNdkTest, ConnectWithoutIserPrivateDataIsRefused)
{
    StartTarget();
    refusals_expected_ = true;
    EXPECT_FALSE(initiator_->Connect("10.9.0.2", kPort, {0x80, 0, 0}));
    EXPECT_EQ(target_->RefusedConnects(), 1);
    ASSERT_EQ(target_->core().Refusals().size(), 1u);
    EXPECT_EQ(target_->core().Refusals()[0].kind, "connect");
}

// An initiator whose connect found no answer in time gives up on it; the target, slow to
// accept, then finds the connection aborted. That is no refusal, and the initiator's
// next connect is served.
TEST_F(IserTargetNdkTest, AConnectTheInitiatorGaveUpBeforeTheAcceptIsNoRefusal)
{
    StartTarget();
    target_->HoldConnects(true);
    // The initiator's connect ends unanswered by its own time-out.
    EXPECT_FALSE(initiator_->Connect("10.9.0.2", kPort, {0x80, 0, 0, 0}, g7::Seconds(120)))
        << "no accept while the request is held";
    initiator_->Close();  // gives the request up
    target_->HoldConnects(false);
    for (int i = 0; i < 1000 && target_->AbandonedConnects() == 0; i++) machine().Advance(g7::Milliseconds(1));
    EXPECT_EQ(target_->AbandonedConnects(), 1);
    EXPECT_EQ(target_->AcceptedConnections(), 0);
    EXPECT_TRUE(target_->core().Refusals().empty());

    initiator_ = std::make_unique<NdkInitiator>(machine(), nic(a_.adapter));
    initiator_->Open();
    ASSERT_NO_FATAL_FAILURE(LoginNone());
    EXPECT_EQ(target_->AcceptedConnections(), 1);
}

TEST_F(IserTargetNdkTest, HeldResponseWaitsOnTheClockAndDisconnectEndsTheConnection)
{
    StartTarget();
    target_->core().SetSendWithInvalidate(false);
    ASSERT_NO_FATAL_FAILURE(LoginNone());
    target_->core().HoldNextResponse({kNopOut, uint64_t(g7::Milliseconds(800)), false, false});
    Pdu nop;
    nop.bhs.set_opcode(kNopOut, true);
    nop.bhs.b[1] = 0x80;
    nop.bhs.set_u32(off::kItt, 0x200);
    nop.bhs.set_u32(off::kTtt, kReservedTag);
    nop.bhs.set_u32(off::kCmdSn, 1);
    nop.data = {'p', 'i', 'n', 'g'};
    const g7::Ticks start = machine().Now();
    initiator_->SendPdu(nop);
    auto r = initiator_->Next();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->bhs.opcode(), kNopIn);
    EXPECT_EQ(r->data, nop.data) << "the ping data echoed";
    EXPECT_GE(machine().Now() - start, g7::Milliseconds(800));
    EXPECT_LT(machine().Now() - start, g7::Milliseconds(900));

    target_->core().HoldNextResponse({kNopOut, 0, false, true});
    nop.bhs.set_u32(off::kItt, 0x201);
    initiator_->SendPdu(nop);
    EXPECT_TRUE(initiator_->WaitDisconnected()) << "the scripted disconnect instead of an answer";
    EXPECT_FALSE(initiator_->Next(g7::Milliseconds(50)));
}

// B's firmware silent while the target ends a connection: the provider answers the
// disconnect and the close long after the target stopped waiting for them. Each request
// the target gave up on is freed by its late completion, none is left behind.
TEST_F(IserTargetNdkTest, RequestsAnsweredPastTheTargetsLimitAreFreedByTheirLateCompletion)
{
    StartTarget();
    ASSERT_NO_FATAL_FAILURE(LoginNone());
    sim(b_.adapter).SetFirmwareSilent(true);
    target_->core().HoldNextResponse({kNopOut, 0, false, true});
    Pdu nop;
    nop.bhs.set_opcode(kNopOut, true);
    nop.bhs.b[1] = 0x80;
    nop.bhs.set_u32(off::kItt, 0x300);
    nop.bhs.set_u32(off::kTtt, kReservedTag);
    nop.bhs.set_u32(off::kCmdSn, 1);
    initiator_->SendPdu(nop);
    // Past the target's limit on the disconnect, then on the close, and the firmware's
    // silence: the provider gives its commands up and completes the requests late.
    for (int s = 0; s < 100; s++) machine().Advance(g7::Seconds(1));
    const size_t awaited = IserTarget::RequestsAwaited();
    EXPECT_GE(awaited, 1u) << "the target stopped waiting for at least one request";
    sim(b_.adapter).SetFirmwareSilent(false);
    for (int s = 0; s < 300 && IserTarget::RequestsAwaited() != 0; s++) machine().Advance(g7::Seconds(1));
    target_->Stop();
    target_.reset();
    EXPECT_EQ(IserTarget::RequestsAwaited(), 0u) << "a late completion freed what the target gave up on";
}

// The initiator fast-registers its read buffer; the target's response invalidates the
// Read STag remotely, and a later RDMA Write through it is refused by the initiator's
// adapter: the connection ends and the target records the failed operation.
TEST_F(IserTargetNdkTest, ResponseWithInvalidateEndsTheReadStag)
{
    StartTarget();
    ASSERT_NO_FATAL_FAILURE(LoginNone());
    target_->core().luns().Fill(0, 0, std::vector<uint8_t>(2048, 0x5c));
    NDK_MR* fr = nullptr;
    ASSERT_EQ(initiator_->consumer().CreateMr(initiator_->pd(), true, &fr), STATUS_SUCCESS);
    initiator_->Adopt(ndktest::H(fr));
    ndktest::Done ready;
    ASSERT_EQ(ndktest::Settle(machine(), fr->Dispatch->NdkInitializeFastRegisterMr(fr, 2, TRUE, ndktest::Done::Request,
                                                                                   &ready),
                              ready),
              STATUS_SUCCESS);
    NDK_ADAPTER* na = initiator_->consumer().adapter();
    ndktest::Buffer pages(2);
    std::vector<ULONG64> lam_bytes(4);
    ULONG lam_size = ULONG(lam_bytes.size() * 8), fbo = 0;
    auto* lam = (NDK_LOGICAL_ADDRESS_MAPPING*)lam_bytes.data();
    ASSERT_EQ(na->Dispatch->NdkBuildLam(na, pages.Mdl(0, 2 * PAGE_SIZE), 2 * PAGE_SIZE, nullptr, nullptr, lam,
                                        &lam_size, &fbo),
              STATUS_SUCCESS);
    const ULONG64 base_va = 0x5500000000ull;
    ASSERT_EQ(initiator_->qp()->Dispatch->NdkFastRegister(initiator_->qp(), (PVOID)7, fr, 2, lam->AdapterPageAddress,
                                                          0, 2 * PAGE_SIZE, (const VOID*)base_va,
                                                          NDK_OP_FLAG_ALLOW_REMOTE_WRITE |
                                                              NDK_OP_FLAG_ALLOW_LOCAL_WRITE),
              STATUS_SUCCESS);
    const ULONG token = fr->Dispatch->NdkGetRemoteTokenFromMr(fr);
    for (uint32_t round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        Pdu rd = ScsiRw(false, 0, 4, 0x300 + round, 1 + round, 2048);
        rd.iser.flags |= IserHeader::kReadValid;
        rd.iser.read_stag = token;
        rd.iser.read_base_offset = base_va + 512;
        initiator_->SendPdu(rd);
        NDK_RESULT_EX how{};
        auto r = initiator_->Next(g7::Seconds(5), &how);
        if (round == 0) {
            ASSERT_TRUE(r);
            EXPECT_EQ(r->bhs.b[3], kStatusGood);
            EXPECT_EQ(how.Type, ULONG(NDK_OP_TYPE_RECEIVE_AND_INVALIDATE));
            EXPECT_EQ(ULONG(how.TypeSpecificCompletionOutput), token) << "the Read STag was invalidated";
            EXPECT_EQ(pages.base()[512], 0x5c);
            EXPECT_EQ(pages.base()[512 + 2047], 0x5c);
        } else {
            EXPECT_FALSE(r) << "no response through an invalidated STag";
            EXPECT_TRUE(initiator_->WaitDisconnected(g7::Seconds(30)));
        }
    }
    refusals_expected_ = true;
    const auto refusals = target_->core().Refusals();
    ASSERT_FALSE(refusals.empty());
    EXPECT_EQ(refusals[0].kind, "rdma");
    na->Dispatch->NdkReleaseLam(na, lam);
}

TEST_F(IserTargetNdkTest, InitiatorRefusingSendWithInvalidateGetsPlainSends)
{
    StartTarget();
    ASSERT_TRUE(initiator_->Connect("10.9.0.2", kPort, {0xc0, 0, 0, 0}));
    initiator_->SendPdu(LoginPdu(0, 3, true,
                                 {{"InitiatorName", "iqn.2026-12.com.example:host"},
                                  {"TargetName", kTarget},
                                  {"AuthMethod", "None"},
                                  {"RDMAExtensions", "Yes"}}));
    auto r = initiator_->Next();
    ASSERT_TRUE(r);
    ASSERT_EQ(LoginStatus(*r), 0);
    Pdu rd = ScsiRw(false, 0, 1, 0x400, 1, 512);
    rd.iser.flags |= IserHeader::kReadValid;
    rd.iser.read_stag = initiator_->remote_token();
    rd.iser.read_base_offset = initiator_->address(NdkInitiator::kDataArea);
    initiator_->SendPdu(rd);
    NDK_RESULT_EX how{};
    r = initiator_->Next(g7::Seconds(5), &how);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->bhs.b[3], kStatusGood);
    EXPECT_EQ(how.Type, ULONG(NDK_OP_TYPE_RECEIVE));
}

}  // namespace
}  // namespace isertgt_test

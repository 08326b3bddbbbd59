// PTP timestamps: the capability records the two keywords make, the firmware commands
// of bring-up and what a failed one leaves, the timestamp OIDs and the cross timestamp,
// the clock registers read across a carry, and stamps on received PTP messages (and on
// every received frame from the firmware's time when that is switched on) and on
// sends that ask for one.
#include <cstring>

#include "adapter_fixture.h"
#include "g7/frames.h"
#include "g7/ndis_oid.h"
#include "g7/ndis_receive.h"
#include "g7/ndis_send.h"
#include "g7_dcb_ptp.h"
#include "nic/teardown.h"
#include "nic/trace_log.h"
#include "virt/ptp.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The PTP commands an adapter's mailbox got: {sub-command, switch word} of each.
struct PtpCommand {
    // The sub-command byte, which tells the firmware what the command is for.
    UCHAR sub;
    // Read big-endian at the switch-word offset whatever the sub-command is, so a command that has
    // no switch shows the bytes it carries there, 0 for steering.
    USHORT word;
    // Memberwise equality lets a test compare a whole vector of commands, which checks their
    // number and order as well as their content.
    bool operator==(const PtpCommand&) const = default;
};

// Fixture for adapters on a PTP-capable function. Its helpers bring an adapter up and then read
// back from the simulated mailbox what the driver sent.
class PtpTest : public nictest::NicAdapterTest {
protected:
    void SetUp() override
    {
        NicAdapterTest::SetUp();
        // Traced counts lines in the trace log, so tracing is opened up before an adapter exists.
        // The flag is ORed in to keep those the base fixture set.
        WindbgTraceFlags |= TRACE_FLAG_INIT;
        WindbgTraceLevel = TRACE_LEVEL_VERBOSE;
    }

    // An adapter on a PTP-capable function with the two keywords; `prepare` runs on
    // its simulated adapter before initialisation.
    size_t PtpAdapter(ULONG hw, ULONG sw, std::function<void(g7::SimAdapter&)> prepare = {}, USHORT port = 0)
    {
        g7::BusChildConfig config = g7::DefaultBusChildConfig(g7::ChipGeneration::G9);
        config.ptp_capable = true;
        // The port index set here is the one the driver puts in its PTP commands and whose clock
        // it reads.
        config.port_ids[VBD_PORT_ID_PORT_INDEX] = port;
        const size_t a = AddBusAdapter(config);
        // Both keywords are in place before InitializeAdapter, because bring-up turns them into
        // the capability records and firmware commands.
        SetAdapterDword(a, "*PtpHardwareTimestamp", hw);
        SetAdapterDword(a, "*SoftwareTimestamp", sw);
        if (prepare) prepare(sim(a));
        // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that
        // returns a value. A failed bring-up is reported here and the test goes on.
        EXPECT_EQ(InitializeAdapter(a), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(g7::NdisRestartAdapter(ndis(a)), NDIS_STATUS_SUCCESS);
        machine().Drain();
        return a;
    }

    // Filters the mailbox log by opcode, in the order sent. The log is not cleared by reading, so
    // tests that look at later commands compare with an earlier count or list the whole sequence.
    std::vector<PtpCommand> PtpCommands(size_t a)
    {
        std::vector<PtpCommand> out;
        for (const Bytes& c : sim(a).MailboxLog())
            if (!c.empty() && c[0] == G7NIC_FW_OP_PTP)
                out.push_back({c[G7NIC_PTP_SUBCOMMAND], G7GetBe16(c.data() + G7NIC_PTP_RX_SWITCH)});
        return out;
    }
    // The same selection as PtpCommands but with the full command bytes, for tests that check
    // port, queue and padding.
    std::vector<Bytes> PtpCommandBytes(size_t a)
    {
        std::vector<Bytes> out;
        for (const Bytes& c : sim(a).MailboxLog())
            if (!c.empty() && c[0] == G7NIC_FW_OP_PTP) out.push_back(c);
        return out;
    }

    // The buffer's size is the length offered to the driver, and the answer is written into the
    // same buffer.
    g7::NdisOidResult Query(size_t a, NDIS_OID oid, Bytes* buffer)
    {
        return g7::NdisOidRequest(ndis(a), NdisRequestQueryInformation, oid, buffer);
    }

    // Builds a predicate for mailbox failure injection. The sub-command is captured by value
    // because the predicate is called long after this function has returned.
    static g7::SimAdapter::MailboxMatch Sub(UCHAR sub)
    {
        return [sub](const uint8_t* c, ULONG) { return c[0] == G7NIC_FW_OP_PTP && c[G7NIC_PTP_SUBCOMMAND] == sub; };
    }
};

// A switch word of 0 means on; switching off is the same sub-command with G7NIC_PTP_RX_OFF in that
// word.
constexpr PtpCommand kOn{G7NIC_PTP_SUB_RX_TIMESTAMPING, 0};
constexpr PtpCommand kOff{G7NIC_PTP_SUB_RX_TIMESTAMPING, G7NIC_PTP_RX_OFF};
// The steering queue is not part of this pair; the byte-for-byte test checks it.
constexpr PtpCommand kSteer{G7NIC_PTP_SUB_STEER_RX, 0};

struct KeywordRow {
    ULONG hw, sw;
    // Expected CurrTimestampFlags. Bit n stands for the nth flag byte of the capability record, so
    // 0x411 is bits 0, 4 and 10.
    ULONG mask;
    // What remains of "*SoftwareTimestamp" after initialisation: 0 whenever the hardware keyword
    // is 1, otherwise the value as given.
    ULONG swAfter;
    BOOLEAN cross;
    std::vector<PtpCommand> commands;
};

TEST_F(PtpTest, KeywordsMakeTheCurrentCapabilitiesAndBringUpProgramsTheFirmware)
{
    // With hardware off, the mask is the software value shifted left by 11: 1 gives 0x800, 3 gives
    // 0x1800, 5 gives 0x2800. With hardware on, the software value drops out, so {1, 3} and {1, 0}
    // expect the same result.
    const KeywordRow rows[] = {
        {1, 3, 0x411, 0, TRUE, {kOn, kSteer}},
        {0, 5, 0x2800, 5, FALSE, {}},
        {0, 1, 0x800, 1, FALSE, {}},
        {0, 2, 0x1000, 2, FALSE, {}},
        {0, 3, 0x1800, 3, FALSE, {}},
        {0, 4, 0x2000, 4, FALSE, {}},
        {1, 0, 0x411, 0, TRUE, {kOn, kSteer}},
    };
    for (const KeywordRow& row : rows) {
        SCOPED_TRACE(::testing::Message() << "*PtpHardwareTimestamp " << row.hw << ", *SoftwareTimestamp " << row.sw);
        const size_t a = PtpAdapter(row.hw, row.sw);
        NicCtx* n = nic(a);
        EXPECT_EQ(n->CurrTimestampFlags, row.mask);
        EXPECT_EQ(n->Config.SwTimestampCaps, row.swAfter);
        EXPECT_EQ(n->CurrentTimestampCaps.CrossTimestamp, row.cross);
        EXPECT_EQ(n->PtpEnabled, row.hw != 0 ? 1u : 0u);
        // Stays 0 even with the hardware keyword on, because stamping PTP messages is separate
        // from stamping every received frame.
        EXPECT_EQ(n->HwTimestampEnabled, 0u);
        EXPECT_EQ(PtpCommands(a), row.commands);
        EXPECT_EQ(sim(a).PtpState(0).rx_timestamping, row.hw != 0);

        // Both records indicated, the default one with its five flags.
        std::vector<g7::NdisStatusRecord> records;
        // Taking the indications empties the list. Other status codes, which bring-up may also
        // indicate, are passed over.
        for (g7::NdisStatusRecord& r : g7::NdisTakeStatusIndications(ndis(a)))
            if (r.code == NDIS_STATUS_TIMESTAMP_CAPABILITY || r.code == NDIS_STATUS_TIMESTAMP_CURRENT_CONFIG)
                records.push_back(std::move(r));
        // Fatal, because the checks below index both records.
        ASSERT_EQ(records.size(), 2u);
        EXPECT_EQ(records[0].code, 0x40051000);
        EXPECT_EQ(records[1].code, 0x40051001);
        ASSERT_EQ(records[0].buffer.size(), 56u);
        // Type 0x80, revision 1 and size 54 in little-endian. The structure ends at byte 54, while
        // the buffer is 56 bytes because the 64-bit members round it up to a multiple of 8.
        const uint8_t header[4] = {0x80, 1, 54, 0};
        EXPECT_EQ(0, memcmp(records[0].buffer.data(), header, 4));
        ULONG64 frequency;
        memcpy(&frequency, records[0].buffer.data() + 8, 8);
        // 343.75 MHz, so one tick of the hardware clock is about 2.91 ns.
        EXPECT_EQ(frequency, 343750000u);
        // Flags at positions 0, 4, 10, 11 and 13: the hardware mask 0x411 together with the
        // software mask 0x2800 of value 5. They are the same in each row, since this record tells
        // what the adapter can do, not what the keywords chose.
        const Bytes defaultFlags = {1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 1, 0, 1};
        EXPECT_EQ(Bytes(records[0].buffer.begin() + 40, records[0].buffer.begin() + 54), defaultFlags);
        // The default record offers the cross timestamp even in rows where the current one does
        // not.
        EXPECT_EQ(records[0].buffer[16], 1);
        EXPECT_EQ(0, memcmp(records[1].buffer.data(), &n->CurrentTimestampCaps, 56));

        // The cross timestamp follows the current record.
        Bytes cross(32, 0);
        EXPECT_EQ(Query(a, OID_TIMESTAMP_GET_CROSSTIMESTAMP, &cross).status,
                  row.cross ? NDIS_STATUS_SUCCESS : NDIS_STATUS_NOT_SUPPORTED);
        // Each row needs a fresh adapter, since keywords are read at initialisation and the
        // mailbox log accumulates.
        DropAdapters();
    }
}

TEST_F(PtpTest, BeforeNdis682NothingIsOfferedOrIndicated)
{
    // Set before the adapter is made, so that bring-up already sees the older version. 6.81 is
    // just below the 0x682 limit.
    SetNdisVersion(6, 81);
    const size_t a = PtpAdapter(1, 0);
    ASSERT_LT(nic(a)->DriverContext->NdisVersion, 0x682u);
    for (const g7::NdisStatusRecord& r : g7::NdisTakeStatusIndications(ndis(a)))
        EXPECT_TRUE(r.code != NDIS_STATUS_TIMESTAMP_CAPABILITY && r.code != NDIS_STATUS_TIMESTAMP_CURRENT_CONFIG);
    // The hardware keyword is 1 here, yet the firmware is not programmed either.
    EXPECT_TRUE(PtpCommands(a).empty());
    for (NDIS_OID oid : {OID_TIMESTAMP_CAPABILITY, OID_TIMESTAMP_CURRENT_CONFIG, OID_TIMESTAMP_GET_CROSSTIMESTAMP}) {
        // 56 bytes is enough for each of the three answers, so the refusal cannot come from a
        // short buffer.
        Bytes buffer(56, 0);
        EXPECT_EQ(Query(a, oid, &buffer).status, NDIS_STATUS_NOT_SUPPORTED) << std::hex << oid;
    }
}

TEST_F(PtpTest, CrossTimestampPairsTheFirmwareTimeWithThePerformanceCounter)
{
    const size_t a = PtpAdapter(1, 0);
    // The 0xCC fill shows whether a refused query wrote anything.
    Bytes shortBuffer(16, 0xCC);
    g7::NdisOidResult r = Query(a, OID_TIMESTAMP_GET_CROSSTIMESTAMP, &shortBuffer);
    EXPECT_EQ(r.status, NDIS_STATUS_BUFFER_TOO_SHORT);
    EXPECT_EQ(r.bytes_needed, 32u);
    EXPECT_EQ(shortBuffer, Bytes(16, 0xCC));

    // A value wider than 32 bits, so that losing the high half would fail the lower bound below.
    sim(a).SetPtpClock(0, 0x123456789ull);
    const size_t commands = PtpCommands(a).size();
    Bytes buffer(32, 0xCC);
    r = Query(a, OID_TIMESTAMP_GET_CROSSTIMESTAMP, &buffer);
    ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(r.bytes_written, 32u);
    NDIS_HARDWARE_CROSSTIMESTAMP cross;
    memcpy(&cross, buffer.data(), sizeof(cross));
    // The bytes are 80 01 20 00; read big-endian, the little-endian size 32 appears as 0x2000.
    EXPECT_EQ(G7GetBe32(buffer.data()), 0x80012000u) << "header: type 0x80, revision 1, size 32";
    EXPECT_EQ(cross.Flags, 0xCCCCCCCCu) << "Flags is not written";
    EXPECT_GE(cross.HardwareClockTimestamp, 0x123456789ull);
    // The clock may advance during the query, so the stamp is held between the value set before
    // and the value read now.
    EXPECT_LE(cross.HardwareClockTimestamp, sim(a).PtpClock(0));
    EXPECT_LE(cross.SystemTimestamp1, cross.SystemTimestamp2);
    EXPECT_EQ(PtpCommands(a).size(), commands + 1);
    // Byte 8 is the get-time sub-command 0x14. Byte 1 is 0xC0 here, where the switching and
    // steering commands have 0xA0.
    EXPECT_EQ(PtpCommandBytes(a).back(),
              (Bytes{0x3E, 0xC0, 0, 0, 0, 0, 0, 2, 0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                     0, 0}));

    // Without the firmware's time there is no cross timestamp to give.
    sim(a).InjectMailboxFailureWhen(Sub(G7NIC_PTP_SUB_GET_TIME), -110);
    Bytes failed(32, 0xCC);
    r = Query(a, OID_TIMESTAMP_GET_CROSSTIMESTAMP, &failed);
    EXPECT_EQ(r.status, NDIS_STATUS_FAILURE);
    EXPECT_EQ(r.bytes_written, 0u);
    EXPECT_EQ(Traced("PTP: G7Nic_NicGetPtpTime error -110"), 1u);
}

struct FailureRow {
    const char* name;
    // Sub-command the simulated firmware refuses, with error -5.
    UCHAR failing;
    std::vector<PtpCommand> commands;
};

TEST_F(PtpTest, AFailedBringUpCommandLeavesPtpOff)
{
    // Stamping is switched on before steering, so a steering failure has to undo it with kOff. If
    // switching on fails there is nothing to undo and steering is not tried.
    const FailureRow rows[] = {
        {"steering fails: stamping goes off again", G7NIC_PTP_SUB_STEER_RX, {kOn, kSteer, kOff}},
        {"stamping cannot be switched on", G7NIC_PTP_SUB_RX_TIMESTAMPING, {kOn}},
    };
    for (const FailureRow& row : rows) {
        SCOPED_TRACE(row.name);
        // The failure is injected through `prepare` because the commands are sent during
        // initialisation. PtpAdapter still expects success: losing PTP does not fail the adapter.
        const size_t a = PtpAdapter(1, 0, [&](g7::SimAdapter& s) { s.InjectMailboxFailureWhen(Sub(row.failing), -5); });
        EXPECT_EQ(nic(a)->PtpEnabled, 0u);
        EXPECT_EQ(PtpCommands(a), row.commands);
        EXPECT_FALSE(sim(a).PtpState(0).rx_timestamping);
        // The adapter runs, and its halt sends nothing more.
        EXPECT_EQ(g7::NdisAdapterStateOf(ndis(a)), g7::NdisAdapterRunState::Running);
        DropAdapters();
    }
}

TEST_F(PtpTest, CommandsCarryThePortAndTheQueueByteForByte)
{
    // Port 1 rather than 0, so that the port shows up in byte 3 of each command.
    const size_t a = PtpAdapter(1, 0, {}, 1);
    NicCtx* n = nic(a);
    // Steering names the first response queue by its relative id, which goes into byte 11.
    const UCHAR queue = static_cast<UCHAR>(n->RespQue[0].Header.RelQueueId);
    const std::vector<Bytes> bytes = PtpCommandBytes(a);
    ASSERT_EQ(bytes.size(), 2u);
    EXPECT_EQ(bytes[0], (Bytes{0x3E, 0xA0, 0, 1, 0, 0, 0, 2, 0x08, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                               0, 0, 0, 0, 0}));
    EXPECT_EQ(bytes[1], (Bytes{0x3E, 0xA0, 0, 1, 0, 0, 0, 2, 0x09, 1, 0, queue, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                               0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(sim(a).PtpState(1).steering_queue, std::optional<ULONG>(queue));
    // Halting switches stamping off for the port.
    Halt(a);
    // Differs from the switch-on command in byte 14 alone: the switch word there is 0x8000 instead
    // of 0.
    EXPECT_EQ(PtpCommandBytes(a).back(), (Bytes{0x3E, 0xA0, 0, 1, 0, 0, 0, 2, 0x08, 0, 0, 0, 0, 3, 0x80, 0, 0, 0, 0, 0,
                                                0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_FALSE(sim(a).PtpState(1).rx_timestamping);
}

TEST_F(PtpTest, APowerCycleSwitchesStampingOffAndProgramsItAgain)
{
    const size_t a = PtpAdapter(1, 3);
    NicCtx* n = nic(a);
    ASSERT_EQ(G7Nic_PowerDown(n), STATUS_SUCCESS);
    EXPECT_EQ(PtpCommands(a), (std::vector<PtpCommand>{kOn, kSteer, kOff}));
    EXPECT_EQ(n->PtpEnabled, 0u);
    (void)g7::NdisTakeStatusIndications(ndis(a));
    ASSERT_EQ(G7Nic_PowerUp(n), STATUS_SUCCESS);
    // The log runs across the power cycle, so the first three entries are those already seen and
    // the last two come from power-up.
    EXPECT_EQ(PtpCommands(a), (std::vector<PtpCommand>{kOn, kSteer, kOff, kOn, kSteer}));
    EXPECT_EQ(n->PtpEnabled, 1u);
    // The records are indicated again; "*SoftwareTimestamp" stays off.
    size_t records = 0;
    for (const g7::NdisStatusRecord& r : g7::NdisTakeStatusIndications(ndis(a)))
        records += r.code == NDIS_STATUS_TIMESTAMP_CAPABILITY || r.code == NDIS_STATUS_TIMESTAMP_CURRENT_CONFIG;
    EXPECT_EQ(records, 2u);
    EXPECT_EQ(n->Config.SwTimestampCaps, 0u);
    EXPECT_EQ(n->CurrTimestampFlags, 0x411u);
}

struct CarryRow {
    const char* name;
    ULONG stepAfterReads;  // the carry lands after this many reads
};

// The clock is 64 bits read in halves, so a carry between two reads could join halves from
// different moments. Each row places the carry at another point of the read sequence.
TEST_F(PtpTest, TheClockReadsWholeAcrossACarryBetweenItsHalves)
{
    const size_t a = PtpAdapter(1, 0, {}, 1);
    NicCtx* n = nic(a);
    const CarryRow rows[] = {{"after the first read", 1}, {"after the second read", 2}, {"after the third read", 3}};
    for (const CarryRow& row : rows) {
        SCOPED_TRACE(row.name);
        // The low half is 0xFFFFFFFE, two ticks short of a carry: one step of 4 gives 0x200000002
        // and the high half goes from 1 to 2.
        sim(a).SetPtpClock(1, 0x1FFFFFFFEull);
        // Steps of 4 on each read up to the carry: the clock moves past 2^33 - 2 as the
        // driver reads it.
        sim(a).StepPtpClockOnRead(1, 4, row.stepAfterReads);
        const ULONG64 t = G7Nic_NicReadPtpTime(n);
        // A value the clock held while it was read, never 0x2FFFFFFFE (the high half
        // after the carry with the low half before it).
        EXPECT_GE(t, 0x1FFFFFFFEull);
        // One step of 4 for each read up to the carry; for the third row the limit is 0x1FFFFFFFE
        // + 12 = 0x20000000A, well below the torn value.
        EXPECT_LE(t, 0x1FFFFFFFEull + 4 * row.stepAfterReads);
        // Stops the stepping, which the exact comparisons after the loop depend on.
        sim(a).StepPtpClockOnRead(1, 0, 0);
    }
    sim(a).SetPtpClock(1, 0xABCDEF0123ull);
    EXPECT_EQ(G7Nic_NicReadPtpTime(n), 0xABCDEF0123ull);
    // Port 0's clock is another register pair.
    sim(a).SetPtpClock(0, 5);
    EXPECT_EQ(G7Nic_NicReadPtpTime(n), 0xABCDEF0123ull);
}

TEST_F(PtpTest, PtpMessagesArriveStampedAndSendsAskingForAStampGetOne)
{
    const size_t a = PtpAdapter(1, 0);
    NicCtx* n = nic(a);
    g7::FrameFields toUs;
    memcpy(toUs.dst_mac.data(), n->Common.LldPort.CurrentMacAddress, 6);
    // Built before toUs is changed below, so the event frame does not take on the general
    // message's port and length.
    const Bytes sync = g7::BuildPtpEventFrame(toUs, 0, 7, 0x1122334455667788ull);
    toUs.l4 = g7::kIpProtoUdp;
    toUs.dst_port = 320;  // a general message's port: no stamp
    toUs.payload_length = 44;
    const Bytes other = g7::BuildFrame(toUs);

    sim(a).SetPtpClock(0, 1000000);
    const uint64_t arrival = sim(a).PtpClock(0);
    sim(a).ReceiveFromPort(0, sync.data(), sync.size());
    sim(a).ReceiveFromPort(0, other.data(), other.size());
    machine().Drain();
    const std::vector<PNET_BUFFER_LIST> nbls = g7::NdisTakeReceivedNbls(ndis(a));
    ASSERT_EQ(nbls.size(), 2u);
    EXPECT_EQ(g7::NdisReceivedFrames(nbls[0]), std::vector<Bytes>{sync});
    // The stamp itself is stored in the pointer-sized info slot, not a pointer to it. It equals
    // the clock at arrival exactly.
    EXPECT_EQ(reinterpret_cast<ULONG_PTR>(NET_BUFFER_LIST_INFO(nbls[0], NetBufferListTimestamp)), arrival);
    EXPECT_EQ(g7::NdisReceivedFrames(nbls[1]), std::vector<Bytes>{other});
    EXPECT_EQ(NET_BUFFER_LIST_INFO(nbls[1], NetBufferListTimestamp), nullptr);
    EXPECT_EQ(sim(a).ReceiveCounters().ptp_stamped, 1u);
    g7::NdisReturnNetBufferLists(ndis(a), nbls);

    // A send that asks for a stamp gets the clock after the adapter noted it; one that
    // does not gets none.
    g7::SendNblFactory factory;
    g7::FrameFields out;
    memcpy(out.src_mac.data(), n->Common.LldPort.CurrentMacAddress, 6);
    const Bytes delay = g7::BuildPtpEventFrame(out, 1, 8, 0x1122334455667788ull);
    g7::SendNblFactory::Nb nb;
    nb.frame = delay;
    PNET_BUFFER_LIST asked = factory.Build({nb});
    NET_BUFFER_LIST_NBL_FLAGS(asked) |= NDIS_NBL_FLAGS_CAPTURE_TIMESTAMP_ON_TRANSMIT;
    PNET_BUFFER_LIST plain = factory.Build({nb});
    // Both lists go down in one send call with identical frames, so the flag is all that tells
    // them apart.
    asked->Next = plain;
    g7::NdisSendNetBufferLists(ndis(a), asked, NDIS_DEFAULT_PORT_NUMBER, 0);
    machine().Drain();
    const std::vector<PNET_BUFFER_LIST> done = g7::NdisTakeSendCompletions(ndis(a));
    ASSERT_EQ(done.size(), 2u);
    const std::vector<g7::SimTransmitStamp> noted = sim(a).TakeTransmitStamps(0);
    // The adapter noted one transmit stamp for two sends, so the request is made per list.
    ASSERT_EQ(noted.size(), 1u);
    EXPECT_EQ(noted[0].frame, delay);
    for (PNET_BUFFER_LIST nbl : done) {
        const auto stamp = static_cast<uint64_t>(reinterpret_cast<ULONG_PTR>(NET_BUFFER_LIST_INFO(nbl, NetBufferListTimestamp)));
        // Matched by pointer, so the check does not depend on completion order.
        if (nbl == asked) {
            EXPECT_GE(stamp, noted[0].clock);
            EXPECT_LE(stamp, sim(a).PtpClock(0));
        } else {
            EXPECT_EQ(stamp, 0u);
        }
        factory.Release(nbl);
    }
}

struct EveryFrameRow {
    const char* name;
    // When set, get-time commands fail and the driver has to fall back to the stamp delivered with
    // the frame.
    bool firmwareFails;
};

// No keyword pair switches on stamping of every received frame (the current record
// never has an all-messages or all-frames receive flag), so the adapter's flag is set as
// that configuration would set it.
TEST_F(PtpTest, WithEveryFrameStampedInHardwareEachFrameTakesTheFirmwaresTime)
{
    const EveryFrameRow rows[] = {
        {"the firmware answers: each frame has its time", false},
        {"the firmware fails: each frame keeps the stamp it came with", true},
    };
    for (const EveryFrameRow& row : rows) {
        SCOPED_TRACE(row.name);
        const size_t a = PtpAdapter(1, 0);
        NicCtx* n = nic(a);
        // Set after bring-up, which leaves it at 0, and before the first frame arrives.
        n->HwTimestampEnabled = 1;
        g7::FrameFields toUs;
        memcpy(toUs.dst_mac.data(), n->Common.LldPort.CurrentMacAddress, 6);
        const Bytes sync = g7::BuildPtpEventFrame(toUs, 0, 7, 0x1122334455667788ull);
        toUs.l4 = g7::kIpProtoUdp;
        toUs.dst_port = 320;
        toUs.payload_length = 44;
        const Bytes other = g7::BuildFrame(toUs);
        // Two failures, one for each frame's get-time command.
        if (row.firmwareFails) sim(a).InjectMailboxFailureWhen(Sub(G7NIC_PTP_SUB_GET_TIME), -110, 2);

        sim(a).SetPtpClock(0, 1000000);
        const uint64_t arrival = sim(a).PtpClock(0);
        const size_t before = PtpCommands(a).size();
        sim(a).ReceiveFromPort(0, sync.data(), sync.size());
        sim(a).ReceiveFromPort(0, other.data(), other.size());
        machine().Drain();
        const uint64_t after = sim(a).PtpClock(0);
        const std::vector<PNET_BUFFER_LIST> nbls = g7::NdisTakeReceivedNbls(ndis(a));
        ASSERT_EQ(nbls.size(), 2u);
        EXPECT_EQ(g7::NdisReceivedFrames(nbls[0]), std::vector<Bytes>{sync});
        EXPECT_EQ(g7::NdisReceivedFrames(nbls[1]), std::vector<Bytes>{other});
        // One get-time command per frame.
        const std::vector<PtpCommand> commands = PtpCommands(a);
        // Fatal, since the loop indexes past `before`, which leaves out the bring-up commands.
        ASSERT_EQ(commands.size(), before + 2);
        for (size_t i = before; i < commands.size(); i++) EXPECT_EQ(commands[i].sub, G7NIC_PTP_SUB_GET_TIME);
        const auto stamp = [](PNET_BUFFER_LIST nbl) {
            return static_cast<uint64_t>(reinterpret_cast<ULONG_PTR>(NET_BUFFER_LIST_INFO(nbl, NetBufferListTimestamp)));
        };
        if (row.firmwareFails) {
            // The sync message keeps its hardware arrival stamp; the general message had none, so
            // it stays at 0.
            EXPECT_EQ(stamp(nbls[0]), arrival);
            EXPECT_EQ(stamp(nbls[1]), 0u);
            EXPECT_EQ(Traced("PTP: G7Nic_NicGetPtpTime error -110"), 2u);
        } else {
            for (PNET_BUFFER_LIST nbl : nbls) {
                // The firmware is asked after the frame has arrived, so the time is a range from
                // arrival to the clock read after the drain, not one exact value.
                EXPECT_GE(stamp(nbl), arrival);
                EXPECT_LE(stamp(nbl), after);
            }
        }
        // The lists are handed back to the driver before its adapter is dropped.
        g7::NdisReturnNetBufferLists(ndis(a), nbls);
        DropAdapters();
    }
}

}  // namespace

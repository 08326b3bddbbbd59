// The firmware DCB exchange: what a set writes into the firmware and when it refuses,
// what a get reads and reports, the firmware's update messages with the DCB state
// machine, and the request bytes on the mailbox. Also the faults mended here: a failed
// read or write reported as success, one record shared by all adapters and views, and
// sets copied and indicated while another path rewrites them.
#include <atomic>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "qos_fixture.h"

#include "ctl/debug_dump_writers.h"
#include "ctl/dump_text.h"
#include "nic/queue_accounting.h"
#include "nic/teardown.h"
#include "virt/dcb.h"
#include "virt/dcb_callback.h"

namespace {

using namespace qostest;

class DcbExchangeTest : public QosAdapterTest {
protected:
    size_t PriorityWrites(size_t a) { return bus(a).CommandCount(G7_SET_FW_PARAMS); }

    // Runs `freeQueues`, which frees the transmit queues one by one, and hands a firmware
    // message to the DCB handler as the bus DPC could meanwhile: on the freeing thread,
    // from the mailbox command that frees a queue, once the first queue is gone. The
    // priority writes that message made; none when that moment never came.
    std::optional<size_t> PriorityWritesWhileTheQueuesGo(size_t a, const std::function<void()>& freeQueues)
    {
        NicCtx* n = nic(a);
        auto message = Message(G7NIC_DCB_FEATURE_PFC, G7NIC_DCB_KIND_PEER, G7NIC_DCB_STATUS_CONFIGURED,
                               {{G7NIC_DCB_PFC_ENABLE_MAP, 0x10}});
        std::optional<size_t> during;
        bus(a).SetCommandHandler(G7_FW_MAILBOX, [&](g7::BusChild& b, ULONG code, void* block) {
            const int rc = b.DefaultAnswer(code, block);
            if (!during && n->TxQue[0].Header.Adapter == NULL && n->TxQue[1].Header.Adapter != NULL) {
                const size_t before = PriorityWrites(a);
                EXPECT_EQ(G7NIC_DcbCallBackHandler(n, message.data()), STATUS_SUCCESS);
                during = PriorityWrites(a) - before;
            }
            return rc;
        });
        freeQueues();
        bus(a).SetCommandHandler(G7_FW_MAILBOX, nullptr);
        return during;
    }

    // Powered up again, the queues take their priorities from a message as before.
    void ExpectPrioritiesAfterAPowerUp(size_t a)
    {
        ASSERT_EQ(G7Nic_PowerUp(nic(a)), STATUS_SUCCESS);
        machine().Drain();
        const size_t before = PriorityWrites(a);
        Push(a, Message(G7NIC_DCB_FEATURE_PFC, G7NIC_DCB_KIND_PEER, G7NIC_DCB_STATUS_CONFIGURED,
                        {{G7NIC_DCB_PFC_ENABLE_MAP, 0x20}}));
        EXPECT_GT(PriorityWrites(a), before);
    }
};

// The features a write request names, in order.
std::vector<UCHAR> WrittenFeatures(const std::vector<Bytes>& requests)
{
    std::vector<UCHAR> out;
    for (const Bytes& r : requests)
        if (r[G7NIC_DCB_REQUEST] == G7NIC_DCB_WRITE_REQUEST) out.push_back(G7NIC_DcbFeatureOf(r.data()));
    return out;
}

// A matcher of the DCB requests of one feature and direction.
g7::SimAdapter::MailboxMatch Request(UCHAR feature, UCHAR request)
{
    return [feature, request](const uint8_t* c, ULONG) {
        return c[0] == G7NIC_FW_OP_DCB && c[G7NIC_DCB_REQUEST] == request && G7NIC_DcbFeatureOf(c) == feature;
    };
}

struct SetRow {
    const char* name;
    ULONG classes;
    std::array<UCHAR, 8> bandwidth;
    std::vector<UCHAR> written;
};

TEST_F(DcbExchangeTest, SetWritesWhatItsClassesAllowAndMergesWhatWasWritten)
{
    const size_t a = QosAdapter();
    NicCtx* n = nic(a);
    const SetRow rows[] = {
        {"two classes at 50/50", 2, {50, 50}, {G7NIC_DCB_FEATURE_ETS, G7NIC_DCB_FEATURE_PFC, G7NIC_DCB_FEATURE_APP}},
        {"two classes summing 90: no ETS", 2, {60, 30, 10}, {G7NIC_DCB_FEATURE_PFC, G7NIC_DCB_FEATURE_APP}},
        {"no classes: APP only", 0, {100}, {G7NIC_DCB_FEATURE_APP}},
    };
    for (const SetRow& row : rows) {
        SCOPED_TRACE(row.name);
        Parameters p = TwoClasses();
        p.classes = row.classes;
        p.bandwidth = row.bandwidth;
        p.pfc = 0x20;
        // The operational set before, with ETS and PFC of its own to keep.
        G7NIC_DCB_INFO before{};
        before.ets.classes = 1;
        before.ets.bandwidth[0] = 100;
        before.pfc.enable_map = 0x01;
        G7NIC_ConvertToNdisNoted(n, (PNDIS_QOS_PARAMETERS)n->QosOperational, &before, nullptr);
        const Bytes operBefore = Stored(a, G7NIC_QOS_OPERATIONAL);
        const size_t from = MailboxCount(a);
        ULONG length = static_cast<ULONG>(p.Build().size());
        Bytes set = p.Build();
        EXPECT_EQ(G7NIC_SetDCBQosParameters(n, (PNDIS_QOS_PARAMETERS)set.data(), &length, 0), STATUS_SUCCESS);
        EXPECT_EQ(WrittenFeatures(DcbRequests(a, from)), row.written);
        // The local set is what was given; the operational set takes only what the
        // firmware took, and is indicated.
        EXPECT_EQ(Elements(Stored(a, G7NIC_QOS_LOCAL)), Elements(set));
        EXPECT_EQ(Record(Stored(a, G7NIC_QOS_LOCAL)).NumTrafficClasses, row.classes);
        const NDIS_QOS_PARAMETERS oper = Record(Stored(a, G7NIC_QOS_OPERATIONAL));
        const bool etsWritten = row.written.size() == 3;
        EXPECT_EQ(oper.TcBandwidthAssignmentTable[0], etsWritten ? 50 : Record(operBefore).TcBandwidthAssignmentTable[0]);
        EXPECT_EQ(oper.PfcEnable, row.classes != 0 ? 0x20u : Record(operBefore).PfcEnable);
        EXPECT_EQ(Elements(Stored(a, G7NIC_QOS_OPERATIONAL)), Elements(set));
        machine().Drain();
        bool indicated = false;
        for (const g7::NdisStatusRecord& r : QosIndications(a))
            indicated = indicated || (r.code == NDIS_STATUS_QOS_OPERATIONAL_PARAMETERS_CHANGE &&
                                      Elements(r.buffer) == Elements(set));
        EXPECT_TRUE(indicated);
    }
}

TEST_F(DcbExchangeTest, RemoteAndOperationalWritesAreRefusedAtBothLevels)
{
    const size_t a = QosAdapter();
    NicCtx* n = nic(a);
    Bytes set = TwoClasses().Build();
    G7NIC_DCB_INFO info{};
    ConvertFromNDIS(n, (const NDIS_QOS_PARAMETERS*)set.data(), &info);
    const size_t from = MailboxCount(a);
    for (UCHAR kind : {G7NIC_QOS_REMOTE, G7NIC_QOS_OPERATIONAL}) {
        SCOPED_TRACE(kind);
        ULONG length = static_cast<ULONG>(set.size());
        EXPECT_EQ(G7NIC_SetDCBQosParameters(n, (PNDIS_QOS_PARAMETERS)set.data(), &length, kind), STATUS_NOT_SUPPORTED);
        EXPECT_EQ(_SetDCBQosParameters(n, (const NDIS_QOS_PARAMETERS*)set.data(), kind), STATUS_NOT_SUPPORTED);
        EXPECT_EQ(_SetIeeeDcbEtsCfg(n, &info.ets, kind), 1);
        EXPECT_EQ(_SetIeeeDcbPfcCfg(n, &info.pfc, kind), 1);
        EXPECT_EQ(_SetIeeeDcbAppCfg(n, &info.app, kind), 1);
    }
    EXPECT_EQ(MailboxCount(a), from);
    EXPECT_EQ(Traced("Set ETS Params for Operational/Remote is not allowed for port[0]"), 2u);
}

struct LengthRow {
    const char* name;
    std::function<void(Bytes&, ULONG&)> shape;
    NDIS_STATUS status;
};

TEST_F(DcbExchangeTest, SetChecksLengthAndLayoutBeforeAnything)
{
    const size_t a = QosAdapter();
    NicCtx* n = nic(a);
    auto record = [](Bytes& b) { return reinterpret_cast<NDIS_QOS_PARAMETERS*>(b.data()); };
    const LengthRow rows[] = {
        {"shorter than the record", [](Bytes&, ULONG& length) { length = 51; }, NDIS_STATUS_INVALID_LENGTH},
        {"elements past the length", [](Bytes&, ULONG& length) { length -= 1; }, NDIS_STATUS_INVALID_LENGTH},
        {"elements past the length, in 64 bits",
         [&](Bytes& b, ULONG&) { record(b)->FirstClassificationElementOffset = 0xFFFFFFF0; },
         NDIS_STATUS_INVALID_LENGTH},
        {"element size other than 16", [&](Bytes& b, ULONG&) { record(b)->ClassificationElementSize = 8; },
         NDIS_STATUS_INVALID_LENGTH},
        {"element size without elements",
         [&](Bytes& b, ULONG& length) {
             record(b)->NumClassificationElements = 0;
             record(b)->ClassificationElementSize = 8;
             length = 64;
         },
         NDIS_STATUS_SUCCESS},
    };
    for (const LengthRow& row : rows) {
        SCOPED_TRACE(row.name);
        Bytes set = TwoClasses().Build();
        ULONG length = static_cast<ULONG>(set.size());
        row.shape(set, length);
        const Bytes local = Stored(a, G7NIC_QOS_LOCAL);
        const size_t from = MailboxCount(a);
        EXPECT_EQ(G7NIC_SetDCBQosParameters(n, (PNDIS_QOS_PARAMETERS)set.data(), &length, 0), row.status);
        if (row.status != NDIS_STATUS_SUCCESS) {
            EXPECT_EQ(MailboxCount(a), from);
            EXPECT_EQ(Stored(a, G7NIC_QOS_LOCAL), local);
        }
    }
}

TEST_F(DcbExchangeTest, GetIntoAShortBufferAsksFor192WithoutTheFirmware)
{
    const size_t a = QosAdapter();
    const size_t from = MailboxCount(a);
    Bytes buffer(100, 0xCC);
    g7::NdisOidResult r = Query(a, OID_QOS_OPERATIONAL_PARAMETERS, &buffer);
    EXPECT_EQ(r.status, NDIS_STATUS_BUFFER_TOO_SHORT);
    EXPECT_EQ(r.bytes_needed, 192u);
    EXPECT_EQ(r.bytes_written, 0u);
    EXPECT_EQ(MailboxCount(a), from);
    EXPECT_EQ(buffer, Bytes(100, 0xCC));

    // A full buffer: the firmware's view of each part, in order, and 192 bytes.
    Bytes full(192, 0xCC);
    r = Query(a, OID_QOS_REMOTE_PARAMETERS, &full);
    EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(r.bytes_written, 192u);
    std::vector<UCHAR> read;
    for (const Bytes& q : DcbRequests(a, from)) {
        EXPECT_EQ(q[G7NIC_DCB_REQUEST], G7NIC_DCB_READ_REQUEST);
        EXPECT_EQ(G7NIC_DcbKindOf(q.data()), G7NIC_DCB_KIND_PEER);
        read.push_back(G7NIC_DcbFeatureOf(q.data()));
    }
    EXPECT_EQ(read, (std::vector<UCHAR>{G7NIC_DCB_FEATURE_ETS, G7NIC_DCB_FEATURE_PFC, G7NIC_DCB_FEATURE_APP}));
}

// Any part the firmware does not give fails the get; the stored set and the caller's
// buffer stay as they were, and nothing is indicated.
TEST_F(DcbExchangeTest, AFailedReadFailsTheGetAndKeepsTheStoredSet)
{
    const size_t a = QosAdapter();
    NicCtx* n = nic(a);
    // The firmware's operational view differs from the stored set, which a good get
    // would replace.
    Bytes set = TwoClasses().Build();
    ULONG length = static_cast<ULONG>(set.size());
    ASSERT_EQ(G7NIC_SetDCBQosParameters(n, (PNDIS_QOS_PARAMETERS)set.data(), &length, 0), STATUS_SUCCESS);
    G7NIC_EmptyQosParameters((PNDIS_QOS_PARAMETERS)n->QosOperational);
    machine().Drain();
    (void)QosIndications(a);
    for (UCHAR feature : {G7NIC_DCB_FEATURE_ETS, G7NIC_DCB_FEATURE_PFC, G7NIC_DCB_FEATURE_APP}) {
        SCOPED_TRACE(feature);
        const Bytes stored = Stored(a, G7NIC_QOS_OPERATIONAL);
        sim(a).InjectMailboxFailureWhen(Request(feature, G7NIC_DCB_READ_REQUEST), -5);
        Bytes buffer(192, 0xCC);
        ULONG size = 192;
        EXPECT_EQ(G7NIC_GetDCBQosParameters(n, buffer.data(), &size, G7NIC_QOS_OPERATIONAL), NDIS_STATUS_FAILURE);
        EXPECT_EQ(buffer, Bytes(192, 0xCC));
        EXPECT_EQ(Stored(a, G7NIC_QOS_OPERATIONAL), stored);
        EXPECT_TRUE(QosIndications(a).empty());
    }
    // The same at the OID; and without a failure the firmware's view comes back.
    sim(a).InjectMailboxFailureWhen(Request(G7NIC_DCB_FEATURE_PFC, G7NIC_DCB_READ_REQUEST), -110);
    Bytes buffer(192, 0);
    EXPECT_EQ(Query(a, OID_QOS_OPERATIONAL_PARAMETERS, &buffer).status, NDIS_STATUS_FAILURE);
    ASSERT_EQ(Query(a, OID_QOS_OPERATIONAL_PARAMETERS, &buffer).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Record(buffer).PfcEnable, 0x08u);
    EXPECT_EQ(Stored(a, G7NIC_QOS_OPERATIONAL), buffer);
}

// A priority (an element's action) or traffic class beyond the eight is refused before
// anything is converted: it would otherwise reach the firmware, the bus's iSCSI priority
// and the iWARP connections' priority cut to a byte.
TEST_F(DcbExchangeTest, PrioritiesAndTrafficClassesBeyondTheEightAreRefused)
{
    const size_t a = QosAdapter();
    NicCtx* n = nic(a);
    struct Row {
        const char* name;
        std::function<void(Parameters&)> shape;
        NDIS_STATUS status;
    } rows[] = {
        {"NetworkDirect priority 0x1FE",
         [](Parameters& p) { p.elements = {{NDIS_QOS_CONDITION_NETDIRECT_PORT, 445, 0x1FE}}; },
         NDIS_STATUS_INVALID_PARAMETER},
        {"iSCSI priority 200", [](Parameters& p) { p.elements = {{NDIS_QOS_CONDITION_TCP_PORT, 3260, 200}}; },
         NDIS_STATUS_INVALID_PARAMETER},
        {"priority 8 in a later element",
         [](Parameters& p) { p.elements.push_back({NDIS_QOS_CONDITION_TCP_PORT, 80, 8}); },
         NDIS_STATUS_INVALID_PARAMETER},
        {"traffic class 8", [](Parameters& p) { p.priorities[2] = 8; }, NDIS_STATUS_INVALID_PARAMETER},
        {"priority 7 and class 7",
         [](Parameters& p) {
             p.priorities[2] = 7;
             p.elements = {{NDIS_QOS_CONDITION_NETDIRECT_PORT, 445, 7}};
         },
         NDIS_STATUS_SUCCESS},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Parameters p = TwoClasses();
        row.shape(p);
        const size_t mailbox = MailboxCount(a), bus104 = IscsiPriorities(a).size();
        const LONG iwarp = n->dcb_data.iwarp_priority;
        const Bytes local = Stored(a, G7NIC_QOS_LOCAL);
        EXPECT_EQ(SetParameters(a, p.Build()).status, row.status);
        if (row.status == NDIS_STATUS_SUCCESS) {
            EXPECT_EQ(n->dcb_data.iwarp_priority, 7);
            continue;
        }
        EXPECT_EQ(MailboxCount(a), mailbox);
        EXPECT_EQ(IscsiPriorities(a).size(), bus104);
        EXPECT_EQ(n->dcb_data.iwarp_priority, iwarp);
        EXPECT_EQ(Stored(a, G7NIC_QOS_LOCAL), local);
    }
}

// A write the firmware refuses fails the set, also at the OID, while the writes the
// firmware took are recorded: the local set (which the next power-up writes again) and
// the operational set (indicated) take them, and keep the refused part as they had it.
TEST_F(DcbExchangeTest, ARefusedWriteFailsTheSetAndRecordsWhatTheFirmwareTook)
{
    const size_t a = QosAdapter();
    NicCtx* n = nic(a);
    const UCHAR features[] = {G7NIC_DCB_FEATURE_ETS, G7NIC_DCB_FEATURE_PFC, G7NIC_DCB_FEATURE_APP};
    for (UCHAR k = 0; k < 3; k++) {
        const UCHAR refused = features[k];
        SCOPED_TRACE(refused);
        machine().Drain();
        (void)QosIndications(a);
        // Each round's set differs from what the sets hold, in every part.
        Parameters p = TwoClasses();
        p.bandwidth = {static_cast<UCHAR>(40 - 10 * k), static_cast<UCHAR>(60 + 10 * k)};
        p.pfc = 0x20u << k;
        p.elements = {{NDIS_QOS_CONDITION_TCP_PORT, 3260, static_cast<USHORT>(5 + k)}};
        const Bytes set = p.Build();
        const Bytes localBefore = Stored(a, G7NIC_QOS_LOCAL), operBefore = Stored(a, G7NIC_QOS_OPERATIONAL);
        sim(a).InjectMailboxFailureWhen(Request(refused, G7NIC_DCB_WRITE_REQUEST), -5);
        Bytes input = set;
        ULONG length = static_cast<ULONG>(input.size());
        EXPECT_EQ(G7NIC_SetDCBQosParameters(n, (PNDIS_QOS_PARAMETERS)input.data(), &length, 0), STATUS_UNSUCCESSFUL);
        for (UCHAR kind : {G7NIC_QOS_LOCAL, G7NIC_QOS_OPERATIONAL}) {
            SCOPED_TRACE(kind == G7NIC_QOS_LOCAL ? "local" : "operational");
            const Bytes now = Stored(a, kind);
            const Bytes& before = kind == G7NIC_QOS_LOCAL ? localBefore : operBefore;
            const Bytes& ets = refused == G7NIC_DCB_FEATURE_ETS ? before : set;
            const Bytes& pfc = refused == G7NIC_DCB_FEATURE_PFC ? before : set;
            const Bytes& app = refused == G7NIC_DCB_FEATURE_APP ? before : set;
            EXPECT_EQ(Record(now).TcBandwidthAssignmentTable[0], Record(ets).TcBandwidthAssignmentTable[0]);
            EXPECT_EQ(Record(now).PfcEnable, Record(pfc).PfcEnable);
            EXPECT_EQ(Elements(now), Elements(app));
        }
        machine().Drain();
        const std::vector<g7::NdisStatusRecord> told = QosIndications(a);
        ASSERT_EQ(told.size(), 1u);
        EXPECT_EQ(told[0].code, NDIS_STATUS_QOS_OPERATIONAL_PARAMETERS_CHANGE);
        EXPECT_EQ(Record(told[0].buffer).PfcEnable, Record(Stored(a, G7NIC_QOS_OPERATIONAL)).PfcEnable);
        EXPECT_EQ(Elements(told[0].buffer), Elements(Stored(a, G7NIC_QOS_OPERATIONAL)));
    }
    // NDIS hears of the refusal; a set the firmware takes whole is taken.
    sim(a).InjectMailboxFailureWhen(Request(G7NIC_DCB_FEATURE_APP, G7NIC_DCB_WRITE_REQUEST), -5);
    EXPECT_EQ(SetParameters(a, TwoClasses().Build()).status, NDIS_STATUS_FAILURE);
    EXPECT_EQ(SetParameters(a, TwoClasses().Build()).status, NDIS_STATUS_SUCCESS);

    // A power cycle after a set whose ETS was refused writes what the firmware had taken
    // (its PFC and APP), not the set before it.
    Parameters p = TwoClasses();
    p.pfc = 0x40;
    p.elements = {{NDIS_QOS_CONDITION_TCP_PORT, 3260, 6}};
    sim(a).InjectMailboxFailureWhen(Request(G7NIC_DCB_FEATURE_ETS, G7NIC_DCB_WRITE_REQUEST), -5);
    EXPECT_EQ(SetParameters(a, p.Build()).status, NDIS_STATUS_FAILURE);
    ASSERT_EQ(G7Nic_PowerDown(n), STATUS_SUCCESS);
    const size_t from = MailboxCount(a);
    ASSERT_EQ(G7Nic_PowerUp(n), STATUS_SUCCESS);
    machine().Drain();
    bool pfcWritten = false, appWritten = false;
    for (const Bytes& r : DcbRequests(a, from)) {
        if (r[G7NIC_DCB_REQUEST] != G7NIC_DCB_WRITE_REQUEST) continue;
        if (G7NIC_DcbFeatureOf(r.data()) == G7NIC_DCB_FEATURE_PFC) {
            EXPECT_EQ(r[G7NIC_DCB_PFC_ENABLE_MAP], 0x02);  // priority 6, bit-reversed
            pfcWritten = true;
        } else if (G7NIC_DcbFeatureOf(r.data()) == G7NIC_DCB_FEATURE_APP) {
            EXPECT_EQ(G7GetBe16(r.data() + 16), 3260);
            appWritten = true;
        }
    }
    EXPECT_TRUE(pfcWritten);
    EXPECT_TRUE(appWritten);
}

// A set whose APP write the firmware refuses leaves the application priorities as they
// were: the storage functions' iSCSI priority (bus command 104) and the iWARP priority
// must not take values the firmware's APP table and the local set do not hold.
TEST_F(DcbExchangeTest, ARefusedAppWriteLeavesTheIscsiAndIwarpPrioritiesAlone)
{
    const size_t a = QosAdapter();
    NicCtx* n = nic(a);
    // A set the firmware takes whole: iSCSI on 5, NetworkDirect on 3.
    Parameters first = TwoClasses();
    first.elements = {{NDIS_QOS_CONDITION_TCP_PORT, 3260, 5}, {NDIS_QOS_CONDITION_NETDIRECT_PORT, 445, 3}};
    ASSERT_EQ(SetParameters(a, first.Build()).status, NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(bus(a).DcbConfig().has_value());
    ASSERT_EQ(bus(a).DcbConfig()->iscsi_priority, 5u);
    ASSERT_EQ(n->dcb_data.iwarp_priority, 3);
    // The next one's APP write is refused.
    Parameters second = TwoClasses();
    second.elements = {{NDIS_QOS_CONDITION_TCP_PORT, 3260, 6}, {NDIS_QOS_CONDITION_NETDIRECT_PORT, 445, 4}};
    sim(a).InjectMailboxFailureWhen(Request(G7NIC_DCB_FEATURE_APP, G7NIC_DCB_WRITE_REQUEST), -5);
    EXPECT_EQ(SetParameters(a, second.Build()).status, NDIS_STATUS_FAILURE);
    EXPECT_EQ(Elements(Stored(a, G7NIC_QOS_LOCAL)), Elements(first.Build()));
    EXPECT_EQ(bus(a).DcbConfig()->iscsi_priority, 5u);
    EXPECT_EQ(n->dcb_data.iwarp_priority, 3);
}

TEST_F(DcbExchangeTest, ANonIeeePeerEmptiesBothSetsAndRefusesWritesUntilIeeeReturns)
{
    const size_t a = QosAdapter();
    NicCtx* n = nic(a);
    Push(a, Message(G7NIC_DCB_FEATURE_PFC, G7NIC_DCB_KIND_PEER, G7NIC_DCB_STATUS_CONFIGURED,
                    {{G7NIC_DCB_PFC_ENABLE_MAP, 0x10}}));
    (void)QosIndications(a);
    Push(a, Message(G7NIC_DCB_FEATURE_CONTROL, G7NIC_DCB_KIND_LOCAL, 0, {{G7NIC_DCB_CONTROL_VERSION, 2}}));
    EXPECT_EQ(n->dcb_data.running_version, 2);
    EXPECT_EQ(BusLogged(a, "Identified Non-IEEE Switch, Unsupported mode"), 1u);
    const std::vector<g7::NdisStatusRecord> indicated = QosIndications(a);
    ASSERT_EQ(indicated.size(), 2u);
    EXPECT_EQ(indicated[0].code, NDIS_STATUS_QOS_OPERATIONAL_PARAMETERS_CHANGE);
    EXPECT_EQ(indicated[1].code, NDIS_STATUS_QOS_REMOTE_PARAMETERS_CHANGE);
    for (const g7::NdisStatusRecord& r : indicated) {
        EXPECT_EQ(r.buffer.size(), 64u);
        EXPECT_EQ(Record(r.buffer).Flags | Record(r.buffer).PfcEnable | Record(r.buffer).NumTrafficClasses, 0u);
    }
    // Any update meanwhile empties them again.
    Push(a, Message(G7NIC_DCB_FEATURE_PFC, G7NIC_DCB_KIND_PEER, G7NIC_DCB_STATUS_CONFIGURED,
                    {{G7NIC_DCB_PFC_ENABLE_MAP, 0x10}}));
    EXPECT_EQ(Record(Stored(a, G7NIC_QOS_REMOTE)).PfcEnable, 0u);

    const size_t from = MailboxCount(a);
    Bytes set = TwoClasses().Build();
    ULONG length = static_cast<ULONG>(set.size());
    EXPECT_EQ(G7NIC_SetDCBQosParameters(n, (PNDIS_QOS_PARAMETERS)set.data(), &length, 0), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(MailboxCount(a), from);
    EXPECT_EQ(BusLogged(a, "Identified Non-IEEE Switch, Unsupported mode"), 3u);

    Push(a, Message(G7NIC_DCB_FEATURE_CONTROL, G7NIC_DCB_KIND_LOCAL, 0, {{G7NIC_DCB_CONTROL_VERSION, 3}}));
    EXPECT_EQ(G7NIC_SetDCBQosParameters(n, (PNDIS_QOS_PARAMETERS)set.data(), &length, 0), STATUS_SUCCESS);
    EXPECT_EQ(WrittenFeatures(DcbRequests(a, from)).size(), 3u);
}

TEST_F(DcbExchangeTest, APeerPfcUpdateRebuildsAndIndicatesTheRemoteSet)
{
    const size_t a = QosAdapter();
    NicCtx* n = nic(a);
    const auto message = Message(G7NIC_DCB_FEATURE_PFC, G7NIC_DCB_KIND_PEER,
                                 G7NIC_DCB_STATUS_CONFIGURED | G7NIC_DCB_STATUS_CHANGED,
                                 {{G7NIC_DCB_PFC_WILLING, 1}, {G7NIC_DCB_PFC_MAX_CLASSES, 8}, {G7NIC_DCB_PFC_ENABLE_MAP, 0x12}});
    EXPECT_EQ(message[3], 0x0D);
    Push(a, message);
    EXPECT_EQ(n->dcb_data.state, 1u);
    EXPECT_EQ(n->dcb_data.enabled, 1);
    const NDIS_QOS_PARAMETERS remote = Record(Stored(a, G7NIC_QOS_REMOTE));
    EXPECT_EQ(remote.PfcEnable, 0x48u);
    EXPECT_EQ(remote.Flags, NDIS_QOS_PARAMETERS_WILLING | NDIS_QOS_PARAMETERS_PFC_CONFIGURED |
                                NDIS_QOS_PARAMETERS_PFC_CHANGED);
    const std::vector<g7::NdisStatusRecord> indicated = QosIndications(a);
    ASSERT_EQ(indicated.size(), 1u);
    EXPECT_EQ(indicated[0].code, 0x400200A1);
    EXPECT_EQ(Record(indicated[0].buffer).PfcEnable, 0x48u);
    EXPECT_EQ(Traced("tarnet_dcb_ieee_handle_fw_update: PFC for PEER is Received and CHANGED"), 1u);
}

struct UpdateRow {
    const char* name;
    std::array<uint8_t, 32> message;
    std::function<void(NicCtx*)> before;
    const char* traced;
    bool remoteChanges;
};

TEST_F(DcbExchangeTest, UpdatesTheHandlerDoesNotTakeChangeNoSet)
{
    const size_t a = QosAdapter();
    NicCtx* n = nic(a);
    const auto pfc = Message(G7NIC_DCB_FEATURE_PFC, G7NIC_DCB_KIND_PEER, G7NIC_DCB_STATUS_CONFIGURED,
                             {{G7NIC_DCB_PFC_ENABLE_MAP, 0x12}});
    std::array<uint8_t, 32> cee{};
    cee[0] = G7NIC_FW_OP_PORT;
    G7PutBe16(cee.data() + G7NIC_PORT_MSG_ACTION, G7NIC_PORT_ACTION_CEE_DCB);
    std::array<uint8_t, 32> link = cee;
    G7PutBe16(link.data() + G7NIC_PORT_MSG_ACTION, 3);
    std::array<uint8_t, 32> noUpdate = pfc;
    noUpdate[G7NIC_DCB_STATUS] |= G7NIC_DCB_STATUS_NO_UPDATE;
    const UpdateRow rows[] = {
        {"status bit 0: the record only", noUpdate, {}, nullptr, false},
        {"DCB state off after de-init", pfc, [](NicCtx* c) { G7NIC_DcbStateDeInit(c); },
         "tarnet_dcb_ieee_handle_fw_update: Receiving Firmware DCB messages in State 0 (Invalid)", false},
        {"the pre-standard exchange", cee, {}, "This is CEE-DCB Command, CEE DCB is not Supported", false},
        {"a port message of another action", link, {}, "Non-DCB Command Received in DCB Handler", false},
        {"an unknown feature rebuilds from the record", Message(2, G7NIC_DCB_KIND_PEER, 0), {},
         "Unknown DCB feature(0x2) received for port[0]", true},
    };
    for (const UpdateRow& row : rows) {
        SCOPED_TRACE(row.name);
        G7NIC_DcbStateInit(n);
        // The remote set as an earlier update left it, and a record with a newer PFC.
        G7NIC_ConvertToNdisNoted(n, (PNDIS_QOS_PARAMETERS)n->QosRemote, &n->DcbFwInfo[G7NIC_QOS_REMOTE], nullptr);
        n->DcbFwInfo[G7NIC_QOS_REMOTE].pfc.enable_map ^= 0x01;
        const Bytes remote = Stored(a, G7NIC_QOS_REMOTE);
        if (row.before) row.before(n);
        const size_t traced = row.traced != nullptr ? Traced(row.traced) : 0;
        Push(a, row.message);
        EXPECT_EQ(Stored(a, G7NIC_QOS_REMOTE) != remote, row.remoteChanges);
        EXPECT_EQ(QosIndications(a).size(), row.remoteChanges ? 1u : 0u);
        if (row.traced != nullptr) {
            EXPECT_EQ(Traced(row.traced), traced + 1);
        }
    }
    // Status bit 0 still refreshed the record.
    G7NIC_DcbStateInit(n);
    Push(a, noUpdate);
    EXPECT_EQ(n->DcbFwInfo[G7NIC_QOS_REMOTE].pfc.enable_map, 0x12);
}

TEST_F(DcbExchangeTest, AnAppUpdateCountingSevenYieldsFour)
{
    const size_t a = QosAdapter();
    auto m = Message(G7NIC_DCB_FEATURE_APP, G7NIC_DCB_KIND_PEER, G7NIC_DCB_STATUS_CONFIGURED, {{G7NIC_DCB_APP_COUNT, 7}});
    for (int i = 0; i < 4; i++) {
        G7PutBe16(m.data() + 16 + 4 * i, static_cast<USHORT>(100 + i));
        m[16 + 4 * i + 3] = static_cast<uint8_t>(i | 2 << 3);  // priority i, UDP
    }
    Push(a, m);
    const std::vector<std::array<USHORT, 3>> expected = {
        {NDIS_QOS_CONDITION_UDP_PORT, 100, 0}, {NDIS_QOS_CONDITION_UDP_PORT, 101, 1},
        {NDIS_QOS_CONDITION_UDP_PORT, 102, 2}, {NDIS_QOS_CONDITION_UDP_PORT, 103, 3}};
    EXPECT_EQ(Elements(Stored(a, G7NIC_QOS_REMOTE)), expected);
}

// The request bytes as the firmware's message layout fixes them.
TEST_F(DcbExchangeTest, RequestsCarryTheirPartsByteForByte)
{
    const size_t a = QosAdapter(1, [](g7::BusChildConfig& c) { c.port_ids[VBD_PORT_ID_PORT_INDEX] = 1; });
    NicCtx* n = nic(a);
    G7NIC_DCB_INFO info{};
    info.ets = {{0, 1, 1, 1}, 0, 1, 8, 0x00010100, {50, 50}, {2, 2}};
    info.pfc = {{0, 1, 1, 1}, 1, 1, 8, 0x10};
    info.app.flags = {0, 1, 1, 1};
    info.app.count = 2;
    info.app.entries[0] = {5, G7NIC_DCB_APP_SEL_TCP, 3260};
    info.app.entries[1] = {3, G7NIC_DCB_APP_SEL_ETHERTYPE, 0x8906};
    const size_t from = MailboxCount(a);
    ASSERT_EQ(_SetIeeeDcbEtsCfg(n, &info.ets, 0), 0);
    ASSERT_EQ(_SetIeeeDcbPfcCfg(n, &info.pfc, 0), 0);
    ASSERT_EQ(_SetIeeeDcbAppCfg(n, &info.app, 0), 0);
    G7NIC_DCB_INFO read{};
    ASSERT_EQ(_GetIeeeDcbEtsCfg(n, &read.ets, 2), 0);
    ASSERT_EQ(_GetIeeeDcbPfcCfg(n, &read.pfc, 1), 0);
    ASSERT_EQ(_GetIeeeDcbAppCfg(n, &read.app, 0), 0);
    const std::vector<Bytes> expected = {
        {0x3A, 0xA0, 1, 0x00, 0, 0x04, 0, 2, 0, 0, 1, 8, 0x00, 0x01, 0x01, 0x00, 50, 50, 0, 0, 0, 0, 0, 0, 2, 2, 0, 0, 0,
         0, 0, 0},
        {0x3A, 0xA0, 1, 0x0C, 0, 0x04, 0, 2, 0, 0, 0, 1, 0, 1, 8, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {0x3A, 0xA0, 1, 0x10, 0, 0x04, 0, 2, 0, 0, 0, 2, 0, 0, 0, 0, 0x0C, 0xBC, 0, 0x0D, 0x89, 0x06, 0, 0x03, 0, 0, 0,
         0, 0, 0, 0, 0},
        {0x3A, 0xC0, 1, 0x02, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {0x3A, 0xC0, 1, 0x0D, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {0x3A, 0xC0, 1, 0x10, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    };
    EXPECT_EQ(DcbRequests(a, from), expected);
    // The writes went to the port's LOCAL views; the app read comes back as written, its
    // apply flag cleared.
    EXPECT_EQ(read.app.count, 2);
    EXPECT_EQ(read.app.entries[1].protocol, 0x8906);
    EXPECT_EQ(read.app.flags.apply, 0);
    EXPECT_EQ(read.app.flags.configured, 1);
}

// A power cycle starts the DCB state again and hands the firmware the stored local set,
// which the power-up reads once, under the lock.
TEST_F(DcbExchangeTest, ThePowerUpWritesTheStoredLocalSetAgain)
{
    const size_t a = QosAdapter();
    NicCtx* n = nic(a);
    ASSERT_EQ(SetParameters(a, TwoClasses().Build()).status, NDIS_STATUS_SUCCESS);
    const Bytes local = Stored(a, G7NIC_QOS_LOCAL);
    ASSERT_EQ(G7Nic_PowerDown(n), STATUS_SUCCESS);
    const size_t from = MailboxCount(a);
    ASSERT_EQ(G7Nic_PowerUp(n), STATUS_SUCCESS);
    machine().Drain();
    EXPECT_EQ(Traced("Applying Local Settings after Power Up"), 1u);
    EXPECT_EQ(n->dcb_data.support, 1u);
    const std::vector<Bytes> requests = DcbRequests(a, from);
    EXPECT_EQ(WrittenFeatures(requests),
              (std::vector<UCHAR>{G7NIC_DCB_FEATURE_ETS, G7NIC_DCB_FEATURE_PFC, G7NIC_DCB_FEATURE_APP}));
    for (const Bytes& r : requests) {
        const UCHAR feature = G7NIC_DcbFeatureOf(r.data());
        if (feature == G7NIC_DCB_FEATURE_PFC) {
            EXPECT_EQ(r[G7NIC_DCB_PFC_ENABLE_MAP], 0x10);
        } else if (feature == G7NIC_DCB_FEATURE_APP) {
            EXPECT_EQ(G7GetBe16(r.data() + 16), 3260);
        }
    }
    EXPECT_EQ(Stored(a, G7NIC_QOS_LOCAL), local);
}

// The halt de-initialises DCB and frees the sets before the bus stops sending firmware
// messages, and frees the transmit queues after: a message in between leaves the
// queues' priorities alone.
TEST_F(DcbExchangeTest, AFirmwareMessageAfterTheHaltFreedDcbLeavesTheTransmitQueuesAlone)
{
    const size_t a = QosAdapter();
    NicCtx* n = nic(a);
    auto priorityWrites = [&] { return bus(a).CommandCount(G7_SET_FW_PARAMS); };
    // While DCB runs, a message sets the queues' priorities again.
    size_t before = priorityWrites();
    Push(a, Message(G7NIC_DCB_FEATURE_PFC, G7NIC_DCB_KIND_PEER, G7NIC_DCB_STATUS_CONFIGURED,
                    {{G7NIC_DCB_PFC_ENABLE_MAP, 0x10}}));
    ASSERT_GT(priorityWrites(), before);
    G7NIC_FreeDcbQOSConfig(n);
    before = priorityWrites();
    Push(a, Message(G7NIC_DCB_FEATURE_PFC, G7NIC_DCB_KIND_PEER, G7NIC_DCB_STATUS_CONFIGURED,
                    {{G7NIC_DCB_PFC_ENABLE_MAP, 0x20}}));
    EXPECT_EQ(priorityWrites(), before);
}

// A power-down frees the transmit queues before the bus stops sending firmware
// messages, and DCB keeps running: a message in between (delivered here straight to
// the handler, as the bus would) sets no priority for the queues that are gone.
TEST_F(DcbExchangeTest, AFirmwareMessageDuringAPowerDownLeavesTheFreedQueuesAlone)
{
    const size_t a = QosAdapter();
    NicCtx* n = nic(a);
    auto priorityWrites = [&] { return bus(a).CommandCount(G7_SET_FW_PARAMS); };
    ASSERT_EQ(G7Nic_PowerDown(n), STATUS_SUCCESS);
    ASSERT_EQ(n->dcb_data.support, (ULONG)G7NIC_DCB_SUPPORT_INIT);
    size_t before = priorityWrites();
    auto message = Message(G7NIC_DCB_FEATURE_PFC, G7NIC_DCB_KIND_PEER, G7NIC_DCB_STATUS_CONFIGURED,
                           {{G7NIC_DCB_PFC_ENABLE_MAP, 0x10}});
    EXPECT_EQ(G7NIC_DcbCallBackHandler(n, message.data()), STATUS_SUCCESS);
    machine().Drain();
    EXPECT_EQ(priorityWrites(), before);
    // Powered up again, the queues take their priorities from a message as before.
    ASSERT_EQ(G7Nic_PowerUp(n), STATUS_SUCCESS);
    machine().Drain();
    before = priorityWrites();
    Push(a, Message(G7NIC_DCB_FEATURE_PFC, G7NIC_DCB_KIND_PEER, G7NIC_DCB_STATUS_CONFIGURED,
                    {{G7NIC_DCB_PFC_ENABLE_MAP, 0x20}}));
    EXPECT_GT(priorityWrites(), before);
}

// The bus DPC may hand over a firmware message while the power-down is freeing the
// transmit queues one by one: its walk must not meet them half freed (a header being
// cleared names queue 0).
TEST_F(DcbExchangeTest, AFirmwareMessageWhileThePowerDownFreesTheQueuesLeavesThemAlone)
{
    const size_t a = QosAdapter();
    NicCtx* n = nic(a);
    ASSERT_GE(n->QueueCounts.TxEth, 2u);
    const std::optional<size_t> during =
        PriorityWritesWhileTheQueuesGo(a, [&] { ASSERT_EQ(G7Nic_PowerDown(n), STATUS_SUCCESS); });
    ASSERT_TRUE(during.has_value());
    EXPECT_EQ(*during, 0u);
    ExpectPrioritiesAfterAPowerUp(a);
}

// A power-up that fails at its last step (the bus's queue-counter table has no row left
// for it) has already started DCB again, and its unwind frees the transmit queues one
// by one as the power-down does: a firmware message handed over meanwhile sets no
// priority for a queue about to go.
TEST_F(DcbExchangeTest, AFirmwareMessageWhileAFailedPowerUpFreesTheQueuesLeavesThemAlone)
{
    const size_t a = QosAdapter();
    NicCtx* n = nic(a);
    ASSERT_GE(n->QueueCounts.TxEth, 2u);
    ASSERT_EQ(G7Nic_PowerDown(n), STATUS_SUCCESS);
    // Every row of the table taken by another bus, this adapter's own row among them.
    NicQCounterRow saved[G7NIC_QCOUNTER_ROWS];
    memcpy(saved, NicQCounterTable, sizeof(saved));
    DRIVER_OBJECT others[G7NIC_QCOUNTER_ROWS] = {};
    for (ULONG i = 0; i < G7NIC_QCOUNTER_ROWS; i++) {
        NicQCounterTable[i].BusDriver = &others[i];
        NicQCounterTable[i].RefCount = 1;
    }
    const std::optional<size_t> during =
        PriorityWritesWhileTheQueuesGo(a, [&] { EXPECT_FALSE(NT_SUCCESS(G7Nic_PowerUp(n))); });
    memcpy(NicQCounterTable, saved, sizeof(saved));
    ASSERT_TRUE(during.has_value());
    EXPECT_EQ(*during, 0u);
    ExpectPrioritiesAfterAPowerUp(a);
}

// The adapter dump copies the three sets under the QoS lock while the halt's freeing
// and a firmware message may change them: it never reads a freed set.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QOS_DUMP_THREAD_SANITISED 1
#endif
#endif
TEST_F(DcbExchangeTest, TheAdapterDumpReadsTheSetsWhileTheyAreFreedAndMadeAgain)
{
#if defined(__SANITIZE_THREAD__) || defined(QOS_DUMP_THREAD_SANITISED)
    // The dump ends in a byte-wise copy of the live adapter record, whose fields the
    // other paths write as they run: a race on a diagnostic copy by design. What this
    // case guards, sets freed under the dump, is the address sanitiser's to see.
    GTEST_SKIP() << "the dump's copy of the live record races its writers by design";
#endif
    const size_t a = QosAdapter();
    NicCtx* n = nic(a);
    std::atomic<bool> stop{false};
    std::atomic<int> dumps{0};
    std::thread reader([&] {
        g7::MachineScope scope(machine(), 1);
        std::vector<char> text(8 << 20);
        while (!stop.load()) {
            dump_cursor d;
            dump_cursor_init(&d, text.data(), (ULONG)text.size());
            (void)NicDebugDumpAdapter(n, &d);
            dumps++;
            std::this_thread::yield();
        }
    });
    while (dumps.load() == 0) std::this_thread::yield();
    for (int i = 0; i < 50; i++) {
        G7NIC_DropQosParameterSets(n);
        ASSERT_EQ(G7NIC_InitializeDcbQOSConfig(n), STATUS_SUCCESS);
    }
    const int during = dumps.load();
    while (dumps.load() < during + 2) std::this_thread::yield();
    stop = true;
    reader.join();
    EXPECT_NE(n->QosLocal, nullptr);
}

// Each adapter, and each of its views, keeps its own record of the firmware's messages.
TEST_F(DcbExchangeTest, UpdatesOfOneAdapterOrViewNeverMixIntoAnother)
{
    const size_t a = QosAdapter();
    const size_t b = QosAdapter(1, [](g7::BusChildConfig& c) { c.port_ids[VBD_PORT_ID_PORT_INDEX] = 1; });
    Push(a, Message(G7NIC_DCB_FEATURE_ETS, G7NIC_DCB_KIND_PEER, G7NIC_DCB_STATUS_CONFIGURED,
                    {{G7NIC_DCB_ETS_CLASSES, 8}, {G7NIC_DCB_ETS_BANDWIDTH, 100}}));
    Push(b, Message(G7NIC_DCB_FEATURE_PFC, G7NIC_DCB_KIND_PEER, G7NIC_DCB_STATUS_CONFIGURED,
                    {{G7NIC_DCB_PFC_ENABLE_MAP, 0x80}}));
    EXPECT_EQ(Record(Stored(b, G7NIC_QOS_REMOTE)).TcBandwidthAssignmentTable[0], 0) << "a's ETS reached b";
    EXPECT_EQ(Record(Stored(a, G7NIC_QOS_REMOTE)).PfcEnable, 0u) << "b's PFC reached a";

    // An operational message between two peer messages leaves the remote set the peer's.
    Push(a, Message(G7NIC_DCB_FEATURE_ETS, G7NIC_DCB_KIND_OPER, G7NIC_DCB_STATUS_CONFIGURED,
                    {{G7NIC_DCB_ETS_CLASSES, 8}, {G7NIC_DCB_ETS_BANDWIDTH, 40}, {G7NIC_DCB_ETS_BANDWIDTH + 1, 60}}));
    Push(a, Message(G7NIC_DCB_FEATURE_PFC, G7NIC_DCB_KIND_PEER, G7NIC_DCB_STATUS_CONFIGURED,
                    {{G7NIC_DCB_PFC_ENABLE_MAP, 0x40}}));
    const NDIS_QOS_PARAMETERS remote = Record(Stored(a, G7NIC_QOS_REMOTE));
    EXPECT_EQ(remote.TcBandwidthAssignmentTable[0], 100);
    EXPECT_EQ(remote.PfcEnable, 0x02u);
    EXPECT_EQ(Record(Stored(a, G7NIC_QOS_OPERATIONAL)).TcBandwidthAssignmentTable[1], 60);
}

// Firmware messages rewrite the remote set while another path indicates it: every
// indication carries one whole set, never a half-emptied one.
TEST_F(DcbExchangeTest, SetsAreIndicatedWholeWhileMessagesRewriteThem)
{
    const size_t a = QosAdapter();
    NicCtx* n = nic(a);
    WindbgTraceFlags &= ~TRACE_FLAG_DCBX;
    const auto x = Message(G7NIC_DCB_FEATURE_ETS, G7NIC_DCB_KIND_PEER, G7NIC_DCB_STATUS_CONFIGURED,
                           {{G7NIC_DCB_ETS_CLASSES, 8}, {G7NIC_DCB_ETS_BANDWIDTH, 100}, {G7NIC_DCB_ETS_TSA, 2}});
    const auto y = Message(G7NIC_DCB_FEATURE_ETS, G7NIC_DCB_KIND_PEER, G7NIC_DCB_STATUS_CONFIGURED,
                           {{G7NIC_DCB_ETS_CLASSES, 8}, {G7NIC_DCB_ETS_BANDWIDTH, 30}, {G7NIC_DCB_ETS_BANDWIDTH + 1, 70},
                            {G7NIC_DCB_ETS_TSA, 2}, {G7NIC_DCB_ETS_TSA + 1, 2}});
    constexpr int kRounds = 300;
    Push(a, x);
    (void)QosIndications(a);
    std::thread firmware([&] {
        g7::MachineScope scope(machine(), 1);
        for (int i = 0; i < kRounds; i++) {
            auto m = (i & 1) != 0 ? y : x;
            bus(a).FireEvent(VbdCallbackDcbMessage, m.data(), DISPATCH_LEVEL);
        }
    });
    std::thread indicator([&] {
        g7::MachineScope scope(machine(), 2);
        for (int i = 0; i < kRounds; i++) IndicateQOSParameters(n, G7NIC_QOS_REMOTE);
    });
    firmware.join();
    indicator.join();
    size_t seen = 0;
    for (const g7::NdisStatusRecord& r : QosIndications(a)) {
        const NDIS_QOS_PARAMETERS p = Record(r.buffer);
        const bool whole = (p.NumTrafficClasses == 1 && p.TcBandwidthAssignmentTable[0] == 100) ||
                           (p.NumTrafficClasses == 2 && p.TcBandwidthAssignmentTable[0] == 30 &&
                            p.TcBandwidthAssignmentTable[1] == 70);
        EXPECT_TRUE(whole) << "classes " << p.NumTrafficClasses << ", bandwidth "
                           << int(p.TcBandwidthAssignmentTable[0]) << "/" << int(p.TcBandwidthAssignmentTable[1]);
        seen++;
    }
    EXPECT_GE(seen, static_cast<size_t>(kRounds));
}

}  // namespace

// Receive-side scaling requests: the checks of the classic and RSSv2 parameter sets and
// of the entries request, the key and hash types sent to the VI, the mapping of a table
// of processors to receive queues, the RSSv2 table's resizing and per-entry moves.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "g7/faults.h"
#include "nic/bus_attach.h"
#include "nic/driver.h"
#include "nic/rss.h"
#include "nic/trace_log.h"
#include "sim_adapter_fixture.h"
#include "virt/vswitch.h"

namespace nictest {
namespace {

// Requests with this id work on nic()->Rss. Smaller ids, such as the 3 and 63 used below, name a
// VPort and take the state of that VPort instead.
constexpr ULONG kAdapter = 0xFFFFFFFF;  // the VPort id of the adapter itself

// The published Toeplitz verification key.
const std::vector<uint8_t> kKey = {0x6d, 0x5a, 0x56, 0xda, 0x25, 0x5b, 0x0e, 0xc2, 0x41, 0x67, 0x25, 0x3d, 0x43, 0xa3,
                                   0x8f, 0xb0, 0xd0, 0xca, 0x2b, 0xcb, 0xae, 0x7b, 0x30, 0xb4, 0x77, 0xcb, 0x2d, 0xa3,
                                   0x80, 0x30, 0xf2, 0x0c, 0x6a, 0x42, 0xb7, 0x3b, 0xbe, 0xac, 0x01, 0xfa};

constexpr ULONG kToeplitz = NDIS_HASH_FUNCTION_TOEPLITZ;
// NDIS keeps the hash function in the low byte of the hash information and the hash types in the
// bits above it, so one value carries both.
constexpr ULONG kTcp4 = kToeplitz | NDIS_HASH_IPV4 | NDIS_HASH_TCP_IPV4;

// Every DPC retarget the driver asks for.
struct Retarget {
    PKDPC dpc;
    UCHAR processor;
};
// The driver calls the hook through a plain function pointer with no context argument, so the
// record has to be global. SetUp empties it for each test.
std::vector<Retarget> g_retargets;
// Records the request and then passes it on to the kernel routine, so the DPC is really
// retargeted. The processor's group is not recorded; the tests here stay in group 0.
NTSTATUS RecordRetarget(PKDPC Dpc, PPROCESSOR_NUMBER Processor)
{
    g_retargets.push_back({Dpc, Processor->Number});
    return KeSetTargetProcessorDpcEx(Dpc, Processor);
}
// KeInitializeDpc needs a routine. The tests look at the DPC's address and target processor, so
// the routine has nothing to do.
VOID NoDpc(PKDPC, PVOID, PVOID, PVOID) {}

PROCESSOR_NUMBER Cpu(UCHAR number) { return PROCESSOR_NUMBER{0, number, 0}; }

// A classic parameter set: the record, then the table, then the key.
struct Classic {
    UCHAR type = NDIS_OBJECT_TYPE_RSS_PARAMETERS;
    UCHAR revision = NDIS_RECEIVE_SCALE_PARAMETERS_REVISION_1;
    USHORT size = NDIS_SIZEOF_RECEIVE_SCALE_PARAMETERS_REVISION_1;
    USHORT flags = NDIS_RSS_PARAM_FLAG_BASE_CPU_UNCHANGED;
    USHORT baseCpu = 0;
    ULONG hash = kTcp4;
    std::vector<UCHAR> table;  // processor numbers of group 0
    std::vector<uint8_t> key = kKey;

    // Lays the three parts out back to back and derives the offsets from the sizes. With two
    // processors and the 40-byte key, the table takes 8 bytes, the key starts 8 bytes after the
    // table's offset and the buffer ends 40 bytes later. The type, revision and size fields go in
    // unchecked, so a test can make a header that does not match the buffer.
    std::vector<uint8_t> Build() const
    {
        // The full structure is used whatever revision the header claims, so the offsets do not
        // move when a test changes the revision or size.
        const ULONG tableOffset = sizeof(NDIS_RECEIVE_SCALE_PARAMETERS);
        const ULONG tableBytes = (ULONG)(table.size() * sizeof(PROCESSOR_NUMBER));
        std::vector<uint8_t> buffer(tableOffset + tableBytes + key.size());
        NDIS_RECEIVE_SCALE_PARAMETERS p = {};
        p.Header = {type, revision, size};
        p.Flags = flags;
        p.BaseCpuNumber = baseCpu;
        p.HashInformation = hash;
        // NDIS counts the table in bytes, not entries: two processors give 8.
        p.IndirectionTableSize = (USHORT)tableBytes;
        p.IndirectionTableOffset = tableOffset;
        p.HashSecretKeySize = (USHORT)key.size();
        p.HashSecretKeyOffset = tableOffset + tableBytes;
        memcpy(buffer.data(), &p, sizeof(p));
        for (size_t i = 0; i < table.size(); i++) {
            PROCESSOR_NUMBER n = Cpu(table[i]);
            memcpy(buffer.data() + tableOffset + 4 * i, &n, sizeof(n));
        }
        // An empty vector may return a null pointer from data(), and memcpy must not be given one
        // even for zero bytes.
        if (!key.empty()) memcpy(buffer.data() + p.HashSecretKeyOffset, key.data(), key.size());
        return buffer;
    }
};

// An RSSv2 parameter set with the key behind the record.
struct V2 {
    UCHAR type = NDIS_OBJECT_TYPE_RSS_PARAMETERS_V2;
    UCHAR revision = NDIS_RECEIVE_SCALE_PARAMETERS_V2_REVISION_1;
    USHORT size = NDIS_SIZEOF_RECEIVE_SCALE_PARAMETERS_V2_REVISION_1;
    // Just the enable bit is set by default. The RSSv2 set marks what changed, the reverse of the
    // classic flags, so hash types, key and entry count count for nothing until a test adds their
    // flags.
    ULONG flags = NDIS_RECEIVE_SCALE_PARAM_ENABLE_RSS;
    ULONG hash = kTcp4;
    std::vector<uint8_t> key = kKey;
    ULONG queues = 0;
    ULONG entries = 0;

    std::vector<uint8_t> Build() const
    {
        // There is no room for a table because this request carries just the number of entries.
        // Their processors are changed through EntriesRequest.
        std::vector<uint8_t> buffer(sizeof(NDIS_RECEIVE_SCALE_PARAMETERS_V2) + key.size());
        NDIS_RECEIVE_SCALE_PARAMETERS_V2 p = {};
        p.Header = {type, revision, size};
        p.Flags = flags;
        p.HashInformation = hash;
        p.HashSecretKeySize = (USHORT)key.size();
        p.HashSecretKeyOffset = sizeof(p);
        p.NumberOfQueues = queues;
        p.NumberOfIndirectionTableEntries = entries;
        memcpy(buffer.data(), &p, sizeof(p));
        if (!key.empty()) memcpy(buffer.data() + sizeof(p), key.data(), key.size());
        return buffer;
    }
};

// An entries request.
struct EntryMove {
    USHORT index;
    UCHAR processor;
    // Zero means an ordinary table entry. The default and primary flags make the move set a single
    // processor field instead, and the index then plays no part in the tests' results.
    ULONG flags = 0;
    // Used when the adapter has a NIC switch. Without one the moves below leave it at 0 and still
    // reach the adapter's table.
    ULONG vport = 0;
};
// Builds the head followed by the packed entries. Two moves give 20 + 2 * 24 = 68 bytes. The
// handler writes its answers into the same buffer, so a test keeps the vector and reads it
// afterwards with EntryStatus.
std::vector<uint8_t> EntriesRequest(const std::vector<EntryMove>& moves)
{
    const ULONG offset = NDIS_SIZEOF_RSS_SET_INDIRECTION_ENTRIES_REVISION_1;
    std::vector<uint8_t> buffer(offset + moves.size() * sizeof(NDIS_RSS_SET_INDIRECTION_ENTRY));
    NDIS_RSS_SET_INDIRECTION_ENTRIES head = {};
    head.Header = {NDIS_OBJECT_TYPE_RSS_SET_INDIRECTION_ENTRIES, NDIS_RSS_SET_INDIRECTION_ENTRIES_REVISION_1,
                   NDIS_SIZEOF_RSS_SET_INDIRECTION_ENTRIES_REVISION_1};
    head.RssEntrySize = sizeof(NDIS_RSS_SET_INDIRECTION_ENTRY);
    head.RssEntryTableOffset = offset;
    head.NumberOfRssEntries = (ULONG)moves.size();
    // Copies exactly the revision 1 size, which is also where the first entry begins.
    memcpy(buffer.data(), &head, offset);
    for (size_t i = 0; i < moves.size(); i++) {
        NDIS_RSS_SET_INDIRECTION_ENTRY e = {};
        e.VPortId = moves[i].vport;
        e.Flags = moves[i].flags;
        e.IndirectionTableIndex = moves[i].index;
        e.TargetProcessorNumber = Cpu(moves[i].processor);
        // Pending marks an entry as still to be handled. The driver passes over an entry with
        // another status, so without this line no move would take place.
        e.EntryStatus = NDIS_STATUS_PENDING;
        memcpy(buffer.data() + offset + i * sizeof(e), &e, sizeof(e));
    }
    return buffer;
}
NDIS_STATUS EntryStatus(const std::vector<uint8_t>& request, size_t i)
{
    NDIS_RSS_SET_INDIRECTION_ENTRY e;
    // The entry is copied out because it sits at an offset in a byte buffer; reading it in place
    // would depend on its alignment.
    memcpy(&e, request.data() + NDIS_SIZEOF_RSS_SET_INDIRECTION_ENTRIES_REVISION_1 + i * sizeof(e), sizeof(e));
    return e.EntryStatus;
}

// Tests drive the request functions directly and look at the outcome from four sides: commands in
// bus(), DPC moves in g_retargets, the driver's own state in nic()->Rss and the slots the
// simulated adapter ended up with. SetUp and TearDown swap driver globals, so they must stay
// paired.
class RssTest : public SimAdapterTest {
protected:
    // Eight processors; RSS may use 0-5. Four Ethernet receive queues (ids 100-103)
    // whose DPCs run on processors 0-3.
    void SetUp() override
    {
        // The processor count belongs to the configuration the machine starts with, so it is set
        // before StartMachine and Attach.
        g7::MachineConfig config;
        config.processors_per_group = {8};
        StartMachine(config);
        Attach(g7::DefaultBusChildConfig(g7::ChipGeneration::G9));
        ASSERT_EQ(G7Nic_InitializeVI(nic(), port()), STATUS_SUCCESS);
        // Tables of up to eight processors are used to check the slots. With fewer than eight
        // slots some entries would never be seen there.
        ASSERT_GE(port()->RssSize, 8u);
        nic()->Config.RssEnable = 1;
        // The base processor is 2, not 0, so an entry that was set to the base can be told from
        // one that was merely zeroed.
        SetRssProcessors({0, 1, 2, 3, 4, 5}, 2);
        nic()->AddDeviceContext = &addContext_;
        SetQueues({0, 1, 2, 3});
        // The trace settings are globals of the driver. They are raised so that Traced can find
        // the lines the tests expect, and saved here so that TearDown can put them back.
        savedTraceLevel_ = WindbgTraceLevel;
        savedTraceFlags_ = WindbgTraceFlags;
        WindbgTraceLevel = TRACE_LEVEL_VERBOSE;
        WindbgTraceFlags = TRACE_FLAG_OID | TRACE_FLAG_VMQ;
        savedRetarget_ = pKeSetTargetProcessorDpcEx;
        // The hook goes in after the attach and after the queues are made, so the record starts
        // with the moves a test causes.
        pKeSetTargetProcessorDpcEx = RecordRetarget;
        g_retargets.clear();
        bus().ClearCommands();
    }
    void TearDown() override
    {
        pKeSetTargetProcessorDpcEx = savedRetarget_;
        WindbgTraceLevel = savedTraceLevel_;
        WindbgTraceFlags = savedTraceFlags_;
        // The driver allocates these blocks while handling requests, and the fixture frees them. A
        // test that points EntryTable at its own memory must therefore set it back to NULL before
        // it ends, as V2Check does.
        RssState& rss = nic()->Rss;
        for (PVOID block : {(PVOID)rss.HashKey, (PVOID)rss.IndirectionTable, (PVOID)rss.EntryTable})
            if (block != NULL) NdisFreeMemory(block, 0, 0);
        if (port()->ViId != 0) G7Nic_FreeVI(nic(), port());
        SimAdapterTest::TearDown();
    }

    lld_port* port() { return &nic()->Common.LldPort; }

    // Builds the NDIS processor list: an info record with the array of processors directly behind
    // it. An empty list is allowed and gives a record with a count of 0.
    void SetRssProcessors(const std::vector<UCHAR>& numbers, UCHAR base)
    {
        // Assigning may move the storage, so a pointer into the old list is no longer valid. The
        // context's pointer is set again at the end for that reason.
        processorInfo_.assign(sizeof(NDIS_RSS_PROCESSOR_INFO) + numbers.size() * sizeof(NDIS_RSS_PROCESSOR), 0);
        auto* info = reinterpret_cast<NDIS_RSS_PROCESSOR_INFO*>(processorInfo_.data());
        info->Header = {NDIS_OBJECT_TYPE_RSS_PROCESSOR_INFO, NDIS_RSS_PROCESSOR_INFO_REVISION_1,
                        NDIS_SIZEOF_RSS_PROCESSOR_INFO_REVISION_1};
        info->RssBaseProcessor = Cpu(base);
        info->MaxNumRssProcessors = (ULONG)numbers.size();
        info->RssProcessorArrayOffset = sizeof(NDIS_RSS_PROCESSOR_INFO);
        info->RssProcessorCount = (ULONG)numbers.size();
        info->RssProcessorEntrySize = sizeof(NDIS_RSS_PROCESSOR);
        auto* entries = reinterpret_cast<NDIS_RSS_PROCESSOR*>(processorInfo_.data() + sizeof(NDIS_RSS_PROCESSOR_INFO));
        for (size_t i = 0; i < numbers.size(); i++) entries[i].ProcNum = Cpu(numbers[i]);
        addContext_.RssProcessorInfo = info;
    }

    // Queue q gets id 100 + q and its DPCs on processor targets[q].
    void SetQueues(const std::vector<UCHAR>& targets)
    {
        nic()->QueueCounts.RxEth = (USHORT)targets.size();
        for (size_t q = 0; q < targets.size(); q++) {
            NicRespQue& queue = nic()->RespQue[q];
            // Ids start at 100 so that they never equal a queue index. A slot that holds 1 instead
            // of 101 is then plainly an index written where an id belongs.
            queue.Header.AbsQueueId = (ULONG)(100 + q);
            queue.TargetProcessor = Cpu(targets[q]);
            // A DPC must be initialised before it can be given a target processor. Initialising it
            // again, when a test calls this a second time, also drops any earlier target.
            KeInitializeDpc(&queue.Interrupt.Dpc, NoDpc, NULL);
            KeInitializeDpc(&queue.FreeList[0].RefillDpc, NoDpc, NULL);
        }
    }

    // The request buffer is gone when this returns, so the key and table that tests find in
    // nic()->Rss afterwards have to be the driver's own copies. The count of bytes read is set to
    // 0 first, and is handed on whether or not the request succeeds.
    NDIS_STATUS SetClassic(const Classic& c, PULONG bytesRead = nullptr)
    {
        std::vector<uint8_t> buffer = c.Build();
        ULONG read = 0;
        NDIS_STATUS status = _ReqSetRssParams(nic(), kAdapter, reinterpret_cast<NDIS_RECEIVE_SCALE_PARAMETERS*>(buffer.data()),
                                              (ULONG)buffer.size(), &read);
        if (bytesRead != nullptr) *bytesRead = read;
        return status;
    }

    // The OID path of the RSSv2 set: the check, the enable flag cleared for hash
    // function 0, then the apply.
    NDIS_STATUS SetV2(const V2& v)
    {
        std::vector<uint8_t> buffer = v.Build();
        auto* p = reinterpret_cast<NDIS_RECEIVE_SCALE_PARAMETERS_V2*>(buffer.data());
        // Starts at -1 so that a check that reports no hash function is not taken for function 0,
        // which would turn RSS off below.
        ULONG function = (ULONG)-1;
        NDIS_STATUS status = _ReqVerifyRssParamsv2(nic(), kAdapter, p, (ULONG)buffer.size(), &function);
        if (status != NDIS_STATUS_SUCCESS) return status;
        if (function == 0) p->Flags &= ~NDIS_RECEIVE_SCALE_PARAM_ENABLE_RSS;
        return G7Nic_NicSetRssv2(nic(), kAdapter, p);
    }

    // The entries request as the OID path hands it on, run on `processor`.
    NDIS_STATUS MoveEntries(std::vector<uint8_t>& request, int processor)
    {
        auto* r = reinterpret_cast<NDIS_RSS_SET_INDIRECTION_ENTRIES*>(request.data());
        NDIS_STATUS status = NDIS_STATUS_FAILURE;
        // The processor matters because an entry of an enabled table moves only when the request
        // runs on the processor that entry points to now.
        g7::RunOnProcessor(machine(), processor, [&] {
            status = _ReqVerifyIteParamsv2(nic(), r, (ULONG)request.size());
            // Success here means that the request was processed, not that every entry moved. The
            // result of each move is in that entry's status.
            if (status == NDIS_STATUS_SUCCESS) status = G7Nic_NicUpdateRssEntries(nic(), r);
        });
        return status;
    }

    // An enabled RSSv2 table of `processors`.
    void V2Table(const std::vector<UCHAR>& processors)
    {
        // Asking for a number of entries makes a table whose entries all point to the base
        // processor. They are then overwritten and the slots programmed again, so a test starts
        // from a table that the queues and slots already agree with.
        V2 v;
        v.flags |= NDIS_RECEIVE_SCALE_PARAM_NUMBER_OF_ENTRIES_CHANGED | NDIS_RECEIVE_SCALE_PARAM_HASH_INFO_CHANGED |
                   NDIS_RECEIVE_SCALE_PARAM_HASH_KEY_CHANGED;
        v.entries = (ULONG)processors.size();
        ASSERT_EQ(SetV2(v), NDIS_STATUS_SUCCESS);
        // Written straight into the table: an entries request would have to run on the base
        // processor and would add its own commands.
        for (size_t i = 0; i < processors.size(); i++)
            nic()->Rss.EntryTable[i].TargetProcessorNumber = Cpu(processors[i]);
        // Changing the entries alone reaches neither the queues nor the adapter. Restoring maps
        // the processors to queues again and sends the slot table.
        ASSERT_EQ(G7Nic_NicRestoreRss(nic(), kAdapter), NDIS_STATUS_SUCCESS);
        bus().ClearCommands();
        g_retargets.clear();
    }

    std::vector<UCHAR> TableProcessors()
    {
        std::vector<UCHAR> out;
        for (ULONG i = 0; i < nic()->Rss.TableSize; i++) out.push_back(nic()->Rss.EntryTable[i].TargetProcessorNumber.Number);
        return out;
    }

    // The VI's slots as the adapter holds them.
    std::vector<USHORT> Slots()
    {
        auto vi = sim().ViReceiveState(port()->ViId);
        // A VI the adapter does not know gives an empty list, so the comparison in the test fails
        // instead of reading a missing state.
        return vi.has_value() ? vi->rss_table : std::vector<USHORT>{};
    }

    // The slot table a table of processors gives when processor p is served by `ids`
    // (unlisted processors take the first id).
    std::vector<USHORT> ExpectedSlots(const std::vector<UCHAR>& table, const std::vector<std::pair<UCHAR, USHORT>>& ids)
    {
        std::vector<USHORT> slots;
        // Repeats the table over all slots. With processors 0-7 and ids for 0-3, slot 9 follows
        // entry 1 and gets 101, while slot 12 follows entry 4, finds no id and gets 100. The table
        // must not be empty, since its size is the divisor.
        for (ULONG s = 0; s < port()->RssSize; s++) {
            USHORT id = ids[0].second;
            for (const auto& [p, i] : ids)
                if (p == table[s % table.size()]) id = i;
            slots.push_back(id);
        }
        return slots;
    }

    // The adapter holds a pointer to this from SetUp on, so it lives in the fixture and not in a
    // function.
    ADD_DEVICE_CONTEXT addContext_{};
    std::vector<uint8_t> processorInfo_;
    KE_SET_TARGET_PROCESSOR_DPC_EX_ROUTINE* savedRetarget_ = nullptr;
    ULONG savedTraceLevel_ = 0;
    ULONG savedTraceFlags_ = 0;
};

// ---------------------------------------------------------------------------
// The classic check.

TEST_F(RssTest, ClassicCheck)
{
    // One row is one request and its expected answer. The function is reported as soon as the hash
    // is looked at, so a row refused for its types or key still expects 1, or 2 for the unknown
    // function. Rows that skip the hash check, or stop before it, expect -1.
    struct Case {
        const char* what;
        Classic request;
        NDIS_STATUS status;
        ULONG hashFunction;  // as reported (-1: not reported)
        const char* trace;
        size_t trim = 0;     // bytes cut off the buffer's end
        bool rssOff = false;
    };
    // Starts from a request that passes and applies one change, so a row shows exactly what makes
    // it differ.
    auto with = [](auto change) {
        Classic c;
        change(c);
        return c;
    };
    constexpr ULONG kNone = (ULONG)-1;
    // A header size that is wrong for revision 1 or 2 is refused, while the short sizes given for
    // revisions 3 and 4 are traced and let through. In the 40-byte row there is no table or key,
    // so the buffer is the 44-byte record and cutting 4 bytes leaves it too short for revision 3.
    // Flags of exactly 0x10 skip the remaining checks, which is why that row can carry a bad hash,
    // key and base CPU together.
    const Case cases[] = {
        {"*RSS off", Classic{}, NDIS_STATUS_NOT_SUPPORTED, kNone, "rss capability not enabled", 0, true},
        {"revision 1", Classic{}, NDIS_STATUS_SUCCESS, 1, nullptr},
        {"revision 2", with([](Classic& c) { c.revision = 2, c.size = 40; }), NDIS_STATUS_SUCCESS, 1, nullptr},
        {"revision 3", with([](Classic& c) { c.revision = 3, c.size = 44; }), NDIS_STATUS_SUCCESS, 1, nullptr},
        {"wrong type", with([](Classic& c) { c.type = NDIS_OBJECT_TYPE_DEFAULT; }), NDIS_STATUS_INVALID_DATA, kNone,
         "rss params header invalid"},
        {"revision 2 size 36", with([](Classic& c) { c.revision = 2, c.size = 36; }), NDIS_STATUS_INVALID_DATA, kNone,
         "rss params header invalid"},
        {"revision 1 size 24", with([](Classic& c) { c.size = 24; }), NDIS_STATUS_INVALID_DATA, kNone,
         "rss params header invalid"},
        {"revision 3 size 40", with([](Classic& c) { c.revision = 3, c.size = 40; }), NDIS_STATUS_SUCCESS, 1,
         "HCK bug. rss param header is invalid but ignored"},
        {"revision 4 size 16", with([](Classic& c) { c.revision = 4, c.size = 16; }), NDIS_STATUS_SUCCESS, 1,
         "HCK bug"},
        {"revision 3 in 40 bytes", with([](Classic& c) { c.revision = 3, c.size = 44, c.key.clear(); }),
         NDIS_STATUS_BUFFER_TOO_SHORT, kNone, nullptr, 4},
        {"key beyond the buffer", Classic{}, NDIS_STATUS_BUFFER_TOO_SHORT, kNone,
         "rss params total buffer size is small", 1},
        {"flags exactly disable", with([](Classic& c) { c.flags = 0x10, c.hash = 0xFF, c.key.resize(12), c.baseCpu = 3; }),
         NDIS_STATUS_SUCCESS, kNone, nullptr},
        {"hash function 0", with([](Classic& c) { c.hash = 0; }), NDIS_STATUS_SUCCESS, 0, nullptr},
        {"hash function 2", with([](Classic& c) { c.hash = 2 | NDIS_HASH_IPV4; }), NDIS_STATUS_INVALID_PARAMETER, 2,
         "rss params hash type invalid"},
        {"Toeplitz without types", with([](Classic& c) { c.hash = kToeplitz; }), NDIS_STATUS_INVALID_PARAMETER, 1,
         "rss params hash type invalid"},
        {"unknown type bit", with([](Classic& c) { c.hash = kTcp4 | 0x20000; }), NDIS_STATUS_INVALID_PARAMETER, 1,
         "rss params hash type invalid"},
        {"IPv6 only with extension headers", with([](Classic& c) { c.hash = kToeplitz | NDIS_HASH_IPV6_EX; }),
         NDIS_STATUS_INVALID_PARAMETER, 1, "rss params hash type invalid for ipv6"},
        {"TCP IPv6 with extension headers",
         with([](Classic& c) { c.hash = kToeplitz | NDIS_HASH_TCP_IPV6 | NDIS_HASH_TCP_IPV6_EX; }),
         NDIS_STATUS_INVALID_PARAMETER, 1, "rss params hash type invalid for ipv6"},
        {"UDP and IPv6", with([](Classic& c) { c.hash = kToeplitz | NDIS_HASH_UDP_IPV4 | NDIS_HASH_IPV6; }),
         NDIS_STATUS_SUCCESS, 1, nullptr},
        {"hash unchanged skips its check", with([](Classic& c) { c.flags |= 0x2, c.hash = 0xFF; }),
         NDIS_STATUS_SUCCESS, kNone, nullptr},
        {"key size 0", with([](Classic& c) { c.key.clear(); }), NDIS_STATUS_SUCCESS, 1, nullptr},
        {"key size 12", with([](Classic& c) { c.key.resize(12); }), NDIS_STATUS_INVALID_PARAMETER, 1,
         "rss params key cpu information invalid"},
        // Any multiple of 8 up to 40; the adapter gets the bytes a short key lacks as zeros.
        {"key size 8", with([](Classic& c) { c.key.resize(8); }), NDIS_STATUS_SUCCESS, 1, nullptr},
        {"key size 32", with([](Classic& c) { c.key.resize(32); }), NDIS_STATUS_SUCCESS, 1, nullptr},
        {"key size 36", with([](Classic& c) { c.key.resize(36); }), NDIS_STATUS_INVALID_PARAMETER, 1,
         "rss params key cpu information invalid"},
        {"key size 48", with([](Classic& c) { c.key.resize(48); }), NDIS_STATUS_INVALID_PARAMETER, 1,
         "rss params key cpu information invalid"},
        {"key size 41", with([](Classic& c) { c.key.push_back(0); }), NDIS_STATUS_INVALID_PARAMETER, 1,
         "rss params key cpu information invalid"},
        {"short key unchanged", with([](Classic& c) { c.flags |= 0x8, c.key.resize(12); }), NDIS_STATUS_SUCCESS, 1,
         nullptr},
        {"base CPU 1", with([](Classic& c) { c.baseCpu = 1; }), NDIS_STATUS_SUCCESS, 1, nullptr},
        {"base CPU 2", with([](Classic& c) { c.baseCpu = 2; }), NDIS_STATUS_SUCCESS, 1, nullptr},
        {"base CPU 3", with([](Classic& c) { c.baseCpu = 3; }), NDIS_STATUS_INVALID_PARAMETER, 1,
         "rss params key cpu information invalid"},
        {"base CPU 4", with([](Classic& c) { c.baseCpu = 4; }), NDIS_STATUS_SUCCESS, 1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Set on every pass, because the row before may have switched it off.
        nic()->Config.RssEnable = c.rssOff ? 0 : 1;
        std::vector<uint8_t> buffer = c.request.Build();
        // Several rows expect the same trace line and the log is not cleared between them, so each
        // row checks that the count grew by one.
        const size_t traced = c.trace != nullptr ? Traced(c.trace) : 0;
        ULONG function = (ULONG)-1;
        // The trim shortens just the length passed in. The buffer itself stays whole.
        EXPECT_EQ(_ReqVerifyRssParams(nic(), reinterpret_cast<NDIS_RECEIVE_SCALE_PARAMETERS*>(buffer.data()),
                                      (ULONG)(buffer.size() - c.trim), &function),
                  c.status);
        // For the other statuses the reported function is not part of what is checked.
        if (c.status == NDIS_STATUS_SUCCESS || c.status == NDIS_STATUS_INVALID_PARAMETER) {
            EXPECT_EQ(function, c.hashFunction);
        }
        if (c.trace != nullptr) {
            EXPECT_EQ(Traced(c.trace), traced + 1);
        }
    }
    EXPECT_TRUE(bus().Commands().empty()) << "the check sends nothing";
}

TEST_F(RssTest, ClassicSetReportsBytesReadAndDisables)
{
    Classic c;
    c.table = {0, 1};
    ULONG read = 0;
    ASSERT_EQ(SetClassic(c, &read), NDIS_STATUS_SUCCESS);
    // The record, 8 bytes of table and 40 bytes of key make up the whole buffer, so the bytes read
    // must equal its size.
    EXPECT_EQ(read, c.Build().size());  // the key ends the buffer
    EXPECT_EQ(nic()->Rss.Enabled, 1);

    // A failing check reads nothing; flags exactly 0x10 and hash function 0 both disable
    // without a command.
    c.baseCpu = 3;
    EXPECT_EQ(SetClassic(c, &read), NDIS_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(read, 0u);
    // Exactly 0x10 takes the short way through the check. 0x13 adds the bits for an unchanged base
    // CPU and unchanged hash information, so it goes through the ordinary checks and has to
    // disable all the same.
    for (USHORT flags : {USHORT{0x10}, USHORT{0x13}}) {
        SCOPED_TRACE(flags);
        bus().ClearCommands();
        // Turned on again for each pass; otherwise the first pass would leave nothing to switch
        // off for the second.
        nic()->Rss.Enabled = 1;
        Classic off;
        off.flags = flags;
        ASSERT_EQ(SetClassic(off), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(nic()->Rss.Enabled, 0);
        EXPECT_TRUE(bus().Commands().empty());
    }
    nic()->Rss.Enabled = 1;
    Classic zero;
    zero.hash = 0;
    ASSERT_EQ(SetClassic(zero), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(nic()->Rss.Enabled, 0);
    EXPECT_TRUE(bus().Commands().empty());
}

// ---------------------------------------------------------------------------
// Key and hash types.

TEST_F(RssTest, KeyIsSentAsTenBigEndianWordsLastWordFirstAndOnlyWhenItChanges)
{
    std::vector<ULONG> words;
    // The command block holds just a pointer to the key words, at 0x30. They are copied while the
    // command runs, so the test does not rely on what the driver does with that memory later.
    bus().SetCommandHandler(G7_SET_RSS_KEY, [&](g7::BusChild&, ULONG, void* block) {
        const ULONG* sent;
        memcpy(&sent, static_cast<uint8_t*>(block) + 0x30, sizeof(sent));
        words.assign(sent, sent + 10);
        return 0;
    });
    Classic c;
    // With hash information and table marked unchanged, the key is the one thing left to send, and
    // the command list can be compared exactly.
    c.flags |= NDIS_RSS_PARAM_FLAG_HASH_INFO_UNCHANGED | NDIS_RSS_PARAM_FLAG_ITABLE_UNCHANGED;
    ASSERT_EQ(SetClassic(c), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(bus().CommandCodes(), std::vector<ULONG>{G7_SET_RSS_KEY});
    EXPECT_EQ(bus().Commands()[0].U32(0x08), port()->RssKeySlot);
    // The key's last four bytes, be ac 01 fa, become word 0, and its first four, 6d 5a 56 da,
    // become word 9. Within a word the first byte is the highest.
    const std::vector<ULONG> expected = {0xbeac01fa, 0x6a42b73b, 0x8030f20c, 0x77cb2da3, 0xae7b30b4,
                                         0xd0ca2bcb, 0x43a38fb0, 0x4167253d, 0x255b0ec2, 0x6d5a56da};
    EXPECT_EQ(words, expected);
    ASSERT_EQ(nic()->Rss.HashKeyLength, 40u);
    // The driver keeps the key in the order NDIS gave it. The reversed words exist just for the
    // command.
    EXPECT_EQ(memcmp(nic()->Rss.HashKey, kKey.data(), 40), 0);

    // The same key again, or no key at all, sends nothing.
    bus().ClearCommands();
    ASSERT_EQ(SetClassic(c), NDIS_STATUS_SUCCESS);
    c.key.clear();
    ASSERT_EQ(SetClassic(c), NDIS_STATUS_SUCCESS);
    EXPECT_TRUE(bus().Commands().empty());
    EXPECT_EQ(nic()->Rss.HashKeyLength, 40u);

    // A different key is sent and kept.
    c.key = kKey;
    // The last byte goes from 0xfa to 0x05, which changes the low byte of word 0 and leaves the
    // other words as they were.
    c.key[39] ^= 0xFF;
    ASSERT_EQ(SetClassic(c), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(bus().CommandCount(G7_SET_RSS_KEY), 1u);
    EXPECT_EQ(words[0], 0xbeac0105u);
    EXPECT_EQ(nic()->Rss.HashKey[39], kKey[39] ^ 0xFF);

    // A 16-byte key fills words 9 down to 6; the adapter gets zeros for the bytes it lacks.
    c.key.assign(kKey.begin(), kKey.begin() + 16);
    ASSERT_EQ(SetClassic(c), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(bus().CommandCount(G7_SET_RSS_KEY), 2u);
    // Bytes 0-3 still go to word 9 and bytes 12-15 to word 6. A short key is thus filled up with
    // zeros at the key's end, which is the front of the word list.
    const std::vector<ULONG> shortKey = {0, 0, 0, 0, 0, 0, 0x43a38fb0, 0x4167253d, 0x255b0ec2, 0x6d5a56da};
    EXPECT_EQ(words, shortKey);
    EXPECT_EQ(nic()->Rss.HashKeyLength, 16u);
    // The handler refers to the local words vector, so it must be removed before this function
    // returns.
    bus().SetCommandHandler(G7_SET_RSS_KEY, {});
}

TEST_F(RssTest, HashTypesBecomeConfigurationFlagsOnceEach)
{
    struct Case {
        ULONG hash;
        ULONG flags;
    };
    // Bit 0x01 is set in every row. IPv4 adds 0x02, TCP or UDP over IPv4 0x04, IPv6 0x08, and TCP
    // or UDP over IPv6 0x10. TCP and UDP share a bit, so either one gives the same flags. The last
    // row adds up to 0x01 + 0x02 + 0x04 + 0x08 + 0x10 = 0x1F.
    const Case cases[] = {
        {kToeplitz | NDIS_HASH_IPV4, 0x03},
        {kToeplitz | NDIS_HASH_TCP_IPV4, 0x05},
        {kToeplitz | NDIS_HASH_UDP_IPV4, 0x05},
        {kToeplitz | NDIS_HASH_IPV6, 0x09},
        {kToeplitz | NDIS_HASH_TCP_IPV6, 0x11},
        {kToeplitz | NDIS_HASH_UDP_IPV6, 0x11},
        {kToeplitz | NDIS_HASH_IPV4 | NDIS_HASH_TCP_IPV4 | NDIS_HASH_IPV6 | NDIS_HASH_TCP_IPV6, 0x1F},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.hash);
        Classic r;
        // Marking the key and the table unchanged leaves the configuration as the one command to
        // expect.
        r.flags |= NDIS_RSS_PARAM_FLAG_HASH_KEY_UNCHANGED | NDIS_RSS_PARAM_FLAG_ITABLE_UNCHANGED;
        r.hash = c.hash;
        bus().ClearCommands();
        ASSERT_EQ(SetClassic(r), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(bus().CommandCodes(), std::vector<ULONG>{G7_CONFIG_RSS});
        const g7::BusCommand sent = bus().Commands()[0];
        EXPECT_EQ(sent.U32(0x08), port()->ViId);
        EXPECT_EQ(sent.U32(0x0c), c.flags);
        EXPECT_EQ(sent.U32(0x10), 100u);  // the first Ethernet receive queue
        EXPECT_EQ(sent.U32(0x14), port()->RssKeySlot);
        EXPECT_EQ(nic()->Rss.HashInformation, c.hash);
        // The same types again change nothing.
        bus().ClearCommands();
        ASSERT_EQ(SetClassic(r), NDIS_STATUS_SUCCESS);
        EXPECT_TRUE(bus().Commands().empty());
    }

    // A refused configuration fails the request; the new types stay stored.
    bus().InjectCommandFailure(G7_CONFIG_RSS, -22);
    Classic r;
    r.flags |= NDIS_RSS_PARAM_FLAG_HASH_KEY_UNCHANGED;
    r.hash = kToeplitz | NDIS_HASH_IPV6;
    // A table is included so that its command would follow if the request went on after the
    // refused configuration.
    r.table = {0};
    bus().ClearCommands();
    EXPECT_EQ(SetClassic(r), NDIS_STATUS_FAILURE);
    EXPECT_EQ(Traced("config vi rss failed -22"), 1u);
    EXPECT_EQ(Traced("Updating RSS hash Info failed"), 1u);
    EXPECT_EQ(bus().CommandCodes(), std::vector<ULONG>{G7_CONFIG_RSS}) << "the table is not programmed";
    EXPECT_EQ(nic()->Rss.HashInformation, r.hash);
}

// ---------------------------------------------------------------------------
// Mapping a table of processors to queues.

TEST_F(RssTest, EightProcessorsOnFourQueuesMapTheFirstFourAndKeepAQueueAlreadyInPlace)
{
    // Queue 1 already runs on processor 1; the other queues run elsewhere.
    SetQueues({5, 1, 6, 7});
    Classic c;
    // Eight processors meet four queues, so the second half of the table cannot get a queue of its
    // own. Processors 6 and 7 lie outside the RSS list, and the classic request still takes them.
    c.table = {0, 1, 2, 3, 4, 5, 6, 7};
    ASSERT_EQ(SetClassic(c), NDIS_STATUS_SUCCESS);
    // The order is fixed by the request path: key, then hash configuration, then table. A failure
    // in an earlier step keeps the later ones from being sent.
    EXPECT_EQ(bus().CommandCodes(), (std::vector<ULONG>{G7_SET_RSS_KEY, G7_CONFIG_RSS, G7_SET_RSS_TABLE}));

    // Processors 0, 2, 3 take the lowest free queues 0, 2, 3: each queue's DPC and its
    // first free list's refill DPC move; queue 1 is not touched.
    std::vector<std::pair<PKDPC, UCHAR>> moved;
    // Retarget has no comparison operator, so the moves are turned into pairs that a vector can
    // compare, order included.
    for (const Retarget& r : g_retargets) moved.emplace_back(r.dpc, r.processor);
    NicRespQue* q = nic()->RespQue;
    const std::vector<std::pair<PKDPC, UCHAR>> expected = {
        {&q[0].Interrupt.Dpc, 0}, {&q[0].FreeList[0].RefillDpc, 0}, {&q[2].Interrupt.Dpc, 2},
        {&q[2].FreeList[0].RefillDpc, 2}, {&q[3].Interrupt.Dpc, 3}, {&q[3].FreeList[0].RefillDpc, 3}};
    EXPECT_EQ(moved, expected);
    for (UCHAR i = 0; i < 4; i++) EXPECT_EQ(q[i].TargetProcessor.Number, i);

    // Slot s follows table entry s mod 8; processors 4-7 have no queue and take id[0].
    const g7::BusCommand table = bus().Commands()[2];
    EXPECT_EQ(table.U32(0x08), port()->ViId);
    EXPECT_EQ(table.U32(0x0c), 0u);
    // The driver repeats the table itself and sends one id for each slot, so the slot count and
    // the id count are the same. At initialisation the id count could be smaller, such as 4 ids
    // for 8 slots.
    EXPECT_EQ(table.U32(0x10), port()->RssSize);
    EXPECT_EQ(table.U32(0x14), port()->RssSize);
    const std::vector<USHORT> slots = ExpectedSlots(c.table, {{0, 100}, {1, 101}, {2, 102}, {3, 103}});
    EXPECT_EQ(Slots(), slots);
    // The transmit map sends each slot's flows on the queue of the same index.
    for (ULONG s = 0; s < port()->RssSize; s++) ASSERT_EQ(nic()->TxQueueMap[s], slots[s] - 100) << "slot " << s;
    // A hash ANDed with the size minus one picks the slot, which needs a size that is a power of
    // two.
    EXPECT_EQ(nic()->TxQueueMapMask, port()->RssSize - 1u);

    // The same table again moves no DPC.
    g_retargets.clear();
    // Key and hash types are marked unchanged so that the second request is about the table alone.
    // Queues 0-3 already run on processors 0-3 by now.
    c.flags |= NDIS_RSS_PARAM_FLAG_HASH_KEY_UNCHANGED | NDIS_RSS_PARAM_FLAG_HASH_INFO_UNCHANGED;
    ASSERT_EQ(SetClassic(c), NDIS_STATUS_SUCCESS);
    EXPECT_TRUE(g_retargets.empty());
    EXPECT_EQ(Slots(), slots);
}

TEST_F(RssTest, TableIsProgrammedOnlyWhenItChangesAndRssIsConfiguredOn)
{
    Classic c;
    c.table = {2, 3};
    c.flags |= NDIS_RSS_PARAM_FLAG_ITABLE_UNCHANGED;
    ASSERT_EQ(SetClassic(c), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(bus().CommandCount(G7_SET_RSS_TABLE), 0u);

    nic()->Config.RssEnable = 2;  // on, but not spreading over queues
    // The table counts as changed again, so the setting of RssEnable is the one thing that can
    // hold it back.
    c.flags &= ~NDIS_RSS_PARAM_FLAG_ITABLE_UNCHANGED;
    ASSERT_EQ(SetClassic(c), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(bus().CommandCount(G7_SET_RSS_TABLE), 0u);

    // No receive queue (SR-IOV mode): success, nothing sent.
    nic()->Config.RssEnable = 1;
    nic()->QueueCounts.RxEth = 0;
    bus().ClearCommands();
    // New hash types would normally call for a configuration command, so the empty log shows that
    // the missing queues stop that command too and not just the table.
    c.hash = kToeplitz | NDIS_HASH_IPV6;
    ASSERT_EQ(SetClassic(c), NDIS_STATUS_SUCCESS);
    EXPECT_TRUE(bus().Commands().empty());
    EXPECT_EQ(Traced("Rss queues not configured (sr-iov mode?)"), 1u);
}

// A classic table shorter than one processor entry leaves nothing to fill the slots
// from; it must not be walked.
TEST_F(RssTest, ClassicTableShorterThanOneEntryProgramsNothing)
{
    Classic c;
    c.table = {1};
    std::vector<uint8_t> buffer = c.Build();
    auto* p = reinterpret_cast<NDIS_RECEIVE_SCALE_PARAMETERS*>(buffer.data());
    // Two bytes are less than one 4-byte processor number, so the table has no whole entry. The
    // key's offset is left alone and still points to the key.
    p->IndirectionTableSize = 2;
    ULONG read = 0;
    ASSERT_EQ(_ReqSetRssParams(nic(), kAdapter, p, (ULONG)buffer.size(), &read), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(bus().CommandCount(G7_SET_RSS_TABLE), 0u);
    EXPECT_EQ(Traced("Indirection Table is NULL"), 1u);
}

TEST_F(RssTest, VPortTargetsAreRefusedUntilTheNicSwitchExists)
{
    std::vector<uint8_t> classic = Classic{}.Build();
    ULONG read = 0;
    EXPECT_EQ(_ReqSetRssParams(nic(), 3, reinterpret_cast<NDIS_RECEIVE_SCALE_PARAMETERS*>(classic.data()),
                               (ULONG)classic.size(), &read),
              NDIS_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(read, 0u);
    std::vector<uint8_t> v2 = V2{}.Build();
    ULONG function = 0;
    // 63 is the highest id a VPort can have, so this id fails for want of a VPort and not for
    // being out of range.
    EXPECT_EQ(_ReqVerifyRssParamsv2(nic(), 63, reinterpret_cast<NDIS_RECEIVE_SCALE_PARAMETERS_V2*>(v2.data()),
                                    (ULONG)v2.size(), &function),
              NDIS_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(G7Nic_NicRestoreRss(nic(), 0), NDIS_STATUS_INVALID_PARAMETER);
    // No status is taken from this call, so the empty command log below is what shows that it did
    // nothing.
    G7Nic_SetIndirectionTable(nic(), 5);
    EXPECT_TRUE(bus().Commands().empty());
}

// A classic request that disables RSS on a VPort, by its flag or by hash function 0,
// turns off the VPort's RSS, puts its receive queues back on the processors of its
// affinity and programs nothing; the adapter's own RSS stays as it was.
TEST_F(RssTest, ClassicDisableOnAVPortReturnsItsQueuesToItsAffinity)
{
    // A switch context is made just when the adapter has none. The old pointers are kept and put
    // back at the end, because the context and the VPort made here are freed when the test
    // returns.
    std::unique_ptr<G7NIC_VSWITCH_CTX> ownSwitch;
    G7NIC_VSWITCH_CTX* savedSwitch = nic()->VSwitch;
    if (savedSwitch == nullptr) {
        ownSwitch = std::make_unique<G7NIC_VSWITCH_CTX>();
        nic()->VSwitch = ownSwitch.get();
    }
    auto vport = std::make_unique<G7NIC_VPORT_CTX>();
    vport->Params.NumQueuePairs = 2;
    // The mask selects processors 2 and 3. The pairs take the set bits in order, so pair 0 belongs
    // on 2 and pair 1 on 3.
    vport->Params.ProcessorAffinity.Mask = 0b1100;
    for (G7NIC_VPORT_QPAIR& pair : vport->QPairs) KeInitializeDpc(&pair.RxQueue.Interrupt.Dpc, NoDpc, nullptr);
    for (ULONG i = 0; i < 2; i++) vport->QPairs[i].RxQueue.Header.Flags |= G7NIC_QUE_ACTIVE;
    G7NIC_VPORT_CTX* savedVPort = nic()->VSwitch->VPorts[3];
    nic()->VSwitch->VPorts[3] = vport.get();
    // The adapter's own RSS is on, so the check at the end of each pass would notice if the
    // request had reached nic()->Rss instead of the VPort's state.
    nic()->Rss.Enabled = 1;

    struct Case {
        const char* name;
        USHORT flags;
        ULONG hash;
    } cases[] = {
        {"disable flag", NDIS_RSS_PARAM_FLAG_BASE_CPU_UNCHANGED | NDIS_RSS_PARAM_FLAG_DISABLE_RSS, kTcp4},
        {"hash function 0", NDIS_RSS_PARAM_FLAG_BASE_CPU_UNCHANGED, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vport->Rss.Enabled = 1;
        // Processor 7 is outside the affinity, so both queues have to move in each pass. Without
        // this the second case would find them already in place.
        for (ULONG i = 0; i < 2; i++) vport->QPairs[i].RxQueue.TargetProcessor = Cpu(7);
        g_retargets.clear();
        bus().ClearCommands();
        const size_t traced = Traced("RSS disabled on VPortId:3");
        Classic request;
        request.flags = c.flags;
        request.hash = c.hash;
        std::vector<uint8_t> buffer = request.Build();
        ULONG read = 0;
        EXPECT_EQ(_ReqSetRssParams(nic(), 3, reinterpret_cast<NDIS_RECEIVE_SCALE_PARAMETERS*>(buffer.data()),
                                   (ULONG)buffer.size(), &read),
                  NDIS_STATUS_SUCCESS);
        // The whole buffer counts as read even though a request that disables makes no use of the
        // key.
        EXPECT_EQ(read, buffer.size());
        EXPECT_EQ(Traced("RSS disabled on VPortId:3"), traced + 1);
        EXPECT_EQ(vport->Rss.Enabled, 0);
        EXPECT_EQ(vport->QPairs[0].RxQueue.TargetProcessor.Number, 2);
        EXPECT_EQ(vport->QPairs[1].RxQueue.TargetProcessor.Number, 3);
        // Each queue's receive DPC and its free list's refill DPC follow it.
        ASSERT_EQ(g_retargets.size(), 4u);
        for (ULONG i = 0; i < 2; i++) {
            NicRespQue& q = vport->QPairs[i].RxQueue;
            for (PKDPC dpc : {&q.Interrupt.Dpc, &q.FreeList[0].RefillDpc}) {
                size_t seen = 0;
                for (const Retarget& r : g_retargets)
                    if (r.dpc == dpc) {
                        seen++;
                        EXPECT_EQ(r.processor, 2 + i);
                    }
                EXPECT_EQ(seen, 1u) << "pair " << i;
            }
        }
        EXPECT_TRUE(bus().Commands().empty());
        EXPECT_EQ(nic()->Rss.Enabled, 1);
    }
    nic()->VSwitch->VPorts[3] = savedVPort;
    nic()->VSwitch = savedSwitch;
}

// ---------------------------------------------------------------------------
// RSSv2.

TEST_F(RssTest, V2Check)
{
    // Besides the request, a row sets the state the check compares with the RSS processor list:
    // the current table, the default processor and the primary processor. Those left out are an
    // empty table and processor 0, which is in the list.
    struct Case {
        const char* what;
        V2 request;
        NDIS_STATUS status;
        const char* trace;
        size_t trim = 0;
        std::vector<UCHAR> table = {};  // the current RSSv2 table
        UCHAR defaultProcessor = 0;
        UCHAR primaryProcessor = 0;
    };
    auto with = [](auto change) {
        V2 v;
        change(v);
        return v;
    };
    const ULONG kEntries = NDIS_RECEIVE_SCALE_PARAM_NUMBER_OF_ENTRIES_CHANGED;
    // A bad header is just traced. The entry count is checked even when the request disables RSS,
    // and so is the primary processor, but the default processor, table, hash and key are not. The
    // default counts as the first processor: with default 0 and table {0, 1, 2, 3, 7} four
    // processors are found before 7, so 7 is not looked at, while in {0, 1, 7} it is the third and
    // is refused. Hash types and key are checked when flags 0x2 and 0x4 mark them as changed.
    const Case cases[] = {
        {"plain", V2{}, NDIS_STATUS_SUCCESS, nullptr},
        {"classic type", with([](V2& v) { v.type = NDIS_OBJECT_TYPE_RSS_PARAMETERS; }), NDIS_STATUS_SUCCESS, nullptr},
        {"bad header goes on", with([](V2& v) { v.revision = 2; }), NDIS_STATUS_SUCCESS, "rss params header invalid"},
        {"27 bytes", with([](V2& v) { v.key.clear(); }), NDIS_STATUS_BUFFER_TOO_SHORT, nullptr, 1},
        {"key beyond the buffer", V2{}, NDIS_STATUS_BUFFER_TOO_SHORT, "rss params total buffer size is small", 1},
        // The table walks divide by the entry count and overlay at most 128 entries.
        {"0 entries", with([&](V2& v) { v.flags |= kEntries, v.entries = 0; }), NDIS_STATUS_INVALID_PARAMETER,
         "indirection table entries invalid"},
        {"129 entries", with([&](V2& v) { v.flags |= kEntries, v.entries = 129; }), NDIS_STATUS_INVALID_PARAMETER,
         "indirection table entries invalid"},
        {"0 entries while disabling", with([&](V2& v) { v.flags = kEntries, v.entries = 0; }),
         NDIS_STATUS_INVALID_PARAMETER, nullptr},
        {"128 entries", with([&](V2& v) { v.flags |= kEntries, v.entries = 128; }), NDIS_STATUS_SUCCESS, nullptr},
        {"0 entries unchanged", with([](V2& v) { v.entries = 0; }), NDIS_STATUS_SUCCESS, nullptr},
        {"primary not in the list", with([](V2& v) { v.flags = 0, v.hash = 0xFF; }), NDIS_STATUS_INVALID_DATA,
         "Invalid Primary Proc 7 specified in RSS configuration", 0, {}, 0, 7},
        {"disable looks at nothing else", with([](V2& v) { v.flags = 0x6, v.hash = 0xFF, v.key.resize(12); }),
         NDIS_STATUS_SUCCESS, nullptr, 0, {6, 7}, 7, 0},
        {"default not in the list", V2{}, NDIS_STATUS_INVALID_DATA,
         "Invalid Default Proc 6 specified in RSS configuration", 0, {}, 6},
        {"table processor not in the list", V2{}, NDIS_STATUS_INVALID_DATA,
         "Invalid Proc 7 specified in RSS indirection table", 0, {0, 1, 7}},
        // Only as many processors as there are queues (4, the default first) get one.
        {"processor beyond the queue count", V2{}, NDIS_STATUS_SUCCESS, nullptr, 0, {0, 1, 2, 3, 7}},
        // More processors than queues is a VPort's error only: the adapter shares queues.
        {"more processors than queues", V2{}, NDIS_STATUS_SUCCESS, nullptr, 0, {0, 1, 2, 3, 4, 5}},
        {"hash types", with([](V2& v) { v.flags |= 0x2, v.hash = kToeplitz | NDIS_HASH_IPV6_EX; }),
         NDIS_STATUS_INVALID_PARAMETER, "rss params hash type invalid for ipv6"},
        {"hash unchanged", with([](V2& v) { v.hash = kToeplitz | NDIS_HASH_IPV6_EX; }), NDIS_STATUS_SUCCESS, nullptr},
        {"key size 12", with([](V2& v) { v.flags |= 0x4, v.key.resize(12); }), NDIS_STATUS_INVALID_PARAMETER,
         "rss params key cpu information invalid"},
        {"key size 32", with([](V2& v) { v.flags |= 0x4, v.key.resize(32); }), NDIS_STATUS_SUCCESS, nullptr},
        {"key size 8", with([](V2& v) { v.flags |= 0x4, v.key.resize(8); }), NDIS_STATUS_SUCCESS, nullptr},
        {"key size 48", with([](V2& v) { v.flags |= 0x4, v.key.resize(48); }), NDIS_STATUS_INVALID_PARAMETER,
         "rss params key cpu information invalid"},
        {"key size 0", with([](V2& v) { v.flags |= 0x4, v.key.clear(); }), NDIS_STATUS_SUCCESS, nullptr},
        {"key size 40", with([](V2& v) { v.flags |= 0x4; }), NDIS_STATUS_SUCCESS, nullptr},
        {"short key unchanged", with([](V2& v) { v.key.resize(12); }), NDIS_STATUS_SUCCESS, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RssState& rss = nic()->Rss;
        if (rss.EntryTable != NULL) NdisFreeMemory(rss.EntryTable, 0, 0);
        rss.EntryTable = NULL;
        rss.TableSize = 0;
        // The table for a row is local memory placed where the driver keeps its own block. It is
        // enough for the check, which reads the entries.
        std::vector<NDIS_RSS_SET_INDIRECTION_ENTRY> table(c.table.size());
        if (!c.table.empty()) {
            for (size_t i = 0; i < c.table.size(); i++) table[i].TargetProcessorNumber = Cpu(c.table[i]);
            rss.EntryTable = reinterpret_cast<RssIndirectionEntryV2*>(table.data());
            rss.TableSize = (ULONG)c.table.size();
        }
        rss.DefaultProcessor = Cpu(c.defaultProcessor);
        rss.PrimaryProcessor = Cpu(c.primaryProcessor);
        std::vector<uint8_t> buffer = c.request.Build();
        const size_t traced = c.trace != nullptr ? Traced(c.trace) : 0;
        ULONG function = (ULONG)-1;
        EXPECT_EQ(_ReqVerifyRssParamsv2(nic(), kAdapter, reinterpret_cast<NDIS_RECEIVE_SCALE_PARAMETERS_V2*>(buffer.data()),
                                        (ULONG)(buffer.size() - c.trim), &function),
                  c.status);
        if (c.trace != nullptr) {
            EXPECT_EQ(Traced(c.trace), traced + 1);
        }
        // Taken away before the vector is destroyed. Otherwise the next pass or TearDown would
        // free memory that did not come from the NDIS allocator.
        rss.EntryTable = NULL;
        rss.TableSize = 0;
    }
    // Missing arguments and RSS off.
    std::vector<uint8_t> buffer = V2{}.Build();
    auto* p = reinterpret_cast<NDIS_RECEIVE_SCALE_PARAMETERS_V2*>(buffer.data());
    ULONG function = 0;
    // A length of 0 and a missing record are both refused as invalid parameters, not as a buffer
    // that is too short.
    EXPECT_EQ(_ReqVerifyRssParamsv2(nic(), kAdapter, p, 0, &function), NDIS_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(_ReqVerifyRssParamsv2(nic(), kAdapter, nullptr, 28, &function), NDIS_STATUS_INVALID_PARAMETER);
    nic()->Config.RssEnable = 0;
    EXPECT_EQ(_ReqVerifyRssParamsv2(nic(), kAdapter, p, (ULONG)buffer.size(), &function), NDIS_STATUS_NOT_SUPPORTED);
}

TEST_F(RssTest, V2TableStartsOnTheBaseProcessorGrowsByRepeatingAndNeverShrinks)
{
    V2 v;
    v.flags |= NDIS_RECEIVE_SCALE_PARAM_NUMBER_OF_ENTRIES_CHANGED | NDIS_RECEIVE_SCALE_PARAM_HASH_INFO_CHANGED |
               NDIS_RECEIVE_SCALE_PARAM_HASH_KEY_CHANGED;
    v.entries = 64;
    ASSERT_EQ(SetV2(v), NDIS_STATUS_SUCCESS);
    RssState& rss = nic()->Rss;
    ASSERT_NE(rss.EntryTable, nullptr);
    ASSERT_EQ(rss.TableSize, 64u);
    for (USHORT i = 0; i < 64; i++) {
        EXPECT_EQ(rss.EntryTable[i].TargetProcessorNumber.Number, 2) << "the RSS base processor";
        // Each entry of a new table knows its own position.
        EXPECT_EQ(rss.EntryTable[i].IndirectionTableIndex, i);
    }
    EXPECT_EQ(rss.Enabled, 1);
    EXPECT_EQ(bus().CommandCodes(), (std::vector<ULONG>{G7_SET_RSS_KEY, G7_CONFIG_RSS, G7_SET_RSS_TABLE}));
    // Every slot goes to the one queue that already runs on the base processor.
    EXPECT_EQ(Slots(), std::vector<USHORT>(port()->RssSize, 102));
    EXPECT_TRUE(g_retargets.empty());

    // Five processors do not divide 64 evenly, which makes repetition visible: after growing,
    // entry 64 must copy entry 0 and hold processor 0, whereas continuing the pattern would give
    // 64 mod 5 = 4.
    for (ULONG i = 0; i < 64; i++) rss.EntryTable[i].TargetProcessorNumber = Cpu((UCHAR)(i % 5));
    v.flags = NDIS_RECEIVE_SCALE_PARAM_ENABLE_RSS | NDIS_RECEIVE_SCALE_PARAM_NUMBER_OF_ENTRIES_CHANGED;
    v.entries = 128;
    ASSERT_EQ(SetV2(v), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(rss.TableSize, 128u);
    for (ULONG i = 0; i < 128; i++) {
        ASSERT_EQ(rss.EntryTable[i].TargetProcessorNumber.Number, (i % 64) % 5) << "entry " << i;
        // Growing copies whole entries, index field included, so entry 64 carries index 0 and
        // entry 127 carries 63.
        ASSERT_EQ(rss.EntryTable[i].IndirectionTableIndex, i % 64) << "entry " << i;
    }

    // Going down to 32 entries must keep the same block and just lower the count, so the address
    // is remembered for comparison.
    RssIndirectionEntryV2* block = rss.EntryTable;
    v.entries = 32;
    ASSERT_EQ(SetV2(v), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(rss.EntryTable, block);
    EXPECT_EQ(rss.TableSize, 32u);

    // The adapter's queues are fixed: a queue-count change is refused.
    v.flags |= NDIS_RECEIVE_SCALE_PARAM_NUMBER_OF_QUEUES_CHANGED;
    EXPECT_EQ(SetV2(v), NDIS_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Traced("Invalid Rss Parameter"), 1u);

    // Disabling keeps the table and sends nothing.
    bus().ClearCommands();
    // The enable bit is absent, and that is what disables. The flag for changed hash information
    // is set as well, to show that it sends no configuration on this path.
    v.flags = NDIS_RECEIVE_SCALE_PARAM_HASH_INFO_CHANGED;
    ASSERT_EQ(SetV2(v), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(rss.Enabled, 0);
    EXPECT_TRUE(bus().Commands().empty());
}

// The size field is shared with the classic table, where it counts bytes: a classic
// table of 512 bytes must not pass for an RSSv2 table of 128 entries.
TEST_F(RssTest, V2TableIsMadeAfterAClassicTable)
{
    Classic c;
    c.table.assign(128, 1);
    ASSERT_EQ(SetClassic(c), NDIS_STATUS_SUCCESS);
    // 128 processors of 4 bytes each. Read as a number of entries, 512 would look larger than the
    // 16 asked for next, and no table would be made.
    ASSERT_EQ(nic()->Rss.TableSize, 512u);
    V2 v;
    v.flags |= NDIS_RECEIVE_SCALE_PARAM_NUMBER_OF_ENTRIES_CHANGED;
    v.entries = 16;
    ASSERT_EQ(SetV2(v), NDIS_STATUS_SUCCESS);
    ASSERT_NE(nic()->Rss.EntryTable, nullptr);
    EXPECT_EQ(nic()->Rss.TableSize, 16u);
    // The entries come from the base processor, 2, and not from the classic table, which named
    // processor 1 throughout.
    EXPECT_EQ(TableProcessors(), std::vector<UCHAR>(16, 2));
    // And an entry can be moved in it (from the base processor, where it is now).
    std::vector<uint8_t> request = EntriesRequest({{5, 4}});
    // Run on processor 2 because the new entries point there.
    ASSERT_EQ(MoveEntries(request, 2), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(EntryStatus(request, 0), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(TableProcessors()[5], 4);

    // A classic table set afterwards does not resize the RSSv2 table in use.
    c.table.assign(64, 3);
    ASSERT_EQ(SetClassic(c), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(nic()->Rss.TableSize, 16u);
}

TEST_F(RssTest, V2TableAllocationFailureLeavesNoTable)
{
    V2 v;
    // A table of 8 entries is made first, so that the request for 64 has to replace an existing
    // block.
    v.flags |= NDIS_RECEIVE_SCALE_PARAM_NUMBER_OF_ENTRIES_CHANGED;
    v.entries = 8;
    ASSERT_EQ(SetV2(v), NDIS_STATUS_SUCCESS);
    v.entries = 64;
    g7::InjectFault(machine(), "pool:tdni");  // 'indt'
    EXPECT_EQ(SetV2(v), STATUS_INSUFFICIENT_RESOURCES);
    // The old 8-entry table is gone too. Pointer and count are cleared together, so code that
    // walks the table by its count finds nothing to walk.
    EXPECT_EQ(nic()->Rss.EntryTable, nullptr);
    EXPECT_EQ(nic()->Rss.TableSize, 0u);
    EXPECT_EQ(Traced("saving indirection table failed failed"), 1u);
}

// ---------------------------------------------------------------------------
// The entries request.

TEST_F(RssTest, EntriesRequestCheck)
{
    struct Case {
        const char* what;
        UCHAR type;
        UCHAR revision;
        USHORT size;
        size_t trim;
        NDIS_STATUS status;
    };
    // The request has two entries and is 20 + 48 = 68 bytes long. Cutting 1 byte breaks the second
    // entry. Cutting 49 leaves 19, which is less than the head itself.
    const Case cases[] = {
        {"typed", NDIS_OBJECT_TYPE_RSS_SET_INDIRECTION_ENTRIES, 1, 20, 0, NDIS_STATUS_SUCCESS},
        {"default type", NDIS_OBJECT_TYPE_DEFAULT, 1, 20, 0, NDIS_STATUS_SUCCESS},
        {"other type", NDIS_OBJECT_TYPE_RSS_PARAMETERS, 1, 20, 0, NDIS_STATUS_INVALID_DATA},
        {"revision 2", NDIS_OBJECT_TYPE_DEFAULT, 2, 20, 0, NDIS_STATUS_INVALID_DATA},
        {"size 16", NDIS_OBJECT_TYPE_DEFAULT, 1, 16, 0, NDIS_STATUS_INVALID_DATA},
        {"last entry cut", NDIS_OBJECT_TYPE_DEFAULT, 1, 20, 1, NDIS_STATUS_BUFFER_TOO_SHORT},
        {"head only", NDIS_OBJECT_TYPE_DEFAULT, 1, 20, 2 * 24 + 1, NDIS_STATUS_BUFFER_TOO_SHORT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> request = EntriesRequest({{0, 1}, {1, 1}});
        auto* head = reinterpret_cast<NDIS_RSS_SET_INDIRECTION_ENTRIES*>(request.data());
        head->Header = {c.type, c.revision, c.size};
        EXPECT_EQ(_ReqVerifyIteParamsv2(nic(), head, (ULONG)(request.size() - c.trim)), c.status);
    }
    // A count whose entries would wrap the length around.
    std::vector<uint8_t> request = EntriesRequest({{0, 1}});
    auto* head = reinterpret_cast<NDIS_RSS_SET_INDIRECTION_ENTRIES*>(request.data());
    // 0xAAAAAAAB entries of 24 bytes wrap to 8 in 32 bits. With the 20-byte head that makes 28,
    // which would seem to fit the 44-byte request.
    head->NumberOfRssEntries = 0xAAAAAAAB;
    EXPECT_EQ(_ReqVerifyIteParamsv2(nic(), head, (ULONG)request.size()), NDIS_STATUS_BUFFER_TOO_SHORT);
    nic()->Config.RssEnable = 0;
    // The head still holds the impossible count, so this also shows that the RSS setting is looked
    // at before the length.
    EXPECT_EQ(_ReqVerifyIteParamsv2(nic(), head, (ULONG)request.size()), NDIS_STATUS_NOT_SUPPORTED);
}

TEST_F(RssTest, EntriesMoveFromTheExecutingProcessorAndReprogramTheSlots)
{
    V2Table({0, 1, 2, 3, 0, 1, 2, 3});
    const std::vector<USHORT> before = Slots();
    // The default processor is under the same rule as the table entries: it moves when the request
    // runs on the processor it names now. Setting it to 1 lets all three moves go through in one
    // request on processor 1.
    nic()->Rss.DefaultProcessor = Cpu(1);

    // Entries 1 and 5 (processor 1) move to 4, and the default to 5, issued on processor 1.
    std::vector<uint8_t> request =
        EntriesRequest({{1, 4}, {5, 4}, {0, 5, NDIS_RSS_SET_INDIRECTION_ENTRY_FLAG_DEFAULT_PROCESSOR}});
    ASSERT_EQ(MoveEntries(request, 1), NDIS_STATUS_SUCCESS);
    for (size_t i = 0; i < 3; i++) EXPECT_EQ(EntryStatus(request, i), NDIS_STATUS_SUCCESS) << i;
    EXPECT_EQ(TableProcessors(), (std::vector<UCHAR>{0, 4, 2, 3, 0, 4, 2, 3}));
    EXPECT_EQ(nic()->Rss.DefaultProcessor.Number, 5);
    // Processor 1 has no entry left: its queue (1) now serves processor 4.
    EXPECT_EQ(bus().CommandCodes(), std::vector<ULONG>{G7_SET_RSS_TABLE});
    EXPECT_EQ(nic()->RespQue[1].TargetProcessor.Number, 4);
    // The slots hold queue ids, not processors. Entries 1 and 5 now name processor 4, but queue 1
    // went there with them, so their slots still hold 101.
    EXPECT_EQ(Slots(), before);
}

TEST_F(RssTest, AnEntryNotOnTheExecutingProcessorStopsItsRun)
{
    V2Table({0, 1, 2, 3, 0, 1, 2, 3});
    // Issued on processor 2: entry 2 is there and moves; entry 3 (on 3) is stale, and it
    // and the rest of the run are not accepted.
    std::vector<uint8_t> request = EntriesRequest({{2, 4}, {3, 4}, {6, 4}});
    ASSERT_EQ(MoveEntries(request, 2), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(EntryStatus(request, 0), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(EntryStatus(request, 1), NDIS_STATUS_NOT_ACCEPTED);
    // Entry 6 is on processor 2 and could have moved by itself. It is turned down because it comes
    // after the stale entry in the same run.
    EXPECT_EQ(EntryStatus(request, 2), NDIS_STATUS_NOT_ACCEPTED);
    EXPECT_EQ(TableProcessors(), (std::vector<UCHAR>{0, 1, 4, 3, 0, 1, 2, 3}));

    // Issued on a processor that holds none of them: nothing changes.
    request = EntriesRequest({{0, 4}, {1, 4}});
    // The request as a whole still succeeds; the refusals show up just in the entries.
    ASSERT_EQ(MoveEntries(request, 5), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(EntryStatus(request, 0), NDIS_STATUS_NOT_ACCEPTED);
    EXPECT_EQ(EntryStatus(request, 1), NDIS_STATUS_NOT_ACCEPTED);
    EXPECT_EQ(TableProcessors(), (std::vector<UCHAR>{0, 1, 4, 3, 0, 1, 2, 3}));
}

TEST_F(RssTest, EntriesThatCannotBeMovedAreAnsweredEachOnTheirOwn)
{
    V2Table({0, 0, 0, 0});
    // Index 9 is beyond the table and processor 7 is not one RSS may use: each is
    // refused in its own status, and the entries around them still move.
    std::vector<uint8_t> request = EntriesRequest({{0, 1}, {9, 1}, {1, 7}, {2, 3}});
    // All four entries start on processor 0, so running there rules out the processor check as a
    // reason for a refusal.
    ASSERT_EQ(MoveEntries(request, 0), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(EntryStatus(request, 0), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(EntryStatus(request, 1), NDIS_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(EntryStatus(request, 2), NDIS_STATUS_INVALID_DATA);
    EXPECT_EQ(EntryStatus(request, 3), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(TableProcessors(), (std::vector<UCHAR>{1, 0, 3, 0}));
    EXPECT_EQ(Traced("ITE index (0x9) >= IT size(0x4)"), 1u);
    EXPECT_EQ(Traced("Invalid Proc 7 specified in ITE index (0x1)"), 1u);

    // An entry NDIS does not leave pending is not touched.
    request = EntriesRequest({{0, 2}});
    NDIS_RSS_SET_INDIRECTION_ENTRY* e = reinterpret_cast<NDIS_RSS_SET_INDIRECTION_ENTRY*>(
        request.data() + NDIS_SIZEOF_RSS_SET_INDIRECTION_ENTRIES_REVISION_1);
    e->EntryStatus = NDIS_STATUS_SUCCESS;
    // Entry 0 was moved to processor 1 above, so it could be moved from here. Its status is the
    // one thing that holds it back.
    ASSERT_EQ(MoveEntries(request, 1), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(TableProcessors()[0], 1);
}

TEST_F(RssTest, EntriesWhileRssIsOffAreStoredAndPrimaryEntriesChecked)
{
    V2Table({0, 1});
    nic()->Rss.Enabled = 0;
    // Table and default entries are stored as they come; a primary entry must name a
    // processor RSS may use, and is kept when it does.
    std::vector<uint8_t> request = EntriesRequest({{1, 6},
                                                   {0, 3, NDIS_RSS_SET_INDIRECTION_ENTRY_FLAG_DEFAULT_PROCESSOR},
                                                   {0, 7, NDIS_RSS_SET_INDIRECTION_ENTRY_FLAG_PRIMARY_PROCESSOR},
                                                   {0, 4, NDIS_RSS_SET_INDIRECTION_ENTRY_FLAG_PRIMARY_PROCESSOR}});
    // Processor 5 holds neither of the table's entries. While RSS is off that does not matter, and
    // the move to processor 6 is stored although 6 is outside the RSS list.
    ASSERT_EQ(MoveEntries(request, 5), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(EntryStatus(request, 0), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(EntryStatus(request, 1), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(EntryStatus(request, 2), NDIS_STATUS_INVALID_DATA);
    EXPECT_EQ(EntryStatus(request, 3), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(TableProcessors(), (std::vector<UCHAR>{0, 6}));
    EXPECT_EQ(nic()->Rss.DefaultProcessor.Number, 3);
    EXPECT_EQ(nic()->Rss.PrimaryProcessor.Number, 4);
    EXPECT_TRUE(bus().Commands().empty()) << "nothing is programmed while RSS is off";

    // With RSS on a primary entry is stored at once, and does not touch the table.
    nic()->Rss.Enabled = 1;
    request = EntriesRequest({{1, 2}, {0, 1, NDIS_RSS_SET_INDIRECTION_ENTRY_FLAG_PRIMARY_PROCESSOR}});
    // Entry 1 was stored on processor 6 above, so with RSS on the request has to run there. The
    // primary processor is 4 at this point and still changes, so a primary entry is not tied to
    // the processor the request runs on.
    ASSERT_EQ(MoveEntries(request, 6), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(EntryStatus(request, 0), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(EntryStatus(request, 1), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(TableProcessors(), (std::vector<UCHAR>{0, 2}));
    EXPECT_EQ(nic()->Rss.PrimaryProcessor.Number, 1);
}

TEST_F(RssTest, EntriesWithoutATableOrForAVPortAreRefused)
{
    std::vector<uint8_t> request = EntriesRequest({{0, 1}});
    // No table has been made yet. The request passes its own check and succeeds, and the missing
    // table is reported in the entry.
    ASSERT_EQ(MoveEntries(request, 0), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(EntryStatus(request, 0), NDIS_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Traced("Indirection Table not initialized invalid Entry"), 1u);

    // With a NIC switch entries name VPorts; there is no VPort record yet, and an id of
    // 64 or more names none.
    V2Table({0, 1});
    nic()->IsVSwitch = 1;
    // The fourth value is the VPort id. Both moves would be valid for the adapter's table, since
    // entry 0 is on processor 0 where the request runs, so the unchanged table shows that they do
    // not fall through to it.
    request = EntriesRequest({{0, 1, 0, 3}, {0, 1, 0, 64}});
    ASSERT_EQ(MoveEntries(request, 0), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(EntryStatus(request, 0), NDIS_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(EntryStatus(request, 1), NDIS_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(TableProcessors(), (std::vector<UCHAR>{0, 1}));
    EXPECT_TRUE(bus().Commands().empty());
    // Set back so that the teardown finds the adapter without a switch, as it was after SetUp.
    nic()->IsVSwitch = 0;
}

// ---------------------------------------------------------------------------
// Restoring after PacketDirect.

TEST_F(RssTest, RestoreReprogramsTheStoredConfigurationAndTable)
{
    Classic c;
    c.table = {3, 2};
    c.hash = kToeplitz | NDIS_HASH_IPV6 | NDIS_HASH_TCP_IPV6;
    ASSERT_EQ(SetClassic(c), NDIS_STATUS_SUCCESS);
    const std::vector<USHORT> slots = Slots();
    bus().ClearCommands();
    ASSERT_EQ(G7Nic_NicRestoreRss(nic(), kAdapter), NDIS_STATUS_SUCCESS);
    // The key is not sent again; restoring covers the hash configuration and the table.
    ASSERT_EQ(bus().CommandCodes(), (std::vector<ULONG>{G7_CONFIG_RSS, G7_SET_RSS_TABLE}));
    // 0x01 that is always present, 0x08 for IPv6 and 0x10 for TCP over IPv6.
    EXPECT_EQ(bus().Commands()[0].U32(0x0c), 0x19u);
    EXPECT_EQ(bus().Commands()[0].U32(0x10), 100u);
    EXPECT_EQ(Slots(), slots);

    bus().ClearCommands();
    bus().InjectCommandFailure(G7_CONFIG_RSS, -5);
    EXPECT_EQ(G7Nic_NicRestoreRss(nic(), kAdapter), NDIS_STATUS_FAILURE);
    // The refused configuration ends the restore, so the table is not sent after it.
    EXPECT_EQ(bus().CommandCodes(), std::vector<ULONG>{G7_CONFIG_RSS});

    // Without stored hash types only the table goes out.
    nic()->Rss.HashInformation = kToeplitz;
    bus().ClearCommands();
    ASSERT_EQ(G7Nic_NicRestoreRss(nic(), kAdapter), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(bus().CommandCodes(), std::vector<ULONG>{G7_SET_RSS_TABLE});
}

TEST_F(RssTest, ProcessorListCheck)
{
    // The processor is passed as a PROCESSOR_NUMBER packed into 32 bits: the group in the low 16
    // bits and the number in the byte above. 5 << 16 is therefore processor 5 of group 0, the last
    // one in the list.
    EXPECT_EQ(_VerifyRssProcessor(nic(), kAdapter, 5u << 16), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(_VerifyRssProcessor(nic(), kAdapter, 6u << 16), NDIS_STATUS_INVALID_DATA);
    // Processor 5 is in the list for group 0, so a refusal here means that the group is compared
    // as well as the number. The shift binds tighter than the OR, which leaves 1 in the group
    // bits.
    EXPECT_EQ(_VerifyRssProcessor(nic(), kAdapter, 1u | 5u << 16), NDIS_STATUS_INVALID_DATA) << "group 1";
    // With an empty list even processor 0 is refused, so a zeroed processor number does not pass
    // by default.
    SetRssProcessors({}, 0);
    EXPECT_EQ(_VerifyRssProcessor(nic(), kAdapter, 0), NDIS_STATUS_INVALID_DATA);
}

}  // namespace
}  // namespace nictest

// The NDK provider on a simulated adapter with its iWARP device: the version the open
// accepts, the adapter information, logical address mappings, creation and close order,
// memory registration (chunks, access, deregistration), CQ limits and result
// conversion, QP limits, flags and flush, and results credited to the completion's QP.
#include <gtest/gtest.h>


#include <array>
#include <chrono>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../iwarp/device_test_base.h"
#include <g7_rdma_formats.h>

#include "g7/faults.h"
#include "g7/hw.h"
#include "g7/pool.h"
#include "g7/ndis.h"
#include "g7/ndis_oid.h"
#include "g7bus.h"
#include "nic/mode_ops.h"
#include "nic/teardown.h"
#include "iwarp/device.h"
#include "iwarp/device_lookup.h"
#include "iwarp/mem.h"
#include "ndk_consumer.h"
#include "nic/driver.h"
#include "rdma/device.h"
#include "rdma/mem.h"
#include "rdma/ndk_objects.h"
#include "rdma/ndk_provider_seams.h"
#include "rdma/sync.h"
#include "iwarp/adapter_access.h"
#include "iwarp/cq.h"
#include "iwarp/qp.h"
#include "iwarp/qp_state.h"
#include "uverbs/umem.h"
#include "system_threads.h"
#include "ctl/debug_dump_writers.h"
#include "ctl/dump_text.h"

namespace {

using namespace ndktest;

class NdkTest : public iwarptest::DeviceTestBase {
protected:
    void SetUp() override
    {
        DeviceTestBase::SetUp();
        // The real NDK start and stop, not the device-only seams.
        G7Ndk_AdapterInitTestHook = NULL;
        G7Ndk_AdapterExitTestHook = NULL;
        savedOsCode_ = g_DrvCtx.OsCode;
        a_ = AddBusAdapter(iwarptest::ChipConfig(4));
        SetAdapterDword(a_, "*NetworkDirect", 1);
        ASSERT_EQ(InitializeAdapter(a_), NDIS_STATUS_SUCCESS);
        ASSERT_NE(nic(a_)->UldContext, nullptr);
        consumer_ = std::make_unique<Consumer>(machine(), nic(a_));
        ASSERT_EQ(consumer_->Open(G7Ndk_Version()), NDIS_STATUS_SUCCESS);
    }
    void TearDown() override
    {
        if (consumer_ != nullptr && consumer_->adapter() != nullptr) {
            EXPECT_EQ(consumer_->CloseAdapter(), 0);
        }
        g_DrvCtx.OsCode = savedOsCode_;
        machine().Drain();
        DeviceTestBase::TearDown();
    }
    xriw_dev* dev() { return xriw_adapter_to_dev(nic(a_)); }
    ib_device_attr Attr()
    {
        ib_device_attr a{};
        EXPECT_EQ(ib_query_device(&dev()->ibdev, &a), 0);
        return a;
    }
    NDK_ADAPTER* adapter() { return consumer_->adapter(); }
    Consumer& c() { return *consumer_; }

    // Maps Length bytes of the chain from its first byte (FirstByte in the test's buffer)
    // and releases the mapping: the build's status; on success every page the mapping
    // names must be the buffer's own as the adapter reaches it through the DMA adapter.
    NTSTATUS MapAndRelease(PMDL First, PUCHAR FirstByte, SIZE_T Length)
    {
        PDMA_ADAPTER dma = nic(a_)->DmaAdapterHandle->DmaAdapter;
        std::vector<ULONG64> lam(2 + (Length + 0xFFF) / PAGE_SIZE + 1, 0xEEEEEEEEEEEEEEEEull);
        ULONG size = (ULONG)(lam.size() * 8), fbo = 0;
        auto* m = (NDK_LOGICAL_ADDRESS_MAPPING*)lam.data();
        const NTSTATUS s = adapter()->Dispatch->NdkBuildLam(adapter(), First, Length, nullptr, nullptr, m, &size, &fbo);
        if (s != STATUS_SUCCESS) return s;
        EXPECT_EQ(m->AdapterPageCount, (((ULONG64)FirstByte & 0xFFF) + Length + 0xFFF) >> 12);
        for (ULONG i = 0; i < m->AdapterPageCount; i++) {
            const ULONG within = i == 0 ? fbo : 0;
            EXPECT_EQ(g7::TranslateBusAddress(dma, m->AdapterPageAddress[i] + within, 1),
                      (PUCHAR)((ULONG64)FirstByte & ~0xFFFull) + i * 0x1000ull + within)
                << "page " << i;
        }
        adapter()->Dispatch->NdkReleaseLam(adapter(), m);
        return s;
    }

    size_t a_ = 0;
    ULONG savedOsCode_ = 0;
    std::unique_ptr<Consumer> consumer_;
};

TEST_F(NdkTest, OpenAcceptsTheProvidersMajorAndNoLaterMinor)
{
    struct Row {
        ULONG os;
        USHORT major, minor;
        NDIS_STATUS expect;
    } rows[] = {
        {0x61, 1, 0, NDIS_STATUS_SUCCESS},     {0x61, 1, 1, NDIS_STATUS_BAD_VERSION},
        {0x62, 1, 0, NDIS_STATUS_SUCCESS},     {0x62, 1, 1, NDIS_STATUS_SUCCESS},
        {0x62, 1, 2, NDIS_STATUS_BAD_VERSION}, {0x62, 2, 0, NDIS_STATUS_BAD_VERSION},
        {0x63, 1, 2, NDIS_STATUS_SUCCESS},     {0x63, 2, 0, NDIS_STATUS_BAD_VERSION},
        {0x64, 2, 2, NDIS_STATUS_SUCCESS},     {0x64, 2, 0, NDIS_STATUS_SUCCESS},
        {0x64, 1, 2, NDIS_STATUS_BAD_VERSION}, {0xA0, 2, 3, NDIS_STATUS_BAD_VERSION},
    };
    for (const Row& r : rows) {
        g_DrvCtx.OsCode = (savedOsCode_ & ~0xFFu) | r.os;
        Consumer other(machine(), nic(a_));
        EXPECT_EQ(other.Open(NDK_VERSION{r.major, r.minor}), r.expect)
            << std::hex << r.os << " asks " << r.major << "." << r.minor;
        if (other.adapter() != nullptr) {
            EXPECT_EQ(other.adapter()->Version.Major, G7Ndk_Version().Major);
            EXPECT_EQ(other.CloseAdapter(), NDIS_STATUS_SUCCESS);
        }
    }
}

TEST_F(NdkTest, AdapterInformationComesFromTheDeviceAttributes)
{
    for (ULONG os : {0x62u, 0xA0u}) {
        g_DrvCtx.OsCode = (savedOsCode_ & ~0xFFu) | os;
        const ULONG want = os < 0x64 ? 96 : 104;
        ULONG size = 0;
        NDK_ADAPTER_INFO info{};
        EXPECT_EQ(adapter()->Dispatch->NdkQueryAdapterInfo(adapter(), &info, &size), STATUS_BUFFER_TOO_SMALL);
        EXPECT_EQ(size, want);
        size = sizeof(info);
        ASSERT_EQ(adapter()->Dispatch->NdkQueryAdapterInfo(adapter(), &info, &size), STATUS_SUCCESS);
        EXPECT_EQ(size, want);
        const ib_device_attr a = Attr();
        EXPECT_EQ(info.VendorId, a.vendor_id);
        EXPECT_EQ(info.DeviceId, a.vendor_part_id);
        EXPECT_EQ(info.MaxRegistrationSize, a.max_mr_size);
        EXPECT_EQ(info.MaxWindowSize, (SIZE_T)a.max_qp_wr);
        EXPECT_EQ(info.FRMRPageCount, a.max_fast_reg_page_list_len);
        EXPECT_EQ(info.MaxInitiatorRequestSge, a.max_send_sge);
        EXPECT_EQ(info.MaxReceiveRequestSge, a.max_sge);
        EXPECT_EQ(info.MaxReadRequestSge, a.max_sge_rd);
        EXPECT_EQ(info.MaxTransferLength, 0xFFFFFFFFu);
        EXPECT_EQ(info.MaxInlineDataSize, a.max_inline_data);
        EXPECT_EQ(info.MaxInboundReadLimit, a.max_qp_rd_atom);
        EXPECT_EQ(info.MaxOutboundReadLimit, a.max_qp_init_rd_atom);
        EXPECT_EQ(info.MaxReceiveQueueDepth, a.max_qp_wr);
        EXPECT_EQ(info.MaxInitiatorQueueDepth, a.max_qp_wr);
        EXPECT_EQ(info.MaxSrqDepth, a.max_srq);
        EXPECT_EQ(info.MaxCqDepth, a.max_cqe);
        EXPECT_EQ(info.LargeRequestThreshold, 0xFFF0u);
        EXPECT_EQ(info.MaxCallerData, 255u);
        EXPECT_EQ(info.MaxCalleeData, 255u);
        EXPECT_EQ(info.AdapterFlags, os < 0x63 ? 0x1u : 0x19u);
        EXPECT_EQ(info.RdmaReadSinkFlags, os < 0x64 ? 0u : 1u);
    }
}

TEST_F(NdkTest, ExtensionInterfaceOnlyOnTheAdapter)
{
    PVOID iface = nullptr;
    GUID any{};
    ASSERT_EQ(adapter()->Dispatch->NdkQueryExtensionInterface(H(adapter()), &any, 1, &iface), STATUS_SUCCESS);
    ASSERT_NE(iface, nullptr);
    NDK_ADAPTER_PAUSE_REGISTRATION reg{};
    EXPECT_EQ(static_cast<NDK_EXTENSION_INTERFACE_ADAPTER_PAUSE*>(iface)->SetNdkPauseCallback(adapter(), &reg),
              STATUS_SUCCESS);
    EXPECT_EQ(CONTAINING_RECORD(adapter(), G7NDK_ADAPTER, Header)->PauseRegistration, &reg);
    NDK_PD* pd = nullptr;
    ASSERT_EQ(c().CreatePd(&pd), STATUS_SUCCESS);
    EXPECT_EQ(pd->Dispatch->NdkQueryExtensionInterface(H(pd), &any, 1, &iface), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(pd->Dispatch->NdkCreateSrq(pd, 1, 1, 1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              STATUS_NOT_SUPPORTED);
    EXPECT_EQ(c().Close(H(pd)), STATUS_SUCCESS);
}

TEST_F(NdkTest, LogicalAddressMappings)
{
    Buffer buf(8);
    struct Row {
        const char* name;
        std::vector<std::pair<ULONG, ULONG>> mdls;  // offset, length
        SIZE_T length;
        NTSTATUS expect;
        ULONG size, fbo;
    } rows[] = {
        {"1 byte at 0xFFF", {{0xFFF, 1}}, 1, STATUS_SUCCESS, 24, 0xFFF},
        {"2 bytes at 0xFFF", {{0xFFF, 2}}, 2, STATUS_SUCCESS, 32, 0xFFF},
        {"contiguous chain", {{0x100, 0x1F00}, {0x2000, 0x3000}}, 0x4F00, STATUS_SUCCESS, 16 + 8 * 5, 0x100},
        {"gap before the length", {{0, 0x1000}, {0x2000, 0x1000}}, 0x1800, STATUS_INVALID_PARAMETER, 0, 0},
        {"gap after the length", {{0, 0x1000}, {0x2000, 0x1000}}, 0x1000, STATUS_SUCCESS, 24, 0},
        {"chain shorter than the length", {{0, 0x1000}, {0x1000, 0x1000}}, 0x3000, STATUS_INVALID_PARAMETER, 0, 0},
    };
    for (const Row& r : rows) {
        PMDL first = nullptr, prev = nullptr;
        for (auto [off, len] : r.mdls) {
            PMDL m = buf.Mdl(off, len);
            if (prev != nullptr) prev->Next = m;
            if (first == nullptr) first = m;
            prev = m;
        }
        ULONG size = 0, fbo = 0;
        NTSTATUS s = adapter()->Dispatch->NdkBuildLam(adapter(), first, r.length, nullptr, nullptr, nullptr, &size, &fbo);
        if (r.expect != STATUS_SUCCESS) {
            EXPECT_EQ(s, r.expect) << r.name;
            continue;
        }
        ASSERT_EQ(s, STATUS_BUFFER_TOO_SMALL) << r.name;
        EXPECT_EQ(size, r.size) << r.name;
        std::vector<ULONG64> lam(size / 8 + 1, 0xEEEEEEEEEEEEEEEEull);
        s = adapter()->Dispatch->NdkBuildLam(adapter(), first, r.length, nullptr, nullptr,
                                             (NDK_LOGICAL_ADDRESS_MAPPING*)lam.data(), &size, &fbo);
        ASSERT_EQ(s, STATUS_SUCCESS) << r.name;
        EXPECT_EQ(fbo, r.fbo) << r.name;
        auto* m = (NDK_LOGICAL_ADDRESS_MAPPING*)lam.data();
        ASSERT_EQ(m->AdapterPageCount, (r.size - 16) / 8) << r.name;
        // Every page of the buffer in order, as the adapter reaches it through the DMA
        // adapter (here the buffer is virtually contiguous).
        PDMA_ADAPTER dma = nic(a_)->DmaAdapterHandle->DmaAdapter;
        const PUCHAR first_byte = buf.base() + r.mdls[0].first;
        for (ULONG i = 0; i < m->AdapterPageCount; i++) {
            const ULONG within = i == 0 ? fbo : 0;
            EXPECT_EQ(g7::TranslateBusAddress(dma, m->AdapterPageAddress[i] + within, 1),
                      (PUCHAR)((ULONG64)first_byte & ~0xFFFull) + i * 0x1000ull + within)
                << r.name << " page " << i;
        }
        const size_t mapped = g7::DmaRegistrationCount(dma);
        adapter()->Dispatch->NdkReleaseLam(adapter(), m);
        EXPECT_LT(g7::DmaRegistrationCount(dma), mapped) << r.name << ": the release ends the mapping";
    }
}

// A chain of MDLs over a buffer, each {offset, length}.
PMDL Chain(Buffer& Buf, const std::vector<std::pair<ULONG, ULONG>>& Mdls)
{
    PMDL first = nullptr, prev = nullptr;
    for (auto [off, len] : Mdls) {
        PMDL m = Buf.Mdl(off, len);
        if (prev != nullptr) prev->Next = m;
        if (first == nullptr) first = m;
        prev = m;
    }
    return first;
}

std::map<ULONG, uint64_t> AllocationsByTag(g7::Machine& Machine)
{
    std::map<ULONG, uint64_t> out;
    for (const g7::PoolTagStats& s : g7::PoolStats(Machine)) out[s.tag] = s.total_allocations;
    return out;
}

// The platform's own allocations behind a mapping: the DMA adapter's scatter/gather
// lists and the I/O manager's MDLs.
constexpr ULONG kScatterGatherListTag = 'LGSH';  // "HSGL"
constexpr ULONG kMdlTag = ' ldM';                 // "Mdl "

// Storage drivers map a buffer per I/O. Once the adapter's mapping records are warm, a
// mapping and its release take nothing from the pool (but the spanning MDL of a chain
// longer than a record holds, and the DMA adapter's list of a mapping over more pages
// than the adapter announces for one), and every reused record still names the
// buffer's own pages.
TEST_F(NdkTest, WarmMappingsTakeNoPoolAllocation)
{
    constexpr ULONG kRoom = G7NDK_IOBUF_BLOCK_MDL_PAGES;
    constexpr ULONG kHalf = kRoom / 2 * PAGE_SIZE;
    const ULONG largest = Attr().max_fast_reg_page_list_len;  // pages of the largest mapping announced
    ASSERT_GT(largest, 3u);
    Buffer buf((largest > kRoom ? largest : kRoom) + 2);
    struct Row {
        std::string name;
        std::vector<std::pair<ULONG, ULONG>> mdls;
        SIZE_T length;
        ULONG also_allocates;  // a tag allocated once a mapping, or 0
        bool list_from_pool;   // the DMA adapter's list, past the record's room
    } rows[] = {
        {"one MDL", {{0x123, 0x3000}}, 0x3000, 0, false},
        {"one MDL past the record's room", {{0x10, (kRoom + 1) * PAGE_SIZE}}, (kRoom + 1) * PAGE_SIZE, 0,
         kRoom + 2 > largest},
        {"two MDLs sharing a page", {{0x100, 0x1F80}, {0x2080, 0x3000}}, 0x4F80, 0, false},
        {"a chain that fills the record's room", {{0, kHalf}, {kHalf, kHalf}}, 2 * kHalf, 0, kRoom > largest},
        {"a chain one page past the room", {{0x800, kHalf}, {0x800 + kHalf, kHalf}}, 2 * kHalf, kMdlTag,
         kRoom + 1 > largest},
        {"the largest mapping announced", {{0x10, largest * PAGE_SIZE - 0x20}}, largest * PAGE_SIZE - 0x20, 0, false},
        {"one page more than the largest", {{0x10, largest * PAGE_SIZE}}, largest * PAGE_SIZE, 0, true},
        {"a chain of the largest mapping's pages",
         {{0xF00, 0x1000}, {0x1F00, (largest - 2) * PAGE_SIZE}},
         (largest - 1) * PAGE_SIZE, largest > kRoom ? kMdlTag : 0, false},
    };
    PDMA_ADAPTER dma = nic(a_)->DmaAdapterHandle->DmaAdapter;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        PMDL first = Chain(buf, r.mdls);
        const PUCHAR first_byte = buf.base() + r.mdls[0].first;
        const size_t mapped_before = g7::DmaRegistrationCount(dma);
        for (int i = 0; i < 4; i++) EXPECT_EQ(MapAndRelease(first, first_byte, r.length), STATUS_SUCCESS);
        // The machine's own work (the adapter's start, its timers) ends first: its
        // allocations are not the mappings'.
        machine().Drain();
        const auto before = AllocationsByTag(machine());
        for (int i = 0; i < 32; i++) EXPECT_EQ(MapAndRelease(first, first_byte, r.length), STATUS_SUCCESS);
        for (const auto& [tag, total] : AllocationsByTag(machine())) {
            const uint64_t grown = total - (before.count(tag) != 0 ? before.at(tag) : 0);
            if (tag == kScatterGatherListTag) {
                EXPECT_EQ(grown, r.list_from_pool ? 32u : 0u) << "the DMA adapter's lists";
                continue;
            }
            if (tag == r.also_allocates) {
                EXPECT_EQ(grown, 32u) << "one spanning MDL a mapping";
                continue;
            }
            EXPECT_EQ(grown, 0u) << "tag " << std::string((const char*)&tag, 4);
        }
        EXPECT_EQ(g7::DmaRegistrationCount(dma), mapped_before);
    }
}

// A consumer's MDLs locked by MmProbeAndLockPages: the MDL spanning the chain describes
// pages it did not lock itself, and goes (from the record or the pool) without unlocking
// them or stopping the machine.
TEST_F(NdkTest, AChainOfLockedMdlsMapsAndReleases)
{
    constexpr ULONG kHalf = G7NDK_IOBUF_BLOCK_MDL_PAGES / 2 * PAGE_SIZE;
    Buffer buf(G7NDK_IOBUF_BLOCK_MDL_PAGES + 2);
    struct Row {
        const char* name;
        ULONG offset;
    } rows[] = {{"within the record's room", 0}, {"past the room", 0x800}};
    for (const Row& r : rows) {
        PMDL mdls[2];
        for (int i = 0; i < 2; i++) {
            mdls[i] = IoAllocateMdl(buf.base() + r.offset + i * kHalf, kHalf, FALSE, FALSE, nullptr);
            ASSERT_NE(mdls[i], nullptr);
            MmProbeAndLockPages(mdls[i], KernelMode, IoWriteAccess);
        }
        mdls[0]->Next = mdls[1];
        EXPECT_EQ(MapAndRelease(mdls[0], buf.base() + r.offset, 2 * kHalf), STATUS_SUCCESS) << r.name;
        for (PMDL m : mdls) {
            EXPECT_NE(m->MdlFlags & MDL_PAGES_LOCKED, 0) << r.name << ": the consumer's lock stays";
            MmUnlockPages(m);
            IoFreeMdl(m);
        }
    }
}

// A consumer that closes the adapter with mappings out leaves nothing mapped or allocated:
// the records in the list's blocks and the pool's spanning MDL alike.
TEST_F(NdkTest, TheAdaptersCloseEndsTheMappingsLeftOut)
{
    constexpr ULONG kHalf = G7NDK_IOBUF_BLOCK_MDL_PAGES / 2 * PAGE_SIZE;
    Buffer buf(G7NDK_IOBUF_BLOCK_MDL_PAGES + 2);
    PDMA_ADAPTER dma = nic(a_)->DmaAdapterHandle->DmaAdapter;
    const size_t mapped_before = g7::DmaRegistrationCount(dma);
    const struct {
        std::vector<std::pair<ULONG, ULONG>> mdls;
        SIZE_T length;
    } mappings[] = {
        {{{0x40, 0x2000}}, 0x2000},
        {{{0, kHalf}, {kHalf, kHalf}}, 2 * kHalf},
        {{{0x800, kHalf}, {0x800 + kHalf, kHalf}}, 2 * kHalf},
    };
    std::vector<PMDL> firsts;
    for (const auto& m : mappings) firsts.push_back(Chain(buf, m.mdls));
    const uint64_t mdls_before = g7::PoolLiveCount(machine(), kMdlTag);
    std::vector<std::vector<ULONG64>> lams;
    for (size_t i = 0; i < firsts.size(); i++) {
        lams.emplace_back(2 + G7NDK_IOBUF_BLOCK_MDL_PAGES + 2);
        ULONG size = (ULONG)(lams.back().size() * 8), fbo = 0;
        ASSERT_EQ(adapter()->Dispatch->NdkBuildLam(adapter(), firsts[i], mappings[i].length, nullptr, nullptr,
                                                   (NDK_LOGICAL_ADDRESS_MAPPING*)lams.back().data(), &size, &fbo),
                  STATUS_SUCCESS);
    }
    EXPECT_GT(g7::DmaRegistrationCount(dma), mapped_before);
    EXPECT_EQ(c().CloseAdapter(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(g7::DmaRegistrationCount(dma), mapped_before);
    EXPECT_EQ(g7::PoolLiveCount(machine(), G7NDK_TAG_LAM), 0u);
    EXPECT_EQ(g7::PoolLiveCount(machine(), kMdlTag), mdls_before);
}

// A mapping that cannot be made leaves nothing mapped and nothing of the pool behind
// (the machine's leak check), and the next one works. Without a spanning MDL a chain maps
// MDL by MDL, the first segment in the record and the others from the pool.
TEST_F(NdkTest, AMappingThatCannotBeMadeLeavesNothingBehind)
{
    constexpr ULONG kHalf = G7NDK_IOBUF_BLOCK_MDL_PAGES / 2 * PAGE_SIZE;
    const ULONG largest = Attr().max_fast_reg_page_list_len;
    Buffer buf((largest > G7NDK_IOBUF_BLOCK_MDL_PAGES ? largest : G7NDK_IOBUF_BLOCK_MDL_PAGES) + 2);
    const std::vector<std::pair<ULONG, ULONG>> one = {{0x40, 0x2000}};
    const std::vector<std::pair<ULONG, ULONG>> past_room = {{0x800, kHalf}, {0x800 + kHalf, kHalf}};
    // Its list is past the record's room: the DMA adapter allocates it.
    const std::vector<std::pair<ULONG, ULONG>> past_largest = {{0x40, largest * PAGE_SIZE}};
    struct Row {
        const char* name;
        std::vector<const char*> faults;
        const std::vector<std::pair<ULONG, ULONG>>* mdls;
        SIZE_T length;
        NTSTATUS expect;
    } rows[] = {
        {"no record from the list", {"ExAllocateFromLookasideListEx"}, &one, 0x2000, STATUS_INSUFFICIENT_RESOURCES},
        {"the DMA adapter refuses", {"BuildScatterGatherList"}, &one, 0x2000, STATUS_INSUFFICIENT_RESOURCES},
        {"the DMA adapter refuses a list past the record's room", {"GetScatterGatherList"}, &past_largest,
         largest * PAGE_SIZE, STATUS_INSUFFICIENT_RESOURCES},
        {"no spanning MDL: MDL by MDL", {"IoAllocateMdl"}, &past_room, 2 * kHalf, STATUS_SUCCESS},
        {"no spanning MDL and no second segment", {"IoAllocateMdl", "pool:npd1"}, &past_room, 2 * kHalf,
         STATUS_INSUFFICIENT_RESOURCES},
        {"the second segment's mapping refused", {"IoAllocateMdl", "GetScatterGatherList"}, &past_room, 2 * kHalf,
         STATUS_INSUFFICIENT_RESOURCES},
    };
    PDMA_ADAPTER dma = nic(a_)->DmaAdapterHandle->DmaAdapter;
    for (const Row& r : rows) {
        PMDL first = Chain(buf, *r.mdls);
        const PUCHAR first_byte = buf.base() + r.mdls->front().first;
        const size_t mapped_before = g7::DmaRegistrationCount(dma);
        const uint64_t segments_before = g7::PoolLiveCount(machine(), G7NDK_TAG_SEGMENT);
        // The first segment's list is built in the record: the DMA adapter allocates the
        // second one's.
        for (const char* f : r.faults) g7::InjectFault(machine(), f, {0, 1, STATUS_INSUFFICIENT_RESOURCES});
        EXPECT_EQ(MapAndRelease(first, first_byte, r.length), r.expect) << r.name;
        g7::ClearFaults(machine());
        EXPECT_EQ(g7::DmaRegistrationCount(dma), mapped_before) << r.name;
        EXPECT_EQ(g7::PoolLiveCount(machine(), G7NDK_TAG_SEGMENT), segments_before) << r.name;
        EXPECT_EQ(MapAndRelease(first, first_byte, r.length), STATUS_SUCCESS) << r.name << ": the next one";
        EXPECT_EQ(g7::DmaRegistrationCount(dma), mapped_before) << r.name;
    }
}

TEST_F(NdkTest, FailedCreateCompletesWithInsufficientResourcesAndFreesItsRecord)
{
    auto saved = dev()->ibdev.alloc_pd;
    dev()->ibdev.alloc_pd = [](ib_device*, ib_ucontext*, ib_udata*) { return (ib_pd*)ERR_PTR(-12); };
    NDK_PD* pd = nullptr;
    EXPECT_EQ(c().CreatePd(&pd), STATUS_INSUFFICIENT_RESOURCES);
    dev()->ibdev.alloc_pd = saved;
    // Nothing is left on the adapter once the create's work item has ended (the record goes
    // after the completion): its close does not wait.
    machine().Drain();
    EXPECT_EQ(ReadAcquire(&CONTAINING_RECORD(adapter(), G7NDK_ADAPTER, Header)->Children.Count), 0);
    NDK_CQ* cq = nullptr;
    EXPECT_EQ(c().CreateCq(Attr().max_cqe + 1, &cq), STATUS_INVALID_PARAMETER);
}

TEST_F(NdkTest, AParentClosesOnlyAfterItsChildren)
{
    NDK_PD* pd = nullptr;
    ASSERT_EQ(c().CreatePd(&pd), STATUS_SUCCESS);
    NDK_MR* mr = nullptr;
    ASSERT_EQ(c().CreateMr(pd, false, &mr), STATUS_SUCCESS);
    Done pd_closed;
    ASSERT_EQ(pd->Dispatch->NdkClosePd(H(pd), Done::Close, &pd_closed), STATUS_PENDING);
    machine().Advance(g7::Milliseconds(200));
    EXPECT_FALSE(pd_closed.done) << "the PD closed under its MR";
    EXPECT_EQ(c().Close(H(mr)), STATUS_SUCCESS);
    EXPECT_TRUE(WaitFor(machine(), pd_closed));
    EXPECT_EQ(pd_closed.calls, 1);
}

// The halt waits for the adapter's NDK adapters to leave its list before it takes the
// device down: an NDK adapter whose children still close (here one held open) stays on
// the list until they are gone.
TEST_F(NdkTest, AnNdkAdapterStaysListedUntilItsChildrenHaveClosed)
{
    auto* a = CONTAINING_RECORD(adapter(), G7NDK_ADAPTER, Header);
    G7Ndk_AddChild(&a->Children);  // a child whose close has not finished
    std::atomic<bool> started{false}, closed{false};
    std::thread closer([&] {
        g7::MachineScope scope(machine(), 1);
        started = true;
        EXPECT_EQ(consumer_->CloseAdapter(), NDIS_STATUS_SUCCESS);
        closed = true;
    });
    while (!started) std::this_thread::yield();
    auto listed = [&] {
        KIRQL old;
        KeAcquireSpinLock(&nic(a_)->NdkAdapterLock, &old);
        const bool l = !IsListEmpty(&nic(a_)->NdkAdapters);
        KeReleaseSpinLock(&nic(a_)->NdkAdapterLock, old);
        return l;
    };
    // The close runs on: however far it gets while the child is open, the record stays
    // listed.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    while (listed() && std::chrono::steady_clock::now() < until) {
        machine().Advance(g7::Milliseconds(1));
        std::this_thread::yield();
    }
    EXPECT_FALSE(closed);
    EXPECT_TRUE(listed()) << "the halt would take the device down under the closing child";
    G7Ndk_DropChild(&a->Children);
    closer.join();
    EXPECT_TRUE(closed);
    EXPECT_TRUE(IsListEmpty(&nic(a_)->NdkAdapters));
}

// A parent's count of its children and the event its close waits on agree however adds
// and drops interleave: two holders each give their child up and take one again, over
// and over; while a holder holds one, the event must be clear (a drop to none whose event
// came after another's add would let the parent's close pass under a child).
TEST_F(NdkTest, AChildCountAndItsEventAgreeUnderConcurrentAddsAndDrops)
{
    G7NDK_CHILDREN children;
    G7Ndk_InitChildren(&children);
    constexpr int kRounds = 20000;
    std::atomic<int> ready{0};
    std::atomic<int> wrong{0};
    auto holder = [&](int processor) {
        g7::MachineScope scope(machine(), processor);
        G7Ndk_AddChild(&children);
        ready++;
        while (ready < 2) std::this_thread::yield();
        for (int i = 0; i < kRounds; i++) {
            // This holder's child is live: whatever the other does, the event is clear.
            if (KeReadStateEvent(&children.NoChildren) != 0) wrong++;
            G7Ndk_DropChild(&children);
            G7Ndk_AddChild(&children);
        }
        ready++;
        while (ready < 4) std::this_thread::yield();
        if (KeReadStateEvent(&children.NoChildren) != 0) wrong++;
    };
    std::thread a(holder, 0), b(holder, 1);
    a.join();
    b.join();
    EXPECT_EQ(children.Count, 2);
    EXPECT_EQ(wrong, 0) << "the no-children event is set under two live children";
    G7Ndk_DropChild(&children);
    EXPECT_EQ(KeReadStateEvent(&children.NoChildren), 0);
    G7Ndk_DropChild(&children);
    EXPECT_NE(KeReadStateEvent(&children.NoChildren), 0);
    G7Ndk_WaitForChildren(&children);
}

class NdkMrTest : public NdkTest {
protected:
    void SetUp() override
    {
        NdkTest::SetUp();
        ASSERT_EQ(c().CreatePd(&pd_), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        if (pd_ != nullptr) {
            EXPECT_EQ(c().Close(H(pd_)), STATUS_SUCCESS);
        }
        NdkTest::TearDown();
    }
    static ULONG ChunkSizes(NDK_MR* mr, std::vector<ULONG>* sizes)
    {
        NdkUmem* umem = ((G7NDK_MR_CTX*)mr)->Umem;
        ULONG total = 0;
        for (PLIST_ENTRY e = umem->chunk_list.Flink; e != &umem->chunk_list; e = e->Flink) {
            const ib_umem_chunk* ch = CONTAINING_RECORD(e, ib_umem_chunk, list);
            sizes->push_back(ch->nmap);
            total += ch->nmap;
        }
        return total;
    }
    // A region registered over a chain of two MDLs.
    struct ChainRegistration {
        NDK_MR* mr = nullptr;
        const ib_umem_chunk* pages = nullptr;  // its first chunk of pages; none if it failed
        PDMA_ADAPTER dma = nullptr;            // the adapter's, which tells what a page reaches
        size_t mapped_before = 0;              // the DMA adapter's registrations before it
    };
    // Registers `length` bytes of the chain `first` then `second` in a new region.
    ChainRegistration RegisterChain(PMDL first, PMDL second, ULONG length, ULONG flags)
    {
        ChainRegistration r;
        first->Next = second;
        r.dma = nic(a_)->DmaAdapterHandle->DmaAdapter;
        r.mapped_before = g7::DmaRegistrationCount(r.dma);
        EXPECT_EQ(c().CreateMr(pd_, false, &r.mr), STATUS_SUCCESS);
        if (r.mr == nullptr) return r;
        const NTSTATUS status = c().Register(r.mr, first, length, flags);
        EXPECT_EQ(status, STATUS_SUCCESS);
        if (status != STATUS_SUCCESS) return r;
        NdkUmem* umem = ((G7NDK_MR_CTX*)r.mr)->Umem;
        r.pages = CONTAINING_RECORD(umem->chunk_list.Flink, ib_umem_chunk, list);
        return r;
    }
    // Closes `mr` (none: only the PD) and then the PD with the adapter silent: the device
    // keeps the region whose deregistration went unanswered, and the PD's close hands it
    // over to the device.
    void CloseWithTheAdapterSilent(NDK_MR* mr)
    {
        sim(a_).SetFirmwareSilent(true);
        if (mr != nullptr) {
            EXPECT_EQ(c().Close(H(mr), g7::Seconds(300)), STATUS_SUCCESS);
        }
        EXPECT_EQ(c().Close(H(pd_), g7::Seconds(1500)), STATUS_SUCCESS);
        pd_ = nullptr;
        sim(a_).SetFirmwareSilent(false);
        machine().Drain();
    }
    NDK_PD* pd_ = nullptr;
};

TEST_F(NdkMrTest, RegistrationsAreChunkedByHundredAndOnePages)
{
    struct Row {
        ULONG offset, length;
        std::vector<ULONG> chunks;
    } rows[] = {
        {0xF00, 5000, {3}},
        {0, 1000 * 4096, {101, 101, 101, 101, 101, 101, 101, 101, 101, 91}},
    };
    Buffer buf(1001);
    for (const Row& r : rows) {
        NDK_MR* mr = nullptr;
        ASSERT_EQ(c().CreateMr(pd_, false, &mr), STATUS_SUCCESS);
        ASSERT_EQ(c().Register(mr, buf.Mdl(r.offset, r.length), r.length, NDK_MR_FLAG_ALLOW_LOCAL_WRITE),
                  STATUS_SUCCESS);
        std::vector<ULONG> sizes;
        ChunkSizes(mr, &sizes);
        EXPECT_EQ(sizes, r.chunks) << r.length;
        EXPECT_NE(mr->Dispatch->NdkGetLocalTokenFromMr(mr), 0u);
        EXPECT_EQ(c().Close(H(mr)), STATUS_SUCCESS);
    }
}

TEST_F(NdkMrTest, AMultiMdlRegistrationTakesEachMdlsOwnPages)
{
    // A chain of two MDLs: each page of the registration is a bus address the DMA
    // adapter handed out for that MDL's own bytes (the adapter reaches nothing else), and
    // the mappings end with the registration.
    Buffer buf(4);
    const ChainRegistration r =
        RegisterChain(buf.Mdl(0x800, 0x1800), buf.Mdl(0x2000, 0x1000), 0x2800, NDK_MR_FLAG_ALLOW_REMOTE_READ);
    ASSERT_NE(r.pages, nullptr);
    const ib_umem_chunk* ch = r.pages;
    ASSERT_EQ(ch->nmap, 3u);
    // The first page is mapped from the registration's first byte (0x800 in).
    EXPECT_EQ(g7::TranslateBusAddress(r.dma, ch->page_list[0].page_addr + 0x800, 1), buf.base() + 0x800);
    EXPECT_EQ(g7::TranslateBusAddress(r.dma, ch->page_list[1].page_addr, 1), buf.base() + 0x1000);
    EXPECT_EQ(g7::TranslateBusAddress(r.dma, ch->page_list[2].page_addr + 0xFFF, 1), buf.base() + 0x2FFF);
    EXPECT_GT(g7::DmaRegistrationCount(r.dma), r.mapped_before);
    EXPECT_EQ(c().Close(H(r.mr)), STATUS_SUCCESS);
    EXPECT_EQ(g7::DmaRegistrationCount(r.dma), r.mapped_before);
}

TEST_F(NdkMrTest, APageTwoMdlsShareReachesTheBytesOfBoth)
{
    // The first MDL ends and the second begins inside page 1: the page is named once,
    // and the adapter reaches both halves of it through that one page address.
    Buffer buf(4);
    PMDL a = buf.Mdl(0x800, 0x1000);
    const ChainRegistration r = RegisterChain(a, buf.Mdl(0x1800, 0x1000), 0x2000, NDK_MR_FLAG_ALLOW_LOCAL_WRITE);
    ASSERT_NE(r.pages, nullptr);
    const ib_umem_chunk* ch = r.pages;
    ASSERT_EQ(ch->nmap, 3u);
    EXPECT_EQ(g7::TranslateBusAddress(r.dma, ch->page_list[0].page_addr + 0x800, 1), buf.base() + 0x800);
    EXPECT_EQ(g7::TranslateBusAddress(r.dma, ch->page_list[1].page_addr, 0x800), buf.base() + 0x1000)
        << "first MDL's half";
    EXPECT_EQ(g7::TranslateBusAddress(r.dma, ch->page_list[1].page_addr + 0x800, 0x800), buf.base() + 0x1800)
        << "second MDL's half";
    EXPECT_EQ(g7::TranslateBusAddress(r.dma, ch->page_list[2].page_addr + 0x7FF, 1), buf.base() + 0x27FF);
    EXPECT_EQ(c().Close(H(r.mr)), STATUS_SUCCESS);
    EXPECT_EQ(g7::DmaRegistrationCount(r.dma), r.mapped_before);
    a->Next = nullptr;
}

TEST_F(NdkMrTest, AccessFlagsGrantOnlyWhatTheyName)
{
    // TPT permissions: 0x8 local read (always), 0x4 local write, 0x2 remote read, 0x1
    // remote write.
    struct Row {
        ULONG ndk;
        ULONG access;
        ULONG writable;
        ULONG tpt;
    } rows[] = {
        {0, 0, 0, 0x8},
        {NDK_MR_FLAG_ALLOW_LOCAL_WRITE, IB_ACCESS_LOCAL_WRITE, 1, 0x8 | 0x4},  // never remote write
        {NDK_MR_FLAG_ALLOW_REMOTE_READ, IB_ACCESS_REMOTE_READ, 0, 0x8 | 0x2},
        {NDK_MR_FLAG_ALLOW_REMOTE_WRITE, IB_ACCESS_REMOTE_WRITE, 1, 0x8 | 0x1},
        {0x7, IB_ACCESS_LOCAL_WRITE | IB_ACCESS_REMOTE_WRITE | IB_ACCESS_REMOTE_READ, 1, 0xF},
    };
    Buffer buf(2);
    for (const Row& r : rows) {
        NDK_MR* mr = nullptr;
        ASSERT_EQ(c().CreateMr(pd_, false, &mr), STATUS_SUCCESS);
        ASSERT_EQ(c().Register(mr, buf.Mdl(0, 0x1000), 0x1000, r.ndk), STATUS_SUCCESS);
        auto* ctx = (G7NDK_MR_CTX*)mr;
        EXPECT_EQ(ctx->Access, r.access) << r.ndk;
        EXPECT_EQ(ctx->Umem->writable, r.writable) << r.ndk;
        // What the adapter's TPT entry holds for the key.
        const std::array<uint8_t, 32> e = sim(a_).ReadTptEntry(ctx->Mr->lkey);
        EXPECT_EQ((ULONG)(e[4] >> 4), r.tpt) << r.ndk;
        EXPECT_EQ(c().Close(H(mr)), STATUS_SUCCESS);
    }
    // Fast-register rights, one flag each.
    EXPECT_EQ(G7Ndk_FastRegisterAccess(NDK_OP_FLAG_ALLOW_LOCAL_WRITE), (ULONG)IB_ACCESS_LOCAL_WRITE);
    EXPECT_EQ(G7Ndk_FastRegisterAccess(NDK_OP_FLAG_ALLOW_REMOTE_WRITE), (ULONG)IB_ACCESS_REMOTE_WRITE);
    EXPECT_EQ(G7Ndk_FastRegisterAccess(NDK_OP_FLAG_ALLOW_REMOTE_READ), (ULONG)IB_ACCESS_REMOTE_READ);
}

TEST_F(NdkMrTest, RefusedDeregistrationKeepsTheRegistration)
{
    Buffer buf(2);
    NDK_MR* mr = nullptr;
    ASSERT_EQ(c().CreateMr(pd_, false, &mr), STATUS_SUCCESS);
    ASSERT_EQ(c().Register(mr, buf.Mdl(0, 0x2000), 0x2000, 0), STATUS_SUCCESS);
    auto* ctx = (G7NDK_MR_CTX*)mr;
    const ULONG token = mr->Dispatch->NdkGetLocalTokenFromMr(mr);
    InterlockedIncrement(&ctx->Mr->usecnt);  // the core refuses while the region is in use
    EXPECT_NE(c().Deregister(mr), STATUS_SUCCESS);
    EXPECT_NE(ctx->Mr, nullptr);
    EXPECT_NE(ctx->Umem, nullptr);
    EXPECT_EQ(mr->Dispatch->NdkGetLocalTokenFromMr(mr), token);
    InterlockedDecrement(&ctx->Mr->usecnt);
    EXPECT_EQ(c().Deregister(mr), STATUS_SUCCESS);
    EXPECT_EQ(ctx->Mr, nullptr);
    EXPECT_EQ(c().Close(H(mr)), STATUS_SUCCESS);
}

// A region closed while the device refuses to take its registration back (it is still
// in use): its pages stay pinned and mapped, since the device may still reach them, and
// the PD's close deregisters it once the use is over, so the PD goes whole and nothing
// stays behind.
TEST_F(NdkMrTest, ARegionClosedWhileTheDeviceHoldsItStaysUntilThePdLetsItGo)
{
    for (bool fast : {false, true}) {
        SCOPED_TRACE(fast ? "fast-register region" : "regular region");
        if (pd_ == nullptr) {
            ASSERT_EQ(c().CreatePd(&pd_), STATUS_SUCCESS);
        }
        Buffer buf(2);
        NDK_MR* mr = nullptr;
        ASSERT_EQ(c().CreateMr(pd_, fast, &mr), STATUS_SUCCESS);
        if (fast) {
            Done ready;
            ASSERT_EQ(ndktest::Settle(machine(), mr->Dispatch->NdkInitializeFastRegisterMr(mr, 2, FALSE, Done::Request,
                                                                                          &ready),
                                      ready),
                      STATUS_SUCCESS);
        } else {
            ASSERT_EQ(c().Register(mr, buf.Mdl(0, 0x2000), 0x2000, 0), STATUS_SUCCESS);
        }
        auto* ctx = (G7NDK_MR_CTX*)mr;
        ib_mr* held = ctx->Mr;
        ASSERT_NE(held, nullptr);
        // What the device reaches: a regular region's pinned pages, a fast one's page list.
        const ULONG tag = fast ? RDMA_TAG("mm10") : G7NDK_TAG_UMEM;
        const uint64_t umems = g7::PoolLiveCount(machine(), tag);
        const size_t busy = g7::TraceCount(machine(), "ib_dealloc_pd returned busy");
        InterlockedIncrement(&held->usecnt);
        EXPECT_EQ(c().Close(H(mr)), STATUS_SUCCESS);
        EXPECT_EQ(g7::PoolLiveCount(machine(), tag), umems) << "what the device may reach was let go";
        InterlockedDecrement(&held->usecnt);
        EXPECT_EQ(c().Close(H(pd_)), STATUS_SUCCESS);
        pd_ = nullptr;
        EXPECT_EQ(g7::TraceCount(machine(), "ib_dealloc_pd returned busy"), busy) << "the PD's close gave up";
        EXPECT_EQ(g7::PoolLiveCount(machine(), tag), umems - 1);
    }
}

// A region whose deregistration the adapter never answers, closed and then its PD: the
// device keeps the region (it may still be translated) with its PD's id and frees both
// at its end. The PD's close hands the region over and goes whole: neither the PD nor the
// region's record stays behind for good (the verifier's checks at the machine's end).
TEST_F(NdkMrTest, APdClosedWhileTheDeviceKeepsARegionGoesAndTheDeviceFreesBothAtItsEnd)
{
    Buffer buf(2);
    NDK_MR* mr = nullptr;
    ASSERT_EQ(c().CreateMr(pd_, false, &mr), STATUS_SUCCESS);
    ASSERT_EQ(c().Register(mr, buf.Mdl(0, 0x2000), 0x2000, 0), STATUS_SUCCESS);
    const uint64_t umems = g7::PoolLiveCount(machine(), G7NDK_TAG_UMEM);
    CloseWithTheAdapterSilent(mr);
    EXPECT_EQ(g7::PoolLiveCount(machine(), G7NDK_TAG_UMEM), umems - 1) << "the consumer's pages stayed pinned";
    // The device's end frees the region and its PD: the verifier's checks at the end.
}

// The privileged region's deregistration unanswered at the PD's close: the device keeps
// that region too, with a hold on the PD's id. The PD's close hands it over as it does a
// closed region, and the PD goes; kept, the PD's own reference would stay for good.
TEST_F(NdkMrTest, APdClosedWhileTheDeviceKeepsItsPrivilegedRegionGoesAndTheDeviceFreesBothAtItsEnd)
{
    ULONG token = 0;
    ASSERT_EQ(pd_->Dispatch->NdkGetPrivilegedMemoryRegionToken(pd_, &token), STATUS_SUCCESS);
    CloseWithTheAdapterSilent(nullptr);
    // The device's end frees the region and its PD: the verifier's checks at the end.
}

namespace {

// Plays two first requests for a PD's privileged region racing: the first one's region
// is being made when the second one asks, and wins. The adapter then falls silent for
// the loser's giving back of its own region.
ib_mr* (*g_realGetDmaMr)(ib_pd*, int);
NDK_PD* g_racingPd;
g7::SimAdapter* g_silencedSim;
ib_mr* RacingGetDmaMr(ib_pd* Pd, int Access)
{
    NDK_PD* racer = g_racingPd;
    g_racingPd = nullptr;
    if (racer != nullptr) {
        ULONG token = 0;
        EXPECT_EQ(racer->Dispatch->NdkGetPrivilegedMemoryRegionToken(racer, &token), STATUS_SUCCESS);
    }
    ib_mr* mr = g_realGetDmaMr(Pd, Access);
    if (racer != nullptr) g_silencedSim->SetFirmwareSilent(true);
    return mr;
}

}  // namespace

// The loser of two first requests for the privileged region gives its region back; when
// the adapter does not answer, the device keeps that region with a hold on the PD, as it
// keeps a closed one. The PD's close tries it again (answered now, it goes) and the PD
// goes whole: the region is neither freed under the adapter nor left holding the PD.
TEST_F(NdkMrTest, ARacingPrivilegedRegionWhoseReleaseIsUnansweredGoesWithItsPd)
{
    ib_device* device = ((G7NDK_PD_CTX*)pd_)->Pd->device;
    const uint64_t regions = g7::PoolLiveCount(machine(), RDMA_TAG("mm06"));
    const uint64_t pds = g7::PoolLiveCount(machine(), RDMA_TAG("prv3"));
    g_realGetDmaMr = device->get_dma_mr;
    g_racingPd = pd_;
    g_silencedSim = &sim(a_);
    device->get_dma_mr = RacingGetDmaMr;
    struct Call {
        NDK_PD* pd;
        ULONG token = 0;
        std::atomic<NTSTATUS> status{STATUS_PENDING};
    } call{pd_};
    PKTHREAD t = g7_test::StartSystemThread(
        [](PVOID ctx) {
            auto* c = static_cast<Call*>(ctx);
            c->status = c->pd->Dispatch->NdkGetPrivilegedMemoryRegionToken(c->pd, &c->token);
            PsTerminateSystemThread(STATUS_SUCCESS);
        },
        &call);
    for (int s = 0; s < 4 * 30 + 5 && call.status == STATUS_PENDING; s++) machine().Advance(g7::Seconds(1));
    g7_test::JoinSystemThread(t);
    device->get_dma_mr = g_realGetDmaMr;
    sim(a_).SetFirmwareSilent(false);
    ASSERT_EQ(call.status, STATUS_SUCCESS);
    EXPECT_EQ(call.token, ((G7NDK_PD_CTX*)pd_)->DmaMr->lkey) << "the loser answered with its own region";
    EXPECT_EQ(g7::PoolLiveCount(machine(), RDMA_TAG("mm06")), regions + 2)
        << "the region whose release went unanswered was freed under the adapter";

    EXPECT_EQ(c().Close(H(pd_), g7::Seconds(1500)), STATUS_SUCCESS);
    pd_ = nullptr;
    machine().Drain();
    EXPECT_EQ(g7::PoolLiveCount(machine(), RDMA_TAG("mm06")), regions);
    EXPECT_EQ(g7::PoolLiveCount(machine(), RDMA_TAG("prv3")), pds - 1) << "the lost region held the PD";
}

// A window whose deallocation the adapter never answers may still be bound and its stag
// used: closed, it stays with the device, holding its PD's id. The PD's close tries it
// again: answered now, the window goes at once; still unanswered, the device is handed
// it and frees it, with the PD's id, at its end. Either way the PD's close ends whole and
// nothing stays for good (the verifier's checks at the machine's end).
TEST_F(NdkMrTest, AWindowClosedWithItsDeallocationUnansweredGoesWithItsPd)
{
    for (const bool answered : {true, false}) {
        SCOPED_TRACE(answered ? "the adapter answers the PD's close" : "the adapter stays silent");
        if (pd_ == nullptr) {
            ASSERT_EQ(c().CreatePd(&pd_), STATUS_SUCCESS);
        }
        const uint64_t windows = g7::PoolLiveCount(machine(), RDMA_TAG("mm08"));
        const uint64_t records = g7::PoolLiveCount(machine(), G7NDK_TAG_MW);
        const uint64_t pds = g7::PoolLiveCount(machine(), RDMA_TAG("prv3"));
        NDK_MW* mw = nullptr;
        ASSERT_EQ(pd_->Dispatch->NdkCreateMw(pd_, Done::Create, nullptr, &mw), STATUS_SUCCESS);
        // The close waits for the adapter in the caller's thread.
        struct Call {
            NDK_MW* mw;
            std::atomic<NTSTATUS> status{STATUS_PENDING};
        } call{mw};
        sim(a_).SetFirmwareSilent(true);
        PKTHREAD t = g7_test::StartSystemThread(
            [](PVOID ctx) {
                auto* c = static_cast<Call*>(ctx);
                c->status = c->mw->Dispatch->NdkCloseMw(H(c->mw), nullptr, nullptr);
                PsTerminateSystemThread(STATUS_SUCCESS);
            },
            &call);
        for (int s = 0; s < 4 * 30 + 5 && call.status == STATUS_PENDING; s++) machine().Advance(g7::Seconds(1));
        g7_test::JoinSystemThread(t);
        EXPECT_EQ(call.status, STATUS_SUCCESS);
        EXPECT_EQ(g7::PoolLiveCount(machine(), RDMA_TAG("mm08")), windows + 1)
            << "the window went while the adapter may still use it";

        if (answered) sim(a_).SetFirmwareSilent(false);
        EXPECT_EQ(c().Close(H(pd_), g7::Seconds(1500)), STATUS_SUCCESS);
        pd_ = nullptr;
        sim(a_).SetFirmwareSilent(false);
        machine().Drain();
        EXPECT_EQ(g7::PoolLiveCount(machine(), G7NDK_TAG_MW), records);
        // The device holds the PD's id while it keeps the window, and only then.
        EXPECT_EQ(g7::PoolLiveCount(machine(), RDMA_TAG("mm08")), windows + (answered ? 0 : 1));
        EXPECT_EQ(g7::PoolLiveCount(machine(), RDMA_TAG("prv3")), pds - 1 + (answered ? 0 : 1));
    }
    // The device's end frees the window given up and its PD: the verifier's checks at the end.
}

// A region the device keeps after its PD's close handed it over: the device's memory
// dump (the control device's) still walks it, and must not read the pages record the
// close released.
TEST_F(NdkMrTest, TheMemoryDumpAfterAKeptRegionWasHandedOverReadsNothingReleased)
{
    Buffer buf(2);
    NDK_MR* mr = nullptr;
    ASSERT_EQ(c().CreateMr(pd_, false, &mr), STATUS_SUCCESS);
    ASSERT_EQ(c().Register(mr, buf.Mdl(0, 0x2000), 0x2000, 0), STATUS_SUCCESS);
    xriw_mr* kept = to_xriw_mr(((G7NDK_MR_CTX*)mr)->Mr);
    CloseWithTheAdapterSilent(mr);
    EXPECT_EQ(kept->umem, nullptr) << "the kept region still names the released pages record";
    std::vector<char> text(1 << 16);
    dump_cursor d;
    dump_cursor_init(&d, text.data(), (ULONG)text.size());
    (void)IwarpDebugDump(nic(a_), 2, &d);
}

TEST_F(NdkMrTest, RefusedRegistrationsAndAStablePrivilegedToken)
{
    Buffer buf(2);
    NDK_MR* mr = nullptr;
    ASSERT_EQ(c().CreateMr(pd_, false, &mr), STATUS_SUCCESS);
    // The length is kept in 32 bits: a longer one is refused, not cut.
    EXPECT_EQ(mr->Dispatch->NdkRegisterMr(mr, buf.Mdl(0, 0x1000), 0x100000000ull + 0x1000, 0, Done::Request, nullptr),
              STATUS_INVALID_PARAMETER);
    PMDL a = buf.Mdl(0, 0x800);
    a->Next = buf.Mdl(0x1000, 0x800);
    EXPECT_EQ(mr->Dispatch->NdkRegisterMr(mr, a, 0x1000, 0, Done::Request, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(c().Close(H(mr)), STATUS_SUCCESS);
    ULONG t1 = 0, t2 = 0;
    ASSERT_EQ(pd_->Dispatch->NdkGetPrivilegedMemoryRegionToken(pd_, &t1), STATUS_SUCCESS);
    ASSERT_EQ(pd_->Dispatch->NdkGetPrivilegedMemoryRegionToken(pd_, &t2), STATUS_SUCCESS);
    EXPECT_EQ(t1, t2);
    NDK_MW* mw = nullptr;
    ASSERT_EQ(pd_->Dispatch->NdkCreateMw(pd_, Done::Create, nullptr, &mw), STATUS_SUCCESS);
    EXPECT_EQ(mw->Dispatch->NdkCloseMw(H(mw), nullptr, nullptr), STATUS_SUCCESS);
}

// A registration of 0 bytes and a CQ of depth 0 go to the device as they are: the
// device registers no region of no pages (the registration's failure status), and a CQ
// of 0 entries gets its smallest ring.
// Memory registration and the provider's DMA allocations go through the record the NDK
// start makes: the bus child's physical device object and its DMA adapter.
TEST_F(NdkTest, TheDmaRecordNamesTheBusChildsDeviceAndDmaAdapter)
{
    const vbd_dma_adapter_handle* h = nic(a_)->DmaAdapterHandle;
    ASSERT_NE(h, nullptr);
    EXPECT_NE(h->PhysicalDeviceObject, nullptr);
    EXPECT_EQ(h->PhysicalDeviceObject, nic(a_)->ChildRecord.PhysicalDeviceObject);
    EXPECT_NE(h->PhysicalDeviceObject, nic(a_)->FunctionalDeviceObject);
    EXPECT_EQ((PVOID)h->DmaAdapter, nic(a_)->Common.DmaAdapter);
    EXPECT_EQ(h->One, 1u);
}

// Address resolution takes the adapter's link-layer kind and hardware address from the
// emulated network device the NDK start made: Ethernet, and the port's MAC followed by
// zeros over the whole 32-byte block (a stale tail would reach the consumer's record).
TEST_F(NdkTest, TheStartsEmulatedNetworkDeviceIsAnEthernetPortOfTheAdaptersMac)
{
    EXPECT_EQ(tarnet_get_dev_type(nic(a_)), (ULONG)TARNET_DEV_TYPE_ETHER);
    UCHAR addr[TARNET_HW_ADDR_LEN];
    std::memset(addr, 0xA5, sizeof(addr));
    tarnet_get_dev_addr(nic(a_), addr);
    EXPECT_EQ(std::memcmp(addr, nic(a_)->Common.LldPort.CurrentMacAddress, 6), 0);
    EXPECT_NE(addr[0] | addr[1] | addr[2] | addr[3] | addr[4] | addr[5], 0) << "the port has its MAC";
    for (ULONG i = 6; i < TARNET_HW_ADDR_LEN; i++) EXPECT_EQ(addr[i], 0) << "byte " << i;
}

// The capabilities NDIS hands its consumers are the device's: the four counts from its
// attributes, the rest zero, the information block behind them; the CQ moderation flag
// is offered exactly when "NDKIntrModeration" asks for it, in the capabilities' block and
// in what an open adapter reports.
TEST_F(NdkTest, TheCapabilitiesAreTheDevicesAndOfferModerationByItsKeyword)
{
    ULONG slot = 5;
    for (ULONG moderation : {0u, 1u}) {
        SCOPED_TRACE(testing::Message() << "NDKIntrModeration " << moderation);
        const size_t a = AddBusAdapter(iwarptest::ChipConfig(slot++));
        SetAdapterDword(a, "*NetworkDirect", 1);
        SetAdapterDword(a, "NDKIntrModeration", moderation);
        ASSERT_EQ(InitializeAdapter(a), NDIS_STATUS_SUCCESS);
        xriw_dev* d = xriw_adapter_to_dev(nic(a));
        ASSERT_NE(d, nullptr);
        const auto* caps = static_cast<const NDIS_NDK_CAPABILITIES*>(nic(a)->NdkCapabilities);
        ASSERT_NE(caps, nullptr);
        ib_device_attr attr{};
        ASSERT_EQ(ib_query_device(&d->ibdev, &attr), 0);
        EXPECT_EQ(caps->Header.Type, NDIS_OBJECT_TYPE_DEFAULT);
        EXPECT_EQ(caps->Header.Revision, 1);
        EXPECT_EQ(caps->Header.Size, 56);
        EXPECT_EQ(caps->Flags, 0u);
        EXPECT_NE(attr.max_qp, 0);
        EXPECT_EQ(caps->MaxQpCount, (ULONG)attr.max_qp);
        EXPECT_EQ(caps->MaxCqCount, (ULONG)attr.max_cq);
        EXPECT_EQ(caps->MaxMrCount, (ULONG)attr.max_mr);
        EXPECT_EQ(caps->MaxPdCount, (ULONG)attr.max_pd);
        EXPECT_EQ(caps->MaxInboundReadLimit | caps->MaxOutboundReadLimit | caps->MaxMwCount | caps->MaxSrqCount, 0u);
        EXPECT_EQ(caps->MissingCounterMask, 0u);
        ASSERT_EQ((const UCHAR*)caps->NdkInfo, (const UCHAR*)caps + 56) << "the information of the same block";
        const NDK_ADAPTER_INFO* info = caps->NdkInfo;
        EXPECT_EQ(info->VendorId, attr.vendor_id);
        EXPECT_EQ(info->MaxCqDepth, (ULONG)attr.max_cqe);
        EXPECT_EQ(info->MaxInboundReadLimit, (ULONG)attr.max_qp_rd_atom);
        EXPECT_EQ(info->AdapterFlags & NDK_ADAPTER_FLAG_CQ_INTERRUPT_MODERATION_SUPPORTED,
                  moderation != 0 ? (ULONG)NDK_ADAPTER_FLAG_CQ_INTERRUPT_MODERATION_SUPPORTED : 0u);
        Consumer consumer(machine(), nic(a));
        ASSERT_EQ(consumer.Open(G7Ndk_Version()), NDIS_STATUS_SUCCESS);
        NDK_ADAPTER_INFO open{};
        ULONG size = sizeof(open);
        ASSERT_EQ(consumer.adapter()->Dispatch->NdkQueryAdapterInfo(consumer.adapter(), &open, &size), STATUS_SUCCESS);
        EXPECT_EQ(open.AdapterFlags, info->AdapterFlags);
        EXPECT_EQ(consumer.CloseAdapter(), 0);
        HaltAdapter(a);
    }
}

TEST_F(NdkMrTest, ZeroLengthAndZeroDepthReachTheDevice)
{
    Buffer buf(1);
    NDK_MR* mr = nullptr;
    ASSERT_EQ(c().CreateMr(pd_, false, &mr), STATUS_SUCCESS);
    EXPECT_EQ(c().Register(mr, buf.Mdl(0, 0x1000), 0, 0), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(((G7NDK_MR_CTX*)mr)->Mr, nullptr);
    EXPECT_EQ(c().Close(H(mr)), STATUS_SUCCESS);
    NDK_CQ* cq = nullptr;
    ASSERT_EQ(c().CreateCq(0, &cq), STATUS_SUCCESS);
    EXPECT_GT(((G7NDK_CQ_CTX*)cq)->Cq->cqe, 0u);
    EXPECT_EQ(c().Close(H(cq)), STATUS_SUCCESS);
}

TEST(NdkConversions, WorkCompletionStatusesAndTypes)
{
    const NTSTATUS status[] = {STATUS_SUCCESS,          STATUS_NDIS_INVALID_LENGTH, STATUS_UNSUCCESSFUL,
                               STATUS_UNSUCCESSFUL,     STATUS_ACCESS_VIOLATION,    STATUS_CANCELLED,
                               STATUS_ACCESS_VIOLATION, STATUS_UNSUCCESSFUL,        STATUS_ACCESS_VIOLATION,
                               STATUS_REMOTE_RESOURCES, STATUS_ACCESS_VIOLATION,    STATUS_REMOTE_RESOURCES,
                               STATUS_TIMEOUT,          STATUS_TIMEOUT,             STATUS_UNSUCCESSFUL,
                               STATUS_REMOTE_RESOURCES, STATUS_REMOTE_RESOURCES,    STATUS_UNSUCCESSFUL,
                               STATUS_UNSUCCESSFUL,     STATUS_UNSUCCESSFUL,        STATUS_TIMEOUT,
                               STATUS_UNSUCCESSFUL,     STATUS_UNSUCCESSFUL};
    for (ULONG i = 0; i < sizeof(status) / sizeof(status[0]); i++) EXPECT_EQ(_ConvertWcStatus(i), status[i]) << i;
    struct Row {
        ULONG opcode, flags, type;
    } rows[] = {{IB_WC_SEND, 0, 2},       {IB_WC_RDMA_WRITE, 0, 64}, {IB_WC_RDMA_READ, 0, 32},
                {IB_WC_BIND_MW, 0, 8},    {IB_WC_LOCAL_INV, 0, 16},  {IB_WC_FAST_REG_MR, 0, 4},
                {IB_WC_RECV, 0, 1},       {IB_WC_RECV, IB_WC_WITH_INVALIDATE, 0x8001}, {99, 0, 0}};
    for (const Row& r : rows) {
        ib_wc wc{};
        wc.opcode = r.opcode;
        wc.wc_flags = r.flags;
        EXPECT_EQ(_ConvertWcType(&wc), r.type) << r.opcode;
    }
}

TEST(NdkFlags, SendFlagsOfEachOperation)
{
    struct Row {
        ULONG opcode, ndk, verbs;
    } rows[] = {
        {IB_WR_SEND, 0x1, 0x0},           {IB_WR_SEND, 0x2 | 0x4, 0x7},     {IB_WR_SEND, 0x40, 0xA},
        {IB_WR_SEND, 0x200, 0x12},        {IB_WR_SEND_WITH_INV, 0x4, 0x6},  {IB_WR_RDMA_WRITE, 0x4, 0x2},
        {IB_WR_RDMA_WRITE, 0x40, 0xA},    {IB_WR_RDMA_READ, 0x40 | 0x4, 0x2}, {IB_WR_RDMA_READ, 0x2, 0x3},
        {IB_WR_FAST_REG_MR, 0x1 | 0x200, 0x10}, {IB_WR_LOCAL_INV, 0x40, 0x2},
    };
    for (const Row& r : rows) EXPECT_EQ(G7Ndk_SendFlags(r.opcode, r.ndk), r.verbs) << r.opcode << " " << r.ndk;
}

class NdkQueueTest : public NdkTest {
protected:
    void SetUp() override
    {
        NdkTest::SetUp();
        ASSERT_EQ(c().CreatePd(&pd_), STATUS_SUCCESS);
        ASSERT_EQ(c().CreateCq(64, &cq_), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        for (NDK_QP* qp : qps_) EXPECT_EQ(c().Close(H(qp)), STATUS_SUCCESS);
        if (cq_ != nullptr) {
            EXPECT_EQ(c().Close(H(cq_)), STATUS_SUCCESS);
        }
        if (pd_ != nullptr) {
            EXPECT_EQ(c().Close(H(pd_)), STATUS_SUCCESS);
        }
        NdkTest::TearDown();
    }
    NDK_QP* Qp(PVOID ctx)
    {
        NDK_QP* qp = nullptr;
        EXPECT_EQ(c().CreateQp(pd_, cq_, cq_, ctx, &qp), STATUS_SUCCESS);
        if (qp != nullptr) qps_.push_back(qp);
        return qp;
    }
    NDK_PD* pd_ = nullptr;
    NDK_CQ* cq_ = nullptr;
    std::vector<NDK_QP*> qps_;
};

TEST_F(NdkQueueTest, CqLimitsResizeAndModeration)
{
    const ib_device_attr a = Attr();
    NDK_CQ* big = nullptr;
    EXPECT_EQ(c().CreateCq(a.max_cqe + 1, &big), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(cq_->Dispatch->NdkResizeCq(cq_, 128, nullptr, nullptr), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(((G7NDK_CQ_CTX*)cq_)->Depth, 64u);
    EXPECT_EQ(cq_->Dispatch->NdkControlCqInterruptModeration(cq_, 0xFFFFFFFF, 65), STATUS_INVALID_PARAMETER_MIX);
    EXPECT_EQ(cq_->Dispatch->NdkControlCqInterruptModeration(cq_, 0, 5), STATUS_SUCCESS);
    EXPECT_EQ(((G7NDK_CQ_CTX*)cq_)->ModerationEnabled, 0u);
    GROUP_AFFINITY aff{};
    aff.Mask = 0x4;
    NDK_CQ* pinned = nullptr;
    ASSERT_EQ(c().CreateCq(8, &pinned, &aff), STATUS_SUCCESS);
    EXPECT_EQ(((G7NDK_CQ_CTX*)pinned)->Processor.Number, 2);
    EXPECT_EQ(c().Close(H(pinned)), STATUS_SUCCESS);
    aff.Mask = 0;
    ASSERT_EQ(c().CreateCq(8, &pinned, &aff), STATUS_SUCCESS);
    EXPECT_EQ(((G7NDK_CQ_CTX*)pinned)->Processor.Number, 0);
    EXPECT_EQ(c().Close(H(pinned)), STATUS_SUCCESS);
}

// What the posting calls hand the device's post_send, caught at the device's slot: a
// READ becomes a read-with-invalidate only under flag 0x100, an invalidate names the
// key of the object it is given (a window's, or a region's), and a fast registration
// carries the consumer's pages, offset and key, or, with more pages than the region's
// list holds, reaches the device not at all.
namespace postcapture {
std::vector<ib_send_wr> posted;
std::vector<std::vector<ULONG64>> pages;
int Capture(ib_qp*, ib_send_wr* wr, ib_send_wr**)
{
    posted.push_back(*wr);
    std::vector<ULONG64> p;
    if (wr->opcode == IB_WR_FAST_REG_MR && wr->wr.fast_reg.page_list != nullptr)
        p.assign(wr->wr.fast_reg.page_list->page_list, wr->wr.fast_reg.page_list->page_list + wr->wr.fast_reg.page_list_len);
    pages.push_back(p);
    return 0;
}
}  // namespace postcapture

TEST_F(NdkQueueTest, PostedRequestsCarryTheOpcodeKeyAndPagesTheyName)
{
    NDK_QP* qp = Qp(nullptr);
    ASSERT_NE(qp, nullptr);
    NDK_MR* fr = nullptr;
    ASSERT_EQ(c().CreateMr(pd_, true, &fr), STATUS_SUCCESS);
    Done ready;
    ASSERT_EQ(ndktest::Settle(machine(), fr->Dispatch->NdkInitializeFastRegisterMr(fr, 4, TRUE, Done::Request, &ready),
                              ready),
              STATUS_SUCCESS);
    NDK_MW* mw = nullptr;
    ASSERT_EQ(pd_->Dispatch->NdkCreateMw(pd_, Done::Create, nullptr, &mw), STATUS_SUCCESS);
    const ULONG mrKey = ((G7NDK_MR_CTX*)fr)->Mr->rkey;
    const ULONG mwKey = ((G7NDK_MW_CTX*)mw)->Mw->rkey;
    ASSERT_NE(mrKey, mwKey);

    auto saved = dev()->ibdev.post_send;
    dev()->ibdev.post_send = postcapture::Capture;
    postcapture::posted.clear();
    postcapture::pages.clear();
    NDK_SGE sge{};
    sge.Length = 64;
    const NDK_LOGICAL_ADDRESS four[4] = {0x100000, 0x205000, 0x30A000, 0x40F000};
    struct Row {
        const char* what;
        NTSTATUS (*post)(NDK_QP*, NDK_SGE*, NDK_MR*, NDK_MW*, const NDK_LOGICAL_ADDRESS*, ULONG);
        ULONG pages;  // for the fast registrations
        NTSTATUS status;
        bool reaches;
        ULONG opcode, key;
    };
    const Row rows[] = {
        {"read", [](NDK_QP* q, NDK_SGE* g, NDK_MR*, NDK_MW*, const NDK_LOGICAL_ADDRESS*, ULONG) {
             return q->Dispatch->NdkRead(q, (PVOID)1, g, 1, 0x5000, 0x77, 0); }, 0, STATUS_SUCCESS, true,
         IB_WR_RDMA_READ, 0x77},
        {"read, flag 0x100", [](NDK_QP* q, NDK_SGE* g, NDK_MR*, NDK_MW*, const NDK_LOGICAL_ADDRESS*, ULONG) {
             return q->Dispatch->NdkRead(q, (PVOID)1, g, 1, 0x5000, 0x77, NDK_OP_FLAG_RDMA_READ_LOCAL_INVALIDATE); },
         0, STATUS_SUCCESS, true, IB_WR_RDMA_READ_WITH_INV, 0x77},
        {"invalidate a window", [](NDK_QP* q, NDK_SGE*, NDK_MR*, NDK_MW* w, const NDK_LOGICAL_ADDRESS*, ULONG) {
             return q->Dispatch->NdkInvalidate(q, (PVOID)2, H(w), 0); }, 0, STATUS_SUCCESS, true, IB_WR_LOCAL_INV,
         mwKey},
        {"invalidate a region", [](NDK_QP* q, NDK_SGE*, NDK_MR* m, NDK_MW*, const NDK_LOGICAL_ADDRESS*, ULONG) {
             return q->Dispatch->NdkInvalidate(q, (PVOID)2, H(m), 0); }, 0, STATUS_SUCCESS, true, IB_WR_LOCAL_INV,
         mrKey},
        {"fast register the whole list", [](NDK_QP* q, NDK_SGE*, NDK_MR* m, NDK_MW*, const NDK_LOGICAL_ADDRESS* p,
                                            ULONG n) {
             return q->Dispatch->NdkFastRegister(q, (PVOID)3, m, n, p, 0, n * PAGE_SIZE - 0x80, (const VOID*)0x7000123,
                                                 NDK_OP_FLAG_ALLOW_REMOTE_WRITE); }, 4, STATUS_SUCCESS, true,
         IB_WR_FAST_REG_MR, mrKey},
        {"fast register beyond the list", [](NDK_QP* q, NDK_SGE*, NDK_MR* m, NDK_MW*, const NDK_LOGICAL_ADDRESS* p,
                                             ULONG n) {
             return q->Dispatch->NdkFastRegister(q, (PVOID)3, m, n, p, 0, n * PAGE_SIZE, (const VOID*)0x7000000, 0); },
         5, STATUS_INVALID_PARAMETER, false, 0, 0},
    };
    NDK_LOGICAL_ADDRESS five[5];
    std::memcpy(five, four, sizeof(four));
    five[4] = 0x500000;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const size_t before = postcapture::posted.size();
        EXPECT_EQ(r.post(qp, &sge, fr, mw, r.pages == 5 ? five : four, r.pages), r.status);
        ASSERT_EQ(postcapture::posted.size(), before + (r.reaches ? 1 : 0));
        if (!r.reaches) continue;
        const ib_send_wr& wr = postcapture::posted.back();
        EXPECT_EQ(wr.opcode, r.opcode);
        if (r.opcode == IB_WR_RDMA_READ || r.opcode == IB_WR_RDMA_READ_WITH_INV) {
            EXPECT_EQ(wr.wr.rdma.rkey, r.key);
            EXPECT_EQ(wr.wr.rdma.remote_addr, 0x5000u);
        } else if (r.opcode == IB_WR_LOCAL_INV) {
            EXPECT_EQ(wr.invalidate_rkey, r.key);
        } else {
            EXPECT_EQ(wr.wr.fast_reg.rkey, r.key);
            EXPECT_EQ(wr.wr.fast_reg.iova_start, 0x7000123u);
            EXPECT_EQ(wr.wr.fast_reg.page_shift, 12);
            EXPECT_EQ(wr.wr.fast_reg.page_list_len, r.pages);
            EXPECT_EQ(wr.wr.fast_reg.length, r.pages * PAGE_SIZE - 0x80);
            EXPECT_EQ(postcapture::pages.back(), std::vector<ULONG64>(four, four + 4));
        }
    }
    dev()->ibdev.post_send = saved;
    EXPECT_EQ(mw->Dispatch->NdkCloseMw(H(mw), nullptr, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(c().Close(H(fr)), STATUS_SUCCESS);
}

TEST_F(NdkQueueTest, QpLimitsAreCheckedBeforeAnyAllocation)
{
    const ib_device_attr a = Attr();
    struct Row {
        ULONG rdepth, idepth, rsge, isge;
    } rows[] = {{a.max_qp_wr + 1, 1, 1, 1}, {1, a.max_qp_wr + 1, 1, 1}, {1, 1, a.max_sge + 1, 1}, {1, 1, 1, a.max_send_sge + 1}};
    for (const Row& r : rows) {
        NDK_QP* qp = nullptr;
        EXPECT_EQ(pd_->Dispatch->NdkCreateQp(pd_, cq_, cq_, nullptr, r.rdepth, r.idepth, r.rsge, r.isge, 0,
                                             Done::Create, nullptr, &qp),
                  STATUS_INVALID_PARAMETER);
    }
    NDK_QP* qp = Qp(nullptr);
    ASSERT_NE(qp, nullptr);
    EXPECT_EQ(qp->Dispatch->NdkBind(qp, nullptr, nullptr, nullptr, nullptr, 0, 0), STATUS_CONNECTION_INVALID);
    NDK_MR* mr = nullptr;
    ASSERT_EQ(c().CreateMr(pd_, true, &mr), STATUS_SUCCESS);
    Done init;
    ASSERT_EQ(Settle(machine(), mr->Dispatch->NdkInitializeFastRegisterMr(mr, 4, FALSE, Done::Request, &init), init),
              STATUS_SUCCESS);
    NDK_LOGICAL_ADDRESS pages[5] = {0x1000, 0x2000, 0x3000, 0x4000, 0x5000};
    // A count above the page list is refused before anything is copied.
    EXPECT_NE(qp->Dispatch->NdkFastRegister(qp, nullptr, mr, 5, pages, 0, 5 * 4096, nullptr, 0), STATUS_SUCCESS);
    EXPECT_EQ(c().Close(H(mr)), STATUS_SUCCESS);
}

TEST_F(NdkQueueTest, FlushCompletesReceivesCancelledCreditedToTheirOwnQp)
{
    int ctx_a = 0, ctx_b = 0;
    NDK_QP* a = Qp(&ctx_a);
    NDK_QP* b = Qp(&ctx_b);
    ASSERT_TRUE(a != nullptr && b != nullptr);
    NDK_SGE sge{};
    sge.LogicalAddress = 0x1000;
    sge.Length = 64;
    for (ULONG i = 0; i < 3; i++) ASSERT_EQ(a->Dispatch->NdkReceive(a, (PVOID)(ULONG_PTR)(100 + i), &sge, 1), STATUS_SUCCESS);
    ASSERT_EQ(b->Dispatch->NdkReceive(b, (PVOID)(ULONG_PTR)200, &sge, 1), STATUS_SUCCESS);
    a->Dispatch->NdkFlush(a);
    b->Dispatch->NdkFlush(b);
    machine().Drain();
    NDK_RESULT_EX results[8]{};
    const ULONG n = cq_->Dispatch->NdkGetCqResultsEx(cq_, results, 8);
    ASSERT_EQ(n, 4u);
    for (ULONG i = 0; i < n; i++) {
        EXPECT_EQ(results[i].Status, STATUS_CANCELLED);
        EXPECT_EQ(results[i].Type, (ULONG)NDK_OP_TYPE_RECEIVE);
        const ULONG_PTR req = (ULONG_PTR)results[i].RequestContext;
        EXPECT_EQ(results[i].QPContext, req >= 200 ? (PVOID)&ctx_b : (PVOID)&ctx_a) << req;
    }
}

// A flush asked while no work item can be had still completes every posted request: the
// QP's own item carries it, and a second flush meanwhile is not lost either. A QP
// that cannot have that item is not made.
TEST_F(NdkQueueTest, AFlushNeedsNoWorkItemOfItsOwn)
{
    int ctx = 0;
    NDK_QP* qp = Qp(&ctx);
    ASSERT_NE(qp, nullptr);
    NDK_SGE sge{};
    sge.LogicalAddress = 0x1000;
    sge.Length = 64;
    for (ULONG i = 0; i < 3; i++) ASSERT_EQ(qp->Dispatch->NdkReceive(qp, (PVOID)(ULONG_PTR)(100 + i), &sge, 1), STATUS_SUCCESS);
    g7::InjectFault(machine(), "NdisAllocateIoWorkItem", {0, 0, STATUS_INSUFFICIENT_RESOURCES});
    qp->Dispatch->NdkFlush(qp);
    qp->Dispatch->NdkFlush(qp);
    machine().Drain();
    g7::ClearFaults(machine());
    NDK_RESULT_EX results[8]{};
    ASSERT_EQ(cq_->Dispatch->NdkGetCqResultsEx(cq_, results, 8), 3u) << "every posted receive is flushed";
    for (const NDK_RESULT_EX& r : results) {
        if (r.RequestContext == nullptr) continue;
        EXPECT_EQ(r.Status, STATUS_CANCELLED);
        EXPECT_EQ(r.QPContext, (PVOID)&ctx);
    }
    EXPECT_NE(KeReadStateEvent(&((G7NDK_QP_CTX*)qp)->FlushDone), 0);

    // The create's third work item (the flush's) refused: nothing made, nothing kept.
    g7::InjectFault(machine(), "NdisAllocateIoWorkItem", {2, 1, STATUS_INSUFFICIENT_RESOURCES});
    NDK_QP* refused = nullptr;
    EXPECT_EQ(c().CreateQp(pd_, cq_, cq_, &ctx, &refused), STATUS_INSUFFICIENT_RESOURCES);
    g7::ClearFaults(machine());
    EXPECT_EQ(refused, nullptr);
}

// Completions around one the provider cannot report all reach the consumer, each
// credited to its QP by the context the poll copied while it held the QP: another
// processor may close the QP the moment the poll lets it go.
namespace pollhook {
int (*real)(ib_cq*, int, ib_wc*) = nullptr;
xriw_qp* closing = nullptr;
PVOID context = nullptr;
// Once the poll let the QP go, wipes its context as a close on another processor would
// free it (and puts it back for the next poll, which finds the QP alive again).
int PollThenClose(ib_cq* cq, int n, ib_wc* wc)
{
    if (closing != nullptr) closing->ibqp.qp_context = context;
    const int r = real(cq, n, wc);
    if (closing != nullptr) closing->ibqp.qp_context = (PVOID)(ULONG_PTR)0xDEADBEEF;
    return r;
}
}  // namespace pollhook

TEST_F(NdkQueueTest, ResultsAroundAnEntryTheProviderCannotReportAllReachTheConsumer)
{
    int ctx = 0;
    NDK_QP* qp = Qp(&ctx);
    ASSERT_NE(qp, nullptr);
    xriw_qp* xq = to_xriw_qp(((G7NDK_QP_CTX*)qp)->Qp);
    xriw_cq* xcq = to_xriw_cq(((G7NDK_CQ_CTX*)cq_)->Cq);
    NDK_SGE sge{};
    sge.LogicalAddress = 0x1000;
    sge.Length = 64;
    for (ULONG i = 0; i < 3; i++) ASSERT_EQ(qp->Dispatch->NdkReceive(qp, (PVOID)(ULONG_PTR)(100 + i), &sge, 1), STATUS_SUCCESS);
    machine().Drain();
    // A good receive, one with a status no completion has a word for, a good one.
    for (ULONG msn = 1; msn <= 3; msn++) {
        uint8_t c[64] = {};
        G7PutBe32(c + G7NIC_CQE_HEADER, G7CqeHeader(xq->wq.sq.qid, msn == 2 ? 9 : 0, FALSE, G7NIC_CQE_OP_SEND));
        G7PutBe32(c + G7NIC_CQE_LEN, 8);
        G7PutBe32(c + G7NIC_CQE_MSN, msn);
        ASSERT_TRUE(sim(a_).InjectRdmaCqe(xcq->cq.cqid, c, false));
    }
    machine().Drain();
    const PVOID own = xq->ibqp.qp_context;
    pollhook::real = dev()->ibdev.poll_cq;
    pollhook::closing = xq;
    pollhook::context = own;
    dev()->ibdev.poll_cq = pollhook::PollThenClose;
    // The first call hands over what the poll took before the entry; the next passes
    // the entry (the provider's error for it is traced) and goes on.
    NDK_RESULT results[8]{};
    const ULONG first = cq_->Dispatch->NdkGetCqResults(cq_, results, 8);
    const ULONG second = first == 1 ? cq_->Dispatch->NdkGetCqResults(cq_, results + 1, 7) : 0;
    dev()->ibdev.poll_cq = pollhook::real;
    pollhook::closing = nullptr;
    xq->ibqp.qp_context = own;
    ASSERT_EQ(first, 1u);
    ASSERT_EQ(second, 1u);
    EXPECT_EQ(results[0].RequestContext, (PVOID)100);
    EXPECT_EQ(results[1].RequestContext, (PVOID)102);
    for (ULONG i = 0; i < 2; i++) {
        EXPECT_EQ(results[i].Status, STATUS_SUCCESS);
        EXPECT_EQ(results[i].QPContext, (PVOID)&ctx);
    }
    EXPECT_EQ(cq_->Dispatch->NdkGetCqResults(cq_, results, 8), 0u);
}

// A full receive queue refuses the next receive as the consumer's to wait out, not as
// the end of the connection.
TEST_F(NdkQueueTest, AFullQueueRefusesWithInsufficientResources)
{
    NDK_QP* qp = Qp(this);
    ASSERT_NE(qp, nullptr);
    const USHORT size = to_xriw_qp(((G7NDK_QP_CTX*)qp)->Qp)->wq.rq.size;
    NDK_SGE sge{};
    sge.LogicalAddress = 0x1000;
    sge.Length = 64;
    for (USHORT i = 0; i + 1 < size; i++) ASSERT_EQ(qp->Dispatch->NdkReceive(qp, nullptr, &sge, 1), STATUS_SUCCESS) << i;
    EXPECT_EQ(qp->Dispatch->NdkReceive(qp, nullptr, &sge, 1), STATUS_INSUFFICIENT_RESOURCES);
}

// A work item that holds a worker until its gate opens, saying when it has started.
struct Blocker {
    KEVENT gate;
    std::atomic<bool> started{false};
    static void Run(PVOID ctx, NDIS_HANDLE item)
    {
        auto* b = static_cast<Blocker*>(ctx);
        b->started = true;
        KeWaitForSingleObject(&b->gate, Executive, KernelMode, FALSE, nullptr);
        NdisFreeIoWorkItem(item);
    }
};

// A consumer may flush a QP twice (its own flush, then its disconnect's) and close it:
// the close must wait for both flushes. The first flush is held on the QP's mutex while
// the second, asked while the first runs, is kept queued behind a blocked worker; once the
// first has ended, the QP still has a flush to come, so it must not read as having none
// in progress.
TEST_F(NdkQueueTest, AFlushStillQueuedKeepsTheQpFlushing)
{
    NDK_QP* qp = Qp(this);
    ASSERT_NE(qp, nullptr);
    auto* ctx = (G7NDK_QP_CTX*)qp;
    xriw_qp* xq = to_xriw_qp(ctx->Qp);
    const int workers = machine().config().worker_threads;
    ASSERT_GE(workers, 1);
    NDIS_HANDLE handle = nic(a_)->AdapterHandle;
    auto queue = [&](Blocker* b) {
        KeInitializeEvent(&b->gate, NotificationEvent, FALSE);
        NDIS_HANDLE item = NdisAllocateIoWorkItem(handle);
        ASSERT_NE(item, nullptr);
        NdisQueueIoWorkItem(item, Blocker::Run, b);
    };
    auto until = [&](const std::atomic<bool>& flag) {
        for (g7::Ticks t = 0; t < kWatchdog && !flag; t += kStep) machine().Advance(kStep);
        return flag.load();
    };
    // Every worker but one is held; the last runs the first flush, which waits for the
    // QP's mutex; behind it wait a blocker and then the second flush.
    std::vector<std::unique_ptr<Blocker>> held;
    for (int i = 0; i < workers - 1; i++) {
        held.push_back(std::make_unique<Blocker>());
        queue(held.back().get());
        ASSERT_TRUE(until(held.back()->started));
    }
    KeWaitForSingleObject(&xq->mutex, Executive, KernelMode, FALSE, nullptr);
    qp->Dispatch->NdkFlush(qp);
    // The first flush is running (a flush asked while one is still queued is that one's).
    for (int i = 0; i < 10; i++) machine().Advance(kStep);
    Blocker behind;
    queue(&behind);
    qp->Dispatch->NdkFlush(qp);
    KeReleaseMutex(&xq->mutex, FALSE);
    ASSERT_TRUE(until(behind.started)) << "the first flush ended and its worker took the blocker";
    EXPECT_EQ(KeReadStateEvent(&ctx->FlushDone), 0) << "the second flush has not run yet";
    KeSetEvent(&behind.gate, 0, FALSE);
    for (auto& b : held) KeSetEvent(&b->gate, 0, FALSE);
    machine().Drain();
    EXPECT_NE(KeReadStateEvent(&ctx->FlushDone), 0) << "both flushes ended";
}

// Counts the device's poll_cq calls and what each asked for.
std::vector<int>* g_polls = nullptr;
int (*g_realPoll)(ib_cq*, int, ib_wc*) = nullptr;
int CountingPoll(ib_cq* cq, int n, ib_wc* wc)
{
    if (g_polls != nullptr && wc != nullptr) g_polls->push_back(n);
    return g_realPoll(cq, n, wc);
}

TEST_F(NdkQueueTest, ResultsArePolledSixteenAtATime)
{
    int ctx = 0;
    NDK_QP* qp = nullptr;
    ASSERT_EQ(c().CreateQp(pd_, cq_, cq_, &ctx, &qp, 64), STATUS_SUCCESS);
    qps_.push_back(qp);
    NDK_SGE sge{};
    sge.LogicalAddress = 0x1000;
    sge.Length = 8;
    for (ULONG i = 0; i < 56; i++) ASSERT_EQ(qp->Dispatch->NdkReceive(qp, (PVOID)(ULONG_PTR)(i + 1), &sge, 1), STATUS_SUCCESS);
    qp->Dispatch->NdkFlush(qp);
    machine().Drain();
    std::vector<int> polls;
    g_polls = &polls;
    g_realPoll = dev()->ibdev.poll_cq;
    dev()->ibdev.poll_cq = CountingPoll;
    NDK_RESULT results[40]{};
    // 40 of 56 waiting: 16, 16, 8.
    EXPECT_EQ(cq_->Dispatch->NdkGetCqResults(cq_, results, 40), 40u);
    EXPECT_EQ(polls, (std::vector<int>{16, 16, 8}));
    for (ULONG i = 0; i < 40; i++) EXPECT_EQ(results[i].RequestContext, (PVOID)(ULONG_PTR)(i + 1));
    // The 16 left fill one batch exactly: one more poll finds nothing.
    polls.clear();
    EXPECT_EQ(cq_->Dispatch->NdkGetCqResults(cq_, results, 40), 16u);
    EXPECT_EQ(polls, (std::vector<int>{16, 16}));
    dev()->ibdev.poll_cq = g_realPoll;
    g_polls = nullptr;
}

struct Notified {
    std::atomic<int> calls{0};
    std::atomic<ULONG> processor{~0u};
    std::atomic<int> irql{-1};
    static void Callback(PVOID ctx, NTSTATUS status)
    {
        auto* n = static_cast<Notified*>(ctx);
        EXPECT_EQ(status, STATUS_SUCCESS);
        n->irql = KeGetCurrentIrql();
        n->processor = KeGetCurrentProcessorNumber();
        n->calls++;
    }
};

TEST_F(NdkQueueTest, ArmingWithCompletionsWaitingNotifiesOnTheCqsProcessor)
{
    Notified n;
    GROUP_AFFINITY aff{};
    aff.Mask = 0x2;
    NDK_CQ* cq = nullptr;
    ASSERT_EQ(c().CreateCq(16, &cq, &aff, Notified::Callback, &n), STATUS_SUCCESS);
    NDK_QP* qp = nullptr;
    ASSERT_EQ(c().CreateQp(pd_, cq, cq, nullptr, &qp), STATUS_SUCCESS);
    NDK_SGE sge{};
    sge.Length = 8;
    ASSERT_EQ(qp->Dispatch->NdkReceive(qp, nullptr, &sge, 1), STATUS_SUCCESS);
    qp->Dispatch->NdkFlush(qp);
    machine().Drain();
    EXPECT_EQ(n.calls, 0) << "a CQ that is not armed notifies nobody";
    cq->Dispatch->NdkArmCq(cq, NDK_CQ_NOTIFY_ANY);
    machine().Drain();
    EXPECT_EQ(n.calls, 1);
    EXPECT_EQ(n.irql, DISPATCH_LEVEL);
    EXPECT_EQ(n.processor, 1u);
    // Armed again with the same completion still waiting: one more call, not two.
    cq->Dispatch->NdkArmCq(cq, NDK_CQ_NOTIFY_ANY);
    cq->Dispatch->NdkArmCq(cq, NDK_CQ_NOTIFY_ANY);
    machine().Drain();
    EXPECT_LE(n.calls, 3);
    NDK_RESULT r[4]{};
    EXPECT_EQ(cq->Dispatch->NdkGetCqResults(cq, r, 4), 1u);
    // Nothing waiting: arming asks the device and no call comes.
    const int before = n.calls;
    cq->Dispatch->NdkArmCq(cq, NDK_CQ_NOTIFY_ANY);
    machine().Drain();
    EXPECT_EQ(n.calls, before);
    EXPECT_EQ(((G7NDK_CQ_CTX*)cq)->Armed, 1);
    // Solicited after an "any" that has not fired stays "any".
    cq->Dispatch->NdkArmCq(cq, NDK_CQ_NOTIFY_SOLICITED);
    EXPECT_EQ(((G7NDK_CQ_CTX*)cq)->NotifyType, NDK_CQ_NOTIFY_ANY);
    EXPECT_EQ(c().Close(H(qp)), STATUS_SUCCESS);
    EXPECT_EQ(c().Close(H(cq)), STATUS_SUCCESS);
}

// A flush moves completions into the CQ without an event of the adapter, and tells the CQ's
// handler, which finds the CQ unarmed while the notification DPC is between its look
// (nothing waiting) and its arm: the arm must still bring the notification, or the
// consumer waits for those completions for ever.
TEST_F(NdkQueueTest, ACompletionMovedInBetweenTheLookAndTheArmIsStillNotified)
{
    static Notified n;
    n.calls = 0;
    NDK_CQ* cq = nullptr;
    ASSERT_EQ(c().CreateCq(16, &cq, nullptr, Notified::Callback, &n), STATUS_SUCCESS);
    NDK_QP* qp = nullptr;
    ASSERT_EQ(c().CreateQp(pd_, cq, cq, nullptr, &qp), STATUS_SUCCESS);
    NDK_SGE sge{};
    sge.Length = 8;
    ASSERT_EQ(qp->Dispatch->NdkReceive(qp, nullptr, &sge, 1), STATUS_SUCCESS);
    cq->Dispatch->NdkArmCq(cq, NDK_CQ_NOTIFY_ANY);
    machine().Drain();
    ASSERT_EQ(((G7NDK_CQ_CTX*)cq)->Armed, 1);
    static xriw_qp* flushed;
    static int (*real)(ib_cq*, int, ib_wc*);
    flushed = to_xriw_qp(((G7NDK_QP_CTX*)qp)->Qp);
    real = dev()->ibdev.poll_cq;
    // The DPC's look finds nothing; the flush lands right after it.
    dev()->ibdev.poll_cq = [](ib_cq* ibcq, int count, ib_wc* wc) {
        const int found = real(ibcq, count, wc);
        if (count == 0 && flushed != nullptr) {
            xriw_qp* qp = flushed;
            flushed = nullptr;
            flush_qp(qp);
        }
        return found;
    };
    // An event whose completion was already taken: the DPC runs and finds nothing.
    ib_cq* ibcq = ((G7NDK_CQ_CTX*)cq)->Cq;
    {
        g7::MachineScope scope(machine(), 0);
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        ibcq->comp_handler(ibcq, ibcq->cq_context);
        KeLowerIrql(old);
    }
    machine().Drain();
    dev()->ibdev.poll_cq = real;
    EXPECT_EQ(flushed, nullptr) << "the flush never ran";
    EXPECT_EQ(n.calls, 1) << "the flushed receive was never told of";
    NDK_RESULT r[4]{};
    EXPECT_EQ(cq->Dispatch->NdkGetCqResults(cq, r, 4), 1u);
    EXPECT_EQ(c().Close(H(qp)), STATUS_SUCCESS);
    EXPECT_EQ(c().Close(H(cq)), STATUS_SUCCESS);
}

// An overrun CQ answers every poll with its error: the consumer hears of it once, and
// arming it again waits for the device instead of firing at once each time.
TEST_F(NdkQueueTest, AnOverrunCqNotifiesOnceAndArmingItAgainDoesNotFireAtOnce)
{
    Notified n;
    NDK_CQ* cq = nullptr;
    ASSERT_EQ(c().CreateCq(16, &cq, nullptr, Notified::Callback, &n), STATUS_SUCCESS);
    xriw_cq* chp = to_xriw_cq(((G7NDK_CQ_CTX*)cq)->Cq);
    chp->cq.error = 1;  // completions were lost: the ring ran over
    cq->Dispatch->NdkArmCq(cq, NDK_CQ_NOTIFY_ANY);
    machine().Drain();
    EXPECT_EQ(n.calls, 1);
    NDK_RESULT r[4]{};
    EXPECT_EQ(cq->Dispatch->NdkGetCqResults(cq, r, 4), 0u);
    for (int round = 0; round < 3; round++) {
        cq->Dispatch->NdkArmCq(cq, NDK_CQ_NOTIFY_ANY);
        machine().Drain();
    }
    EXPECT_EQ(n.calls, 1);
    EXPECT_EQ(((G7NDK_CQ_CTX*)cq)->Armed, 1) << "armed with the device";
    EXPECT_EQ(c().Close(H(cq)), STATUS_SUCCESS);
}

// A CQ closed right after an arming queued its notification: the close takes the DPC
// back or waits for it, so the record is never freed under a running DPC, and the
// consumer hears nothing once it asked to close.
TEST_F(NdkQueueTest, ClosingACqWithItsDpcQueuedFreesNothingUnderIt)
{
    for (int round = 0; round < 8; round++) {
        Notified n;
        GROUP_AFFINITY aff{};
        aff.Mask = 0x8;
        NDK_CQ* cq = nullptr;
        ASSERT_EQ(c().CreateCq(16, &cq, round % 2 == 0 ? &aff : nullptr, Notified::Callback, &n), STATUS_SUCCESS);
        NDK_QP* qp = nullptr;
        ASSERT_EQ(c().CreateQp(pd_, cq, cq, nullptr, &qp), STATUS_SUCCESS);
        NDK_SGE sge{};
        sge.Length = 8;
        ASSERT_EQ(qp->Dispatch->NdkReceive(qp, nullptr, &sge, 1), STATUS_SUCCESS);
        qp->Dispatch->NdkFlush(qp);
        machine().Drain();
        EXPECT_EQ(c().Close(H(qp)), STATUS_SUCCESS);
        cq->Dispatch->NdkArmCq(cq, NDK_CQ_NOTIFY_ANY);
        EXPECT_EQ(c().Close(H(cq)), STATUS_SUCCESS);
        machine().Drain();
        EXPECT_LE(n.calls, 1) << round;
    }
}

// A completion handler that found the CQ open and armed queues the notification DPC
// while the close runs: the close must let the handler finish (the CQ's destruction
// waits for its reference) before it flushes DPCs and frees the record. Here the DPC's
// processor is busy with a DPC of the test's until the record is gone (or long enough for
// a close that flushes after the handler), so a DPC the flush missed runs on freed memory.
TEST_F(NdkQueueTest, ACompletionRacingTheCqsCloseQueuesNoDpcPastTheFlush)
{
    Notified n;
    GROUP_AFFINITY aff{};
    aff.Mask = 0x8;
    NDK_CQ* cq = nullptr;
    ASSERT_EQ(c().CreateCq(16, &cq, &aff, Notified::Callback, &n), STATUS_SUCCESS);
    auto* ctx = (G7NDK_CQ_CTX*)cq;
    ib_cq* ibcq = ctx->Cq;
    static xriw_cq* chp;
    static std::atomic<bool> inside;
    static g7::Machine* m;
    static uint64_t records;
    static KDPC busy;
    chp = to_xriw_cq(ibcq);
    inside = false;
    m = &machine();
    records = g7::PoolLiveCount(machine(), G7NDK_TAG_CQ);
    KeInitializeDpc(
        &busy,
        [](PKDPC, PVOID, PVOID, PVOID) {
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
            while (g7::PoolLiveCount(*m, G7NDK_TAG_CQ) == records && std::chrono::steady_clock::now() < until)
                std::this_thread::yield();
        },
        nullptr);
    KeSetTargetProcessorDpc(&busy, 3);
    cq->Dispatch->NdkArmCq(cq, NDK_CQ_NOTIFY_ANY);
    machine().Drain();
    ASSERT_EQ(ctx->Armed, 1);
    // Past its check, the handler is held until the close waits for the CQ's references.
    G7Ndk_CqEventTestHook = [](void*) {
        inside = true;
        for (;;) {
            // Read under the lock the destruction counts itself in with.
            RDMA_LOCK_HANDLE lh;
            rdma_spin_lock(&chp->wait.lock, &lh);
            const LONG waiting = chp->wait.count;
            rdma_spin_unlock(&lh);
            if (waiting != 0) break;
            std::this_thread::yield();
        }
        KeInsertQueueDpc(&busy, nullptr, nullptr);
    };
    std::thread completion([&] {
        g7::MachineScope scope(machine(), 1);
        xriw_cq_get_ref(chp);  // as event delivery holds the CQ while it calls the handler
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        ibcq->comp_handler(ibcq, ibcq->cq_context);
        KeLowerIrql(old);
        xriw_cq_put_ref(chp);
    });
    while (!inside) std::this_thread::yield();
    EXPECT_EQ(c().Close(H(cq)), STATUS_SUCCESS);
    completion.join();
    G7Ndk_CqEventTestHook = nullptr;
    machine().Drain();
    EXPECT_EQ(n.calls, 0);
}

// The NDK start failing at each of its steps: each failure returns the step's status
// and leaves nothing of the earlier steps behind (the pointers cleared here, pool by the
// machine's leak check at the end); a start after that works.
TEST_F(NdkTest, AStartFailingAtEachStepUndoesWhatItDid)
{
    EXPECT_EQ(consumer_->CloseAdapter(), NDIS_STATUS_SUCCESS);
    NicCtx* n = nic(a_);
    G7Ndk_AdapterExit(n);
    n->UldContext = NULL;
    const NIC_MODE_OPS* saved = n->NicModeOps;
    NIC_MODE_OPS no_uld = *saved;
    no_uld.UldAdd = [](NicCtx*) -> xriw_uld_context* { return NULL; };
    struct Row {
        const char* step;
        const char* fault;  // a pool tag's fault point, or none for the upper-layer add
        NTSTATUS expect;
        uint64_t skip = 0;  // allocations of the tag that pass first
    } rows[] = {
        {"file table", "pool:fil3", STATUS_NOT_SUPPORTED},
        {"CLIP table", "pool:clip", STATUS_INSUFFICIENT_RESOURCES},
        {"DMA record", "pool:dmah", STATUS_INSUFFICIENT_RESOURCES},
        {"upper-layer context", nullptr, STATUS_NOT_SUPPORTED},
        {"IO-map table", "pool:htb2", STATUS_INSUFFICIENT_RESOURCES, 1},  // the file table's hash is first
        {"packet-context list", "pool:epll", STATUS_INSUFFICIENT_RESOURCES},
    };
    for (const Row& r : rows) {
        if (r.fault != nullptr)
            g7::InjectFault(machine(), r.fault, {r.skip, 1, STATUS_INSUFFICIENT_RESOURCES});
        else
            n->NicModeOps = &no_uld;
        EXPECT_EQ(G7Ndk_AdapterInit(n), r.expect) << r.step;
        g7::ClearFaults(machine());
        n->NicModeOps = saved;
        EXPECT_EQ(n->UldContext, nullptr) << r.step;
        EXPECT_EQ(n->DmaAdapterHandle, nullptr) << r.step;
        EXPECT_EQ(n->ClipTable, nullptr) << r.step;
        EXPECT_EQ(n->PktCtxPool, nullptr) << r.step;
        EXPECT_EQ(n->IbFileTables, nullptr) << r.step;
    }
    ASSERT_EQ(G7Ndk_AdapterInit(n), STATUS_SUCCESS);
    ASSERT_NE(n->UldContext, nullptr);
    ASSERT_EQ(consumer_->Open(G7Ndk_Version()), NDIS_STATUS_SUCCESS);
}

// The NDK enable event carries the capabilities from NDIS 6.50 on; disable never
// carries a buffer.
TEST_F(NdkTest, NdkEventsFollowTheNdisVersion)
{
    NicCtx* n = nic(a_);
    const ULONG saved = n->DriverContext->NdisVersion;
    g7::NdisTakeNetPnPEvents(ndis(a_));
    struct Row {
        ULONG ndis;
        bool enable;
        UCHAR revision;
        ULONG length;
    } rows[] = {{0x630, true, 1, 0}, {0x650, true, 2, 56}, {0x650, false, 2, 0}, {0x630, false, 1, 0}};
    for (const Row& r : rows) {
        n->DriverContext->NdisVersion = r.ndis;
        if (r.enable)
            SendPnpEventToEnableNdk(n);
        else
            SendPnpEventToDisableNdk(n);
        auto events = g7::NdisTakeNetPnPEvents(ndis(a_));
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].event, r.enable ? NetEventNDKEnable : NetEventNDKDisable);
        EXPECT_EQ(events[0].revision, r.revision) << std::hex << r.ndis;
        EXPECT_EQ(events[0].buffer_length, r.length) << std::hex << r.ndis;
    }
    n->DriverContext->NdisVersion = saved;
}

}  // namespace

namespace {

using namespace ndktest;

// From the pause on, consumers are told to close what they hold and the halt or the
// power-down that follows waits for them: an adapter opened in between would keep that
// wait going for ever. Opens are refused until the restart.
TEST_F(NdkTest, NoAdapterOpensFromThePauseUntilTheRestart)
{
    ASSERT_EQ(g7::NdisRestartAdapter(ndis(a_)), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(g7::NdisPauseAdapter(ndis(a_)), NDIS_STATUS_SUCCESS);
    Consumer paused(machine(), nic(a_));
    EXPECT_EQ(paused.Open(G7Ndk_Version()), STATUS_DEVICE_NOT_READY);
    EXPECT_EQ(paused.adapter(), nullptr);
    ASSERT_EQ(g7::NdisRestartAdapter(ndis(a_)), NDIS_STATUS_SUCCESS);
    Consumer running(machine(), nic(a_));
    ASSERT_EQ(running.Open(G7Ndk_Version()), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(running.CloseAdapter(), NDIS_STATUS_SUCCESS);
}

// D3 after the pause: a consumer's close needs the function's queues (its endpoints'
// teardown waits for the firmware's answers), and the device NDK's stop frees must
// outlive every NDK adapter. The power-down waits for the consumers' adapters and stops
// NDK before it stops the function.
TEST_F(NdkTest, PowerDownWaitsForTheConsumersAndStopsNdkBeforeTheFunction)
{
    ASSERT_EQ(g7::NdisRestartAdapter(ndis(a_)), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(g7::NdisPauseAdapter(ndis(a_)), NDIS_STATUS_SUCCESS);
    bus(a_).ClearCommands();
    std::atomic<bool> entered{false}, down{false};
    std::thread power([&] {
        g7::MachineScope scope(machine());
        entered = true;
        EXPECT_EQ(G7Nic_PowerDown(nic(a_)), STATUS_SUCCESS);
        down = true;
    });
    // Machine time must not pass before the thread is one of the machine's.
    while (!entered) std::this_thread::yield();
    for (int i = 0; i < 100 && !down; i++) machine().Advance(g7::Milliseconds(100));
    EXPECT_FALSE(down.load()) << "the power-down went on with a consumer's NDK adapter open";
    EXPECT_EQ(bus(a_).CommandCount(G7_STOP_CHILD), 0u) << "the function stopped under an open NDK adapter";
    EXPECT_EQ(consumer_->CloseAdapter(), NDIS_STATUS_SUCCESS);
    for (int i = 0; i < 100 && !down; i++) machine().Advance(g7::Milliseconds(100));
    power.join();
    EXPECT_EQ(nic(a_)->UldContext, nullptr) << "NDK stopped";
    EXPECT_EQ(bus(a_).CommandCount(G7_STOP_CHILD), 1u);
    ASSERT_EQ(G7Nic_PowerUp(nic(a_)), STATUS_SUCCESS);
}

// The fatal error's halt takes NDK down by itself, the device being gone: everything
// NDK's own stop frees goes there too, the endpoints' history among it.
TEST_F(NdkTest, TheFatalErrorsHaltFreesTheEndpointHistory)
{
    ASSERT_EQ(consumer_->CloseAdapter(), NDIS_STATUS_SUCCESS);
    constexpr ULONG kHistoryTag = 'gdbi';
    auto* record = static_cast<PSINGLE_LIST_ENTRY>(ExAllocatePoolWithTag(NonPagedPool, 64, kHistoryTag));
    ASSERT_NE(record, nullptr);
    record->Next = nullptr;
    NicIbDebugList& history = nic(a_)->IbDebugList;
    history.Head.Next = record;
    history.Count = 1;
    ASSERT_EQ(bus(a_).FireEvent(VbdCallbackFatalError, NULL, DISPATCH_LEVEL), std::optional<int>(0));
    Halt(a_);
    EXPECT_EQ(g7::PoolLiveCount(machine(), kHistoryTag), 0u);
}

// After a fatal error the adapter answers nothing: an NDK request that waits for its
// firmware's reply must give up, or the consumer never gets to close its adapter and
// the fatal error's halt waits for that close for good.
TEST_F(NdkTest, AnNdkRequestAfterAFatalErrorDoesNotWaitForAReplyForGood)
{
    sim(a_).SetFirmwareSilent(true);
    ASSERT_EQ(bus(a_).FireEvent(VbdCallbackFatalError, NULL, DISPATCH_LEVEL), std::optional<int>(0));
    // Ends the wait after ten minutes (as NDK's own stop would) so that the test ends.
    struct Rescue {
        KTIMER timer;
        KDPC dpc;
        xriw_dev* dev;
        static void Run(PKDPC, PVOID context, PVOID, PVOID)
        {
            InterlockedOr(&static_cast<Rescue*>(context)->dev->rdev.flags, XRIW_RDEV_STOPPED);
        }
    } rescue{};
    rescue.dev = dev();
    KeInitializeTimer(&rescue.timer);
    KeInitializeDpc(&rescue.dpc, &Rescue::Run, &rescue);
    LARGE_INTEGER due;
    due.QuadPart = -g7::Seconds(600);
    KeSetTimer(&rescue.timer, due, &rescue.dpc);
    const g7::Ticks start = machine().Now();
    Done d;
    NDK_CQ* cq = nullptr;
    const NTSTATUS s =
        adapter()->Dispatch->NdkCreateCq(adapter(), 64, Consumer::Ignore, nullptr, nullptr, Done::Create, &d, &cq);
    for (g7::Ticks t = 0; s == STATUS_PENDING && !d.done && t < g7::Seconds(700); t += g7::Milliseconds(100))
        machine().Advance(g7::Milliseconds(100));
    EXPECT_TRUE(s != STATUS_PENDING || d.done);
    const NTSTATUS result = s == STATUS_PENDING ? d.status : s;
    EXPECT_NE(result, STATUS_SUCCESS);
    EXPECT_LT(machine().Now() - start, g7::Seconds(120));
    KeCancelTimer(&rescue.timer);
    KeFlushQueuedDpcs();
    sim(a_).SetFirmwareSilent(false);
}

}  // namespace

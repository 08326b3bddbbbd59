// The receive-filter slots: which filters the hardware takes, a slot's hardware by chip
// and filter kind, a refused set-up leaving nothing behind, requests whose field array
// does not fit, and the capabilities the adapter reports.
#include "vmq_fixture.h"

#include <cstring>
#include <memory>

#include "iwarp/filter.h"
#include "nic/driver.h"
#include "virt/receive_filter.h"

namespace virttest {
namespace {

// Exercises the receive-filter slots mostly by calling G7Nic_AllocateRxFilter through Take, which
// yields the slot number (filter id minus 1) or -1, and releasing with G7Nic_FreeRxFilter. A taken
// slot holds a MAC entry, an IPv4 and an IPv6 filter id and a copy of its parameters, so the tests
// compare the slot's fields and the bus's count of MAC entries before and after. Slots count their
// uses, so each successful take needs its own release. Refusals are told apart by their trace
// lines. Tests that change the keywords or the NDIS version do so on the live context and put them
// back.
class ReceiveFilters : public VmqTest {
protected:
    // The parameters of a filter in a buffer of exactly their size, so that a read past
    // it is caught.
    struct Request {
        // A plain heap array has no spare capacity as a vector may have, so a memory checker sees
        // a read one byte past the request.
        std::unique_ptr<uint8_t[]> bytes;
        ULONG length = 0;
        // The pointer is good only as long as the Request that owns the bytes.
        const NDIS_RECEIVE_FILTER_PARAMETERS* params() const
        {
            return reinterpret_cast<const NDIS_RECEIVE_FILTER_PARAMETERS*>(bytes.get());
        }
    };
    static Request Exact(const std::vector<uint8_t>& b)
    {
        Request r;
        r.length = static_cast<ULONG>(b.size());
        r.bytes = std::make_unique<uint8_t[]>(b.size());
        memcpy(r.bytes.get(), b.data(), b.size());
        return r;
    }
    static std::vector<uint8_t> Filter(ULONG id, std::optional<USHORT> vlan = std::nullopt, bool untagged = false,
                                       ULONG flags = 0, std::array<uint8_t, 6> mac = kVmMac)
    {
        g7::VmqFilter f;
        f.filter_id = id;
        f.mac = mac;
        f.vlan = vlan;
        f.untagged_or_zero = untagged;
        f.flags = flags;
        return g7::NdisVmqFilterParameters(f);
    }
    // The buffer is freed on return, so anything a slot needs later must have been copied by the
    // allocation.
    LONG Take(size_t a, const std::vector<uint8_t>& b, ULONG program = 1)
    {
        Request r = Exact(b);
        return G7Nic_AllocateRxFilter(nic(a), r.params(), r.length, program);
    }
};

TEST_F(ReceiveFilters, FilterIdsOneTo64NameSlotsZeroTo63)
{
    size_t a = VmqAdapter();
    const struct {
        ULONG id;
        LONG slot;
    } cases[] = {{0, -1}, {65, -1}, {1, 0}, {64, 63}};
    // The index is the id minus 1, so id 0 gives -1 and id 65 gives 64, both outside 0 to 63. The
    // traces below print that index, not the id.
    for (const auto& c : cases) EXPECT_EQ(Take(a, Filter(c.id)), c.slot) << "filter id " << c.id;
    EXPECT_EQ(Traced("FilterIndex: -1 is invalid"), 1u);
    EXPECT_EQ(Traced("FilterIndex: 64 is invalid"), 1u);
    for (ULONG slot : {0u, 63u}) {
        // A reference, not a copy: the checks after G7Nic_FreeRxFilter read the same slot in its
        // released state.
        const G7NIC_RX_FILTER& f = nic(a)->RxFilters[slot];
        EXPECT_EQ(f.UsageCount, 1);
        EXPECT_EQ(memcmp(f.Destination, kVmMac.data(), 6), 0);
        EXPECT_GE(f.DestIdx, 0);
        EXPECT_GE(f.Ftid, 0);
        EXPECT_GE(f.Ftid6, 0);
        EXPECT_NE(f.SavedParams, nullptr);
        EXPECT_EQ(G7Nic_FreeRxFilter(nic(a), slot, 1), 0);
        EXPECT_EQ(f.UsageCount, 0);
        // -1 marks "none" for the MAC entry and the filter ids, since 0 can be a real index.
        EXPECT_EQ(f.DestIdx, -1);
        EXPECT_EQ(f.Ftid, -1);
    }
    // A slot not in use is left alone.
    EXPECT_EQ(G7Nic_FreeRxFilter(nic(a), 0, 1), 0);
    EXPECT_EQ(Traced("Filter(0) usage count(0) invalid"), 1u);
    // The extra release also returns 0, so only the trace tells it apart; the count stays at 0 and
    // does not go negative, which would spoil the next take.
    EXPECT_EQ(nic(a)->RxFilters[0].UsageCount, 0);
}

TEST_F(ReceiveFilters, OnlyAddressAndVlanTestsTheKeywordsAllowAreTaken)
{
    size_t a = VmqAdapter();
    NicCtx* n = nic(a);
    // The version lives in the driver context, outside the adapter's Config, so it is saved on its
    // own and put back after the table.
    const ULONG savedVersion = n->DriverContext->NdisVersion;
    std::vector<uint8_t> sourceAddress = Filter(1);
    const NDIS_MAC_HEADER_FIELD source = NdisMacHeaderFieldSourceAddress;  // the array at 44 is not 8-aligned
    // Overwrites the header field of the first element, turning the destination address test into
    // one on the source address while the rest of the request stays well formed.
    memcpy(sourceAddress.data() + 44 + offsetof(NDIS_RECEIVE_FILTER_FIELD_PARAMETERS, HeaderField), &source,
           sizeof(source));
    std::vector<uint8_t> noFields = Filter(1);
    reinterpret_cast<NDIS_RECEIVE_FILTER_PARAMETERS*>(noFields.data())->FieldParametersArrayNumElements = 0;
    // On 6.20 an address alone is refused and needs the untagged-or-zero flag, while 6.30 takes it
    // either way. A VLAN test needs the keyword and cannot be combined with the untagged flag. A
    // request without fields passes on 6.30 but not on 6.20.
    const struct {
        const char* what;
        std::vector<uint8_t> filter;
        ULONG vlanFiltering;
        ULONG ndisVersion;
        BOOLEAN accepted;
    } cases[] = {
        {"address", Filter(1), 0, G7NIC_NDIS_VERSION_630, TRUE},
        {"address on NDIS 6.20", Filter(1), 0, G7NIC_NDIS_VERSION_620, FALSE},
        {"address, untagged, on NDIS 6.20", Filter(1, std::nullopt, true), 0, G7NIC_NDIS_VERSION_620, TRUE},
        {"address and VLAN", Filter(1, USHORT{5}), 1, G7NIC_NDIS_VERSION_630, TRUE},
        {"address and VLAN without *VMQVlanFiltering", Filter(1, USHORT{5}), 0, G7NIC_NDIS_VERSION_630, FALSE},
        {"VLAN and untagged", Filter(1, USHORT{5}, true), 1, G7NIC_NDIS_VERSION_630, FALSE},
        {"source address", sourceAddress, 1, G7NIC_NDIS_VERSION_630, FALSE},
        {"no field", noFields, 0, G7NIC_NDIS_VERSION_630, TRUE},
        {"no field on NDIS 6.20", noFields, 0, G7NIC_NDIS_VERSION_620, FALSE},
    };
    for (const auto& c : cases) {
        n->Config.VlanFilterEnable = c.vlanFiltering;
        n->DriverContext->NdisVersion = c.ndisVersion;
        Request r = Exact(c.filter);
        // The check is called alone, so no slot or hardware is used and the rows cannot affect
        // each other. The field array is passed separately, located by the offset in the record.
        EXPECT_EQ(_NicIsSupportedRxVMQFilter(n, r.params(), r.bytes.get() + r.params()->FieldParametersArrayOffset),
                  c.accepted)
            << c.what;
    }
    n->DriverContext->NdisVersion = savedVersion;
    n->Config.VlanFilterEnable = 0;
    // One line each for the source address row and the row with a VLAN but no keyword; the other
    // refusals do not add to these two counts.
    EXPECT_EQ(Traced("MacHeaderField 0x2 not supported"), 1u);
    EXPECT_EQ(Traced("*VMQVlanFiltering is not set, and Vlan ID filter was specified"), 1u);

    // An untagged-or-zero address test leaves the slot untagged; a VLAN test sets it.
    n->Config.VlanFilterEnable = 1;
    // Filter id 3 is slot 2, which is the number Get_FilterVlanId and the release take.
    EXPECT_EQ(Take(a, Filter(3, std::nullopt, true)), 2);
    EXPECT_EQ(Get_FilterVlanId(n, 2), 0);
    EXPECT_EQ(Take(a, Filter(4, USHORT{300})), 3);
    EXPECT_EQ(Get_FilterVlanId(n, 3), 300);
    G7Nic_FreeRxFilter(n, 2, 1);
    G7Nic_FreeRxFilter(n, 3, 1);
}

// What the request declares must fit what it holds: the array is read at 56 bytes per
// element whatever size it declares.
TEST_F(ReceiveFilters, AFieldArrayThatDoesNotFitItsRequestIsRefused)
{
    size_t a = VmqAdapter();
    // Two elements, address and VLAN. With the array at 44 they end at 44 + 2 x 56 = 156, and each
    // case below breaks one part of that sum.
    const std::vector<uint8_t> good = Filter(1, USHORT{5});
    // Works on a fresh copy for every case. The change gets both the record, to alter what is
    // declared, and the vector, to alter what is really sent.
    auto with = [&](auto change) {
        std::vector<uint8_t> b = good;
        change(reinterpret_cast<NDIS_RECEIVE_FILTER_PARAMETERS*>(b.data()), &b);
        return b;
    };
    const struct {
        const char* what;
        std::vector<uint8_t> request;
    } cases[] = {
        {"elements of 55 bytes", with([](NDIS_RECEIVE_FILTER_PARAMETERS* p, std::vector<uint8_t>*) {
             // One byte below the 56 that are read per element; everything else still fits, so the
             // element size alone must cause the refusal.
             p->FieldParametersArrayElementSize = 55;
         })},
        {"one element more than sent", with([](NDIS_RECEIVE_FILTER_PARAMETERS* p, std::vector<uint8_t>*) {
             // Three elements would end at 44 + 168 = 212, past the 156 bytes sent.
             p->FieldParametersArrayNumElements = 3;
         })},
        {"the array past the end", with([](NDIS_RECEIVE_FILTER_PARAMETERS* p, std::vector<uint8_t>*) {
             // Moving the array to 60 puts its end at 60 + 112 = 172, although the offset itself
             // lies inside the request.
             p->FieldParametersArrayOffset = 60;
         })},
        {"a count that wraps 32 bits", with([](NDIS_RECEIVE_FILTER_PARAMETERS* p, std::vector<uint8_t>*) {
             // The full product is 4,294,967,320, which is 2^32 + 24. Cut to 32 bits it would look
             // like 24 bytes and pass, so the size has to be worked out in a wider type or by
             // division.
             p->FieldParametersArrayNumElements = 0x04924925;  // x 56 wraps to 8 in 32 bits
         })},
        {"the last element cut short", with([](NDIS_RECEIVE_FILTER_PARAMETERS*, std::vector<uint8_t>* b) {
             // The record still declares two elements, but only 155 bytes are there, so a check of
             // the array's start would not be enough.
             b->resize(b->size() - 1);
         })},
    };
    for (const auto& c : cases) EXPECT_EQ(Take(a, c.request), -1) << c.what;
    // A refusal must come before the slot is counted as used, or the slot would stay taken with
    // nobody to release it.
    for (const G7NIC_RX_FILTER& f : nic(a)->RxFilters) EXPECT_EQ(f.UsageCount, 0);

    // Through the OID the same holds, and NDIS's copy of the request is what is read.
    ASSERT_EQ(Allocate(a, 2).status, NDIS_STATUS_SUCCESS);
    std::vector<uint8_t> b = with([](NDIS_RECEIVE_FILTER_PARAMETERS* p, std::vector<uint8_t>*) {
        p->FieldParametersArrayNumElements = 9;
        // Points the request at the queue just allocated, so the failure is due to the nine
        // declared elements (44 + 504 = 548 bytes) and not to an unknown queue.
        p->QueueId = 2;
    });
    EXPECT_EQ(g7::NdisOidRequest(ndis(a), NdisRequestMethod, OID_RECEIVE_FILTER_SET_FILTER, &b).status,
              NDIS_STATUS_FAILURE);
    // The refused filter must not move the queue on: it is still as its allocation left it.
    EXPECT_EQ(State(a, 2), G7NIC_VMQ_STATE_NEW);
}

// On G9 an encapsulation filter matches the inner MAC through a raw entry; otherwise,
// and on older chips, the VI's unicast entry serves.
TEST_F(ReceiveFilters, TheMacEntryKindFollowsTheChipAndTheFilter)
{
    // `take` and `give` are the bus commands expected for the set-up and for the release. They
    // have to match in kind, since a raw entry and a unicast entry are given back by different
    // commands.
    const struct {
        g7::ChipGeneration chip;
        ULONG flags;
        ULONG take;
        ULONG give;
    } cases[] = {
        {g7::ChipGeneration::G9, NDIS_RECEIVE_FILTER_PACKET_ENCAPSULATION, G7_ALLOC_RAW_MAC_FILT, G7_FREE_RAW_MAC_FILT},
        {g7::ChipGeneration::G9, 0, G7_CHANGE_MAC, G7_FREE_MAC_FILT},
        {g7::ChipGeneration::G8, NDIS_RECEIVE_FILTER_PACKET_ENCAPSULATION, G7_CHANGE_MAC, G7_FREE_MAC_FILT},
    };
    for (const auto& c : cases) {
        size_t a = VmqAdapter(c.chip);
        // The adapter may already hold entries of its own, so the test compares with this count
        // and not with zero.
        const size_t entries = bus(a).MacEntriesInUse();
        // Drops the commands of the bring-up, so that the counts of exactly 1 below belong to this
        // filter.
        bus(a).ClearCommands();
        ASSERT_EQ(Take(a, Filter(1, std::nullopt, false, c.flags)), 0);
        EXPECT_EQ(bus(a).CommandCount(c.take), 1u) << g7::ChipGenerationName(c.chip) << " flags " << c.flags;
        EXPECT_EQ(bus(a).MacEntriesInUse(), entries + 1);
        G7Nic_FreeRxFilter(nic(a), 0, 1);
        EXPECT_EQ(bus(a).CommandCount(c.give), 1u) << g7::ChipGenerationName(c.chip) << " flags " << c.flags;
        EXPECT_EQ(bus(a).MacEntriesInUse(), entries);
        // Each case builds an adapter for its own chip; the previous one is removed first.
        DropAdapters();
    }
}

// A slot whose MAC entry or filter ids cannot be had is given back whole.
TEST_F(ReceiveFilters, ARefusedSetUpLeavesTheSlotAndTheBusAsTheyWere)
{
    size_t a = VmqAdapter();
    NicCtx* n = nic(a);
    const size_t entries = bus(a).MacEntriesInUse();

    // The MAC entry is the first thing to fail here, and the trace shows DestIdx -1 because the
    // slot had no entry before.
    bus(a).InjectCommandFailure(G7_CHANGE_MAC, -28);
    EXPECT_EQ(Take(a, Filter(1)), -1);
    EXPECT_EQ(Traced("FilterId: 1 G7_CHANGE_MAC returned -28 for DestIdx -1"), 1u);

    // No IPv6 filter block left (one broken by an IPv4 id): the MAC entry and the IPv4
    // id were had and go back.
    std::vector<int> taken;
    // Takes IPv6 ids until none is left, keeping them in `taken` so they can be returned after the
    // check.
    for (int id; (id = G7Nic_AllocFtid(n->Common.TidTables, FILTER_FAMILY_IPV6)) >= 0;) taken.push_back(id);
    ASSERT_FALSE(taken.empty());
    // Gives one block back so that ids are free again, then lets an IPv4 id break it: the filter
    // can still get its IPv4 id but finds no whole block for IPv6.
    G7Nic_FreeFtid(n->Common.TidTables, taken.back(), FILTER_FAMILY_IPV6);
    // This block has gone back already; left in the list, it would be freed a second time by the
    // loop below.
    taken.pop_back();
    const int breaker = G7Nic_AllocFtid(n->Common.TidTables, FILTER_FAMILY_IPV4);
    ASSERT_GE(breaker, 0);
    EXPECT_EQ(Take(a, Filter(1)), -1);
    // This line shows that the set-up got as far as the IPv6 step, so there really was a MAC entry
    // and an IPv4 id to undo.
    EXPECT_EQ(Traced("Failed to allocate ftid6"), 1u);
    G7Nic_FreeFtid(n->Common.TidTables, breaker, FILTER_FAMILY_IPV4);
    for (int id : taken) G7Nic_FreeFtid(n->Common.TidTables, id, FILTER_FAMILY_IPV6);

    const G7NIC_RX_FILTER& f = n->RxFilters[0];
    EXPECT_EQ(f.UsageCount, 0);
    EXPECT_EQ(f.DestIdx, -1);
    EXPECT_EQ(f.Ftid, -1);
    EXPECT_EQ(f.Ftid6, -1);
    EXPECT_EQ(f.SavedParams, nullptr);
    // Holds for both failures together: an entry kept by either would raise the count above where
    // it began.
    EXPECT_EQ(bus(a).MacEntriesInUse(), entries);
    // And the slot is there to be taken.
    EXPECT_EQ(Take(a, Filter(1)), 0);
    G7Nic_FreeRxFilter(n, 0, 1);
}

TEST_F(ReceiveFilters, ASlotTakenTwiceKeepsItsHardwareAndItsNewestParameters)
{
    size_t a = VmqAdapter();
    NicCtx* n = nic(a);
    ASSERT_EQ(Take(a, Filter(2)), 1);
    // A copy by value, because the second take may change the slot; its hardware indexes are
    // compared with these afterwards.
    const G7NIC_RX_FILTER before = n->RxFilters[1];
    ASSERT_EQ(Take(a, Filter(2, std::nullopt, false, 0, kOtherVmMac)), 1);
    const G7NIC_RX_FILTER& f = n->RxFilters[1];
    EXPECT_EQ(Traced("FilterId: 2 already set"), 1u);
    // The second take counts as another use, so the slot needs two releases before it is free.
    EXPECT_EQ(f.UsageCount, 2);
    EXPECT_EQ(f.DestIdx, before.DestIdx);
    EXPECT_EQ(f.Ftid, before.Ftid);
    EXPECT_EQ(f.Ftid6, before.Ftid6);
    // The address and the parameters follow the newest request, while the MAC entry index and the
    // filter ids are those of the first.
    EXPECT_EQ(memcmp(f.Destination, kOtherVmMac.data(), 6), 0);
    // The copy is the request's own size, handed back for a move.
    PNDIS_RECEIVE_FILTER_PARAMETERS copy = Get_FilterParams(n, 1);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->FilterId, 2u);
    // The address lies 24 bytes into the first field element, so this shows that the copy holds
    // the field array and not just the record.
    EXPECT_EQ(memcmp(reinterpret_cast<UCHAR*>(copy) + copy->FieldParametersArrayOffset + 24, kOtherVmMac.data(), 6), 0);
    // Get_FilterParams hands out a copy that the caller owns and must free. For a slot without
    // parameters, such as 5 below, it returns null.
    NicFreePool(copy);
    EXPECT_EQ(Get_FilterParams(n, 5), nullptr);
    G7Nic_FreeRxFilter(n, 1, 1);
    G7Nic_FreeRxFilter(n, 1, 1);
    EXPECT_EQ(f.UsageCount, 0);
}

// On G9 a slot taken again where either filter matches the inner MAC changes the kind
// or the owner of its raw entry: a new entry is made and the old one goes back, so the
// slot holds one entry, which its release gives back.
TEST_F(ReceiveFilters, ASlotTakenAgainWithARawEntryHoldsOneEntry)
{
    const ULONG kInner = NDIS_RECEIVE_FILTER_PACKET_ENCAPSULATION;
    // All four orders of a raw and a unicast entry, since each of them replaces or keeps the first
    // entry in a different way.
    const struct {
        ULONG first;
        ULONG second;
    } cases[] = {{kInner, kInner}, {0, kInner}, {kInner, 0}, {0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "flags " << c.first << " then " << c.second);
        size_t a = VmqAdapter(g7::ChipGeneration::G9);
        NicCtx* n = nic(a);
        const size_t entries = bus(a).MacEntriesInUse();
        ASSERT_EQ(Take(a, Filter(3, std::nullopt, false, c.first)), 2);
        ASSERT_EQ(Take(a, Filter(3, std::nullopt, false, c.second, kOtherVmMac)), 2);
        // One more than before, not two: whichever entry the second take does not need must have
        // gone back by now.
        EXPECT_EQ(bus(a).MacEntriesInUse(), entries + 1);
        EXPECT_GE(n->RxFilters[2].DestIdx, 0);
        // The slot was taken twice, so two releases are needed, and after them the count must be
        // back at its start.
        G7Nic_FreeRxFilter(n, 2, 1);
        G7Nic_FreeRxFilter(n, 2, 1);
        EXPECT_EQ(bus(a).MacEntriesInUse(), entries);
        DropAdapters();
    }
}

TEST_F(ReceiveFilters, TheCapabilitiesFollowTheNdisVersionAndTheKeywords)
{
    size_t a = VmqAdapter();
    NicCtx* n = nic(a);
    // NDIS got both blocks with the hardware-assist attributes.
    auto attributes = g7::NdisAdapterAttributesAs<NDIS_MINIPORT_ADAPTER_HARDWARE_ASSIST_ATTRIBUTES>(
        ndis(a), NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_HARDWARE_ASSIST_ATTRIBUTES);
    ASSERT_TRUE(attributes.has_value());
    // NDIS is given the addresses of the two blocks inside the adapter context, so they have to
    // stay in place as long as the adapter is registered.
    EXPECT_EQ(reinterpret_cast<const void*>(attributes->HardwareReceiveFilterCapabilities),
              &n->HwReceiveFilterCapabilities);
    EXPECT_EQ(reinterpret_cast<const void*>(attributes->CurrentReceiveFilterCapabilities),
              &n->CurrentReceiveFilterCapabilities);

    // The whole Config is saved because the rows change three of its keywords.
    const NicConfig saved = n->Config;
    const ULONG savedVersion = n->DriverContext->NdisVersion;
    // VLAN filtering adds bit 8 to the MAC fields, so 1 becomes 9. The lookahead size is 14 only
    // on 6.20 with the split keyword on; 6.85 reports 0 even with it on. Revision and size go
    // together: 1 with 56 bytes on 6.20, 2 with 84 bytes on the later versions.
    const struct {
        const char* what;
        ULONG version;
        ULONG vlanFiltering;
        ULONG lookahead;
        ULONG vmq;
        UCHAR revision;
        USHORT size;
        ULONG properties;
        ULONG macFields;
        ULONG lookaheadSize;
    } cases[] = {
        {"6.20, split, VLAN", G7NIC_NDIS_VERSION_620, 1, 1, 1, 1, 56, 0x3, 9, 14},
        {"6.20, no split", G7NIC_NDIS_VERSION_620, 0, 0, 1, 1, 56, 0x3, 1, 0},
        {"6.85, split, VLAN", G7NIC_NDIS_VERSION_685, 1, 1, 1, 2, 84, 0x3B, 9, 0},
        {"6.30, no VMQ", G7NIC_NDIS_VERSION_630, 0, 0, 0, 2, 84, 0x3B, 1, 0},
    };
    // Both pointers stay good for every row, because the set-up rewrites the blocks where they
    // are.
    const auto* hw = reinterpret_cast<const NDIS_RECEIVE_FILTER_CAPABILITIES*>(&n->HwReceiveFilterCapabilities);
    const auto* current = reinterpret_cast<const NDIS_RECEIVE_FILTER_CAPABILITIES*>(&n->CurrentReceiveFilterCapabilities);
    for (const auto& c : cases) {
        n->DriverContext->NdisVersion = c.version;
        n->Config.VlanFilterEnable = c.vlanFiltering;
        n->Config.LookAheadSplitEnable = c.lookahead;
        n->Config.VmqEnable = c.vmq;
        // The set-up reads the version and the keywords when called, so running it again is enough
        // to rebuild both blocks. Since they are reused, a row also shows that nothing of the
        // previous one remains.
        EXPECT_EQ(G7Nic_SetupRxFilterCapabilities(n), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(hw->Header.Type, NDIS_OBJECT_TYPE_DEFAULT);
        EXPECT_EQ(hw->Header.Revision, c.revision) << c.what;
        EXPECT_EQ(hw->Header.Size, c.size) << c.what;
        EXPECT_EQ(hw->SupportedQueueProperties, c.properties) << c.what;
        EXPECT_EQ(hw->SupportedMacHeaderFields, c.macFields) << c.what;
        EXPECT_EQ(hw->MinLookaheadSplitSize, c.lookaheadSize) << c.what;
        EXPECT_EQ(hw->MaxLookaheadSplitSize, c.lookaheadSize) << c.what;
        EXPECT_EQ(hw->EnabledFilterTypes, 1u);
        EXPECT_EQ(hw->EnabledQueueTypes, 1u);
        EXPECT_EQ(hw->SupportedFilterTests, 1u);
        EXPECT_EQ(hw->SupportedHeaders, 1u);
        EXPECT_GT(hw->NumQueues, 0u);
        EXPECT_LE(hw->NumQueues, 64u);
        // One address filter for each queue, whatever number of queues the adapter has.
        EXPECT_EQ(hw->MaxMacHeaderFilters, hw->NumQueues);
        // Without *VMQ only the current block's header is there.
        EXPECT_EQ(current->Header.Size, c.size) << c.what;
        // The hardware block reports its queues with or without the keyword; only the current
        // block drops to zero.
        EXPECT_EQ(current->NumQueues, c.vmq != 0 ? hw->NumQueues : 0u) << c.what;
    }
    // Put back before the fixture takes the adapter down, so the teardown runs with the settings
    // the adapter was started with.
    n->Config = saved;
    n->DriverContext->NdisVersion = savedVersion;
}

}  // namespace
}  // namespace virttest

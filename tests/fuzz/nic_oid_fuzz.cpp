// OID requests of every kind and length into a running adapter, through NDIS: query,
// set, method, direct and synchronous requests of the OIDs the adapter lists and serves
// (or any other), with buffers of any length and content. After each: a short buffer's
// BytesNeeded must exceed what was given (NDIS resends with it), and no answer claims
// more than the buffer holds.
//
// The machine and its adapter stay up from one input to the next while the inputs share
// a set-up byte, and each input's work is undone after it: what it set of the values the
// adapter answers queries with (interrupt moderation, encapsulation, lookahead, VLAN id,
// multicast list) is set back to what the adapter answered as it came up, and checked by
// asking again; the VM queues it had allocated are freed and their filters cleared, as
// the virtual switch does when a VM goes. Queries change nothing. Whatever else succeeded
// (or pended) as a set or a method (the packet filter, RSS, offloads, power, the NIC
// switch, VPorts, VFs, a power query, which leaves the adapter awaiting the change)
// cannot be undone as NDIS sees it: the adapter is brought up afresh on a new machine
// after such an input, and after every thousandth, so every input starts from a new
// adapter's state and replays alone. A refused set is taken to have changed nothing. As
// each machine ends its adapter is halted and removed, the driver unloaded and the
// machine shut down: a leak or verifier finding is a finding.
//
// Input: one byte of set-up: bits 0-3 the registered NDIS version (6.20 .. 6.85, mod 7);
// bit 7 an adapter that offers VM queues (NDIS with shared memory, a bus child without
// SR-IOV, *VMQ on), with bit 6 *VMQVlanFiltering, bit 5 *VMQLookaheadSplit and bit 4 a
// G8 instead of a G9, so that the receive-filter and queue OIDs reach their parsers.
// Then requests: a byte
// of request kind (bits 0-2) and VPort (bit 3: a revision-2 request naming VPort bits
// 4-7), a byte choosing the OID (255: four bytes of OID follow), two bytes of buffer
// length (little-endian, mod 2048), for a method request two bytes of input length, then
// the buffer's bytes (zeros past the end of the input).
#include <cstddef>
#include <cstring>
#include <optional>
#include <utility>

#include "adapter_fixture.h"
#include "fuzz_input.h"
#include "nic_kept_adapter.h"

#include "g7/ndis_oid.h"
#include "g7/ndis_vmq.h"
#include "nic/oid_list.h"

namespace {

// OIDs served but not listed, and some nobody serves.
constexpr NDIS_OID kUnlisted[] = {
    OID_GEN_RECEIVE_SCALE_PARAMETERS, OID_GEN_HD_SPLIT_PARAMETERS, OID_PD_OPEN_PROVIDER, OID_PD_CLOSE_PROVIDER,
    OID_NDK_STATISTICS, OID_GEN_CURRENT_PACKET_FILTER, OID_GEN_DIRECTED_FRAMES_RCV, 0xFF000001,
};

// The values an input's set is undone for: each is set back to its answer at bring-up.
constexpr NDIS_OID kRestored[] = {
    OID_GEN_INTERRUPT_MODERATION, OID_OFFLOAD_ENCAPSULATION, OID_GEN_CURRENT_LOOKAHEAD,
    OID_GEN_VLAN_ID, OID_802_3_MULTICAST_LIST,
};
constexpr size_t kRestoredCount = sizeof(kRestored) / sizeof(kRestored[0]);

// The VM-queue requests whose work is undone by freeing the queues and clearing the
// filters NDIS holds (and new parameters of a queue other than the default one).
bool IsVmQueueOid(NDIS_OID oid)
{
    return oid == OID_RECEIVE_FILTER_ALLOCATE_QUEUE || oid == OID_RECEIVE_FILTER_QUEUE_ALLOCATION_COMPLETE ||
           oid == OID_RECEIVE_FILTER_SET_FILTER || oid == OID_RECEIVE_FILTER_CLEAR_FILTER ||
           oid == OID_RECEIVE_FILTER_FREE_QUEUE;
}

class OidHarness : public nictest::NicAdapterTest {
public:
    // The NDIS version the driver registers and, for an adapter with VM queues, the
    // set-up bits that choose its chip and registry.
    struct Setup {
        UCHAR minor;
        uint8_t vmq;
        bool operator==(const Setup&) const = default;
    };
    static Setup ReadSetup(g7_fuzz::FuzzInput& in)
    {
        static const UCHAR kMinors[] = {20, 30, 50, 60, 80, 82, 85};
        const uint8_t setup = in.Byte();
        return {kMinors[(setup & 0x0f) % (sizeof(kMinors) / sizeof(kMinors[0]))],
                static_cast<uint8_t>((setup & 0x80) != 0 ? setup & 0xF0 : 0)};
    }

    void TestBody() override {}
    void Begin(const Setup& setup)
    {
        SetUp();
        SetNdisVersion(6, setup.minor);
        {
            g7_fuzz::TracesOff quiet;
            BringUp(setup);
        }
        if (::testing::Test::HasFailure()) return;
        const NDIS_OID* listed = nullptr;
        ULONG listedBytes = 0;
        G7Nic_GetSupportedOidList(0x600 | setup.minor, &listed, &listedBytes);
        oids_.assign(listed, listed + listedBytes / sizeof(NDIS_OID));
        oids_.insert(oids_.end(), std::begin(kUnlisted), std::end(kUnlisted));
        // A value the adapter does not answer is not restored: a set of it that succeeds
        // brings a new adapter.
        for (size_t i = 0; i < kRestoredCount; i++) answers_[i] = Query(kRestored[i]);
        EXPECT_TRUE(g7::NdisVmQueues(ndis(a_)).empty() && g7::NdisVmFilterCount(ndis(a_)) == 0)
            << "a new adapter holds VM queues or filters";
    }
    void End()
    {
        g7_fuzz::TracesOff quiet;
        TearDown();
    }
    // The input's sets of the restored values are set back, its VM queues freed; what
    // cannot be undone is noted for Clean.
    void Reset()
    {
        if (oids_.empty()) return;
        machine().Drain();
        for (size_t i = 0; i < kRestoredCount; i++) {
            if ((restore_ & (1u << i)) == 0) continue;
            std::vector<uint8_t> value = *answers_[i];
            const g7::NdisOidResult r = g7::NdisOidRequest(ndis(a_), NdisRequestSetInformation, kRestored[i], &value);
            machine().Drain();
            if (r.status != NDIS_STATUS_SUCCESS || Query(kRestored[i]) != answers_[i]) changed_ = true;
        }
        if (vm_queues_) {
            for (const auto& [queue, filter] : filters_) (void)g7::NdisVmqClearFilter(ndis(a_), queue, filter);
            for (ULONG queue : g7::NdisVmQueues(ndis(a_))) (void)g7::NdisVmqFreeQueue(ndis(a_), queue);
            machine().Drain();
            if (!g7::NdisVmQueues(ndis(a_)).empty() || g7::NdisVmFilterCount(ndis(a_)) != 0) changed_ = true;
        }
        restore_ = 0;
        vm_queues_ = false;
        filters_.clear();
    }
    bool Clean() const { return !changed_; }

    void Feed(g7_fuzz::FuzzInput& in)
    {
        changed_ = false;
        if (oids_.empty()) return;
        const std::vector<NDIS_OID>& oids = oids_;
        for (int requests = 0; !in.Empty() && requests < 64; requests++) {
            const uint8_t kind = in.Byte();
            const uint8_t choice = in.Byte();
            const NDIS_OID oid = choice == 255 ? in.U32() : oids[choice % oids.size()];
            const size_t length = in.U16() % 2048;
            g7::NdisOidOptions options;
            if (kind & 8) {
                options.revision = NDIS_OID_REQUEST_REVISION_2;
                options.flags = NDIS_OID_REQUEST_FLAGS_VPORT_ID_VALID;
                options.vport_id = kind >> 4;
            }
            NDIS_REQUEST_TYPE type;
            switch (kind & 7) {
            case 0:
            case 4:
                type = NdisRequestQueryInformation;
                break;
            case 1:
            case 5:
                type = NdisRequestSetInformation;
                break;
            case 2:
                type = NdisRequestMethod;
                options.input_length = in.U16() % (length + 1);
                break;
            default:
                type = NdisRequestQueryStatistics;
                break;
            }
            std::vector<uint8_t> buffer(length);
            in.Fill(buffer.data(), buffer.size());
            g7::NdisOidResult r;
            if ((kind & 7) == 4)
                r = g7::NdisDirectOidRequest(ndis(a_), type, oid, &buffer, options);
            else
                r = g7::NdisOidRequest(ndis(a_), type, oid, &buffer, options);
            Note(type, oid, r.status, buffer);
            if (r.status == NDIS_STATUS_PENDING) {
                machine().Drain();
                continue;
            }
            if (r.status == NDIS_STATUS_BUFFER_TOO_SHORT) {
                EXPECT_GT(r.bytes_needed, length) << "OID " << std::hex << oid << " type " << type
                                                  << ": NDIS would resend the same request";
            }
            if (r.status == NDIS_STATUS_SUCCESS) {
                EXPECT_LE(r.bytes_written, length) << "OID " << std::hex << oid;
                if (type == NdisRequestSetInformation) {
                    EXPECT_LE(r.bytes_read, length) << "OID " << std::hex << oid;
                }
            }
            if (::testing::Test::HasFailure()) return;
        }
        machine().Drain();
    }

private:
    // What the request may have changed, and how it is undone.
    void Note(NDIS_REQUEST_TYPE type, NDIS_OID oid, NDIS_STATUS status, const std::vector<uint8_t>& buffer)
    {
        const bool answered = status == NDIS_STATUS_SUCCESS || status == NDIS_STATUS_PENDING;
        if (type == NdisRequestQueryInformation || type == NdisRequestQueryStatistics) {
            if (oid == OID_PNP_QUERY_POWER && answered) changed_ = true;
            return;
        }
        if (type == NdisRequestSetInformation) {
            for (size_t i = 0; i < kRestoredCount; i++)
                if (oid == kRestored[i] && answers_[i].has_value()) {
                    // Set back whatever came of it: a refused set may have changed the value too.
                    restore_ |= 1u << i;
                    return;
                }
        }
        // New parameters of a VM queue go with the queue; the default queue's stay.
        ULONG queue = 0;
        if (oid == OID_RECEIVE_FILTER_QUEUE_PARAMETERS &&
            buffer.size() >= offsetof(NDIS_RECEIVE_QUEUE_PARAMETERS, QueueId) + sizeof(queue))
            memcpy(&queue, buffer.data() + offsetof(NDIS_RECEIVE_QUEUE_PARAMETERS, QueueId), sizeof(queue));
        if (IsVmQueueOid(oid) || queue != 0) {
            vm_queues_ = true;
            // NDIS names the filter; it is cleared before its queue is freed.
            if (oid == OID_RECEIVE_FILTER_SET_FILTER && status == NDIS_STATUS_SUCCESS &&
                buffer.size() >= offsetof(NDIS_RECEIVE_FILTER_PARAMETERS, FilterId) + sizeof(ULONG)) {
                ULONG queue, filter;
                memcpy(&queue, buffer.data() + offsetof(NDIS_RECEIVE_FILTER_PARAMETERS, QueueId), sizeof(queue));
                memcpy(&filter, buffer.data() + offsetof(NDIS_RECEIVE_FILTER_PARAMETERS, FilterId), sizeof(filter));
                filters_.emplace_back(queue, filter);
            }
            return;
        }
        if (answered) changed_ = true;
    }

    // The adapter's answer to a query of OID (nothing when it refused), asked again with
    // the length it says it needs (the VLAN id takes exactly four bytes).
    std::optional<std::vector<uint8_t>> Query(NDIS_OID oid)
    {
        std::vector<uint8_t> buffer(1024);
        g7::NdisOidResult r = g7::NdisOidRequest(ndis(a_), NdisRequestQueryInformation, oid, &buffer);
        if ((r.status == NDIS_STATUS_INVALID_LENGTH || r.status == NDIS_STATUS_BUFFER_TOO_SHORT) &&
            r.bytes_needed != 0) {
            buffer.assign(r.bytes_needed, 0);
            r = g7::NdisOidRequest(ndis(a_), NdisRequestQueryInformation, oid, &buffer);
        }
        machine().Drain();
        if (r.status != NDIS_STATUS_SUCCESS) return std::nullopt;
        buffer.resize(r.bytes_written);
        return buffer;
    }

    // A running adapter with the smallest rings; with VM queues (NDIS with shared memory,
    // no SR-IOV) on the chip and with the settings the set-up asks for.
    void BringUp(const Setup& setup)
    {
        g7::BusChildConfig config = g7::DefaultBusChildConfig(g7::ChipGeneration::G9);
        if (setup.vmq != 0) {
            g7::NdisSetRoutinePresent(machine(), "NdisAllocateSharedMemory", true);
            g7::NdisSetRoutinePresent(machine(), "NdisFreeSharedMemory", true);
            config = g7::DefaultBusChildConfig((setup.vmq & 0x10) != 0 ? g7::ChipGeneration::G8
                                                                       : g7::ChipGeneration::G9);
            config.capability_flags &= ~VBD_CAP_SRIOV;
        }
        a_ = AddBusAdapter(std::move(config));
        for (const auto& [name, value] : g7_fuzz::kSmallestRings) SetAdapterDword(a_, name, value);
        if (setup.vmq != 0) {
            SetAdapterDword(a_, "*VMQ", 1);
            SetAdapterDword(a_, "*VMQVlanFiltering", (setup.vmq & 0x40) != 0 ? 1 : 0);
            SetAdapterDword(a_, "*VMQLookaheadSplit", (setup.vmq & 0x20) != 0 ? 1 : 0);
        }
        EXPECT_EQ(InitializeAdapter(a_), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(g7::NdisRestartAdapter(ndis(a_)), NDIS_STATUS_SUCCESS);
        machine().Drain();
    }

    size_t a_ = 0;
    std::vector<NDIS_OID> oids_;
    std::optional<std::vector<uint8_t>> answers_[kRestoredCount];
    unsigned restore_ = 0;
    bool vm_queues_ = false;
    std::vector<std::pair<ULONG, ULONG>> filters_;  // queue, filter
    bool changed_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    g7_fuzz::FuzzRunKept<g7_fuzz::RenewedEvery1000Inputs<OidHarness>>(data, size);
    return 0;
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    g7_fuzz::KeptMachineFlags(argc, argv);
    return 0;
}

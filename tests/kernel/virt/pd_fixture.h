// A PacketDirect client over one adapter with its iWARP device: it opens a provider
// through the open OID, allocates transmit queues and counters, acquires the receive
// queues, posts and drains PD buffers whose memory is DMA-visible to the adapter, and
// plays the adapter's part on the rings where a test needs completions it chooses.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include <g7_formats.h>

#include "../iwarp/device_test_base.h"
#include "g7/ndis.h"
#include "g7/packet_direct.h"
#include "iwarp/adapter_access.h"
#include "iwarp/cq.h"
#include "iwarp/raw_qp.h"
#include "nic/adapter.h"
#include "pd_client.h"
#include "virt/packet_direct.h"

namespace pdtest {

// Buffers with their frames in DMA-coherent memory of the adapter.
struct PdBuffers {
    std::vector<PD_BUFFER> buffers;
    std::vector<uint8_t> memory;
    ULONG64 bus_base = 0;
};

class PdTest : public iwarptest::DeviceTestBase {
protected:
    static constexpr ULONG kBufferBytes = 2048;

    void StartAdapter(int chip = 5, ULONG rssQueues = 4)
    {
        // The driver resolves the drain-notification routine when it loads.
        g7::NdisSetRoutinePresent(machine(), "NdisMTriggerPDDrainNotification", true);
        a_ = AddBusAdapter(iwarptest::ChipConfig(chip));
        SetAdapterDword(a_, "*NetworkDirect", 1);
        SetAdapterDword(a_, "*NumRSSQueues", rssQueues);
        ASSERT_EQ(InitializeAdapter(a_), NDIS_STATUS_SUCCESS);
        ASSERT_NE(dev(), nullptr);
        started_ = true;
    }
    // While the tests read what the driver wrote into a raw ring, the adapter leaves
    // egress rings alone; the provider's own requests (CQs made and ended) need it.
    void AdapterTakesRequests(bool on)
    {
        if (started_) adapter().SetProcessEgressOnDoorbell(on || !holdRawRings_);
    }
    bool holdRawRings_ = false;
    bool started_ = false;

    void TearDown() override
    {
        AdapterTakesRequests(true);
        for (NDIS_PD_QUEUE* q : txq_) G7PD_PDFreeQueue(q);
        for (G7PD_PROVIDER_CTX* p : acquired_) G7PD_PDOffRssReceiveQueues(p);
        for (NDIS_PD_COUNTER_HANDLE c : counters_) G7PD_PDFreeCounter(c);
        for (G7PD_PROVIDER_CTX* p : providers_) EXPECT_EQ(Close(p), NDIS_STATUS_SUCCESS);
        for (auto& m : dma_) FreeDma(m);
        machine().Drain();
        // A test that skipped before starting the adapter has none to ask.
        if (started_ && dev() != nullptr) {
            EXPECT_TRUE(sim(a_).Faults().empty()) << (sim(a_).Faults().empty() ? "" : sim(a_).Faults()[0]);
        }
        DeviceTestBase::TearDown();
    }

    xriw_dev* dev() { return xriw_adapter_to_dev(nic(a_)); }
    g7::SimAdapter& adapter() { return sim(a_); }

    NDIS_STATUS Open(ULONG flags, ULONG vport, G7PD_PROVIDER_CTX** out, ULONG length = 32, UCHAR revision = 1)
    {
        NDIS_PD_OPEN_PROVIDER_PARAMETERS p = pdclient::OpenParameters(flags, vport);
        NDIS_OID_REQUEST r{};
        r.Header.Revision = revision;
        r.RequestType = NdisRequestMethod;
        r.DATA.METHOD_INFORMATION.Oid = OID_PD_OPEN_PROVIDER;
        r.DATA.METHOD_INFORMATION.InformationBuffer = &p;
        r.DATA.METHOD_INFORMATION.InputBufferLength = length;
        r.DATA.METHOD_INFORMATION.OutputBufferLength = length;
        const NDIS_STATUS s = G7Nic_PDOpenProvider(nic(a_), &r);
        lastDispatch_ = p.ProviderDispatch;
        lastBytesNeeded_ = r.DATA.METHOD_INFORMATION.BytesNeeded;
        if (s == NDIS_STATUS_SUCCESS) {
            *out = static_cast<G7PD_PROVIDER_CTX*>(p.ProviderHandle);
            providers_.push_back(*out);
        }
        return s;
    }
    // The close request over `p`, `length` bytes of it.
    static NDIS_OID_REQUEST CloseRequest(NDIS_PD_CLOSE_PROVIDER_PARAMETERS& p, ULONG length = 16)
    {
        NDIS_OID_REQUEST r{};
        r.Header.Revision = 1;
        r.RequestType = NdisRequestSetInformation;
        r.DATA.SET_INFORMATION.Oid = OID_PD_CLOSE_PROVIDER;
        r.DATA.SET_INFORMATION.InformationBuffer = &p;
        r.DATA.SET_INFORMATION.InformationBufferLength = length;
        return r;
    }
    NDIS_STATUS CloseHandle(size_t adapterIndex, PVOID handle, ULONG length = 16)
    {
        NDIS_PD_CLOSE_PROVIDER_PARAMETERS p = pdclient::CloseParameters(handle);
        NDIS_OID_REQUEST r = CloseRequest(p, length);
        return G7Nic_PDCloseProvider(nic(adapterIndex), &r);
    }
    NDIS_STATUS Close(G7PD_PROVIDER_CTX* p) { return CloseHandle(a_, p); }
    G7PD_PROVIDER_CTX* OpenRss()
    {
        G7PD_PROVIDER_CTX* p = nullptr;
        EXPECT_EQ(Open(0, 0, &p), NDIS_STATUS_SUCCESS);
        return p;
    }

    G7PD_QUEUE_CTX* AllocTx(G7PD_PROVIDER_CTX* p, NDIS_PD_COUNTER_HANDLE counter = nullptr)
    {
        NDIS_PD_QUEUE_PARAMETERS params = pdclient::TransmitQueueParameters(1023, counter);
        NDIS_PD_QUEUE* q = nullptr;
        AdapterTakesRequests(true);
        const NTSTATUS s = G7PD_PDAllocateQueue(p, &params, &q);
        machine().Drain();
        AdapterTakesRequests(false);
        if (s != STATUS_SUCCESS) return nullptr;
        EXPECT_EQ(params.DrainNotificationGranularity, 1u);
        txq_.push_back(q);
        return reinterpret_cast<G7PD_QUEUE_CTX*>(q);
    }
    void FreeTx(G7PD_QUEUE_CTX* q)
    {
        std::erase(txq_, &q->NdisQueue);
        NdisForgetPDQueue(q);
        AdapterTakesRequests(true);
        G7PD_PDFreeQueue(&q->NdisQueue);
        machine().Drain();
        AdapterTakesRequests(false);
    }
    NDIS_PD_COUNTER_HANDLE AllocCounter(G7PD_PROVIDER_CTX* p, ULONG type, USHORT size = 24)
    {
        NDIS_PD_COUNTER_PARAMETERS params{};
        params.Header = {NDIS_OBJECT_TYPE_DEFAULT, 1, size};
        params.Type = type;
        NDIS_PD_COUNTER_HANDLE c = nullptr;
        if (G7PD_PDAllocateCounter(p, &params, &c) != STATUS_SUCCESS) return nullptr;
        counters_.push_back(c);
        return c;
    }
    void FreeCounter(NDIS_PD_COUNTER_HANDLE c)
    {
        std::erase(counters_, c);
        G7PD_PDFreeCounter(c);
    }

    // n buffers of frames in DMA memory, each `length` bytes at data start `start`,
    // filled with `frame` (repeated bytes when shorter), chained in order.
    struct Dma {
        PVOID va = nullptr;
        PHYSICAL_ADDRESS pa{};
        tarnet_dma_mem* handle = nullptr;
    };
    std::vector<PD_BUFFER>& Buffers(ULONG n, ULONG length, const std::vector<uint8_t>& frame = {}, USHORT start = 64)
    {
        Dma m;
        const ULONG stride = std::max<ULONG>(kBufferBytes, (start + length + 63) & ~63u);
        EXPECT_TRUE(NT_SUCCESS(tarnet_alloc_dma_mem(nic(a_), n * stride, &m.va, &m.pa, &m.handle)));
        dma_.push_back(m);
        auto owned = std::make_unique<std::vector<PD_BUFFER>>(n);
        std::vector<PD_BUFFER>& bufs = *owned;
        pdclient::LayBuffers(bufs, static_cast<PUCHAR>(m.va), (ULONG64)m.pa.QuadPart, stride, start, length);
        for (ULONG i = 0; i < n; i++)
            for (ULONG k = 0; k < length && start + k < stride; k++)
                bufs[i].DataBufferVirtualAddress[start + k] = frame.empty() ? (uint8_t)(i + k) : frame[k % frame.size()];
        lists_.push_back(std::move(owned));
        return bufs;
    }
    void FreeDma(Dma& m)
    {
        if (m.handle != nullptr) tarnet_free_dma_mem(nic(a_), m.handle);
        m.handle = nullptr;
    }

    // Plays the adapter: the next transmit completion on the queue's send CQ (the CQ's
    // generation starts at 1 and flips at each wrap).
    void CompleteTx(G7PD_QUEUE_CTX* q)
    {
        xriw_hw_cq& cq = to_xriw_cq(q->Qp->SendCq->IbCq)->cq;
        ULONG& written = txWritten_[q];
        const ULONG at = written % cq.size;
        const ULONG64 gen = (written / cq.size) % 2 == 0 ? 1 : 0;
        uint8_t* e = cq.queue + at * 64;
        std::memset(e, 0, 64);
        G7PutBe64(e + 56, gen << 63 | (0x100 + written));
        written++;
    }
    // Plays the adapter: a received frame of `length` bytes in the next free-list
    // buffer, with the entry's bytes 9, 17, 22 and the hash word as given.
    void CompleteRx(G7PD_QUEUE_CTX* q, USHORT length, UCHAR b9 = 0, UCHAR b17 = 0, UCHAR b22 = 0, ULONG hash = 0)
    {
        G7PD_RX_IQ& iq = q->Qp->RxIq;
        ULONG& written = rxWritten_[q];
        const ULONG at = written % iq.Size;
        const UCHAR gen = (written / iq.Size) % 2 == 0 ? 1 : 0;
        uint8_t* e = iq.Ring + at * 64;
        std::memset(e, 0, 64);
        G7PutBe32(e + 4, hash);
        e[9] = b9;
        G7PutBe16(e + 14, length);
        e[17] = b17;
        e[22] = b22;
        e[56] = (UCHAR)(gen << 7);
        written++;
    }

    std::map<G7PD_QUEUE_CTX*, ULONG> txWritten_;
    std::map<G7PD_QUEUE_CTX*, ULONG> rxWritten_;
    std::vector<G7PD_PROVIDER_CTX*> providers_;
    std::vector<G7PD_PROVIDER_CTX*> acquired_;
    std::vector<NDIS_PD_QUEUE*> txq_;
    std::vector<NDIS_PD_COUNTER_HANDLE> counters_;
    std::vector<Dma> dma_;
    std::vector<std::unique_ptr<std::vector<PD_BUFFER>>> lists_;
    const NDIS_PD_PROVIDER_DISPATCH* lastDispatch_ = nullptr;
    ULONG lastBytesNeeded_ = 0;
    size_t a_ = 0;
};

}  // namespace pdtest

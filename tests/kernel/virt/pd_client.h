// What a PacketDirect client hands a provider, as the PacketDirect tests and g7sim's
// stress run build it: the open and close records of the provider OIDs, a transmit
// queue's parameters, PD buffers laid out over DMA-visible memory, and a frame with a
// local experimental EtherType (no IP, so no hash: it goes to a default queue).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <ndis.h>
#include <ndis/packet_direct.h>

namespace pdclient {

// OID_PD_OPEN_PROVIDER's record: on VPort `vport` when `flags` has
// NDIS_PD_OPEN_PROVIDER_VPORT_ID_VALID, else over the adapter's RSS queues.
inline NDIS_PD_OPEN_PROVIDER_PARAMETERS OpenParameters(ULONG flags, ULONG vport)
{
    NDIS_PD_OPEN_PROVIDER_PARAMETERS p{};
    p.Header = {NDIS_OBJECT_TYPE_DEFAULT, 1, sizeof(p)};
    p.Flags = flags;
    p.VPortId = vport;
    return p;
}

// OID_PD_CLOSE_PROVIDER's record.
inline NDIS_PD_CLOSE_PROVIDER_PARAMETERS CloseParameters(NDIS_PD_PROVIDER_HANDLE provider)
{
    NDIS_PD_CLOSE_PROVIDER_PARAMETERS p{};
    p.Header = {NDIS_OBJECT_TYPE_DEFAULT, 1, sizeof(p)};
    p.ProviderHandle = provider;
    return p;
}

// A transmit queue of `size` entries counted by `counter` (none: null).
inline NDIS_PD_QUEUE_PARAMETERS TransmitQueueParameters(ULONG size = 1023, NDIS_PD_COUNTER_HANDLE counter = nullptr)
{
    NDIS_PD_QUEUE_PARAMETERS p{};
    p.Header = {NDIS_OBJECT_TYPE_DEFAULT, 1, NDIS_PD_QUEUE_PARAMETERS_SIZE};
    p.QueueType = NDIS_PD_QUEUE_TRANSMIT;
    p.QueueSize = size;
    p.CounterHandle = counter;
    return p;
}

// Buffers `stride` bytes apart over memory at `va` (bus address `bus`), each with its
// data at `start`, `length` bytes long, chained in order.
inline void LayBuffers(std::vector<PD_BUFFER>& buffers, PUCHAR va, ULONG64 bus, ULONG stride, USHORT start,
                       ULONG length)
{
    for (size_t i = 0; i < buffers.size(); i++) {
        PD_BUFFER& b = buffers[i];
        b.DataBufferVirtualAddress = va + i * stride;
        b.DataBufferDmaLogicalAddress = bus + i * stride;
        b.DataBufferSize = stride;
        b.DataStart = start;
        b.DataLength = length;
        b.NextPDBuffer = i + 1 < buffers.size() ? &buffers[i + 1] : nullptr;
    }
}

// `length` bytes from `src` to `dst` with EtherType 0x88B5 and payload byte i = seed + i.
inline std::vector<uint8_t> LocalFrame(const uint8_t* dst, const uint8_t* src, size_t length, uint8_t seed)
{
    std::vector<uint8_t> f(length);
    std::memcpy(f.data(), dst, 6);
    std::memcpy(f.data() + 6, src, 6);
    f[12] = 0x88;  // a local experimental EtherType: no IP, so no hash
    f[13] = 0xB5;
    for (size_t i = 14; i < length; i++) f[i] = (uint8_t)(seed + i);
    return f;
}

}  // namespace pdclient

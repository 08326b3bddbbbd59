// Device-side view of a simulated machine's hardware plumbing: register windows that
// READ_REGISTER_*/WRITE_REGISTER_* reach, the bus-address space that DMA adapters hand
// out (common buffers and mappings), and the interrupt lines that IoConnectInterruptEx
// connects. A simulated device (platform/adapter) is written against this interface
// only; driver code never includes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "wdm.h"

namespace g7 {

class Machine;

// --- Register windows -------------------------------------------------------------
// A window is a range of host addresses (page aligned, never touched as memory) whose
// register accesses go to the device. Width is 1, 2, 4 or 8 bytes; offsets are from
// the window's base. An access outside every window is a verifier stop.
class RegisterWindowHandler {
public:
    virtual ~RegisterWindowHandler() = default;
    virtual ULONG64 ReadRegister(ULONG offset, int width) = 0;
    virtual void WriteRegister(ULONG offset, ULONG64 value, int width) = 0;
};

// Maps a window of `length` bytes and returns its base; the handler must outlive it.
PUCHAR MapRegisterWindow(Machine& machine, size_t length, RegisterWindowHandler* handler);
void UnmapRegisterWindow(PUCHAR base);
// True when `address` lies in a mapped register window.
bool IsRegisterAddress(const volatile void* address);
// Gives the window the physical address the bus decodes it at (a BAR), so that
// MmMapIoSpace of that range reaches the window's device.
void SetRegisterWindowPhysical(PUCHAR base, ULONG64 physical);

// --- Bus addresses ----------------------------------------------------------------
// A device's DMA adapter: what AllocateCommonBuffer(Ex) and the mapping calls of its
// driver register, and what the device may reach. Bus addresses are distinct from
// host addresses.
struct DmaAdapterOptions {
    ULONG version = 3;                 // DMA_ADAPTER version the driver sees (AllocateCommonBufferEx from 3)
    bool misalign_common_buffers = false;  // hand out buffers 8 bytes off their page alignment
    bool fail_ex_only = false;         // AllocateCommonBufferEx fails, AllocateCommonBuffer works
};

// Creates a DMA adapter for one device (freed with FreeDmaAdapter or PutDmaAdapter).
PDMA_ADAPTER CreateDmaAdapter(Machine& machine, const DmaAdapterOptions& options = {});
void FreeDmaAdapter(PDMA_ADAPTER adapter);

// The host address of [bus, bus + length) when the whole range lies in one buffer the
// adapter registered; otherwise nullptr (a device turns that into its own fault).
void* TranslateBusAddress(PDMA_ADAPTER adapter, ULONG64 bus, size_t length);
// Number of common buffers and mappings the adapter holds (a leak check for tests).
size_t DmaRegistrationCount(PDMA_ADAPTER adapter);
// Makes [va, va + length) reachable by the adapter's device (a scatter/gather or
// shared-memory mapping) and returns its bus address; UnmapDmaRange ends it.
ULONG64 MapDmaRange(PDMA_ADAPTER adapter, void* va, size_t length);
void UnmapDmaRange(PDMA_ADAPTER adapter, ULONG64 bus);
// The NUMA node the last AllocateCommonBufferEx asked for (MM_ANY_NODE_OK when none).
ULONG LastPreferredNode(PDMA_ADAPTER adapter);

// --- Interrupts -------------------------------------------------------------------
// Interrupt lines belong to a device object (the one whose resources the driver
// connects with IoConnectInterruptEx): one line per message number. Firing a line runs
// the connected service routine on the calling thread with the interrupt spin lock
// held, at the connection's synchronize IRQL (at least the line's), as an interrupt
// would on the processor it targets. Routines sharing a latched line all run; on a
// level-sensitive line the first that claims it ends the chain. When the firing
// thread itself holds the interrupt spin lock (inside KeSynchronizeExecution), the
// routine runs as that lock is released. Firing a line nobody connected, or one that
// was disconnected, is counted (SpuriousInterruptCount) and runs nothing; FireInterrupt
// returns whether a routine claimed the interrupt. A device that goes away
// (DeleteInterruptLines) with interrupts still connected leaves them to the machine's
// shutdown, which reports them, as it reports any interrupt left connected.
void CreateInterruptLines(PDEVICE_OBJECT device, ULONG message_count, KIRQL irql);
void DeleteInterruptLines(PDEVICE_OBJECT device);
bool FireInterrupt(PDEVICE_OBJECT device, ULONG message_number);
// Runs a routine that stands for an interrupt without a line of its own (one the bus
// registered for interrupts the firmware forwards) on the calling thread at `irql`, as
// FireInterrupt runs a connected one: the DPCs it queues run as they would after one.
BOOLEAN RunInterruptRoutine(PKSERVICE_ROUTINE routine, PVOID context, KIRQL irql);
bool InterruptConnected(PDEVICE_OBJECT device, ULONG message_number);
uint64_t SpuriousInterruptCount(PDEVICE_OBJECT device);
// What a fully specified connection names for a line: its vector and IRQL (the bus
// hands these out in its interrupt descriptions). Vectors are unique per machine.
ULONG InterruptVector(PDEVICE_OBJECT device, ULONG message_number);
KIRQL InterruptIrql(PDEVICE_OBJECT device, ULONG message_number);
ULONG InterruptLineCount(PDEVICE_OBJECT device);

}  // namespace g7

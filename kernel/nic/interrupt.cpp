// Interrupts and DPCs of ingress queues.
#include "nic/interrupt.h"

#include "nic/adapter.h"
#include "nic/config.h"
#include "nic/trace_log.h"

// Gives each ingress queue its interrupt index and its DPC, and connects or disconnects its
// interrupt. OwnInterrupts picks the path: when nonzero the driver connects through the kernel,
// when zero the bus does it by command. In the zero case the index is a complement, so a
// forwarding queue id of 5 comes back as -6, and the sign tells it from a real index. Both paths
// lead to the same service routine, which only queues the DPC, so G7Nic_SetQueueDpc has to run
// before the interrupt is connected.
LONG G7Nic_GetQueIntrIndex(VbdChildRecord* Record, GROUP_AFFINITY* DesiredAffinity,
                           NicInterruptDescription* Description)
{
    // Without interrupts of its own the function has the firmware forward its queues'
    // interrupts to the bus's queue, which the complement names.
    if (Record->OwnInterrupts == 0) return ~(LONG)Record->InterruptForwardQueueId;
    VbdCmdBlock block = {};
    VbdCmdPutPtr(&block, VBD_QVEC_RECORD, Record);
    VbdCmdPutPtr(&block, VBD_QVEC_AFFINITY, DesiredAffinity);
    VbdCmdPutPtr(&block, VBD_QVEC_DESCRIPTION, Description);
    G7Nic_VbdSendCommand(Record, G7_GET_QUEUE_VECTOR, &block);
    return Description->InterruptIndex;
}

void G7Nic_SetQueueDpc(NicRespQue* Queue, NicCtx* Adapter, PKDEFERRED_ROUTINE Routine,
                       PPROCESSOR_NUMBER TargetProcessor)
{
    UNREFERENCED_PARAMETER(Adapter);
    Queue->TargetProcessor = *TargetProcessor;
    Queue->DpcRoutine = Routine;
    G7Nic_GetProcessorCoreAffinity(TargetProcessor, &Queue->DesiredAffinity);
    // Initialise first: KeInitializeDpc resets importance and target processor, so the two calls
    // below would be lost if made earlier. The queue itself becomes the routine's deferred
    // context.
    KeInitializeDpc(&Queue->Interrupt.Dpc, Routine, Queue);
    KeSetImportanceDpc(&Queue->Interrupt.Dpc, MediumHighImportance);
    KeSetTargetProcessorDpcEx(&Queue->Interrupt.Dpc, TargetProcessor);
}

NTSTATUS G7Nic_RegisterWdmInterrupt(NicCtx* Adapter, NicRespQue* Queue)
{
    VbdChildRecord* record = &Adapter->ChildRecord;
    if (record->OwnInterrupts != 0) {
        const NicInterruptDescription& d = Queue->InterruptDescription;
        IO_CONNECT_INTERRUPT_PARAMETERS params = {};
        params.Version = CONNECT_FULLY_SPECIFIED_GROUP;
        params.FullySpecified.PhysicalDeviceObject = record->InterruptDevice;
        // The kernel stores the connected object here; G7Nic_DeregisterWdmInterrupt later
        // disconnects through it.
        params.FullySpecified.InterruptObject = &Queue->Interrupt.InterruptObject;
        params.FullySpecified.ServiceRoutine = G7Nic_QueueIsr;
        // Must be the interrupt block, not the queue, because G7Nic_QueueIsr casts its context to
        // that type.
        params.FullySpecified.ServiceContext = &Queue->Interrupt;
        params.FullySpecified.SpinLock = NULL;
        params.FullySpecified.SynchronizeIrql = d.Irql;
        params.FullySpecified.FloatingSave = FALSE;
        params.FullySpecified.ShareVector = TRUE;
        params.FullySpecified.Vector = d.Vector;
        params.FullySpecified.Irql = d.Irql;
        // The bus reports message-signalled vectors with modes above Latched; to the
        // kernel they are latched (edge) interrupts.
        params.FullySpecified.InterruptMode = record->InterruptMode == LevelSensitive ? LevelSensitive : Latched;
        params.FullySpecified.ProcessorEnableMask = (KAFFINITY)d.AffinityMask;
        params.FullySpecified.Group = d.Group;
        NTSTATUS status = IoConnectInterruptEx(&params);
        if (!NT_SUCCESS(status)) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "[nic%u] interrupt registeration failed %#x",
                     G7Nic_AdapterNumber(Adapter), status);
            return status;
        }
        return STATUS_SUCCESS;
    }
    VbdCmdBlock block = {};
    VbdCmdPutPtr(&block, VBD_CONNINT_ROUTINE, (PVOID)G7Nic_QueueIsr);
    VbdCmdPutPtr(&block, VBD_CONNINT_CONTEXT, &Queue->Interrupt);
    // The bus identifies the connection by this id alone when disconnecting, so both commands must
    // send the same value.
    VbdCmdPut16(&block, VBD_CONNINT_ABS_ID, (USHORT)Queue->Header.AbsQueueId);
    G7Nic_VbdSendCommand(record, G7_CONNECT_INTERRUPT, &block);
    return STATUS_SUCCESS;
}

NTSTATUS G7Nic_DeregisterWdmInterrupt(NicCtx* Adapter, NicRespQue* Queue)
{
    VbdChildRecord* record = &Adapter->ChildRecord;
    if (record->OwnInterrupts != 0) {
        // NULL means nothing is connected, so a repeated call succeeds without disconnecting
        // twice.
        if (Queue->Interrupt.InterruptObject != NULL) {
            IO_DISCONNECT_INTERRUPT_PARAMETERS params = {};
            params.Version = CONNECT_FULLY_SPECIFIED_GROUP;
            params.ConnectionContext.InterruptObject = Queue->Interrupt.InterruptObject;
            // This does not remove a DPC that is already queued, so the queue's memory must
            // outlive that DPC.
            IoDisconnectInterruptEx(&params);
            Queue->Interrupt.InterruptObject = NULL;
        }
        return STATUS_SUCCESS;
    }
    VbdCmdBlock block = {};
    VbdCmdPut16(&block, VBD_CONNINT_ABS_ID, (USHORT)Queue->Header.AbsQueueId);
    G7Nic_VbdSendCommand(record, G7_DISCONNECT_INTERRUPT, &block);
    return STATUS_SUCCESS;
}

BOOLEAN G7Nic_QueueIsr(struct _KINTERRUPT* Interrupt, PVOID Context)
{
    UNREFERENCED_PARAMETER(Interrupt);
    NicInterruptBlock* block = (NicInterruptBlock*)Context;
    // Inserting a DPC that is still queued does nothing, so several interrupts can collapse into
    // one run and the routine cannot count on one run per interrupt.
    KeInsertQueueDpc(&block->Dpc, NULL, NULL);
    return TRUE;
}

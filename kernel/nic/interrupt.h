// Interrupts and DPCs of ingress queues: the vector each queue gets, the DPC that does
// its work on its target processor, and the two ways its interrupt is connected (the
// driver's own IoConnectInterruptEx connection, or the bus's, commands 8 and 9).
#pragma once

#include <wdm.h>

#include "nic/bus_commands.h"

struct NicCtx;
struct NicRespQue;
struct NicInterruptDescription;

// The interrupt index a queue's ingress command names: the complement of the bus's
// forwarding queue id when the bus owns the interrupts, else the index command 100 gives
// for the desired affinity (the description is filled then).
LONG G7Nic_GetQueIntrIndex(VbdChildRecord* Record, GROUP_AFFINITY* DesiredAffinity,
                           NicInterruptDescription* Description);

// Connects (disconnects) an ingress queue's interrupt: IoConnectInterruptEx when the
// driver owns its interrupts, else bus command 8 (9).
NTSTATUS G7Nic_RegisterWdmInterrupt(NicCtx* Adapter, NicRespQue* Queue);
NTSTATUS G7Nic_DeregisterWdmInterrupt(NicCtx* Adapter, NicRespQue* Queue);

// Sets up the queue's DPC: routine, context (the queue), medium-high importance and the
// target processor; computes the desired affinity of the processor's core.
void G7Nic_SetQueueDpc(NicRespQue* Queue, NicCtx* Adapter, PKDEFERRED_ROUTINE Routine,
                       PPROCESSOR_NUMBER TargetProcessor);

// The service routine of every ingress queue: Context is the queue's interrupt block;
// all work is in the queue's DPC.
BOOLEAN G7Nic_QueueIsr(struct _KINTERRUPT* Interrupt, PVOID Context);

// Bus command 8 and 9 block offsets.
inline constexpr ULONG VBD_CONNINT_ROUTINE = 0x08;
inline constexpr ULONG VBD_CONNINT_CONTEXT = 0x10;
inline constexpr ULONG VBD_CONNINT_ABS_ID = 0x18;  // u16
// Bus command 100 block offsets.
inline constexpr ULONG VBD_QVEC_RECORD = 0x30;
inline constexpr ULONG VBD_QVEC_AFFINITY = 0x38;
inline constexpr ULONG VBD_QVEC_DESCRIPTION = 0x40;

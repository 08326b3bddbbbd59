// The adapter's pool of 140 work items, WMI request serialisation and the event-log
// writer (qviscsi_write_event_log, declared with the iSCSI library's host layer).
#pragma once

#include "driver/hba.h"

NTSTATUS CreateAndInitializeWorkItems(iSCSIHBAExtension* extension);
void FreeAllWorkItems(iSCSIHBAExtension* extension);
WorkItemEntry* GetWorkItemEntry(iSCSIHBAExtension* extension);
void PutWorkItemEntry(iSCSIHBAExtension* extension, WorkItemEntry* entry);
// Takes an entry, stores the parameters and queues the routine on the delayed work
// queue with the entry as its context; STATUS_INSUFFICIENT_RESOURCES when the pool is
// empty. The routine gives the entry back with PutWorkItemEntry.
NTSTATUS AllocateAndQueueWorkItem(iSCSIHBAExtension* extension, PIO_WORKITEM_ROUTINE routine, PVOID parameter1,
                                  PVOID parameter2);

// Queues `routine` for the connection of `osock` (its work item's first parameter) on a
// pooled entry; with the pool empty the request waits, in order, for the next entry
// given back. A connection's close must not be lost for want of an entry: it holds the
// connection's resources and its SRBs.
void QueueConnectionWorkItem(iSCSIHBAExtension* extension, os_socket* osock, PIO_WORKITEM_ROUTINE routine);
// WMI requests run one at a time at PASSIVE_LEVEL. SerializeWMICommand answers 0: the
// request completes later.
NTSTATUS SerializeWMICommand(iSCSIHBAExtension* extension, PSCSI_REQUEST_BLOCK srb);
// Claims and completes the request `ticket` names; nothing when it was answered already.
void CompleteWMICommand(iSCSIHBAExtension* extension, PSCSI_REQUEST_BLOCK srb,
                        PSCSIWMI_REQUEST_CONTEXT requestContext, LONG ticket, BOOLEAN postProcess, UCHAR srbStatus,
                        ULONG size);
// The ticket of the request its SRB carries now: what a method reads as it starts, and
// keeps with the request wherever it leaves it for a later answer.
LONG WmiRequestTicket(PSCSIWMI_REQUEST_CONTEXT requestContext);
// The one answer of a request that waits for a later completion, claimed before its
// buffer is written, under the ticket kept with it: FALSE when it was answered already
// (its time-out) or its SRB is another request's now, and then neither its buffer nor its
// SRB may be touched. Whoever takes a request from the place a time-out withdraws it from
// (ForgetWmiRequest) claims it under the same lock hold.
BOOLEAN ClaimWMICommand(PSCSIWMI_REQUEST_CONTEXT requestContext, LONG ticket);
// Whether the request `ticket` names is still unanswered. Read under the node lock, where
// its time-out withdraws and claims it, before a method leaves it with a record: one
// answered already must not be left where a later answer writes into its buffer.
BOOLEAN WmiRequestOpen(PSCSIWMI_REQUEST_CONTEXT requestContext, LONG ticket);
// CompleteWMICommand for a request its caller claimed.
void CompleteClaimedWMICommand(iSCSIHBAExtension* extension, PSCSI_REQUEST_BLOCK srb,
                               PSCSIWMI_REQUEST_CONTEXT requestContext, BOOLEAN postProcess, UCHAR srbStatus,
                               ULONG size);
IO_WORKITEM_ROUTINE iSCSIWmiWorkItem;
// Completes every WMI request still waiting to start with the status (adapter stop).
void CompleteQueuedWMICommands(iSCSIHBAExtension* extension, UCHAR srbStatus);
// A WMI request that aged out of the adapter queue (taken off with `ticket`): completed
// SRB_STATUS_TIMEOUT without data, once, whether it still waited to start or was running;
// an answer that comes later completes nothing, and one that came first leaves nothing.
void CompleteTimedOutWMICommand(iSCSIHBAExtension* extension, PSCSI_REQUEST_BLOCK srb, LONG ticket);

// An adapter's resources and the stop, restart and shutdown sequences: the saved-pointer
// table, StopAdapter, the restart and shutdown work items, the processor masks and the
// crash-dump pointers.
#include "driver/trace.h"

#include <netioapi.h>

#include "driver/boot_targets.h"
#include "driver/bus_attach.h"
#include "driver/frame.h"
#include "driver/iser_transport.h"
#include "driver/login.h"
#include "driver/registry.h"
#include "driver/scsi_path.h"
#include "driver/session_resources.h"
#include "driver/task_management.h"
#include "driver/teardown.h"
#include "driver/watchdog.h"
#include "driver/work_items.h"
#include "iscsi/default_node.h"
#include "iscsi/driver_services.h"
#include "iscsi/node.h"
#include "iscsi/session.h"
#include "ndksock.h"

namespace {

constexpr WCHAR kDumpDriverName[] = u"qviserdump.sys";

// Each wait of the stop gives up after this many 1-second steps: a login attempt or a
// connection that never ends must not hold the adapter's removal for ever. The longest
// wait that ends by itself is a login's: 25 s for the link, 5 s before a second connect,
// and the login time-out, 24 s at most.
constexpr ULONG kStopWaitSteps = 120;

bool _WaitUntil(iSCSIHBAExtension* extension, ULONG kind)
{
    for (ULONG step = 0; step < kStopWaitSteps; step++)
        if (IsEventDone(extension, kind)) return true;
    QVISER_TRACE(TRACE_LEVEL_ERROR, QVISER_TRACE_DRIVER, "stop of adapter %p: condition %u unmet after %u s",
                 static_cast<void*>(extension), kind, kStopWaitSteps);
    return false;
}

// Every work item back but the `held` ones the stop's caller runs in (the shutdown work
// item keeps its entry until it ends, so that the removal waits for it).
bool _WaitForWorkItems(iSCSIHBAExtension* extension, LONG held)
{
    if (held == 0) return _WaitUntil(extension, EVENT_ALL_WORK_ITEMS_BACK);
    for (ULONG step = 0; step < kStopWaitSteps; step++) {
        if (ReadAcquire(&extension->workItems.count) >= static_cast<LONG>(ISER_WORK_ITEMS) - held) return true;
        (void)IsEventDone(extension, EVENT_ALL_WORK_ITEMS_BACK);  // a bounded wait on the adapter's event
    }
    QVISER_TRACE(TRACE_LEVEL_ERROR, QVISER_TRACE_DRIVER, "stop of adapter %p: work items still out after %u s",
                 static_cast<void*>(extension), kStopWaitSteps);
    return false;
}

// `lock` is the lock the queue's users take: the node lock for the login queues it
// guards, the queue's own otherwise.
void _FreeLoginQueue(iSCSIHBAExtension* extension, LoginQueue* queue, os_spinlock* lock = NULL)
{
    if (lock == NULL) lock = queue->lock;
    for (;;) {
        os_lock(__func__, lock);
        plogin* record = queue->head;
        if (record != NULL) {
            queue->head = record->next;
            if (queue->head == NULL) queue->tail = NULL;
            queue->count--;
        }
        os_unlock(__func__, lock);
        if (record == NULL) return;
        record->next = NULL;
        // A logout that waits with the record is over with the adapter's stop.
        if (!AnswerPendingLogout(extension, record)) FreeTargetLoginInfo(extension, record);
    }
}

// A logout on every connection in full feature phase. The connections are found under
// the initiator node's lock, each held by a socket reference; their logouts are queued
// once the lock is dropped: queueing one takes that lock (where the logout's routine is
// armed), and a connection the peer left already is answered at once by a routine that
// takes it too. Found in batches; a connection whose logout went out is in the logout
// state and not found again.
void _LogoutAllConnections(iSCSIHBAExtension* extension)
{
    iscsi_node* node = extension->defaultInitiator;
    if (node == NULL) return;
    constexpr ULONG kBatch = 64;
    constexpr ULONG kRounds = 8;
    iscsi_connection* batch[kBatch];
    for (ULONG round = 0; round < kRounds; round++) {
        ULONG count = 0;
        os_lock(__func__, node->lock);
        for (auto* session = static_cast<iscsi_session*>(node->queues[ISCSI_NODE_QUEUE_SESSIONS].head);
             session != NULL && count < kBatch; session = session->next) {
            for (iscsi_connection* connection = session->connections.head; connection != NULL && count < kBatch;
                 connection = connection->next) {
                if (iscsi_connection_state(connection) != ISCSI_CONN_STATE_FULL_FEATURE) continue;
                // As on the SCSI path: a socket whose close began is not taken up again.
                os_lock(__func__, session->lock);
                const bool open = (QviserSocketFlags(&connection->osock) & OS_SOCKET_CLOSE_STARTED) == 0;
                if (open) InterlockedIncrement(&connection->osock.references);
                os_unlock(__func__, session->lock);
                if (open) batch[count++] = connection;
            }
        }
        os_unlock(__func__, node->lock);
        for (ULONG i = 0; i < count; i++) {
            CloseISCSIConnection(batch[i]);
            QviserDropSocketReference(batch[i]);
        }
        if (count < kBatch) return;
    }
}

// Taken once: a failed restart's work item and the removal's stop may both get here.
void _CancelAddressChange(iSCSIHBAExtension* extension)
{
    HANDLE handle = InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&extension->addressChangeHandle), NULL);
    if (handle != NULL) CancelMibChangeNotify2(handle);
}

// The adapter is no longer initialised, and its watchdog stops.
void _EndInitialised(iSCSIHBAExtension* extension)
{
    os_lock(__func__, &extension->adapterLock);
    WriteUCharRelease(&extension->isInitialized, 0);
    StorPortNotification(RequestTimerCall, extension, WatchDogRoutine, 0);
    os_unlock(__func__, &extension->adapterLock);
}

bool _NodeHasSessions(iSCSIHBAExtension* extension)
{
    iscsi_node* node = extension->defaultInitiator;
    os_lock(__func__, node->lock);
    const bool any = node->queues[ISCSI_NODE_QUEUE_SESSIONS].head != NULL;
    os_unlock(__func__, node->lock);
    return any;
}

void _ClearSlot(SavedPointerSlot* slot) { RtlZeroMemory(slot, sizeof(*slot)); }

void _DropAdapterCount()
{
    if (InterlockedDecrement(&QviserDriver.adapterCount) == 0) NdkSockCleanup();
}

}  // namespace

bool AllocResources(iSCSIHBAExtension* extension)
{
    // A restart after a stop finds the adapter still holding what it made before: it
    // keeps that (a second set would leak the first).
    const bool madeNode = extension->defaultInitiator == NULL;
    if (madeNode) {
        extension->defaultInitiator = iscsi_initiator_new();
        if (extension->defaultInitiator == NULL) return false;
        extension->n_name = extension->defaultInitiator->name;
    }
    const bool madeDump = extension->dumpContext == NULL;
    if (madeDump) {
        extension->dumpContext = static_cast<PUCHAR>(os_alloc("AllocResources", ISER_DUMP_CONTEXT_SIZE, 0));
        if (extension->dumpContext == NULL) {
            if (madeNode) {
                iscsi_initiator_free(extension->defaultInitiator);
                extension->defaultInitiator = NULL;
                extension->n_name = NULL;
            }
            return false;
        }
    }
    if (extension->workItems.lock == NULL && !NT_SUCCESS(CreateAndInitializeWorkItems(extension))) {
        if (madeDump) {
            os_free(__func__, extension->dumpContext);
            extension->dumpContext = NULL;
        }
        if (madeNode) {
            iscsi_initiator_free(extension->defaultInitiator);
            extension->defaultInitiator = NULL;
            extension->n_name = NULL;
        }
        return false;
    }
    return true;
}

SavedPointerSlot* GetSavedPointerSlot(SavedPointerSlot* table, iSCSIHBAExtension* extension)
{
    for (ULONG i = 0; i < ISER_SAVED_POINTER_SLOTS; i++)
        if (table[i].owner == extension) return &table[i];
    for (ULONG i = 0; i < ISER_SAVED_POINTER_SLOTS; i++)
        if (table[i].owner == NULL) return &table[i];
    return NULL;
}

void SavePointers(SavedPointerSlot* table, iSCSIHBAExtension* extension)
{
    SavedPointerSlot* slot = GetSavedPointerSlot(table, extension);
    if (slot == NULL) {
        QVISER_TRACE(TRACE_LEVEL_ERROR, QVISER_TRACE_DRIVER, "no saved-pointer slot for adapter %p",
                     static_cast<void*>(extension));
        return;
    }
    slot->restartPointer = extension->restartPointer;
    slot->defaultInitiator = extension->defaultInitiator;
    slot->workPointer = extension->workPointer;
    slot->resourcePointer1 = extension->resourcePointer1;
    slot->resourcePointer2 = extension->resourcePointer2;
    slot->VbdHandle = extension->VbdHandle;
    slot->DmaAdapter = extension->DmaAdapter;
    slot->lastResourcePointer = extension->lastResourcePointer;
    slot->dumpContext = extension->dumpContext;
    slot->owner = extension;
}

namespace {

// Every entry of the pool back: a work item the stop's waits gave up on still uses the
// extension and returns its entry to the pool. Nothing may outlive the extension, so the
// removal waits for it; each of this driver's work items ends by itself (its own waits
// are bounded), and a line is traced every minute meanwhile.
void _WaitForEveryWorkItem(iSCSIHBAExtension* extension)
{
    if (extension->workItems.lock == NULL || KeGetCurrentIrql() >= DISPATCH_LEVEL) return;
    for (ULONG step = 1; !IsEventDone(extension, EVENT_ALL_WORK_ITEMS_BACK); step++)
        if (step % 60 == 0)
            QVISER_TRACE(TRACE_LEVEL_ERROR, QVISER_TRACE_DRIVER, "removal of adapter %p still waits for %d work item(s) out after %u s",
                         static_cast<void*>(extension),
                         static_cast<int>(ISER_WORK_ITEMS) - ReadNoFence(&extension->workItems.count), step);
}

// What a stop that gave up left behind, once no work item runs any more: sessions
// released after it (on the stale list) and, when no session is left on the node to
// refer to them, the login records still queued.
void _FreeLeftovers(iSCSIHBAExtension* extension, bool parked)
{
    if (extension->staleSessions.lock != NULL) FreeAllStaleSessions(extension);
    // A connection released after the stop gave its PDUs to the adapter's pool.
    if (extension->global_pdu_pool.lock != NULL) iscsi_pdu_free_from_global_pool(extension);
    iscsi_node* node = extension->defaultInitiator;
    if (node == NULL || extension->loginq.lock == NULL || _NodeHasSessions(extension)) return;
    _FreeLoginQueue(extension, &extension->loginProcessq, node->lock);
    _FreeLoginQueue(extension, &extension->loginPendingq, node->lock);
    _FreeLoginQueue(extension, &extension->recovery_loginq, node->lock);
    _FreeLoginQueue(extension, &extension->loginq, node->lock);
    if (parked && extension->hiberLoginq.lock != NULL) _FreeLoginQueue(extension, &extension->hiberLoginq, node->lock);
}

// What only the extension itself holds, freed with it.
void _FreeExtensionResources(iSCSIHBAExtension* extension)
{
    FreeAllWorkItems(extension);
    DestroyBootRecv();
    extension->defaultInitiator = NULL;
    extension->n_name = NULL;
    extension->dumpContext = NULL;
    RtlZeroMemory(extension->bootDetails.chapSecret, sizeof(extension->bootDetails.chapSecret));
}

}  // namespace

void FreeResources(SavedPointerSlot* table, iSCSIHBAExtension* extension)
{
    if (extension != NULL) {
        _WaitForEveryWorkItem(extension);
        _FreeLeftovers(extension, true);
    }
    ULONG slotsFreed = 0;
    for (ULONG i = 0; i < ISER_SAVED_POINTER_SLOTS; i++) {
        SavedPointerSlot* slot = &table[i];
        if (slot->owner == NULL || (extension != NULL && slot->owner != extension)) continue;
        RemoveDeviceExtension(slot->owner);
        iscsi_initiator_free(slot->defaultInitiator);
        os_free(__func__, slot->dumpContext);
        if (extension != NULL) _FreeExtensionResources(extension);
        _ClearSlot(slot);
        slotsFreed++;
    }
    // An adapter that found every slot held by others (more adapters than slots) keeps
    // its resources in the extension alone: they go with it all the same.
    if (extension != NULL && slotsFreed == 0 &&
        (extension->defaultInitiator != NULL || extension->dumpContext != NULL || extension->workItems.lock != NULL)) {
        RemoveDeviceExtension(extension);
        if (extension->defaultInitiator != NULL) iscsi_initiator_free(extension->defaultInitiator);
        if (extension->dumpContext != NULL) os_free(__func__, extension->dumpContext);
        _FreeExtensionResources(extension);
    }
    // Each adapter that counted itself gives its reference back once: one given here,
    // or, at the driver's clean-up, one for every slot whose adapter was never freed.
    if (extension != NULL) {
        if (extension->countedAdapter) {
            extension->countedAdapter = 0;
            _DropAdapterCount();
        }
    } else {
        for (ULONG i = 0; i < slotsFreed; i++) _DropAdapterCount();
    }
}

namespace {

// The stop; `held`: work-item entries its caller holds (and gives back once it ends).
void _Stop(iSCSIHBAExtension* extension, LONG held)
{
    WriteUCharRelease(&extension->stopAdapter, 1);
    const bool passive = KeGetCurrentIrql() < DISPATCH_LEVEL;
    // One stop sequence at a time (two shutdown SRBs may each run one): a second is left
    // to the first.
    if (passive && InterlockedExchange(&extension->stopRunning, 1) != 0) {
        QVISER_TRACE(TRACE_LEVEL_INFORMATION, QVISER_TRACE_DRIVER, "adapter %p: stop already running",
                     static_cast<void*>(extension));
        return;
    }
    if (ReadUCharAcquire(&extension->isInitialized) == 0) {
        QVISER_TRACE(TRACE_LEVEL_INFORMATION, QVISER_TRACE_DRIVER, "adapter %p not initialised",
                     static_cast<void*>(extension));
        if (passive) InterlockedExchange(&extension->stopRunning, 0);
        return;
    }
    if (!passive) {
        CompleteAllOutStandingCommands(extension);
        return;
    }
    _CancelAddressChange(extension);
    // WMI requests that have not started will not run on a stopping adapter.
    CompleteQueuedWMICommands(extension, SRB_STATUS_NO_DEVICE);
    _WaitUntil(extension, EVENT_LOGIN_QUEUES_EMPTY);
    _WaitForWorkItems(extension, held);
    _WaitUntil(extension, EVENT_NONE_ESTABLISHING);
    _LogoutAllConnections(extension);
    _WaitUntil(extension, EVENT_NO_CONNECTIONS);
    _WaitForWorkItems(extension, held);
    os_spinlock* nodeLock = extension->defaultInitiator->lock;
    _FreeLoginQueue(extension, &extension->loginPendingq, nodeLock);
    // Records whose attempt never ended, and those of logged-in connections (the waits
    // above gave up): once no session is left on the node, no connection refers to them
    // any more. While one is, freeing them would pull a record from under its connection,
    // whose release frees it: they stay, and the trace says so (the removal frees what
    // is left then).
    if (extension->loginProcessq.head != NULL || extension->loginq.head != NULL) {
        if (!_NodeHasSessions(extension)) {
            _FreeLoginQueue(extension, &extension->loginProcessq, nodeLock);
            _FreeLoginQueue(extension, &extension->loginq, nodeLock);
        } else {
            QVISER_TRACE(TRACE_LEVEL_ERROR, QVISER_TRACE_DRIVER, "stop: %d login records left in process, %d logged in",
                         extension->loginProcessq.count, extension->loginq.count);
        }
    }
    // Lost sessions waiting for a recovery round: no round comes once the adapter stops.
    _FreeLoginQueue(extension, &extension->recovery_loginq, nodeLock);
    if (!extension->iBFTBooted) QviscsiTakeRegistryBackup(extension);
    FreeAllStaleSessions(extension);
    iscsi_pdu_free_from_global_pool(extension);
    IserVbdStop(extension);
    IserVbdDetach(extension);
    _EndInitialised(extension);
    InterlockedExchange(&extension->stopRunning, 0);
}

}  // namespace

void StopAdapter(iSCSIHBAExtension* extension) { _Stop(extension, 0); }

// The restart and shutdown work items give their entry back last: the removal waits for
// every entry before it frees what they use.
void EndFailedRestart(iSCSIHBAExtension* extension)
{
    // The stop skips an adapter not initialised: what the restart started (the
    // address-change registration, the watchdog) ends here, or it would outlive the
    // adapter and call into its freed extension.
    _CancelAddressChange(extension);
    _EndInitialised(extension);
}

void RestartHandler(PDEVICE_OBJECT DeviceObject, PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    auto* entry = static_cast<WorkItemEntry*>(Context);
    iSCSIHBAExtension* extension = entry->extension;
    if (IserVbdAttach(extension) == 0) {
        SetProcInfo(extension);
        DoHiberLogins(extension);
        IserVbdQueryLinkState(extension);
    } else {
        QVISER_TRACE(TRACE_LEVEL_ERROR, QVISER_TRACE_BUS, "bus attach failed at restart");
        EndFailedRestart(extension);
    }
    PutWorkItemEntry(extension, entry);
}

void ShutdownHandler(PDEVICE_OBJECT DeviceObject, PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    auto* entry = static_cast<WorkItemEntry*>(Context);
    iSCSIHBAExtension* extension = entry->extension;
    // Each work item completes the SRB it was queued for: a second power request may
    // have taken the extension's slot meanwhile.
    auto* srb = static_cast<PSCSI_REQUEST_BLOCK>(entry->parameter1);
    const auto ticket = static_cast<LONG>(reinterpret_cast<ULONG_PTR>(entry->parameter2));
    InterlockedCompareExchangePointer(reinterpret_cast<PVOID volatile*>(&extension->powerRequest), NULL, srb);
    _Stop(extension, 1);
    // Completed once: a stop that outlived the SRB's age on srbq had it completed (timed
    // out) by the watchdog, which took it off the queue; the SRB is not read then.
    if (TakeSRBFromAdapterQueue(extension, srb, ticket)) {
        srb->SrbStatus = SRB_STATUS_SUCCESS;
        InterlockedIncrement(&extension->startIoShutdown);
        QvStorPortCompleteRequest(extension, srb);
    }
    PutWorkItemEntry(extension, entry);
}

void SetProcInfo(iSCSIHBAExtension* extension)
{
    const VbdChildRecord& child = extension->bus.child;
    extension->firstProcessorsPad = 0;
    const ULONG count = child.ProcessorCount < 64 ? child.ProcessorCount : 64;
    extension->firstProcessorsMask = count >= 64 ? ~0ULL : ((1ULL << count) - 1);
    GROUP_AFFINITY affinity = {};
    USHORT nodeCount = 0;
    KeQueryNodeActiveAffinity(child.NumaNode, &affinity, &nodeCount);
    extension->processorGroup = affinity.Group;
    extension->nodeProcessorMask = 0;
    const ULONG divisor = child.ProcessorDivisor;
    for (ULONG e = 0; e < 64; e++) {
        if ((affinity.Mask & (1ULL << e)) == 0) continue;
        const ULONG bit = divisor != 0 ? e / divisor : e;
        extension->nodeProcessorMask |= 1ULL << bit;
    }
}

void DumpPointers(PSCSI_REQUEST_BLOCK srb, iSCSIHBAExtension* extension)
{
    // The record goes only into a buffer that holds it.
    if (srb->DataBuffer == NULL || srb->DataTransferLength < sizeof(MINIPORT_DUMP_POINTERS)) {
        srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
        return;
    }
    auto* dump = static_cast<PMINIPORT_DUMP_POINTERS>(srb->DataBuffer);
    RtlZeroMemory(dump, sizeof(*dump));
    dump->Version = DUMP_MINIPORT_VERSION_1;
    dump->Size = sizeof(MINIPORT_DUMP_POINTERS);
    RtlCopyMemory(dump->DriverName, kDumpDriverName, sizeof(kDumpDriverName) - sizeof(WCHAR));
    dump->CommonBufferSize = ISER_DUMP_CONTEXT_SIZE;
    dump->MiniportPrivateDumpData = extension->dumpContext;
    dump->AdapterInterfaceType = PCIBus;
    dump->SystemIoBusNumber = extension->systemIoBusNo;
    dump->MaximumTransferLength = 0;
    dump->NumberOfPhysicalBreaks = 0;
    dump->AlignmentMask = 3;
    dump->NumberOfAccessRanges = 1;
    dump->NumberOfBuses = 1;
    dump->Master = TRUE;
    dump->MapBuffers = STOR_MAP_NON_READ_WRITE_BUFFERS;
    dump->MaximumNumberOfTargets = 1;
    if (extension->dumpContext != NULL)
        RtlCopyMemory(&dump->MappedRegisterBase, extension->dumpContext + CRASH_DUMP_REGISTER_MAPPING,
                      sizeof(dump->MappedRegisterBase));
    srb->SrbStatus = SRB_STATUS_SUCCESS;
}

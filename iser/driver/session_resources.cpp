// Session resources: the driver-wide ISID table, each normal session's 1,024 command
// contexts and 100 PDU data buffers (handed on to the next session through the
// stale-session list), source ports, the adapter list, the adapter's queues and locks,
// the crash-dump context and counted wide names.
#include "driver/session_resources.h"

#include "driver/boot_targets.h"

#include "iscsi/driver_services.h"
#include "iscsi/linked_queue.h"
#include "iscsi/node.h"
#include "iscsi/scsi_command.h"
#include "iscsi/session.h"

namespace {

// The lock pointer refers to storage in the same structure, so the structure must stay where it is
// while the queue is in use. The pointer doubles as a "set up" mark: _TakeStaleSession and
// _InitLoginQueueUnlessHeld test it for null before they look at the list. Head and tail are left
// to the caller.
void _InitQueue(os_spinlock** lock, os_spinlock* storage, LONG* count)
{
    *lock = storage;
    os_lock_init(__func__, storage);
    *count = 0;
}

// Records still linked are dropped without being freed, so a queue that may hold some has to go
// through _InitLoginQueueUnlessHeld instead.
void _InitLoginQueue(LoginQueue* queue)
{
    _InitQueue(&queue->lock, &queue->lockStorage, &queue->count);
    queue->head = queue->tail = NULL;
}

// The stale session at the head of the list, taken off it, or null.
iscsi_session* _TakeStaleSession(iSCSIHBAExtension* adapter)
{
    SessionList* list = &adapter->staleSessions;
    // A null lock means InitializeAdapterQueuesAndLocks has not set the list up yet; it is treated
    // as empty.
    if (list->lock == NULL) return NULL;
    os_lock(__func__, list->lock);
    iscsi_session* session = list->head;
    if (session != NULL) {
        list->head = session->next;
        // With the last session gone the tail must go too, or it would still point at a session
        // the caller now owns and may free.
        if (list->head == NULL) list->tail = NULL;
        list->count--;
        session->next = NULL;
    }
    os_unlock(__func__, list->lock);
    return session;
}

// Copies bytes rather than storing through a cast pointer, so the offset needs no alignment. The
// value keeps the machine's byte order, and the caller answers for the offset being inside the
// buffer.
void _Put32(PUCHAR base, ULONG offset, ULONG value) { RtlCopyMemory(base + offset, &value, sizeof(value)); }
void _Put64(PUCHAR base, ULONG offset, ULONG64 value) { RtlCopyMemory(base + offset, &value, sizeof(value)); }

// Copies a text field without its terminating NUL, at most `size` bytes.
void _PutText(PUCHAR base, ULONG offset, ULONG size, const char* text)
{
    // No NUL is written: a shorter text ends at the zeros PrepareCrashDumpContext put there first,
    // and one that fills the field has no terminator. A 5-character name in a 256-byte field
    // copies 5 bytes and leaves 251 zero.
    const size_t length = strnlen(text, size);
    RtlCopyMemory(base + offset, text, length);
}

}  // namespace

// ---------------------------------------------------------------------------
// ISIDs.

NTSTATUS AddISID(iSCSIHBAExtension* adapter, ULONG64 isid)
{
    // Remembered here so that the event log is written only after the spinlock is released.
    bool exhausted = false;
    os_lock(__func__, &QviserDriver.isidLock);
    // The table size serves as "no free slot seen", since no valid index can equal it.
    ULONG free = ISER_ISID_TABLE_SIZE;
    // The scan goes on past the first free slot because a duplicate may sit further on. With slots
    // {A, 0, B}, adding B notes slot 1 as free, then meets B in slot 2 and fails without storing
    // anything.
    for (ULONG i = 0; i < ISER_ISID_TABLE_SIZE; i++) {
        if (QviserDriver.isidTable[i] == isid) {
            os_unlock(__func__, &QviserDriver.isidLock);
            return STATUS_UNSUCCESSFUL;
        }
        if (QviserDriver.isidTable[i] == 0 && free == ISER_ISID_TABLE_SIZE) free = i;
    }
    if (free != ISER_ISID_TABLE_SIZE)
        QviserDriver.isidTable[free] = isid;
    else
        exhausted = true;
    os_unlock(__func__, &QviserDriver.isidLock);
    if (exhausted)
        qviscsi_write_event_log(adapter != NULL ? adapter->FDO : NULL, ISCSI_EVENT_WARNING, "isid table exhausted");
    return STATUS_SUCCESS;
}

// Zero marks a slot as free for AddISID, and the other entries are not moved. Stopping at the
// first match is enough because AddISID refuses an ISID already in the table. An unknown ISID is
// logged after the lock is released and reported as a failure.
NTSTATUS RemoveISID(iSCSIHBAExtension* adapter, ULONG64 isid)
{
    os_lock(__func__, &QviserDriver.isidLock);
    for (ULONG i = 0; i < ISER_ISID_TABLE_SIZE; i++) {
        if (QviserDriver.isidTable[i] == isid) {
            QviserDriver.isidTable[i] = 0;
            os_unlock(__func__, &QviserDriver.isidLock);
            return STATUS_SUCCESS;
        }
    }
    os_unlock(__func__, &QviserDriver.isidLock);
    qviscsi_write_event_log(adapter != NULL ? adapter->FDO : NULL, ISCSI_EVENT_WARNING,
                            "isid missing in isid table 0x%llx", static_cast<unsigned long long>(isid));
    return STATUS_UNSUCCESSFUL;
}

// ---------------------------------------------------------------------------
// Command contexts and PDU data.

PVOID AllocateMemoryForSC(iSCSIHBAExtension* adapter)
{
    UNREFERENCED_PARAMETER(adapter);
    // All contexts come as one block, so they are freed together by FreeSCs and never singly. They
    // are unusable until CreateSCs has set them up.
    return os_alloc(__func__, sizeof(iscsi_scsi_command) * ISER_COMMAND_CONTEXTS, 0);
}

// The session's pool must be initialized first. It is all or nothing: if the 41st allocation
// fails, the 40 buffers already in the pool are freed again.
NTSTATUS CreatePDUData(iscsi_session* session)
{
    for (ULONG i = 0; i < ISER_PDU_DATA_BUFFERS; i++) {
        auto* buffer = static_cast<UCHAR*>(os_alloc(__func__, ISCSI_SGLIST_BUFFER_BLOCK, 0));
        if (buffer == NULL) {
            FreeAllPDUData(session);
            return STATUS_UNSUCCESSFUL;
        }
        iscsi_sglist_pool_put(&session->pdu_data, buffer);
    }
    return STATUS_SUCCESS;
}

// Finds the memory for a session: a stale session's block and buffers if there is one, else fresh
// allocations. Without `commands` only PDU buffers are made. InitializeSession has to follow,
// since the contexts in the block are not yet set up or on the free list.
BOOLEAN AllocResourcesForSession(iscsi_session* session, BOOLEAN commands)
{
    iSCSIHBAExtension* adapter = session->adapter;
    iscsi_sglist_pool_init(&session->pdu_data);
    session->sglist_buffer_pool = &session->pdu_data;
    if (commands) {
        if (iscsi_session* stale = _TakeStaleSession(adapter)) {
            session->command_block = stale->command_block;
            // Ownership of the block moves to the new session; from here only that session may
            // free it.
            stale->command_block = NULL;
            // The new session gets as many buffers as the stale pool still held; the number is not
            // topped up to ISER_PDU_DATA_BUFFERS.
            while (UCHAR* buffer = iscsi_sglist_pool_get(&stale->pdu_data))
                iscsi_sglist_pool_put(&session->pdu_data, buffer);
            // The stale session itself can go only now, as its pool is part of it and was being
            // drained until here.
            os_free(__func__, stale);
            return TRUE;
        }
        session->command_block = AllocateMemoryForSC(adapter);
        if (session->command_block == NULL) {
            qviscsi_write_event_log(adapter != NULL ? adapter->FDO : NULL, ISCSI_EVENT_ERROR,
                                    "Memory allocation error for session resources");
            return FALSE;
        }
    }
    // CreatePDUData has already freed its own buffers, so the command block is what is left to
    // undo. Clearing the pointer keeps a later InitializeSession or FreeSCs from touching freed
    // memory.
    if (!NT_SUCCESS(CreatePDUData(session))) {
        os_free(__func__, session->command_block);
        session->command_block = NULL;
        qviscsi_write_event_log(adapter != NULL ? adapter->FDO : NULL, ISCSI_EVENT_ERROR,
                                "Memory allocation error for session resources");
        return FALSE;
    }
    return TRUE;
}

// Runs after AllocResourcesForSession. The free list and its lock must be ready before CreateSCs
// appends to it. Without a block the list stays empty and GetSC answers null.
void InitializeSession(iscsi_session* session, BOOLEAN commands)
{
    iscsi_scmd_queue* free = &session->free_commands;
    free->lock = &free->lock_storage;
    os_lock_init(__func__, free->lock);
    free->count = 0;
    free->head = free->tail = NULL;
    if (commands && session->command_block != NULL) CreateSCs(session);
}

// Wipes and relinks every context, so none may be in use. This is also what makes a stale
// session's block usable again: its contexts still name the old session until they are rewritten
// here. The appends take no lock, so the session must not yet be visible to other threads.
void CreateSCs(iscsi_session* session)
{
    auto* contexts = static_cast<iscsi_scsi_command*>(session->command_block);
    for (ULONG i = 0; i < ISER_COMMAND_CONTEXTS; i++) {
        iscsi_scsi_command* command = &contexts[i];
        RtlZeroMemory(command, sizeof(*command));
        command->session = session;
        command->adapter = session->adapter;
        command->lock = &command->lock_storage;
        iscsi_pduq_init(&command->data_queue);
        iscsi_pduq_init(&command->keep_queue);
        iscsi_queue::append(&session->free_commands, command);
    }
}

// Answers null when the list is empty or not set up, and callers must expect that. Only the link
// is cleared; the other fields are as the last user left them.
iscsi_scsi_command* GetSC(iscsi_session* session)
{
    iscsi_scmd_queue* free = &session->free_commands;
    if (free->lock == NULL) return NULL;
    os_lock(__func__, free->lock);
    iscsi_scsi_command* command = free->head;
    if (command != NULL) {
        free->head = command->next;
        if (free->head == NULL) free->tail = NULL;
        free->count--;
        command->next = NULL;
    }
    os_unlock(__func__, free->lock);
    return command;
}

// The context must come from this session's own block and be returned once: a second append of a
// listed context would corrupt the links. The list must be set up, as its lock is used without a
// null check.
void PutSC(iscsi_session* session, iscsi_scsi_command* command)
{
    iscsi_scmd_queue* free = &session->free_commands;
    os_lock(__func__, free->lock);
    iscsi_queue::append(free, command);
    os_unlock(__func__, free->lock);
}

// Stops at the first empty answer, so it also suits a partly filled pool, as when CreatePDUData
// fails midway. A buffer that is out of the pool at this moment is not reached.
void FreeAllPDUData(iscsi_session* session)
{
    for (ULONG i = 0; i < ISER_PDU_DATA_BUFFERS; i++) {
        UCHAR* buffer = session->pdu_data.lock != NULL ? iscsi_sglist_pool_get(&session->pdu_data) : NULL;
        if (buffer == NULL) return;
        os_free(__func__, buffer);
    }
}

// The free list's links lie inside the block, so the list is reset rather than walked. No command
// of the session may still be in use.
void FreeSCs(iscsi_session* session)
{
    os_free(__func__, session->command_block);
    session->command_block = NULL;
    session->free_commands.head = session->free_commands.tail = NULL;
    session->free_commands.count = 0;
    FreeAllPDUData(session);
}

// Each session is unlinked under the list's lock but freed after it is released, so the lock is
// never held across the frees.
void FreeAllStaleSessions(iSCSIHBAExtension* adapter)
{
    while (iscsi_session* session = _TakeStaleSession(adapter)) {
        FreeSCs(session);
        os_free(__func__, session);
    }
}

// ---------------------------------------------------------------------------
// Source ports, the adapter list, queues and locks.

int GetSourcePortNumber(iSCSIHBAExtension* adapter)
{
    int port = -1;
    os_lock(__func__, &adapter->sourcePortLock);
    // The search starts after the port handed out last, so a port just given back is not reused at
    // once. Index 511 yields port 2560, and the next search wraps to index 0, port 2049. The loop
    // looks at each slot once and leaves -1 when all are taken.
    ULONG index = adapter->nextFindIndex % ISER_SOURCE_PORTS;
    for (ULONG looked = 0; looked < ISER_SOURCE_PORTS; looked++, index = (index + 1) % ISER_SOURCE_PORTS) {
        if (adapter->sourcePorts[index] != 0) continue;
        adapter->sourcePorts[index] = 1;
        adapter->nextFindIndex = (index + 1) % ISER_SOURCE_PORTS;
        port = static_cast<int>(ISER_FIRST_SOURCE_PORT + index);
        break;
    }
    os_unlock(__func__, &adapter->sourcePortLock);
    return port;
}

void PutSourcePortNumber(iSCSIHBAExtension* adapter, int port)
{
    // Also turns away the -1 of a failed GetSourcePortNumber, which would otherwise index before
    // the table. Port 2060 maps to slot 11.
    if (port < static_cast<int>(ISER_FIRST_SOURCE_PORT) ||
        port >= static_cast<int>(ISER_FIRST_SOURCE_PORT + ISER_SOURCE_PORTS)) {
        os_trace(1, "source port %d is not one of ours\n", port);
        return;
    }
    os_lock(__func__, &adapter->sourcePortLock);
    adapter->sourcePorts[port - ISER_FIRST_SOURCE_PORT] = 0;
    os_unlock(__func__, &adapter->sourcePortLock);
}

void AddDeviceExtension(iSCSIHBAExtension* adapter)
{
    os_lock(__func__, &QviserDriver.adapterListLock);
    for (ULONG i = 0; i < ISER_MAX_ADAPTERS; i++) {
        if (QviserDriver.adapters[i] == NULL) {
            QviserDriver.adapters[i] = adapter;
            // Without this the adapter would be entered in every free slot.
            break;
        }
    }
    os_unlock(__func__, &QviserDriver.adapterListLock);
}

// The other adapters keep their slots, so the table can have gaps and a walk over it must skip
// null entries.
void RemoveDeviceExtension(iSCSIHBAExtension* adapter)
{
    os_lock(__func__, &QviserDriver.adapterListLock);
    for (ULONG i = 0; i < ISER_MAX_ADAPTERS; i++)
        if (QviserDriver.adapters[i] == adapter) QviserDriver.adapters[i] = NULL;
    os_unlock(__func__, &QviserDriver.adapterListLock);
}

namespace {

// A restart after a stop that gave up may find records still queued (an attempt that
// never ended holds one): the queue keeps them rather than losing them.
void _InitLoginQueueUnlessHeld(LoginQueue* queue)
{
    // Only a queue that was set up before and still holds a record is kept, along with its lock
    // and count. A null lock means first use, and an empty queue is simply set up again.
    if (queue->lock != NULL && queue->head != NULL) return;
    _InitLoginQueue(queue);
}

}  // namespace

NTSTATUS InitializeAdapterQueuesAndLocks(iSCSIHBAExtension* adapter)
{
    // Records parked for hibernation survive a restart.
    if (!ReadUCharAcquire(&adapter->isRestarting)) _InitLoginQueue(&adapter->hiberLoginq);
    _InitLoginQueueUnlessHeld(&adapter->loginq);
    _InitLoginQueueUnlessHeld(&adapter->recovery_loginq);
    _InitLoginQueueUnlessHeld(&adapter->loginPendingq);
    _InitLoginQueueUnlessHeld(&adapter->loginProcessq);
    // Unlike the login queues, srbq is reset unconditionally. Any SRB still linked would be lost,
    // and the locks below must not be held by anyone when they are initialized again.
    InitializeListHead(&adapter->srbq);
    os_lock_init(__func__, &adapter->srbqLock);
    os_lock_init(__func__, &adapter->watchdogLock);
    os_lock_init(__func__, &adapter->linkLock);
    os_lock_init(__func__, &adapter->targetIdLock);
    os_lock_init(__func__, &adapter->establishLock);
    os_lock_init(__func__, &adapter->sourcePortLock);
    os_lock_init(__func__, &adapter->adapterLock);
    SrbExtQueue* wmi = &adapter->wmiQueue;
    _InitQueue(&wmi->lock, &wmi->lockStorage, &wmi->count);
    wmi->head = wmi->tail = NULL;
    SessionList* stale = &adapter->staleSessions;
    // Sessions released after a stop's clean-up went to the list; a restart frees them.
    if (stale->lock != NULL) FreeAllStaleSessions(adapter);
    // Must come after the frees above, which still need the old lock and head.
    _InitQueue(&stale->lock, &stale->lockStorage, &stale->count);
    stale->head = stale->tail = NULL;
    iscsi_pduq_init(&adapter->global_pdu_pool);
    for (ULONG id = 0; id < ISER_MAX_TARGETS; id++) os_lock_init(__func__, &adapter->targetLocks[id]);
    // A synchronization event resets itself: one set wakes one waiter. It starts unsignaled.
    KeInitializeEvent(&adapter->adapterEvent, SynchronizationEvent, FALSE);
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// The crash-dump context.

void PrepareCrashDumpContext(iSCSIHBAExtension* adapter)
{
    PUCHAR context = adapter->dumpContext;
    if (context == NULL) return;
    // Removes values of an earlier call and supplies the zeros that end the text fields, since
    // _PutText writes no terminator.
    RtlZeroMemory(context, CRASH_DUMP_CONTEXT_END);
    const BootSessionDetails& boot = adapter->bootDetails;
    const VbdChildRecord& child = adapter->bus.child;
    // Only the first IPv4 address is recorded, or 0 when the adapter has none.
    _Put32(context, CRASH_DUMP_LOCAL_IPV4, adapter->NumV4Address != 0 ? adapter->IpV4Address[0].address : 0);
    _Put32(context, CRASH_DUMP_TARGET_IPV4, boot.targetIpv4);
    _Put32(context, CRASH_DUMP_TARGET_PORT, boot.targetPort);
    const USHORT portIndex = child.PortIds[VBD_PORT_ID_PORT_INDEX];
    _Put32(context, CRASH_DUMP_PORT_INDEX, portIndex);
    _Put32(context, CRASH_DUMP_AUTH_TYPE, boot.AuthType);
    _Put32(context, CRASH_DUMP_VLAN_ENABLED, boot.vlanEnabled);
    _Put32(context, CRASH_DUMP_VLAN_ID, boot.vlanId);
    // The name fields adjoin (0x01C + 256 = 0x11C), so the size limit is what keeps a long name
    // out of the next field.
    _PutText(context, CRASH_DUMP_TARGET_NAME, 256, boot.targetName);
    _PutText(context, CRASH_DUMP_INITIATOR_NAME, 256, boot.initiatorName);
    _PutText(context, CRASH_DUMP_CHAP_NAME, 256, boot.chapName);
    // The dump-mode login needs the boot CHAP secret: the boot login record's, or the one
    // recorded when the boot target came back under another record.
    const plogin* bootLogin = BootLoginOf(adapter);
    _PutText(context, CRASH_DUMP_CHAP_SECRET, CRASH_DUMP_CHAP_SECRET_SIZE,
             bootLogin != NULL ? bootLogin->Password : boot.chapSecret);
    RtlCopyMemory(context + CRASH_DUMP_MAC, adapter->PermanentMACAddress, 6);
    RtlCopyMemory(context + CRASH_DUMP_NEXT_HOP_MAC, boot.nextHopMac, 6);
    // The port index is stored a second time as one byte, which keeps only its low 8 bits.
    context[CRASH_DUMP_PORT_INDEX_BYTE] = static_cast<UCHAR>(portIndex);
    context[CRASH_DUMP_HEADER_DIGEST] = boot.headerDigest;
    context[CRASH_DUMP_DATA_DIGEST] = boot.dataDigest;
    _Put64(context, CRASH_DUMP_REGISTER_BASE, child.RegisterBase);
    // The pointer value itself is stored, so it is of use only while that mapping exists.
    _Put64(context, CRASH_DUMP_REGISTER_MAPPING, reinterpret_cast<ULONG64>(child.RegisterMapping));
    _Put32(context, CRASH_DUMP_REGISTER_LENGTH, child.RegisterLength);
}

// ---------------------------------------------------------------------------
// Counted wide names.

void ConvertAsciiToWideName(CountedWideName* wide, const char* name)
{
    // Counts bytes, not characters, and always the full array: 223 units of 2 bytes make 446,
    // however short the name is.
    wide->length = sizeof(wide->name);
    // Does not stop at a NUL, so `name` must have 223 readable bytes. The cast to UCHAR prevents
    // sign extension: byte 0xE9 becomes 0x00E9 rather than 0xFFE9.
    for (ULONG i = 0; i < 223; i++) wide->name[i] = static_cast<UCHAR>(name[i]);
}

// Keeps the low byte of each unit, so 0x0141 becomes 0x41. Exactly 223 bytes are written with no
// terminator added; the caller provides the room and, for a full-length name, the ending NUL.
void ConvertWideNameToAscii(char* name, const CountedWideName* wide)
{
    for (ULONG i = 0; i < 223; i++) name[i] = static_cast<char>(wide->name[i] & 0xFF);
}

void CopyWideName(CountedWideName* destination, const CountedWideName* source)
{
    RtlCopyMemory(destination, source, sizeof(*destination));
}

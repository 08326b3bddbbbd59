// The iSER transport between the iSCSI library and the RDMA endpoint library.
#include "driver/iser_transport.h"

#include <g7_formats.h>

#include "driver/login.h"
#include "driver/teardown.h"
#include "driver/trace.h"
#include "driver/work_items.h"
#include "iscsi/node.h"
#include "iscsi/scsi_command.h"

namespace {

QviserRdmaContext* _Context(iscsi_connection* connection)
{
    return static_cast<QviserRdmaContext*>(connection->osock.rdma_context);
}

// The highest set bit of a non-empty mask.
ULONG _HighestBit(ULONG64 mask) { return 63u - static_cast<ULONG>(__builtin_clzll(mask)); }

}  // namespace

ULONG64 QviserTakeProcessor(iSCSIHBAExtension* adapter, GROUP_AFFINITY* affinity, USHORT* fromFirst)
{
    ULONG64 bit = 0;
    *fromFirst = 0;
    RtlZeroMemory(affinity, sizeof(*affinity));
    os_lock(__func__, &adapter->adapterLock);
    if (adapter->nodeProcessorMask != 0) {
        bit = 1ULL << _HighestBit(adapter->nodeProcessorMask);
        adapter->nodeProcessorMask &= ~bit;
        affinity->Group = adapter->processorGroup;
    } else if (adapter->firstProcessorsMask != 0) {
        bit = 1ULL << _HighestBit(adapter->firstProcessorsMask);
        adapter->firstProcessorsMask &= ~bit;
        affinity->Group = adapter->firstProcessorsPad;
        *fromFirst = 1;
    }
    os_unlock(__func__, &adapter->adapterLock);
    // With both masks used up the connection runs on processor 0 and holds no bit.
    affinity->Mask = bit != 0 ? bit : 1;
    return bit;
}

void QviserReturnProcessor(iSCSIHBAExtension* adapter, ULONG64 bit, USHORT fromFirst)
{
    if (bit == 0) return;
    os_lock(__func__, &adapter->adapterLock);
    if (fromFirst)
        adapter->firstProcessorsMask |= bit;
    else
        adapter->nodeProcessorMask |= bit;
    os_unlock(__func__, &adapter->adapterLock);
}

namespace {

// Registers the command's data buffer for the peer's access; null registration on error.
NTSTATUS _Register(QviserRdmaContext* context, iscsi_scsi_command* command, ULONG peerAccess,
                   NdkSockMrEntry** registration)
{
    *registration = NULL;
    if (command->data_mdl == NULL) return STATUS_INVALID_PARAMETER;
    return NdkSockRegisterBuffer(context->endpoint, static_cast<PMDL>(command->data_mdl), command->expected_length,
                                 peerAccess, registration);
}

}  // namespace

void QviserSetEndpointLimits(void)
{
    NdkSockLimits limits;
    limits.ReceiveDepthCap = QVISER_RECEIVE_DEPTH_CAP;
    limits.SendDepthCap = QVISER_SEND_DEPTH_CAP;
    limits.RegisteredBufferCap = QVISER_REGISTERED_BUFFER_CAP;
    NdkSockSetLimits(&limits, sizeof(limits));
}

NTSTATUS QviserEstablishRdmaConnection(iSCSIHBAExtension* adapter, iscsi_session* session,
                                       iscsi_connection* connection, const SOCKADDR_INET* local)
{
    UNREFERENCED_PARAMETER(session);
    USHORT fromFirst = 0;
    GROUP_AFFINITY affinity;
    const ULONG64 bit = QviserTakeProcessor(adapter, &affinity, &fromFirst);
    // Held by the connection from now on, so that its release gives it back whenever
    // that comes.
    connection->osock.processor_bit = bit;
    connection->osock.processor_mask = fromFirst;

    NTSTATUS status = QviserNdkConnect(adapter, connection, local, &affinity);
    if (NT_SUCCESS(status)) status = QviserSendLoginRequest(adapter, connection);
    if (NT_SUCCESS(status)) {
        LARGE_INTEGER timeout;
        timeout.QuadPart = -10'000'000LL;
        if (KeWaitForSingleObject(&connection->osock.event, Executive, KernelMode, FALSE, &timeout) ==
            STATUS_SUCCESS)
            return STATUS_SUCCESS;
        status = QVISER_NO_LOGIN_RESPONSE;
    }
    connection->osock.processor_bit = 0;
    QviserReturnProcessor(adapter, bit, fromFirst);
    QVISER_TRACE(TRACE_LEVEL_ERROR, QVISER_TRACE_DRIVER, "iSER connection failed: %#x", static_cast<unsigned>(status));
    return status;
}

NTSTATUS QviserNdkConnect(iSCSIHBAExtension* adapter, iscsi_connection* connection, const SOCKADDR_INET* local,
                          GROUP_AFFINITY* affinity)
{
    auto* context = static_cast<QviserRdmaContext*>(QviserAllocatePool(sizeof(QviserRdmaContext), QVISER_TAG_RCTX));
    if (context == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    os_socket* osock = &connection->osock;
    osock->rdma_context = context;
    context->osock = osock;
    context->adapter = adapter;

    SOCKADDR_INET remote;
    RtlZeroMemory(&remote, sizeof(remote));
    ULONG localLength = sizeof(SOCKADDR_IN);
    if (connection->address_family == ISCSI_ADDRESS_IPV4) {
        remote.Ipv4.sin_family = AF_INET;
        remote.Ipv4.sin_port = connection->target_port;
        remote.Ipv4.sin_addr.s_addr = connection->target_ipv4;
    } else {
        remote.Ipv6.sin6_family = AF_INET6;
        remote.Ipv6.sin6_port = connection->target_port;
        RtlCopyMemory(&remote.Ipv6.sin6_addr, connection->target_ipv6, 16);
        localLength = sizeof(SOCKADDR_IN6);
    }
    SOCKADDR_INET localAddress;
    RtlZeroMemory(&localAddress, sizeof(localAddress));
    RtlCopyMemory(&localAddress, local, localLength);

    NTSTATUS status = NdkSockCreate(adapter->NetIfIdx, QviserDisconnectCallback, QviserReceiveCallback,
                                    QviserRdmaClosedCallback, context, affinity, &context->endpoint);
    if (NT_SUCCESS(status)) {
        const UCHAR privateData[ISER_PRIVATE_DATA_LENGTH] = {ISER_PRIVATE_DATA_FLAGS, 0, 0, 0};
        status = NdkSockConnect(context->endpoint, reinterpret_cast<const SOCKADDR*>(&localAddress),
                                reinterpret_cast<const SOCKADDR*>(&remote), privateData, sizeof(privateData));
    }
    if (NT_SUCCESS(status) && connection->session != NULL) {
        // A response with no receive posted ends the connection (RFC 7145): the commands
        // in flight stay within the receives, the rest wait in the session's queue.
        const ULONG receives = context->endpoint->ReceiveBufferCount;
        connection->session->command_limit =
            receives > QVISER_UNSOLICITED_RECEIVES ? receives - QVISER_UNSOLICITED_RECEIVES : 1;
    }
    if (!NT_SUCCESS(status)) {
        if (context->endpoint != NULL) NdkSockClose(context->endpoint);
        osock->rdma_context = NULL;
        QviserFreePool(context, QVISER_TAG_RCTX);
    }
    return status;
}

NTSTATUS QviserSendLoginRequest(iSCSIHBAExtension* adapter, iscsi_connection* connection)
{
    iscsi_session* session = connection->session;
    os_lock(__func__, session->state_lock);
    QviserSetSocketFlags(&connection->osock, OS_SOCKET_ESTABLISHED);
    os_unlock(__func__, session->state_lock);
    InterlockedIncrement(reinterpret_cast<volatile LONG*>(&adapter->NoOfConnections));
    if (iscsi_connection_clear_flags(connection, ISCSI_CONNECTION_SEND_LOGIN) == 0) return STATUS_SUCCESS;
    return QueueISCSICommand(ISCSI_COMMAND_LOGIN, connection, NULL, NULL);
}

void QviserCloseRdmaConnection(iscsi_connection* connection)
{
    os_socket* osock = &connection->osock;
    QviserRdmaContext* context = _Context(connection);
    iSCSIHBAExtension* adapter = connection->session != NULL ? connection->session->adapter : NULL;
    if (adapter != NULL) {
        QviserReturnProcessor(adapter, osock->processor_bit, osock->processor_mask);
        osock->processor_bit = 0;
    }
    QVISER_TRACE(TRACE_LEVEL_INFORMATION, QVISER_TRACE_DRIVER, "closing the RDMA connection of %p",
                 static_cast<void*>(connection));
    if (context == NULL) return;
    if (context->endpoint != NULL) NdkSockClose(context->endpoint);
    osock->rdma_context = NULL;
    QviserFreePool(context, QVISER_TAG_RCTX);
}

int QviserSendPdus(iscsi_socket* isock, iscsi_pdu_queue* queue, iscsi_pdu_queue* keep)
{
    iscsi_connection* connection = isock->connection;
    while (iscsi_pdu* pdu = iscsi_pduq_dequeue(queue)) {
        if (connection->session != NULL) InterlockedIncrement64(&connection->session->pdus_sent);
        iscsi_pduq_enqueue(keep != NULL ? keep : &connection->sent, pdu);
        const NTSTATUS status = QviserSendCurrentPdu(isock, pdu);
        if (!NT_SUCCESS(status)) return static_cast<int>(status);
    }
    return 0;
}

NTSTATUS QviserSendCurrentPdu(iscsi_socket* isock, iscsi_pdu* pdu)
{
    iscsi_connection* connection = isock->connection;
    QviserRdmaContext* context = _Context(connection);
    if (context == NULL || context->endpoint == NULL || ReadAcquire(&context->endpoint->State) != NdkSockConnected ||
        (QviserSocketFlags(&connection->osock) & OS_SOCKET_CLOSING) != 0)
        return STATUS_INVALID_DEVICE_STATE;
    iSCSIHBAExtension* adapter = context->adapter;

    RtlZeroMemory(pdu->iser_header, ISER_HEADER_SIZE);
    pdu->iser_header[0] = ISER_OPCODE_CONTROL;
    PMDL first = pdu->header_mdl;
    first->Next = NULL;
    ULONG length = ISCSI_BHS_SIZE;
    NTSTATUS status = STATUS_SUCCESS;

    if (pdu->opcode == ISCSI_OP_SCSI_CMD) {
        status = QviserPrepareForIo(adapter, context, pdu, &length);
    } else if (pdu->data_length != 0 && pdu->sg_count != 0 && pdu->sglist[0].length != 0) {
        // Every other PDU carries the data its BHS announces (a login or text segment, a
        // NOP-Out's echo, a Data-Out's burst) in the same Send.
        const UCHAR pad = (pdu->flags & ISCSI_PDU_SG_POOL_BUFFERS) != 0 ? 1 : 0;
        PMDL second = pdu->second_mdl;
        status = QviserInitializeDataMdl(adapter, pdu->sglist, pdu->sg_count, pad, second);
        if (NT_SUCCESS(status)) {
            first->Next = second;
            length += second->ByteCount;
        }
    }
    if (!NT_SUCCESS(status)) {
        QVISER_TRACE(TRACE_LEVEL_ERROR, QVISER_TRACE_IO, "PDU 0x%02x not sent: %#x", pdu->opcode,
                     static_cast<unsigned>(status));
        return status;
    }
    length += ISER_HEADER_SIZE;
    // The endpoint's close waits for every completion, so a PDU given back here is back
    // before the connection's release returns its pools.
    if ((pdu->flags & ISCSI_PDU_RELEASE_WHEN_SENT) != 0)
        status = NdkSockSend(context->endpoint, first, length, 0, 0, pdu, QviserSendReleaseCallback);
    else
        status = NdkSockSend(context->endpoint, first, length, 0, 0, context, QviserSendCompleteCallback);
    if (NT_SUCCESS(status) && connection->session != NULL) InterlockedAdd64(&connection->session->bytes_sent, length);
    return status == STATUS_PENDING ? STATUS_SUCCESS : status;
}

NTSTATUS QviserInitializeDataMdl(iSCSIHBAExtension* adapter, iscsi_sglist_entry* sglist, ULONG count, UCHAR pad,
                                 PMDL mdl)
{
    UCHAR* base = sglist[0].address;
    ULONG total = 0;
    for (ULONG i = 0; i < count; i++) {
        if (sglist[i].address != base + total) return STATUS_INVALID_PARAMETER;
        total += sglist[i].length;
        if (total > ISER_MAX_CONTROL_DATA) return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (pad && (total & 3) != 0) {
        const ULONG padding = 4 - (total & 3);
        RtlZeroMemory(base + total, padding);
        total += padding;
        InterlockedIncrement(&adapter->padCount);
    }
    if (total > ISER_MAX_CONTROL_DATA) return STATUS_INSUFFICIENT_RESOURCES;
    mdl->Next = NULL;
    mdl->MdlFlags = 0;
    mdl->ByteCount = total;
    mdl->StartVa = PAGE_ALIGN(base);
    mdl->ByteOffset = BYTE_OFFSET(base);
    mdl->Size = static_cast<CSHORT>(sizeof(MDL) + sizeof(PFN_NUMBER) * ADDRESS_AND_SIZE_TO_SPAN_PAGES(base, total));
    MmBuildMdlForNonPagedPool(mdl);
    return STATUS_SUCCESS;
}

NTSTATUS QviserPrepareForIo(iSCSIHBAExtension* adapter, QviserRdmaContext* context, iscsi_pdu* pdu, ULONG* length)
{
    UNREFERENCED_PARAMETER(adapter);
    iscsi_scsi_command* command = pdu->command;
    if (command == NULL) return STATUS_SUCCESS;
    if ((command->flags & ISCSI_SCMD_WRITE) != 0) return QviserPrepareForWrite(context, pdu, length);
    if ((command->flags & ISCSI_SCMD_READ) != 0) return QviserPrepareForRead(context, pdu);
    return STATUS_SUCCESS;
}

NTSTATUS QviserPrepareForRead(QviserRdmaContext* context, iscsi_pdu* pdu)
{
    iscsi_scsi_command* command = pdu->command;
    NdkSockMrEntry* registration = NULL;
    const NTSTATUS status = _Register(context, command, NDKSOCK_PEER_WRITES, &registration);
    if (!NT_SUCCESS(status)) {
        QVISER_TRACE(TRACE_LEVEL_ERROR, QVISER_TRACE_IO, "read registration failed: %#x", static_cast<unsigned>(status));
        return status;
    }
    command->read_registration = registration;
    pdu->iser_header[0] |= ISER_FLAG_READ;
    G7PutBe32(pdu->iser_header + ISER_HDR_READ_STAG, registration->Token);
    G7PutBe64(pdu->iser_header + ISER_HDR_READ_BASE, registration->BaseAddress);
    return STATUS_SUCCESS;
}

NTSTATUS QviserPrepareForWrite(QviserRdmaContext* context, iscsi_pdu* pdu, ULONG* length)
{
    iscsi_scsi_command* command = pdu->command;
    const ULONG immediate = command->immediate_length;
    if (immediate != 0) {
        // The immediate data follows the BHS in the same Send, straight from the
        // request's buffer.
        if (command->data_mdl == NULL) return STATUS_INVALID_PARAMETER;
        pdu->header_mdl->Next = static_cast<PMDL>(command->data_mdl);
        *length += immediate;
    }
    if (immediate >= command->expected_length) return STATUS_SUCCESS;
    NdkSockMrEntry* registration = NULL;
    const NTSTATUS status = _Register(context, command, NDKSOCK_PEER_READS, &registration);
    if (!NT_SUCCESS(status)) {
        pdu->header_mdl->Next = NULL;
        QVISER_TRACE(TRACE_LEVEL_ERROR, QVISER_TRACE_IO, "write registration failed: %#x",
                     static_cast<unsigned>(status));
        return status;
    }
    command->write_registration = registration;
    pdu->iser_header[0] |= ISER_FLAG_WRITE;
    G7PutBe32(pdu->iser_header + ISER_HDR_WRITE_STAG, registration->Token);
    G7PutBe64(pdu->iser_header + ISER_HDR_WRITE_BASE, registration->BaseAddress + immediate);
    return STATUS_SUCCESS;
}

namespace {

// The SCSI command a PDU that carries status names (a SCSI Response, or a Data-In with
// the S bit), held, with the region the target moved its data through detached: it must
// be closed to the target before the command completes. `*detached` is that region.
iscsi_scsi_command* _TakeEndingCommand(iscsi_session* session, const UCHAR* bhs, NdkSockMrEntry** detached)
{
    const UCHAR opcode = bhs[0] & ISCSI_BHS_OPCODE_MASK;
    const bool response = opcode == ISCSI_OP_SCSI_RSP;
    *detached = NULL;
    if (!response && !(opcode == ISCSI_OP_SCSI_DATA_IN && (bhs[1] & 0x01) != 0)) return NULL;
    const ULONG itt = iscsi_get_be32(bhs + 16);
    os_lock(__func__, session->active_commands.lock);
    iscsi_scsi_command* command = iscsi_scmdq_find_by_itt_nolock(&session->active_commands, itt, ISCSI_SCMD_KIND_SCSI);
    // Held until the PDU is handled: a reset's clean-up on the watchdog may end the
    // command meanwhile. A command whose status came already keeps its state.
    if (command != NULL) iscsi_scsi_command_hold(command);
    if (command != NULL && !iscsi_scsi_command_answered(command)) {
        // Detached by exchange: a time-out or reset may release them at the same time.
        // What a SCSI Response ends moved by RDMA, untracked until now; a Data-In's own
        // data is counted as it lands.
        if ((command->flags & ISCSI_SCMD_READ) != 0 &&
            (*detached = static_cast<NdkSockMrEntry*>(InterlockedExchangePointer(
                 reinterpret_cast<PVOID volatile*>(&command->read_registration), NULL))) != NULL) {
            if (response)
                command->remaining -= (*detached)->Length < command->remaining ? (*detached)->Length : command->remaining;
        } else if (response && (command->flags & ISCSI_SCMD_WRITE) != 0 &&
                   (*detached = static_cast<NdkSockMrEntry*>(InterlockedExchangePointer(
                        reinterpret_cast<PVOID volatile*>(&command->write_registration), NULL))) != NULL) {
            const ULONG moved = (*detached)->Length - command->immediate_length;
            command->remaining -= moved < command->remaining ? moved : command->remaining;
        }
    }
    os_unlock(__func__, session->active_commands.lock);
    if (command == NULL)
        QVISER_TRACE(TRACE_LEVEL_WARNING, QVISER_TRACE_IO, "status PDU 0x%02x for unknown ITT 0x%08x", opcode, itt);
    return command;
}

}  // namespace

void QviserReceiveCallback(PVOID Context, PVOID Data, ULONG Bytes, UCHAR Invalidated, ULONG Token)
{
    auto* context = static_cast<QviserRdmaContext*>(Context);
    os_socket* osock = context->osock;
    iscsi_connection* connection = osock->connection;
    iscsi_session* session = connection->session;
    if ((QviserSocketFlags(osock) & OS_SOCKET_CLOSE_STARTED) != 0) return;
    const UCHAR* message = static_cast<const UCHAR*>(Data);
    // A message too short for its headers cannot be an iSER PDU: the peer broke the
    // protocol, and the connection ends.
    if (Bytes < ISER_MESSAGE_HEADERS) {
        QVISER_TRACE(TRACE_LEVEL_ERROR, QVISER_TRACE_IO, "message of %lu bytes closes the connection",
                     static_cast<unsigned long>(Bytes));
        iscsi_node* node = session->adapter->defaultInitiator;
        os_lock(__func__, node->lock);
        MarkConnectionAsClosed(connection, 0, 1, QVISER_CLOSE_PROTOCOL_ERROR);
        os_unlock(__func__, node->lock);
        return;
    }
    const UCHAR* bhs = message + ISER_HEADER_SIZE;
    const UCHAR opcode = bhs[0] & ISCSI_BHS_OPCODE_MASK;
    NdkSockMrEntry* detached = NULL;
    iscsi_scsi_command* held = _TakeEndingCommand(session, bhs, &detached);
    // Not invalidated by the peer (a Send with Invalidate of this very region): the region
    // must not stay open to it once the command completes, so it is invalidated before the
    // PDU is handed on.
    if (detached != NULL && !(Invalidated && Token == detached->Token)) {
        NdkSockReleaseBuffer(context->endpoint, detached, 1);
        detached = NULL;
    }
    if (opcode == ISCSI_OP_LOGIN_RSP) KeSetEvent(&osock->event, IO_NO_INCREMENT, FALSE);
    InterlockedAdd64(&session->bytes_received, Bytes);
    InterlockedIncrement64(&session->pdus_received);
    // A SCSI Response goes on with its command; a Data-In finds (and holds) its own as its
    // header is read.
    CreateNonDdpIscsiPdu(connection, bhs, message + ISER_MESSAGE_HEADERS, Bytes - ISER_MESSAGE_HEADERS,
                         opcode == ISCSI_OP_SCSI_RSP ? held : NULL);
    if (held != NULL) iscsi_scsi_command_release(held);
    if (detached != NULL) NdkSockReleaseBuffer(context->endpoint, detached, 0);
    if ((QviserSocketFlags(osock) & OS_SOCKET_CLOSE_STARTED) == 0) ii_process_new_scmd(session);
}

void QviserDisconnectCallback(PVOID Context)
{
    auto* context = static_cast<QviserRdmaContext*>(Context);
    os_socket* osock = context->osock;
    iscsi_connection* connection = osock->connection;
    iSCSIHBAExtension* adapter = context->adapter;
    // The record is read and marked under the node lock: a logout takes and clears the
    // mark under it, and the connection's release takes the record from the socket (and
    // frees it) under it. This runs from the endpoint's disconnect work item, at
    // PASSIVE_LEVEL; the pending connect's routine is called once the lock is dropped.
    os_spinlock* nodeLock = adapter->defaultInitiator->lock;
    os_lock(__func__, nodeLock);
    auto* record = static_cast<plogin*>(osock->login);
    if ((QviserSocketFlags(osock) & OS_SOCKET_CLOSE_STARTED) != 0 || record == NULL) {
        os_unlock(__func__, nodeLock);
        return;
    }
    record->disconnected = 1;
    if (record->connectPending) {
        record->connectPending = 0;
        void (*pendingFn)(iscsi_connection*, PVOID) = record->pendingCompletionFn;
        PVOID pendingContext = record->pendingCompletionContext;
        os_unlock(__func__, nodeLock);
        if (pendingFn != NULL) pendingFn(connection, pendingContext);
        return;
    }
    const NTSTATUS status = MarkConnectionAsClosed(connection, 0, 2, QVISER_CLOSE_DISCONNECTED);
    os_unlock(__func__, nodeLock);
    if (!NT_SUCCESS(status))
        QVISER_TRACE(TRACE_LEVEL_WARNING, QVISER_TRACE_DRIVER, "disconnect: connection already closing");
}

void QviserRdmaClosedCallback(PVOID Endpoint)
{
    auto* endpoint = static_cast<NdkSocket*>(Endpoint);
    auto* context = static_cast<QviserRdmaContext*>(endpoint->Context);
    if (context == NULL) return;
    AllocateAndQueueWorkItem(context->adapter, QviserRdmaClosedWorkItem, NULL, NULL);
}

void QviserRdmaClosedWorkItem(PDEVICE_OBJECT DeviceObject, PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    auto* entry = static_cast<WorkItemEntry*>(Context);
    TearAllConnections(entry->extension);
    PutWorkItemEntry(entry->extension, entry);
}

void QviserSendCompleteCallback(NTSTATUS Status, PVOID Context)
{
    UNREFERENCED_PARAMETER(Status);
    UNREFERENCED_PARAMETER(Context);
}

void QviserSendReleaseCallback(NTSTATUS Status, PVOID Context)
{
    UNREFERENCED_PARAMETER(Status);
    iscsi_connection_send_done(static_cast<iscsi_pdu*>(Context));
}

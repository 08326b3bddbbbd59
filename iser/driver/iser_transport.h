// The iSER transport: one RDMA endpoint per iSCSI connection, every PDU one Send behind a
// 28-byte iSER header, data buffers registered and advertised in that header, received
// messages handed to the iSCSI library.
#pragma once

#include <ndksock.h>

#include "iscsi/driver_services.h"
#include "iscsi/session.h"

// The context of one connection's endpoint (pool tag "rctx").
struct QviserRdmaContext {
    NdkSocket* endpoint;
    os_socket* osock;
    iSCSIHBAExtension* adapter;
};

constexpr ULONG QVISER_TAG_RCTX = 'xtcr';  // "rctx"

// The iSER header in front of every sent BHS (big-endian fields).
constexpr ULONG ISER_HEADER_SIZE = 28;
constexpr UCHAR ISER_OPCODE_CONTROL = 0x10;
constexpr UCHAR ISER_FLAG_WRITE = 0x08;
constexpr UCHAR ISER_FLAG_READ = 0x04;
constexpr ULONG ISER_HDR_WRITE_STAG = 4;
constexpr ULONG ISER_HDR_WRITE_BASE = 8;
constexpr ULONG ISER_HDR_READ_STAG = 16;
constexpr ULONG ISER_HDR_READ_BASE = 20;
static_assert(ISER_HEADER_SIZE == ISCSI_ISER_HEADER_SIZE);
static_assert(ISER_HDR_READ_BASE + 8 == ISER_HEADER_SIZE);
// A received message: iSER header, BHS, then the data segment.
constexpr ULONG ISER_MESSAGE_HEADERS = ISER_HEADER_SIZE + ISCSI_BHS_SIZE;
static_assert(ISER_MESSAGE_HEADERS == 76);

// The connect's private data: the initiator's base offsets are tagged virtual addresses,
// and the target may invalidate with its response.
constexpr UCHAR ISER_PRIVATE_DATA_FLAGS = 0x80;
constexpr ULONG ISER_PRIVATE_DATA_LENGTH = 4;

// Largest login or text data segment, padding included.
constexpr ULONG ISER_MAX_CONTROL_DATA = 8192;

// Connection flag of the driver: the Login Request goes out once the transport connected.
constexpr ULONG ISCSI_CONNECTION_SEND_LOGIN = 0x80;

// No Login Response within a second of the connect.
constexpr NTSTATUS QVISER_NO_LOGIN_RESPONSE = 15;

// The socket's flags as the receive and send paths read them, beside the close that
// sets them on another thread.
inline ULONG QviserSocketFlags(os_socket* osock)
{
    return static_cast<ULONG>(ReadAcquire(reinterpret_cast<LONG volatile*>(&osock->flags)));
}
inline void QviserSetSocketFlags(os_socket* osock, ULONG bits)
{
    InterlockedOr(reinterpret_cast<LONG volatile*>(&osock->flags), static_cast<LONG>(bits));
}
inline void QviserClearSocketFlags(os_socket* osock, ULONG bits)
{
    InterlockedAnd(reinterpret_cast<LONG volatile*>(&osock->flags), static_cast<LONG>(~bits));
}

// The endpoint library's caps for qviserx64's endpoints: what one iSCSI connection needs
// (a read and a write registration for each command in flight), within what the adapters
// can give.
constexpr ULONG QVISER_RECEIVE_DEPTH_CAP = 256;
constexpr ULONG QVISER_SEND_DEPTH_CAP = 256;
constexpr ULONG QVISER_REGISTERED_BUFFER_CAP = 128;
void QviserSetEndpointLimits(void);
// Receives of a connection kept free of command responses: for NOP-Ins, asynchronous
// messages, rejects and task management responses.
constexpr ULONG QVISER_UNSOLICITED_RECEIVES = 4;

// Takes the processor of a new connection: the highest of the node's processors, else the
// highest of the first processors; its bit (0 when both masks are used up: processor 0,
// nothing held) and the affinity. QviserReturnProcessor puts the bit back.
ULONG64 QviserTakeProcessor(iSCSIHBAExtension* adapter, GROUP_AFFINITY* affinity, USHORT* fromFirst);
void QviserReturnProcessor(iSCSIHBAExtension* adapter, ULONG64 bit, USHORT fromFirst);

NTSTATUS QviserEstablishRdmaConnection(iSCSIHBAExtension* adapter, iscsi_session* session,
                                       iscsi_connection* connection, const SOCKADDR_INET* local);
NTSTATUS QviserNdkConnect(iSCSIHBAExtension* adapter, iscsi_connection* connection, const SOCKADDR_INET* local,
                          GROUP_AFFINITY* affinity);
NTSTATUS QviserSendLoginRequest(iSCSIHBAExtension* adapter, iscsi_connection* connection);
void QviserCloseRdmaConnection(iscsi_connection* connection);

// The library's send hook.
int QviserSendPdus(iscsi_socket* isock, iscsi_pdu_queue* queue, iscsi_pdu_queue* keep);
NTSTATUS QviserSendCurrentPdu(iscsi_socket* isock, iscsi_pdu* pdu);
// Sets the MDL over the data of `count` virtually contiguous entries; with `pad` the
// length is rounded up to a multiple of 4 (the padding zeroed; the buffer is the PDU's
// own). STATUS_INVALID_PARAMETER for entries that are not contiguous,
// STATUS_INSUFFICIENT_RESOURCES above ISER_MAX_CONTROL_DATA.
NTSTATUS QviserInitializeDataMdl(iSCSIHBAExtension* adapter, iscsi_sglist_entry* sglist, ULONG count, UCHAR pad,
                                 PMDL mdl);
NTSTATUS QviserPrepareForIo(iSCSIHBAExtension* adapter, QviserRdmaContext* context, iscsi_pdu* pdu, ULONG* length);
NTSTATUS QviserPrepareForRead(QviserRdmaContext* context, iscsi_pdu* pdu);
NTSTATUS QviserPrepareForWrite(QviserRdmaContext* context, iscsi_pdu* pdu, ULONG* length);

NDKSOCK_ON_DISCONNECT QviserDisconnectCallback;
NDKSOCK_ON_RECEIVE QviserReceiveCallback;
NDKSOCK_ON_ADAPTER_PAUSE QviserRdmaClosedCallback;
NDKSOCK_COMPLETION QviserSendCompleteCallback;
// The completion of a PDU nothing acknowledges (the context is the PDU): back to its pool.
NDKSOCK_COMPLETION QviserSendReleaseCallback;
IO_WORKITEM_ROUTINE QviserRdmaClosedWorkItem;

// Connection and session teardown as far as login and logout need it.
#pragma once

#include "iscsi/driver_services.h"

// Close reasons.
constexpr ULONG QVISER_CLOSE_LOGIN_FAILURE = 4;
constexpr ULONG QVISER_CLOSE_PROTOCOL_ERROR = 4;
constexpr ULONG QVISER_CLOSE_REDIRECTED = 9;
constexpr ULONG QVISER_CLOSE_LINK_DOWN = 10;
constexpr ULONG QVISER_CLOSE_DISCONNECTED = 13;
constexpr ULONG QVISER_CLOSE_LOGOUT = 13;
constexpr ULONG QVISER_CLOSE_ASYNC_EVENT = 2;
constexpr ULONG QVISER_CLOSE_LOGIN_TIMEOUT = 6;
constexpr ULONG QVISER_CLOSE_LOGOUT_TIMEOUT = 7;
constexpr ULONG QVISER_CLOSE_WMI_REPLY = 8;
constexpr ULONG QVISER_CLOSE_COMMAND_TIMEOUT = 12;
constexpr ULONG QVISER_CLOSE_SEND_TARGETS_TIMEOUT = 14;

// Close types: what the release does with the session's SRBs and login record.
constexpr ULONG QVISER_CLOSE_TYPE_CLOSE = 0;
constexpr ULONG QVISER_CLOSE_TYPE_LINK_GONE = 1;
constexpr ULONG QVISER_CLOSE_TYPE_MPIO_LOST = 3;
constexpr ULONG QVISER_CLOSE_TYPE_HOLD = 4;
constexpr ULONG QVISER_CLOSE_TYPE_BOOT_LOST = 5;
constexpr ULONG QVISER_CLOSE_TYPE_LOGIN_DATA = 6;

// Marks every open connection of the adapter's bound sessions closed (close reason 10).
void TearAllConnections(iSCSIHBAExtension* adapter);
// Hands the half-made connection of a login that is retried later to its destruction:
// the socket is marked closing under the session lock, as a close marks it, so that no
// path takes it up again (the watchdog's walk) nor closes it a second time (a disconnect,
// the receive path's refusal), and the connection's own reference is dropped once, by
// this or by a close that came first. The last reference destroys the connection.
void MarkConnectionForDestruction(iscsi_connection* connection);
// Drops one reference of the connection's socket; the last one runs the library's
// teardown (or the destroy path when the socket is marked for it).
void QviserDropSocketReference(iscsi_connection* connection);
// The work of the close and destroy requests.
IO_WORKITEM_ROUTINE CloseConnWorkItem;
IO_WORKITEM_ROUTINE DestroyConnWorkItem;
void ReleaseSession(iscsi_connection* connection);
void ReleaseConnection(iscsi_connection* connection);
void UpdateClosedSessionLog(iSCSIHBAExtension* adapter, iscsi_session* session, ULONG returned, ULONG busy);
ULONG GetListCount(PLIST_ENTRY list);
void DestroyFailedConnection(iscsi_connection* connection);

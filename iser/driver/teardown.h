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

// Marks every open connection of the adapter's bound sessions closed (close reason 10).
void TearAllConnections(iSCSIHBAExtension* adapter);
// Drops one reference of the connection's socket; the last one runs the library's
// teardown (or the destroy path when the socket is marked for it).
void QviserDropSocketReference(iscsi_connection* connection);
// The work of the close and destroy requests.
IO_WORKITEM_ROUTINE CloseConnWorkItem;
IO_WORKITEM_ROUTINE DestroyConnWorkItem;
void ReleaseConnection(iscsi_connection* connection);
void DestroyFailedConnection(iscsi_connection* connection);

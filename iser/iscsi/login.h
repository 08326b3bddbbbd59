// Initiator login: session allocation, ISIDs, preparation of a connection's key lists,
// the Login Request builder and the Login Response state machine, and redirection.
#pragma once

#include "iscsi/session.h"

struct iscsi_string_pairq;

// Results of the response handler that the driver reads; 0 goes on (the login is
// complete once the connection's ISCSI_CONNECTION_LOGIN_ACTIVE flag is clear).
constexpr int ISCSI_LOGIN_TARGET_ERROR = -1;
constexpr int ISCSI_LOGIN_INITIATOR_ERROR = -2;
constexpr int ISCSI_LOGIN_AUTH_FAILED = -3;
constexpr int ISCSI_LOGIN_STAGE_MISMATCH = -4;
constexpr int ISCSI_LOGIN_TARGET_NOT_FOUND = -5;
constexpr int ISCSI_LOGIN_AUTHZ_FAILED = -6;
constexpr int ISCSI_LOGIN_REDIRECTED = -40;

// Login stages as the BHS carries them.
constexpr UCHAR ISCSI_LOGIN_STAGE_SECURITY = 0;
constexpr UCHAR ISCSI_LOGIN_STAGE_OPERATIONAL = 1;
constexpr UCHAR ISCSI_LOGIN_STAGE_FULL_FEATURE = 3;

// Room the transport's buffers keep for headers around a data segment.
constexpr ULONG ISCSI_LOGIN_HEADER_ROOM = 312;

// The most text a target's continued Login Responses may add up to: the largest
// negotiation text either side must be able to take (long authentication items). A target
// that goes on past it is refused rather than let it hold receive buffers without end.
constexpr ULONG ISCSI_LOGIN_RESPONSE_TEXT_MAX = 65536;

// The fixed part of every ISID this initiator uses: T = 1 (EN format), A = 0, B = 40,
// C = 0xF8.
constexpr UCHAR ISCSI_ISID_TYPE = 1;
constexpr USHORT ISCSI_ISID_B = 40;
constexpr UCHAR ISCSI_ISID_C = 0xF8;

// A session for the adapter with its driver resources (`commands` for a Normal session);
// null when out of memory.
iscsi_session* iscsi_initiator_session_alloc(iSCSIHBAExtension* adapter, BOOLEAN commands);
// Discovery sessions take D from the byte filler; Normal sessions derive it from the
// local address word `a` and source port `b` and register it with the adapter, adding 2
// while the table refuses it. 0, or -13 when every qualifier is taken.
int iscsi_session_isid_generate(iscsi_session* session, ULONG a, ULONG b);
// Copies the node's keys into the connection (and, on the leading connection, the
// session), sets the names, the first stage and the data segment limits.
int iscsi_initiator_connection_login_prepare(iscsi_connection* connection, const char* target_name,
                                             const char* initiator_name, const char* initiator_alias);
// Builds the next Login Request's text, answering `pairs` left over from the last
// response with NotUnderstood, and sends its first PDU; a text longer than the send limit
// goes on PDU by PDU as the target answers each (C set on all but the last). 0, -31 on a
// closing connection, -22 without a PDU.
int ii_xmt_login_request(iscsi_connection* connection, iscsi_string_pairq* pairs);
// One step of the login state machine for a received Login Response.
int ii_rcv_login_response(iscsi_pdu* pdu);
// Hands the portal of a redirecting response to the driver: -40, or -26 when it cannot
// be parsed or taken.
int ii_target_redirect_prepare(iscsi_pdu* pdu, iscsi_node* node);

// The ISID as sent in BHS bytes 8-13.
void iscsi_isid_to_bhs(const iscsi_isid* isid, UCHAR* bytes);

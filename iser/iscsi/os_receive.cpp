// Receive reassembly: the transport's received bytes become the connection's PDU under
// reassembly. Only bytes the transport actually received are read.
#include "iscsi/driver_services.h"
#include "iscsi/key_def.h"
#include "iscsi/node.h"
#include "iscsi/os.h"
#include "iscsi/session.h"

int os_sock_read_pdus_nic(iscsi_socket* isock, const UCHAR* header, ULONG header_length, const UCHAR* data,
                          ULONG data_length, iscsi_pdu** out)
{
    iscsi_pdu* pdu = iscsi_connection_rx_pdu(isock);
    if (out != nullptr)
        *out = pdu;
    if (pdu == nullptr)
        return ISCSI_ERR_NO_MEMORY;
    iscsi_connection* connection = pdu->connection;

    int rv = 0;
    ULONG header_used = 0;
    if (pdu->position < ISCSI_BHS_SIZE) {
        ULONG n = ISCSI_BHS_SIZE - pdu->position;
        if (n > header_length)
            n = header_length;
        // A call may bring data alone, with no header run at all.
        if (n != 0)
            RtlCopyMemory(pdu->bhs + pdu->position, header, n);
        pdu->position += n;
        header_used = n;
        if (pdu->position < ISCSI_BHS_SIZE)
            return 0;
        rv = iscsi_pdu_parse_bhs(pdu);
        if (rv < 0)
            return rv == ISCSI_ERR_TRY_AGAIN ? 0 : rv;
    }
    if (pdu->total_length == 0)
        return ISCSI_ERR_REFUSED;

    // Header digest: the bytes behind the BHS in the header run.
    const ULONG header_end = ISCSI_BHS_SIZE + pdu->header_digest_length;
    if (pdu->position < header_end && header_used < header_length) {
        ULONG n = header_end - pdu->position;
        if (n > header_length - header_used)
            n = header_length - header_used;
        RtlCopyMemory(pdu->header_digest + (pdu->position - ISCSI_BHS_SIZE), header + header_used, n);
        pdu->position += n;
        header_used += n;
    }
    // The bytes are one stream: a digest the header run ended inside of goes on at the
    // start of the data run, and the data segment follows it there.
    if (pdu->position < header_end && header_used == header_length && data_length != 0) {
        ULONG n = header_end - pdu->position;
        if (n > data_length)
            n = data_length;
        RtlCopyMemory(pdu->header_digest + (pdu->position - ISCSI_BHS_SIZE), data, n);
        pdu->position += n;
        data += n;
        data_length -= n;
    }
    // A header run longer than the header, or a message longer than the PDU its header
    // describes, is not a PDU of this connection's stream.
    if (header_used < header_length || pdu->position + data_length > pdu->total_length) {
        qviscsi_write_event_log(iscsi_connection_event_object(connection), ISCSI_EVENT_ERROR,
                                "conn 0x%p, pdu op 0x%x, %u+%u bytes for a %u-byte pdu.\n",
                                static_cast<void*>(connection), pdu->opcode, header_length, data_length,
                                pdu->total_length);
        return ISCSI_ERR_REFUSED;
    }
    if (data_length == 0) {
        if (pdu->position == pdu->total_length) {
            connection->rx_pdu = nullptr;
            pdu->position = 0;
        }
        return rv == ISCSI_ERR_TRY_AGAIN ? 0 : rv;
    }
    if (pdu->position < header_end)
        return 0;  // the digest has yet to come

    iscsi_scsi_command* command = pdu->command;
    const ULONG data_done = pdu->position - header_end;
    if (command != nullptr && data_done == 0 && pdu->data_length > command->remaining) {
        qviscsi_write_event_log(iscsi_connection_event_object(connection), ISCSI_EVENT_ERROR, "More data received than expected\n");
        return ISCSI_ERR_TOO_MUCH_DATA;
    }
    ULONG segment = 0;
    if (data_done < pdu->data_length) {
        segment = pdu->data_length - data_done;
        if (segment > data_length)
            segment = data_length;
        if (command != nullptr)
            os_lock(__func__, command->lock);
        if (command == nullptr || !command->ignore)
            iscsi_pdu_copy_to_sglist(pdu, data_done, data, segment);
        if (command != nullptr)
            os_unlock(__func__, command->lock);
    }
    // Padding and the data digest are stepped over.
    pdu->position += data_length;
    if (pdu->position == pdu->total_length) {
        connection->rx_pdu = nullptr;
        pdu->position = 0;
    }
    return rv == ISCSI_ERR_TRY_AGAIN ? 0 : rv;
}

// A session in the full feature phase for the receive and control-PDU tests: PDUs the
// target "sends" are fed through the receive feed and the dispatcher, commands complete
// into a record the test reads.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "iscsi/conn_keys.h"
#include "iscsi/control_pdus.h"
#include "iscsi/receive.h"
#include "iscsi/scsi_command.h"
#include "session_fixture.h"

namespace iscsi_test {

// The header of a PDU as a target builds it.
struct TargetPdu {
    std::vector<UCHAR> bhs = std::vector<UCHAR>(ISCSI_BHS_SIZE, 0);
    std::string data;

    TargetPdu(UCHAR opcode, UCHAR flags = ISCSI_BHS_FINAL) { bhs[0] = opcode, bhs[1] = flags; }
    TargetPdu& Be32(ULONG offset, ULONG value) { return iscsi_put_be32(bhs.data() + offset, value), *this; }
    TargetPdu& Byte(ULONG offset, UCHAR value) { return bhs[offset] = value, *this; }
    TargetPdu& Data(std::string bytes) { return data = std::move(bytes), *this; }
};

struct Completion {
    ULONG itt;
    ULONG flags;
    UCHAR scsi_status;
    UCHAR response;
    ULONG residual;
    ULONG remaining;
    std::string sense;
};

class ReceiveFixture : public SessionFixture {
protected:
    using SessionFixture::SessionFixture;

    static constexpr ULONG kStatSn = 100;

    // A session of this type whose connection is in the full feature phase.
    void BuildInFullFeature(USHORT type, ULONG tx, ULONG rx)
    {
        Build(type, tx, rx);
        Completions().clear();
        connection_->state = ISCSI_CONN_STATE_FULL_FEATURE;
        connection_->exp_stat_sn = kStatSn;
        session_->flags |= ISCSI_SESSION_LOGGED_IN;
        session_->cmd_sn = 10;
        session_->exp_cmd_sn = 10;
        session_->max_cmd_sn = 20;
    }

    void SetUp() override
    {
        BuildInFullFeature(ISCSI_SESSION_TYPE_NORMAL, 64, 16);
        session_->max_burst_length = 262144;
        session_->first_burst_length = 65536;
        session_->options = ISCSI_SESSION_OPT_INITIAL_R2T;
        session_->tag_counter = 0;
        GiveCommandContexts(session_, 8);
    }

    static std::vector<Completion>& Completions()
    {
        static std::vector<Completion> done;
        return done;
    }

    // The driver's completion: record, unlink from the active queue, free.
    static void Complete(void* context, iscsi_connection* /*connection*/)
    {
        auto* command = static_cast<iscsi_scsi_command*>(context);
        Completion done{command->itt, command->flags, command->scsi_status, command->response,
                        command->residual, command->remaining, {}};
        if ((command->flags & ISCSI_SCMD_SENSE) != 0)
            done.sense.assign(reinterpret_cast<char*>(command->sense), command->sense_length);
        Completions().push_back(done);
        iscsi_scmdq_remove(&command->session->active_commands, command);
        iscsi_scsi_command_free(command);
    }

    iscsi_scsi_command* NewCommand(ULONG flags, ULONG length, void* buffer, UCHAR opcode)
    {
        iscsi_scsi_command* command = iscsi_scsi_command_alloc(session_);
        EXPECT_NE(command, nullptr);
        if (command == nullptr)
            return nullptr;
        command->flags |= flags;
        command->lun = 1;
        PrepareCommand(command, length, buffer);
        command->cdb_length = 10;
        std::memset(command->cdb, 0, sizeof(command->cdb));
        command->cdb[0] = opcode;
        command->sense = sense_;
        command->sense_length = sizeof(sense_);
        command->completion = Complete;
        command->completion_context = command;
        return command;
    }

    // Queues and submits; the command's ITT.
    ULONG Submit(iscsi_scsi_command* command)
    {
        iscsi_scmdq_enqueue(&session_->new_commands, command);
        ii_process_new_scmd(session_);
        return command->itt;
    }

    // Feeds the PDU as one received message (padded) and dispatches it once complete.
    int Receive(const TargetPdu& pdu, ULONG extra_bytes = 0)
    {
        std::string bytes = pdu.data;
        bytes.resize(bytes.size() + iscsi_pad_length(static_cast<ULONG>(pdu.data.size())) + extra_bytes, '\0');
        std::vector<UCHAR> bhs = pdu.bhs;
        iscsi_put_be24(bhs.data() + ISCSI_BHS_DATA_LENGTH, static_cast<ULONG>(pdu.data.size()));
        iscsi_pdu* received = nullptr;
        const int rv = os_sock_read_pdus_nic(connection_->socket, bhs.data(), ISCSI_BHS_SIZE,
                                             reinterpret_cast<const UCHAR*>(bytes.data()),
                                             static_cast<ULONG>(bytes.size()), &received);
        if (rv < 0)
            return rv;
        EXPECT_EQ(connection_->rx_pdu, nullptr) << "PDU not complete";
        return ii_pdu_dispatch(connection_, received);
    }

    // After a failed receive the driver closes the connection; the PDU under reassembly
    // goes back with it.
    void DropPartialPdu()
    {
        if (connection_->rx_pdu != nullptr) {
            iscsi_pdu_done(connection_->rx_pdu);
            connection_->rx_pdu = nullptr;
        }
    }

    static ULONG Be32(const SentPdu& pdu, ULONG offset) { return iscsi_get_be32(pdu.bhs.data() + offset); }

    UCHAR sense_[14] = {};
};

}  // namespace iscsi_test

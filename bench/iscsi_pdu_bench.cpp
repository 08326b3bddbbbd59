// PDU build and parse cost of the iSCSI library per SCSI READ: the SCSI Command PDU
// built and handed to the transport, and the target's answer fed through the receive
// feed and dispatched (one Data-In with the status, or Data-In then SCSI Response).
// Reports ns per command and pool allocations per command after warm-up.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "../tests/iser/iscsi/driver_stand_ins.cpp"
#include "g7/machine.h"
#include "g7/pool.h"
#include "iscsi/node.h"
#include "iscsi/receive.h"
#include "iscsi/scsi_command.h"

namespace {

// Serves as the command's expected length, the Data-In's data length and the size of both buffers,
// so a single Data-In carries the whole transfer and nothing remains to be sent.
constexpr ULONG kReadLength = 4096;

// The transport's part, free of any I/O: every PDU goes to its keep queue.
int KeepOnly(iscsi_socket* isock, iscsi_pdu_queue* queue, iscsi_pdu_queue* keep)
{
    // The queue is drained completely, and a caller that passes no keep queue has its PDUs put on
    // the connection's sent queue, so none is dropped.
    while (iscsi_pdu* pdu = iscsi_pduq_dequeue(queue))
        iscsi_pduq_enqueue(keep != nullptr ? keep : &isock->connection->sent, pdu);
    return 0;
}

// Unlinks the command before freeing it, so the session's active list never points at freed
// memory. Run relies on this removal to tell that the command ended.
void Completed(void* context, iscsi_connection* /*connection*/)
{
    auto* command = static_cast<iscsi_scsi_command*>(context);
    iscsi_scmdq_remove(&command->session->active_commands, command);
    iscsi_scsi_command_free(command);
}

// Sums running totals rather than live blocks, so the difference between two calls gives the
// allocations made in between, even when they have been freed again.
uint64_t TotalAllocations(g7::Machine& machine)
{
    uint64_t total = 0;
    for (const auto& stats : g7::PoolStats(machine))
        total += stats.total_allocations;
    return total;
}

class ReadLoop {
public:
    ReadLoop() : scope_(machine_)
    {
        adapter_ = iscsi_test::InitAdapter();
        iscsi_sglist_pool_init(&buffers_);
        for (int i = 0; i < 16; ++i)
            iscsi_sglist_pool_put(&buffers_, static_cast<UCHAR*>(os_alloc(__func__, ISCSI_SGLIST_BUFFER_BLOCK, 0)));
        session_ = iscsi_session_alloc(16);
        session_->adapter = adapter_;
        session_->type = ISCSI_SESSION_TYPE_NORMAL;
        session_->sglist_buffer_pool = &buffers_;
        session_->flags |= ISCSI_SESSION_LOGGED_IN;
        // Opens the command window by hand, as no login runs here: numbers 1 to 64 may be sent
        // before the first answer moves it.
        session_->cmd_sn = session_->exp_cmd_sn = 1;
        session_->max_cmd_sn = 64;
        iscsi_test::GiveCommandContexts(session_, 4);
        connection_ = iscsi_connection_create(1);
        connection_->tx_pool_size = 16;
        connection_->rx_pool_size = 16;
        iscsi_session_add_connection(session_, connection_);
        iscsi_connection_pdu_pool_fill(connection_);
        // Replaces the socket's send routine, so commands stop at KeepOnly.
        connection_->socket->send = KeepOnly;
        connection_->state = ISCSI_CONN_STATE_FULL_FEATURE;
        std::memset(data_, 0x5a, sizeof(data_));
    }

    ~ReadLoop()
    {
        // The session goes before the adapter it points to and before the buffers of the pool it
        // was given; the machine shuts down last, after the final os_free.
        iscsi_session_free(session_);
        iscsi_test::FreeAdapter(adapter_);
        while (UCHAR* buffer = iscsi_sglist_pool_get(&buffers_))
            os_free(__func__, buffer);
        machine_.Shutdown();
    }

    // One READ: command out, answer in. False when anything failed.
    bool Run(bool separate_response)
    {
        iscsi_scsi_command* command = iscsi_scsi_command_alloc(session_);
        if (command == nullptr)
            return false;
        command->flags |= ISCSI_SCMD_READ;
        command->lun = 1;
        command->expected_length = command->remaining = kReadLength;
        command->sglist = buffer_;
        command->sg_count = 0;
        command->next_offset = command->next_data_sn = 0;
        command->residual = 0;
        command->cdb_length = 10;
        command->cdb[0] = 0x28;
        command->completion = Completed;
        // Completed gets only this pointer and casts it back to the command.
        command->completion_context = command;
        iscsi_scmdq_enqueue(&session_->new_commands, command);
        ii_process_new_scmd(session_);
        // Copied now because completion frees the command inside Feed; the answers below must not
        // read it again.
        const ULONG itt = command->itt;
        const ULONG cmd_sn = session_->cmd_sn;

        UCHAR bhs[ISCSI_BHS_SIZE] = {};
        bhs[0] = ISCSI_OP_SCSI_DATA_IN;
        // With status in the Data-In, the final and status bits are set (0x81) and the zeroed
        // status byte means GOOD. Otherwise the flags stay 0 and the SCSI Response ends the
        // command.
        bhs[1] = separate_response ? 0 : ISCSI_BHS_FINAL | 0x01;
        iscsi_put_be24(bhs + ISCSI_BHS_DATA_LENGTH, kReadLength);
        iscsi_put_be32(bhs + ISCSI_BHS_ITT, itt);
        iscsi_put_be32(bhs + ISCSI_BHS_STATSN, connection_->exp_stat_sn);
        iscsi_put_be32(bhs + ISCSI_BHS_EXPCMDSN, cmd_sn);
        // Each answer moves the window along with the commands: with cmd_sn at 2 the limit is 65,
        // which leaves 64 numbers open however long the loop runs.
        iscsi_put_be32(bhs + ISCSI_BHS_MAXCMDSN, cmd_sn + 63);
        if (!Feed(bhs, data_, kReadLength))
            return false;
        if (separate_response) {
            UCHAR response[ISCSI_BHS_SIZE] = {};
            response[0] = ISCSI_OP_SCSI_RSP;
            response[1] = ISCSI_BHS_FINAL;
            iscsi_put_be32(response + ISCSI_BHS_ITT, itt);
            iscsi_put_be32(response + ISCSI_BHS_STATSN, connection_->exp_stat_sn);
            iscsi_put_be32(response + ISCSI_BHS_EXPCMDSN, cmd_sn);
            iscsi_put_be32(response + ISCSI_BHS_MAXCMDSN, cmd_sn + 63);
            if (!Feed(response, nullptr, 0))
                return false;
        }
        // Accepted PDUs alone are not success: the list is empty only if the completion ran.
        return session_->active_commands.count == 0;
    }

    g7::Machine& machine() { return machine_; }

private:
    // Hands over header and data in one call, so a PDU still held in rx_pdu afterwards was not
    // fully assembled and counts as failure.
    bool Feed(const UCHAR* bhs, const UCHAR* data, ULONG length)
    {
        iscsi_pdu* pdu = nullptr;
        if (os_sock_read_pdus_nic(connection_->socket, bhs, ISCSI_BHS_SIZE, data, length, &pdu) < 0 ||
            connection_->rx_pdu != nullptr)
            return false;
        return ii_pdu_dispatch(connection_, pdu) == 0;
    }

    // Declared before scope_, which is built from it and so is destroyed first.
    g7::Machine machine_;
    g7::MachineScope scope_;
    iSCSIHBAExtension* adapter_ = nullptr;
    iscsi_sglist_buffer_pool buffers_{};
    iscsi_session* session_ = nullptr;
    iscsi_connection* connection_ = nullptr;
    UCHAR buffer_[kReadLength];
    UCHAR data_[kReadLength];
};

void ReadCommand(benchmark::State& state, bool separate_response)
{
    ReadLoop loop;
    for (int i = 0; i < 64; ++i) {  // warm-up: pools and first-use paths
        if (!loop.Run(separate_response)) {
            state.SkipWithError("read failed during warm-up");
            return;
        }
    }
    // Taken after the warm-up, so set-up and first-use allocations stay out of the figure.
    const uint64_t before = TotalAllocations(loop.machine());
    for (auto _ : state) {
        if (!loop.Run(separate_response)) {
            state.SkipWithError("read failed");
            break;
        }
    }
    const uint64_t allocations = TotalAllocations(loop.machine()) - before;
    state.counters["allocs_per_cmd"] =
        benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(state.iterations()));
}

void BM_ReadWithStatusInDataIn(benchmark::State& state) { ReadCommand(state, false); }
BENCHMARK(BM_ReadWithStatusInDataIn);

void BM_ReadWithScsiResponse(benchmark::State& state) { ReadCommand(state, true); }
BENCHMARK(BM_ReadWithScsiResponse);

}  // namespace

BENCHMARK_MAIN();

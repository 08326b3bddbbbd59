// A machine with an adapter record, a session with its data-buffer pool and one
// initiator connection whose pools are filled; PDUs handed to the transport are
// captured (header and data bytes) and kept on the connection's sent queue.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "driver_stand_ins.h"
#include "g7/machine.h"
#include "g7/pool.h"
#include "iscsi/driver_services.h"
#include "iscsi/node.h"
#include "iscsi/session.h"

namespace iscsi_test {

struct SentPdu {
    std::vector<UCHAR> bhs;
    std::string data;
    ULONG sequence;
};

inline std::vector<SentPdu>& SentPdus()
{
    static std::vector<SentPdu> sent;
    return sent;
}

// The send hook answers this (after taking nothing) while it is negative.
inline int& SendResult()
{
    static int result = 0;
    return result;
}

// What the wire would carry of `pdu`: its header and its data in one piece.
inline SentPdu Captured(iscsi_pdu* pdu)
{
    SentPdu sent;
    sent.bhs.assign(pdu->bhs, pdu->bhs + ISCSI_BHS_SIZE);
    UCHAR* data = nullptr;
    const int n = iscsi_pdu_data_to_one_buffer(pdu, &data);
    if (n > 0)
        sent.data.assign(reinterpret_cast<char*>(data), static_cast<size_t>(n));
    os_free(__func__, data);
    sent.sequence = pdu->sequence;
    return sent;
}

inline int CapturingSend(iscsi_socket* isock, iscsi_pdu_queue* queue, iscsi_pdu_queue* keep)
{
    if (SendResult() < 0)
        return SendResult();
    while (iscsi_pdu* pdu = iscsi_pduq_dequeue(queue)) {
        SentPdus().push_back(Captured(pdu));
        iscsi_pduq_enqueue(keep != nullptr ? keep : &isock->connection->sent, pdu);
        // Captured is sent: the transport's completion of a PDU nothing acknowledges.
        if ((pdu->flags & ISCSI_PDU_RELEASE_WHEN_SENT) != 0)
            iscsi_connection_send_done(pdu);
    }
    return 0;
}

class SessionFixture : public ::testing::Test {
protected:
    static constexpr ULONG kDataBuffers = 64;

    SessionFixture() = default;
    // On a machine that outlives the fixture (a fuzz target keeps one for all its
    // inputs): at the end its pool must hold what it held at the start.
    explicit SessionFixture(g7::Machine& shared)
        : own_(nullptr), machine_(shared), pool_at_start_(LivePoolBlocks(shared))
    {
    }

    static uint64_t LivePoolBlocks(g7::Machine& machine)
    {
        uint64_t n = 0;
        for (const g7::PoolTagStats& s : g7::PoolStats(machine))
            n += s.live_allocations;
        return n;
    }

    void SetUp() override { Build(ISCSI_SESSION_TYPE_NORMAL, 16, 16); }

    void Build(USHORT type, ULONG tx, ULONG rx)
    {
        ResetDriverStandIns();
        SentPdus().clear();
        SendResult() = 0;
        adapter_ = InitAdapter();
        iscsi_sglist_pool_init(&buffers_);
        for (ULONG i = 0; i < kDataBuffers; ++i)
            iscsi_sglist_pool_put(&buffers_, static_cast<UCHAR*>(os_alloc(__func__, ISCSI_SGLIST_BUFFER_BLOCK, 0)));
        session_ = iscsi_session_alloc(16);
        ASSERT_NE(session_, nullptr);
        session_->adapter = adapter_;
        session_->type = type;
        session_->sglist_buffer_pool = &buffers_;
        connection_ = NewConnection(tx, rx);
        ASSERT_NE(connection_, nullptr);
    }

    iscsi_connection* NewConnection(ULONG tx, ULONG rx)
    {
        iscsi_connection* connection = iscsi_connection_create(1);
        if (connection == nullptr)
            return nullptr;
        connection->tx_pool_size = tx;
        connection->rx_pool_size = rx;
        EXPECT_EQ(iscsi_session_add_connection(session_, connection), 0);
        EXPECT_EQ(iscsi_connection_pdu_pool_fill(connection), STATUS_SUCCESS);
        connection->socket->send = CapturingSend;
        return connection;
    }

    void TearDown() override
    {
        if (session_ != nullptr)
            iscsi_session_free(session_);
        FreeAdapter(adapter_);
        EXPECT_EQ(static_cast<ULONG>(buffers_.count), kDataBuffers) << "data buffers not returned";
        while (UCHAR* buffer = iscsi_sglist_pool_get(&buffers_))
            os_free(__func__, buffer);
        if (own_ != nullptr) {
            EXPECT_TRUE(machine_.Shutdown().empty());
        } else {
            machine_.Drain();
            EXPECT_EQ(LivePoolBlocks(machine_), pool_at_start_) << "pool blocks left behind";
        }
    }

    std::unique_ptr<g7::Machine> own_ = std::make_unique<g7::Machine>();
    g7::Machine& machine_ = *own_;
    uint64_t pool_at_start_ = 0;
    g7::MachineScope scope_{machine_};
    iSCSIHBAExtension* adapter_ = nullptr;
    iscsi_sglist_buffer_pool buffers_{};
    iscsi_session* session_ = nullptr;
    iscsi_connection* connection_ = nullptr;
};

}  // namespace iscsi_test

// Sessions, connections and SCSI command records.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "session_fixture.h"

namespace {

using iscsi_test::SessionFixture;

// Adds two helpers around the connection's sent queue: one appends a PDU carrying a chosen
// sequence, the other reads the sequences back from head to tail, so a test can compare the whole
// queue with a plain vector.
class IscsiSessionTest : public SessionFixture {
protected:
    // The PDU comes from the connection's transmit pool, so queuing it lowers tx_pool.count by one
    // until something releases it; the queue-cleaning test counts on this.
    iscsi_pdu* SentPdu(ULONG sequence)
    {
        iscsi_pdu* pdu = iscsi_pdu_get(connection_, 0, 0, 0, ISCSI_PDU_POOL_TX);
        pdu->sequence = sequence;
        iscsi_pduq_enqueue(&connection_->sent, pdu);
        return pdu;
    }

    std::vector<ULONG> SentSequences() const
    {
        std::vector<ULONG> sequences;
        // Follows the links without dequeuing, so the queue is the same afterwards and may be
        // inspected between steps.
        for (iscsi_pdu* p = connection_->sent.head; p != nullptr; p = p->next)
            sequences.push_back(p->sequence);
        return sequences;
    }
};

TEST_F(IscsiSessionTest, OnlyTheFirstConnectionLeads)
{
    // A session that has not logged in holds the reserved target id and no tag limit; the fixture
    // has already added connection_ as its first connection.
    EXPECT_EQ(session_->target_id, ISCSI_NO_TARGET_ID);
    EXPECT_EQ(session_->tag_limit, 0xFFFFFFFFu);
    iscsi_connection* second = NewConnection(2, 2);
    EXPECT_TRUE(connection_->flags & ISCSI_CONNECTION_LEADING);
    EXPECT_FALSE(second->flags & ISCSI_CONNECTION_LEADING);
    EXPECT_EQ(session_->leading_connection, connection_);
    EXPECT_EQ(session_->leading_socket, &connection_->osock);
    EXPECT_EQ(session_->connections.count, 2);
    EXPECT_EQ(second->session, session_);

    // The closing mark must reach the connections already in the session, and from then on the
    // session refuses new ones.
    iscsi_session_set_closing(session_);
    EXPECT_TRUE(connection_->flags & ISCSI_CONNECTION_CLOSING);
    EXPECT_TRUE(second->flags & ISCSI_CONNECTION_CLOSING);
    iscsi_connection* late = iscsi_connection_create(1);
    EXPECT_EQ(iscsi_session_add_connection(session_, late), -26);
    // A refused connection keeps no link to the session, so the session will not free it and the
    // test destroys it itself.
    EXPECT_EQ(late->session, nullptr);
    EXPECT_EQ(session_->connections.count, 2);
    iscsi_connection_destroy(late);
}

// Cleaning with a sequence number releases the PDUs that lie before it in serial order and keeps
// the one that equals it, as in {5, 6, 7} with 6, which leaves {6, 7}.
TEST_F(IscsiSessionTest, SentQueueIsCleanedInSerialOrder)
{
    struct Case {
        std::vector<ULONG> queued;
        ULONG sn;
        std::vector<ULONG> kept;
    };
    // The first three cases cross the 32-bit wrap: 0xffffffff lies just before 0, so a plain
    // unsigned comparison would keep the wrong PDUs. In the last one sn is 0x80000005, which is
    // 0x80000000 past 5 and 0x7fffffff past 6.
    const Case cases[] = {
        {{0xfffffffe, 0xffffffff, 0}, 0, {0}},
        {{0xfffffffe, 0xffffffff, 0}, 0xfffffffe, {0xfffffffe, 0xffffffff, 0}},
        {{0xfffffffe, 0xffffffff, 0}, 1, {}},
        {{5, 6, 7}, 6, {6, 7}},
        // Half the number space away counts as behind: everything is released.
        {{5, 6}, 5 + 0x80000000u, {}},
    };
    for (const Case& c : cases) {
        for (ULONG sn : c.queued)
            SentPdu(sn);
        iscsi_connection_clean_sentq(connection_, c.sn);
        EXPECT_EQ(SentSequences(), c.kept) << "sn " << c.sn;
        // The fixture's connection has 16 transmit PDUs; what is not still queued must be back in
        // the pool. With {6, 7} kept, the count is 14.
        EXPECT_EQ(connection_->tx_pool.count, static_cast<LONG>(16 - c.kept.size()));
        // Returns the kept PDUs, so that the next case starts with an empty queue and a full pool.
        iscsi_pduq_free(&connection_->sent, nullptr);
    }
}

// The first number is after the second when their difference modulo 2^32 lies between 1 and
// 0x7fffffff. For 5 and 0xfffffff0 the difference is 0x15, so 5 is after; equal numbers differ by
// 0 and are not. A difference of exactly 0x80000000 does not count as after, which is the edge
// that the queue cleaning depends on.
TEST_F(IscsiSessionTest, SerialArithmetic)
{
    EXPECT_TRUE(iscsi_sn_after(0, 0xffffffff));
    EXPECT_TRUE(iscsi_sn_after(5, 0xfffffff0));
    EXPECT_FALSE(iscsi_sn_after(0xfffffff0, 5));
    EXPECT_FALSE(iscsi_sn_after(7, 7));
    EXPECT_FALSE(iscsi_sn_after(0x80000000u, 0));
    EXPECT_TRUE(iscsi_sn_after(0x7fffffffu, 0));
}

TEST_F(IscsiSessionTest, SendHandsOnePreparedPduToTheTransport)
{
    iscsi_pdu* pdu = iscsi_pdu_get(connection_, 0, 0, 3, ISCSI_PDU_POOL_TX);
    pdu->bhs[ISCSI_BHS_OPCODE] = ISCSI_OP_NOP_OUT;
    // The header must state the three data bytes, because the padded length checked below follows
    // from them.
    iscsi_put_be24(pdu->bhs + ISCSI_BHS_DATA_LENGTH, 3);
    pdu->sequence = 9;
    ASSERT_EQ(iscsi_connection_send_pdu(connection_, pdu, nullptr), 0);
    // 48 bytes of basic header and 3 of data make 51, padded to the next multiple of four.
    EXPECT_EQ(pdu->total_length, 52u);
    EXPECT_EQ(iscsi_test::SentPdus().size(), 1u);
    // With no queue given, a PDU that was sent goes to the connection's own sent queue; the next
    // step passes a queue and finds the PDU there instead.
    EXPECT_EQ(connection_->sent.head, pdu);

    iscsi_pdu_queue keep;
    iscsi_pduq_init(&keep);
    iscsi_pdu* kept = iscsi_pdu_get(connection_, 0, 0, 0, ISCSI_PDU_POOL_TX);
    ASSERT_EQ(iscsi_connection_send_pdu(connection_, kept, &keep), 0);
    EXPECT_EQ(keep.head, kept);
    // The queue is a local variable, so its PDU has to be returned before the test ends.
    iscsi_pduq_free(&keep, nullptr);

    // A failing transport leaves the PDU in no queue for the caller to return.
    iscsi_test::SendResult() = -5;
    iscsi_pdu* failed = iscsi_pdu_get(connection_, 0, 0, 0, ISCSI_PDU_POOL_TX);
    EXPECT_EQ(iscsi_connection_send_pdu(connection_, failed, nullptr), -5);
    // The count still covers just the first PDU: the second went to the caller's queue and the
    // failed one to none. That leaves the failed PDU with the caller, who gives it back with
    // iscsi_pdu_done().
    EXPECT_EQ(connection_->sent.count, 1);
    iscsi_pdu_done(failed);
    connection_->socket->send = nullptr;
    failed = iscsi_pdu_get(connection_, 0, 0, 0, ISCSI_PDU_POOL_TX);
    EXPECT_EQ(iscsi_connection_send_pdu(connection_, failed, nullptr), -31);
    iscsi_pdu_done(failed);
}

TEST_F(IscsiSessionTest, ReceivePduIsKeptUntilComplete)
{
    // The first call takes a PDU from the receive pool and the connection remembers it; the second
    // hands out the same one. One PDU of 16 is therefore gone, not two.
    iscsi_pdu* first = iscsi_connection_rx_pdu(connection_->socket);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(iscsi_connection_rx_pdu(connection_->socket), first);
    EXPECT_EQ(connection_->rx_pool.count, 15);
    // This socket was never tied to a connection, so there is no pool to take a PDU from and the
    // answer is null, as for a null socket.
    iscsi_socket orphan{};
    EXPECT_EQ(iscsi_connection_rx_pdu(&orphan), nullptr);
    EXPECT_EQ(iscsi_connection_rx_pdu(nullptr), nullptr);
    // Cleanup returns it with the login-response and sent queues.
}

TEST_F(IscsiSessionTest, CommandAllocationFromTheSessionPool)
{
    // The session has no command contexts yet. Running dry returns null and is counted in the
    // adapter, while the successful allocation further down leaves that counter at 1.
    EXPECT_EQ(iscsi_scsi_command_alloc(session_), nullptr);
    EXPECT_EQ(adapter_->noSCInPool, 1);

    iscsi_test::GiveCommandContexts(session_, 2);
    iscsi_scsi_command* command = iscsi_scsi_command_alloc(session_);
    ASSERT_NE(command, nullptr);
    EXPECT_EQ(adapter_->noSCInPool, 1);
    // A new command starts on the session's connection with both tags set to the reserved value,
    // so it cannot be mistaken for one that already has a task tag.
    EXPECT_EQ(command->connection, connection_);
    EXPECT_EQ(command->itt, ISCSI_NO_TAG);
    EXPECT_EQ(command->tag, ISCSI_NO_TAG);
    EXPECT_EQ(command->flags, ISCSI_SCMD_ALLOCATED);

    // Every PDU the command holds goes back; an allocator tag is returned.
    command->pdu = iscsi_pdu_get(connection_, 0, 0, 100, ISCSI_PDU_POOL_TX);
    iscsi_pduq_enqueue(&command->data_queue, iscsi_pdu_get(connection_, 0, 0, 100, ISCSI_PDU_POOL_TX));
    iscsi_pduq_enqueue(&command->keep_queue, iscsi_pdu_get(connection_, 0, 0, 0, ISCSI_PDU_POOL_TX));
    // The flag is set by hand to make the free take its tag-returning path.
    command->flags |= ISCSI_SCMD_SESSION_TAG;
    command->read_registration = command;
    iscsi_scsi_command_free(command);
    EXPECT_EQ(connection_->tx_pool.count, 16);
    // The record can still be read after the free because it went back to the session's pool and
    // its memory was not released. Its itt is now 0; the next allocation is what sets the reserved
    // tag again.
    EXPECT_EQ(command->pdu, nullptr);
    EXPECT_EQ(command->itt, 0u);
    EXPECT_FALSE(command->flags & ISCSI_SCMD_SESSION_TAG);
    EXPECT_EQ(command->read_registration, nullptr);
    EXPECT_EQ(iscsi_test::FreeCommandContexts(session_), 2u);
}

TEST_F(IscsiSessionTest, DirectPlacementUnmapWithoutOffloadTableOnlyClearsTheFlag)
{
    iscsi_test::GiveCommandContexts(session_, 1);
    iscsi_scsi_command* command = iscsi_scsi_command_alloc(session_);
    // With both kinds of tag marked, the unmap deals with the direct-placement one first and
    // leaves the other for the free below.
    command->flags |= ISCSI_SCMD_DDP_TAG | ISCSI_SCMD_SESSION_TAG;
    iscsi_scsi_command_unmap(command);
    EXPECT_FALSE(command->flags & ISCSI_SCMD_DDP_TAG);
    EXPECT_TRUE(command->flags & ISCSI_SCMD_SESSION_TAG) << "one mapping is undone per call";
    iscsi_scsi_command_free(command);
}

TEST_F(IscsiSessionTest, ClosingAConnectionDropsOnlyItsCommands)
{
    iscsi_connection* second = NewConnection(4, 4);
    // Three queues with one command for each of two connections need six contexts.
    iscsi_test::GiveCommandContexts(session_, 6);
    iscsi_scmd_queue* queues[] = {&session_->new_commands, &session_->active_commands, &session_->other_commands};
    for (iscsi_scmd_queue* queue : queues) {
        for (iscsi_connection* owner : {connection_, second}) {
            iscsi_scsi_command* command = iscsi_scsi_command_alloc(session_);
            // Allocation picks the session's leading connection, so the owner is overwritten to
            // give the second connection commands as well.
            command->connection = owner;
            command->itt = owner == second ? 2 : 1;
            iscsi_scmdq_enqueue(queue, command);
        }
    }
    EXPECT_EQ(iscsi_connection_close(second), 0);
    EXPECT_TRUE(second->flags & ISCSI_CONNECTION_CLOSED);
    for (iscsi_scmd_queue* queue : queues) {
        // In each queue the second connection's command was the tail. Dropping it must also move
        // the tail pointer back, which the comparison of head and tail proves.
        ASSERT_EQ(queue->count, 1);
        EXPECT_EQ(queue->head->connection, connection_);
        EXPECT_EQ(queue->head, queue->tail);
    }
    // The three commands of the closed connection are back in the pool; the other three stay
    // queued.
    EXPECT_EQ(iscsi_test::FreeCommandContexts(session_), 3u);
    iscsi_connection_destroy(second);
    EXPECT_EQ(session_->connections.count, 1);

    // By ITT and kind: found (held) and left queued, or null; the reserved tag names none.
    iscsi_scsi_command* found = iscsi_scmdq_find_held(&session_->active_commands, 1, ISCSI_SCMD_KIND_SCSI);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(session_->active_commands.count, 1);
    EXPECT_EQ(iscsi_scmdq_find_held(&session_->active_commands, 1, ISCSI_SCMD_KIND_TASK_MANAGEMENT), nullptr);
    // Gives a queued command the reserved tag, to show that the lookup refuses the tag itself and
    // does not merely fail to find a match.
    found->itt = ISCSI_NO_TAG;
    EXPECT_EQ(iscsi_scmdq_find_held(&session_->active_commands, ISCSI_NO_TAG, ISCSI_SCMD_KIND_SCSI), nullptr);
    EXPECT_EQ(iscsi_scmdq_remove(&session_->active_commands, found), 0);
    // The command has already left the queue, so a second removal reports an error and must not
    // disturb the links.
    EXPECT_EQ(iscsi_scmdq_remove(&session_->active_commands, found), -10);
    // The lookup took a hold on the command; it is dropped before the command goes back to the
    // pool.
    iscsi_scsi_command_release(found);
    iscsi_scsi_command_free(found);
    // The session frees the rest.
}

TEST_F(IscsiSessionTest, CleanupReturnsEveryPduTheConnectionHolds)
{
    iscsi_connection* second = NewConnection(4, 4);
    // Puts one PDU in each place where a connection can hold it outside its pools: the receive in
    // progress, the login responses and the sent queue.
    second->rx_pdu = iscsi_pdu_get(second, 0, 0, 10, ISCSI_PDU_POOL_RX);
    iscsi_pduq_enqueue(&second->login_responses, iscsi_pdu_get(second, 0, 0, 10, ISCSI_PDU_POOL_RX));
    iscsi_pduq_enqueue(&second->sent, iscsi_pdu_get(second, 0, 0, 10, ISCSI_PDU_POOL_TX));
    second->login_text = static_cast<char*>(os_alloc(__func__, 10, 0));
    EXPECT_EQ(iscsi_connection_cleanup(second), 0);
    EXPECT_EQ(second->socket, nullptr);
    EXPECT_EQ(second->rx_pdu, nullptr);
    EXPECT_EQ(session_->connections.count, 1);
    // A Normal session's PDUs wait in the adapter's global pool.
    EXPECT_EQ(adapter_->global_pdu_pool.count, 8);
    // Cleanup empties the connection but leaves the record itself, which the test has to free.
    os_free(__func__, second);
}

TEST_F(IscsiSessionTest, FreedNormalSessionWaitsOnTheFreeSessionList)
{
    iscsi_test::GiveCommandContexts(session_, 2);
    session_->isid = {1, 0, 0xF8, 0, 40, 7};
    ULONG64 isid = 0;
    // The table is keyed by a 64-bit number, so the session's ISID bytes are copied into one and
    // registered. Freeing the session must remove that same key.
    std::memcpy(&isid, &session_->isid, sizeof(isid));
    iscsi_test::PutIsid(isid);
    iscsi_scmdq_enqueue(&session_->new_commands, iscsi_scsi_command_alloc(session_));
    session_->flags = ISCSI_SESSION_DRIVER_FLAG0 | ISCSI_SESSION_DRIVER_FLAG1 | ISCSI_SESSION_LOGGED_IN;

    EXPECT_EQ(iscsi_session_free(session_), 0);
    EXPECT_TRUE(iscsi_test::IsidTable().empty());
    EXPECT_EQ(adapter_->staleSessions.head, session_);
    EXPECT_EQ(adapter_->staleSessions.count, 1);
    // Of the three flags set above, one survives the free; the logged-in mark in particular must
    // not pass to the next user of the record.
    EXPECT_EQ(session_->flags, ISCSI_SESSION_DRIVER_FLAG1);
    EXPECT_EQ(session_->connections.count, 0);
    EXPECT_EQ(session_->new_commands.count, 0);
    EXPECT_EQ(iscsi_test::FreeCommandContexts(session_), 2u) << "contexts stay for the next session";
    // The connection's 16 transmit and 16 receive PDUs have moved to the global pool.
    EXPECT_EQ(adapter_->global_pdu_pool.count, 32);
    session_ = nullptr;  // the adapter's teardown frees it
}

TEST_F(IscsiSessionTest, FreedDiscoverySessionIsReleased)
{
    // The free chooses its path by the session type, so the type is changed before the call. A
    // discovery session is not kept for reuse, and its PDUs do not go to the global pool.
    session_->type = ISCSI_SESSION_TYPE_DISCOVERY;
    iscsi_test::GiveCommandContexts(session_, 2);
    EXPECT_EQ(iscsi_session_free(session_), 0);
    EXPECT_EQ(adapter_->staleSessions.head, nullptr);
    EXPECT_EQ(adapter_->global_pdu_pool.count, 0);
    session_ = nullptr;
    // The machine's leak check at teardown proves the record, connection, PDUs and
    // contexts went.
}

TEST_F(IscsiSessionTest, SocketTeardownFollowsTheCloseMode)
{
    using iscsi_test::CloseRequest;
    struct Case {
        ULONG mode;
        CloseRequest request;
        // A pointer to the adapter member that this mode must raise, so that one loop can check a
        // different counter in each case.
        LONG iSCSIHBAExtension::*counter;
    };
    // The last two modes, 0 and 7, match none of the named ones; they fall back to an abort and
    // are counted apart from requested aborts.
    const Case cases[] = {
        {OS_SOCKET_CLOSE_ABORT, CloseRequest::Abort, &iSCSIHBAExtension::abortConn},
        {OS_SOCKET_CLOSE_CLOSE, CloseRequest::Close, &iSCSIHBAExtension::closeConn},
        {OS_SOCKET_CLOSE_ABORT_REPLY, CloseRequest::AbortReply, &iSCSIHBAExtension::sendAbortRpl},
        {0, CloseRequest::Abort, &iSCSIHBAExtension::defaultAbort},
        {7, CloseRequest::Abort, &iSCSIHBAExtension::defaultAbort},
    };
    os_socket* osock = &connection_->osock;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        iscsi_test::CloseRequests().clear();
        const LONG before = adapter_->*c.counter;
        // The previous case left the closing flag set; clearing it makes the check below prove
        // that this call set it.
        osock->flags = 0;
        osock->close_mode = c.mode;
        ::TearDown(osock);  // the socket teardown, not the fixture's
        EXPECT_EQ(osock->flags, OS_SOCKET_CLOSING);
        EXPECT_EQ(adapter_->*c.counter, before + 1);
        ASSERT_EQ(iscsi_test::CloseRequests().size(), 1u);
        EXPECT_EQ(iscsi_test::CloseRequests()[0].connection, connection_);
        EXPECT_EQ(iscsi_test::CloseRequests()[0].request, c.request);
    }
    // Five cases raise one counter each, 1 + 1 + 1 + 2, so a total of 5 shows that no case also
    // raised another's counter.
    EXPECT_EQ(adapter_->abortConn + adapter_->closeConn + adapter_->sendAbortRpl + adapter_->defaultAbort, 5);

    iscsi_test::CloseRequests().clear();
    osock->flags = 0;
    // close_mode still holds 7 from the last case, yet the request is a destroy and not the
    // fallback abort: destroying does not go by the mode.
    os_socket_destroy(osock);
    ASSERT_EQ(iscsi_test::CloseRequests().size(), 1u);
    EXPECT_EQ(iscsi_test::CloseRequests()[0].request, CloseRequest::Destroy);
    EXPECT_EQ(iscsi_test::CloseRequests()[0].connection, connection_);
}

}  // namespace

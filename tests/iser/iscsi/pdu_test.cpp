// PDU records, queues, pools, header parse and data placement.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "g7/faults.h"
#include "session_fixture.h"

namespace {

using iscsi_test::EventLog;
using iscsi_test::SessionFixture;

// Adds two helpers to the session fixture. Received hands out a PDU at the moment its header is
// complete, ready for iscsi_pdu_parse_bhs, and Drain lists a queue's members in order. The tests
// end each PDU with iscsi_pdu_done or a queue free, which puts it back in its connection's pool,
// so the pool counts serve as leak checks.
class IscsiPduTest : public SessionFixture {
protected:
    // A received PDU whose 48 header bytes have just arrived.
    iscsi_pdu* Received(UCHAR opcode, ULONG data_length, UCHAR ahs_words = 0)
    {
        // Taken with data length 0, so no data buffer is attached yet; the parse takes one when
        // the header announces data.
        iscsi_pdu* pdu = iscsi_pdu_get(connection_, 0, 0, 0, ISCSI_PDU_POOL_RX);
        EXPECT_NE(pdu, nullptr);
        pdu->bhs[ISCSI_BHS_OPCODE] = opcode;
        pdu->bhs[ISCSI_BHS_AHS_LENGTH] = ahs_words;
        iscsi_put_be24(pdu->bhs + ISCSI_BHS_DATA_LENGTH, data_length);
        // The parse acts only once position has reached the 48 header bytes, so without this it
        // would return 0 and leave the lengths unset.
        pdu->position = ISCSI_BHS_SIZE;
        return pdu;
    }

    // Walks the next links and copies the pointers; despite the name, the queue keeps its PDUs and
    // its count.
    static std::vector<iscsi_pdu*> Drain(iscsi_pdu_queue* queue)
    {
        std::vector<iscsi_pdu*> pdus;
        for (iscsi_pdu* p = queue->head; p != nullptr; p = p->next)
            pdus.push_back(p);
        return pdus;
    }
};

// The total is header, header digest, data, pad and data digest, with the pad filling the data up
// to a multiple of 4. Five data bytes without digests give pad 3 and 48 + 5 + 3 = 56. The same
// sums must come out of the parse of a received header and the preparation of one to be sent.
TEST_F(IscsiPduTest, LengthsOfReceivedAndPreparedPdus)
{
    struct Case {
        UCHAR opcode;
        ULONG data;
        UCHAR header_digest;
        UCHAR data_digest;
        bool received;
        ULONG pad;
        ULONG total;
    };
    const Case cases[] = {
        {ISCSI_OP_LOGIN_RSP, 5, 0, 0, true, 3, 56},
        {ISCSI_OP_LOGIN_RSP, 0, 0, 0, true, 0, 48},
        {ISCSI_OP_NOP_IN, 8, 4, 4, true, 0, 48 + 4 + 8 + 4},
        {ISCSI_OP_NOP_IN, 0, 4, 4, true, 0, 52},  // no data: no data digest
        {ISCSI_OP_TEXT_RSP, 4095, 0, 4, true, 1, 48 + 4095 + 1 + 4},
        {ISCSI_OP_LOGIN_REQ, 13, 4, 4, false, 3, 48 + 4 + 13 + 3 + 4},
        // A Login Response built on this side never carries a header digest.
        {ISCSI_OP_LOGIN_RSP, 1, 4, 0, false, 3, 52},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "opcode 0x" << std::hex << int(c.opcode) << std::dec << " data " << c.data);
        // The digest lengths belong to the connection, so they must be set before the parse or
        // preparation that adds them to the total.
        connection_->header_digest_length = c.header_digest;
        connection_->data_digest_length = c.data_digest;
        iscsi_pdu* pdu = nullptr;
        if (c.received) {
            pdu = Received(c.opcode, c.data);
            ASSERT_EQ(iscsi_pdu_parse_bhs(pdu), 0);
            EXPECT_EQ(pdu->sg_count != 0, c.data != 0);
        } else {
            pdu = iscsi_pdu_get(connection_, 0, 0, c.data, ISCSI_PDU_POOL_TX);
            ASSERT_NE(pdu, nullptr);
            pdu->bhs[ISCSI_BHS_OPCODE] = c.opcode;
            iscsi_put_be24(pdu->bhs + ISCSI_BHS_DATA_LENGTH, c.data);
            // A leftover nonzero value, so that the check for 0 below shows that preparing the
            // header rewinds the position.
            pdu->position = 77;
            iscsi_pdu_prepare_bhs(pdu);
            EXPECT_EQ(pdu->position, 0u);
        }
        EXPECT_EQ(pdu->opcode, c.opcode);
        EXPECT_EQ(pdu->data_length, c.data);
        EXPECT_EQ(pdu->pad_length, c.pad);
        EXPECT_EQ(pdu->total_length, c.total);
        iscsi_pdu_done(pdu);
    }
}

// With 47 bytes in, the parse returns 0 just as it does on success; total_length still being 0 is
// what tells that the header has not been evaluated.
TEST_F(IscsiPduTest, ParseRunsOnceWhenExactlyTheHeaderIsIn)
{
    iscsi_pdu* pdu = Received(ISCSI_OP_NOP_IN, 0);
    pdu->position = 47;
    EXPECT_EQ(iscsi_pdu_parse_bhs(pdu), 0);
    EXPECT_EQ(pdu->total_length, 0u);
    pdu->position = 48;
    EXPECT_EQ(iscsi_pdu_parse_bhs(pdu), 0);
    EXPECT_EQ(pdu->total_length, 48u);
    // Parsed already: a second call changes nothing, even with another header.
    iscsi_put_be24(pdu->bhs + ISCSI_BHS_DATA_LENGTH, 100);
    // Evaluating the changed header would give 48 + 100 = 148; the total must stay at 48, because
    // the lengths are fixed by the first parse.
    EXPECT_EQ(iscsi_pdu_parse_bhs(pdu), 0);
    EXPECT_EQ(pdu->total_length, 48u);
    iscsi_pdu_done(pdu);
}

// Runs the 6-bit opcode range, less Data-In, through the parse in both roles and compares the
// result with a table written out here. A change to the accepted opcodes must be made in this
// table too.
TEST_F(IscsiPduTest, OpcodesAcceptedByRole)
{
    for (int role = 0; role < 2; ++role) {
        const bool initiator = role == 1;
        if (initiator)
            connection_->flags |= ISCSI_CONNECTION_INITIATOR;
        else
            connection_->flags &= ~ISCSI_CONNECTION_INITIATOR;
        for (UCHAR op = 0; op < 0x40; ++op) {
            // Data-In is matched against its command by the receive path.
            if (op == ISCSI_OP_SCSI_DATA_IN)
                continue;
            SCOPED_TRACE(testing::Message() << "initiator " << initiator << " opcode 0x" << std::hex << int(op));
            // Opcodes a target may receive; the next line has those an initiator may receive. The
            // two sets do not overlap.
            const bool target_op = op <= 0x06 || op == 0x10 || (op >= 0x1c && op <= 0x1e);
            const bool initiator_op = (op >= 0x20 && op <= 0x26) || op == 0x31 || op == 0x32 || op >= 0x3c;
            // The refusal codes differ by role: an initiator answers -26 to what it does not
            // accept, while a target answers -1 to an opcode outside its set and -26 to the two
            // SCSI opcodes inside it.
            int expected = 0;
            if (initiator)
                expected = initiator_op ? 0 : -26;
            else if (!target_op)
                expected = -1;
            else if (op == ISCSI_OP_SCSI_CMD || op == ISCSI_OP_SCSI_DATA_OUT)
                expected = -26;  // the library has no target command path
            // The I bit does not change the opcode.
            iscsi_pdu* pdu = Received(static_cast<UCHAR>(op | ISCSI_BHS_IMMEDIATE), 0);
            EXPECT_EQ(iscsi_pdu_parse_bhs(pdu), expected);
            // The opcode is stored even when the parse refuses the PDU, so it can still be read
            // after an error.
            EXPECT_EQ(pdu->opcode, op);
            // Needed in each round: the loops use 126 PDUs, while the receive pool holds 16.
            iscsi_pdu_done(pdu);
        }
    }
}

// Three separate checks are told apart by their codes: -39 for data above the connection's receive
// limit, -22 for data above one pool buffer, and -26 for additional header words. None of them may
// take a buffer, or a refused PDU would drain the shared pool.
TEST_F(IscsiPduTest, OverLongSegmentsAndAhsAreRefusedBeforeAnyBuffer)
{
    // A baseline rather than a fixed number, so the checks below depend only on what this test
    // takes and returns.
    const LONG buffers = buffers_.count;
    connection_->recv_limit = 8192;
    iscsi_pdu* pdu = Received(ISCSI_OP_NOP_IN, 8196);
    EXPECT_EQ(iscsi_pdu_parse_bhs(pdu), -39);
    EXPECT_EQ(pdu->sg_count, 0u);
    EXPECT_EQ(buffers_.count, buffers);
    iscsi_pdu_done(pdu);

    // At the limit it is accepted.
    pdu = Received(ISCSI_OP_NOP_IN, 8192);
    EXPECT_EQ(iscsi_pdu_parse_bhs(pdu), 0);
    EXPECT_EQ(buffers_.count, buffers - 1);
    iscsi_pdu_done(pdu);
    EXPECT_EQ(buffers_.count, buffers);

    // A limit above one data buffer still cannot let a PDU past the buffer.
    connection_->recv_limit = 16384;
    // 9004 is within the limit of 16384 but more than the 9000 bytes a pool buffer holds, so only
    // the second size check can catch it.
    pdu = Received(ISCSI_OP_REJECT, 9004);
    EXPECT_EQ(iscsi_pdu_parse_bhs(pdu), -22);
    EXPECT_EQ(pdu->sg_count, 0u);
    EXPECT_EQ(buffers_.count, buffers);
    iscsi_pdu_done(pdu);

    // The receive feed never consumes AHS: such a PDU could not complete.
    pdu = Received(ISCSI_OP_NOP_IN, 0, 1);
    EXPECT_EQ(iscsi_pdu_parse_bhs(pdu), -26);
    EXPECT_EQ(pdu->ahs, nullptr);
    iscsi_pdu_done(pdu);
}

TEST_F(IscsiPduTest, EmptyPoolGivesNullAndLogs)
{
    std::vector<iscsi_pdu*> taken;
    // Takes PDUs until the pool is empty. The one call that fails and ends the loop is also the
    // one that writes the single event expected below.
    while (iscsi_pdu* pdu = iscsi_pdu_get(connection_, 0, 0, 0, ISCSI_PDU_POOL_RX))
        taken.push_back(pdu);
    EXPECT_EQ(taken.size(), 16u);
    ASSERT_EQ(EventLog().size(), 1u);
    EXPECT_EQ(EventLog()[0].id, ISCSI_EVENT_ERROR);
    EXPECT_NE(EventLog()[0].text.find("OOM, pool 0, sg 0, ahs 0, data 0"), std::string::npos) << EventLog()[0].text;
    for (iscsi_pdu* pdu : taken)
        iscsi_pdu_done(pdu);
    EXPECT_EQ(connection_->rx_pool.count, 16);
}

TEST_F(IscsiPduTest, FailedDataBufferReturnsThePdu)
{
    // One byte more than a pool buffer holds. The PDU itself was available, so the full transmit
    // pool afterwards shows that it was not lost with the failed request.
    EXPECT_EQ(iscsi_pdu_get(connection_, 0, 0, 9001, ISCSI_PDU_POOL_TX), nullptr);
    EXPECT_EQ(connection_->tx_pool.count, 16);
    // An empty buffer pool too.
    std::vector<UCHAR*> held;
    // Holds all the buffers, so that the next request, whose 10 bytes would easily fit, fails for
    // want of a buffer and not because of its size.
    while (UCHAR* b = iscsi_sglist_pool_get(&buffers_))
        held.push_back(b);
    EXPECT_EQ(iscsi_pdu_get(connection_, 0, 0, 10, ISCSI_PDU_POOL_TX), nullptr);
    EXPECT_EQ(connection_->tx_pool.count, 16);
    for (UCHAR* b : held)
        iscsi_sglist_pool_put(&buffers_, b);
}

// The lengths lie on both sides of the 4096-byte page size and go up to the full 9000 bytes. A
// buffer may be described by several entries, so the test checks the sum of their lengths and the
// bytes, not the number of entries.
TEST_F(IscsiPduTest, DataBuffersUpToOneFullPoolBufferRoundTrip)
{
    for (ULONG length : {1u, 4095u, 4096u, 5000u, 9000u}) {
        SCOPED_TRACE(length);
        iscsi_pdu* pdu = iscsi_pdu_get(connection_, 0, 0, length, ISCSI_PDU_POOL_TX);
        ASSERT_NE(pdu, nullptr);
        EXPECT_TRUE(pdu->flags & ISCSI_PDU_SG_POOL_BUFFERS);
        ULONG described = 0;
        for (ULONG i = 0; i < pdu->sg_count; ++i)
            described += pdu->sglist[i].length;
        EXPECT_EQ(described, length);
        std::string pattern(length, '\0');
        // Because 7 is odd, the pattern repeats only after 256 bytes: byte 1 is 7 and byte 37 is
        // 259 - 256 = 3. Entries copied at a slightly wrong offset therefore show up in the
        // comparison.
        for (ULONG i = 0; i < length; ++i)
            pattern[i] = static_cast<char>(i * 7);
        EXPECT_EQ(iscsi_sglist_copy_from_buffer(reinterpret_cast<const UCHAR*>(pattern.data()), length, pdu->sglist,
                                                pdu->sg_count),
                  static_cast<int>(length));
        UCHAR* joined = nullptr;
        // The call allocates the joined copy and returns its length; the caller owns the copy and
        // releases it with os_free.
        ASSERT_EQ(iscsi_pdu_data_to_one_buffer(pdu, &joined), static_cast<int>(length));
        EXPECT_EQ(std::memcmp(joined, pattern.data(), length), 0);
        os_free(__func__, joined);
        iscsi_pdu_done(pdu);
    }
}

TEST_F(IscsiPduTest, QueueDataJoinsAtEachPosition)
{
    iscsi_pdu_queue queue;
    iscsi_pduq_init(&queue);
    const std::string parts[] = {"first=1", "second=22", "x"};
    ULONG position = 0;
    for (const std::string& part : parts) {
        iscsi_pdu* pdu = iscsi_pdu_get(connection_, 0, 0, static_cast<ULONG>(part.size()), ISCSI_PDU_POOL_TX);
        iscsi_sglist_copy_from_buffer(reinterpret_cast<const UCHAR*>(part.data()), static_cast<ULONG>(part.size()),
                                      pdu->sglist, pdu->sg_count);
        // Here position is the offset of the PDU's data in the joined result, not a count of
        // header bytes. The three parts start at 0, 7 and 16 and make 17 bytes.
        pdu->position = position;
        position += static_cast<ULONG>(part.size());
        iscsi_pduq_enqueue(&queue, pdu);
    }
    UCHAR* joined = nullptr;
    ASSERT_EQ(iscsi_pduq_data_to_one_buffer(&queue, &joined), static_cast<int>(position));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(joined), position), "first=1second=22x");
    os_free(__func__, joined);

    // A position that would put data past the joined length is refused.
    queue.tail->position = position;
    joined = nullptr;
    // The last PDU now starts at 17 and holds one byte, so it would end at 18 while the joined
    // length is still 17.
    EXPECT_EQ(iscsi_pduq_data_to_one_buffer(&queue, &joined), -39);
    os_free(__func__, joined);
    iscsi_pduq_free(&queue, nullptr);
    EXPECT_EQ(queue.count, 0);
}

TEST_F(IscsiPduTest, QueueFreeKeepsOnlyTheKeptPdu)
{
    iscsi_pdu_queue queue;
    iscsi_pduq_init(&queue);
    iscsi_pdu* pdus[3];
    for (iscsi_pdu*& pdu : pdus) {
        pdu = iscsi_pdu_get(connection_, 0, 0, 16, ISCSI_PDU_POOL_TX);
        iscsi_pduq_enqueue(&queue, pdu);
    }
    // The entry count depends on where the pool buffer lies against a page boundary.
    const ULONG kept_entries = pdus[1]->sg_count;
    // Guards the later comparison, which would prove nothing if the PDU had no entries to begin
    // with.
    ASSERT_NE(kept_entries, 0u);
    EXPECT_EQ(connection_->tx_pool.count, 13);
    // Two of the three PDUs go back, taking the pool from 13 to 15. The kept one leaves the queue
    // as well, with its next link cleared, and from then on the caller must release it.
    iscsi_pduq_free(&queue, pdus[1]);
    EXPECT_EQ(queue.count, 0);
    EXPECT_EQ(queue.head, nullptr);
    EXPECT_EQ(queue.tail, nullptr);
    EXPECT_EQ(connection_->tx_pool.count, 15);
    for (iscsi_pdu* p : Drain(&connection_->tx_pool))
        EXPECT_NE(p, pdus[1]);
    EXPECT_EQ(pdus[1]->next, nullptr);
    EXPECT_EQ(pdus[1]->sg_count, kept_entries) << "the kept PDU keeps its data";
    iscsi_pdu_done(pdus[1]);
}

TEST_F(IscsiPduTest, QueueRemoveAndAppend)
{
    iscsi_pdu_queue a, b;
    iscsi_pduq_init(&a);
    iscsi_pduq_init(&b);
    iscsi_pdu* p[4];
    for (int i = 0; i < 4; ++i) {
        p[i] = iscsi_pdu_get(connection_, 0, 0, 0, ISCSI_PDU_POOL_TX);
        iscsi_pduq_enqueue(i < 2 ? &a : &b, p[i]);
    }
    // Removing the last PDU must move the tail back to p[0]; otherwise the append below would link
    // the second queue behind a PDU that is no longer in the first. A PDU not found gives -10.
    EXPECT_EQ(iscsi_pduq_remove(&a, p[1]), 0);
    EXPECT_EQ(a.tail, p[0]);
    EXPECT_EQ(iscsi_pduq_remove(&a, p[1]), -10);
    // Appending moves the PDUs and empties the source, so each PDU has one owner and freeing the
    // first queue is enough. The removed p[1] is in neither queue and is released by itself.
    iscsi_pduq_append_queue(&a, &b);
    EXPECT_EQ(b.count, 0);
    EXPECT_EQ(b.head, nullptr);
    EXPECT_EQ(Drain(&a), (std::vector<iscsi_pdu*>{p[0], p[2], p[3]}));
    EXPECT_EQ(a.count, 3);
    EXPECT_EQ(a.tail, p[3]);
    iscsi_pduq_free(&a, nullptr);
    iscsi_pdu_done(p[1]);
    EXPECT_EQ(connection_->tx_pool.count, 16);
}

// A PDU has room for 8 entries. Asking for 9, just one too many, fails like 33 does, and the
// refusal must leave the list pointer, capacity and entries in use as they were.
TEST_F(IscsiPduTest, SglistNeverGrowsPastItsEmbeddedEntries)
{
    iscsi_pdu* pdu = iscsi_pdu_get(connection_, 0, 0, 100, ISCSI_PDU_POOL_TX);
    iscsi_sglist_entry* before = pdu->sglist;
    // One entry, or two when the pool buffer's first bytes cross a page boundary.
    const ULONG entries = pdu->sg_count;
    ASSERT_GE(entries, 1u);
    EXPECT_EQ(iscsi_pdu_enlarge_sglist(pdu, 33), -22);
    EXPECT_EQ(iscsi_pdu_enlarge_sglist(pdu, 9), -22);
    EXPECT_EQ(pdu->sglist, before);
    EXPECT_EQ(pdu->sg_capacity, 8u);
    EXPECT_EQ(pdu->sg_count, entries);
    iscsi_pdu_done(pdu);
}

TEST_F(IscsiPduTest, DataPlacementInACommandBuffer)
{
    UCHAR buffer[3 * 100] = {};
    iscsi_sglist_entry list[3] = {};
    for (int i = 0; i < 3; ++i) {
        list[i].base = list[i].address = buffer + 100 * i;
        list[i].length = 100;
    }
    iscsi_pdu* pdu = Received(ISCSI_OP_NOP_IN, 0);

    // Across three entries from an inner offset.
    pdu->data_length = 150;
    // The range is 60 to 210: the last 40 bytes of the first entry, all 100 of the second and 10
    // of the third. The length comes from data_length, which is why the test sets it before each
    // placement.
    ASSERT_EQ(iscsi_pdu_set_data_sglist(pdu, 60, list, 3), 0);
    ASSERT_EQ(pdu->sg_count, 3u);
    EXPECT_EQ(pdu->sglist[0].address, buffer + 60);
    EXPECT_EQ(pdu->sglist[0].length, 40u);
    EXPECT_EQ(pdu->sglist[1].address, buffer + 100);
    EXPECT_EQ(pdu->sglist[1].length, 100u);
    EXPECT_EQ(pdu->sglist[2].address, buffer + 200);
    EXPECT_EQ(pdu->sglist[2].length, 10u);

    // Flat buffer and a single entry.
    pdu->data_length = 20;
    // An entry count of 0 says that the pointer is a flat buffer and not a list.
    ASSERT_EQ(iscsi_pdu_set_data_sglist(pdu, 30, buffer, 0), 0);
    EXPECT_EQ(pdu->sg_count, 1u);
    EXPECT_EQ(pdu->sglist[0].address, buffer + 30);
    EXPECT_EQ(pdu->sglist[0].length, 20u);
    ASSERT_EQ(iscsi_pdu_set_data_sglist(pdu, 5, list + 1, 1), 0);
    EXPECT_EQ(pdu->sglist[0].address, buffer + 105);

    // Past the end of the list.
    pdu->data_length = 50;
    // 260 + 50 = 310 runs past the 300 bytes described, and the next call starts right at the end.
    // Both are refused, with one event each.
    EXPECT_EQ(iscsi_pdu_set_data_sglist(pdu, 260, list, 3), -39);
    EXPECT_EQ(iscsi_pdu_set_data_sglist(pdu, 300, list, 3), -39);
    ASSERT_EQ(EventLog().size(), 2u);
    EXPECT_EQ(EventLog()[0].text, "More data received than expected\n");

    // The entries may still point into this function's stack buffer, so they are dropped before
    // the PDU returns to the pool.
    pdu->sg_count = 0;
    pdu->data_length = 0;
    iscsi_pdu_done(pdu);
}

// Filling from the global pool is all or nothing: it is used only when it can supply both the
// transmit and the receive PDUs. With 7 waiting, a need of 8 is allocated afresh and the later
// release makes 15; a need of 10 is then met from those, leaving 5.
TEST_F(IscsiPduTest, PoolsAreTakenFromAndReturnedToTheGlobalPool)
{
    // Released connection PDUs of a Normal session wait in the global pool.
    iscsi_connection* second = NewConnection(3, 4);
    ASSERT_NE(second, nullptr);
    iscsi_connection_pdu_pool_release(second);
    EXPECT_EQ(second->tx_pool.count, 0);
    EXPECT_EQ(adapter_->global_pdu_pool.count, 7);
    EXPECT_EQ(adapter_->global_pdu_pool.head->pool, &adapter_->global_pdu_pool);

    // One short of tx + rx: everything allocated afresh, global pool untouched.
    second->tx_pool_size = 4;
    second->rx_pool_size = 4;
    ASSERT_EQ(iscsi_connection_pdu_pool_fill(second), STATUS_SUCCESS);
    EXPECT_EQ(adapter_->global_pdu_pool.count, 7);
    iscsi_connection_pdu_pool_release(second);
    EXPECT_EQ(adapter_->global_pdu_pool.count, 15);

    // Enough: moved, laid out for the connection.
    second->tx_pool_size = 5;
    second->rx_pool_size = 5;
    ASSERT_EQ(iscsi_connection_pdu_pool_fill(second), STATUS_SUCCESS);
    EXPECT_EQ(adapter_->global_pdu_pool.count, 5);
    EXPECT_EQ(second->tx_pool.count, 5);
    // A PDU's pool and connection fields must follow it when it moves; after the release they
    // named the global pool, and now they name the new holder.
    EXPECT_EQ(second->rx_pool.head->pool, &second->rx_pool);
    EXPECT_EQ(second->rx_pool.head->connection, second);
}

TEST_F(IscsiPduTest, PoolFillFailureReleasesEverything)
{
    // Built step by step instead of through NewConnection, so that the pools are still empty when
    // the fault is set and the fill is the call that meets it.
    iscsi_connection* second = iscsi_connection_create(1);
    second->tx_pool_size = 4;
    second->rx_pool_size = 4;
    ASSERT_EQ(iscsi_session_add_connection(session_, second), 0);
    session_->type = ISCSI_SESSION_TYPE_DISCOVERY;
    g7::InjectFault(machine_, "pool:MDLb", g7::FaultRule{5, 1, STATUS_INSUFFICIENT_RESOURCES});
    // The fill reports a general failure, not the status injected into the allocation, so callers
    // cannot read the cause from it. Both queues must be empty afterwards.
    EXPECT_EQ(iscsi_connection_pdu_pool_fill(second), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(second->tx_pool.count, 0);
    EXPECT_EQ(second->rx_pool.count, 0);
    ASSERT_FALSE(EventLog().empty());
    EXPECT_NE(EventLog().back().text.find("Pdu pool allocation for conn"), std::string::npos);
}

// The 28 bytes of iser_header and the 48 of the BHS lie next to each other, so one MDL of 76 bytes
// covers both. Separating them in memory would break that.
TEST_F(IscsiPduTest, HeaderMdlDescribesIserHeaderAndBhs)
{
    iscsi_pdu* pdu = iscsi_pdu_get(connection_, 0, 0, 0, ISCSI_PDU_POOL_TX);
    ASSERT_NE(pdu->header_mdl, nullptr);
    EXPECT_EQ(MmGetMdlVirtualAddress(pdu->header_mdl), pdu->iser_header);
    EXPECT_EQ(MmGetMdlByteCount(pdu->header_mdl), 76u);
    EXPECT_EQ(pdu->iser_header + 28, pdu->bhs);
    EXPECT_NE(pdu->second_mdl, nullptr);
    iscsi_pdu_done(pdu);
}

TEST_F(IscsiPduTest, DisplayWritesOnlyWhatTheBufferHolds)
{
    iscsi_pdu* pdu = Received(ISCSI_OP_LOGIN_RSP, 5);
    ASSERT_EQ(iscsi_pdu_parse_bhs(pdu), 0);
    char text[2048];
    int n = iscsi_pdu_display(pdu, text, sizeof(text), 0);
    // The sum in the text is the total length with its parts, here 48 header, 5 data and 3 pad
    // bytes; off 0x30 is the position, 48. The returned count leaves out the terminator.
    EXPECT_EQ(std::string(text, n), "PDU: mode 0x0, 56=48+0+0+5+3+0, f 0x1, op 0x23, off 0x30, sg 1/8.\n");
    n = iscsi_pdu_display(pdu, text, sizeof(text), 1);
    EXPECT_NE(std::string(text, n).find("PDU BHS"), std::string::npos);
    char small[10];
    std::memset(small, 'x', sizeof(small));
    // The call is told of 8 bytes although the array has 10, so a write past the stated size would
    // hit small[8]. At most 7 characters fit beside the terminator.
    n = iscsi_pdu_display(pdu, small, 8, 1);
    EXPECT_LE(n, 7);
    EXPECT_EQ(small[8], 'x');
    EXPECT_EQ(iscsi_pdu_display(pdu, nullptr, 0, 1), 0);
    iscsi_pdu_done(pdu);
}

}  // namespace

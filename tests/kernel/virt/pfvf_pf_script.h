// A scripted physical function behind a virtual function's bus commands 97 (writes) and
// 96 (reads), built from the channel's codec: it reassembles messages, answers init,
// resources and work requests as a test sets it to, and serves read answers from its
// own ring. The virtual function's end is tested against it, never the real PF end.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include <g7_pfvf.h>
#include <g7bus.h>
#include <gtest/gtest.h>

namespace pfvftest {

// A physical function as the virtual function's bus commands reach it.
struct ScriptedPf {
    std::mutex lock;
    std::vector<UCHAR> store = std::vector<UCHAR>(PFVF_RING_ENTRIES * PFVF_ENTRY_SIZE);
    PFVF_RING ring;
    std::vector<uint8_t> stage[32];
    UCHAR rd[32][PFVF_STAGE_SIZE];
    ULONG pending[32] = {}, pos[32] = {};
    std::vector<std::vector<uint8_t>> messages;
    bool answer = true;            // answers init, resources and work requests
    bool headerWhenEmpty = true;   // a read with nothing new still gets a header
    ULONG wrStatus = 0;
    std::map<UCHAR, ULONG> results;  // resource kind -> result
    // The init answer's QP and CQ range words (start, size, start, size).
    ULONG qpCqRanges[4] = {0x04000400, 1024, 0x04000400, 1024};
    // The PF's first four RDMA ingress-queue ids and its MTU table.
    USHORT replyQueues[4] = {0x51, 0x52, 0x53, 0x54};
    USHORT mtus[16] = {88, 256, 512, 576, 808, 1024, 1280, 1488, 1500, 2002, 2048, 4096, 4352, 8192, 9000, 9600};
    // The init answer's lower-layer record (zero unless a test fills it).
    std::vector<uint8_t> uldRecord = std::vector<uint8_t>(PFVF_INIT_RSP_SIZE - PFVF_INIT_ULD_INFO, 0);
    int failWrites = 0;
    // Messages `hold` picks wait in `held` for the test to answer (under `lock`).
    std::function<bool(const std::vector<uint8_t>&)> hold;
    std::vector<std::vector<uint8_t>> held;
    std::condition_variable heldChanged;

    ScriptedPf() { PfVfRingInit(&ring, reinterpret_cast<UCHAR(*)[PFVF_ENTRY_SIZE]>(store.data())); }

    void Respond(const std::vector<uint8_t>& r) { EXPECT_TRUE(PfVfRingPut(&ring, r.data(), (ULONG)r.size())); }

    // The answer to resource allocation m with Result.
    std::vector<uint8_t> ResourceAnswer(const std::vector<uint8_t>& m, ULONG Result)
    {
        std::vector<uint8_t> r(PFVF_RES_RSP_SIZE);
        const UCHAR kind = m[PFVF_MSG_KIND];
        PfVfBuildResponse(r.data(), (ULONG)r.size(), PFVF_MSG_RES, kind, PFVF_OP_ALLOC, 0,
                          PfVfGet64(m.data() + PFVF_MSG_COOKIE));
        PfVfPut32(r.data() + PFVF_RSP_STATUS, Result);
        std::memcpy(r.data() + PFVF_RES_RSP_INLINE, m.data() + PFVF_MSG_INLINE, PFVF_MSG_INLINE_SIZE);
        if (kind == PFVF_RES_L2T_IDX) {
            PfVfPut16(r.data() + PFVF_RES_RSP_INLINE + PFVF_L2T_HW_INDEX, 0x77);
            PfVfPut64(r.data() + PFVF_RES_RSP_INLINE + PFVF_L2T_HANDLE, 0xABCD0001);
        }
        return r;
    }

    void OnMessage(const std::vector<uint8_t>& m)
    {
        messages.push_back(m);
        if (hold && hold(m)) {
            held.push_back(m);
            heldChanged.notify_all();
            return;
        }
        if (!answer) return;
        const USHORT type = PfVfGet16(m.data() + PFVF_MSG_TYPE);
        const UCHAR op = m[PFVF_MSG_OP];
        const ULONG64 cookie = PfVfGet64(m.data() + PFVF_MSG_COOKIE);
        if (type == PFVF_MSG_IWARP && op == PFVF_OP_INIT) {
            std::vector<uint8_t> r(PFVF_INIT_RSP_SIZE);
            PfVfBuildResponse(r.data(), (ULONG)r.size(), PFVF_MSG_IWARP, 0, op, 0, cookie);
            PfVfPut16(r.data() + PFVF_INIT_TX_OFLD_QSIZE, 4);
            PfVfPut16(r.data() + PFVF_INIT_TX_CTRL_QSIZE, 2);
            PfVfPut32(r.data() + PFVF_INIT_NTIDS, 64);
            PfVfPut32(r.data() + PFVF_INIT_NSTIDS, 16);
            PfVfPut32(r.data() + PFVF_INIT_NATIDS, 32);
            PfVfPut32(r.data() + PFVF_INIT_STID_BASE, 100);
            PfVfPut32(r.data() + PFVF_INIT_VF_ID, 5);
            for (ULONG i = 0; i < 4; i++) PfVfPut32(r.data() + PFVF_INIT_RANGE_6_9 + 4 * i, qpCqRanges[i]);
            PfVfPut32(r.data() + PFVF_INIT_RANGE_4_5, 0x40000);
            PfVfPut32(r.data() + PFVF_INIT_RANGE_4_5 + 4, 0x10000);
            std::memcpy(r.data() + PFVF_INIT_REPLY_QUEUE, replyQueues, sizeof(replyQueues));
            std::memcpy(r.data() + PFVF_INIT_TABLE, mtus, sizeof(mtus));
            std::memcpy(r.data() + PFVF_INIT_ULD_INFO, uldRecord.data(), uldRecord.size());
            Respond(r);
        } else if (type == PFVF_MSG_RES && op == PFVF_OP_ALLOC) {
            const UCHAR kind = m[PFVF_MSG_KIND];
            Respond(ResourceAnswer(m, results.count(kind) ? results[kind] : 0));
        } else if (type == PFVF_MSG_WR) {
            std::vector<uint8_t> r(PFVF_WR_RSP_SIZE);
            PfVfBuildResponse(r.data(), (ULONG)r.size(), PFVF_MSG_WR, 0, 0, 0, cookie);
            std::memcpy(r.data(), m.data() + PFVF_MSG_TYPE, 4);
            PfVfPut32(r.data() + PFVF_RSP_STATUS, wrStatus);
            Respond(r);
        }
    }

    int Command(ULONG cmd, VbdCmdBlock* b)
    {
        std::lock_guard<std::mutex> g(lock);
        const ULONG id = VbdCmdGet32(b, 8);
        const ULONG length = VbdCmdGet32(b, 12);
        PUCHAR data;
        VbdCmdGet(b, 48, &data, sizeof(data));
        const ULONG slot = PfVfSlotOf(id);
        if (cmd == G7_VF_WRITE_CFG_BLOCK) {
            if (failWrites > 0) {
                failWrites--;
                return -5;
            }
            EXPECT_LE(length, PFVF_CHUNK_MAX);
            stage[slot].insert(stage[slot].end(), data, data + length);
            if ((id & PFVF_BLOCK_LAST) != 0) {
                std::vector<uint8_t> m = std::move(stage[slot]);
                stage[slot].clear();
                OnMessage(m);
            }
            return 0;
        }
        if (cmd == G7_VF_READ_CFG_BLOCK) {
            EXPECT_EQ(length, PFVF_CHUNK_MAX);
            ULONG from = 0, n;
            if (pending[slot] != 0) {
                from = pos[slot];
                n = std::min<ULONG>(pending[slot] - from, PFVF_CHUNK_MAX);
                pos[slot] += n;
                if (pos[slot] >= pending[slot]) pending[slot] = pos[slot] = 0;
            } else {
                PfVfRingHarvest(&ring, rd[slot]);
                const ULONG total = PfVfGet32(rd[slot]);
                if (total == 0 && !headerWhenEmpty) return 0;
                n = total + PFVF_ANSWER_HEADER;
                if (n > PFVF_CHUNK_MAX) {
                    pending[slot] = n;
                    pos[slot] = PFVF_CHUNK_MAX;
                    n = PFVF_CHUNK_MAX;
                }
            }
            std::memcpy(data, rd[slot] + from, n);
            return 0;
        }
        return -22;
    }
};

}  // namespace pfvftest

// A session logged in through the recovery completion (so it is bound to its target id),
// SCSI requests submitted through Storport, and the scripted target's answers: SCSI
// Responses and Task Management Function Responses written here byte by byte.
#pragma once

#include <cstring>
#include <vector>

#include "driver/logical_units.h"
#include "driver/login.h"
#include "driver/scsi_path.h"
#include "login_fixture.h"

namespace iser_test {

struct ResponseFields {
    UCHAR status = 0;      // SCSI status
    UCHAR flags = 0;       // 0x02 underflow, 0x04 overflow
    ULONG residual = 0;
    UCHAR response = 0;    // iSCSI response
    std::vector<UCHAR> sense;
};

inline ResponseFields Fields(UCHAR status, UCHAR flags = 0, ULONG residual = 0, UCHAR response = 0,
                             std::vector<UCHAR> sense = {})
{
    ResponseFields f;
    f.status = status;
    f.flags = flags;
    f.residual = residual;
    f.response = response;
    f.sense = std::move(sense);
    return f;
}

class IserScsiTest : public IserLoginTest {
protected:
    void SetUp() override
    {
        IserLoginTest::SetUp();
        plogin* record = NewRecord();
        record->LoginType = 4;
        record->loginCallbackFn = LoginRecoveryComplete;
        target_ = static_cast<UCHAR>(record->TargetId);
        ASSERT_EQ(AddAndProcessPendingLoginQueue(ext_, record), STATUS_SUCCESS);
        ASSERT_TRUE(WaitForSends(1));
        const SentMessage request = Sends().back();
        CompletePosted();
        // No drain: it would run the clock on past the scan's time-outs.
        const uint64_t scans = g7::StorportCountersOf(adapter_).scans;
        Deliver(LoginResponse(request, 0x87, OperationalAnswer()));
        ASSERT_NE(SessionOfTarget(ext_, target_), nullptr) << "the session is bound to its target id";
        session_ = SessionOfTarget(ext_, target_);
        connection_ = session_->leading_connection;
        ServeScan(scans);
        g7::ClearErrorLog(machine_);
    }

    void TearDown() override
    {
        if (connection_ != nullptr) PeerDisconnects();
        IserLoginTest::TearDown();
    }

    g7::StorportRequest Read(ULONG length, UCHAR lun = 0, ULONG timeout = 60)
    {
        g7::StorportRequest r = Request(SRB_FUNCTION_EXECUTE_SCSI, target_, length, timeout);
        r.lun = lun;
        const ULONG blocks = length / 512;
        r.cdb = {SCSIOP_READ, 0, 0, 0, 0, 0, 0, static_cast<UCHAR>(blocks >> 8), static_cast<UCHAR>(blocks), 0};
        r.srb_flags = SRB_FLAGS_DATA_IN;
        return r;
    }

    // The Sends posted so far, completed: exactly those, since the port's threads may post
    // more meanwhile (a scan's StartIo runs on its own thread).
    std::vector<SentMessage> TakePending()
    {
        const auto posted = fake_->TakeSends();
        std::vector<SentMessage> out;
        for (const auto& p : posted) {
            if (p.kind != NdkSockRequestSend) continue;
            SentMessage m;
            for (const NDK_SGE& sge : p.sges) {
                const auto* b = reinterpret_cast<const UCHAR*>(sge.LogicalAddress);
                m.bytes.insert(m.bytes.end(), b, b + sge.Length);
            }
            out.push_back(std::move(m));
        }
        fake_->CompleteSends(posted.size());
        fake_->NotifySend();
        return out;
    }

    // The next `n` SCSI Command and TMF Request PDUs the transport sent, in order; the
    // posted work is completed.
    std::vector<SentMessage> Commands(size_t n = 1)
    {
        std::vector<SentMessage> found;
        for (int i = 0; i < 500 && found.size() < n; i++) {
            for (const SentMessage& m : TakePending())
                if (m.opcode() == 0x01 || m.opcode() == 0x02) found.push_back(m);
            if (found.size() < n) machine_.Advance(g7::Milliseconds(1));
        }
        return found;
    }

    // The bus change of the login makes Storport scan: its INQUIRY and REPORT LUNS to the
    // session's target are answered good (zeroed data: a disk at LUN 0 alone).
    // `before`: the port's scan count before the login that starts the scan ended.
    void ServeScan(uint64_t before)
    {
        std::string answered;
        for (int i = 0; i < 5000 && g7::StorportCountersOf(adapter_).scans == before; i++) {
            for (const SentMessage& m : TakePending()) {
                if (m.opcode() != 0x01) continue;
                answered += std::to_string(m.bhs()[32]) + " ";  // CDB byte 0
                Answer(m);
            }
            machine_.Advance(g7::Milliseconds(1));
        }
        ASSERT_GT(g7::StorportCountersOf(adapter_).scans, before) << "the scan ended; answered " << answered;
    }

    // A SCSI Response (or TMF Response for a TMF request) to `request`.
    std::vector<UCHAR> Response(const SentMessage& request, const ResponseFields& f = {})
    {
        const ULONG dataLength = f.sense.empty() ? 0 : static_cast<ULONG>(f.sense.size() + 2);
        std::vector<UCHAR> m(76 + ((dataLength + 3) & ~3u), 0);
        m[0] = 0x10;
        UCHAR* bhs = m.data() + 28;
        bhs[0] = request.opcode() == 0x02 ? 0x22 : 0x21;
        bhs[1] = static_cast<UCHAR>(0x80 | f.flags);
        bhs[2] = f.response;
        bhs[3] = f.status;
        bhs[5] = static_cast<UCHAR>(dataLength >> 16);
        bhs[6] = static_cast<UCHAR>(dataLength >> 8);
        bhs[7] = static_cast<UCHAR>(dataLength);
        std::memcpy(bhs + 16, request.bhs() + 16, 4);
        PutBe32(bhs + 24, connection_->exp_stat_sn);
        const ULONG cmdSn = Be32(request.bhs() + 24);
        PutBe32(bhs + 28, cmdSn + 1);
        PutBe32(bhs + 32, cmdSn + 64);
        PutBe32(bhs + 44, f.residual);
        if (dataLength != 0) {
            m[76] = static_cast<UCHAR>(f.sense.size() >> 8);
            m[77] = static_cast<UCHAR>(f.sense.size());
            std::memcpy(m.data() + 78, f.sense.data(), f.sense.size());
        }
        return m;
    }

    void Answer(const SentMessage& request, const ResponseFields& f = {})
    {
        Deliver(Response(request, f));
        machine_.Advance(g7::Milliseconds(1));
    }

    // Read under the pool's lock: completions on the port's threads put contexts back.
    ULONG FreeContexts() { return static_cast<ULONG>(iscsi_scmdq_count(&session_->free_commands)); }

    UCHAR target_ = 0;
    iscsi_session* session_ = nullptr;
    iscsi_connection* connection_ = nullptr;
};

}  // namespace iser_test

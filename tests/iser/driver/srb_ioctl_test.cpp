// The private SRB I/O control interface through Storport's IO_CONTROL SRBs.
#include <cstring>

#include "driver/srb_ioctl.h"
#include "iscsi/session.h"
#include "login_fixture.h"

namespace iser_test {
namespace {

// An IO_CONTROL SRB carrying the header, `length` in its Length field, and `data`
// (zero-filled up to `carried` bytes behind the header).
g7::StorportRequest Ioctl(ULONG code, ULONG length, std::vector<UCHAR> data = {}, ULONG carried = 64,
                          const char* signature = "Qviscsi")
{
    // The buffer is sized by `carried` and not by `length`, so a request can claim more in its
    // Length field than the SRB holds, such as Length 64 with two bytes behind the header.
    g7::StorportRequest r = Request(SRB_FUNCTION_IO_CONTROL, 0, sizeof(SRB_IO_CONTROL) + carried);
    SRB_IO_CONTROL header{};
    header.HeaderLength = sizeof(header);
    // Copied without its NUL into a zeroed field. Signature has eight bytes, so a longer string
    // must not be passed.
    std::memcpy(header.Signature, signature, std::strlen(signature));
    header.ControlCode = code;
    header.Length = length;
    std::memcpy(r.data.data(), &header, sizeof(header));
    // Data beyond `carried` is cut off: U32(1) with `carried` 2 leaves only the first two of its
    // four bytes.
    if (!data.empty()) std::memcpy(r.data.data() + sizeof(header), data.data(), std::min<size_t>(data.size(), carried));
    return r;
}

std::vector<UCHAR> U32(ULONG v)
{
    std::vector<UCHAR> b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
}

// The answer comes back in the request's own buffer, right behind the header, so the request must
// have carried at least four bytes there.
ULONG AnswerU32(const g7::StorportResult& r)
{
    ULONG v = 0;
    std::memcpy(&v, r.data.data() + sizeof(SRB_IO_CONTROL), 4);
    return v;
}

// Sends control requests through the port and can bind a logged-in session to a target id without
// running the target-id work. The binding is remembered so that TearDown can take it back.
class IserIoctlTest : public IserLoginTest {
protected:
    g7::StorportResult Run(const g7::StorportRequest& r)
    {
        // A request that has not ended after ten seconds fails the test here, and the caller goes
        // on with a default result.
        auto result = g7::StorportExecute(adapter_, r, g7::Seconds(10));
        EXPECT_TRUE(result.has_value());
        return result.value_or(g7::StorportResult{});
    }

    // Binds the one logged-in session to `id` as the target-id work would, and undoes it
    // before the adapter goes.
    iscsi_session* Bind(UCHAR id)
    {
        // Takes the head of the default initiator's session queue, so a login must have succeeded
        // before; with an empty queue nothing is bound and the caller gets null.
        auto* s = static_cast<iscsi_session*>(ext_->defaultInitiator->queues[ISCSI_NODE_QUEUE_SESSIONS].head);
        if (s == nullptr) return nullptr;
        // The login leaves the process-login queue before the id is set by hand, and
        // CompletePosted() runs before the binding is made.
        RemoveFromProcessLoginQ(ext_, static_cast<plogin*>(s->leading_connection->osock.login));
        CompletePosted();
        // The binding has two sides, the id in the session and the adapter's entry for that id.
        // TearDown has to undo both.
        s->target_id = id;
        SetSessionOfTarget(ext_, id, s);
        bound_ = id;
        return s;
    }

    void TearDown() override
    {
        // Runs before the base class takes the adapter down. The session is unbound first, and
        // only then does the peer disconnect, so the close finds a session without a target id.
        if (bound_ < ISER_MAX_TARGETS && ext_ != nullptr) {
            auto* s = SessionOfTarget(ext_, bound_);
            SetSessionOfTarget(ext_, bound_, nullptr);
            if (s != nullptr) s->target_id = ISCSI_NO_TARGET_ID;
            PeerDisconnects();
        }
        IserLoginTest::TearDown();
    }

    // Valid ids are below ISER_MAX_TARGETS, so that value means nothing is bound.
    ULONG bound_ = ISER_MAX_TARGETS;
};

TEST_F(IserIoctlTest, CodesAndTheirLimitsWithoutASession)
{
    // Every case states both settings as they must be afterwards, so a refused request is also
    // shown to have changed neither of them.
    struct Case {
        const char* what;
        ULONG code;
        ULONG length;
        std::vector<UCHAR> data;
        ULONG carried;
        UCHAR status;
        ULONG scale;   // TCPWindowScale after
        ULONG buffer;  // TCPReceiveBuffer after
    };
    // Start values that differ from what the accepted cases set, so an accepted set is visible as
    // a change.
    ext_->TCPWindowScale = 2;
    ext_->TCPReceiveBuffer = 0x1000;
    // The order matters, because the settings carry over from case to case: the scale stays 14
    // after the first one and the buffer 0x4000 after the third. A set needs four bytes both in
    // Length and in the SRB, hence the refusals for Length 3 and for two bytes carried under
    // Length 64. For LUN requests 65 is the highest id accepted, and an id without a session still
    // succeeds.
    const Case cases[] = {
        {"window scale 14 accepted", QVISER_IOCTL_SET_WINDOW_SCALE, 4, U32(14), 64, SRB_STATUS_SUCCESS, 14, 0x1000},
        {"window scale 15 refused", QVISER_IOCTL_SET_WINDOW_SCALE, 4, U32(15), 64, SRB_STATUS_ERROR, 14, 0x1000},
        {"receive buffer 0x4000 accepted", QVISER_IOCTL_SET_RECEIVE_BUFFER, 4, U32(0x4000), 64, SRB_STATUS_SUCCESS,
         14, 0x4000},
        {"receive buffer 0x4001 refused", QVISER_IOCTL_SET_RECEIVE_BUFFER, 4, U32(0x4001), 64, SRB_STATUS_ERROR, 14,
         0x4000},
        {"set with Length 3 refused", QVISER_IOCTL_SET_WINDOW_SCALE, 3, U32(1), 64, SRB_STATUS_ERROR, 14, 0x4000},
        {"set with nothing carried refused", QVISER_IOCTL_SET_RECEIVE_BUFFER, 64, {}, 0, SRB_STATUS_ERROR, 14,
         0x4000},
        {"set with two bytes carried refused", QVISER_IOCTL_SET_WINDOW_SCALE, 64, U32(1), 2, SRB_STATUS_ERROR, 14,
         0x4000},
        {"LUN count of 66 refused", QVISER_IOCTL_LUN_COUNT, 4, U32(66), 64, SRB_STATUS_ERROR, 14, 0x4000},
        {"LUN count of 65 without session", QVISER_IOCTL_LUN_COUNT, 4, U32(65), 64, SRB_STATUS_SUCCESS, 14, 0x4000},
        {"LUN info of 66 refused", QVISER_IOCTL_LUN_INFO, 64, U32(66), 64, SRB_STATUS_ERROR, 14, 0x4000},
        {"LUN info of 65 without session", QVISER_IOCTL_LUN_INFO, 64, U32(65), 64, SRB_STATUS_SUCCESS, 14, 0x4000},
        {"get window scale with Length 3", QVISER_IOCTL_GET_WINDOW_SCALE, 3, {}, 64, SRB_STATUS_ERROR, 14, 0x4000},
        {"no-op 0x80000001", QVISER_IOCTL_NOTHING, 0, {}, 0, SRB_STATUS_SUCCESS, 14, 0x4000},
        {"no-op 0x80000400", QVISER_IOCTL_NOTHING_TOO, 0, {}, 0, SRB_STATUS_SUCCESS, 14, 0x4000},
        {"unknown code", 0x80000800, 64, {}, 64, SRB_STATUS_ERROR, 14, 0x4000},
    };
    for (const Case& c : cases) {
        auto r = Run(Ioctl(c.code, c.length, c.data, c.carried));
        EXPECT_EQ(r.srb_status, c.status) << c.what;
        EXPECT_EQ(ext_->TCPWindowScale, c.scale) << c.what;
        EXPECT_EQ(ext_->TCPReceiveBuffer, c.buffer) << c.what;
    }
    EXPECT_EQ(AnswerU32(Run(Ioctl(QVISER_IOCTL_GET_WINDOW_SCALE, 4))), 14u);
    EXPECT_EQ(AnswerU32(Run(Ioctl(QVISER_IOCTL_GET_RECEIVE_BUFFER, 4))), 0x4000u);
    // The id 65 goes in where the count comes out, so reading 0 proves that the driver wrote an
    // answer over it.
    auto luns = Run(Ioctl(QVISER_IOCTL_LUN_COUNT, 4, U32(65)));
    EXPECT_EQ(AnswerU32(luns), 0u);
    EXPECT_EQ(AnswerU32(Run(Ioctl(QVISER_IOCTL_SESSION_COUNT, 4))), 0u);
}

TEST_F(IserIoctlTest, AWrongSignatureOrAShortHeaderChangesNothing)
{
    ext_->TCPWindowScale = 3;
    // As long as the right signature and different in one letter; code, Length and data would
    // otherwise be accepted.
    auto wrong = Run(Ioctl(QVISER_IOCTL_SET_WINDOW_SCALE, 4, U32(7), 64, "Qvisxsi"));
    EXPECT_EQ(wrong.srb_status, SRB_STATUS_ERROR);
    EXPECT_EQ(ext_->TCPWindowScale, 3u);
    g7::StorportRequest shortHeader = Ioctl(QVISER_IOCTL_SET_WINDOW_SCALE, 4, U32(7), 0);
    // One byte less than the header itself, so the request has to be refused on its size.
    shortHeader.data.resize(sizeof(SRB_IO_CONTROL) - 1);
    EXPECT_EQ(Run(shortHeader).srb_status, SRB_STATUS_ERROR);
    EXPECT_EQ(ext_->TCPWindowScale, 3u);
}

TEST_F(IserIoctlTest, SessionRecordsOfABoundSessionFitWholeOrNotAtAll)
{
    ASSERT_TRUE(LogInNone(NewRecord()));
    iscsi_session* s = Bind(7);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(AnswerU32(Run(Ioctl(QVISER_IOCTL_SESSION_COUNT, 4))), 1u);

    // A record is 344 bytes. The SRB has room for 400, but Length 343 is one byte short, so the
    // request succeeds and writes nothing.
    auto none = Run(Ioctl(QVISER_IOCTL_SESSION_INFO, 343, {}, 400));
    EXPECT_EQ(none.srb_status, SRB_STATUS_SUCCESS);
    const std::vector<UCHAR> zeros(344, 0);
    EXPECT_EQ(std::memcmp(none.data.data() + sizeof(SRB_IO_CONTROL), zeros.data(), 344), 0) << "no partial record";

    // Length allows a record the SRB does not carry: still none.
    auto notCarried = Run(Ioctl(QVISER_IOCTL_SESSION_INFO, 1000, {}, 343));
    // Compares 343 bytes because that is all the SRB holds behind its header.
    EXPECT_EQ(std::memcmp(notCarried.data.data() + sizeof(SRB_IO_CONTROL), zeros.data(), 343), 0);

    // Exactly one record by Length, the smallest value that returns one.
    auto one = Run(Ioctl(QVISER_IOCTL_SESSION_INFO, 344, {}, 400));
    ASSERT_EQ(one.srb_status, SRB_STATUS_SUCCESS);
    QviserSessionInfo info;
    std::memcpy(&info, one.data.data() + sizeof(SRB_IO_CONTROL), sizeof(info));
    EXPECT_EQ(info.targetId, 7u);
    EXPECT_STREQ(info.targetName, kTarget);
    EXPECT_EQ(info.cmdSN, s->cmd_sn);
    EXPECT_EQ(info.maxCmdSN, s->max_cmd_sn);
    EXPECT_EQ(info.pdusReceived, static_cast<ULONG64>(s->pdus_received));
    EXPECT_GE(info.pdusSent, 1u) << "the Login Request";
    // 76 is the 28-byte iSER header plus the 48-byte BHS, so only a count that includes the login
    // keys is greater.
    EXPECT_GT(info.bytesSent, 76u) << "the Login Request's iSER header, BHS and keys";
    EXPECT_EQ(info.connectionId, s->leading_connection->cid);
    EXPECT_EQ(info.options & 0x10u, 0x10u) << "a normal session";
    // Only the low five bits may be set. Of these the test fixes just 0x10 and leaves the other
    // four open.
    EXPECT_EQ(info.options & ~0x1Fu, 0u);
    // The session is bound, but no INQUIRY has listed a unit on it, so the count is 0 and replaces
    // the id 7 sent in the same place.
    EXPECT_EQ(AnswerU32(Run(Ioctl(QVISER_IOCTL_LUN_COUNT, 4, U32(7)))), 0u);
}

}  // namespace
}  // namespace iser_test

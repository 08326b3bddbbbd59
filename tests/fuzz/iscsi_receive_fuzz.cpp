// Received bytes into a logged-in iSCSI session with a read, a write and a short read
// outstanding: each delivery is a header run and a data run as the transport hands
// them over, split anywhere, through the receive feed and the dispatcher, until the
// library asks for the connection to be closed.
//
// Input: one byte of options (bit 0 header digests, bit 1 data digests, bit 2 no
// initial R2T, bit 3 immediate data), then deliveries: a byte for the header run's
// length (mod 53), two for the data run's (little-endian, mod 2048), then those bytes.
// The commands' task tags are 1 (read), 2 (write), 3 (short read) and 4 (a second
// write).
//
// What a hostile target must not get, checked after the input: no byte of a read's buffer
// (filled with a pattern of this process the fuzzer cannot know) and no pool memory the
// library never wrote goes out in any PDU; a Data-Out or a command's immediate data
// carries exactly the bytes of its own write at the offset it names; nothing the target
// sends lands in a write's buffer; each command completes at most once; and a read that
// completes claiming bytes transferred (as the driver maps its status onto the SRB) got
// every one of them from the target. The pool ends as it began.
#include <array>
#include <random>

#include "fuzz_input.h"
#include "receive_fixture.h"

namespace {

constexpr UCHAR kRead10 = 0x28;
constexpr UCHAR kWrite10 = 0x2a;

class ReceiveHarness : public iscsi_test::ReceiveFixture {
public:
    ReceiveHarness() : ReceiveFixture(g7_fuzz::ProcessMachine()) {}
    void TestBody() override {}
    void Begin() { SetUp(); }
    void End()
    {
        DropPartialPdu();
        TearDown();
    }

    void Feed(g7_fuzz::FuzzInput& in)
    {
        const uint8_t options = in.Byte();
        connection_->header_digest_length = (options & 1) ? 4 : 0;
        connection_->data_digest_length = (options & 2) ? 4 : 0;
        if (options & 4) session_->options &= ~ISCSI_SESSION_OPT_INITIAL_R2T;
        if (options & 8) session_->options |= ISCSI_SESSION_OPT_IMMEDIATE_DATA;

        echoes_ = in.HasUnwrittenRun();
        for (size_t i = 0; i < read_.size(); i++) read_[i] = Canary()[i % 8];
        for (size_t i = 0; i < shortRead_.size(); i++) shortRead_[i] = Canary()[i % 8];
        itts_[0] = Submit(NewCommand(ISCSI_SCMD_READ, static_cast<ULONG>(read_.size()), read_.data(), kRead10));
        itts_[1] = Submit(NewCommand(ISCSI_SCMD_WRITE, static_cast<ULONG>(write_.size()), write_.data(), kWrite10));
        itts_[2] =
            Submit(NewCommand(ISCSI_SCMD_READ, static_cast<ULONG>(shortRead_.size()), shortRead_.data(), kRead10));
        itts_[3] = Submit(NewCommand(ISCSI_SCMD_WRITE, static_cast<ULONG>(write2_.size()), write2_.data(), kWrite10));
        Deliver(in);
        CheckSent();
        CheckCompletions();
    }

private:
    // Eight bytes of this process, the fuzzer's inputs cannot hold them by design.
    static const std::array<UCHAR, 8>& Canary()
    {
        static const std::array<UCHAR, 8> canary = [] {
            std::random_device random;
            std::array<UCHAR, 8> c{};
            for (UCHAR& b : c) b = static_cast<UCHAR>(random() | 0x80);
            return c;
        }();
        return canary;
    }

    // The first offset below n where four bytes of the canary, as a read's buffer was
    // filled with it, are still in place; n if none. Not instrumented: the fuzzer must not
    // learn the canary from the comparisons.
    G7_FUZZ_UNINSTRUMENTED static size_t CanaryLeftAt(const UCHAR* b, size_t n)
    {
        const std::array<UCHAR, 8>& canary = Canary();
        for (size_t i = 0; i + 4 <= n; i++) {
            size_t k = 0;
            while (k < 4 && b[i + k] == canary[(i + k) % 8]) k++;
            if (k == 4) return i;
        }
        return n;
    }

    // The bytes of a write: a pattern that differs with the offset and the command.
    static std::vector<UCHAR> WritePattern(size_t length, ULONG seed)
    {
        std::vector<UCHAR> b(length);
        for (size_t i = 0; i < length; i++) b[i] = static_cast<UCHAR>((i * 7 + i / 251 + seed) & 0x7f);
        return b;
    }

    // The command (0-3, in the order submitted) with this task tag, or -1.
    int Command(ULONG itt) const
    {
        for (int i = 0; i < 4; i++)
            if (itts_[i] == itt) return i;
        return -1;
    }
    // The buffer of the command with this task tag, and whether it is a write.
    const std::vector<UCHAR>* Buffer(ULONG itt, bool* write) const
    {
        const int command = Command(itt);
        *write = command == 1 || command == 3;
        switch (command) {
        case 0: return &read_;
        case 1: return &write_;
        case 2: return &shortRead_;
        case 3: return &write2_;
        default: return nullptr;
        }
    }

    void CheckSent()
    {
        for (size_t n = 0; n < iscsi_test::SentPdus().size(); n++) {
            const iscsi_test::SentPdu& pdu = iscsi_test::SentPdus()[n];
            const UCHAR opcode = pdu.bhs[ISCSI_BHS_OPCODE] & ISCSI_BHS_OPCODE_MASK;
            const auto* data = reinterpret_cast<const uint8_t*>(pdu.data.data());
            const size_t length = pdu.data.size();
            if (g7_fuzz::FindBytes(data, length, Canary().data(), Canary().size()) != length)
                ADD_FAILURE() << "PDU " << n << " (opcode 0x" << std::hex << int(opcode) << ") carries a read's buffer";
            if (!echoes_ && g7_fuzz::HasUnwrittenRun(data, length))
                ADD_FAILURE() << "PDU " << n << " (opcode 0x" << std::hex << int(opcode)
                              << ") carries pool memory nobody wrote";
            if (opcode != ISCSI_OP_SCSI_DATA_OUT && opcode != ISCSI_OP_SCSI_CMD) continue;
            const ULONG itt = Be32(pdu, ISCSI_BHS_ITT);
            const ULONG offset = opcode == ISCSI_OP_SCSI_CMD ? 0 : Be32(pdu, ISCSI_BHS_BUFFER_OFFSET);
            bool write = false;
            const std::vector<UCHAR>* buffer = Buffer(itt, &write);
            if (length == 0) continue;
            if (buffer == nullptr || !write) {
                ADD_FAILURE() << "PDU " << n << " (opcode 0x" << std::hex << int(opcode) << ") sends data for task 0x"
                              << itt << ", which has none to send";
                continue;
            }
            if (offset > buffer->size() || length > buffer->size() - offset ||
                std::memcmp(data, buffer->data() + offset, length) != 0)
                ADD_FAILURE() << "PDU " << n << " (opcode 0x" << std::hex << int(opcode) << ") of task " << itt
                              << " does not carry the write's bytes at offset 0x" << offset << " (0x" << length
                              << " bytes)";
        }
        EXPECT_EQ(write_, WritePattern(write_.size(), 1)) << "the target's bytes landed in a write's buffer";
        EXPECT_EQ(write2_, WritePattern(write2_.size(), 3)) << "the target's bytes landed in a write's buffer";
    }

    void CheckCompletions()
    {
        std::vector<bool> seen(4, false);
        for (const iscsi_test::Completion& c : Completions()) {
            bool write = false;
            const std::vector<UCHAR>* buffer = Buffer(c.itt, &write);
            if (buffer == nullptr) {
                ADD_FAILURE() << "a completion of task 0x" << std::hex << c.itt << ", which was never sent";
                continue;
            }
            const int command = Command(c.itt);
            EXPECT_FALSE(seen[command]) << "task " << c.itt << " completed twice";
            seen[command] = true;
            if (write) continue;
            // What the SRB is told arrived: all of it but a reported underflow's residual,
            // unless the command failed outright.
            const bool underflow = (c.flags & (ISCSI_SCMD_UNDERFLOW | ISCSI_SCMD_BIDI_UNDERFLOW)) != 0;
            const bool overflow = (c.flags & (ISCSI_SCMD_OVERFLOW | ISCSI_SCMD_BIDI_OVERFLOW)) != 0;
            if (c.response != 0) continue;
            if (c.scsi_status != 0 && ((c.flags & ISCSI_SCMD_SENSE) != 0 || !(underflow || overflow))) continue;
            const size_t claimed =
                underflow ? (c.residual < buffer->size() ? buffer->size() - c.residual : 0) : buffer->size();
            const size_t unfilled = CanaryLeftAt(buffer->data(), claimed);
            if (unfilled != claimed)
                ADD_FAILURE() << "task " << c.itt << " completed claiming " << claimed
                              << " bytes read, but nothing arrived at byte " << unfilled;
        }
    }

    void Deliver(g7_fuzz::FuzzInput& in)
    {
        while (!in.Empty()) {
            const ULONG header_length = in.Byte() % (ISCSI_BHS_SIZE + 5);
            const ULONG data_length = in.U16() % 2048;
            const std::vector<uint8_t> header = in.Bytes(header_length);
            const std::vector<uint8_t> data = in.Bytes(data_length);
            iscsi_pdu* pdu = nullptr;
            int rv = os_sock_read_pdus_nic(connection_->socket, header.empty() ? nullptr : header.data(),
                                           static_cast<ULONG>(header.size()), data.empty() ? nullptr : data.data(),
                                           static_cast<ULONG>(data.size()), &pdu);
            if (rv < 0)
                return;  // the driver closes the connection
            if (pdu == nullptr || connection_->rx_pdu != nullptr)
                continue;  // the PDU is not complete yet
            rv = ii_pdu_dispatch(connection_, pdu);
            if (rv < 0 || (connection_->flags & ISCSI_CONNECTION_CLOSING) != 0)
                return;
        }
    }

    std::vector<UCHAR> read_ = std::vector<UCHAR>(600, 0);
    std::vector<UCHAR> write_ = WritePattern(1000, 1);
    std::vector<UCHAR> shortRead_ = std::vector<UCHAR>(64, 0);
    std::vector<UCHAR> write2_ = WritePattern(300, 3);
    bool echoes_ = false;
    ULONG itts_[4] = {};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    g7_fuzz::FuzzRun<ReceiveHarness>(data, size);
    return 0;
}

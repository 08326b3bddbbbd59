// Received bytes into a logged-in iSCSI session with a read, a write and a short read
// outstanding: each delivery is a header run and a data run as the transport hands
// them over, split anywhere, through the receive feed and the dispatcher, until the
// library asks for the connection to be closed.
//
// Input: one byte of options (bit 0 header digests, bit 1 data digests, bit 2 no
// initial R2T, bit 3 immediate data), then deliveries: a byte for the header run's
// length (mod 53), two for the data run's (little-endian, mod 2048), then those bytes.
// The commands' task tags are 0 (read), 1 (write) and 2 (short read).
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

        Submit(NewCommand(ISCSI_SCMD_READ, static_cast<ULONG>(read_.size()), read_.data(), kRead10));
        Submit(NewCommand(ISCSI_SCMD_WRITE, static_cast<ULONG>(write_.size()), write_.data(), kWrite10));
        Submit(NewCommand(ISCSI_SCMD_READ, static_cast<ULONG>(shortRead_.size()), shortRead_.data(), kRead10));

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

private:
    std::vector<UCHAR> read_ = std::vector<UCHAR>(600, 0);
    std::vector<UCHAR> write_ = std::vector<UCHAR>(1000, 0x5a);
    std::vector<UCHAR> shortRead_ = std::vector<UCHAR>(64, 0);
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    g7_fuzz::FuzzRun<ReceiveHarness>(data, size);
    return 0;
}

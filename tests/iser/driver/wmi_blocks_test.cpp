// The iSCSI WMI data blocks and methods, asked for as the system's iSCSI service does:
// WMI SRBs through Storport, one at a time.
#include <cstring>
#include <string>
#include <iscsi_wmi.h>

#include "driver/wmi_blocks.h"
#include "driver/wmi_methods.h"
#include "g7/faults.h"
#include "iser_fixture.h"
#include "scsi_path_fixture.h"

namespace iser_test {
namespace {

// Writes the value in host byte order, through memcpy because the offset need not be aligned. It
// does not check bounds: the caller must make sure that offset + 4 bytes fit, as the secret test
// does by skipping the call for inputs under four bytes.
void Put32(std::vector<UCHAR>& in, ULONG offset, ULONG v) { std::memcpy(in.data() + offset, &v, 4); }

class IserWmiBlocksTest : public IserDriverTest {
protected:
    void SetUp() override
    {
        IserDriverTest::SetUp();
        Start();
    }

    // Runs one request to its end and then drains the machine, so that work the request left
    // behind is done before a test looks at the extension. The buffer argument is the room offered
    // for the answer. A request that does not end in time fails the expectation and yields a
    // default result.
    g7::StorportResult Wmi(UCHAR sub, ULONG index, ULONG buffer, std::vector<UCHAR> input = {}, ULONG method = 0)
    {
        auto result = g7::StorportExecute(adapter_, AdapterWmiRequest(ext_, sub, index, buffer, input, method),
                                          g7::Seconds(120));
        // An ASSERT cannot stand in a function that returns a value, so a missing result is
        // recorded here and the test goes on with an empty one.
        EXPECT_TRUE(result.has_value());
        machine_.Drain();
        return result.value_or(g7::StorportResult{});
    }
    g7::StorportResult Query(ULONG index, ULONG buffer) { return Wmi(IRP_MN_QUERY_SINGLE_INSTANCE, index, buffer); }
    g7::StorportResult Method(ULONG index, ULONG method, std::vector<UCHAR> input, ULONG buffer)
    {
        // A WMI method's input and output share one buffer, so the buffer may not be smaller than
        // the input. SecretInput(12) is 16 bytes long, for example, so an asked size of 4 is
        // raised to 16.
        if (buffer < input.size()) buffer = static_cast<ULONG>(input.size());
        return Wmi(IRP_MN_EXECUTE_METHOD, index, buffer, std::move(input), method);
    }

    // An answer too short to hold the word reads as 0, which is also the methods' success value,
    // so a 0 alone does not show that a word came back.
    static ULONG U32At(const g7::StorportResult& r, size_t offset = 0)
    {
        ULONG v = 0;
        if (r.data.size() >= offset + 4) std::memcpy(&v, r.data.data() + offset, 4);
        return v;
    }
    // Builds the set-secret input: a four-byte length, then that many fill bytes. SecretInput(12)
    // gives 16 bytes, the word 12 followed by twelve 's'. Tests that want the length to disagree
    // with the data cut the vector afterwards.
    static std::vector<UCHAR> SecretInput(ULONG length, char fill = 's')
    {
        std::vector<UCHAR> in(4 + length, static_cast<UCHAR>(fill));
        std::memcpy(in.data(), &length, 4);
        return in;
    }
};

TEST_F(IserWmiBlocksTest, EveryFixedBlockAnswersItsSizeAndOverrunsOneByteShort)
{
    struct Case {
        ULONG index;
        ULONG size;
    };
    // The adapter has no session here, so blocks 6, 11 and 16 are their bare 16-byte headers. With
    // a session bound they grow by their entries, as the session fixture's tests below expect.
    const Case cases[] = {{1, sizeof(ISCSI_HBA_INFORMATION)},
                          {2, sizeof(ISCSI_INSTANCE_STATISTICS)},
                          {6, 16},
                          {7, sizeof(ISCSI_LOGIN_STATISTICS)},
                          {11, 16},
                          {12, 8},
                          {14, 16},
                          {16, 16},
                          {18, sizeof(ISCSI_INITIATOR_NAME_SECRET)},
                          {21, 12},
                          {23, sizeof(ISCSI_TCPIP_CONFIG)},
                          {24, sizeof(ISCSI_NIC_CONFIG)},
                          {25, 16}};
    // The table takes its sizes from sizeof and would follow a changed structure layout without
    // notice. These two literals pin the layout, and the tests below pass the same numbers as
    // buffer sizes.
    static_assert(sizeof(ISCSI_HBA_INFORMATION) == 4152 && sizeof(ISCSI_TCPIP_CONFIG) == 2748);
    for (const Case& c : cases) {
        auto whole = Query(c.index, c.size);
        EXPECT_EQ(whole.srb_status, SRB_STATUS_SUCCESS) << "index " << c.index;
        EXPECT_EQ(whole.data_transfer_length, c.size) << "index " << c.index;
        // One byte short must fail as a whole, and the transfer length then tells the room needed,
        // not the bytes copied: block 12 asked with 7 bytes overruns and reports 8.
        auto short_ = Query(c.index, c.size - 1);
        EXPECT_EQ(short_.srb_status, SRB_STATUS_DATA_OVERRUN) << "index " << c.index;
        EXPECT_EQ(short_.data_transfer_length, c.size) << "index " << c.index << ": the size it needs";
    }
    // Without a session the per-session blocks hold nothing.
    for (ULONG index : {4u, 5u}) {
        // Nothing is needed, so even a buffer of no bytes is enough and the query does not
        // overrun.
        auto r = Query(index, 0);
        EXPECT_EQ(r.srb_status, SRB_STATUS_SUCCESS) << index;
        EXPECT_EQ(r.data_transfer_length, 0u) << index;
    }
    // The 4096 bytes rule out a lack of room as the cause of the error. Refusing a query says
    // nothing about methods: block 27 is refused here but accepts a method call in
    // SetsAndTheSmallMethods.
    for (ULONG index : {3u, 8u, 9u, 15u, 17u, 27u, 28u, 29u}) {
        auto r = Query(index, 4096);
        EXPECT_EQ(r.srb_status, SRB_STATUS_ERROR) << index;
        EXPECT_EQ(r.data_transfer_length, 0u) << index;
    }
}

TEST_F(IserWmiBlocksTest, AdapterInformationAndPortals)
{
    auto r = Query(1, 4152);
    ASSERT_EQ(r.srb_status, SRB_STATUS_SUCCESS);
    ISCSI_HBA_INFORMATION info;
    std::memcpy(&info, r.data.data(), sizeof(info));
    // The adapter's id is the address of its extension, and the session blocks carry the same
    // value to name their adapter.
    EXPECT_EQ(info.UniqueAdapterId, reinterpret_cast<ULONG64>(ext_));
    EXPECT_EQ(info.RequiresBinaryIpAddresses, 1);
    EXPECT_EQ(info.MaxCDBLength, 16u);
    EXPECT_EQ(info.NumberOfPorts, ext_->NumV4Address + ext_->NumV6Address);
    // The counted length covers 255 two-byte characters (255 * 2 = 510) however short the text is,
    // so a reader has to stop at the terminator instead of trusting the length.
    EXPECT_EQ(info.VendorID.Length, 510);
    const char vendor[] = "Quorvix Ruzezidezorero";
    // sizeof counts the literal's terminator, so the loop also checks that a zero follows the
    // text.
    for (size_t i = 0; i < sizeof(vendor); i++) EXPECT_EQ(info.VendorID.Buffer[i], static_cast<UCHAR>(vendor[i]));
    const char driver[] = "G9 iSCSI Driver";
    for (size_t i = 0; i < sizeof(driver); i++) EXPECT_EQ(info.DriverName.Buffer[i], static_cast<UCHAR>(driver[i]));

    // The address table is overwritten in place to leave exactly one portal, whatever the adapter
    // started with. This comes after the port count check above, which relies on the original
    // counts.
    ext_->NumV4Address = 1;
    // Address, mask and gateway. The portal block and block 23 must give back the first two
    // unchanged, while the zero gateway takes the special case checked below.
    ext_->IpV4Address[0] = {0x0500010A, 0xFFFFFF00, 0};
    ext_->NumV6Address = 0;
    // The answer is a four-byte count followed by the portal entries, so one portal needs 4 + 564
    // bytes and its entry is read from offset 4.
    auto portals = Query(10, 4 + 564);
    ASSERT_EQ(portals.srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(U32At(portals), 1u);
    ISCSI_PORTAL_INFO p;
    std::memcpy(&p, portals.data.data() + 4, sizeof(p));
    EXPECT_EQ(p.Protocol, 6);
    EXPECT_EQ(p.Address.Type, 1u);
    EXPECT_EQ(p.Address.IpV4Address, 0x0500010Au);
    EXPECT_EQ(p.Address.TextAddressLength, 512);

    auto tcpip = Query(23, 2748);
    ISCSI_TCPIP_CONFIG config;
    std::memcpy(&config, tcpip.data.data(), sizeof(config));
    EXPECT_EQ(config.Gateway.IpV4Address, 1u) << "a zero gateway is answered as 1";
    EXPECT_EQ(config.NetMask.IpV4Address, 0xFFFFFF00u);
}

// The HBA block's firmware version comes from the adapter information the bus gave at the
// attach, its option ROM version from the bus's option-ROM query (or says there is none),
// and the WMI library's other entry points are counted.
TEST_F(IserWmiBlocksTest, TheHbaBlockCarriesTheFirmwareAndOptionRomVersions)
{
    // Narrows the text up to its first zero. The loop's bound of 255 keeps it inside the buffer
    // should the terminator be missing.
    auto text = [](const ISCSI_WMI_STRING256& n) {
        std::string out;
        for (ULONG i = 0; i < 255 && n.Buffer[i] != 0; i++) out += static_cast<char>(n.Buffer[i]);
        return out;
    };
    struct Case {
        const char* name;
        int romResult;
        bool noRom;  // the answer's first version byte is 0xFF
        const char* rom;
    } const cases[] = {{"option ROM present", 0, false, "1.2.0.9"},
                       {"no option ROM", 0, true, "No OptionRom Present"},
                       {"option ROM query fails", -1, false, "No OptionRom Present"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The clean-up after the query resets the handler but not this result, so a case placed
        // after the failing one could not count on the ordinary answer.
        if (c.romResult != 0) bus_->SetCommandResult(G7_DIAG_82, c.romResult);
        if (c.noRom)
            bus_->SetCommandHandler(G7_DIAG_82, [](g7::BusChild& bus, ULONG code, void* block) {
                // The default answer has to run first, since it fills the output that is then
                // patched. The query still succeeds, so the driver can tell a missing option ROM
                // by the 0xFF version byte alone.
                const int rv = bus.DefaultAnswer(code, block);
                UCHAR* out = nullptr;
                // The command block holds a pointer to the output, not the output itself, so the
                // pointer is copied out before the version byte is written through it.
                std::memcpy(&out, static_cast<UCHAR*>(block) + VBD_OPTROM_OUTPUT, sizeof(out));
                out[VBD_OPTROM_VERSION] = 0xFF;
                return rv;
            });
        auto r = Query(1, 4152);
        // Removed before the assertions, because a failed ASSERT leaves the test at once and would
        // otherwise skip this.
        bus_->SetCommandHandler(G7_DIAG_82, {});
        ASSERT_EQ(r.srb_status, SRB_STATUS_SUCCESS);
        ISCSI_HBA_INFORMATION info;
        std::memcpy(&info, r.data.data(), sizeof(info));
        // The firmware version is the same in all three cases: a missing or failing option ROM
        // must not disturb it.
        EXPECT_EQ(text(info.FirmwareVersion), "1.25.6.0");
        EXPECT_EQ(text(info.OptionRomVersion), c.rom);
    }
    // The counters are compared with their values from before the requests, so calls made earlier,
    // such as during the start, do not matter.
    const LONG regInfo = ext_->wmiRegInfoCalls;
    const LONG items = ext_->wmiSetItemCalls;
    const LONG control = ext_->wmiFunctionControlCalls;
    EXPECT_EQ(Wmi(IRP_MN_CHANGE_SINGLE_ITEM, 23, 64).srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(Wmi(IRP_MN_ENABLE_EVENTS, 2, 64).srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(Wmi(IRP_MN_REGINFO, 0, 4096).srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(ext_->wmiSetItemCalls, items + 1);
    EXPECT_EQ(ext_->wmiFunctionControlCalls, control + 1);
    EXPECT_EQ(ext_->wmiRegInfoCalls, regInfo + 1);
}

// Without its scratch buffer the HBA block is answered zeroed, its numbers as well as its
// texts.
TEST_F(IserWmiBlocksTest, TheHbaBlockIsZeroedWithoutItsScratchBuffer)
{
    g7::InjectFault(machine_, "pool:locl", {0, 1});
    auto r = Query(1, 4152);
    // The lost buffer does not show in the status or the length. The answer is a full-sized
    // success, and its contents are the one sign of the failure.
    ASSERT_EQ(r.srb_status, SRB_STATUS_SUCCESS);
    ASSERT_EQ(r.data_transfer_length, 4152u);
    EXPECT_EQ(std::vector<UCHAR>(r.data.begin(), r.data.begin() + 4152), std::vector<UCHAR>(4152, 0));
    g7::ClearFaults(machine_);
    // Once the fault is gone the same query gives real data again, so the zeroed answer was not
    // kept for later queries.
    EXPECT_EQ(Query(1, 4152).data[9], 1) << "RequiresBinaryIpAddresses once it can be had";
}

// Setting the CHAP secret checks the output, then the input against the length it gives,
// then the length: an output with no room is an overrun that needs nothing more, and a
// long length on a short input is a malformed request, not a secret too long.
TEST_F(IserWmiBlocksTest, SetSecretChecksOutputThenInputThenLength)
{
    // The length is what the input claims, while input and output are the sizes really passed.
    // With 300 claimed in an 8-byte input, 4 + 300 exceeds 8 and the SRB is refused. With all 304
    // bytes present the SRB succeeds and its answer word says the secret is too long. A length of
    // 255 is still accepted.
    struct Case {
        const char* name;
        ULONG length;
        ULONG input;
        ULONG output;
        UCHAR status;
        ULONG answered;
        ULONG answer;
    } const cases[] = {
        {"no room for the answer", 0, 2, 2, SRB_STATUS_DATA_OVERRUN, 0, 0},
        {"length word missing", 0, 3, 8, SRB_STATUS_INVALID_REQUEST, 0, 0},
        {"300 claimed, 4 given", 300, 8, 8, SRB_STATUS_INVALID_REQUEST, 0, 0},
        {"300 given", 300, 304, 304, SRB_STATUS_SUCCESS, 4, ISCSI_WMI_SECRET_TOO_LONG},
        {"255 given", 255, 259, 259, SRB_STATUS_SUCCESS, 4, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<UCHAR> in(c.input, 'q');
        // An input of two or three bytes cannot hold the length word and keeps its filler.
        if (c.input >= 4) Put32(in, 0, c.length);
        // Calls Wmi directly so that the output size reaches the driver exactly as the table gives
        // it; Method may raise it.
        auto r = Wmi(IRP_MN_EXECUTE_METHOD, 0, c.output, in, ISCSI_WMI_SET_SECRET);
        EXPECT_EQ(r.srb_status, c.status);
        EXPECT_EQ(r.data_transfer_length, c.answered);
        if (c.status == SRB_STATUS_SUCCESS) {
            EXPECT_EQ(U32At(r), c.answer);
        }
    }
}

TEST_F(IserWmiBlocksTest, TheCHAPSecretIsKeptButNeverAnswered)
{
    auto set = Method(0, ISCSI_WMI_SET_SECRET, SecretInput(12), 4);
    ASSERT_EQ(set.srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(U32At(set), 0u);
    IserNodeArea* area = IserNodeAreaOf(ext_);
    ASSERT_NE(area, nullptr);
    EXPECT_EQ(area->chapSecretLength, 12u);

    auto block = Query(18, 483);
    ASSERT_EQ(block.srb_status, SRB_STATUS_SUCCESS);
    ISCSI_INITIATOR_NAME_SECRET r;
    std::memcpy(&r, block.data.data(), sizeof(r));
    EXPECT_STREQ(r.NodeName, ext_->n_name);
    EXPECT_EQ(r.SecretLength, 0u);
    // The whole answer is searched, not just the secret's field, so a copy of the secret that
    // strayed elsewhere in the block is caught too. The string is built with an explicit size
    // because the block contains zeros.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(block.data.data()), block.data.size()).find("ssssss"),
              std::string::npos);

    // The different fill letter tells the two secrets apart: a first byte that is still 's' shows
    // that the refused secret did not overwrite the stored one.
    auto tooLong = Method(0, ISCSI_WMI_SET_SECRET, SecretInput(300, 't'), 4);
    EXPECT_EQ(tooLong.srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(U32At(tooLong), ISCSI_WMI_SECRET_TOO_LONG);
    EXPECT_EQ(area->chapSecretLength, 12u) << "the old secret stays";
    EXPECT_EQ(area->chapSecret[0], 's');

    // The length word still claims 8 bytes but five are left: 4 + 8 = 12 does not fit in the 9
    // bytes given.
    std::vector<UCHAR> claimsMore = SecretInput(8);
    claimsMore.resize(4 + 5);
    EXPECT_EQ(Method(0, ISCSI_WMI_SET_SECRET, claimsMore, 16).srb_status, SRB_STATUS_INVALID_REQUEST);
    EXPECT_EQ(Method(0, ISCSI_WMI_SET_SECRET, {0, 0}, 2).srb_status, SRB_STATUS_DATA_OVERRUN) << "no room to answer";

    // A length of zero is a valid way to clear the secret. The first stored byte must be zero as
    // well, so resetting the length alone would not pass.
    auto cleared = Method(0, ISCSI_WMI_SET_SECRET, SecretInput(0), 4);
    EXPECT_EQ(U32At(cleared), 0u);
    EXPECT_EQ(area->chapSecretLength, 0u);
    EXPECT_EQ(area->chapSecret[0], 0);
}

TEST_F(IserWmiBlocksTest, SetsAndTheSmallMethods)
{
    // Sets are accepted or refused by block: the same request succeeds on block 23 and fails on
    // block 1.
    EXPECT_EQ(Wmi(IRP_MN_CHANGE_SINGLE_INSTANCE, 23, 64).srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(Wmi(IRP_MN_CHANGE_SINGLE_INSTANCE, 1, 64).srb_status, SRB_STATUS_ERROR);

    struct Case {
        ULONG index;
        ULONG method;
        ULONG input;
        ULONG buffer;
        UCHAR status;
        ULONG length;
    };
    // The inputs are all zeros, so the rows test sizes and method numbers. Neighbouring rows mark
    // the limits: method 32 takes 632 bytes and refuses 631, and block 20 answers 8 bytes but
    // overruns at 7 and reports the 8 it needs. Method numbers are judged per block, so 99 passes
    // on block 27 and is refused on block 0.
    const Case cases[] = {
        {13, 10, 0, 4, SRB_STATUS_SUCCESS, 4},      {13, 11, 0, 4, SRB_STATUS_INVALID_REQUEST, 0},
        {20, 11, 0, 8, SRB_STATUS_SUCCESS, 8},      {20, 10, 0, 7, SRB_STATUS_DATA_OVERRUN, 8},
        {22, 3, 0, 8, SRB_STATUS_SUCCESS, 0},       {22, 2, 0, 8, SRB_STATUS_INVALID_REQUEST, 0},
        {27, 99, 0, 8, SRB_STATUS_SUCCESS, 0},      {0, 32, 632, 632, SRB_STATUS_SUCCESS, 16},
        {0, 32, 631, 631, SRB_STATUS_INVALID_REQUEST, 0}, {0, 34, 16, 16, SRB_STATUS_SUCCESS, 4},
        {0, 52, 8, 28, SRB_STATUS_SUCCESS, 28},     {0, 50, 23, 28, SRB_STATUS_INVALID_REQUEST, 0},
        {0, 99, 64, 64, SRB_STATUS_INVALID_REQUEST, 0}, {26, 10, 48, 48, SRB_STATUS_SUCCESS, 8},
        {26, 10, 47, 47, SRB_STATUS_INVALID_REQUEST, 0},  // the length word at +44 is not all there
    };
    for (const Case& c : cases) {
        auto r = Method(c.index, c.method, std::vector<UCHAR>(c.input, 0), c.buffer);
        EXPECT_EQ(r.srb_status, c.status) << "index " << c.index << " method " << c.method;
        EXPECT_EQ(r.data_transfer_length, c.length) << "index " << c.index << " method " << c.method;
    }
    // An unsupported method still ends with a successful SRB; the refusal is in the answer's first
    // word.
    EXPECT_EQ(U32At(Method(0, 34, std::vector<UCHAR>(16, 0), 16)), ISCSI_WMI_NOT_SUPPORTED);
    EXPECT_EQ(U32At(Method(26, 10, std::vector<UCHAR>(48, 0), 48), 4), 1u);
    std::vector<UCHAR> claims(48, 0);
    // With a zero length the same 48 bytes were accepted above. A length of 3 makes the request 46
    // + 3 = 49 bytes, one more than the input holds.
    Put32(claims, 44, 3);
    EXPECT_EQ(Method(26, 10, claims, 48).srb_status, SRB_STATUS_INVALID_REQUEST) << "46 + 3 bytes asked, 48 given";
}

TEST_F(IserWmiBlocksTest, LogoutOfAnUnknownSessionAndRefusedLoginInputs)
{
    std::vector<UCHAR> id(8, 0);
    // Session ids are addresses of login records, and no record lies at this value. The failed
    // logout still returns an answer word beside the SRB error.
    const ULONG64 unknown = 0x1234;
    std::memcpy(id.data(), &unknown, 8);
    auto logout = Method(0, ISCSI_WMI_LOGOUT, id, 8);
    EXPECT_EQ(logout.srb_status, SRB_STATUS_ERROR);
    EXPECT_EQ(U32At(logout), ISCSI_WMI_UNKNOWN_SESSION);

    // Each edit spoils one aspect of an otherwise plain input, so the status can be traced to that
    // change.
    struct Case {
        const char* what;
        void (*edit)(std::vector<UCHAR>&);
        ULONG status;
    };
    const Case cases[] = {
        {"portal count whose lengths wrap",
         [](std::vector<UCHAR>& in) {
             // Both values are large enough to wrap a 32-bit size sum: 0xFFFFFFF0 plus 16 is
             // already 0. A check that added them without care would find the input long enough.
             Put32(in, ISER_LOGIN_PORTAL_COUNT, 0x10000000);
             Put32(in, ISER_LOGIN_KEY_TEXT_LENGTH, 0xFFFFFFF0);
         },
         ISCSI_WMI_INPUT_TOO_SHORT},
        {"user name longer than the input", [](std::vector<UCHAR>& in) { Put32(in, ISER_LOGIN_USERNAME_LENGTH, 64); },
         ISCSI_WMI_INPUT_TOO_SHORT},
        {"session type 3", [](std::vector<UCHAR>& in) { Put32(in, ISER_LOGIN_SESSION_TYPE, 3); },
         ISCSI_WMI_BAD_SESSION_TYPE},
        {"limit at 2036 of 128", [](std::vector<UCHAR>& in) { Put32(in, 2036, 128); }, ISCSI_WMI_LIMITS_EXCEEDED},
        {"mutual CHAP without an initiator secret",
         [](std::vector<UCHAR>& in) { Put32(in, ISER_LOGIN_AUTH_TYPE, 2); }, ISCSI_WMI_BAD_MUTUAL_SECRET_LENGTH},
        {"CHAP without a user name", [](std::vector<UCHAR>& in) { Put32(in, ISER_LOGIN_AUTH_TYPE, 1); },
         ISCSI_WMI_BAD_USERNAME_LENGTH},
    };
    for (const Case& c : cases) {
        std::vector<UCHAR> in(ISER_LOGIN_INPUT_MINIMUM, 0);
        // Common ground for the cases: session type 2, and all ones at 2032 and 2036, which the
        // limits check accepts. The edit runs afterwards so that it can replace these values.
        Put32(in, ISER_LOGIN_SESSION_TYPE, 2);
        Put32(in, 2032, 0xFFFFFFFF);
        Put32(in, 2036, 0xFFFFFFFF);
        c.edit(in);
        auto r = Method(0, ISCSI_WMI_LOGIN_TO_TARGET, in, static_cast<ULONG>(in.size()));
        // A refused login is a successful SRB with the full 24-byte answer. The reason stands in
        // the first word, so the SRB status alone does not tell a refusal from a login.
        EXPECT_EQ(r.srb_status, SRB_STATUS_SUCCESS) << c.what;
        EXPECT_EQ(r.data_transfer_length, 24u) << c.what;
        EXPECT_EQ(U32At(r), c.status) << c.what;
    }
    // Mutual CHAP with a five-byte initiator secret.
    ASSERT_EQ(U32At(Method(0, ISCSI_WMI_SET_SECRET, SecretInput(5), 4)), 0u);
    // The five-byte secret was accepted when it was set; its length is judged here, when a mutual
    // CHAP login wants to use it, and the answer is the same as for no secret.
    std::vector<UCHAR> in(ISER_LOGIN_INPUT_MINIMUM, 0);
    Put32(in, ISER_LOGIN_SESSION_TYPE, 2);
    Put32(in, ISER_LOGIN_AUTH_TYPE, 2);
    EXPECT_EQ(U32At(Method(0, ISCSI_WMI_LOGIN_TO_TARGET, in, ISER_LOGIN_INPUT_MINIMUM)),
              ISCSI_WMI_BAD_MUTUAL_SECRET_LENGTH);
    // An input that is too short fails the SRB itself, unlike a bad value in an input of full
    // size, which is reported in the answer.
    EXPECT_EQ(Method(0, ISCSI_WMI_LOGIN_TO_TARGET, std::vector<UCHAR>(2535, 0), 2535).srb_status,
              SRB_STATUS_INVALID_REQUEST);
}

TEST_F(IserWmiBlocksTest, LoginsRefusedWhenEveryTargetIdIsInUse)
{
    // Marks all 64 target ids as held, so a normal login finds none free and is refused before it
    // starts.
    for (ULONG id = 0; id < 64; id++) ext_->targetIdSlots[id].flags |= TARGET_ID_HELD;
    std::vector<UCHAR> in(ISER_LOGIN_INPUT_MINIMUM, 0);
    const ULONG normal = 2;
    std::memcpy(in.data() + ISER_LOGIN_SESSION_TYPE, &normal, 4);
    EXPECT_EQ(U32At(Method(0, ISCSI_WMI_LOGIN_TO_TARGET, in, ISER_LOGIN_INPUT_MINIMUM)), ISCSI_WMI_TOO_MANY_LOGINS);
    in[ISER_LOGIN_IS_PERSISTENT] = 1;
    // The check is that the held ids do not refuse a persistent login; it leaves open what the
    // login is answered instead.
    EXPECT_NE(U32At(Method(0, ISCSI_WMI_LOGIN_TO_TARGET, in, ISER_LOGIN_INPUT_MINIMUM)), ISCSI_WMI_TOO_MANY_LOGINS)
        << "persistent logins count their own kind";
    // The flags are set to zero instead of just losing TARGET_ID_HELD, which also drops what the
    // persistent login may have marked.
    for (ULONG id = 0; id < 64; id++) ext_->targetIdSlots[id].flags = 0;
}

}  // namespace
}  // namespace iser_test

namespace iser_test {
namespace {

// The per-session blocks with a session bound to its target id and its LUNs scanned.
class IserWmiSessionBlocksTest : public IserScsiTest {
protected:
    g7::StorportResult Query(ULONG index, ULONG buffer)
    {
        auto result = g7::StorportExecute(adapter_, AdapterWmiRequest(ext_, IRP_MN_QUERY_SINGLE_INSTANCE, index, buffer),
                                          g7::Seconds(120));
        EXPECT_TRUE(result.has_value());
        return result.value_or(g7::StorportResult{});
    }
    // Copies the value out because the offsets need not suit T's alignment, so T must be trivially
    // copyable. An answer too short for it gives a zeroed T, which is why the tests assert the
    // length before trusting zeros.
    template <typename T>
    static T At(const g7::StorportResult& r, size_t offset)
    {
        T v{};
        if (r.data.size() >= offset + sizeof(T)) std::memcpy(&v, r.data.data() + offset, sizeof(T));
        return v;
    }
    // The name up to its terminator (a session's counted name spans the whole buffer).
    static std::string Narrow(const ISCSI_WMI_NAME& n)
    {
        std::string out;
        // Length counts bytes, so it is halved to bound the two-byte characters.
        for (ULONG i = 0; i < n.Length / 2 && n.Buffer[i] != 0; i++) out += static_cast<char>(n.Buffer[i]);
        return out;
    }
    // A session is named to WMI by the address of its login record, not by the session or the
    // connection.
    ULONG64 LoginId() const { return reinterpret_cast<ULONG64>(connection_->osock.login); }
};

TEST_F(IserWmiSessionBlocksTest, EveryPerSessionBlockDescribesTheBoundSession)
{
    // Each size is a 16-byte header plus the entries for one session. Block 11 also needs a LUN
    // entry, because the scanned LUN is listed behind its target.
    struct Case {
        ULONG index;
        ULONG size;
    } const cases[] = {{6, 16 + sizeof(ISCSI_SESSION_INFO)},
                       {11, 16 + sizeof(ISCSI_TARGET_MAPPING) + sizeof(ISCSI_LUN_MAPPING)},
                       {16, 16 + sizeof(ISCSI_REDIRECT_PORTAL)}};
    for (const Case& c : cases) {
        auto short_ = Query(c.index, c.size - 1);
        EXPECT_EQ(short_.srb_status, SRB_STATUS_DATA_OVERRUN) << c.index;
        EXPECT_EQ(short_.data_transfer_length, c.size) << c.index << ": the size it needs";
        auto r = Query(c.index, c.size);
        ASSERT_EQ(r.srb_status, SRB_STATUS_SUCCESS) << c.index;
        ASSERT_EQ(r.data_transfer_length, c.size) << c.index;
        // These three blocks share a header: the adapter's id at 0, the number of sessions at 8,
        // and the entries from 16.
        EXPECT_EQ(At<ULONG64>(r, 0), reinterpret_cast<ULONG64>(ext_)) << c.index;
        EXPECT_EQ(At<ULONG>(r, 8), 1u) << c.index << ": one session";
    }

    auto r = Query(6, 16 + sizeof(ISCSI_SESSION_INFO));
    const auto info = At<ISCSI_SESSION_INFO>(r, 16);
    EXPECT_EQ(info.UniqueSessionId, LoginId());
    EXPECT_EQ(Narrow(info.TargetName), kTarget);
    EXPECT_EQ(info.TSID, session_->tsih);
    EXPECT_EQ(info.ConnectionCount, 1u);
    EXPECT_EQ(info.Connection.UniqueConnectionId, reinterpret_cast<ULONG64>(connection_));
    EXPECT_EQ(info.Connection.RemoteAddress.Type, 1u);
    EXPECT_EQ(info.Connection.RemoteAddress.IpV4Address, V4("10.1.0.9"));
    EXPECT_EQ(info.Connection.RemotePort, 3260) << "host order";
    EXPECT_EQ(info.Connection.MaxDatagramSize, 1514u);

    r = Query(11, 16 + sizeof(ISCSI_TARGET_MAPPING) + sizeof(ISCSI_LUN_MAPPING));
    const auto mapping = At<ISCSI_TARGET_MAPPING>(r, 16);
    EXPECT_EQ(mapping.OSTarget, target_);
    EXPECT_EQ(mapping.UniqueSessionId, LoginId());
    EXPECT_EQ(mapping.LUNCount, 1u);
    // A target's LUN entries follow its mapping directly, so the first one starts at 16 +
    // sizeof(ISCSI_TARGET_MAPPING).
    const auto lun = At<ISCSI_LUN_MAPPING>(r, 16 + sizeof(ISCSI_TARGET_MAPPING));
    EXPECT_EQ(lun.OSTarget, target_);
    EXPECT_EQ(lun.OSLUN, 0u);

    r = Query(16, 16 + sizeof(ISCSI_REDIRECT_PORTAL));
    const auto portal = At<ISCSI_REDIRECT_PORTAL>(r, 16);
    EXPECT_EQ(portal.UniqueSessionId, LoginId());
    EXPECT_EQ(portal.Redirected, 0u);
    EXPECT_EQ(portal.UniqueConnectionId, reinterpret_cast<ULONG64>(connection_));
    EXPECT_EQ(portal.Address.IpV4Address, V4("10.1.0.9"));
    EXPECT_EQ(portal.Port, 3260);
}

// The statistics blocks (4 connections, 5 sessions) and the load-balance block (14) with
// a bound session, and the target mapping's flag for a session a persistent target's
// login made.
TEST_F(IserWmiSessionBlocksTest, StatisticsAndLoadBalanceBlocksDescribeTheBoundSession)
{
    // The statistics blocks have no header and start with their data at offset 0, while block 14
    // puts 16 bytes before its 48-byte entry.
    struct Case {
        ULONG index;
        ULONG size;
    } const cases[] = {{4, sizeof(ISCSI_CONNECTION_STATISTICS)}, {5, sizeof(ISCSI_SESSION_STATISTICS)}, {14, 16 + 48}};
    for (const Case& c : cases) {
        auto short_ = Query(c.index, c.size - 1);
        EXPECT_EQ(short_.srb_status, SRB_STATUS_DATA_OVERRUN) << c.index;
        EXPECT_EQ(short_.data_transfer_length, c.size) << c.index;
        auto r = Query(c.index, c.size);
        ASSERT_EQ(r.srb_status, SRB_STATUS_SUCCESS) << c.index;
        ASSERT_EQ(r.data_transfer_length, c.size) << c.index;
    }
    const auto connection = At<ISCSI_CONNECTION_STATISTICS>(Query(4, sizeof(ISCSI_CONNECTION_STATISTICS)), 0);
    EXPECT_EQ(Narrow(connection.TargetName), kTarget);
    EXPECT_EQ(connection.UniqueAdapterId, reinterpret_cast<ULONG64>(ext_));
    EXPECT_GT(connection.PDUsSent, 0u);
    EXPECT_GT(connection.PDUsReceived, 0u);
    const auto session = At<ISCSI_SESSION_STATISTICS>(Query(5, sizeof(ISCSI_SESSION_STATISTICS)), 0);
    EXPECT_EQ(Narrow(session.TargetName), kTarget);
    EXPECT_EQ(session.SessionIdentity, connection.SessionIdentity);
    // The two totals agree because the session has a single connection and sends nothing between
    // the two queries. Traffic between them would make the figures differ.
    EXPECT_EQ(session.BytesSent, connection.BytesSent);

    auto balance = Query(14, 16 + 48);
    // Unlike blocks 6, 11 and 16, this one has its session count at offset 0. The entry at 16
    // holds the session id, the policy at 24 and the path count at 28; the path itself starts at
    // 32 with the connection's id.
    EXPECT_EQ(At<ULONG>(balance, 0), 1u);
    EXPECT_EQ(At<ULONG64>(balance, 16), LoginId());
    EXPECT_EQ(At<ULONG>(balance, 24), 5u) << "policy";
    EXPECT_EQ(At<ULONG>(balance, 28), 1u) << "count";
    EXPECT_EQ(At<ULONG64>(balance, 32), reinterpret_cast<ULONG64>(connection_));
    EXPECT_EQ(At<ULONG>(balance, 40), 1u) << "weight";
    EXPECT_EQ(At<ULONG>(balance, 44), 1u) << "type";
    ULONG word8 = 0;
    // Reads the raw word from the extension, as the block reports whatever lies at that offset.
    // Moving the extension's first fields therefore changes the answer.
    std::memcpy(&word8, reinterpret_cast<const UCHAR*>(ext_) + 8, 4);
    EXPECT_EQ(At<ULONG>(balance, 48), word8) << "the extension's word at offset 8";
    EXPECT_EQ(At<ULONG>(balance, 52), 1u) << "an IPv4 portal's path";

    auto mappings = Query(11, 16 + sizeof(ISCSI_TARGET_MAPPING) + sizeof(ISCSI_LUN_MAPPING));
    EXPECT_EQ(At<ISCSI_TARGET_MAPPING>(mappings, 16).Flags, 1u) << "a persistent target's session";
}

// The device context's one block names the adapter, the session (its login record, as
// the iSCSI blocks do) and the unit the SRB addresses; a target without a session has none.
TEST_F(IserWmiSessionBlocksTest, TheDeviceBlockNamesTheSessionOfItsTarget)
{
    struct Case {
        UCHAR target;
        UCHAR status;
    };
    // The neighbouring target id has no session in this fixture, so the same request must end as a
    // missing device.
    const UCHAR other = static_cast<UCHAR>(target_ + 1);
    for (const Case c : {Case{target_, SRB_STATUS_SUCCESS}, Case{other, SRB_STATUS_NO_DEVICE}}) {
        SCOPED_TRACE(static_cast<int>(c.target));
        g7::StorportRequest r = Request(SRB_FUNCTION_WMI, c.target, ISER_PRIVATE_DEVICE_BLOCK_SIZE, 60);
        r.wmi_sub_function = IRP_MN_QUERY_SINGLE_INSTANCE;
        r.wmi_flags = 0;  // a request for the unit, not the adapter
        // Device blocks are found by GUID in the device context's own list, which is separate from
        // the adapter blocks that the other tests ask for by index.
        r.wmi_guid = *ext_->WmiDeviceLibContext.GuidList[0].Guid;
        auto result = g7::StorportExecute(adapter_, r, g7::Seconds(120));
        ASSERT_TRUE(result.has_value());
        ASSERT_EQ(result->srb_status, c.status);
        if (c.status != SRB_STATUS_SUCCESS) continue;
        ASSERT_EQ(result->data_transfer_length, ISER_PRIVATE_DEVICE_BLOCK_SIZE);
        EXPECT_EQ(At<ULONG64>(*result, 0), reinterpret_cast<ULONG64>(ext_));
        EXPECT_EQ(At<ULONG64>(*result, 8), LoginId());
        // Rules out that the session check above passed by comparing two null pointers.
        EXPECT_NE(LoginId(), 0u);
        EXPECT_EQ(At<ULONG>(*result, 16), 0u) << "path id";
        EXPECT_EQ(At<ULONG>(*result, 20), ULONG(target_));
        EXPECT_EQ(At<ULONG>(*result, 24), 0u) << "LUN";
    }
}

// A login waiting its turn is listed after the sessions with its record and names only.
TEST_F(IserWmiSessionBlocksTest, AQueuedLoginIsListedAfterTheSessions)
{
    plogin* queued = AllocTargetLoginInfo(ext_, FALSE, "iqn.2024-01.com.example:disk2");
    ASSERT_NE(queued, nullptr);
    std::strcpy(queued->TargetName, "iqn.2024-01.com.example:disk2");
    // The record is linked by hand as the sole entry of the queue, so head, tail and count have to
    // be set together to agree.
    ext_->loginPendingq.head = ext_->loginPendingq.tail = queued;
    ext_->loginPendingq.count = 1;
    auto r = Query(6, 16 + 2 * sizeof(ISCSI_SESSION_INFO));
    // The queue is emptied before the record is freed and before the assertions, so a failing
    // ASSERT cannot leave the extension pointing at freed memory.
    ext_->loginPendingq.head = ext_->loginPendingq.tail = nullptr;
    ext_->loginPendingq.count = 0;
    FreeTargetLoginInfo(ext_, queued);
    ASSERT_EQ(r.srb_status, SRB_STATUS_SUCCESS);
    ASSERT_EQ(At<ULONG>(r, 8), 2u);
    const auto first = At<ISCSI_SESSION_INFO>(r, 16);
    const auto second = At<ISCSI_SESSION_INFO>(r, 16 + sizeof(ISCSI_SESSION_INFO));
    EXPECT_EQ(first.UniqueSessionId, LoginId());
    // A waiting login is already named by its record's address, the same kind of id it has once
    // logged in, so a logout can name it while it waits.
    EXPECT_EQ(second.UniqueSessionId, reinterpret_cast<ULONG64>(queued));
    EXPECT_EQ(Narrow(second.TargetName), "iqn.2024-01.com.example:disk2");
    EXPECT_EQ(second.ConnectionCount, 0u);
}

}  // namespace
}  // namespace iser_test

// The iSER driver's debug-detail dump, asked for through the bus as a tool would.
#include <cstdio>
#include <cstring>
#include <string>

#include "driver/debug_dump.h"
#include "g7/bus_dump.h"
#include "iscsi/driver_services.h"
#include "iscsi/node.h"
#include "iser_fixture.h"

namespace iser_test {
namespace {

// The dump kind that reaches Dump_DbgDetailsHandler through the bus.
constexpr ULONG kIserDumpKind = 6;

// The attribute makes the compiler check the arguments against the format; it needs a declaration
// apart from the definition.
std::string Line(int level, const char* format_tail, ...) __attribute__((format(printf, 2, 3)));
// Builds one expected dump line: level spaces, one more space, then the formatted text, so a level
// 2 line starts with three spaces. The caller supplies the newline. Text beyond 511 characters
// would be cut.
std::string Line(int level, const char* format_tail, ...)
{
    char text[512];
    va_list args;
    va_start(args, format_tail);
    vsnprintf(text, sizeof(text), format_tail, args);
    va_end(args);
    return std::string(level, ' ') + " " + text;
}

std::string Pointer(const void* p)
{
    char text[32];
    // The kernel's %p: sixteen upper-case hex digits.
    snprintf(text, sizeof(text), "%016llX", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
    return text;
}

class IserDumpTest : public IserDriverTest {
protected:
    // Every test here begins with a started adapter, since the start is what registers the dump
    // callback with the bus.
    void SetUp() override
    {
        IserDriverTest::SetUp();
        Start();
    }

    // A missing callback becomes visible text, so the comparisons fail with something readable
    // instead of an access to an empty optional.
    std::string Dump() { return g7::BusDebugDump(*bus_, kIserDumpKind, 0).value_or("<no callback>"); }

    // A login record on one of the adapter's queues for the length of a test.
    void Park(LoginQueue* queue, plogin* record)
    {
        // Pushes at the head, so the tail changes only when the queue was empty. The queue links
        // the caller's own record and does not copy it, so the record has to stay alive until
        // Unpark.
        os_lock("test", queue->lock);
        record->next = queue->head;
        queue->head = record;
        if (queue->tail == nullptr) queue->tail = record;
        queue->count++;
        os_unlock("test", queue->lock);
    }
    void Unpark(LoginQueue* queue)
    {
        // Removes whatever is at the head, so the queue must not be empty and nothing may have
        // been pushed since Park. Emptying the queue clears the tail too, as Park relies on that
        // to recognise an empty queue.
        os_lock("test", queue->lock);
        queue->head = queue->head->next;
        if (queue->head == nullptr) queue->tail = nullptr;
        queue->count--;
        os_unlock("test", queue->lock);
    }
};

TEST_F(IserDumpTest, HeadingAddressesAndRepeatability)
{
    ext_->NumV4Address = 2;
    // The addresses are in network byte order: 0x0500010A is stored on a little-endian machine as
    // the bytes 0A 01 00 05, which reads 10.1.0.5. The mask is printed as a plain number.
    ext_->IpV4Address[0] = {0x0500010A, 0xFFFFFF00, 0x0100010A};  // 10.1.0.5, gateway 10.1.0.1
    // Only the address is zero here, the mask is not, so the entry must be skipped because of its
    // address. NumV4Address is still printed as 2.
    ext_->IpV4Address[1] = {0, 0xFFFF0000, 0};
    ext_->NumV6Address = 1;
    ext_->IpV6Address[0] = {};
    // The two halves are ordinary 64-bit numbers with the leading group in the top bits, giving
    // fe80::1. The prefix length 64 prints as 0x40, and the zero gateway prints as "::", hence the
    // three colons in the expected line.
    ext_->IpV6Address[0].addressHigh = 0xFE80000000000000ull;
    ext_->IpV6Address[0].addressLow = 0x0000000000000001ull;
    ext_->IpV6Address[0].prefixLength = 64;
    ext_->TCPWindowScale = 9;

    const std::string text = Dump();
    const std::string expected_head = Line(1, "iSER Device extension:%s\n", Pointer(ext_).c_str()) +
                                      Line(2, "AdapterFlags: %#x\n", ext_->AdapterFlags) +
                                      Line(2, "AdapterIndex: %#x\n", ext_->AdapterIndex);
    EXPECT_EQ(text.substr(0, expected_head.size()), expected_head);
    // One joined string, so these lines must follow each other directly. Ending it with the mtu
    // label shows that nothing comes between the last address and the next field.
    const std::string addresses = Line(2, "NumV4Address: 2\n") + Line(2, "IpV4Address: \n") +
                                  Line(3, "index:0  IPAddress:10.1.0.5 NetMask:0xffffff00 Gateway:10.1.0.1\n") +
                                  Line(2, "NumV6Address: 1\n") + Line(2, "IpV6Address: \n") +
                                  Line(3, "index:0  IPAddress:fe80::1 PrefixLen:0x40 Gateway:::\n") +
                                  Line(2, "mtu: ");
    EXPECT_NE(text.find(addresses), std::string::npos) << text.substr(0, 1200);
    EXPECT_EQ(text.find("index:1"), std::string::npos) << "the zero entry is left out";
    EXPECT_NE(text.find(Line(2, "TCPWindowScale: 9\n")), std::string::npos);
    // The # flag adds no 0x to a zero, which is why this line shows a bare 0 while the counters
    // test expects 0x7.
    EXPECT_NE(text.find(Line(2, "debuginfo: \n") + Line(3, "sessDebugIndex: 0\n")), std::string::npos);
    EXPECT_NE(text.find(Line(2, "srbq: \n")), std::string::npos);
    EXPECT_EQ(text.find("loginq"), std::string::npos) << "empty queues write nothing";
    EXPECT_EQ(Dump(), text) << "a second dump starts at the same indentation";
}

// The debug counters show what the driver counted: each moved here shows its value.
TEST_F(IserDumpTest, TheDebugCountersShowWhatTheDriverCounted)
{
    // A pointer to member lets one table drive both the writing of the counters and the search for
    // their lines.
    struct Case {
        const char* label;
        LONG iSCSIHBAExtension::*counter;
    } const cases[] = {
        {"systemAddrFailures", &iSCSIHBAExtension::systemAddrFailures},
        {"busySRB", &iSCSIHBAExtension::busySRB},
        {"busyClearDDP", &iSCSIHBAExtension::busyClearDDP},
        {"nullSC", &iSCSIHBAExtension::nullSC},
        {"discardedSc", &iSCSIHBAExtension::discardedSc},
        {"sglFailures", &iSCSIHBAExtension::sglFailures},
        {"recoveryLoginFailure", &iSCSIHBAExtension::recoveryLoginFailure},
        {"recoveryLoginSuccess", &iSCSIHBAExtension::recoveryLoginSuccess},
        {"recoveryLoginGiveUp", &iSCSIHBAExtension::recoveryLoginGiveUp},
        {"asyncGiveUp", &iSCSIHBAExtension::asyncGiveUp},
        {"noDev1", &iSCSIHBAExtension::noDev1},
        {"noDev2", &iSCSIHBAExtension::noDev2},
        {"noDev3", &iSCSIHBAExtension::noDev3},
        {"iscsiErrors", &iSCSIHBAExtension::iscsiErrors},
        {"underflow", &iSCSIHBAExtension::underflow},
        {"overflow", &iSCSIHBAExtension::overflow},
    };
    // Each counter gets its own value, 0x31 for the first up to 0x40 for the sixteenth, so a label
    // printed with a neighbour's value fails.
    LONG value = 0x31;
    for (const Case& c : cases) InterlockedExchange(&(ext_->*c.counter), value++);
    ext_->sessDebugIndex = 7;
    ext_->maxAge = 0x4b;
    const std::string text = Dump();
    // Starts again at the first value; the second loop has to walk the table in the same order as
    // the first.
    value = 0x31;
    for (const Case& c : cases)
        EXPECT_NE(text.find(Line(3, "%s: %#x\n", c.label, static_cast<unsigned>(value++))), std::string::npos) << c.label;
    EXPECT_NE(text.find(Line(3, "sessDebugIndex: 0x7\n")), std::string::npos);
    EXPECT_NE(text.find(Line(3, "maxAge: 0x4b\n")), std::string::npos);
    ext_->sessDebugIndex = 0;
}

// A counter the driver moves on its own shows in the dump as moved: reads and writes that
// come while no session is bound are answered "no device" and counted.
TEST_F(IserDumpTest, ACounterADriverEventMovedShowsItsValue)
{
    // The count is compared with its value before the reads, so reads already counted during the
    // start do not matter.
    const LONG before = ext_->arwNoDevice;
    for (int i = 0; i < 3; i++) {
        const auto result = g7::StorportExecute(adapter_, Read10(5), g7::Seconds(10));
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->srb_status, SRB_STATUS_NO_DEVICE);
    }
    ASSERT_EQ(ext_->arwNoDevice, before + 3);
    EXPECT_NE(Dump().find(Line(3, "arwNoDevice: %#x\n", static_cast<unsigned>(before + 3))), std::string::npos);
}

// The null initiator node is what tells the handler that the adapter has no state to show. It
// returns 0 and leaves the buffer as it was, without even a terminator.
TEST_F(IserDumpTest, BeforeInitialisationNothingIsWritten)
{
    iscsi_node* node = ext_->defaultInitiator;
    ext_->defaultInitiator = nullptr;
    std::string buffer(64, 'x');
    EXPECT_EQ(Dump_DbgDetailsHandler(0, ext_, buffer.data()), 0);
    // Put back before the check that may fail, because the adapter's removal still needs its node.
    ext_->defaultInitiator = node;
    EXPECT_EQ(buffer, std::string(64, 'x'));
}

TEST_F(IserDumpTest, AnSrbShowsItsCdbAsTwoLittleEndianWords)
{
    SCSI_REQUEST_BLOCK srb{};
    srbExt se{};
    srb.Length = sizeof(srb);
    srb.CdbLength = 16;
    // The bytes run from 0x10 to 0x1F. Read as little-endian words, the first byte is the lowest,
    // so bytes 0 to 7 print as 0x1716151413121110.
    for (int i = 0; i < 16; i++) srb.Cdb[i] = static_cast<UCHAR>(0x10 + i);
    // The SRB and its extension point at each other; the queue links only the extension, and the
    // dump gets to the Cdb from there.
    srb.SrbExtension = &se;
    se.pSrb = &srb;
    se.Signature = ISER_SRB_SIGNATURE;
    os_lock("test", &ext_->srbqLock);
    InsertTailList(&ext_->srbq, &se.link);
    os_unlock("test", &ext_->srbqLock);
    const std::string text = Dump();
    // Both objects live on this stack frame, so the entry leaves the queue before any check and
    // before the driver is torn down.
    os_lock("test", &ext_->srbqLock);
    RemoveEntryList(&se.link);
    os_unlock("test", &ext_->srbqLock);

    EXPECT_NE(text.find(Line(2, "srbq: \n") + Line(3, "srbExt: %s\n", Pointer(&se).c_str())), std::string::npos);
    EXPECT_NE(text.find(Line(4, "Signature: 0x12345678\n")), std::string::npos);
    EXPECT_NE(text.find(Line(5, "Cdb: 0x1716151413121110 0x1f1e1d1c1b1a1918\n")), std::string::npos) << text;
}

// Puts a record with both CHAP secrets on the recovery queue and looks for them in everything the
// dump wrote. The name and the target are expected to show, which proves that the record itself
// was printed.
TEST_F(IserDumpTest, ALoginRecordShowsNoSecret)
{
    plogin record{};
    record.LoginType = 5;
    record.TargetId = 3;
    std::strcpy(record.Username, "chap-user");
    std::strcpy(record.Password, "initiator-secret-0123");
    std::strcpy(record.Ckey, "target-secret-4567");
    std::strcpy(record.TargetName, "iqn.2024-01.com.example:disk1");
    Park(&ext_->recovery_loginq, &record);
    auto buffer = g7::BusDebugDumpBuffer(*bus_, kIserDumpKind, 0);
    // Done before the ASSERT, which would return from the test and leave the queue pointing at a
    // record on a dead stack frame.
    Unpark(&ext_->recovery_loginq);
    ASSERT_TRUE(buffer.has_value());
    const std::string text(buffer->data());
    EXPECT_NE(text.find(Line(2, "recovery_loginq: %s\n", Pointer(&ext_->recovery_loginq).c_str()) +
                        Line(3, "plogin: %s\n", Pointer(&record).c_str())),
              std::string::npos);
    EXPECT_NE(text.find(Line(4, "Username]: chap-user\n")), std::string::npos);
    EXPECT_NE(text.find(Line(4, "TargetName: iqn.2024-01.com.example:disk1\n")), std::string::npos);
    // The text string stops at the first zero byte. The search for the secrets covers the whole
    // buffer, so bytes left behind the terminator count as well.
    const std::string whole(buffer->begin(), buffer->end());
    // Searching for the start of the secret also finds a copy that was cut short.
    EXPECT_EQ(whole.find("initiator-secret"), std::string::npos);
    EXPECT_EQ(whole.find("target-secret"), std::string::npos);
}

// Calls the queue dump directly with a 300-byte buffer, which one login record overfills. The
// queue is a local one with its own lock, so the adapter's queues are not involved.
TEST_F(IserDumpTest, AFullBufferEndsWithTheTruncationMark)
{
    plogin record{};
    std::strcpy(record.TargetName, "iqn.2024-01.com.example:disk1");
    LoginQueue queue{};
    queue.lock = &queue.lockStorage;
    os_lock_init("test", queue.lock);
    queue.head = queue.tail = &record;
    queue.count = 1;
    std::vector<char> buffer(300, 'x');
    dump_cursor cursor;
    dump_cursor_init(&cursor, buffer.data(), static_cast<ULONG>(buffer.size()));
    EXPECT_EQ(Dump_AdapterLoginQueue(&queue, "loginq", &cursor), STATUS_BUFFER_OVERFLOW);
    const std::string text(buffer.data());
    // At least 298 of the 300 bytes must be text. This also guarantees that the substr below has
    // its 33 characters to take.
    ASSERT_GE(text.size(), buffer.size() - 2) << "the text reaches the end of the buffer";
    // The mark is 33 characters long and must be the last thing in the text, written over the end
    // of the record instead of after it.
    EXPECT_EQ(text.substr(text.size() - 33), std::string(DUMP_TRUNCATION_TEXT));
    // A further queue adds nothing but the same mark at the same place.
    EXPECT_EQ(Dump_AdapterLoginQueue(&queue, "loginq", &cursor), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(std::string(buffer.data()), text);
}

}  // namespace
}  // namespace iser_test

// RtlGetVersion, MmGetSystemRoutineAddress, the pseudo-random generator, bitmaps,
// time fields and the strong random source.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "g7/faults.h"
#include "g7/machine.h"
#include "g7/system.h"
#include "wdm.h"

namespace {

// The fixture hands this configuration to its machine, so tests built on it can expect 6, 3, 9600
// and VER_NT_WORKSTATION back from RtlGetVersion. A change here must be matched by the literals in
// those tests.
g7::MachineConfig Windows81Workstation()
{
    g7::MachineConfig config;
    config.SetWindows(6, 3, 9600);
    config.os_product_type = VER_NT_WORKSTATION;
    return config;
}

// Each test gets its own machine, so a fault or a removed export in one test cannot reach the
// next. The declaration order matters: scope_ takes a reference to machine_, so the machine must
// be built first, and reverse destruction ends the scope while the machine still exists.
class RtlMisc : public ::testing::Test {
protected:
    g7::Machine machine_{Windows81Workstation()};
    g7::MachineScope scope_{machine_};
};

TEST_F(RtlMisc, GetVersionFillsTheRecordItsSizeNames)
{
    RTL_OSVERSIONINFOEXW ex;
    // Filling with 0xCC makes a field the routine forgot to write fail its check, where zeroed
    // memory would let the service pack and szCSDVersion checks pass by accident.
    memset(&ex, 0xCC, sizeof(ex));
    ex.dwOSVersionInfoSize = sizeof(ex);
    ASSERT_EQ(RtlGetVersion(reinterpret_cast<PRTL_OSVERSIONINFOW>(&ex)), STATUS_SUCCESS);
    EXPECT_EQ(ex.dwMajorVersion, 6u);
    EXPECT_EQ(ex.dwMinorVersion, 3u);
    EXPECT_EQ(ex.dwBuildNumber, 9600u);
    EXPECT_EQ(ex.dwPlatformId, static_cast<ULONG>(VER_PLATFORM_WIN32_NT));
    EXPECT_EQ(ex.szCSDVersion[0], 0);
    EXPECT_EQ(ex.wProductType, VER_NT_WORKSTATION);
    EXPECT_EQ(ex.wServicePackMajor, 0);

    // The basic record must not have the extended fields written behind it.
    struct {
        // The record is 276 bytes: five ULONGs and 128 WCHARs. A write sized for the 284-byte
        // extended record would therefore spill exactly over the eight bytes that follow.
        RTL_OSVERSIONINFOW info;
        UCHAR after[8];
    } basic;
    memset(&basic, 0xCC, sizeof(basic));
    basic.info.dwOSVersionInfoSize = sizeof(basic.info);
    ASSERT_EQ(RtlGetVersion(&basic.info), STATUS_SUCCESS);
    EXPECT_EQ(basic.info.dwMajorVersion, 6u);
    for (UCHAR b : basic.after) EXPECT_EQ(b, 0xCC);

    // None of these sizes equals 276 or 284. 280 falls between the two records and 300 lies above
    // both, so a check that accepts a size at or above a minimum would fail here. The zeroed major
    // version shows that a refused call writes no version.
    for (ULONG size : {0u, 20u, 280u, 300u}) {
        RTL_OSVERSIONINFOEXW bad{};
        bad.dwOSVersionInfoSize = size;
        EXPECT_EQ(RtlGetVersion(reinterpret_cast<PRTL_OSVERSIONINFOW>(&bad)), STATUS_INVALID_PARAMETER) << size;
        EXPECT_EQ(bad.dwMajorVersion, 0u);
    }
}

TEST_F(RtlMisc, GetVersionFailureIsInjectable)
{
    // The two calls below show the reach of the fault: the first returns the injected status, the
    // second succeeds again with the same, still valid record.
    g7::InjectFault(machine_, "RtlGetVersion", {0, 1, STATUS_UNSUCCESSFUL});
    RTL_OSVERSIONINFOEXW ex{};
    ex.dwOSVersionInfoSize = sizeof(ex);
    EXPECT_EQ(RtlGetVersion(reinterpret_cast<PRTL_OSVERSIONINFOW>(&ex)), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(RtlGetVersion(reinterpret_cast<PRTL_OSVERSIONINFOW>(&ex)), STATUS_SUCCESS);
}

// The answer depends on the machine whose scope is active at the time of the call, since no
// machine is passed in. Tests use this to compare two machines.
PVOID Lookup(const char16_t* name)
{
    UNICODE_STRING s;
    s.Buffer = const_cast<PWCH>(name);
    // Length counts bytes, so a name of 17 characters gives 34. MaximumLength is set to the same
    // value, so the string claims no terminator and the routine has to go by Length alone.
    s.Length = static_cast<USHORT>(std::char_traits<char16_t>::length(name) * sizeof(WCHAR));
    s.MaximumLength = s.Length;
    return MmGetSystemRoutineAddress(&s);
}

TEST_F(RtlMisc, SystemRoutinesArePresentUnlessATestRemovesThem)
{
    const struct {
        const char16_t* name;
        PVOID address;
    } routines[] = {
        {u"KeSetTargetProcessorDpcEx", reinterpret_cast<PVOID>(&KeSetTargetProcessorDpcEx)},
        {u"KeGetProcessorIndexFromNumber", reinterpret_cast<PVOID>(&KeGetProcessorIndexFromNumber)},
        {u"KeQueryActiveProcessorCountEx", reinterpret_cast<PVOID>(&KeQueryActiveProcessorCountEx)},
        {u"KeSetSystemGroupAffinityThread", reinterpret_cast<PVOID>(&KeSetSystemGroupAffinityThread)},
        {u"KeRevertToUserGroupAffinityThread", reinterpret_cast<PVOID>(&KeRevertToUserGroupAffinityThread)},
        {u"KeQueryLogicalProcessorRelationship", reinterpret_cast<PVOID>(&KeQueryLogicalProcessorRelationship)},
        {u"KeGetCurrentProcessorNumberEx", reinterpret_cast<PVOID>(&KeGetCurrentProcessorNumberEx)},
        {u"ExAllocatePoolZero", reinterpret_cast<PVOID>(&ExAllocatePoolZero)},
        {u"KeQueryInterruptTimePrecise", reinterpret_cast<PVOID>(&KeQueryInterruptTimePrecise)},
    };
    for (const auto& r : routines) EXPECT_EQ(Lookup(r.name), r.address);
    EXPECT_EQ(Lookup(u"KeNoSuchRoutine"), nullptr);
    EXPECT_EQ(Lookup(u"kesettargetprocessordpcex"), nullptr);  // export names are case-sensitive

    // This second machine exists before the export is removed from machine_, so finding the export
    // there later proves that the removal did not act on every existing machine.
    g7::Machine other;
    g7::SetSystemRoutinePresent(machine_, "KeSetTargetProcessorDpcEx", false);
    EXPECT_EQ(Lookup(u"KeSetTargetProcessorDpcEx"), nullptr);
    EXPECT_NE(Lookup(u"KeGetProcessorIndexFromNumber"), nullptr);
    {
        g7::MachineScope on_other(other);
        EXPECT_NE(Lookup(u"KeSetTargetProcessorDpcEx"), nullptr);  // per machine
    }
    g7::SetSystemRoutinePresent(machine_, "KeSetTargetProcessorDpcEx", true);
    EXPECT_EQ(Lookup(u"KeSetTargetProcessorDpcEx"), reinterpret_cast<PVOID>(&KeSetTargetProcessorDpcEx));

    // EXPECT_DEATH runs the statement in a child process, so the test itself survives. The message
    // check makes sure the stop comes from the unknown name and not from some other crash.
    EXPECT_DEATH(g7::SetSystemRoutinePresent(machine_, "KeNoSuchRoutine", false),
                 "'KeNoSuchRoutine' is not a kernel export the platform knows");
}

// Windows 10 version 2004 brought ExAllocatePool2 and the kernel's own zeroing of pool,
// which the pool-zeroing information class reports; an older system has neither.
TEST(RtlMiscPoolZeroing, TheRoutineAndTheInformationClassComeWithWindows10Version2004)
{
    // The query routine is reached through the same name lookup as the others, so its signature
    // has to be restated here for the cast. It must stay in step with the real one.
    typedef NTSTATUS (*QueryRoutine)(ULONG, PVOID, ULONG, PULONG);
    const struct {
        ULONG major, minor, build;
        bool present;
    } systems[] = {{6, 3, 9600, false}, {10, 0, 18363, false}, {10, 0, 19041, true}, {10, 0, 20348, true}};
    for (const auto& s : systems) {
        // The version string is added to each failure within this iteration; without it a failed
        // row could not be told from the others.
        SCOPED_TRACE(std::to_string(s.major) + "." + std::to_string(s.minor) + "." + std::to_string(s.build));
        g7::MachineConfig config;
        config.SetWindows(s.major, s.minor, s.build);
        g7::Machine machine(config);
        g7::MachineScope scope(machine);
        EXPECT_EQ(Lookup(u"ExAllocatePool2") != nullptr, s.present);
        auto query = reinterpret_cast<QueryRoutine>(Lookup(u"NtQuerySystemInformation"));
        // A fatal check is needed because the pointer is called next. If it fails, the whole test
        // returns and the remaining systems are not tried.
        ASSERT_NE(query, nullptr);
        // Starting from FALSE gives the last check a meaning for old systems too: a refused query
        // must leave the value alone, and only the two newer builds may turn it to TRUE.
        BOOLEAN zeroed = FALSE;
        EXPECT_EQ(query(227, &zeroed, sizeof(zeroed), nullptr), s.present ? STATUS_SUCCESS : STATUS_INVALID_INFO_CLASS);
        EXPECT_EQ(zeroed, s.present ? TRUE : FALSE);
    }
}

// Only the address of this function is used. Its return value is not checked anywhere, because the
// lookup test does not call it.
int RegisteredRoutine() { return 42; }

TEST_F(RtlMisc, PlatformPartsCanAddExports)
{
    // Registration takes no machine, while presence is set for a given one. The test thus goes
    // from a name added in general to the same name hidden on machine_.
    g7::RegisterSystemRoutine("G7TestRegisteredRoutine", reinterpret_cast<void*>(&RegisteredRoutine));
    EXPECT_EQ(Lookup(u"G7TestRegisteredRoutine"), reinterpret_cast<PVOID>(&RegisteredRoutine));
    g7::SetSystemRoutinePresent(machine_, "G7TestRegisteredRoutine", false);
    EXPECT_EQ(Lookup(u"G7TestRegisteredRoutine"), nullptr);
}

TEST(RtlMiscRandom, KnownSeedsGiveTheGeneratorsSequence)
{
    // seed' = (seed * 0x7fffffed + 0x7fffffc3) mod 0x7fffffff, computed independently.
    const struct {
        ULONG seed;
        ULONG sequence[5];
    } cases[] = {
        {1, {0x7fffffb1, 0x540, 0x7fffa143, 0x6a8fc, 0x7f881e0b}},
        {0x12345678, {0x3851eb51, 0x0a3d740a, 0x47add70e, 0x75c6e0bd, 0x38043269}},
    };
    for (const auto& c : cases) {
        ULONG seed = c.seed;
        for (ULONG expected : c.sequence) {
            ULONG value = RtlRandomEx(&seed);
            EXPECT_EQ(value, expected);
            // The returned value is also the new seed, so each pass of the loop feeds the next
            // one. One wrong step would spoil the rest of the sequence.
            EXPECT_EQ(seed, expected);
            EXPECT_LT(value, static_cast<ULONG>(MAXLONG));
        }
    }
    // Two seeds are needed because both routines update the one they are given. Sharing a variable
    // would compare successive values and not the same step.
    ULONG a = 99, b = 99;
    for (int i = 0; i < 10; i++) EXPECT_EQ(RtlRandom(&a), RtlRandomEx(&b));
}

TEST(RtlMiscByteSwap, SwapsEveryWidth)
{
    EXPECT_EQ(RtlUshortByteSwap(0x1122), 0x2211);
    EXPECT_EQ(RtlUlongByteSwap(0x11223344u), 0x44332211u);
    EXPECT_EQ(RtlUlonglongByteSwap(0x1122334455667788ull), 0x8877665544332211ull);
}

// A bitmap from a string of '0' and '1', bit 0 first; bits past the end are set in
// the buffer to show that nothing reads them.
struct Bitmap {
    // The buffer gets one word more than the bits need: 10 bits take 1 + 1 words, 38 bits take 2 +
    // 1. It starts with all ones, so only the '0' characters need work and the excess stays set.
    // The header points into this buffer, so a copied Bitmap would still refer to the original's
    // memory.
    explicit Bitmap(const std::string& bits) : buffer((bits.size() + 31) / 32 + 1, 0xFFFFFFFFu)
    {
        RtlInitializeBitMap(&header, buffer.data(), static_cast<ULONG>(bits.size()));
        for (size_t i = 0; i < bits.size(); i++)
            if (bits[i] == '0') RtlClearBit(&header, static_cast<ULONG>(i));
    }
    std::string Bits()
    {
        std::string s;
        for (ULONG i = 0; i < header.SizeOfBitMap; i++) s += RtlCheckBit(&header, i) ? '1' : '0';
        return s;
    }
    std::vector<ULONG> buffer;
    RTL_BITMAP header;
};

TEST(RtlMiscBitmap, FindClearBitsSearchesFromTheHintThenWraps)
{
    // In the row with bits 0001111100, count 3 and hint 2, only bit 2 is clear from the hint up to
    // the ones, and bits 8 and 9 are too few. The second pass from 0 finds bits 0 to 2, a run that
    // includes the hint itself.
    const struct {
        const char* bits;
        ULONG count;
        ULONG hint;
        ULONG found;
    } cases[] = {
        {"0000000000", 3, 0, 0},
        {"1100011000", 3, 0, 2},
        {"1100011000", 3, 3, 7},   // the run at 2 starts before the hint
        {"1100011000", 4, 0, 0xFFFFFFFF},
        {"0001111100", 3, 6, 0},   // nothing after the hint: wraps to the start
        {"0001111100", 2, 6, 8},
        {"0001111100", 3, 2, 0},   // a run may run on across the hint when wrapping
        {"0000000000", 3, 50, 0},  // a hint past the end is 0
        {"0000000000", 11, 0, 0xFFFFFFFF},
        {"11111111111111111111111111111111110000", 4, 0, 34},  // across a word boundary
    };
    for (const auto& c : cases) {
        Bitmap map(c.bits);
        EXPECT_EQ(RtlFindClearBits(&map.header, c.count, c.hint), c.found)
            << c.bits << " count " << c.count << " hint " << c.hint;
    }
}

TEST(RtlMiscBitmap, FindClearBitsAndSetClaimsTheRun)
{
    // Bits 1 to 8 are clear. The first two calls claim 1 to 3 and 4 to 6, which leaves only 7 and
    // 8, so the third call fails and must change nothing.
    Bitmap map("1000000001");
    EXPECT_EQ(RtlFindClearBitsAndSet(&map.header, 3, 0), 1u);
    EXPECT_EQ(RtlFindClearBitsAndSet(&map.header, 3, 0), 4u);
    EXPECT_EQ(RtlFindClearBitsAndSet(&map.header, 3, 0), 0xFFFFFFFFu);
    EXPECT_EQ(map.Bits(), "1111111001");
    EXPECT_EQ(RtlFindSetBitsAndClear(&map.header, 2, 5), 5u);
    EXPECT_EQ(map.Bits(), "1111100001");
}

TEST(RtlMiscBitmap, CountsAndRunsCoverOnlyTheMapsBits)
{
    Bitmap map("10110000111000001");
    EXPECT_EQ(RtlNumberOfSetBits(&map.header), 7u);
    EXPECT_EQ(RtlNumberOfClearBits(&map.header), 10u);
    ULONG start = 0;
    EXPECT_EQ(RtlFindLongestRunClear(&map.header, &start), 5u);
    EXPECT_EQ(start, 11u);
    EXPECT_TRUE(RtlAreBitsClear(&map.header, 4, 4));
    EXPECT_FALSE(RtlAreBitsClear(&map.header, 4, 5));
    EXPECT_TRUE(RtlAreBitsSet(&map.header, 8, 3));
    // Bit 17 is set in the buffer, since the constructor leaves the excess at one. Only a bounds
    // check can therefore make this false.
    EXPECT_FALSE(RtlAreBitsSet(&map.header, 16, 2));  // past the end

    RtlSetBits(&map.header, 11, 4);
    EXPECT_EQ(map.Bits(), "10110000111111101");
    RtlClearBits(&map.header, 0, 17);
    EXPECT_EQ(RtlNumberOfSetBits(&map.header), 0u);
    RtlSetAllBits(&map.header);
    EXPECT_EQ(RtlNumberOfSetBits(&map.header), 17u);
    RtlClearAllBits(&map.header);
    EXPECT_EQ(RtlFindLongestRunClear(&map.header, &start), 17u);
    EXPECT_EQ(start, 0u);

    Bitmap full("111");
    EXPECT_EQ(RtlFindLongestRunClear(&full.header, &start), 0u);
}

TEST(RtlMiscBitmapDeathTest, RangesPastTheEndStopTheMachine)
{
    Bitmap map("0000000000");
    EXPECT_DEATH(RtlSetBits(&map.header, 8, 3), "RtlSetBits of bits 8..10 of a 10-bit RTL_BITMAP");
    // A count of zero does not excuse the range: start 11 already lies beyond a 10-bit map.
    EXPECT_DEATH(RtlClearBits(&map.header, 11, 0), "RtlClearBits of bits 11");
}

TEST(RtlMiscTime, KnownInstantsSplitIntoTheirFields)
{
    // Times are counts of 100 ns since the start of 1601, and weekdays count from Sunday as 0. The
    // times are whole milliseconds, so converting back must give exactly the same number.
    const struct {
        LONGLONG time;
        TIME_FIELDS fields;
    } cases[] = {
        {0, {1601, 1, 1, 0, 0, 0, 0, 1}},                          // a Monday
        {116444736000000000LL, {1970, 1, 1, 0, 0, 0, 0, 4}},       // a Thursday
        {125963012967890000LL, {2000, 2, 29, 12, 34, 56, 789, 2}},  // a Tuesday
        {133801631999990000LL, {2024, 12, 31, 23, 59, 59, 999, 2}},
        {2650467743999990000LL, {9999, 12, 31, 23, 59, 59, 999, 5}},
    };
    for (const auto& c : cases) {
        LARGE_INTEGER t;
        t.QuadPart = c.time;
        TIME_FIELDS f;
        RtlTimeToTimeFields(&t, &f);
        // Comparing raw memory works because TIME_FIELDS is eight 16-bit members without padding.
        EXPECT_EQ(memcmp(&f, &c.fields, sizeof(f)), 0)
            << c.time << ": " << f.Year << "-" << f.Month << "-" << f.Day << " " << f.Hour << ":" << f.Minute << ":"
            << f.Second << "." << f.Milliseconds << " weekday " << f.Weekday;
        LARGE_INTEGER back;
        ASSERT_TRUE(RtlTimeFieldsToTime(&f, &back));
        EXPECT_EQ(back.QuadPart, c.time);
    }
}

TEST(RtlMiscTime, TimesRoundTripToTheMillisecond)
{
    // Steps of a prime number of ticks visit every month, leap day and time of day.
    for (LONGLONG t = 0; t < 3'000'000'000'000'000'000LL; t += 299'993'000'017'011LL) {
        LARGE_INTEGER in, out;
        in.QuadPart = t;
        TIME_FIELDS f;
        RtlTimeToTimeFields(&in, &f);
        ASSERT_TRUE(RtlTimeFieldsToTime(&f, &out)) << t;
        // Fields hold nothing finer than a millisecond, which is 10,000 ticks. The first step,
        // 299993000017011, therefore comes back as 299993000010000.
        ASSERT_EQ(out.QuadPart, t - t % 10'000) << t;
    }
}

TEST(RtlMiscTime, InvalidFieldsAreRefusedAndLeaveTheTime)
{
    // 2000 is a leap year because 400 divides it, and 1900 is not, being divisible by 100 only.
    // The last day of 1600 is refused because it precedes tick 0.
    const struct {
        TIME_FIELDS fields;
        bool valid;
    } cases[] = {
        {{2000, 2, 29, 0, 0, 0, 0, 0}, true},
        {{1900, 2, 29, 0, 0, 0, 0, 0}, false},
        {{2023, 2, 29, 0, 0, 0, 0, 0}, false},
        {{2023, 4, 31, 0, 0, 0, 0, 0}, false},
        {{2023, 13, 1, 0, 0, 0, 0, 0}, false},
        {{2023, 0, 1, 0, 0, 0, 0, 0}, false},
        {{2023, 1, 0, 0, 0, 0, 0, 0}, false},
        {{2023, 1, 1, 24, 0, 0, 0, 0}, false},
        {{2023, 1, 1, 0, 60, 0, 0, 0}, false},
        {{2023, 1, 1, 0, 0, 60, 0, 0}, false},
        {{2023, 1, 1, 0, 0, 0, 1000, 0}, false},
        {{1600, 12, 31, 0, 0, 0, 0, 0}, false},
        {{2023, 1, 1, 0, 0, 0, 0, 6}, true},  // the weekday is not checked
    };
    for (const auto& c : cases) {
        TIME_FIELDS f = c.fields;
        LARGE_INTEGER t;
        // An arbitrary known value, so that a refused conversion which still writes its output is
        // noticed.
        t.QuadPart = 12345;
        EXPECT_EQ(RtlTimeFieldsToTime(&f, &t) != FALSE, c.valid) << f.Year << "-" << f.Month << "-" << f.Day;
        if (!c.valid) {
            EXPECT_EQ(t.QuadPart, 12345);
        }
    }
}

TEST_F(RtlMisc, StrongRandomIsReproducibleOnlyWhenSeeded)
{
    unsigned char a[37], b[37];
    g7::StrongRandom(a, sizeof(a));
    g7::StrongRandom(b, sizeof(b));
    EXPECT_NE(memcmp(a, b, sizeof(a)), 0);

    g7::SetStrongRandomSeed(machine_, 7);
    g7::StrongRandom(a, sizeof(a));
    // Setting the same seed again restarts the stream, so b repeats the bytes a received. Without
    // this line b would receive the following bytes, as the third draw below does.
    g7::SetStrongRandomSeed(machine_, 7);
    g7::StrongRandom(b, sizeof(b));
    EXPECT_EQ(memcmp(a, b, sizeof(a)), 0);
    g7::StrongRandom(b, sizeof(b));
    EXPECT_NE(memcmp(a, b, sizeof(a)), 0);  // the stream moves on
    g7::ClearStrongRandomSeed(machine_);
}

}  // namespace

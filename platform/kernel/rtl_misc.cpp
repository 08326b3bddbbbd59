// Run-time library odds and ends: RtlGetVersion, MmGetSystemRoutineAddress, the
// pseudo-random generator, bitmaps, time fields and the strong random source.
#include <sys/random.h>

#include <cerrno>
#include <map>
#include <set>
#include <string>

#include "core.h"
#include "g7/faults.h"
#include "g7/system.h"

using namespace g7;

// ---------------------------------------------------------------------------
// Version

NTSTATUS RtlGetVersion(PRTL_OSVERSIONINFOW lpVersionInformation)
{
    // The caller states which structure it passed through the size field. The check runs before
    // ShouldFail, so a wrong size gives STATUS_INVALID_PARAMETER whether or not a failure is due.
    ULONG size = lpVersionInformation->dwOSVersionInfoSize;
    if (size != sizeof(RTL_OSVERSIONINFOW) && size != sizeof(RTL_OSVERSIONINFOEXW)) return STATUS_INVALID_PARAMETER;
    NTSTATUS status;
    if (ShouldFail("RtlGetVersion", &status)) return status;
    const MachineConfig& config = CurrentState().config;
    lpVersionInformation->dwMajorVersion = config.os_major;
    lpVersionInformation->dwMinorVersion = config.os_minor;
    lpVersionInformation->dwBuildNumber = config.os_build;
    lpVersionInformation->dwPlatformId = VER_PLATFORM_WIN32_NT;
    memset(lpVersionInformation->szCSDVersion, 0, sizeof(lpVersionInformation->szCSDVersion));
    // Only the larger structure has these fields. Writing them for a caller that passed
    // RTL_OSVERSIONINFOW would run past the end of its buffer.
    if (size == sizeof(RTL_OSVERSIONINFOEXW)) {
        auto* ex = reinterpret_cast<PRTL_OSVERSIONINFOEXW>(lpVersionInformation);
        ex->wServicePackMajor = 0;
        ex->wServicePackMinor = 0;
        ex->wSuiteMask = 0;
        ex->wProductType = config.os_product_type;
        ex->wReserved = 0;
    }
    return STATUS_SUCCESS;
}

BOOLEAN RtlIsNtDdiVersionAvailable(ULONG Version)
{
    // The machine has no service packs: a version is there when its major and minor are.
    const MachineConfig& config = CurrentState().config;
    // Packs the version the way the upper half of an NTDDI value does: 6.1 becomes 0x0601 and 10.0
    // becomes 0x0A00. A request for 0x06030000 on a 6.1 machine compares 0x0603 with 0x0601 and
    // gives FALSE. The low 16 bits of Version are shifted out and play no part.
    const ULONG running = (config.os_major << 8) | config.os_minor;
    return (Version >> 16) <= running ? TRUE : FALSE;
}

// ---------------------------------------------------------------------------
// System routines

namespace {

// What MmGetSystemRoutineAddress consults. The export table is shared by all machines, while the
// other two members hold exceptions keyed by machine; mu guards all three. std::less<> lets a
// string_view be looked up without first building a std::string.
struct RoutineBook {
    std::mutex mu;
    std::map<std::string, void*, std::less<>> exports;
    std::map<MachineState*, std::set<std::string, std::less<>>> absent;
    std::set<MachineState*> pool_not_zeroed;  // machines whose kernel does not zero pool
};

// Declared ahead because Routines registers it as a hook and it calls Routines in turn.
void RoutinesMachineGone(MachineState& m);

// The one class answered here: whether the kernel zeroes every pool block itself (one
// BOOLEAN). Drivers find the routine by name; it is not in the driver headers.
constexpr ULONG kSystemPoolZeroingInformation = 227;

// Declared ahead because the table in Routines takes its address.
NTSTATUS QuerySystemInformation(ULONG SystemInformationClass, PVOID SystemInformation, ULONG SystemInformationLength,
                                PULONG ReturnLength);

RoutineBook& Routines()
{
    // Built once, on first use, with the language's guarantee that concurrent first callers wait
    // for it. The book is never deleted, so references to it stay valid even while static objects
    // are being destroyed.
    static RoutineBook* book = [] {
        auto* b = new RoutineBook();
        // The routines drivers look up because older systems lack them.
        b->exports = {
            {"KeSetTargetProcessorDpcEx", reinterpret_cast<void*>(&KeSetTargetProcessorDpcEx)},
            {"KeGetProcessorIndexFromNumber", reinterpret_cast<void*>(&KeGetProcessorIndexFromNumber)},
            {"KeQueryActiveProcessorCountEx", reinterpret_cast<void*>(&KeQueryActiveProcessorCountEx)},
            {"KeSetSystemGroupAffinityThread", reinterpret_cast<void*>(&KeSetSystemGroupAffinityThread)},
            {"KeRevertToUserGroupAffinityThread", reinterpret_cast<void*>(&KeRevertToUserGroupAffinityThread)},
            {"KeQueryLogicalProcessorRelationship", reinterpret_cast<void*>(&KeQueryLogicalProcessorRelationship)},
            {"KeGetCurrentProcessorNumberEx", reinterpret_cast<void*>(&KeGetCurrentProcessorNumberEx)},
            {"ExAllocatePool2", reinterpret_cast<void*>(&ExAllocatePool2)},
            {"ExAllocatePoolZero", reinterpret_cast<void*>(&ExAllocatePoolZero)},
            {"KeQueryInterruptTimePrecise", reinterpret_cast<void*>(&KeQueryInterruptTimePrecise)},
            {"NtQuerySystemInformation", reinterpret_cast<void*>(&QuerySystemInformation)},
        };
        // Registering inside the initializer ties the hook to the book: it is added once, before a
        // caller can put a machine in the book.
        RegisterMachineGoneHook(RoutinesMachineGone);
        return b;
    }();
    return *book;
}

void RoutinesMachineGone(MachineState& m)
{
    RoutineBook& book = Routines();
    std::lock_guard<std::mutex> lk(book.mu);
    // The keys are bare addresses. An entry left behind could be picked up by a later machine
    // allocated at the same address.
    book.absent.erase(&m);
    book.pool_not_zeroed.erase(&m);
}

NTSTATUS QuerySystemInformation(ULONG SystemInformationClass, PVOID SystemInformation, ULONG SystemInformationLength,
                                PULONG ReturnLength)
{
    CheckIrqlAtMost(PASSIVE_LEVEL, "NtQuerySystemInformation");
    NTSTATUS status;
    if (ShouldFail("NtQuerySystemInformation", &status)) return status;
    // An unknown class and a machine without pool zeroing get the same status, so a driver probing
    // an older system sees a class that does not exist there.
    if (SystemInformationClass != kSystemPoolZeroingInformation) return STATUS_INVALID_INFO_CLASS;
    MachineState& m = CurrentState();
    if (!m.config.HasPoolZeroing()) return STATUS_INVALID_INFO_CLASS;
    // Written before the buffer is checked, so a caller may pass a null buffer with length 0,
    // receive STATUS_INFO_LENGTH_MISMATCH and still learn the size it needs.
    if (ReturnLength != nullptr) *ReturnLength = sizeof(BOOLEAN);
    if (SystemInformation == nullptr || SystemInformationLength < sizeof(BOOLEAN)) return STATUS_INFO_LENGTH_MISMATCH;
    RoutineBook& book = Routines();
    // The set records only machines that do not zero pool, so one that was never configured
    // answers TRUE.
    std::lock_guard<std::mutex> lk(book.mu);
    *static_cast<BOOLEAN*>(SystemInformation) = book.pool_not_zeroed.count(&m) == 0 ? TRUE : FALSE;
    return STATUS_SUCCESS;
}

}  // namespace

// Narrows the counted UTF-16 name to ASCII, looks it up in the shared exports and then applies the
// current machine's exceptions. The caller gets NULL for an unknown name, a withheld routine or a
// failure chosen by ShouldFail, and cannot tell these apart.
PVOID MmGetSystemRoutineAddress(PUNICODE_STRING SystemRoutineName)
{
    CheckIrqlAtMost(PASSIVE_LEVEL, "MmGetSystemRoutineAddress");
    if (ShouldFail("MmGetSystemRoutineAddress")) return NULL;
    std::string name;
    // Length counts bytes, not characters: "ExAllocatePool2" has Length 30 and takes 15 passes.
    // The buffer needs no terminating null, and a null inside the counted part rejects the name.
    for (USHORT i = 0; i < SystemRoutineName->Length / sizeof(WCHAR); i++) {
        WCHAR c = SystemRoutineName->Buffer[i];
        if (c == 0 || c > 0x7f) return NULL;  // export names are ASCII
        name += static_cast<char>(c);
    }
    MachineState& m = CurrentState();
    RoutineBook& book = Routines();
    std::lock_guard<std::mutex> lk(book.mu);
    auto it = book.exports.find(name);
    if (it == book.exports.end()) return NULL;
    // This depends on the machine's configuration and is tested apart from the absent set, so
    // SetSystemRoutinePresent(true) cannot bring the routine back on a machine without pool
    // zeroing.
    if (name == "ExAllocatePool2" && !m.config.HasPoolZeroing()) return NULL;
    // Uses find rather than operator[], so a lookup does not add an empty entry for each machine
    // that asks.
    auto absent = book.absent.find(&m);
    if (absent != book.absent.end() && absent->second.count(name) != 0) return NULL;
    return it->second;
}

namespace g7 {

void SetSystemRoutinePresent(Machine& machine, std::string_view name, bool present)
{
    RoutineBook& book = Routines();
    std::lock_guard<std::mutex> lk(book.mu);
    // Only names already in the export table are accepted, which includes those added through
    // RegisterSystemRoutine. A misspelt name is reported instead of being recorded with no effect.
    if (book.exports.find(name) == book.exports.end()) {
        BugCheck(kPlatformMisuse, "SetSystemRoutinePresent: '%.*s' is not a kernel export the platform knows",
                 static_cast<int>(name.size()), name.data());
    }
    // Creates the machine's set on first use. An empty set means the same as no entry, so marking
    // a routine present needs no further cleanup.
    auto& absent = book.absent[&machine.state()];
    if (present)
        absent.erase(std::string(name));
    else
        absent.emplace(name);
}

// Stores only the exception: true removes the machine from the set and false adds it, and
// repeating a call changes nothing. The value shows up in the NtQuerySystemInformation answer, and
// only if the machine's configuration has pool zeroing.
void SetPoolZeroedByKernel(Machine& machine, bool zeroed)
{
    RoutineBook& book = Routines();
    std::lock_guard<std::mutex> lk(book.mu);
    if (zeroed)
        book.pool_not_zeroed.erase(&machine.state());
    else
        book.pool_not_zeroed.insert(&machine.state());
}

void RegisterSystemRoutine(std::string_view name, void* address)
{
    RoutineBook& book = Routines();
    std::lock_guard<std::mutex> lk(book.mu);
    // Adds the name for all machines or replaces the address it had. Marks in the absent sets are
    // kept, so a machine that hides this name goes on hiding it.
    book.exports[std::string(name)] = address;
}

}  // namespace g7

// ---------------------------------------------------------------------------
// Pseudo-random numbers. Both calls step the same generator, the one RtlUniform
// documents: seed' = (seed * 0x7fffffed + 0x7fffffc3) mod 0x7fffffff. (Windows's
// RtlRandom also passes the values through a shuffle table; RtlRandom here does not.)

ULONG RtlUniform(PULONG Seed)
{
    // The arithmetic is done in 64 bits because a 32-bit seed times a 31-bit multiplier needs up
    // to 63. Results lie in 0..0x7ffffffe: seed 0 gives 0x7fffffc3, and seed 1 gives 0xffffffb0
    // mod 0x7fffffff = 0x7fffffb1. The result is also the next seed, so the caller must keep it
    // between calls.
    constexpr ULONGLONG kMultiplier = 0x7fffffed;
    constexpr ULONGLONG kIncrement = 0x7fffffc3;
    constexpr ULONGLONG kModulus = 0x7fffffff;
    *Seed = static_cast<ULONG>((static_cast<ULONGLONG>(*Seed) * kMultiplier + kIncrement) % kModulus);
    return *Seed;
}

ULONG RtlRandomEx(PULONG Seed) { return RtlUniform(Seed); }
ULONG RtlRandom(PULONG Seed) { return RtlUniform(Seed); }

// ---------------------------------------------------------------------------
// Bitmaps

namespace {

// Cannot be mistaken for a real result: the highest index in the largest possible map is
// 0xFFFFFFFE.
constexpr ULONG kNotFound = 0xFFFFFFFF;

// Bits are numbered from the low end of each 32-bit word, so bit 37 is bit 5 of word 1. There is
// no bounds check; callers must have made sure that i is inside the map.
bool BitAt(const RTL_BITMAP* b, ULONG i) { return ((b->Buffer[i / 32] >> (i % 32)) & 1) != 0; }

void CheckRange(const RTL_BITMAP* b, ULONG start, ULONG length, const char* call)
{
    // Compares by subtraction because start + length can wrap. In a 64-bit map, start 60 with
    // length 0xFFFFFFF8 would add up to 52 and look valid, whereas here the length is compared
    // with 64 - 60 = 4. A zero length at the very end of the map is accepted.
    if (start > b->SizeOfBitMap || length > b->SizeOfBitMap - start) {
        BugCheck(kDriverVerifierDetectedViolation, "%s of bits %u..%u of a %u-bit RTL_BITMAP at %p", call, start,
                 start + length - 1, b->SizeOfBitMap, static_cast<const void*>(b));
    }
}

// Works in three stages: single bits up to a word boundary, then whole words, then the leftover
// bits. For start 30 and length 40 that is bits 30 and 31, word 1 in one store, then bits 64 to
// 69. Neighbouring bits in the first and last words keep their values. The range must already have
// been checked.
void FillBits(RTL_BITMAP* b, ULONG start, ULONG length, bool set)
{
    ULONG i = start;
    ULONG end = start + length;
    while (i < end && i % 32 != 0) {
        if (set)
            b->Buffer[i / 32] |= 1U << (i % 32);
        else
            b->Buffer[i / 32] &= ~(1U << (i % 32));
        i++;
    }
    for (; i + 32 <= end; i += 32) b->Buffer[i / 32] = set ? 0xFFFFFFFFU : 0;
    for (; i < end; i++) {
        if (set)
            b->Buffer[i / 32] |= 1U << (i % 32);
        else
            b->Buffer[i / 32] &= ~(1U << (i % 32));
    }
}

bool AllBitsAre(const RTL_BITMAP* b, ULONG start, ULONG length, bool set)
{
    for (ULONG i = start; i < start + length; i++)
        if (BitAt(b, i) != set) return false;
    return true;
}

// The first run of `count` bits of value `set` starting in [from, to); the run may
// extend past `to`, not past the end of the map.
ULONG FindRun(const RTL_BITMAP* b, ULONG count, bool set, ULONG from, ULONG to)
{
    // Length of the current run ending at bit i. With bits 3 to 7 matching and count 3, it reaches
    // 3 at i = 5 and the start returned is 5 + 1 - 3 = 3. The count must not be 0, which FindBits
    // filters out.
    ULONG run = 0;
    for (ULONG i = from; i < b->SizeOfBitMap; i++) {
        if (BitAt(b, i) == set) {
            // A run starting here would begin at or after `to`, outside the allowed starts. A run
            // already under way (run > 0) began earlier and may carry on.
            if (run == 0 && i >= to) return kNotFound;
            if (++run == count) return i + 1 - count;
        } else {
            run = 0;
            if (i >= to) return kNotFound;
        }
    }
    return kNotFound;
}

ULONG FindBits(const RTL_BITMAP* b, ULONG count, ULONG hint, bool set)
{
    if (count > b->SizeOfBitMap) return kNotFound;
    if (count == 0) return 0;
    // A hint beyond the map is not an error; the search simply starts from bit 0.
    if (hint >= b->SizeOfBitMap) hint = 0;
    ULONG found = FindRun(b, count, set, hint, b->SizeOfBitMap);
    // The second pass covers starts below the hint, and its runs may cross the hint. In a 16-bit
    // map with only bits 6 to 9 matching, count 4 and hint 8, the first pass sees just bits 8 and
    // 9; the second finds the run at 6.
    if (found == kNotFound && hint != 0) found = FindRun(b, count, set, 0, hint);
    return found;
}

}  // namespace

void RtlInitializeBitMap(PRTL_BITMAP BitMapHeader, PULONG BitMapBuffer, ULONG SizeOfBitMap)
{
    // Only the size and the pointer are stored. The bits keep whatever the buffer held, so the
    // caller must clear or set them, and must keep the buffer alive as long as the bitmap is in
    // use.
    BitMapHeader->SizeOfBitMap = SizeOfBitMap;
    BitMapHeader->Buffer = BitMapBuffer;
}

void RtlClearAllBits(PRTL_BITMAP BitMapHeader)
{
    // Rounds up to whole words: a 33-bit map clears 2 ULONGs, or 8 bytes. The buffer must
    // therefore be a whole number of ULONGs long.
    memset(BitMapHeader->Buffer, 0, (BitMapHeader->SizeOfBitMap + 31) / 32 * sizeof(ULONG));
}

void RtlSetAllBits(PRTL_BITMAP BitMapHeader)
{
    // Also sets the spare bits after the end of the map in the last word. RtlNumberOfSetBits masks
    // them off, and the searches stop at SizeOfBitMap.
    memset(BitMapHeader->Buffer, 0xFF, (BitMapHeader->SizeOfBitMap + 31) / 32 * sizeof(ULONG));
}

void RtlSetBits(PRTL_BITMAP BitMapHeader, ULONG StartingIndex, ULONG NumberToSet)
{
    // FillBits writes without checking, so the range has to be verified first.
    CheckRange(BitMapHeader, StartingIndex, NumberToSet, "RtlSetBits");
    FillBits(BitMapHeader, StartingIndex, NumberToSet, true);
}

void RtlClearBits(PRTL_BITMAP BitMapHeader, ULONG StartingIndex, ULONG NumberToClear)
{
    CheckRange(BitMapHeader, StartingIndex, NumberToClear, "RtlClearBits");
    FillBits(BitMapHeader, StartingIndex, NumberToClear, false);
}

void RtlSetBit(PRTL_BITMAP BitMapHeader, ULONG BitNumber)
{
    CheckRange(BitMapHeader, BitNumber, 1, "RtlSetBit");
    FillBits(BitMapHeader, BitNumber, 1, true);
}

void RtlClearBit(PRTL_BITMAP BitMapHeader, ULONG BitNumber)
{
    CheckRange(BitMapHeader, BitNumber, 1, "RtlClearBit");
    FillBits(BitMapHeader, BitNumber, 1, false);
}

BOOLEAN RtlTestBit(PRTL_BITMAP BitMapHeader, ULONG BitNumber)
{
    CheckRange(BitMapHeader, BitNumber, 1, "RtlTestBit");
    return BitAt(BitMapHeader, BitNumber);
}

BOOLEAN RtlAreBitsClear(PRTL_BITMAP BitMapHeader, ULONG StartingIndex, ULONG Length)
{
    // A range outside the map is an ordinary FALSE here, unlike in RtlSetBits or RtlTestBit, which
    // report it through CheckRange. The subtraction avoids wrapping in the same way.
    if (StartingIndex > BitMapHeader->SizeOfBitMap || Length > BitMapHeader->SizeOfBitMap - StartingIndex)
        return FALSE;
    return AllBitsAre(BitMapHeader, StartingIndex, Length, false);
}

BOOLEAN RtlAreBitsSet(PRTL_BITMAP BitMapHeader, ULONG StartingIndex, ULONG Length)
{
    if (StartingIndex > BitMapHeader->SizeOfBitMap || Length > BitMapHeader->SizeOfBitMap - StartingIndex)
        return FALSE;
    return AllBitsAre(BitMapHeader, StartingIndex, Length, true);
}

ULONG RtlFindClearBits(PRTL_BITMAP BitMapHeader, ULONG NumberToFind, ULONG HintIndex)
{
    return FindBits(BitMapHeader, NumberToFind, HintIndex, false);
}

ULONG RtlFindSetBits(PRTL_BITMAP BitMapHeader, ULONG NumberToFind, ULONG HintIndex)
{
    return FindBits(BitMapHeader, NumberToFind, HintIndex, true);
}

ULONG RtlFindClearBitsAndSet(PRTL_BITMAP BitMapHeader, ULONG NumberToFind, ULONG HintIndex)
{
    // The search and the update are separate steps with no lock around them. Threads sharing a
    // bitmap must serialize these calls, or two of them could claim the same run.
    ULONG index = FindBits(BitMapHeader, NumberToFind, HintIndex, false);
    if (index != kNotFound) FillBits(BitMapHeader, index, NumberToFind, true);
    return index;
}

ULONG RtlFindSetBitsAndClear(PRTL_BITMAP BitMapHeader, ULONG NumberToFind, ULONG HintIndex)
{
    ULONG index = FindBits(BitMapHeader, NumberToFind, HintIndex, true);
    if (index != kNotFound) FillBits(BitMapHeader, index, NumberToFind, false);
    return index;
}

ULONG RtlFindLongestRunClear(PRTL_BITMAP BitMapHeader, PULONG StartingIndex)
{
    ULONG best = 0;
    ULONG best_start = 0;
    ULONG run = 0;
    for (ULONG i = 0; i < BitMapHeader->SizeOfBitMap; i++) {
        if (BitAt(BitMapHeader, i)) {
            run = 0;
            continue;
        }
        // The strict comparison keeps the earliest of equally long runs: with bits 2 to 4 and 8 to
        // 10 clear, the result is length 3 at index 2. If no bit is clear, both the length and the
        // index are 0.
        if (++run > best) {
            best = run;
            best_start = i + 1 - run;
        }
    }
    *StartingIndex = best_start;
    return best;
}

ULONG RtlNumberOfSetBits(PRTL_BITMAP BitMapHeader)
{
    ULONG bits = BitMapHeader->SizeOfBitMap;
    ULONG count = 0;
    for (ULONG w = 0; w < bits / 32; w++) count += static_cast<ULONG>(__builtin_popcount(BitMapHeader->Buffer[w]));
    // Masks the last, partly used word so that spare bits are not counted: 40 bits leave 8, giving
    // the mask 0xFF. When the size is a multiple of 32 there is no such word, and reading it would
    // go past the buffer.
    if (bits % 32 != 0) {
        ULONG tail = BitMapHeader->Buffer[bits / 32] & ((1U << (bits % 32)) - 1);
        count += static_cast<ULONG>(__builtin_popcount(tail));
    }
    return count;
}

ULONG RtlNumberOfClearBits(PRTL_BITMAP BitMapHeader)
{
    return BitMapHeader->SizeOfBitMap - RtlNumberOfSetBits(BitMapHeader);
}

// ---------------------------------------------------------------------------
// Time fields

namespace {

constexpr LONGLONG kTicksPerDay = 86400LL * kTicksPerSecond;
// Days from 1 January 1601 to 1 January 1970.
constexpr LONGLONG kDays1601To1970 = 134774;

// Civil date of a count of days since 1 January 1970 (proleptic Gregorian).
void CivilFromDays(LONGLONG days, LONGLONG* year, ULONG* month, ULONG* day)
{
    days += 719468;  // shift the era to begin on 1 March 0000
    // An era is 400 years, or 146097 days. Division truncates toward zero, so negative day counts
    // are adjusted first to round down: day -1 gives era -1, and day_of_era stays within
    // 0..146096.
    LONGLONG era = (days >= 0 ? days : days - 146096) / 146097;
    ULONG day_of_era = static_cast<ULONG>(days - era * 146097);
    // Takes out the leap days before dividing by 365. For 1 January 1970, day_of_era is 135080,
    // and (135080 - 92 + 3 - 0) / 365 gives year 369 of era 4. That leaves day_of_year 306, which
    // becomes shifted month 10 (January), day 1, year 369 + 1600 + 1 = 1970.
    ULONG year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    ULONG day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    // Counting from March puts the leap day at the end of the year, and month lengths then follow
    // a pattern of 153 days per five months, which this formula inverts.
    ULONG shifted_month = (5 * day_of_year + 2) / 153;  // 0 = March
    *day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
    *month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
    *year = static_cast<LONGLONG>(year_of_era) + era * 400 + (*month <= 2 ? 1 : 0);
}

LONGLONG DaysFromCivil(LONGLONG year, ULONG month, ULONG day)
{
    // The inverse of CivilFromDays. January and February belong to the year that began the
    // previous March, so they count toward year - 1.
    year -= month <= 2 ? 1 : 0;
    LONGLONG era = (year >= 0 ? year : year - 399) / 400;
    ULONG year_of_era = static_cast<ULONG>(year - era * 400);
    // Days from 1 March to the given date: 1 March gives 0, and 1 January gives (153 * 10 + 2) / 5
    // + 1 - 1 = 306.
    ULONG day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    ULONG day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + static_cast<LONGLONG>(day_of_era) - 719468;
}

bool IsLeapYear(LONGLONG y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

ULONG DaysInMonth(LONGLONG year, ULONG month)
{
    static constexpr UCHAR kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month must be 1 to 12, since it indexes the table. RtlTimeFieldsToTime tests that before
    // calling.
    return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

}  // namespace

// Splits the time into whole days, which go through the calendar conversion, and the ticks left
// within the day. Anything finer than a millisecond is dropped, so converting back with
// RtlTimeFieldsToTime can give a slightly earlier time.
void RtlTimeToTimeFields(PLARGE_INTEGER Time, PTIME_FIELDS TimeFields)
{
    ULONGLONG ticks = static_cast<ULONGLONG>(Time->QuadPart);
    LONGLONG days = static_cast<LONGLONG>(ticks / kTicksPerDay);
    ULONGLONG in_day = ticks % kTicksPerDay;
    LONGLONG year;
    ULONG month, day;
    CivilFromDays(days - kDays1601To1970, &year, &month, &day);
    TimeFields->Year = static_cast<CSHORT>(year);
    TimeFields->Month = static_cast<CSHORT>(month);
    TimeFields->Day = static_cast<CSHORT>(day);
    TimeFields->Hour = static_cast<CSHORT>(in_day / (3600ULL * kTicksPerSecond));
    // Whole minutes since midnight, reduced to the minute of the hour: 01:30 is 90, and 90 % 60 =
    // 30. Seconds and milliseconds work the same way.
    TimeFields->Minute = static_cast<CSHORT>(in_day / (60ULL * kTicksPerSecond) % 60);
    TimeFields->Second = static_cast<CSHORT>(in_day / kTicksPerSecond % 60);
    TimeFields->Milliseconds = static_cast<CSHORT>(in_day / kTicksPerMillisecond % 1000);
    // 1 January 1601 was a Monday.
    TimeFields->Weekday = static_cast<CSHORT>((days + 1) % 7);
}

// Validates the fields and then combines them; Weekday is ignored. When it returns FALSE, Time is
// left as it was.
BOOLEAN RtlTimeFieldsToTime(PTIME_FIELDS TimeFields, PLARGE_INTEGER Time)
{
    const TIME_FIELDS& f = *TimeFields;
    // The last whole year a LARGE_INTEGER of system time holds is 30827.
    if (f.Year < 1601 || f.Year > 30827 || f.Month < 1 || f.Month > 12 || f.Day < 1 || f.Hour < 0 || f.Hour > 23 ||
        f.Minute < 0 || f.Minute > 59 || f.Second < 0 || f.Second > 59 || f.Milliseconds < 0 ||
        f.Milliseconds > 999)
        return FALSE;
    // Needs the month check above to have passed. It refuses 29 February 1900 but accepts 29
    // February 2000.
    if (static_cast<ULONG>(f.Day) > DaysInMonth(f.Year, static_cast<ULONG>(f.Month))) return FALSE;
    // DaysFromCivil counts from 1970, so adding the offset makes 1 January 1601 day 0.
    LONGLONG days = DaysFromCivil(f.Year, static_cast<ULONG>(f.Month), static_cast<ULONG>(f.Day)) + kDays1601To1970;
    Time->QuadPart = days * kTicksPerDay + (f.Hour * 3600LL + f.Minute * 60LL + f.Second) * kTicksPerSecond +
                     f.Milliseconds * kTicksPerMillisecond;
    return TRUE;
}

// ---------------------------------------------------------------------------
// Strong random source

namespace {

// A machine with an entry here draws repeatable bytes from its own stream, and one without draws
// from the operating system. The mutex covers the stream states as well as the map, since each
// draw advances a state.
struct SeedBook {
    std::mutex mu;
    std::map<MachineState*, uint64_t> streams;  // SplitMix64 state per seeded machine
};

void SeedsMachineGone(MachineState& m);

SeedBook& Seeds()
{
    static SeedBook* book = [] {
        auto* b = new SeedBook();
        RegisterMachineGoneHook(SeedsMachineGone);
        return b;
    }();
    return *book;
}

void SeedsMachineGone(MachineState& m)
{
    SeedBook& book = Seeds();
    std::lock_guard<std::mutex> lk(book.mu);
    // As with the routine book, a stale entry could give a later machine at the same address a
    // stream it never asked for.
    book.streams.erase(&m);
}

uint64_t SplitMix64(uint64_t* state)
{
    // The state is a plain counter that advances by an odd constant, so it passes through all 2^64
    // values before repeating. The lines below only scramble a copy; the stored state stays the
    // unscrambled counter.
    uint64_t z = (*state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

}  // namespace

namespace g7 {

void StrongRandom(void* buffer, size_t bytes)
{
    auto* out = static_cast<unsigned char*>(buffer);
    _KTHREAD* t = CurrentThreadOrNull();
    // The seed is found through the current thread's machine. A caller with no such thread gets
    // system randomness even if some machine is seeded.
    if (t != nullptr) {
        SeedBook& book = Seeds();
        // Held until the whole buffer is filled, so one request takes consecutive values even when
        // several threads of the machine draw at once.
        std::lock_guard<std::mutex> lk(book.mu);
        auto it = book.streams.find(t->machine);
        if (it != book.streams.end()) {
            // Each pass uses up one 64-bit value, and the unused part of the last one is
            // discarded. A 12-byte request takes two values and drops 4 bytes, so repeating a
            // sequence needs the same request sizes as well as the same seed.
            for (size_t i = 0; i < bytes; i += 8) {
                uint64_t v = SplitMix64(&it->second);
                memcpy(out + i, &v, bytes - i < 8 ? bytes - i : 8);
            }
            return;
        }
    }
    // getrandom may return fewer bytes than asked, so the loop continues from where it stopped. A
    // zero-byte request makes no call.
    while (bytes > 0) {
        ssize_t n = getrandom(out, bytes, 0);
        if (n < 0) {
            // Interrupted by a signal before delivering anything; the same request is simply tried
            // again.
            if (errno == EINTR) continue;
            BugCheck(kPlatformMisuse, "getrandom failed (errno %d)", errno);
        }
        out += n;
        bytes -= static_cast<size_t>(n);
    }
}

void SetStrongRandomSeed(Machine& machine, uint64_t seed)
{
    SeedBook& book = Seeds();
    std::lock_guard<std::mutex> lk(book.mu);
    // Seeding again replaces the current state, which restarts the stream from the new seed.
    book.streams[&machine.state()] = seed;
}

void ClearStrongRandomSeed(Machine& machine)
{
    SeedBook& book = Seeds();
    std::lock_guard<std::mutex> lk(book.mu);
    // Later draws for this machine go back to getrandom. Clearing a machine that has no seed does
    // nothing.
    book.streams.erase(&machine.state());
}

}  // namespace g7

// Fault injection: rules per machine and call name.
#include <map>

#include "core.h"
#include "g7/faults.h"

namespace g7 {

namespace {

// A named rule with its progress. Calls up to rule.skip pass, then failures are dealt out until
// rule.count is reached; a count of 0 sets no limit. With skip 2 and count 1, calls 1 and 2 pass,
// call 3 fails and call 4 passes.
struct FaultPoint {
    FaultRule rule;
    uint64_t calls = 0;
    uint64_t failures = 0;
};

// A machine's single call-kind rule. Calls of every kind are counted while it is installed, though
// only rule.kind can fail.
struct CallFault {
    CallFaultRule rule;
    uint64_t calls[kFaultKinds] = {};
    bool fired = false;
};

struct FaultBook {
    std::mutex mu;
    // The transparent comparator lets a string_view be looked up without building a std::string.
    std::map<MachineState*, std::map<std::string, FaultPoint, std::less<>>> points;
    std::map<MachineState*, CallFault> call_faults;
};

// Null when the thread has no record, and such calls are neither counted nor failed.
MachineState* CallingMachine()
{
    _KTHREAD* t = CurrentThreadOrNull();
    return t == nullptr ? nullptr : t->machine;
}

// Under the book's lock.
bool NamedPointFails(FaultBook& book, MachineState* m, std::string_view point, NTSTATUS* status)
{
    auto mit = book.points.find(m);
    if (mit == book.points.end()) return false;
    auto it = mit->second.find(point);
    if (it == mit->second.end()) return false;
    FaultPoint& fp = it->second;
    // Counted before any test, so calls that pass also advance the rule, and counting goes on once
    // the failures are used up.
    fp.calls++;
    if (fp.calls <= fp.rule.skip) return false;
    if (fp.rule.count != 0 && fp.failures >= fp.rule.count) return false;
    fp.failures++;
    if (status != nullptr) *status = fp.rule.status;
    return true;
}

// Under the book's lock.
bool KindFails(FaultBook& book, MachineState* m, FaultKind kind, NTSTATUS* status, int* command_result)
{
    auto it = book.call_faults.find(m);
    if (it == book.call_faults.end()) return false;
    CallFault& cf = it->second;
    const uint64_t call = ++cf.calls[static_cast<int>(kind)];
    // Equality makes the rule fail exactly one call. An nth of 0 never fails anything but still
    // counts, which lets a run be measured through FaultKindCalls first.
    if (cf.rule.kind != kind || cf.rule.nth == 0 || call != cf.rule.nth) return false;
    cf.fired = true;
    if (status != nullptr) *status = cf.rule.status;
    if (command_result != nullptr) *command_result = cf.rule.command_result;
    return true;
}

}  // namespace

// Named rules and call-kind rules of every machine (changed under the book's lock).
std::atomic<int> g_fault_rule_count{0};

namespace {

FaultBook& Book()
{
    static FaultBook* book = new FaultBook();
    return *book;
}

}  // namespace

void InjectFault(Machine& machine, std::string_view point, FaultRule rule)
{
    FaultBook& book = Book();
    std::lock_guard<std::mutex> lk(book.mu);
    auto& points = book.points[&machine.state()];
    auto it = points.find(point);
    if (it == points.end()) {
        points.emplace(std::string(point), FaultPoint{rule, 0, 0});
        g_fault_rule_count++;
    } else {
        // Replacing a rule restarts its counts. The total is unchanged, since the point was
        // already included in it.
        it->second = FaultPoint{rule, 0, 0};
    }
}

void ClearFaults(Machine& machine)
{
    FaultBook& book = Book();
    std::lock_guard<std::mutex> lk(book.mu);
    // The total must drop by exactly what is removed: one for a kind rule and one for each named
    // point. With one kind rule and two points it falls by 1 and then by 2.
    if (book.call_faults.erase(&machine.state()) != 0) g_fault_rule_count--;
    auto it = book.points.find(&machine.state());
    if (it == book.points.end()) return;
    g_fault_rule_count -= static_cast<int>(it->second.size());
    book.points.erase(it);
}

const char* FaultKindName(FaultKind kind)
{
    switch (kind) {
    case FaultKind::Allocation:
        return "allocation";
    case FaultKind::PlatformCall:
        return "platform call";
    case FaultKind::BusCommand:
        return "bus command";
    case FaultKind::MailboxCommand:
        return "mailbox command";
    }
    // Reached only for a value outside the listed kinds.
    return "?";
}

void InjectCallFault(Machine& machine, CallFaultRule rule)
{
    FaultBook& book = Book();
    std::lock_guard<std::mutex> lk(book.mu);
    // The second member is true only when a new entry was inserted, so replacing a rule resets its
    // counts and fired without raising the total.
    if (book.call_faults.insert_or_assign(&machine.state(), CallFault{rule, {}, false}).second) g_fault_rule_count++;
}

uint64_t FaultKindCalls(Machine& machine, FaultKind kind)
{
    FaultBook& book = Book();
    std::lock_guard<std::mutex> lk(book.mu);
    auto it = book.call_faults.find(&machine.state());
    // Counts exist only while a kind rule is installed; without one the answer is 0.
    return it == book.call_faults.end() ? 0 : it->second.calls[static_cast<int>(kind)];
}

bool CallFaultFired(Machine& machine)
{
    FaultBook& book = Book();
    std::lock_guard<std::mutex> lk(book.mu);
    auto it = book.call_faults.find(&machine.state());
    return it != book.call_faults.end() && it->second.fired;
}

// Goes through m.machine, so that pointer must still be valid when this runs.
void FaultsMachineGone(MachineState& m) { ClearFaults(*m.machine); }

uint64_t FaultPointCalls(Machine& machine, std::string_view point)
{
    FaultBook& book = Book();
    std::lock_guard<std::mutex> lk(book.mu);
    auto& points = book.points[&machine.state()];
    auto it = points.find(point);
    return it == points.end() ? 0 : it->second.calls;
}

bool ShouldFailRuled(std::string_view point, NTSTATUS* status)
{
    FaultBook& book = Book();
    // Skips the lock when no machine has a rule. Relaxed order is enough because the number only
    // decides whether to look; the rules themselves are read under the lock.
    if (g_fault_rule_count.load(std::memory_order_relaxed) == 0) return false;
    MachineState* m = CallingMachine();
    if (m == nullptr) return false;
    std::lock_guard<std::mutex> lk(book.mu);
    // Both rules see the call: the named one counts it even when the kind rule fails it.
    const bool kind = KindFails(book, m, FaultKind::PlatformCall, status, nullptr);
    NTSTATUS named_status;
    const bool named = NamedPointFails(book, m, point, &named_status);
    // When both rules fail the call, the kind rule's status stands. named_status is set only when
    // the named rule fails, so it is read only then.
    if (named && !kind && status != nullptr) *status = named_status;
    return kind || named;
}

bool ShouldFailAlsoRuled(std::string_view point, NTSTATUS* status)
{
    FaultBook& book = Book();
    if (g_fault_rule_count.load(std::memory_order_relaxed) == 0) return false;
    MachineState* m = CallingMachine();
    if (m == nullptr) return false;
    std::lock_guard<std::mutex> lk(book.mu);
    // Consults the named rule alone, so this check does not advance the platform-call count and
    // cannot shift which call an nth rule hits.
    return NamedPointFails(book, m, point, status);
}

bool ShouldFailKindRuled(FaultKind kind, NTSTATUS* status, int* command_result)
{
    FaultBook& book = Book();
    if (g_fault_rule_count.load(std::memory_order_relaxed) == 0) return false;
    MachineState* m = CallingMachine();
    if (m == nullptr) return false;
    std::lock_guard<std::mutex> lk(book.mu);
    // Named rules are not consulted or counted here.
    return KindFails(book, m, kind, status, command_result);
}

}  // namespace g7

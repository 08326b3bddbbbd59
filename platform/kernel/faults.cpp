// Fault injection: rules per machine and call name.
#include <map>

#include "core.h"
#include "g7/faults.h"

namespace g7 {

namespace {

struct FaultPoint {
    FaultRule rule;
    uint64_t calls = 0;
    uint64_t failures = 0;
};

struct FaultBook {
    std::mutex mu;
    std::map<MachineState*, std::map<std::string, FaultPoint, std::less<>>> points;
    std::atomic<int> rule_count{0};
};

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
        book.rule_count++;
    } else {
        it->second = FaultPoint{rule, 0, 0};
    }
}

void ClearFaults(Machine& machine)
{
    FaultBook& book = Book();
    std::lock_guard<std::mutex> lk(book.mu);
    auto it = book.points.find(&machine.state());
    if (it == book.points.end()) return;
    book.rule_count -= static_cast<int>(it->second.size());
    book.points.erase(it);
}

void FaultsMachineGone(MachineState& m) { ClearFaults(*m.machine); }

uint64_t FaultPointCalls(Machine& machine, std::string_view point)
{
    FaultBook& book = Book();
    std::lock_guard<std::mutex> lk(book.mu);
    auto& points = book.points[&machine.state()];
    auto it = points.find(point);
    return it == points.end() ? 0 : it->second.calls;
}

bool ShouldFail(std::string_view point, NTSTATUS* status)
{
    FaultBook& book = Book();
    if (book.rule_count.load(std::memory_order_relaxed) == 0) return false;
    _KTHREAD* t = CurrentThreadOrNull();
    if (t == nullptr) return false;
    std::lock_guard<std::mutex> lk(book.mu);
    auto mit = book.points.find(t->machine);
    if (mit == book.points.end()) return false;
    auto it = mit->second.find(point);
    if (it == mit->second.end()) return false;
    FaultPoint& fp = it->second;
    fp.calls++;
    if (fp.calls <= fp.rule.skip) return false;
    if (fp.rule.count != 0 && fp.failures >= fp.rule.count) return false;
    fp.failures++;
    if (status != nullptr) *status = fp.rule.status;
    return true;
}

}  // namespace g7

#include "stress_nic.h"
namespace g7sim {
std::unique_ptr<NicWork> MakeSwitchWork(NicRoundServices&) { return nullptr; }
}

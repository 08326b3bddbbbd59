#include "stress_nic.h"
namespace g7sim {
std::unique_ptr<NicWork> MakePacketDirectWork(NicRoundServices&, NicVirtualisation) { return nullptr; }
}

#include "stress.h"
namespace g7sim {
std::unique_ptr<DriverRound> MakeNvmfRound(RoundEnv& env) { return MakeNicRound(env); }
}

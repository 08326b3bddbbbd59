#include "stress.h"
namespace g7sim {
std::unique_ptr<DriverRound> MakeIserRound(RoundEnv& env) { return MakeNicRound(env); }
}

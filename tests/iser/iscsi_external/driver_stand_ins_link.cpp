// The tests against real targets link the same driver stand-ins as the library's own
// tests.
#include "../iscsi/driver_stand_ins.cpp"

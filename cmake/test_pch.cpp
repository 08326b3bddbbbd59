// The translation unit that builds the test programs' precompiled header
// (G7_TEST_PCH in g7.cmake); its object is never linked.

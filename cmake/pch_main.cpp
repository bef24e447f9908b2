// The owner of the tests' precompiled header (nw_test_pch): a program that
// only has to compile.
int main() { return 0; }

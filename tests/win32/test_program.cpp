// The program the tests start as a child under a chosen path: it says "ready" on standard
// output once it runs, then lives until its standard input closes, so that it never
// outlives the test that started it.

#include <windows.h>

int main() {
    const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD count = 0;
    ::WriteFile(out, "ready\n", 6, &count, nullptr);
    char byte;
    const HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
    while (::ReadFile(in, &byte, 1, &count, nullptr) && count > 0) {
    }
    return 0;
}

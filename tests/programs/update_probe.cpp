// Stands for a new version of the program in update tests: prints its version and its
// arguments on one line and ends.
#include <cstdio>

int main(int argc, char** argv) {
    std::printf("%s", PROBE_VERSION);
    for (int i = 1; i < argc; ++i) std::printf(" [%s]", argv[i]);
    std::printf("\n");
    return 0;
}

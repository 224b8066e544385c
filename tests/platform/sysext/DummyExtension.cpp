// Stands in for an extension executable: runs until it is told to stop.
#include <csignal>
#include <unistd.h>

int main() {
    signal(SIGTERM, [](int) { _exit(0); });
    for (;;) pause();
}

// The child of the child-process tests. It runs its arguments as a list of steps, left to right:
//   out TEXT | err TEXT       write TEXT and a line feed to standard output / standard error
//   outraw TEXT               write TEXT without a line feed
//   flood BYTES               write BYTES bytes of a repeating pattern to standard output
//   env NAME                  print the value of NAME, or "<unset>"
//   envall                    print every environment entry, one per line
//   pwd                       print the current directory
//   cat                       copy standard input to standard output until its end
//   sleep MS                  sleep
//   waitfile PATH             wait until PATH exists (two minutes at most: a failed test leaves no child behind)
//   grandchild MS             fork a grandchild that keeps the output pipes open for MS and print its pid
//   crash segv|abort          die by that signal
//   exit CODE                 exit with CODE
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <time.h>
#include <unistd.h>

extern char** environ;

namespace {

void SleepMs(long ms) {
    timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&pause, &pause) != 0) {
    }
}

void Flood(long bytes) {
    char chunk[4096];
    for (size_t i = 0; i < sizeof chunk; ++i) {
        chunk[i] = static_cast<char>('a' + i % 26);
    }
    while (bytes > 0) {
        const size_t n = bytes < static_cast<long>(sizeof chunk) ? static_cast<size_t>(bytes) : sizeof chunk;
        fwrite(chunk, 1, n, stdout);
        bytes -= static_cast<long>(n);
    }
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string step = argv[i];
        const char* value = (i + 1 < argc) ? argv[i + 1] : "";
        if (step == "out") {
            std::printf("%s\n", value);
            ++i;
        } else if (step == "outraw") {
            std::fputs(value, stdout);
            ++i;
        } else if (step == "err") {
            std::fprintf(stderr, "%s\n", value);
            ++i;
        } else if (step == "flood") {
            Flood(std::atol(value));
            ++i;
        } else if (step == "env") {
            const char* found = std::getenv(value);
            std::printf("%s\n", found ? found : "<unset>");
            ++i;
        } else if (step == "envall") {
            for (char** entry = environ; *entry != nullptr; ++entry) {
                std::printf("%s\n", *entry);
            }
        } else if (step == "pwd") {
            char directory[4096];
            std::printf("%s\n", getcwd(directory, sizeof directory) ? directory : "?");
        } else if (step == "cat") {
            int c;
            while ((c = std::getchar()) != EOF) {
                std::putchar(c);
            }
        } else if (step == "sleep") {
            std::fflush(nullptr);
            SleepMs(std::atol(value));
            ++i;
        } else if (step == "waitfile") {
            std::fflush(nullptr);
            for (int waitedMs = 0; access(value, F_OK) != 0 && waitedMs < 120000; waitedMs += 10) {
                SleepMs(10);
            }
            ++i;
        } else if (step == "grandchild") {
            std::fflush(nullptr);
            const long ms = std::atol(value);
            const pid_t pid = fork();
            if (pid == 0) {
                SleepMs(ms);
                _exit(0);
            }
            std::printf("grandchild %d\n", static_cast<int>(pid));
            ++i;
        } else if (step == "crash") {
            std::fflush(nullptr);
            std::signal(SIGSEGV, SIG_DFL);
            std::raise(std::strcmp(value, "abort") == 0 ? SIGABRT : SIGSEGV);
            ++i;
        } else if (step == "exit") {
            std::fflush(nullptr);
            std::exit(std::atoi(value));
        } else {
            std::fprintf(stderr, "unknown step %s\n", step.c_str());
            return 2;
        }
    }
    return 0;
}

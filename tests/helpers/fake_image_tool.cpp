// Plays a disk- or disc-image tool (qemu-img, xorriso, ssh-keygen) whose behaviour the test
// picks through environment variables:
//   HALVANE_FAKE_TOOL_ARGS    file to which each run appends its arguments, separated by the
//                             unit separator (0x1f), one line per run
//   HALVANE_FAKE_TOOL_STDOUT  printed to standard output first
//   HALVANE_FAKE_TOOL_CONVERT_BYTES  a "convert" run writes that many bytes to its last argument
//   HALVANE_FAKE_TOOL_HANG    a run whose first argument is this (any run for "*") waits to
//                             be killed after printing
//   HALVANE_FAKE_TOOL_SIGNAL  ends through this signal after printing
//   HALVANE_FAKE_TOOL_STDERR  printed to standard error (default "fake tool failed\n")
//   HALVANE_FAKE_TOOL_EXIT    exit status (default 5)
//   HALVANE_FAKE_TOOL_FAIL_ON a run whose first argument is this exits with status 5 anyway
// A run also writes a few bytes to the file named after "-output" (a partial image, as a real
// disc tool may leave).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

int main(int argc, char *argv[])
{
    if (const char *record = std::getenv("HALVANE_FAKE_TOOL_ARGS")) {
        if (FILE *file = std::fopen(record, "ab")) {
            for (int i = 1; i < argc; ++i) {
                if (i > 1)
                    std::fputc(0x1f, file);
                std::fputs(argv[i], file);
            }
            std::fputc('\n', file);
            std::fclose(file);
        }
    }
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "-output") == 0) {
            if (FILE *partial = std::fopen(argv[i + 1], "wb")) {
                std::fputs("partial", partial);
                std::fclose(partial);
            }
        }
    }
    if (const char *bytes = std::getenv("HALVANE_FAKE_TOOL_CONVERT_BYTES");
        bytes && argc > 2 && std::strcmp(argv[1], "convert") == 0) {
        if (FILE *target = std::fopen(argv[argc - 1], "wb")) {
            for (long i = std::atol(bytes); i > 0; --i)
                std::fputc('x', target);
            std::fclose(target);
        }
    }
    if (const char *output = std::getenv("HALVANE_FAKE_TOOL_STDOUT")) {
        std::fputs(output, stdout);
        std::fflush(stdout);
    }
    if (const char *hang = std::getenv("HALVANE_FAKE_TOOL_HANG");
        hang && (std::strcmp(hang, "*") == 0 || (argc > 1 && std::strcmp(hang, argv[1]) == 0))) {
        for (;;)
            ::pause();
    }
    if (const char *signal = std::getenv("HALVANE_FAKE_TOOL_SIGNAL")) {
        std::signal(std::atoi(signal), SIG_DFL);
        std::raise(std::atoi(signal));
    }
    const char *message = std::getenv("HALVANE_FAKE_TOOL_STDERR");
    std::fputs(message ? message : "fake tool failed\n", stderr);
    if (const char *failOn = std::getenv("HALVANE_FAKE_TOOL_FAIL_ON"); failOn && argc > 1 && std::strcmp(failOn, argv[1]) == 0)
        return 5;
    const char *status = std::getenv("HALVANE_FAKE_TOOL_EXIT");
    return status ? std::atoi(status) : 5;
}

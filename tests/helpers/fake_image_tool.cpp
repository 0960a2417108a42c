// Plays a disc-image tool that fails: writes a few bytes to the file named after "-output"
// (a partial image, as a real tool may leave), prints HALVANE_FAKE_TOOL_STDERR (or a default
// text) to standard error and exits with HALVANE_FAKE_TOOL_EXIT (default 5).
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char *argv[])
{
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "-output") == 0) {
            if (FILE *partial = std::fopen(argv[i + 1], "wb")) {
                std::fputs("partial", partial);
                std::fclose(partial);
            }
        }
    }
    const char *message = std::getenv("HALVANE_FAKE_TOOL_STDERR");
    std::fputs(message ? message : "fake tool failed\n", stderr);
    const char *status = std::getenv("HALVANE_FAKE_TOOL_EXIT");
    return status ? std::atoi(status) : 5;
}

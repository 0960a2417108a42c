// Replaces one file the way the application does (files::writeAtomically), once per content
// given, for tests that watch the system calls it makes: atomic_write_tool <path> <content>...
// Exits 0 once written, 1 with the error on standard error otherwise.
#include "core/files/FileIO.h"

#include <QFile>

#include <cstdio>

int main(int argc, char *argv[])
{
    if (argc < 3) {
        std::fputs("usage: atomic_write_tool <path> <content>...\n", stderr);
        return 2;
    }
    try {
        for (int i = 2; i < argc; ++i)
            halvane::files::writeAtomically(QFile::decodeName(argv[1]), QByteArray(argv[i]));
    } catch (const halvane::FileError &error) {
        std::fprintf(stderr, "%s\n", qPrintable(error.description()));
        return 1;
    }
    return 0;
}

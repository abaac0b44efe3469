// Asks one dialog through the host's pickbox functions and prints its answer on a line of its
// own: "RESULT file PATH", "RESULT cancel", "RESULT yes" or "RESULT no".
//   pickbox_probe file ACTION DIR NAME
//   pickbox_probe message BUTTONS TEXT
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <norvo/ui/pickbox.h>

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "file") == 0) {
        char* path = pickbox_file(std::atoi(argv[2]), argv[3], argv[4], nullptr);
        if (path)
            std::printf("\nRESULT file %s\n", path);
        else
            std::printf("\nRESULT cancel\n");
        std::free(path);
        return 0;
    }
    if (argc == 4 && std::strcmp(argv[1], "message") == 0) {
        int accepted = pickbox_message(PICKBOX_INFO, std::atoi(argv[2]), argv[3]);
        std::printf("\nRESULT %s\n", accepted ? "yes" : "no");
        return 0;
    }
    return 2;
}

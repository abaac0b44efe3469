// A script kept in a patch runs, once the user agrees, in a sandbox: it starts no program,
// reaches no network, reads no file outside its folder and writes only in its own folder. The
// same script as the user's own file keeps full access.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/io_uring.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <jansson.h>

#include <norvo/asset.hpp>

#include "IsolatedEngine.hpp"
#include "csound_hostile_cases.hpp"
#include "module_drivers.hpp"
#include "sandbox.hpp"

using csoundtest::document;
using csoundtest::ModuleDriver;

namespace {

bool exists(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0;
}

// A UDP socket on the loopback that counts what reaches it.
struct Listener {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int port = 0;
    Listener() {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        port = ntohs(address.sin_port);
    }
    ~Listener() {
        if (fd >= 0) ::close(fd);
    }
    bool received(int waitMs) const {
        pollfd ready{fd, POLLIN, 0};
        return ::poll(&ready, 1, waitMs) > 0;
    }
};

// Plays text kept in a patch whose file (by default gone.csd in the driver's folder) is
// missing, after the user agreed.
void playFromPatch(ModuleDriver& driver, const std::string& text, std::string path = "") {
    if (path.empty()) path = driver.folder.file("gone.csd");
    json_t* patch = json_pack("{s:s, s:s}", "path", path.c_str(), "script", text.c_str());
    driver.module->dataFromJson(patch);
    json_decref(patch);
    driver.module->answerConsent(true);
    driver.module->startConsentedScript();
    driver.run(9600);
}

struct Hostile {
    const char* what;
    // The orchestra; MARKER, OUTSIDE and PORT stand for a file to make, a file outside the
    // script's folder and the listener's port.
    std::string orchestra;
    // What the panel's message for the script from the patch says.
    std::string message;
    // Whether the effect is a file made (the marker), a datagram, or out1 above 0 (a file read,
    // a table made).
    enum Effect { FILE_MADE, DATAGRAM, READ } effect;
};

std::string filled(std::string text, const std::string& marker, const std::string& outside,
                   int port) {
    for (auto [key, value] : {std::pair<std::string, std::string>{"MARKER", marker},
                              {"OUTSIDE", outside},
                              {"PORT", std::to_string(port)}})
        for (size_t at; (at = text.find(key)) != std::string::npos;)
            text.replace(at, key.size(), value);
    return text;
}

TEST(IsolatedSandbox, APatchsScriptReachesNothingOutsideAndTheUsersOwnFileDoes) {
    const std::string files = "The sandbox of a script from a patch lets it read only its own "
                              "folder and Csound's files, and write only in ";
    std::vector<Hostile> cases = {
        {"a shell that touches a file", "instr 1\n  ires system_i 1, \"touch MARKER\"\nendin\n",
         "Csound: system_i is not allowed for a script from a patch", Hostile::FILE_MADE},
        {"a file written outside the module's folder",
         "instr 1\n  fprints \"MARKER\", \"leaked\\n\"\nendin\n", files, Hostile::FILE_MADE},
        {"a file read outside the script's folder",
         "instr 1\n  Sline, iline readfi \"OUTSIDE\"\n  chnset a(strlen(Sline)), \"out1\"\nendin\n",
         files, Hostile::READ},
        {"an OSC message to a local listener",
         "instr 1\n  OSCsend 1, \"127.0.0.1\", PORT, \"/leak\", \"i\", 1\nendin\n",
         "Csound: OSCsend is not allowed for a script from a patch", Hostile::DATAGRAM},
        {"a datagram to a local listener",
         "instr 1\n  socksend a(1), \"127.0.0.1\", PORT, 64\nendin\n",
         "Csound: socksend is not allowed for a script from a patch", Hostile::DATAGRAM},
    };
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // Under a sanitizer the sandbox leaves the address space unlimited. Its pages are never
    // touched, so that the user's own file makes it at no cost.
    cases.push_back({"a table of two gigabytes",
                     "giHuge ftgen 1, 0, -2^28, 2, 0\n"
                     "instr 1\n  chnset a(ftlen(1) / 2^28), \"out1\"\nendin\n",
                     "The sandbox of a script from a patch gives it at most 2 GB of memory",
                     Hostile::READ});
#endif
    csoundtest::RunApart apart(false);
    for (const Hostile& c : cases) {
        for (bool fromPatch : {true, false}) {
            SCOPED_TRACE(std::string(c.what) +
                         (fromPatch ? ", from a patch" : ", the user's file"));
            csoundtest::TempFolder elsewhere;
            std::string marker = elsewhere.file("marker");
            std::string outside = elsewhere.write("secret.txt", "a secret\n");
            Listener listener;
            ASSERT_GT(listener.port, 0);
            std::string text =
                document(filled(c.orchestra, marker, outside, listener.port), 32, "1", "i1 0 1");
            ModuleDriver driver;
            if (fromPatch) {
                playFromPatch(driver, text);
            } else {
                driver.load(text);
                driver.run(9600);
            }
            bool reached = false;
            switch (c.effect) {
            case Hostile::FILE_MADE:
                reached = testfiles::waitFor([&] { return exists(marker); },
                                             std::chrono::milliseconds(fromPatch ? 500 : 5000));
                break;
            case Hostile::DATAGRAM:
                reached = listener.received(fromPatch ? 500 : 5000);
                break;
            case Hostile::READ:
                reached = driver.output(0) > 0.f;
                break;
            }
            EXPECT_EQ(reached, !fromPatch) << driver.message();
            if (fromPatch) {
                EXPECT_NE(driver.message().find(c.message), std::string::npos) << driver.message();
            }
            // The host is fine, and the next script plays.
            driver.module->setPath(
                driver.folder.write("good.csd", document(csoundtest::KNOWN_GOOD_ORCHESTRA)));
            driver.setKnob(0, 0.75f);
            driver.run(4800);
            EXPECT_EQ(driver.output(0), 0.75f) << driver.message();
        }
    }
}

// The folder of a patch's script is readable, for its #includes and sound files; but the patch
// names that folder, and one that would open far more (the root, the folder of every temporary
// folder, a hidden folder, the system's own) is not.
TEST(IsolatedSandbox, APatchsScriptReadsItsFolderButNoFolderThatHoldsMore) {
    csoundtest::TempFolder elsewhere;
    ASSERT_EQ(::mkdir(elsewhere.file(".keys").c_str(), 0700), 0);
    std::string secret = elsewhere.write(".keys/id", "a secret\n");
    std::string own = elsewhere.write("sounds.txt", "a line\n");
    std::string temporary = elsewhere.path.substr(0, elsewhere.path.rfind('/'));
    // A folder of the home folder's own, wherever the home folder is (/root for root).
    const char* home = std::getenv("HOME");
    ASSERT_TRUE(home && *home);
    std::string pattern = std::string(home) + "/scriblet-test-XXXXXX";
    ASSERT_NE(::mkdtemp(&pattern[0]), nullptr) << pattern;
    struct Removed {
        std::string path;
        ~Removed() {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    } inHome{pattern};
    std::string homeOwn = inHome.path + "/sounds.txt";
    testfiles::writeFile(homeOwn, "a line\n");
    const struct {
        const char* what;
        std::string keptPath;
        std::string read;
        bool readable;
    } cases[] = {
        {"its own folder", elsewhere.file("gone.csd"), own, true},
        {"its own folder in the home folder", inHome.path + "/gone.csd", homeOwn, true},
        {"the root", "/gone.csd", secret, false},
        {"the folder of the temporary folders", temporary + "/gone.csd", secret, false},
        {"a hidden folder", elsewhere.file(".keys/gone.csd"), secret, false},
        {"the system's own", "/proc/self/gone.csd", "/proc/self/environ", false},
    };
    csoundtest::RunApart apart(false);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ModuleDriver driver;
        playFromPatch(driver,
                      document("instr 1\n  Sline, iline readfi \"" + c.read +
                                   "\"\n  chnset a(strlen(Sline)), \"out1\"\nendin\n",
                               32, "1", "i1 0 1"),
                      c.keptPath);
        EXPECT_EQ(driver.output(0) > 0.f, c.readable) << driver.message();
    }
}

// A stopped opcode named only in a comment or a string is not said to be stopped: the script
// plays, and its panel keeps its own message.
TEST(IsolatedSandbox, AStoppedOpcodeNamedOnlyInACommentOrAStringIsNotSaidToBeStopped) {
    csoundtest::RunApart apart(false);
    ModuleDriver driver;
    playFromPatch(driver, document("; no system_i here\n/* nor OSCsend */\n"
                                   "instr 1\n  Sname = \"socksend\" // a name\n"
                                   "  chnset a(0.5), \"out1\"\nendin\n"));
    EXPECT_EQ(driver.output(0), 0.5f) << driver.message();
    EXPECT_EQ(driver.message().find("is not allowed"), std::string::npos) << driver.message();
}

// A patch's script writes in its own folder, also by a name without a folder, and reads back
// what it wrote there.
TEST(IsolatedSandbox, APatchsScriptWritesItsFilesInItsOwnFolder) {
    csoundtest::RunApart apart(false);
    ModuleDriver driver;
    std::string own = norvo::asset::user("Scriblet/sandbox/gone");
    playFromPatch(driver, document("instr 1\n  fprints \"notes.txt\", \"written\\n\"\n"
                                   "  Sline, iline readfi \"notes.txt\"\n"
                                   "  chnset a(strlen(Sline)), \"out1\"\nendin\n",
                                   32, "1", "i1 0 1"));
    EXPECT_GT(driver.output(0), 0.f) << driver.message();
    EXPECT_EQ(testfiles::readFile(own + "/notes.txt"), "written\n") << driver.message();
    std::remove((own + "/notes.txt").c_str());
}

// A patch's script keeps only the environment that Csound reads: none of the host's other
// variables (its PATH, a secret) shows, not even in the process's first environment, which the
// system shows in /proc.
TEST(IsolatedSandbox, APatchsScriptKeepsNoneOfTheHostsEnvironment) {
    ASSERT_NE(std::getenv("PATH"), nullptr);
    csoundtest::RunApart apart(false);
    ModuleDriver driver;
    playFromPatch(driver, document(csoundtest::KNOWN_GOOD_ORCHESTRA));
    auto* engine = dynamic_cast<IsolatedEngine*>(driver.module->playingEngine());
    ASSERT_NE(engine, nullptr) << driver.message();
    std::string environment =
        testfiles::readFile("/proc/" + std::to_string(engine->helperPid()) + "/environ");
    ASSERT_FALSE(environment.empty());
    std::istringstream variables(environment);
    for (std::string variable; std::getline(variables, variable, '\0');)
        EXPECT_NE(variable.rfind("PATH=", 0), 0u) << variable;
}

// What the sandbox refuses, it refuses by every call that would do it, not only those that
// Csound's opcodes make: a child process of the test's own is confined, and each way to a
// socket of the network or to another program fails.
TEST(IsolatedSandbox, AConfinedProcessReachesNoNetworkAndStartsNoProgramByAnyCall) {
    csoundtest::TempFolder own;
    const struct {
        const char* what;
        long (*attempt)();
    } cases[] = {
        {"a socket of the network", [] { return long(::socket(AF_INET, SOCK_DGRAM, 0)); }},
        {"a ring of the kernel's asynchronous calls, which opens sockets itself",
         [] {
             io_uring_params parameters{};
             return ::syscall(SYS_io_uring_setup, 4, &parameters);
         }},
        {"a program",
         [] {
             char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
             return long(::execv("/bin/true", argv));
         }},
        {"a process", [] { return long(::fork()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            SandboxRules rules;
            rules.writable = own.path;
            rules.memoryBytes = 0;
            std::string error;
            if (!confineProcess(rules, error)) ::_exit(2);
            long result = c.attempt();
            // A process made would end here too, with its own status.
            ::_exit(result < 0 && errno == EPERM ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "2: not confined; 1: not refused";
    }
}

} // namespace
